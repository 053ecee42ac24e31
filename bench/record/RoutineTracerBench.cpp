// Routine events per second through the real routine tracer (trap hit, event
// to a RecordView recording routines, re-arm), against the bare cost of what
// each event needs at least: two breakpoint round trips through a vectored
// exception handler. Under Wine, QueryPerformanceCounter timing, both in the
// same run.
//
// The game's code is linked into this program; only the deep_recursion script
// runs (sum(300): 301 routine calls, 602 events per update), hooked by the
// plug-in's own installer.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <cstring>

#include "Game.h"
#include "Lib/scrThread.h"
#include "Memory/Memory.h"
#include "Memory/ScriptRoutineTracer.h"
#include "hook/HookEngine.h"
#include "log/Log.h"
#include "main/Startup.h"
#include "support/InertScriptHost.h"
#include "views/RecordView.h"

// The plug-in's start-up is not part of this measurement.
void FirstStartupPoint() {}
void SecondStartupPoint() {}
void DetachShutdown(bool) {}


namespace
{
double Now()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return double(counter.QuadPart) / double(frequency.QuadPart);
}

LONG CALLBACK StepOver(EXCEPTION_POINTERS* info)
{
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_BREAKPOINT)
        return EXCEPTION_CONTINUE_SEARCH;
    info->ContextRecord->Rip += 1;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Pairs of breakpoint round trips per second.
double BarePairsPerSecond(int pairs)
{
    void* handler = AddVectoredExceptionHandler(1, StepOver);
    double start = Now();
    for (int i = 0; i < pairs; i++)
        asm volatile("int3\n\tint3" ::: "memory");
    double seconds = Now() - start;
    RemoveVectoredExceptionHandler(handler);
    return pairs / seconds;
}

uint64_t CallNative(uint64_t hash, std::initializer_list<uint64_t> arguments)
{
    uint64_t values[4];
    uint32_t count = 0;
    for (uint64_t a : arguments)
        values[count++] = a;
    return Game::FindNative(hash)(values, count);
}

// Events per second while RecordView records routines of deep_recursion.
double TracedEventsPerSecond(RecordView& view, int ticks)
{
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    double start = Now();
    for (int i = 0; i < ticks; i++)
        Game::Tick();
    double seconds = Now() - start;
    view.StopRecording();
    return 2.0 * double(view.timeline.count) / seconds;  // an Enter and a Leave per completed call
}
}

int main()
{
    Game::Options options;
    options.startScripts = false;
    Game::Init(options);
    const char* script = "deep_recursion";
    CallNative(0x6EB5F71AA68F2E8E, {reinterpret_cast<uint64_t>(script)});  // request its load
    for (int i = 0; i < 3; i++)
        Game::Tick();
    if (!CallNative(0xE81651AD79516E48, {reinterpret_cast<uint64_t>(script), 0}))
    {
        std::fprintf(stderr, "deep_recursion did not start\n");
        return 1;
    }

    HMODULE self = GetModuleHandleW(nullptr);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(self);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(reinterpret_cast<const uint8_t*>(self) + dos->e_lfanew);
    GameModuleBase = reinterpret_cast<uintptr_t>(self);
    GameModuleEnd = GameModuleBase + nt->OptionalHeader.SizeOfImage;
    HookEngine::Initialize();
    LocateScriptTables();
    InstallRoutineTracer();
    if (!EnterTrapAddress || !LeaveTrapAddress)
    {
        std::fprintf(stderr, "the tracer was not installed\n");
        return 1;
    }

    RecordView view;
    TracedEventsPerSecond(view, 20);  // warm-up: profile, traces, timeline buffer
    BarePairsPerSecond(20000);
    // Interleaved rounds; the medians compared (the machine's load varies).
    constexpr int Rounds = 9;
    std::vector<double> bare, traced;
    for (int round = 0; round < Rounds; round++)
    {
        bare.push_back(BarePairsPerSecond(100000));
        traced.push_back(TracedEventsPerSecond(view, 150));
        std::printf("round %d: bare %.0f pairs of breakpoint round trips/s, traced %.0f routine events/s\n",
                    round + 1, bare.back(), traced.back());
    }
    std::sort(bare.begin(), bare.end());
    std::sort(traced.begin(), traced.end());
    std::printf("median: bare %.0f pairs/s, traced %.0f events/s: %.1f%% of the bare rate\n", bare[Rounds / 2],
                traced[Rounds / 2], 100.0 * traced[Rounds / 2] / bare[Rounds / 2]);
    RestoreRoutineTraps();
    return 0;
}
