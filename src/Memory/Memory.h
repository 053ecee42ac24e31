// The pattern scanner: finds byte patterns with wildcards in the game's main
// module, and MemoryHandle, the address that a search gives, with arithmetic
// that keeps a failed search null through a whole chain of steps.
//
// Pattern text: tokens separated by single spaces; "?" or "??" matches any
// byte, any other token is a byte in hexadecimal ("E8 ? ? ? ? 45 8D 46 2F").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Memory/GameProcess.h"  // the scan range: GameProcess.moduleBase to moduleEnd

class MemoryHandle
{
public:
    MemoryHandle() = default;
    explicit MemoryHandle(uintptr_t address) : address(address) {}

    // address + offset; null stays null.
    MemoryHandle Add(int64_t offset) const { return address ? MemoryHandle(address + offset) : MemoryHandle(); }

    // Target of a relative operand whose 4-byte displacement is stored here and
    // ends the instruction: here + 4 + the sign-extended displacement.
    MemoryHandle Rip() const
    {
        if (!address)
            return MemoryHandle();
        int32_t displacement;
        __builtin_memcpy(&displacement, reinterpret_cast<const void*>(address), 4);
        return Add(displacement).Add(4);
    }

    // The 8-byte pointer stored here; null stays null.
    MemoryHandle Deref() const
    {
        if (!address)
            return MemoryHandle();
        uintptr_t value;
        __builtin_memcpy(&value, reinterpret_cast<const void*>(address), 8);
        return MemoryHandle(value);
    }

    uintptr_t Address() const { return address; }
    template <typename T> T* As() const { return reinterpret_cast<T*>(address); }
    explicit operator bool() const { return address != 0; }

private:
    uintptr_t address = 0;
};

// A compiled pattern: a byte value 0..255 per token, or -1 for a wildcard.
using CompiledPattern = std::vector<int32_t>;

// Parses pattern text. Malformed text throws std::invalid_argument or
// std::out_of_range, as the standard base-16 conversion does; every pattern of
// the program is a constant, so that is a programming error (a unit test parses
// them all).
CompiledPattern ParsePattern(std::string_view text);

// The lowest match of the pattern lying wholly inside [begin, end), or null.
// Reads no byte outside the range.
const uint8_t* ScanForPattern(const uint8_t* begin, const uint8_t* end, const CompiledPattern& pattern);

// The instruction sets that ScanForPattern can test anchors with: Best picks
// AVX2 when the CPU has it, else SSE2. Every path gives the same result;
// ScanForPatternWith lets the tests check each one (a path the CPU lacks falls
// back to Best).
enum class ScanPath { Best, Avx2, Sse2, Plain };
bool ScanPathAvailable(ScanPath path);
const uint8_t* ScanForPatternWith(ScanPath path, const uint8_t* begin, const uint8_t* end,
                                  const CompiledPattern& pattern);

// The straightforward left-to-right scan that ScanForPattern must agree with;
// kept for the differential test and the benchmark.
const uint8_t* ScanForPatternSimple(const uint8_t* begin, const uint8_t* end, const CompiledPattern& pattern);

// Searches the game module. On no match writes "Couldn't find pattern "<text>""
// (tag Memory) and returns null. Nothing is cached.
MemoryHandle FindPattern(std::string_view text);
