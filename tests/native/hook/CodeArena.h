// CodeArena: executable memory for tests that run hand-assembled functions and
// the trampolines built from them (the trampoline tests here and, under Wine,
// the hook engine's tests). Natively an mmap'd read-write-execute mapping, on
// Windows a VirtualAlloc'd one; everything else in the trampoline tests is the
// same source in both builds.
//
// Functions are placed at fixed offsets, so a test knows exactly which bytes
// lie in front of and behind each one. The arena starts filled with 0xCC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

class CodeArena
{
public:
    static constexpr size_t Size = 0x10000;

    // Anywhere, or (Windows) at the first free 64 KB boundary at or above
    // preferred, within 1 GB of it.
    explicit CodeArena(uintptr_t preferred = 0)
    {
#ifdef _WIN32
        for (uintptr_t at = preferred & ~uintptr_t(0xFFFF); preferred && !base && at < preferred + 0x40000000;
             at += 0x10000)
            base = static_cast<uint8_t*>(VirtualAlloc(reinterpret_cast<void*>(at), Size, MEM_COMMIT | MEM_RESERVE,
                                                      PAGE_EXECUTE_READWRITE));
        if (!preferred)
            base = static_cast<uint8_t*>(VirtualAlloc(nullptr, Size, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
#else
        (void)preferred;
        void* mapping = mmap(nullptr, Size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base = mapping == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapping);
#endif
        if (base)
            std::memset(base, 0xCC, Size);
    }
    ~CodeArena()
    {
#ifdef _WIN32
        if (base)
            VirtualFree(base, 0, MEM_RELEASE);
#else
        munmap(base, Size);
#endif
    }
    CodeArena(const CodeArena&) = delete;
    CodeArena& operator=(const CodeArena&) = delete;

    uint8_t* At(size_t offset) const { return base + offset; }

    // Copies bytes to the offset and returns their address there.
    uint8_t* Place(size_t offset, std::initializer_list<uint8_t> bytes)
    {
        return Place(offset, bytes.begin(), bytes.size());
    }
    uint8_t* Place(size_t offset, const uint8_t* bytes, size_t count)
    {
        std::memcpy(base + offset, bytes, count);
#ifdef _WIN32
        FlushInstructionCache(GetCurrentProcess(), base + offset, count);
#endif
        return base + offset;
    }
    uint8_t* Place(size_t offset, const std::vector<uint8_t>& bytes) { return Place(offset, bytes.data(), bytes.size()); }

    // Takes execute (and write) rights from the first page: an address there
    // is then not executable, though still readable.
    void MakeFirstPageReadOnly()
    {
#ifdef _WIN32
        DWORD previous;
        VirtualProtect(base, 0x1000, PAGE_READONLY, &previous);
#else
        mprotect(base, 0x1000, PROT_READ);
#endif
    }

    bool Ok() const { return base != nullptr; }

private:
    uint8_t* base = nullptr;
};

// The first two integer argument registers differ between the builds: rdi and
// rsi natively (System V), rcx and rdx on Windows. The crafted functions use
// these encodings wherever they read an argument.
struct ArgumentRegisters
{
#ifdef _WIN32
    static constexpr uint8_t MovEaxArg0[2] = {0x89, 0xC8};  // mov eax, ecx
    static constexpr uint8_t AddEaxArg0[2] = {0x01, 0xC8};  // add eax, ecx
    static constexpr uint8_t TestArg0[2] = {0x85, 0xC9};    // test ecx, ecx
    static constexpr uint8_t ShrArg0[2] = {0xD1, 0xE9};     // shr ecx, 1
    static constexpr uint8_t IncArg1[2] = {0xFF, 0xC2};     // inc edx
    static constexpr uint8_t MovEaxArg1[2] = {0x89, 0xD0};  // mov eax, edx
    static constexpr uint8_t CallArg0[2] = {0xFF, 0xD1};    // call rcx
#else
    static constexpr uint8_t MovEaxArg0[2] = {0x89, 0xF8};  // mov eax, edi
    static constexpr uint8_t AddEaxArg0[2] = {0x01, 0xF8};  // add eax, edi
    static constexpr uint8_t TestArg0[2] = {0x85, 0xFF};    // test edi, edi
    static constexpr uint8_t ShrArg0[2] = {0xD1, 0xEF};     // shr edi, 1
    static constexpr uint8_t IncArg1[2] = {0xFF, 0xC6};     // inc esi
    static constexpr uint8_t MovEaxArg1[2] = {0x89, 0xF0};  // mov eax, esi
    static constexpr uint8_t CallArg0[2] = {0xFF, 0xD7};    // call rdi
#endif
};
