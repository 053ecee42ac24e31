// Helpers for the hook engine's Windows tests: hand-assembled target functions
// in executable memory, executable memory at chosen addresses, threads parked
// at chosen instructions, and a fixture that leaves the engine uninitialised.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "hook/HookEngine.h"
#include "hook/HookEngineState.h"
#include "hook/NearMemory.h"

#include "CodeArena.h"  // tests/native/hook

inline void PrintTo(HookStatus status, std::ostream* os) { *os << HookStatusName(status); }

namespace HookTest
{
using Function = uint64_t (*)(uint64_t);

// Target functions, Windows calling convention (argument in rcx).

// mov eax, 7; add eax, ecx; ret -> x + 7. One 5-byte first instruction.
inline const std::vector<uint8_t> AddSeven = {0xB8, 7, 0, 0, 0, 0x01, 0xC8, 0xC3};
inline uint64_t AddSevenResult(uint64_t x) { return uint32_t(x + 7); }

// lea eax, [rcx + rcx*2]; add eax, 1; ret -> 3x + 1. Two instructions in the
// first 5 bytes (offsets 0 and 3), the jump back at 6.
inline const std::vector<uint8_t> TimesThreePlusOne = {0x8D, 0x04, 0x49, 0x83, 0xC0, 0x01, 0xC3};
inline uint64_t TimesThreePlusOneResult(uint64_t x) { return uint32_t(3 * x + 1); }

// lea eax, [rcx + 1]; ret; then code (no padding behind) -> x + 1. Shorter
// than the jump: hooked in the hot-patch form when 5 padding bytes precede it.
inline const std::vector<uint8_t> PlusOneShort = {0x8D, 0x41, 0x01, 0xC3, 0x48, 0x89, 0xC8, 0xC3};
inline uint64_t PlusOneResult(uint64_t x) { return uint32_t(x + 1); }

// A thread created suspended, never run: its instruction pointer is set to a
// chosen address so that a freeze finds it exactly there. On destruction the
// original start context comes back and the thread runs to its end.
class ParkedThread
{
public:
    ParkedThread()
    {
        handle = CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr);
        original.ContextFlags = CONTEXT_FULL;
        ok = handle && GetThreadContext(handle, &original);
    }
    ~ParkedThread()
    {
        if (!handle)
            return;
        if (ok)
            SetThreadContext(handle, &original);
        ResumeThread(handle);
        WaitForSingleObject(handle, 10000);
        CloseHandle(handle);
    }
    ParkedThread(const ParkedThread&) = delete;
    ParkedThread& operator=(const ParkedThread&) = delete;

    bool Ok() const { return ok; }

    bool ParkAt(const void* address)
    {
        CONTEXT context = original;
        context.ContextFlags = CONTEXT_CONTROL;
        context.Rip = reinterpret_cast<DWORD64>(address);
        return SetThreadContext(handle, &context);
    }

    uintptr_t Rip() const
    {
        CONTEXT context;
        context.ContextFlags = CONTEXT_CONTROL;
        if (!GetThreadContext(handle, &context))
            return 0;
        return uintptr_t(context.Rip);
    }

    // The suspend count as it is, without changing it.
    DWORD SuspendCount() const
    {
        const DWORD previous = SuspendThread(handle);
        ResumeThread(handle);
        return previous;
    }

private:
    HANDLE handle = nullptr;
    CONTEXT original{};
    bool ok = false;
};

inline uint32_t BlockCount()
{
    uint32_t count = 0;
    for (NearBlock* block = NearBlockList; block; block = block->next)
        ++count;
    return count;
}

inline bool IsFreeMemory(const void* address)
{
    MEMORY_BASIC_INFORMATION info;
    return VirtualQuery(address, &info, sizeof(info)) && info.State == MEM_FREE;
}

inline HookEngine::HookRecord* RecordOf(const void* target)
{
    const uint32_t index = HookEngine::FindRecord(target);
    return index == HookEngine::AllRecords ? nullptr : &HookEngine::Engine.table.records[index];
}

// Every test starts and ends with the engine uninitialised.
class EngineTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(HookEngine::Engine.heap, nullptr) << "a previous test left the engine up"; }
    void TearDown() override
    {
        HookEngine::Uninitialize();
        EXPECT_EQ(HookEngine::Engine.heap, nullptr);
        EXPECT_EQ(NearBlockList, nullptr);
    }
};
}
