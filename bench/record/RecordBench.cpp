// The record view's costs, natively.
//
//   record_bench               Google Benchmark, 200 threads x 50 traces,
//                              median of 10 repetitions: the whole results
//                              rebuild (ResultsRebuild), and the part of it
//                              that holds the lock the update thread needs
//                              (ResultsLockedCopy)
//   record_bench --callgrind   under `valgrind --tool=callgrind
//                              --collect-atstart=no`, 100000 calls a side
//                              during a recording, each side between
//                              CALLGRIND_TOGGLE_COLLECT marks: routine-mode
//                              OnRoutineEvent, Enter and Leave in turn on one
//                              thread ("OnRoutineEvent"); the same, calls four
//                              deep on four threads in turn
//                              ("OnRoutineEventNested"); WAIT-mode
//                              OnThreadUpdated ("OnThreadUpdated"). Also
//                              prints the allocations each side made once the
//                              threads' profiles and traces existed
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/FakeGameThreads.h"
#include "views/RecordView.h"

// The plug-in's start-up is not part of this measurement.
#include "main/Startup.h"
void FirstStartupPoint() {}
void SecondStartupPoint() {}
void DetachShutdown(bool) {}

// Every allocation of the program is counted. The replaced new and delete
// pair malloc with free, which GCC cannot tell from a mismatch once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static size_t allocations;
void* operator new(size_t size)
{
    allocations++;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace
{
using Profile = DetailedScriptProfile;

uint64_t tick = 1000000;
uint64_t Tick() { return tick; }

// 200 live WAIT-mode profiles of 50 traces each, as a long recording has them.
void FillProfiles(RecordView& view)
{
    for (uint32_t id = 1; id <= 200; id++)
    {
        Profile profile("script_" + std::to_string(id), id, TraceMode::WaitCalls, false);
        for (uint32_t key = 0; key < 50; key++)
            profile.AddSample(key * 16, 1000 + key * id);
        view.profiles.emplace(id, std::move(profile));
    }
}

void ResultsRebuild(benchmark::State& state)
{
    OverlayContext overlay;
    RecordView view{overlay};
    FillProfiles(view);
    view.recording = true;
    view.time.tickCount = Tick;
    for (auto _ : state)
    {
        tick += 2000;  // more than a second since the last rebuild
        view.RefreshResults();
        benchmark::DoNotOptimize(view.results.data());
    }
    view.recording = false;
    state.counters["profiles"] = double(view.results.size());
}
BENCHMARK(ResultsRebuild)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void ResultsLockedCopy(benchmark::State& state)
{
    OverlayContext overlay;
    RecordView view{overlay};
    FillProfiles(view);
    for (auto _ : state)
    {
        std::lock_guard<SpinLock> hold(view.profilesMutex);
        view.CopyFlatProfiles();
    }
}
BENCHMARK(ResultsLockedCopy)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

int Callgrind()
{
    FakeGameThreads game(1);
    game.threads[0].SetName("worker");
    game.threads[0].instructionPointer = 0x40;
    rage::scrThread* thread = game.threads[0].AsThread();
    OverlayContext overlay;
    RecordView view{overlay};
    constexpr int Calls = 100000;

    // Routines: the profile and the routine's trace made first.
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    view.OnRoutineEvent(ThreadId(thread), RoutineEvent::Enter, 0x100);
    view.OnRoutineEvent(ThreadId(thread), RoutineEvent::Leave, 0);
    size_t before = allocations;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < Calls / 2; i++)
    {
        view.OnRoutineEvent(ThreadId(thread), RoutineEvent::Enter, 0x100);
        view.OnRoutineEvent(ThreadId(thread), RoutineEvent::Leave, 0);
    }
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("OnRoutineEvent");
    std::printf("OnRoutineEvent: %zu allocations in %d calls\n", allocations - before, Calls);
    view.StopRecording();

    // Calls four deep, on four threads in turn: each thread's profile is
    // looked up again after another thread's events.
    FakeGameThreads four(4);
    auto nested = [&] {
        for (rage::scrThread* t : four.table)
        {
            for (uint32_t key = 0x100; key < 0x500; key += 0x100)
                view.OnRoutineEvent(ThreadId(t), RoutineEvent::Enter, key);
            for (int depth = 0; depth < 4; depth++)
                view.OnRoutineEvent(ThreadId(t), RoutineEvent::Leave, 0);
        }
    };
    view.StartRecording();
    nested();
    before = allocations;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < Calls / 32; i++)
        nested();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("OnRoutineEventNested");
    std::printf("OnRoutineEventNested: %zu allocations in %d calls\n", allocations - before, Calls);
    view.StopRecording();

    // WAIT calls: the profile and the stop location's trace made first.
    view.traceMode = int(TraceMode::WaitCalls);
    view.StartRecording();
    view.OnThreadUpdated(thread, 10);
    before = allocations;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < Calls; i++)
        view.OnThreadUpdated(thread, 10);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("OnThreadUpdated");
    std::printf("OnThreadUpdated: %zu allocations in %d calls\n", allocations - before, Calls);
    view.StopRecording();
    return 0;
}
}

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--callgrind") == 0)
        return Callgrind();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
