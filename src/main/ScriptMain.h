// The plug-in's script main function and the state of its start-up.
#pragma once

#include <cstdint>

#include "platform/GlobalList.h"

using StartupFunction = void (*)();

// The plug-in's own file name without its directory (for example
// "Brackwater.asi"); filled at process attach.
extern wchar_t ModuleFileName[260];

// The start-up functions, in the order they run: user-pause flag, script
// tables, game window. Filled during static initialisation.
extern GlobalList<StartupFunction> StartupInitializers;

// Set once the start-up has completed; a restart then skips it.
extern bool startupComplete;

// The control-blocking native: blocks the game's controls for this frame.
inline constexpr uint64_t DisableAllControlActionsNative = 0x5F4B6931816E599B;

// Runs on the script host's fiber; never returns. A restart by the host runs it
// again from the beginning.
void ScriptMain();

// One pass of the main loop after scriptWait: blocks the game's controls while
// the overlay is open and ticks every component (from the first presented frame
// on).
void MainLoopTick();
