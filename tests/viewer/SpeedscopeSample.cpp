// Writes a routine recording in speedscope's file format, for the viewer test
// (speedscope_viewer_test.py): by default of the largest size a save makes, a
// full timeline (RecordingTimeline::BudgetBytes) over ten seconds.
//
//   speedscope_sample OUTPUT.speedscope.json [SECONDS [CALLS]]
//   speedscope_sample --frame OUTPUT.speedscope.json
//
// Eight script threads update 60 times a second; each has a main loop call
// open from the start to the stop, and in each update a run of calls three
// deep (a routine calling two, one of which calls a third); every routine
// key of the first script is named.
//
// --frame: a kept game frame as "Save Frame" writes it (FrameTimeline.h):
// lag_spike's update spends 50 ms in one call of its named routine; then
// busy_worker's makes twenty calls two deep and waits inside a last one,
// open at the frame's end.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/InertScriptHost.h"  // the fold links the script records' reader
#include "views/FrameTimeline.h"
#include "views/RecordingFiles.h"

static int WriteFrame(const char* path)
{
    const int64_t frequency = 10000000;
    const uint32_t spike = 7, busy = 9;
    CapturedFrame frame;
    frame.frame = 1234;
    frame.ticksPerSecond = frequency;
    frame.names = {{spike, "lag_spike"}, {busy, "busy_worker"}};
    uint64_t now = 1000;
    auto put = [&](StreamEvent kind, uint32_t thread, uint32_t value, uint64_t after) {
        now += after;
        frame.records.push_back({RecordStamp(kind, now), thread, value});
    };
    put(StreamEvent::UpdateBegin, spike, 0, 0);
    put(StreamEvent::RoutineEnter, spike, 0x20, 1000);
    put(StreamEvent::RoutineLeave, spike, 0, 500000);
    put(StreamEvent::UpdateEnd, spike, 0x10, 1000);
    put(StreamEvent::UpdateBegin, busy, 0, 500);
    for (uint32_t c = 0; c < 20; c++)
    {
        put(StreamEvent::RoutineEnter, busy, 0x100 + 0x10 * c, 200);
        put(StreamEvent::RoutineEnter, busy, 0x800, 300);
        put(StreamEvent::RoutineLeave, busy, 0, 2000);
        put(StreamEvent::RoutineLeave, busy, 0, 400);
    }
    put(StreamEvent::RoutineEnter, busy, 0x900, 200);
    put(StreamEvent::UpdateEnd, busy, 0x904, 1000);
    FrameTimeline timeline;
    BuildFrameTimeline(frame, timeline);

    RoutineNamesCache names;
    RoutineNamesCache::Script& named = names.scripts.emplace_back();
    named.scriptName = "lag_spike";
    named.table.routines.push_back({0x20, "burn"});
    const bool written = WriteRecordingSpeedscope(path, "brackwater-frame-sample", timeline.results,
                                                  timeline.timeline, timeline.ticksPerSecond, &names);
    std::printf("a frame of %zu records, %zu events\n", frame.records.size(), timeline.timeline.count);
    return written ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--frame")
        return WriteFrame(argv[2]);
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: speedscope_sample OUTPUT [SECONDS]\n");
        return 2;
    }
    const uint64_t seconds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10;
    const size_t calls = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : SIZE_MAX;
    const int64_t frequency = 10000000;  // 100 ns ticks, as QueryPerformanceCounter's
    const uint32_t threads = 8, updatesPerSecond = 60;
    const uint64_t start = 1000, stop = start + seconds * frequency;

    RecordingTimeline timeline;
    timeline.Restart(start);
    const size_t updates = seconds * updatesPerSecond;
    // Four calls a group (one of them open on the thread's main loop).
    const size_t groups = std::max<size_t>(1, std::min(calls, timeline.capacity) / (threads * updates * 4));
    const uint64_t updateTicks = frequency / updatesPerSecond;
    uint32_t callId = threads;  // 0 .. threads-1: the main loops
    for (size_t u = 0; u < updates; u++)
        for (uint32_t t = 0; t < threads; t++)
        {
            const uint64_t begin = start + u * updateTicks + t * (updateTicks / threads);
            const uint64_t slot = (updateTicks / threads) / (groups + 1);
            for (size_t g = 0; g < groups; g++)
            {
                const uint64_t at = begin + g * slot;
                const uint32_t key = 0x1000 + uint32_t(g % 64) * 0x40;
                const uint32_t outer = callId++, first = callId++, second = callId++, third = callId++;
                auto add = [&](uint64_t from, uint64_t to, uint32_t k, uint32_t id, uint32_t parent, uint16_t depth) {
                    timeline.Add({from, to, to - from, 0, 100 + t, k, id, parent, depth, true});
                };
                // In the order of their returns, as the fold adds them.
                add(at + 1, at + slot / 4, key + 4, first, outer, 2);
                add(at + slot / 4 + 2, at + slot / 2, key + 12, third, second, 3);
                add(at + slot / 4 + 1, at + slot / 2 + 1, key + 8, second, outer, 2);
                add(at, at + slot / 2 + 2, key, outer, t, 1);
            }
        }

    std::vector<DetailedScriptProfile> results;
    RoutineNamesCache names;
    for (uint32_t t = 0; t < threads; t++)
    {
        const std::string script = "script_" + std::to_string(t);
        DetailedScriptProfile& profile = results.emplace_back(script, 100 + t, TraceMode::Routines, false);
        profile.callStack.push_back({0x10, 0, t, NoCall, start, start, 0, 0});
        if (t == 0)
        {
            RoutineNamesCache::Script& named = names.scripts.emplace_back();
            named.scriptName = script;
            named.table.routines.push_back({0x10, "main_loop"});
            for (uint32_t k = 0x1000; k < 0x1000 + 64 * 0x40; k += 4)
                named.table.routines.push_back({k, "routine_" + std::to_string(k)});
        }
    }
    timeline.stopTime = stop;
    const bool written = WriteRecordingSpeedscope(argv[1], "brackwater-recording-sample", results, timeline, frequency,
                                                  &names);
    std::printf("%zu calls of %u threads over %llu s\n", timeline.count + threads, threads,
                (unsigned long long)seconds);
    return written ? 0 : 1;
}
