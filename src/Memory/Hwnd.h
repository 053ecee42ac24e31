// The game-window locator: finds the game's main window at start-up.
#pragma once

#include "Memory/GameProcess.h"

// Start-up function (tag Hwnd): GameProcess.window and windowHalfWidth.
void LocateGameWindow();
