// The spike capture with the real pieces around it: the Record View's update
// observation writing the update records, the Frame View's ring closing the
// frames, and the test writing routine records as the sites do, all in the
// thread update detour's order (DetourTurns). The capture's passes run on the
// test's thread, at the points each test chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "components/OverlayContext.h"
#include "platform/Platform.h"
#include "support/DetourTurns.h"
#include "support/FakeGameThreads.h"
#include "support/FakeScriptHost.h"
#include "support/ImGuiHarness.h"
#include "views/FrameView.h"
#include "views/RecordView.h"
#include "views/SpikeCapture.h"

namespace
{
uint64_t streamNow;
uint64_t StreamTime() { return streamNow; }
StreamClock TickClock()
{
    StreamClock clock;
    clock.qpcFrequency = 1000000;
    return clock;
}
void NoPair(StreamClock&) {}
uint64_t NoTicks() { return 0; }
const RecordingTime FakeTime = {StreamTime, TickClock, NoPair, NoTicks};

const char* Available() { return nullptr; }
const char* Breakpoints() { return CaptureUnavailableReason(true, false); }

const char* const Names[] = {"main", "helper", "spiky"};
uint32_t IdOf(int thread) { return 10 + uint32_t(thread); }
// The routine key of thread t's calls in frame `frame`: which frame a record
// belongs to is in the record.
uint32_t KeyOf(uint32_t frame, int thread) { return frame * 4 + uint32_t(thread); }

std::vector<StreamRecord> StreamRange(uint64_t from, uint64_t to)
{
    std::vector<StreamRecord> records(size_t(to - from));
    RingCursor cursor{from, 0};
    EXPECT_EQ(ReadRecords(RoutineStream, cursor, records.data(), records.size()), records.size());
    EXPECT_EQ(cursor.lost, 0u);
    return records;
}

bool SameRecords(const std::vector<StreamRecord>& a, const std::vector<StreamRecord>& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.stamp == y.stamp && x.threadId == y.threadId && x.value == y.value;
           });
}

size_t CountOf(const std::vector<StreamRecord>& records, StreamEvent kind)
{
    return size_t(std::count_if(records.begin(), records.end(), [&](const auto& r) { return RecordKind(r) == kind; }));
}

struct CaptureGame : testing::Test
{
    FakeGameThreads game{3};
    OverlayContext overlay;
    RecordView record{overlay};  // registered before the Frame View, as in the plug-in
    FrameView view{overlay};
    SpikeCapture& capture = view.capture;
    DetourTurns detour;
    uint32_t frame = 100;

    void SetUp() override
    {
        ResetFakeScriptHost();
        UpdateRecords = {};
        streamNow = 1000000;
        record.time = FakeTime;
        record.foldOnWorker = false;
        capture.useWorker = false;
        capture.unavailable = Available;
        for (int i = 0; i < 3; i++)
        {
            game.threads[i].threadId = IdOf(i);
            game.threads[i].SetName(Names[i]);
        }
    }

    // One update of thread t in the current frame: `calls` routine calls and
    // `work` ticks besides (the Frame View's time of the update is its length).
    void Update(int t, uint32_t calls, uint64_t work = 0, const std::function<void(uint32_t)>& between = {})
    {
        overlay.gameFrameIndex.store(frame, std::memory_order_relaxed);
        rage::scrThread* thread = game.threads[t].AsThread();
        const uint64_t began = streamNow;
        EXPECT_TRUE(detour.Before(record, thread, streamNow));
        for (uint32_t c = 0; c < calls; c++)
        {
            AppendRecordAt(StreamEvent::RoutineEnter, IdOf(t), KeyOf(frame, t), streamNow++);
            AppendRecordAt(StreamEvent::RoutineLeave, IdOf(t), 0, streamNow++);
            if (between)
                between(c);
        }
        streamNow += 1 + work;
        detour.After({&record, &view}, thread, streamNow, int64_t(streamNow - began));
    }
    // One update of thread t in which `body` writes routine records (Enter, Leave).
    void UpdateDoing(int t, const std::function<void()>& body, uint64_t work = 0)
    {
        overlay.gameFrameIndex.store(frame, std::memory_order_relaxed);
        rage::scrThread* thread = game.threads[t].AsThread();
        const uint64_t began = streamNow;
        EXPECT_TRUE(detour.Before(record, thread, streamNow));
        body();
        streamNow += 1 + work;
        detour.After({&record, &view}, thread, streamNow, int64_t(streamNow - began));
    }
    static void Enter(uint32_t threadId, uint32_t key)
    {
        AppendRecordAt(StreamEvent::RoutineEnter, threadId, key, streamNow++);
    }
    static void Leave(uint32_t threadId) { AppendRecordAt(StreamEvent::RoutineLeave, threadId, 0, streamNow++); }
    // A kept frame's calls open at its start, by thread.
    std::map<uint32_t, std::vector<uint32_t>> OpenAtStart(uint32_t number)
    {
        CapturedFrame kept;
        EXPECT_TRUE(view.CapturedFrameOf(number, kept)) << number;
        std::map<uint32_t, std::vector<uint32_t>> open;
        for (const CapturedOpenCalls& calls : kept.openAtStart)
            EXPECT_TRUE(open.emplace(calls.threadId, calls.keys).second) << calls.threadId;
        return open;
    }

