// A game script thread object as the game lays it out, with only the fields
// the plug-in reads, for native tests of the thread reads and the views.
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

    // The name at the position of the running game version.
    void SetName(const char* name) { std::strncpy(names + (ScriptNameOffsetInGame - 0xD0), name, 64); }
    rage::scrThread* AsThread() { return reinterpret_cast<rage::scrThread*>(this); }
};
static_assert(offsetof(FakeThread, threadId) == 0x08);
static_assert(offsetof(FakeThread, instructionPointer) == 0x14);
static_assert(offsetof(FakeThread, names) == 0xD0);
