// The trampoline builder: copies whole instructions from the start of a target
// into its 64-byte slot until 5 bytes are covered, rewrites the ones whose
// meaning depends on where they sit, appends a jump back into the target and,
// after it, the relay (an absolute jump to the detour).
//
// Sequences written in place of position-dependent instructions, each ending
// with a little-endian 8-byte absolute destination:
//   absolute jump              FF 25 00000000, dest               14 bytes
//   absolute call              FF 15 02000000, EB 08, dest        16 bytes
//   absolute conditional jump  (71 ^ cc), 0E, FF 25 00000000, dest 16 bytes
// The call returns onto the EB 08, which skips the destination. The conditional
// form is a short jump with the opposite condition over an absolute jump.
#include "hook/Trampoline.h"

#include <cstring>

#include "hook/Decoder.h"
#include "platform/Platform.h"

namespace
{
constexpr uint32_t CoveredBytes = 5;     // the 5-byte jump written into the target
constexpr uint32_t MaxCodeSize = 50;     // 64-byte slot minus the 14-byte relay
constexpr uint32_t MaxPieces = 8;        // entries of the offset arrays

constexpr uint32_t AbsoluteCallSize = 16;
constexpr uint32_t AbsoluteConditionalSize = 16;

void PutAddress(uint8_t* at, uintptr_t value) { std::memcpy(at, &value, sizeof(value)); }
}

uint32_t WriteAbsoluteJump(uint8_t* out, uintptr_t destination)
{
    static const uint8_t head[6] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
    std::memcpy(out, head, sizeof(head));
    PutAddress(out + 6, destination);
    return AbsoluteJumpSize;
}

namespace
{
uint32_t WriteAbsoluteCall(uint8_t* out, uintptr_t destination)
{
    static const uint8_t head[8] = {0xFF, 0x15, 0x02, 0x00, 0x00, 0x00, 0xEB, 0x08};
    std::memcpy(out, head, sizeof(head));
    PutAddress(out + 8, destination);
    return AbsoluteCallSize;
}

uint32_t WriteAbsoluteConditionalJump(uint8_t* out, uint8_t condition, uintptr_t destination)
{
    out[0] = uint8_t(0x71 ^ condition);  // 70 + (condition ^ 1): the opposite test
    out[1] = 0x0E;                       // over the 14-byte absolute jump
    WriteAbsoluteJump(out + 2, destination);
    return AbsoluteConditionalSize;
}

// The relative displacement of a branch, sign-extended from its encoded size.
int64_t BranchDisplacement(const DecodedInstruction& in)
{
    switch ((in.flags >> 2) & 0xF)
    {
    case 1: return int8_t(in.immediate);
    case 2: return int16_t(in.immediate);
    default: return int32_t(in.immediate);
    }
}

bool IsConditionalJump(const DecodedInstruction& in)
{
    return (in.opcode >= 0x70 && in.opcode <= 0x7F) || (in.opcode >= 0xE0 && in.opcode <= 0xE3) ||
           (in.opcode == 0x0F && in.opcode2 >= 0x80 && in.opcode2 <= 0x8F);
}
}