    // One game frame: thread i's update with calls[i] calls; it closes with
    // the next frame's first update.
    void Frame(std::initializer_list<uint32_t> calls, uint64_t work = 0)
    {
        int t = 0;
        for (uint32_t c : calls)
        {
            Update(t, c, t == 2 ? work : 0);
            t++;
        }
        frame++;
    }

    std::vector<uint32_t> WorstFrames()
    {
        WorstFrame worst[WorstFrameCount];
        const uint32_t count = view.ring.ReadWorst(worst, WorstFrameCount);
        std::vector<uint32_t> frames;
        for (uint32_t i = 0; i < count; i++)
            frames.push_back(worst[i].record.frame);
        return frames;
    }
    FrameRecord Closed(uint32_t number)
    {
        FrameRecord r;
        EXPECT_EQ(view.ring.Read(number, &r), FrameRead::Copied) << number;
        return r;
    }
    // The kept frame: exactly its stretch of the stream, named.
    void ExpectKeptWhole(uint32_t number)
    {
        CapturedFrame kept;
        ASSERT_TRUE(view.CapturedFrameOf(number, kept)) << number;
        const FrameRecord r = Closed(number);
        EXPECT_EQ(kept.frame, number);
        EXPECT_EQ(kept.from, r.streamFrom);
        EXPECT_EQ(kept.to, r.streamTo);
        EXPECT_EQ(kept.scriptTicks, r.total);
        EXPECT_FALSE(kept.Cut()) << number;
        EXPECT_TRUE(SameRecords(kept.records, StreamRange(r.streamFrom, r.streamTo))) << number;
        ASSERT_EQ(kept.names.size(), r.count);
        for (const CapturedThreadName& name : kept.names)
            EXPECT_EQ(name.name, Names[name.threadId - 10]);
    }
};
}

// ---- Update records and frame boundaries -----------------------------------------

// A frame's stretch of the stream runs from its first update's Begin to the
// next frame's first Begin, and the worst frames carry it; without update
// records the boundary is the stream's head when the frame turned.
TEST_F(CaptureGame, AClosedFrameIsItsStretchOfTheStreamFromItsFirstBegin)
{
    Frame({1, 1, 1});
    const uint64_t afterFirstUpdate = RoutineStream.head.load() + 2;  // the next frame's first update: two records
    Frame({1, 1, 1});
    Frame({1});
    EXPECT_EQ(Closed(frame - 3).streamTo, afterFirstUpdate);
    EXPECT_EQ(Closed(frame - 3).streamTo, Closed(frame - 2).streamFrom);

    UpdateRecordsWanted.fetch_or(UpdateRecordsForCapture);
    Frame({2, 0, 3});  // turned without update records: from the head on
    const uint64_t begin = RoutineStream.head.load();
    Frame({1, 4, 2});
    Frame({1});
    UpdateRecordsWanted.fetch_and(~UpdateRecordsForCapture);
    const FrameRecord r = Closed(frame - 2);
    EXPECT_EQ(r.streamFrom, begin);
    const std::vector<StreamRecord> records = StreamRange(r.streamFrom, r.streamTo);
    ASSERT_EQ(records.size(), 3 * 2 + 2 * 7u);
    EXPECT_EQ(RecordKind(records.front()), StreamEvent::UpdateBegin);
    EXPECT_EQ(records.front().threadId, IdOf(0));
    EXPECT_EQ(RecordKind(records.back()), StreamEvent::UpdateEnd);
    EXPECT_EQ(records.back().threadId, IdOf(2));
    // The next record is the next frame's first Begin.
    EXPECT_EQ(RecordKind(StreamRange(r.streamTo, r.streamTo + 1)[0]), StreamEvent::UpdateBegin);
    EXPECT_EQ(Closed(frame - 3).streamTo, r.streamFrom);

    WorstFrame worst[WorstFrameCount];
    const uint32_t count = view.ring.ReadWorst(worst, WorstFrameCount);
    auto found = std::find_if(worst, worst + count, [&](const WorstFrame& w) { return w.record.frame == r.frame; });
    ASSERT_NE(found, worst + count);
    EXPECT_EQ(found->record.streamFrom, r.streamFrom);
    EXPECT_EQ(found->record.streamTo, r.streamTo);
}

