// The record view's costs, natively.
//
//   record_bench               Google Benchmark, median of 10 repetitions:
//                              the fold of a routine recording's records
//                              (FoldRecords: 8 threads, calls four deep over
//                              16 routines; records per second as
//                              items_per_second), the same read from a ring
//                              by the collector (CollectFromRing); for 200
//                              threads x 50 traces, the whole results
//                              rebuild (ResultsRebuild), and the part of it
//                              that holds the lock the fold worker needs
//                              (ResultsLockedCopy)
//   record_bench --callgrind   under `valgrind --tool=callgrind
//                              --collect-atstart=no`, 100000 calls a side
//                              during a recording, each side between
//                              CALLGRIND_TOGGLE_COLLECT marks: the update
//                              observation of a routine recording,
//                              ShouldRunThread and OnThreadUpdated in turn on
//                              eight threads, with the detour's Begin record
//                              and time reads between ("UpdateRecords"). Also prints
//                              the allocations it made
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "support/DetourTurns.h"
#include "support/FakeGameThreads.h"
#include "views/RecordView.h"
#include "views/RecordingCollector.h"

// The plug-in's start-up is not part of this measurement.
#include "main/Startup.h"
void StartHookEngine() {}
void HookGameAndCompleteStartup() {}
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

// 200 WAIT-mode profiles of 50 traces each in the fold, as a long recording
// has them.
void FillProfiles(RecordView& view)
{
    for (uint32_t id = 1; id <= 200; id++)
    {
        Profile profile("script_" + std::to_string(id), id, TraceMode::WaitCalls, false);
        for (uint32_t key = 0; key < 50; key++)
        {
            profile.traceIndex.emplace(key * 16, uint32_t(profile.traces.size()));
            profile.traces.push_back({key * 16, 1000 + key * id});
            profile.totalTicks += 1000 + key * id;
        }
        view.collector.fold.profiles.emplace(id, std::move(profile));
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
        std::lock_guard<SpinLock> hold(view.collector.lock);
        view.collector.CopyFlatProfiles();
    }
}
BENCHMARK(ResultsLockedCopy)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

// A routine recording's records: updates of 8 threads in turn, each with 64
// calls four deep over 16 routines, as the sites and the update observation
// write them.
std::vector<StreamRecord> RoutineRecords(size_t count)
{
    std::vector<StreamRecord> records;
    records.reserve(count + 1024);
    uint64_t now = 1000;
    uint32_t updates[8] = {};
    auto put = [&](StreamEvent kind, uint32_t thread, uint32_t value) {
        records.push_back({RecordStamp(kind, now), thread, value});
        now += 7;
    };
    for (uint32_t t = 0; t < 8; t++)
        put(StreamEvent::ThreadName, t + 1, t);
    while (records.size() < count)
        for (uint32_t t = 0; t < 8; t++)
        {
            put(StreamEvent::UpdateBegin, t + 1, ++updates[t]);
            for (uint32_t call = 0; call < 16; call++)
            {
                for (uint32_t depth = 0; depth < 4; depth++)
                    put(StreamEvent::RoutineEnter, t + 1, 0x100 * ((call + depth) % 16 + 1));
                for (uint32_t depth = 0; depth < 4; depth++)
                    put(StreamEvent::RoutineLeave, t + 1, 0);
            }
            put(StreamEvent::UpdateEnd, t + 1, 0x40);
        }
    return records;
}

ThreadNames* BenchNames()
{
    static ThreadNames names;
    for (uint32_t t = 0; t < 8; t++)
    {
        names.entries[t].threadId = t + 1;
        std::snprintf(names.entries[t].name, sizeof(names.entries[t].name), "script_%u", t);
        names.entries[t].recording.store(1);
    }
    return &names;
}

void FoldRecords(benchmark::State& state)
{
    const std::vector<StreamRecord> records = RoutineRecords(size_t(1) << 20);
    RecordingFold fold;
    for (auto _ : state)
    {
        state.PauseTiming();
        fold.Start(TraceMode::Routines, 1, BenchNames(), 0);
        state.ResumeTiming();
        fold.Fold(records.data(), records.size());
        benchmark::DoNotOptimize(fold.profiles.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(records.size()));
}
BENCHMARK(FoldRecords)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void CollectFromRing(benchmark::State& state)
{
    // A ring as large as the stream's, filled once: each pass reads it whole.
    const std::vector<StreamRecord> records = RoutineRecords(RoutineStreamCapacity - 1);
    std::vector<StreamRecord> storage(RoutineStreamCapacity);
    EventRing ring{storage.data(), RoutineStreamCapacity - 1, {0}};
    for (const StreamRecord& r : records)
        WriteRecord(ring, RecordKind(r), r.threadId, r.value, RecordTime(r));
    RecordingCollector collector(ring);
    size_t read = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        collector.Start(TraceMode::Routines, 1, BenchNames(), 0);
        collector.cursor.next = ring.head.load() - (RoutineStreamCapacity - 1);
        state.ResumeTiming();
        read = collector.Collect();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(read));
    state.counters["lost"] = double(collector.cursor.lost);
}
BENCHMARK(CollectFromRing)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

int Callgrind()
{
    FakeGameThreads game(8);
    for (size_t i = 0; i < 8; i++)
    {
        game.threads[i].SetName("worker");
        game.threads[i].instructionPointer = 0x40;
    }
    OverlayContext overlay;
    RecordView view{overlay};
    view.foldOnWorker = false;
    DetourTurns detour;
    constexpr int Calls = 100000;

    // Routines: every thread met once first (its name record).
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    for (rage::scrThread* t : game.table)
    {
        detour.Before(view, t, StreamNow());
        detour.After(view, t, StreamNow(), 10);
    }
    size_t before = allocations;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < Calls / 16; i++)
        for (rage::scrThread* t : game.table)
        {
            detour.Before(view, t, StreamNow());
            detour.After(view, t, StreamNow(), 10);
        }
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("UpdateRecords");
    std::printf("UpdateRecords: %zu allocations in %d calls\n", allocations - before, Calls);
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
