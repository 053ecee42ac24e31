// The game's script threads as the plug-in reads them: the thread table and the
// stack table, located at start-up (their globals' addresses are kept in
// LocatedGlobals, GameGlobals.h), and the few fields of rage::scrThread that
// the views read. The game changes these on its update thread; they are read
// without a lock (the game offers none), and no reader keeps a pointer into a
// thread object's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Lib/GameGlobals.h"

namespace rage
{
// A game script thread object. Only these fields are used (offsets from the
// start, little-endian):
//   0x00  8  method table; slot 4 (byte 0x20) is the kill method
//   0x08  4  threadId, 0 in a slot that holds no running script
//   0x14  4  instructionPointer, where the script stopped in its last update
//   (by version)  scriptName, NUL-terminated: ScriptNameOffsets (Patterns.h)
struct scrThread;

// One entry of the stack table.
struct scrStackEntry
{
    scrThread* ownerThread;  // compared by identity with the thread table's pointers
    uint32_t   stackSize;
    uint8_t    notRead[12];
};
static_assert(sizeof(scrStackEntry) == 24, "the game's stack entries are 24 bytes");
}

inline constexpr size_t ThreadIdOffset = 0x08;
inline constexpr size_t InstructionPointerOffset = 0x14;
// The name is a fixed-size field in the game's object: never read past it,
// even when it holds no NUL.
inline constexpr size_t ScriptNameCapacity = 64;
inline constexpr size_t KillMethodSlot = 4;

// Start-up function (tag scrThread): fixes LocatedGlobals.scriptNameOffset,
// then four independent searches for the tables' globals.
void LocateScriptTables();

// --- Reads --------------------------------------------------------------------

// Inline: the thread update detour's components read it for every update.
inline uint32_t ThreadId(const rage::scrThread* thread)
{
    uint32_t id;
    std::memcpy(&id, reinterpret_cast<const uint8_t*>(thread) + ThreadIdOffset, 4);
    return id;
}
uint32_t InstructionPointer(const rage::scrThread* thread);

// The script name, copied at once (at most ScriptNameCapacity bytes), at
// LocatedGlobals.scriptNameOffset.
std::string ScriptName(const rage::scrThread* thread);
// The same into a buffer of the caller's, NUL-terminated: for the update path,
// which allocates nothing.
void CopyScriptName(const rage::scrThread* thread, char (&name)[ScriptNameCapacity + 1]);

// Calls visit(thread) for index 0 up to the count - 1, reading the count and
// the array's address again before each step; an empty table when the array
// or the count was not found. A null pointer in the array is passed on.
template <typename Visit>
void ForEachThread(Visit visit)
{
    if (!LocatedGlobals.scriptThreadTable.Located())
        return;
    for (uint32_t i = 0; i < *LocatedGlobals.scriptThreadTable.count; i++)
    {
        rage::scrThread** threads = LocatedGlobals.scriptThreadTable.Array();
        if (!threads)
            return;
        visit(threads[i]);
    }
}

// The first thread of the table whose id is `id`, or null.
rage::scrThread* FindThreadById(uint32_t id);

// The stackSize of the first stack entry owned by the thread; false when none
// is (or the stack table was not found).
bool StackSizeOf(const rage::scrThread* thread, uint32_t* size);

// Calls the thread's kill method (slot 4) on it; the result is ignored.
void KillThread(rage::scrThread* thread);
