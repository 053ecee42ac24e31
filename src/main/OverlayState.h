// Process-wide flags shared between the overlay's threads. Single bytes, read
// and written without a lock (a torn or stale read of a byte flag costs at
// most one frame).
#pragma once

struct OverlayFlags
{
    bool visible;            // overlay shown; flipped by Ctrl+O on the window's thread
    bool imguiReady;         // Dear ImGui initialised; set once by the first presented frame
    bool visibilityChanged;  // set on every toggle; cleared by the next presented frame
    bool ctrlDown;           // Ctrl held (window's thread only)
};

struct GameOptionFlags
{
    bool pauseGame;            // hold the game paused while the overlay is visible
    bool blockKeyboardInputs;  // block the game's controls while the overlay is visible
};

extern OverlayFlags    OverlayState;
extern GameOptionFlags GameOptions;  // written only by the Options window
