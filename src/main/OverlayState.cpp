#include "main/OverlayState.h"

constinit OverlayFlags    OverlayState = {false, false, false, false};
constinit GameOptionFlags GameOptions = {true, true};