// ---- Keeping and freeing ------------------------------------------------------------

// Whatever the pace of the worker's passes, the kept frames are the ring's
// worst frames, each exactly its records; a frame that leaves the worst
// frames is freed, and Reset frees them all.
TEST_F(CaptureGame, KeepsExactlyTheWorstFramesAndFreesThoseThatLeave)
{
    for (const uint32_t passEvery : {1u, 3u, 1000u})
    {
        SCOPED_TRACE(passEvery);
        view.ring.RequestReset();
        Frame({1, 1, 0});  // the reset done
        ASSERT_TRUE(capture.Start());
        const uint32_t first = frame;
        // Spikes of growing size: each enters the worst frames, the early
        // ones leave them again.
        for (uint32_t i = 0; i < 40; i++)
        {
            Frame({2, 1, i % 4 == 1 ? 5 + i : 0}, i % 4 == 1 ? 1000 * i : 0);
            if (i % passEvery == 0)
                capture.Pass();
        }
        Frame({1});
        capture.Pass();
        const std::vector<uint32_t> worst = WorstFrames();
        ASSERT_EQ(worst.size(), 5u);
        for (uint32_t number : worst)
            ExpectKeptWhole(number);
        for (uint32_t number = first; number < frame - 1; number++)
            if (std::find(worst.begin(), worst.end(), number) == worst.end())
            {
                EXPECT_FALSE(view.HasCapturedFrame(number)) << number;
            }
        EXPECT_EQ(capture.figures.frames.load(), 41u);
        EXPECT_EQ(capture.PendingRecords(), RoutineStream.head.load() - Closed(frame - 2).streamTo);

        // Reset: gone once the next frame closes and the worker looked.
        view.ring.RequestReset();
        Frame({1});
        Frame({1});
        capture.Pass();
        for (uint32_t number : worst)
            EXPECT_FALSE(view.HasCapturedFrame(number));
        EXPECT_EQ(WorstFrames().size(), 2u);  // the two closed since
        capture.Stop();
        EXPECT_EQ(UpdateRecordsWanted.load(), 0u);
    }
}

// A frame with more records than the budget keeps the first ones and says how
// many it lacks; a frame that was under way when the capture started keeps
// its later part.
TEST_F(CaptureGame, AFrameBeyondTheBudgetOrBegunBeforeTheStartIsKeptCut)
{
    // Update records written from before the start on (a recording).
    record.traceMode = int(TraceMode::WaitCalls);
    record.StartRecording();
    const uint32_t underWay = frame;
    Update(0, 3);
    ASSERT_TRUE(capture.Start());
    const uint64_t startedAt = RoutineStream.head.load();
    Update(1, 2);
    frame++;
    record.StopRecording();
    const uint32_t big = uint32_t(CaptureFrameRecords / 2) + 100;
    const uint32_t large = frame;
    Frame({1, 1, big});
    Frame({1});
    capture.Pass();

    CapturedFrame early;
    ASSERT_TRUE(view.CapturedFrameOf(underWay, early));
    EXPECT_LT(early.from, startedAt);
    EXPECT_TRUE(early.Cut());
    EXPECT_EQ(early.missingAtStart, startedAt - early.from);
    EXPECT_EQ(early.missing, early.missingAtStart);
    EXPECT_TRUE(SameRecords(early.records, StreamRange(startedAt, early.to)));

    CapturedFrame cut;
    ASSERT_TRUE(view.CapturedFrameOf(large, cut));
    EXPECT_EQ(cut.records.size(), CaptureFrameRecords);
    EXPECT_EQ(cut.missingAtStart, 0u);
    EXPECT_EQ(cut.missing, (cut.to - cut.from) - CaptureFrameRecords);
    EXPECT_TRUE(SameRecords(cut.records, StreamRange(cut.from, cut.from + CaptureFrameRecords)));
    EXPECT_EQ(capture.figures.cut.load(), 2u);
}

