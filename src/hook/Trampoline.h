// The trampoline builder: relocates a function's first instructions into a
// 64-byte slot near it, followed by a jump back into the function and the relay
// (an absolute jump to the detour). Portable: it asks the platform layer only
// whether an address is executable.
#pragma once

#include <cstdint>

struct TrampolineJob
{
    void*    target;            // in: the function to hook
    void*    detour;            // in: the replacement
    void*    trampoline;        // in: start of the 64-byte slot
    void*    relay;             // out: the relay inside the slot (the jump's destination)
    uint32_t usesHotPatchArea;  // out: 1 when the jump goes into the 5 bytes before target
    uint32_t offsetCount;       // out: recorded instruction starts, 0 to 8
    uint8_t  targetOffsets[8];     // out: offset from target of each copied piece
    uint8_t  relocatedOffsets[8];  // out: offset from trampoline of its copy
};

// true: job complete and slot written; false: the slot's content is meaningless.
bool BuildTrampoline(TrampolineJob* job);

// true when the first byte is 00, 90 or CC and the following count - 1 bytes equal it.
bool IsCodePadding(const uint8_t* address, uint32_t count);
