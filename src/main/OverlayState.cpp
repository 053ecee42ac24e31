// The game options. See OverlayState.h.
#include "main/OverlayState.h"

#include "Lib/fwTimer.h"

constinit GameOptionFlags GameOptions;
int64_t                   OverlayFrameTicks;

bool PauseGameInEffect() { return UserPauseFlag != nullptr && GameOptions.pauseGame; }
