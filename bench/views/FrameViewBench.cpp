// The Frame View window's cost on the render thread, natively, with the ring
// full: 600 frames of 64 threads each.
//
// FrameViewWindow: one overlay frame per iteration, headless (NewFrame, the
// window, Render), after the update thread's writer has closed one more frame
// of 64 updates. The statistics refresh at most every 250 ms, as in the game,
// so most frames draw from the kept figures. Counters: the median and the
// 95th percentile of the frames' CPU time (this thread's), in milliseconds.
//
// FrameViewRefresh: one refresh of the statistics alone (the frames that
// refresh pay it on top): the figures, the per-thread table over 38400
// entries, the worst frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "support/FakeGameThreads.h"
#include "support/ImGuiHarness.h"
#include "views/FrameView.h"

namespace
{
double ThreadCpuMs()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

struct FullView
{
    FakeGameThreads game{FrameThreadCapacity};
    OverlayContext overlay;
    FrameView view{overlay};
    uint32_t frame = 0;

    FullView()
    {
        for (uint32_t i = 0; i < FrameThreadCapacity; i++)
        {
            char name[32];
            std::snprintf(name, sizeof name, "script_number_%u", i + 1);
            game.threads[i].SetName(name);
        }
        for (uint32_t i = 0; i < FrameHistory + 1; i++)
            GameFrame();
        view.enabled = true;
    }

    // One game frame of the update thread: every thread once, varied times.
    void GameFrame()
    {
        overlay.gameFrameIndex.store(frame);
        for (uint32_t i = 0; i < FrameThreadCapacity; i++)
            view.OnThreadUpdated(game.threads[i].AsThread(), 1000 + (frame * 7919 + i * 104729) % 200000);
        frame++;
    }
};

void FrameViewWindow(benchmark::State& state)
{
    ImGuiHarness imgui;
    FullView full;
    auto draw = [&] { full.view.OnDraw(); };
    imgui.Frame(draw);
    std::vector<double> times;
    for (auto _ : state)
    {
        full.GameFrame();
        const double started = ThreadCpuMs();
        imgui.Frame(draw);
        times.push_back(ThreadCpuMs() - started);
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["p95_ms"] = times[(times.size() * 95 + 99) / 100 - 1];
}

void FrameViewRefresh(benchmark::State& state)
{
    ImGuiHarness imgui;
    FullView full;
    full.view.CatchUp();
    for (auto _ : state)
        full.view.Refresh();
}

BENCHMARK(FrameViewWindow)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(FrameViewRefresh)->Unit(benchmark::kMillisecond);
}

BENCHMARK_MAIN();
