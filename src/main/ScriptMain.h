// The plug-in's script main function and the state of its start-up.
#pragma once

#include <cstdint>

#include "platform/GlobalList.h"

using StartupFunction = void (*)();

// The start-up functions, in the order they run: the user-pause flag locator,
// the script table locator, the routine tracer's installer, the game window
// locator. Filled during static initialisation (main/win32/Main.cpp).
extern GlobalList<StartupFunction> StartupInitializers;

// Set once the start-up has completed; a restart then skips it.
extern bool startupComplete;

// Runs on the script host's fiber; never returns. A restart by the host runs it
// again from the beginning.
void ScriptMain();

// One pass of the main loop after scriptWait: advances the current overlay
// context's game frame (from load), then, from the first presented frame on, blocks the game's
// controls while the overlay is open and either option is in effect ("Pause
// Game" only with a located user-pause flag), and ticks every component.
void MainLoopTick();
