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

// The slow script (--slow-script=MS) and an unload from a thread of its own in
// the middle of its update ("unload-during-update"). Times are performance
// counter values.
struct SlowScript
{
    uint32_t milliseconds = 0;      // 0: no slow script
    uint32_t armedMilliseconds = 0; // the armed update's, after the hooks went off
    uint32_t id = 0;                // its thread id
    volatile LONG armed = 0;        // the next update starts the unloader
    HANDLE   updateBegan = nullptr; // signalled by an armed update
    HANDLE   unloaderReady = nullptr;  // signalled by the unloader once it waits
    HANDLE   unloader = nullptr;    // the unloading thread, while there is one
    int      unloaded = 0;          // plug-ins it unloaded
    const uint8_t* updateCode = nullptr;      // the update function the game calls
    int64_t  updateStart = 0, hooksOff = 0, updateEnd = 0;  // the armed update
    int64_t  unloadStart = 0, unloadEnd = 0;  // HostUnloadPlugins on the unloader
    std::string answer;             // of the last unload during an update
};

struct GameProgram
{
    LaunchOptions options;
    HWND window = nullptr;
    uint64_t tick = 0;                    // ticks run so far; the running one during GameTick
    std::vector<HostThread> hostThreads;  // those still in the table
    bool quitRequested = false;           // "quit" on the command channel
    bool held = false;                    // "hold on": ticks run only for a "ticks N" command
    SlowScript slow;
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

// The host loads the plug-ins again after an unload; the scripts they
// register get their host threads. Returns the number loaded.
int LoadPlugins(GameProgram& game);

// Adds the slow script: a thread of the game's table whose every update takes
// game.slow.milliseconds (it sleeps, in steps of a millisecond). Its update
// runs through rage::scrThread::Update like every other thread's, so a
// plug-in's update hook is in the middle of it the whole time. An update
// armed by UnloadDuringNextUpdate first holds until the unload has switched
// the update's hook off, then takes its milliseconds: the plug-in's detour is
// still running when the hooks are gone.
void AddSlowScript(GameProgram& game);

// Starts a thread that waits for the slow script's next update to begin and
// then unloads every plug-in (HostUnloadPlugins), while the game's thread is
// still inside that update. That update takes `milliseconds` after the hooks
// went off (0: the slow script's own). False when there is no slow script or
// an unload is already under way.
bool UnloadDuringNextUpdate(GameProgram& game, uint32_t milliseconds);

// After each tick's updates, before the host's tick: waits for the unloading
// thread to end (so the host is never used by two threads at once) and ends
// the unloaded plug-ins' host threads. Leaves the answer line of
// "unload-during-update" in game.slow.answer when an unload ran in this tick.
void FinishUnloadDuringUpdate(GameProgram& game);

// The game's state dump (Game::DumpState) followed by the program's own
// records: the window, the render thread, the swap chain's method table, the
// globals a plug-in locates as the game knows them, the host. Format in
// testplatform/README.md.
std::string DumpProgramState(const GameProgram& game);