// A script stuck in one update writes more than the pending buffer and the
// ring hold: the pending records stay bounded, the frame is kept cut when it
// ends at last, and the frames after it are kept whole.
TEST_F(CaptureGame, AFrameThatNeverEndsStaysWithinThePendingBound)
{
    ASSERT_TRUE(capture.Start());
    Frame({1, 1, 1});
    capture.Pass();
    const uint32_t stuck = frame;
    size_t most = 0;
    Update(0, 0);
    Update(2, uint32_t(CapturePendingRecords + RoutineStreamCapacity / 2), 0, [&](uint32_t c) {
        if (c % 20000 == 0)
        {
            capture.Pass();
            most = std::max(most, capture.PendingRecords());
        }
    });
    frame++;
    EXPECT_EQ(most, CapturePendingRecords);
    Frame({1, 1, 1});
    Frame({1, 2, 1});
    Frame({1});
    capture.Pass();

    CapturedFrame kept;
    ASSERT_TRUE(view.CapturedFrameOf(stuck, kept));
    EXPECT_TRUE(kept.Cut());
    EXPECT_EQ(kept.records.size(), CaptureFrameRecords);
    EXPECT_EQ(kept.missingAtStart, 0u);
    EXPECT_EQ(RecordKind(kept.records[0]), StreamEvent::UpdateBegin);
    EXPECT_EQ(kept.records[1].threadId, IdOf(0));
    EXPECT_GT(capture.figures.lost.load(), 0u);
    ExpectKeptWhole(frame - 2);
    ExpectKeptWhole(frame - 3);
}

// The worker fell behind the ring: the worst frames whose records were
// overwritten are kept empty and cut, the newer ones whole.
TEST_F(CaptureGame, RecordsLostFromTheRingCutTheirFrames)
{
    ASSERT_TRUE(capture.Start());
    Frame({1, 1, 0});
    capture.Pass();
    const uint32_t spike = frame;
    Frame({1, 1, 10}, 10000000);
    // 30 frames of 20,000 records, each a little longer than the last.
    for (uint32_t i = 0; i < 30; i++)
        Frame({10000, 0, 0}, 1000 * i);
    Frame({1});
    capture.Pass();

    EXPECT_GT(capture.figures.lost.load(), 0u);
    CapturedFrame lost;
    ASSERT_TRUE(view.CapturedFrameOf(spike, lost));
    EXPECT_TRUE(lost.records.empty());
    EXPECT_EQ(lost.missing, lost.to - lost.from);
    EXPECT_EQ(lost.missingAtStart, lost.missing);
    for (uint32_t back = 2; back <= 5; back++)
        ExpectKeptWhole(frame - back);

    // A frame longer than the ring, read only after it closed: its later
    // part is kept, as it lies in the stream.
    const uint32_t longer = frame;
    Frame({1, 1, uint32_t(RoutineStreamCapacity / 2) + 1000}, 100000000);
    Frame({1});
    capture.Pass();
    CapturedFrame later;
    ASSERT_TRUE(view.CapturedFrameOf(longer, later));
    EXPECT_GT(later.missingAtStart, 0u);
    EXPECT_EQ(later.records.size(), CaptureFrameRecords);
    const uint64_t first = later.from + later.missingAtStart;
    EXPECT_TRUE(SameRecords(later.records, StreamRange(first, first + later.records.size())));
}

// ---- Calls open at a kept frame's start ---------------------------------------------

