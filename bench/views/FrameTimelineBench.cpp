// The Frame Timeline on the render thread, natively, for a kept frame of the
// capture's whole budget (CaptureFrameRecords records): eight script threads,
// each update a run of calls three deep (a routine calling two, one of which
// calls a third), about 16,000 calls each.
//
// BuildFrameTimeline: the model made from the kept frame, once per frame the
// user selects (the fold, the rows, the finalized profiles for a save).
// TimelineFrameWhole: one overlay frame (NewFrame, the 1280 x 800 display's
// "Frame Timeline" window, Render) with the whole frame in view, most calls
// narrower than a pixel and merged.
// TimelineFrameZoomed: the same zoomed in on a hundredth of the frame, a few
// hundred calls in view, each labelled.
#include <benchmark/benchmark.h>

#include "support/ImGuiHarness.h"
#include "views/FrameTimeline.h"
#include "views/SpikeCapture.h"

namespace
{
constexpr uint32_t Threads = 8;

CapturedFrame FullFrame()
{
    CapturedFrame frame;
    frame.frame = 1234;
    frame.ticksPerSecond = 10000000;
    uint64_t now = 1000;
    auto put = [&](StreamEvent kind, uint32_t thread, uint32_t value, uint64_t after) {
        now += after;
        frame.records.push_back({RecordStamp(kind, now), thread, value});
    };
    const size_t perThread = CaptureFrameRecords / Threads;
    for (uint32_t t = 0; t < Threads; t++)
    {
        frame.names.push_back({100 + t, "script_" + std::to_string(t)});
        put(StreamEvent::UpdateBegin, 100 + t, 0, 5);
        for (uint32_t g = 0; 8 * (g + 1) + 2 < perThread; g++)
        {
            const uint32_t key = 0x1000 + (g % 64) * 0x40;
            put(StreamEvent::RoutineEnter, 100 + t, key, 2);
            put(StreamEvent::RoutineEnter, 100 + t, key + 4, 1);
            put(StreamEvent::RoutineLeave, 100 + t, 0, 3);
            put(StreamEvent::RoutineEnter, 100 + t, key + 8, 1);
            put(StreamEvent::RoutineEnter, 100 + t, key + 12, 1);
            put(StreamEvent::RoutineLeave, 100 + t, 0, 2);
            put(StreamEvent::RoutineLeave, 100 + t, 0, 1);
            put(StreamEvent::RoutineLeave, 100 + t, 0, 1);
        }
        put(StreamEvent::UpdateEnd, 100 + t, 0x10, 1);
    }
    return frame;
}

size_t Calls(const FrameTimeline& timeline)
{
    size_t calls = 0;
    for (const TimelineRow& row : timeline.rows)
        calls += row.zones.size();
    return calls;
}

void BuildFrameTimeline(benchmark::State& state)
{
    const CapturedFrame frame = FullFrame();
    FrameTimeline timeline;
    for (auto _ : state)
    {
        BuildFrameTimeline(frame, timeline);
        benchmark::ClobberMemory();
    }
    state.counters["records"] = double(frame.records.size());
    state.counters["zones"] = double(Calls(timeline));
}

void Frames(benchmark::State& state, double spanShare)
{
    ImGuiHarness imgui;
    FrameTimelineWindow window;
    ShowFrameTimeline(window, FullFrame(), 0);
    imgui.Frame([&] { DrawFrameTimelineWindow(window, 10000000, 0); });
    const TimelineView whole = FitTimeline(*window.shown);
    window.view = {whole.span * 0.3, whole.span * spanShare};
    for (auto _ : state)
        imgui.Frame([&] { DrawFrameTimelineWindow(window, 10000000, 0); });
    state.counters["boxes"] = double(window.layout.boxes.size());
}

void TimelineFrameWhole(benchmark::State& state) { Frames(state, 1.0); }
void TimelineFrameZoomed(benchmark::State& state) { Frames(state, 0.01); }

BENCHMARK(BuildFrameTimeline)->Unit(benchmark::kMillisecond);
BENCHMARK(TimelineFrameWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(TimelineFrameZoomed)->Unit(benchmark::kMillisecond);
}

BENCHMARK_MAIN();
