// The call tree's build and the flame graph's frame on the render thread,
// natively, for 50 scripts of about 2000 routines each (tests/support/
// CallSequence.h, ScriptLikeCalls: per script ~1870 routines, ~4000 calls
// and nodes, a main loop open at the stop).
//
// CallTreeBuild50: the trees of all 50 scripts built again, as a refresh of
// the results does (at most once a second while recording; once at a stop).
// CallTreeBuildLongRecording: one script's tree from 300 updates' worth of
// its calls (1.25 million, the same paths again and again, as a long
// recording gives them): the cost per call when the nodes exist already.
// FlameGraphFrame: one overlay frame (NewFrame, a 1280 x 720 window with the
// flame graph of one script, Render) with the layout kept, as most frames are.
// FlameGraphFrameLaidOut: the same with the layout made again each frame (the
// window's width changes by a pixel each frame; a zoom does as much).
// RefreshFrameUnfolded: the frame of a refresh that builds again only the
// tree of the unfolded script (the one the graph shows), lays it out and
// draws it.
// RefreshFrameAll: the frame of a refresh that builds all 50 trees (a call
// tree view with every script unfolded), lays out and draws one.
#include <benchmark/benchmark.h>

#include <vector>

#include "support/CallSequence.h"
#include "support/ImGuiHarness.h"
#include "views/FlameGraph.h"

namespace
{
constexpr uint32_t Scripts = 50;
constexpr uint32_t RoutinesPerScript = 2000;

struct Recording
{
    std::vector<CallSequence> scripts;
    std::vector<CallTree>     trees{Scripts};
    size_t                    calls = 0;

    Recording()
    {
        for (uint32_t s = 0; s < Scripts; s++)
        {
            scripts.push_back(ScriptLikeCalls(RoutinesPerScript, 1000 + s));
            calls += scripts.back().calls.size();
        }
        BuildAll();
    }
    void BuildAll()
    {
        for (uint32_t s = 0; s < Scripts; s++)
            BuildCallTree(scripts[s].calls.data(), scripts[s].calls.size(), scripts[s].threadTicks, trees[s]);
    }
    void Count(benchmark::State& state) const
    {
        size_t routines = 0, nodes = 0;
        for (const CallTree& t : trees)
        {
            routines += t.routines.size();
            nodes += t.nodes.size();
        }
        state.counters["routines_per_script"] = double(routines) / Scripts;
        state.counters["nodes_per_script"] = double(nodes) / Scripts;
        state.counters["calls_per_script"] = double(calls) / Scripts;
    }
};

struct Window
{
    ImGuiHarness   imgui;
    FlameGraphView view;
    FlameGraphText text;
    float          width = 1280;

    Window()
    {
        ImGui::GetIO().DisplaySize = ImVec2(1280, 720);
        text.threadName = "script_number_1";
        text.ticksPerSecond = 1000000000;
    }
    void Frame(const CallTree& tree)
    {
        imgui.Frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(width, 720));
            ImGui::Begin("Record View", nullptr, ImGuiWindowFlags_NoDecoration);
            DrawFlameGraph(view, tree, text);
            ImGui::End();
        });
    }
};

void CallTreeBuild50(benchmark::State& state)
{
    Recording recording;
    for (auto _ : state)
    {
        recording.BuildAll();
        benchmark::ClobberMemory();
    }
    recording.Count(state);
    state.counters["ns_per_call"] = benchmark::Counter(double(recording.calls),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void CallTreeBuildLongRecording(benchmark::State& state)
{
    // Main's callees of one script, 300 times over under the one open Main.
    const CallSequence once = ScriptLikeCalls(RoutinesPerScript, 1000);
    std::vector<CallInput> calls(once.calls.begin(), once.calls.begin() + 1);
    for (uint32_t update = 0; update < 300; update++)
    {
        const uint32_t offset = uint32_t(calls.size()) - 1;
        for (size_t c = 1; c < once.calls.size(); c++)
        {
            CallInput call = once.calls[c];
            if (call.caller != 0)
                call.caller += offset;
            calls.push_back(call);
        }
    }
    CallTree tree;
    for (auto _ : state)
    {
        BuildCallTree(calls.data(), calls.size(), 0, tree);
        benchmark::ClobberMemory();
    }
    state.counters["calls"] = double(calls.size());
    state.counters["nodes"] = double(tree.nodes.size());
    state.counters["ns_per_call"] = benchmark::Counter(double(calls.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void FlameGraphFrame(benchmark::State& state)
{
    Recording recording;
    Window window;
    window.Frame(recording.trees[0]);
    for (auto _ : state)
        window.Frame(recording.trees[0]);
    state.counters["bars"] = double(window.view.layout.bars.size());
}

void FlameGraphFrameLaidOut(benchmark::State& state)
{
    Recording recording;
    Window window;
    for (auto _ : state)
    {
        window.width = window.width == 1280 ? 1279 : 1280;
        window.Frame(recording.trees[0]);
    }
    state.counters["bars"] = double(window.view.layout.bars.size());
}

void RefreshFrameUnfolded(benchmark::State& state)
{
    Recording recording;
    Window window;
    const CallSequence& unfolded = recording.scripts[0];
    for (auto _ : state)
    {
        BuildCallTree(unfolded.calls.data(), unfolded.calls.size(), unfolded.threadTicks, recording.trees[0]);
        window.Frame(recording.trees[0]);
    }
    state.counters["bars"] = double(window.view.layout.bars.size());
}

void RefreshFrameAll(benchmark::State& state)
{
    Recording recording;
    Window window;
    for (auto _ : state)
    {
        recording.BuildAll();
        window.Frame(recording.trees[0]);
    }
    recording.Count(state);
}

BENCHMARK(CallTreeBuild50)->Unit(benchmark::kMillisecond);
BENCHMARK(CallTreeBuildLongRecording)->Unit(benchmark::kMillisecond);
BENCHMARK(FlameGraphFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(FlameGraphFrameLaidOut)->Unit(benchmark::kMillisecond);
BENCHMARK(RefreshFrameUnfolded)->Unit(benchmark::kMillisecond);
BENCHMARK(RefreshFrameAll)->Unit(benchmark::kMillisecond);
}

BENCHMARK_MAIN();
