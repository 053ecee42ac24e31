// Puts the game options back to their values at load, for tests that drive
// the overlay's threads by hand.
#pragma once

#include "main/OverlayState.h"

inline void ResetOverlayFlags()
{
    GameOptions.pauseGame = true;
    GameOptions.blockKeyboardInputs = true;
}
