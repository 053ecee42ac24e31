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

// Copies whole instructions from target into the slot until 5 bytes are
// covered, rewriting relative calls, jumps and RIP-relative operands, then a
// jump back into target and the relay. When the function is shorter than 5
// bytes and the bytes behind it are not padding, the jump goes into 5 padding
// bytes in front of target (usesHotPatchArea). true: job complete and slot
// written; false: the prologue cannot be moved (a decoding error, a loop or
// jrcxz leaving the first 5 bytes, a size change where a copied short branch
// may land, more than 50 bytes or 8 pieces, no room for the jump, or a
// RIP-relative operand out of 32-bit reach from the slot); the slot's content
// is then meaningless.
bool BuildTrampoline(TrampolineJob* job);

// The absolute jump of every piece of code that hook/ and its users write:
// FF 25 00000000 (jmp [rip + 0]) followed by the 8-byte destination.
constexpr uint32_t AbsoluteJumpSize = 14;
// Writes it at out; returns AbsoluteJumpSize.
uint32_t WriteAbsoluteJump(uint8_t* out, uintptr_t destination);

// true when the first byte is 00, 90 or CC and the following count - 1 bytes equal it.
bool IsCodePadding(const uint8_t* address, uint32_t count);
