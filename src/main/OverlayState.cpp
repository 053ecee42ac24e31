// The overlay's shared flags. See OverlayState.h.
#include "main/OverlayState.h"

#include "Lib/fwTimer.h"

constinit OverlayFlags    OverlayState;
constinit GameOptionFlags GameOptions;
int64_t                   OverlayFrameTicks;

bool PauseGameInEffect() { return LocatedGlobals.userPauseFlag != nullptr && GameOptions.pauseGame; }
