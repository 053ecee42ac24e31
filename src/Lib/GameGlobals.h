// GameGlobals: what the start-up found in the running game for the readers of
// Lib/, in one struct: the addresses of the game's script thread and stack
// tables, where a thread object keeps its script name, and the game's
// user-pause flag.
//
// Writer: the start-up functions LocateUserPauseFlag (Lib/fwTimer) and
// LocateScriptTables (Lib/scrThread), once, on the script fiber, before the
// hooks through which the update, window and render threads reach any reader
// are enabled; nothing changes the struct afterwards. Readers: every thread,
// without a lock. A pointer is null when its pattern was not found, and every
// reader tests for that. (Tests set the fields as a game would have them.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace rage
{
struct scrThread;
struct scrStackEntry;
}

// The addresses of the game's globals that hold a table. The game may replace
// its arrays, so the array pointers, like the counts, are read through them
// anew at every use; null in either means an empty table.
struct ThreadTable
{
    rage::scrThread*** threads;  // &rage::scrThread::sm_Threads
    uint16_t*          count;    // &rage::scrThread::_sm_cwThreads

    bool Located() const { return threads && count; }
    // The thread pointer array as the game holds it now; null when not located.
    rage::scrThread** Array() const { return threads ? *threads : nullptr; }
};
struct StackTable
{
    rage::scrStackEntry** entries;  // &rage::scrThread::sm_Stacks
    uint16_t*             count;    // &rage::scrThread::_sm_cwStacks

    bool Located() const { return entries && count; }
    rage::scrStackEntry* Array() const { return entries ? *entries : nullptr; }
};

struct LocatedGameGlobals
{
    ThreadTable scriptThreadTable = {};
    StackTable  scriptStackTable = {};
    // Where scriptName sits in the running game's thread objects, fixed from
    // the game version, so that the render and update threads never ask the
    // script host; until then where the newest version has it
    // (ScriptNameOffsets, Patterns.h).
    size_t   scriptNameOffset = 0xD4;
    uint8_t* userPauseFlag = nullptr;  // rage::fwTimer::sm_bUserPause: 0 running, 1 paused
};
inline constinit LocatedGameGlobals LocatedGlobals;
