// The game's script thread and stack tables as a test lays them out: thread
// objects with only the fields the plug-in reads, a kill method in slot 4 that
// records its calls, and the two tables installed as the located globals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Lib/scrThread.h"
#include "Memory/Patterns.h"

struct alignas(8) FakeThread
{
    void**   methods;
    uint32_t threadId;
    uint8_t  gap1[0x14 - 0x0C];
    uint32_t instructionPointer;
    uint8_t  gap2[0xD0 - 0x18];
    char     names[0x100];  // 0xD0: old name position, 0xD4: new one

    rage::scrThread* AsThread() { return reinterpret_cast<rage::scrThread*>(this); }
    // The name at the current game version's position.
    void SetName(const char* name)
    {
        std::memset(names, 0, sizeof(names));
        std::strcpy(names + (LocatedGlobals.scriptNameOffset - 0xD0), name);
    }
};
static_assert(offsetof(FakeThread, threadId) == ThreadIdOffset, "the plug-in reads the id there");
static_assert(offsetof(FakeThread, instructionPointer) == InstructionPointerOffset, "the plug-in reads it there");
static_assert(offsetof(FakeThread, names) == ForGameVersion(ScriptNameOffsets, AnyVersion),
              "names at each version's offset: the oldest first");

// Every call of a FakeThread's kill method, in order.
inline std::vector<FakeThread*> KilledFakeThreads;

inline void KillFakeThread(rage::scrThread* thread)
{
    KilledFakeThreads.push_back(reinterpret_cast<FakeThread*>(thread));
}

inline void* FakeThreadMethods[8] = {nullptr, nullptr, nullptr, nullptr, reinterpret_cast<void*>(KillFakeThread)};

// `size` thread slots with ids 100, 101, ... and no names; the stack table has
// room for `size` entries and none in use. Installed as the located
// scriptThreadTable and scriptStackTable (LocatedGlobals) while the object
// lives: the game's globals are
// `threadArray` and `stackArray` (a test may point them elsewhere, as a game
// that replaces its tables does) and the two counts.
struct FakeGameThreads
{
    std::vector<FakeThread>          threads;
    std::vector<rage::scrThread*>    table;
    rage::scrThread**                threadArray;
    uint16_t                         threadCount;
    std::vector<rage::scrStackEntry> stacks;
    rage::scrStackEntry*             stackArray;
    uint16_t                         stackCount = 0;

    explicit FakeGameThreads(size_t size)
        : threads(size), table(size), threadArray(table.data()), threadCount(uint16_t(size)), stacks(size),
          stackArray(stacks.data())
    {
        KilledFakeThreads.clear();
        for (size_t i = 0; i < size; i++)
        {
            std::memset(&threads[i], 0, sizeof(FakeThread));
            threads[i].methods = FakeThreadMethods;
            threads[i].threadId = uint32_t(100 + i);
            table[i] = threads[i].AsThread();
        }
        Install();
    }
    ~FakeGameThreads()
    {
        LocatedGlobals.scriptThreadTable = {};
        LocatedGlobals.scriptStackTable = {};
        KilledFakeThreads.clear();
    }

    // Points the located thread and stack tables at this game's globals.
    void Install()
    {
        LocatedGlobals.scriptThreadTable = {&threadArray, &threadCount};
        LocatedGlobals.scriptStackTable = {&stackArray, &stackCount};
    }

    // Gives the thread of `slot` a stack entry of this size (appended).
    void AddStack(size_t slot, uint32_t size) { stacks[stackCount++] = {table[slot], size, {}}; }
};