// Calls entered in earlier frames and still open are the kept frame's open
// calls at its start, outermost first, whatever the pace of the passes; a
// call entered before the start is not known (its Leave changes nothing).
TEST_F(CaptureGame, AKeptFrameCarriesTheCallsOpenAtItsStart)
{
    using Open = std::map<uint32_t, std::vector<uint32_t>>;
    for (const bool passEachFrame : {true, false})
    {
        SCOPED_TRACE(passEachFrame);
        view.ring.RequestReset();
        UpdateDoing(0, [] { Enter(IdOf(0), 0x1); });  // before the start: not seen
        frame++;
        ASSERT_TRUE(capture.Start());
        const uint32_t first = frame;
        UpdateDoing(0, [] { Enter(IdOf(0), 0x2), Enter(IdOf(0), 0x3); });
        UpdateDoing(1, [] { Enter(IdOf(1), 0x5), Leave(IdOf(1)), Leave(IdOf(1)); });
        UpdateDoing(2, [] { Enter(IdOf(2), 0x7); }, 1000);
        frame++;
        if (passEachFrame)
            capture.Pass();
        UpdateDoing(0, [] { Leave(IdOf(0)), Enter(IdOf(0), 0x4); });
        UpdateDoing(1, [] { Enter(IdOf(1), 0x6); });
        UpdateDoing(2, [] {}, 2000);
        frame++;
        if (passEachFrame)
            capture.Pass();
        UpdateDoing(0, [] { Leave(IdOf(0)), Leave(IdOf(0)), Leave(IdOf(0)); });
        UpdateDoing(1, [] { Leave(IdOf(1)); });
        UpdateDoing(2, [] { Leave(IdOf(2)); }, 3000);
        frame++;
        Frame({1, 1, 1}, 5000);
        Frame({1});
        capture.Pass();

        EXPECT_EQ(OpenAtStart(first), Open());
        EXPECT_EQ(OpenAtStart(first + 1), (Open{{IdOf(0), {0x2, 0x3}}, {IdOf(2), {0x7}}}));
        EXPECT_EQ(OpenAtStart(first + 2), (Open{{IdOf(0), {0x2, 0x4}}, {IdOf(1), {0x6}}, {IdOf(2), {0x7}}}));
        EXPECT_EQ(OpenAtStart(first + 3), Open());
        capture.Stop();
    }
}

// Records lost from the ring end what the capture knows of the open calls:
// after the loss only the calls entered since are known.
TEST_F(CaptureGame, AfterALossOnlyTheCallsEnteredSinceAreKnown)
{
    ASSERT_TRUE(capture.Start());
    UpdateDoing(0, [] { Enter(IdOf(0), 0x2); });
    frame++;
    capture.Pass();
    for (uint32_t i = 0; i < 30; i++)
        Frame({10000, 0, 0}, 1000 * i);
    UpdateDoing(0, [] { Enter(IdOf(0), 0x9); });
    UpdateDoing(2, [] {}, 100000000);
    frame++;
    const uint32_t after = frame;
    UpdateDoing(0, [] { Leave(IdOf(0)); });
    UpdateDoing(2, [] {}, 100000000);
    frame++;
    Frame({1});
    capture.Pass();
    EXPECT_GT(capture.figures.lost.load(), 0u);
    EXPECT_EQ(OpenAtStart(after), (std::map<uint32_t, std::vector<uint32_t>>{{IdOf(0), {0x9}}}));
}

// A thread deeper than the bound is not known until it is back within it; a
// thread beyond the table's room is not known; both are counted.
TEST_F(CaptureGame, AThreadBeyondTheBoundsHasNoKnownCalls)
{
    ASSERT_TRUE(capture.Start());
    UpdateDoing(0, [] {
        for (uint32_t d = 0; d < CaptureStackDepth + 2; d++)
            Enter(IdOf(0), d);
        // Other threads' calls, one more than the table's room with thread 0.
        for (uint32_t t = 0; t < CaptureStackThreads; t++)
            Enter(1000 + t, t);
    });
    frame++;
    const uint32_t deep = frame;
    UpdateDoing(0, [] { Leave(IdOf(0)), Leave(IdOf(0)); });
    frame++;
    const uint32_t within = frame;
    Frame({0});
    Frame({0});
    capture.Pass();
    EXPECT_EQ(capture.figures.stacksUnknown.load(), 3u);
    const auto atDeep = OpenAtStart(deep);
    EXPECT_EQ(atDeep.count(IdOf(0)), 0u);
    EXPECT_EQ(atDeep.size(), CaptureStackThreads - 1);
    EXPECT_EQ(atDeep.count(1000 + CaptureStackThreads - 1), 0u);
    const auto atWithin = OpenAtStart(within);
    ASSERT_EQ(atWithin.count(IdOf(0)), 1u);
    std::vector<uint32_t> keys(CaptureStackDepth);
    for (uint32_t d = 0; d < CaptureStackDepth; d++)
        keys[d] = d;
    EXPECT_EQ(atWithin.at(IdOf(0)), keys);
}

