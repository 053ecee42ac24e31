// Puts the overlay's shared flags back to their values at load, for tests that
// drive the overlay's threads by hand.
#pragma once

#include "main/OverlayState.h"

inline void ResetOverlayFlags()
{
    OverlayState.visible = false;
    OverlayState.imguiReady = false;
    OverlayState.visibilityChanged = false;
    OverlayState.ctrlDown = false;
    OverlayState.pausedGame = false;
    OverlayState.cursorShown = false;
    GameOptions.pauseGame = true;
    GameOptions.blockKeyboardInputs = true;
}
