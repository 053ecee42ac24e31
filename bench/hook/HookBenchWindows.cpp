// The hook engine's benchmark on Windows (run under Wine by tools/bench.sh; not
// a test). Timed with QueryPerformanceCounter:
//   - a call through an enabled hook (target -> relay -> detour -> trampoline
//     -> rest of the target) against a direct call of the same function;
//   - HookEngine::EnableHook and HookEngine::Uninitialize, each one freeze of
//     every other thread, with 0, 8 and 64 other threads alive (blocked on an
//     event), and with 2 threads spinning.
// Prints one line per figure: name, then the median and the minimum.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hook/HookEngine.h"

namespace
{
using Function = uint64_t (*)(uint64_t);

// lea eax, [rcx + rcx*2]; add eax, 1; ret -> 3x + 1
const uint8_t TimesThreePlusOne[] = {0x8D, 0x04, 0x49, 0x83, 0xC0, 0x01, 0xC3};

// Null until a hook has been created. Detour calls it unchecked, so it must be set before the
// first call of the hooked target.
Function Trampoline = nullptr;

// Passes x on unchanged, so a hooked call returns the same 3x + 1 as a direct one and the two
// timings differ only by the path taken.
__attribute__((noinline)) uint64_t Detour(uint64_t x) { return Trampoline(x); }

double Seconds(int64_t ticks)
{
    // Initialised on the first call only; later calls reuse the ticks per second. At 10,000,000
    // ticks per second, 25,000 ticks give 0.0025 s.
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return double(f.QuadPart);
    }();
    return double(ticks) / frequency;
}

int64_t Now()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

struct Figures
{
    double median;
    double minimum;
};

// Takes its own copy to sort, so the caller's order survives. The samples must not be empty. With
// 15 the median is index 7, the true middle; with 50 it is index 25, the upper of the two middle
// ones.
Figures Summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples.front()};
}

// Nanoseconds per call, over batches of calls.
Figures TimeCalls(Function function)
{
    constexpr int Batches = 15;
    constexpr int CallsPerBatch = 2000000;
    std::vector<double> samples;
    // Writing each batch's sum to a volatile keeps the results in use, so the compiler cannot drop
    // them.
    volatile uint64_t sink = 0;
    for (int batch = 0; batch < Batches; ++batch)
    {
        const int64_t start = Now();
        uint64_t sum = 0;
        for (int i = 0; i < CallsPerBatch; ++i)
            sum += function(uint64_t(i));
        const int64_t end = Now();
        sink = sink + sum;
        // A batch of 4 ms gives 4e6 ns / 2,000,000 = 2 ns per call. The loop and the addition are
        // included, equally for the direct and the hooked run.
        samples.push_back(Seconds(end - start) * 1e9 / CallsPerBatch);
    }
    return Summarise(samples);
}

// The threads hold the event's handle or a pointer to stop, so this object must stay in place
// until its destructor has joined them.
struct OtherThreads
{
    // Manual-reset and initially unset: one SetEvent releases every waiter, and a thread that
    // reaches its wait later passes straight through.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    volatile LONG stop = 0;
    std::vector<HANDLE> threads;

    void AddBlocked(int count)
    {
        for (int i = 0; i < count; ++i)
            threads.push_back(CreateThread(
                nullptr, 0, [](void* event) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); },
                release, 0, nullptr));
    }
    void AddSpinning(int count)
    {
        for (int i = 0; i < count; ++i)
            threads.push_back(CreateThread(
                nullptr, 0,
                [](void* flag) -> DWORD {
                    // The volatile read makes the loop fetch the flag on every pass; without it
                    // the compiler could read it once and spin forever.
                    while (!*static_cast<volatile LONG*>(flag))
                        ;
                    return 0;
                },
                const_cast<LONG*>(&stop), 0, nullptr));
    }
    ~OtherThreads()
    {
        // Both signals go out before the first join, since either kind of thread would otherwise
        // never end. The event is closed last, when no thread can still be waiting on it.
        stop = 1;
        SetEvent(release);
        for (HANDLE thread : threads)
        {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        CloseHandle(release);
    }
};