// A routine recording in the Record View and the capture at once: each sees
// every event, and the update records carry numbers and names only while the
// recording runs.
TEST_F(CaptureGame, ARoutineRecordingAndTheCaptureEachSeeEveryEvent)
{
    ASSERT_TRUE(capture.Start());
    Frame({1, 1, 1});
    record.traceMode = int(TraceMode::Routines);
    record.StartRecording();
    const uint32_t recorded = frame;
    for (uint32_t i = 0; i < 4; i++)
        Frame({3, 2, 5 + i});
    record.collector.Collect();
    record.StopRecording();
    Frame({4, 4, 4});
    Frame({1});
    capture.Pass();

    // The recording: every call of its frames.
    auto result = std::find_if(record.results.begin(), record.results.end(),
                               [](const DetailedScriptProfile& p) { return p.name == "spiky"; });
    ASSERT_NE(result, record.results.end());
    uint32_t calls = 0;
    for (const auto& trace : result->sortedTraces)
        calls += trace.completedCalls;
    EXPECT_EQ(calls, 5u + 6 + 7 + 8);
    // The capture: the same frames whole, numbered while recorded.
    for (uint32_t i = 0; i < 4; i++)
    {
        ExpectKeptWhole(recorded + i);
        CapturedFrame kept;
        ASSERT_TRUE(view.CapturedFrameOf(recorded + i, kept));
        EXPECT_EQ(CountOf(kept.records, StreamEvent::RoutineEnter), 3u + 2 + 5 + i);
        for (const StreamRecord& r : kept.records)
        {
            if (RecordKind(r) == StreamEvent::RoutineEnter)
                EXPECT_EQ(r.value, KeyOf(recorded + i, int(r.threadId - 10)));
            if (RecordKind(r) == StreamEvent::UpdateBegin)
                EXPECT_EQ(r.value, i + 1) << "the update's number in the recording";
        }
    }
    CapturedFrame after;
    ASSERT_TRUE(view.CapturedFrameOf(recorded + 4, after));
    EXPECT_EQ(CountOf(after.records, StreamEvent::ThreadName), 0u);
    for (const StreamRecord& r : after.records)
        if (RecordKind(r) == StreamEvent::UpdateBegin)
            EXPECT_EQ(r.value, 0u);
    EXPECT_EQ(UpdateRecordsWanted.load(), UpdateRecordsForCapture);
}

// ---- The switch -----------------------------------------------------------------------

TEST(CaptureUnavailable, SaysWhyItCannotBeSwitchedOn)
{
    EXPECT_EQ(CaptureUnavailableReason(true, true), nullptr);
    EXPECT_STREQ(CaptureUnavailableReason(true, false), "unavailable: routine recording uses breakpoints");
    EXPECT_STREQ(CaptureUnavailableReason(false, false), "unavailable: routine recording is off");
    EXPECT_STREQ(CaptureUnavailableReason(false, true), "unavailable: routine recording is off");
}

