// The spike capture's worker pass, natively: records read from the event
// stream into the pending buffer and frames decided, per second of the pass.
//
// Each iteration writes a batch of game frames into the process's stream and
// the Frame View's ring as the update thread does (per update: the Begin,
// the routine calls' Enter and Leave records, the End, then the frame ring's
// entry, which turns the frame at the first update of the next), then runs
// one pass; only the pass is timed (manual time). The batch, 16 frames of 8
// threads with `calls` routine calls an update, fits the ring and the pending
// buffer, as the worker's 2 ms pace keeps it in the game.
//
// CapturePassNothingKept: after five frames far larger than the rest, no frame
// enters the worst frames: the pass reads and drops. CapturePassFiveKept:
// every frame is larger than the one before, so each enters the worst frames;
// a pass finds the last five of its batch among them, copies their records
// into the kept buffers and frees the five of the pass before. Counters:
// records read (items/s), frames decided per second, frames kept per pass.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include "Memory/EventStream.h"
#include "support/FakeGameThreads.h"
#include "views/FrameRing.h"
#include "views/SpikeCapture.h"

namespace
{
constexpr uint32_t Threads = 8;
constexpr uint32_t FramesPerPass = 16;

struct CaptureBench
{
    FakeGameThreads game{Threads};
    FrameRing ring;
    SpikeCapture capture{ring};
    uint32_t frame = 0;
    int64_t total = 0;

    CaptureBench()
    {
        for (FakeThread& t : game.threads)
            t.SetName("capture_bench");
        capture.unavailable = [] { return static_cast<const char*>(nullptr); };
        capture.useWorker = false;
        if (!capture.Start())
            throw std::runtime_error("the capture did not start");
    }
    ~CaptureBench() { capture.Stop(); }

    // One update as the detour and the observers write it: the Begin right
    // before the game's update, its routine calls, the End (the Record View's
    // observation), then the Frame View's entry.
    void Update(FakeThread& thread, uint32_t calls, int64_t ticks)
    {
        uint64_t time = StreamNow();
        AskUpdateBegin(thread.threadId, 0);
        WriteAskedUpdateBegin(time);
        for (uint32_t c = 0; c < calls; c++)
        {
            AppendRecordAt(StreamEvent::RoutineEnter, thread.threadId, 0x20 + c % 4, ++time);
            AppendRecordAt(StreamEvent::RoutineLeave, thread.threadId, 0, ++time);
        }
        NoteUpdateEnd(++time);
        AppendRecordAt(StreamEvent::UpdateEnd, thread.threadId, 0, time);
        ring.Record(frame, thread.AsThread(), ticks, 0);
        ForgetUpdateEnd();
    }

    void Frame(uint32_t calls, int64_t ticks)
    {
        for (FakeThread& t : game.threads)
            Update(t, calls, ticks);
        frame++;
    }
};

void Pass(benchmark::State& state, bool growing)
{
    const uint32_t calls = uint32_t(state.range(0));
    CaptureBench bench;
    // Five large frames first: with them in the worst frames, no later frame
    // of the same size enters.
    for (int i = 0; i < 5; i++)
        bench.Frame(calls, int64_t(1) << 40);
    bench.Frame(calls, 1);  // closes the fifth
    bench.capture.Pass();
    uint64_t records = 0, frames = 0;
    for (auto _ : state)
    {
        const uint64_t headBefore = RoutineStream.head.load();
        for (uint32_t f = 0; f < FramesPerPass; f++)
            bench.Frame(calls, growing ? (int64_t(1) << 41) + ++bench.total : 1);
        const auto began = std::chrono::steady_clock::now();
        bench.capture.Pass();
        const auto ended = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(ended - began).count());
        records += RoutineStream.head.load() - headBefore;
        frames += FramesPerPass;
    }
    state.SetItemsProcessed(int64_t(records));
    state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    // Frames kept per pass, records lost (none: the batch fits the ring).
    state.counters["kept"] = benchmark::Counter(double(bench.capture.figures.kept.load()),
                                                benchmark::Counter::kAvgIterations);
    state.counters["lost"] = double(bench.capture.figures.lost.load());
}

void CapturePassNothingKept(benchmark::State& state) { Pass(state, false); }
void CapturePassFiveKept(benchmark::State& state) { Pass(state, true); }

BENCHMARK(CapturePassNothingKept)->Arg(8)->Arg(64)->UseManualTime();
BENCHMARK(CapturePassFiveKept)->Arg(8)->Arg(64)->UseManualTime();
}

BENCHMARK_MAIN();
