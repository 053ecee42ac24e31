// The game-window locator: finds the game's main window at start-up.
#pragma once

#include <cstdint>

// The game's main window; null until found.
extern void* GameWindow;
// Half the game window's width in pixels, measured once at start-up; 0 when
// the window was not found or its rectangle could not be read.
extern float GameWindowHalfWidth;

// Start-up function (tag Hwnd).
void LocateGameWindow();