TEST_F(CaptureGame, TheCheckboxSwitchesTheCaptureAndShowsWhyNot)
{
    ImGuiHarness imgui;
    const std::function<void()> draw = [this] { view.OnDraw(); };
    capture.unavailable = Breakpoints;
    std::string text = imgui.FrameText(draw);
    EXPECT_NE(text.find("(unavailable: routine recording uses breakpoints)"), std::string::npos) << text;
    EXPECT_TRUE(ItemIsShownDisabled("Capture spikes"));
    imgui.Click("Capture spikes", draw);
    EXPECT_FALSE(capture.On());
    EXPECT_NE(text.find("Capture: off"), std::string::npos) << text;

    capture.unavailable = Available;
    ASSERT_TRUE(imgui.Click("Capture spikes", draw));
    EXPECT_TRUE(capture.On());
    EXPECT_EQ(UpdateRecordsWanted.load(), UpdateRecordsForCapture);
    EXPECT_TRUE(HasRoutineTracers());
    for (int i = 0; i < 10; i++)
        Frame({1, 2, 3});
    capture.Pass();
    view.Refresh();
    text = imgui.FrameText(draw);
    EXPECT_EQ(view.captureEventsPerFrame, 3 * 2 + 2 * 6.0);
    EXPECT_NE(text.find("Capture: 18 events per frame"), std::string::npos) << text;
    EXPECT_NE(text.find("Capture worker: "), std::string::npos) << text;

    // Falling back to breakpoints switches it off, with the reason.
    capture.unavailable = Breakpoints;
    capture.Pass();
    EXPECT_FALSE(HasRoutineTracers());
    EXPECT_EQ(UpdateRecordsWanted.load(), 0u);
    text = imgui.FrameText(draw);
    EXPECT_FALSE(capture.On());
    EXPECT_NE(text.find("uses breakpoints"), std::string::npos) << text;

    // No room among the routine tracer's receivers: it stays off and says why.
    capture.unavailable = Available;
    ScriptRoutineTracer others[MaxRoutineTracers];
    for (ScriptRoutineTracer& other : others)
        ASSERT_TRUE(RegisterRoutineTracer(&other));
    ASSERT_TRUE(imgui.Click("Capture spikes", draw));
    text = imgui.FrameText(draw);
    for (ScriptRoutineTracer& other : others)
        UnregisterRoutineTracer(&other);
    EXPECT_FALSE(capture.On());
    EXPECT_EQ(UpdateRecordsWanted.load(), 0u);
    EXPECT_NE(text.find("(could not start: too many receivers of routine events)"), std::string::npos) << text;
}

// ---- The frame's timeline -----------------------------------------------------------

// A click on a worst frame that the capture keeps opens the "Frame Timeline"
// window beside the Frame View with that frame's threads and calls; a worst
// frame from before the capture opens nothing; the close button closes it.
TEST_F(CaptureGame, AKeptWorstFrameOpensItsTimeline)
{
    ImGuiHarness imgui;
    const std::function<void()> draw = [this] { view.OnDraw(); };
    const uint32_t early = frame;
    Frame({1, 1, 1}, 5000);  // a spike before the capture
    Frame({1, 1, 1});
    ASSERT_TRUE(capture.Start());
    Frame({1, 1, 1});
    const uint32_t spike = frame;
    Frame({2, 1, 5}, 9000);
    Frame({1});
    capture.Pass();
    view.Refresh();
    ASSERT_TRUE(view.HasCapturedFrame(spike));
    ASSERT_FALSE(view.HasCapturedFrame(early));
    imgui.Frame(draw);
    auto click = [&](uint32_t number) {
        for (uint32_t i = 0; i < view.worstCount; i++)
            if (view.worst[i].record.frame == number)
            {
                char label[64];
                std::snprintf(label, sizeof label, "Frame %u: %g ms", number,
                              double(view.worst[i].record.total) * 1000.0 / double(Platform::PerformanceFrequency()));
                return imgui.Click(label, draw);
            }
        return false;
    };
    auto shown = [&] {
        ImGuiWindow* window = ImGui::FindWindowByName("Frame Timeline");
        return window && window->Active;
    };

    ASSERT_TRUE(click(early));
    EXPECT_FALSE(shown());

    ASSERT_TRUE(click(spike));
    const std::string text = imgui.FrameText(draw);
    ASSERT_TRUE(shown());
    ASSERT_TRUE(view.timeline.shown);
    const FrameTimeline& timeline = *view.timeline.shown;
    EXPECT_EQ(timeline.frame, spike);
    EXPECT_FALSE(timeline.Cut());
    ASSERT_EQ(timeline.rows.size(), 3u);
    EXPECT_EQ(timeline.rows[0].name, "spiky");  // the longest update first
    uint32_t calls = 0;
    for (const TimelineZone& zone : timeline.rows[0].zones)
        calls += zone.routine && zone.key == KeyOf(spike, 2) ? 1 : 0;
    EXPECT_EQ(calls, 5u);
    // The breakdown stays in the Frame View.
    EXPECT_NE(text.find("spiky: "), std::string::npos) << text;

    ImGuiWindow* window = ImGui::FindWindowByName("Frame Timeline");
    ImRect close;
    ASSERT_TRUE(imgui.FindId(window->GetID("#CLOSE"), &close));
    imgui.ClickAt(close.GetCenter(), draw);
    imgui.Frame(draw);
    EXPECT_FALSE(shown());
    EXPECT_FALSE(view.timeline.shown);
    capture.Stop();
}
