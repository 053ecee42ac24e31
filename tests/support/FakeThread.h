// A game script thread object for native tests, laid out as the game lays it
// out: only the fields the plug-in reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Lib/scrThread.h"

struct alignas(8) FakeThread
{
    void**   methods;
    uint32_t threadId;
    uint8_t  gap1[0x14 - 0x0C];
    uint32_t instructionPointer;
    uint8_t  gap2[0xD0 - 0x18];
    char     names[0x100];  // 0xD0: old name position, 0xD4: new one

    // The name at the position of ScriptNameOffsetInGame.
    void SetName(const char* name)
    {
        std::strncpy(names + (ScriptNameOffsetInGame - ScriptNameOffsetOld), name, ScriptNameCapacity);
    }
};
static_assert(offsetof(FakeThread, threadId) == 0x08);
static_assert(offsetof(FakeThread, instructionPointer) == 0x14);
static_assert(offsetof(FakeThread, names) == 0xD0);

inline rage::scrThread* AsThread(FakeThread& t) { return reinterpret_cast<rage::scrThread*>(&t); }