bool BuildTrampoline(TrampolineJob* job)
{
    const uintptr_t target = reinterpret_cast<uintptr_t>(job->target);
    uint8_t* const slot = static_cast<uint8_t*>(job->trampoline);

    job->usesHotPatchArea = 0;
    job->offsetCount = 0;

    uint32_t oldPos = 0;     // bytes of the target consumed
    uint32_t newPos = 0;     // bytes of the slot written
    uintptr_t branchEnd = 0; // highest destination of a copied short-range branch
    bool finished = false;

    while (!finished)
    {
        const uintptr_t old = target + oldPos;
        const uintptr_t dst = reinterpret_cast<uintptr_t>(slot) + newPos;

        DecodedInstruction in;
        const uint32_t length = DecodeInstruction(reinterpret_cast<const void*>(old), &in);
        if (in.flags & DecodedError)
            return false;

        // By default the instruction's own bytes, length unchanged.
        uint8_t rewritten[16];
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(old);
        uint32_t size = length;

        if (oldPos >= CoveredBytes)
        {
            // Enough covered: go on with the rest of the target.
            size = WriteAbsoluteJump(rewritten, old);
            bytes = rewritten;
            finished = true;
        }
        else if ((in.flags & DecodedHasModrm) && (in.modrm & 0xC7) == 0x05)
        {
            // RIP-relative operand: same data from the new place. The corrected
            // displacement must fit in 32 bits, or the copy would read elsewhere.
            const int64_t corrected = int64_t(old + int64_t(int32_t(in.displacement)) - dst);
            if (corrected != int64_t(int32_t(corrected)))
                return false;
            const uint32_t immediateSize = (in.flags >> 2) & 0xF;
            const int32_t displacement = int32_t(corrected);
            std::memcpy(rewritten, bytes, length);
            std::memcpy(rewritten + length - immediateSize - 4, &displacement, 4);
            bytes = rewritten;
            if (in.opcode == 0xFF && in.modrmReg == 4)  // jmp [rip+x]: nothing follows
                finished = true;
        }
        else if (in.opcode == 0xE8)
        {
            size = WriteAbsoluteCall(rewritten, old + length + BranchDisplacement(in));
            bytes = rewritten;
        }
        else if (in.opcode == 0xE9 || in.opcode == 0xEB)
        {
            const uintptr_t dest = old + length + BranchDisplacement(in);
            if (dest >= target && dest < target + CoveredBytes)
            {
                if (dest > branchEnd)
                    branchEnd = dest;
            }
            else
            {
                size = WriteAbsoluteJump(rewritten, dest);
                bytes = rewritten;
                finished = old >= branchEnd;
            }
        }
        else if (IsConditionalJump(in))
        {
            const uintptr_t dest = old + length + BranchDisplacement(in);
            if (dest >= target && dest < target + CoveredBytes)
            {
                if (dest > branchEnd)
                    branchEnd = dest;
            }
            else if (in.opcode >= 0xE0 && in.opcode <= 0xE3)
            {
                return false;  // loop and count-register jumps have no long form
            }
            else
            {
                const uint8_t condition = (in.opcode == 0x0F ? in.opcode2 : in.opcode) & 0x0F;
                size = WriteAbsoluteConditionalJump(rewritten, condition, dest);
                bytes = rewritten;
            }
        }
        else if (in.opcode == 0xC2 || in.opcode == 0xC3)
        {
            finished = old >= branchEnd;
        }
        else if (in.flags & DecodedRelative)
        {
            // Any other relative operand (XBEGIN's abort address) would point
            // elsewhere from the slot, and has no absolute form to rewrite to.
            return false;
        }

        // A copied short branch lands at its old distance: everything it may
        // reach must keep its size.
        if (old < branchEnd && size != length)
            return false;
        if (newPos + size > MaxCodeSize)
            return false;
        if (job->offsetCount == MaxPieces)
            return false;

        job->targetOffsets[job->offsetCount] = uint8_t(oldPos);
        job->relocatedOffsets[job->offsetCount] = uint8_t(newPos);
        job->offsetCount++;
        std::memcpy(slot + newPos, bytes, size);
        newPos += size;
        oldPos += length;
    }

    if (oldPos < CoveredBytes)
    {
        // The function ended early. The 5-byte jump may still fit over the
        // padding behind it; else a 2-byte jump at the target leads to a 5-byte
        // jump in the padding in front of it.
        const uint8_t* code = static_cast<const uint8_t*>(job->target);
        if (!IsCodePadding(code + oldPos, CoveredBytes - oldPos))
        {
            if (oldPos < 2 && !IsCodePadding(code + oldPos, 2 - oldPos))
                return false;
            if (!Platform::IsExecutableAddress(code - 5))
                return false;
            if (!IsCodePadding(code - 5, 5))
                return false;
            job->usesHotPatchArea = 1;
        }
    }

    WriteAbsoluteJump(slot + newPos, reinterpret_cast<uintptr_t>(job->detour));
    job->relay = slot + newPos;
    return true;
}

bool IsCodePadding(const uint8_t* address, uint32_t count)
{
    const uint8_t first = address[0];
    if (first != 0x00 && first != 0x90 && first != 0xCC)
        return false;
    for (uint32_t i = 1; i < count; ++i)
        if (address[i] != first)
            return false;
    return true;
}
