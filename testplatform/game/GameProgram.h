// GameProgram: the state of the game program as a whole, and the operations
// that both the command line (--restart-at, --unload-at) and the command
// channel (TestControl) perform on it. Main thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LaunchOptions.h"

// A script host's thread in the game's thread table.
struct HostThread
{
    uint32_t    id;
    std::string name;  // "control_thread", or the file name of a plug-in
};

struct GameProgram
{
    LaunchOptions options;
    HWND window = nullptr;
    uint64_t tick = 0;                    // ticks run so far; the running one during GameTick
    std::vector<HostThread> hostThreads;  // those still in the table
    bool quitRequested = false;           // "quit" on the command channel
};

// One line on standard output, "[game] " and the text.
void Report(const char* format, ...);
void ReportHost(const char* when);

// The script host's threads: "control_thread", then one per registered
// plug-in script, named after the plug-in's file.
void AddHostThreads(GameProgram& game);

// Every script main of the host starts again from its beginning next tick.
void RestartScripts(GameProgram& game);

// Every plug-in is unloaded; the threads the host had for them are killed
// (the game reaps them at the end of the next tick). Returns the number of
// plug-ins unloaded.
int UnloadPlugins(GameProgram& game);

// The game's state dump (Game::DumpState) followed by the program's own
// records: the window, the render thread, the swap chain's method table, the
// globals a plug-in locates as the game knows them, the host. Format in
// testplatform/README.md.
std::string DumpProgramState(const GameProgram& game);