// Milliseconds of EnableHook and of Uninitialize, over repeated cycles.
void TimeFreezes(const char* label, uint8_t* target, int blocked, int spinning, int cycles)
{
    // One set of threads serves all cycles, so creating and joining them stays outside the timed
    // spans.
    OtherThreads others;
    others.AddBlocked(blocked);
    others.AddSpinning(spinning);
    Sleep(50);  // let them all reach their wait or loop

    std::vector<double> enable, uninitialize;
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        HookEngine::Initialize();
        void* trampoline = nullptr;
        if (HookEngine::CreateHook(target, reinterpret_cast<void*>(&Detour), &trampoline) != HookStatus::Done)
        {
            std::printf("CreateHook failed\n");
            return;
        }
        Trampoline = reinterpret_cast<Function>(trampoline);
        const int64_t t0 = Now();
        const HookStatus status = HookEngine::EnableHook(target);
        // t1 ends the first span and starts the second. The status is looked at only after t2,
        // which keeps the check out of both figures.
        const int64_t t1 = Now();
        HookEngine::Uninitialize();
        const int64_t t2 = Now();
        if (status != HookStatus::Done)
        {
            std::printf("EnableHook failed\n");
            return;
        }
        enable.push_back(Seconds(t1 - t0) * 1e3);
        uninitialize.push_back(Seconds(t2 - t1) * 1e3);
    }
    const Figures e = Summarise(enable), u = Summarise(uninitialize);
    std::printf("%-44s EnableHook   median %8.3f ms  min %8.3f ms\n", label, e.median, e.minimum);
    std::printf("%-44s Uninitialize median %8.3f ms  min %8.3f ms\n", label, u.median, u.minimum);
}
}

int main()
{
    auto* code = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    if (!code)
        return 1;
    // 0xCC is the int3 instruction, so execution that strays outside the copied function traps at
    // once.
    std::memset(code, 0xCC, 0x10000);
    uint8_t* target = code + 0x1000;
    std::memcpy(target, TimesThreePlusOne, sizeof(TimesThreePlusOne));
    const Function function = reinterpret_cast<Function>(target);

    std::printf("hook_bench: hook engine figures (QueryPerformanceCounter; median and minimum)\n");

    // Must come before the hook is enabled: both runs call the same address, which afterwards
    // leads to Detour.
    const Figures direct = TimeCalls(function);
    HookEngine::Initialize();
    void* trampoline = nullptr;
    if (HookEngine::CreateHook(target, reinterpret_cast<void*>(&Detour), &trampoline) != HookStatus::Done ||
        HookEngine::EnableHook(target) != HookStatus::Done)
        return 1;
    Trampoline = reinterpret_cast<Function>(trampoline);
    const Figures hooked = TimeCalls(function);
    // TimeFreezes initialises the engine and hooks this same target anew in each cycle, so this
    // hook has to be gone first.
    HookEngine::Uninitialize();
    std::printf("%-44s median %7.2f ns  min %7.2f ns\n", "call, direct", direct.median, direct.minimum);
    std::printf("%-44s median %7.2f ns  min %7.2f ns\n", "call, through hook (detour calls trampoline)",
                hooked.median, hooked.minimum);

    // Each call joins its threads before returning, so the counts do not add up: the 8 are gone
    // before the 64 start.
    TimeFreezes("freeze, no other threads", target, 0, 0, 50);
    TimeFreezes("freeze, 8 other threads (blocked)", target, 8, 0, 30);
    TimeFreezes("freeze, 64 other threads (blocked)", target, 64, 0, 20);
    TimeFreezes("freeze, 2 other threads (spinning)", target, 0, 2, 20);

    VirtualFree(code, 0, MEM_RELEASE);
    return 0;
}
