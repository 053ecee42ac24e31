// The cost of the thread update detour: one call with the plug-in's five
// components against a direct call of a trivial update function. The game
// frame advances every 100 updates, as with 100 script threads.
//
//   thread_update_bench                 Google Benchmark, time per call
//   thread_update_bench --callgrind     under `valgrind --tool=callgrind
//                                       --collect-atstart=no`: runs each
//                                       side (direct, the two counter reads
//                                       alone, detour) 100000 times between
//                                       CALLGRIND_TOGGLE_COLLECT marks, so
//                                       the instruction counts are per side;
//                                       the detour's own cost is detour -
//                                       direct - counters. Then FrameView's
//                                       OnThreadUpdated alone ("frameview"),
//                                       the same with a new game frame before
//                                       every call, so that each closes a
//                                       frame and opens the next: the
//                                       FrameRing's turn ("frameturn"; the
//                                       turn's own cost is frameturn -
//                                       frameview), and last the detour with
//                                       the four components other than
//                                       FrameView ("detour4"), and the detour
//                                       with all five while the spike capture
//                                       wants the update records: the Begin
//                                       and End written, the stream's clock
//                                       read around the update ("capture";
//                                       its cost beyond the usual path is
//                                       capture - detour).
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstring>

#include "components/ComponentView.h"
#include "components/OverlayContext.h"
#include "main/OverlayViews.h"
#include "main/Startup.h"
#include "main/ThreadUpdateDetour.h"
#include "Memory/EventStream.h"
#include "platform/Platform.h"
#include "support/FakeGameThreads.h"

// The plug-in's start-up is not part of this measurement.
void StartHookEngine() {}
void HookGameAndCompleteStartup() {}
void DetachShutdown(bool) {}

namespace
{
__attribute__((noinline)) uint64_t TrivialUpdate(rage::scrThread* thread, uint32_t value)
{
    benchmark::DoNotOptimize(thread);
    return value;
}

ThreadUpdateFunction volatile directUpdate = TrivialUpdate;
// A game thread the views read the id of; its record exists after the first call.
FakeThread fakeThread{FakeThreadMethods, 1, {}, 0, {}, {}};
rage::scrThread* const thread = fakeThread.AsThread();

// The plug-in's overlay context, current from the start of main.
OverlayContext overlay;

// The script fiber's tick, once per 100 updates.
inline void NextUpdate(int i)
{
    if (i % 100 == 0)
        AdvanceGameFrame(overlay);
}

void DirectCall(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
    {
        NextUpdate(i++);
        benchmark::DoNotOptimize(directUpdate(thread, 1));
    }
}

void DetourCall(benchmark::State& state)
{
    ComponentView components;  // ComponentView, ScriptView, RecordView, OptionsView, FrameView
    CreateViews(components, overlay);
    ThreadUpdateTrampoline = TrivialUpdate;
    int i = 0;
    for (auto _ : state)
    {
        NextUpdate(i++);
        benchmark::DoNotOptimize(ThreadUpdateDetour(thread, 1));
    }
}

BENCHMARK(DirectCall);
BENCHMARK(DetourCall);

__attribute__((noinline)) void DirectCalls(int n)
{
    for (int i = 0; i < n; i++)
    {
        NextUpdate(i);
        benchmark::DoNotOptimize(directUpdate(thread, 1));
    }
}

__attribute__((noinline)) void DetourCalls(int n)
{
    for (int i = 0; i < n; i++)
    {
        NextUpdate(i);
        benchmark::DoNotOptimize(ThreadUpdateDetour(thread, 1));
    }
}

// What the detour adds beyond the update is its own work and the two counter
// reads around the update; this side measures the reads alone.
__attribute__((noinline)) void CounterReads(int n)
{
    for (int i = 0; i < n; i++)
    {
        NextUpdate(i);
        benchmark::DoNotOptimize(Platform::ReadPerformanceCounter());
        benchmark::DoNotOptimize(Platform::ReadPerformanceCounter());
    }
}

__attribute__((noinline)) void FrameViewCalls(Component* frameView, int n)
{
    for (int i = 0; i < n; i++)
    {
        NextUpdate(i);
        frameView->OnThreadUpdated(thread, 1000);
    }
}

// One update a frame: the frame advances before every call (one relaxed load
// and store more than NextUpdate's test), the update closes the open frame,
// which is weighed for the worst frames (every frame has the same total, so
// none enters once five are kept), and opens the next.
__attribute__((noinline)) void FrameTurnCalls(Component* frameView, int n)
{
    for (int i = 0; i < n; i++)
    {
        AdvanceGameFrame(overlay);
        frameView->OnThreadUpdated(thread, 1000);
    }
}
}

int main(int argc, char** argv)
{
    CurrentOverlay = &overlay;
    if (argc > 1 && std::strcmp(argv[1], "--callgrind") == 0)
    {
        ComponentView components;
        CreateViews(components, overlay);
        ThreadUpdateTrampoline = TrivialUpdate;
        ThreadUpdateDetour(thread, 1);  // the thread's record is made outside the measurement
        const int calls = 100000;
        CALLGRIND_TOGGLE_COLLECT;
        DirectCalls(calls);
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT("direct");
        CALLGRIND_TOGGLE_COLLECT;
        CounterReads(calls);
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT("counters");
        CALLGRIND_TOGGLE_COLLECT;
        DetourCalls(calls);
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT("detour");
        CALLGRIND_TOGGLE_COLLECT;
        FrameViewCalls(components.entries.back().component.get(), calls);
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT("frameview");
        CALLGRIND_TOGGLE_COLLECT;
        FrameTurnCalls(components.entries.back().component.get(), calls);
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT("frameturn");
        UpdateRecordsWanted.fetch_or(UpdateRecordsForCapture);
        CALLGRIND_TOGGLE_COLLECT;
        DetourCalls(calls);
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT("capture");
        UpdateRecordsWanted.fetch_and(~UpdateRecordsForCapture);
        components.entries.pop_back();  // FrameView, the last view
        CALLGRIND_TOGGLE_COLLECT;
        DetourCalls(calls);
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT("detour4");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
