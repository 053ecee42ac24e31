// GameOptions (written by the Options window on the render thread, read there
// and on the script fiber) and the overlay frame's own time. Each option is a
// relaxed atomic byte (RelaxedFlag).
#pragma once

#include <cstdint>

#include "components/OverlayContext.h"

struct GameOptionFlags
{
    RelaxedFlag pauseGame{true};            // hold the game paused while the overlay is visible
    RelaxedFlag blockKeyboardInputs{true};  // block the game's controls while the overlay is visible
};

extern GameOptionFlags GameOptions;  // written only by the Options window

// "Pause Game" as it acts: on only when the game's user-pause flag was located.
// Without the flag the Options window has no button for it and nothing pauses
// the game, so the main loop and the record clock treat it as off. Any thread.
bool PauseGameInEffect();

// How long the last visible overlay frame took on the render thread, from its
// start to its draw data rendered, in performance-counter ticks (render thread
// only; FrameView shows it as the overlay's own cost).
extern int64_t OverlayFrameTicks;
