// The overlay's shared flags. See OverlayState.h.
#include "main/OverlayState.h"

constinit OverlayFlags    OverlayState;
constinit GameOptionFlags GameOptions;
int64_t                   OverlayFrameTicks;
