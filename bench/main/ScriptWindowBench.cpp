// The cost of one frame of the "Brackwater" window in a headless Dear ImGui
// context, with execution times and stack sizes shown, for 50 and for 500
// live threads (each with a stack entry, in reverse order of the threads so
// that the stack scan is not lucky), refreshing the shown times every frame.
#include <benchmark/benchmark.h>

#include <string>

#include "main/Startup.h"
#include "support/FakeGameThreads.h"
#include "support/ImGuiHarness.h"
#include "views/ScriptView.h"

// The plug-in's start-up is not part of this measurement.
void StartHookEngine() {}
void HookGameAndCompleteStartup() {}
void DetachShutdown(bool) {}

namespace
{
void ScriptWindowFrame(benchmark::State& state)
{
    const size_t threads = size_t(state.range(0));
    FakeGameThreads game{threads};
    for (size_t i = 0; i < threads; i++)
    {
        game.threads[i].SetName(("script_number_" + std::to_string(i)).c_str());
        game.AddStack(threads - 1 - i, uint32_t(1024 + i));
    }
    OverlayContext overlay;
    ScriptView view{overlay};
    view.showExecutionTimes = true;
    view.showStackSizes = true;
    ImGuiHarness imgui;
    auto draw = [&] { view.OnDraw(); };
    imgui.Frame(draw);
    imgui.Frame(draw);
    for (auto _ : state)
    {
        view.nextRefreshTick = 0;
        imgui.Frame(draw);
    }
    state.counters["threads"] = double(threads);
}
}

// Run with --benchmark_repetitions=N for the median (tools/bench.sh does).
BENCHMARK(ScriptWindowFrame)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
