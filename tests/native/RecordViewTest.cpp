// The record view's recording model and trace collection, driven through its
// entry points as the update detour and the routine tracer call them, with a
// counter the tests move by hand; and the recording clock.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "Lib/Natives.h"
#include "Lib/fwTimer.h"
#include "components/OverlayContext.h"
#include "support/FakeScriptHost.h"
#include "support/FakeGameThreads.h"
#include "views/RecordView.h"

namespace
{
int64_t counterNow;
uint64_t tickNow;
int64_t Counter() { return counterNow; }
int64_t Frequency() { return 1000; }  // a tick is a millisecond: seconds = ticks / 1000
uint64_t Ticks() { return tickNow; }
const RecordingTime FakeTime = {Counter, Frequency, Ticks};

// One step of a recorded sequence.
struct Step
{
    enum Kind
    {
        Begin,    // the detour asks ShouldRunThread and starts timing
        Advance,  // the counter moves on by `value`
        End,      // the update ends at instruction pointer `value`: OnThreadUpdated
        Veto,     // ShouldRunThread only: another component vetoed the update
        EnterAt,  // routine event Enter with key `value`
        LeaveIt,  // routine event Leave
        Start,    // the update itself starts timing after the hook's own work
    } kind;
    int thread = 0;  // index into the fixture's threads
    uint32_t value = 0;
};
Step B(int t = 0) { return {Step::Begin, t}; }
Step A(uint32_t ticks) { return {Step::Advance, 0, ticks}; }
Step E(uint32_t ip = 0, int t = 0) { return {Step::End, t, ip}; }
Step V(int t = 0) { return {Step::Veto, t}; }
Step In(uint32_t key, int t = 0) { return {Step::EnterAt, t, key}; }
Step Out(int t = 0) { return {Step::LeaveIt, t}; }
Step S(int t = 0) { return {Step::Start, t}; }

using Traces = std::map<uint32_t, uint64_t>;  // key -> ticks

struct RecordViewTest : testing::Test
{
    // The game's thread table holds the three threads: a routine event names
    // its thread by id only.
    FakeGameThreads game{3};
    std::vector<FakeThread>& threads = game.threads;
    OverlayContext overlay;
    RecordView view{overlay};
    std::map<int, int64_t> updateStart;

    void SetUp() override
    {
        ResetFakeScriptHost();
        counterNow = 1000000;
        tickNow = 50000;
        view.time = FakeTime;
        view.frequency = 1000;
        const char* names[] = {"main", "control_thread", "other"};
        for (int i = 0; i < 3; i++)
        {
            threads[i].threadId = 10 + i;
            threads[i].SetName(names[i]);
        }
    }

    void Run(const std::vector<Step>& steps)
    {
        for (const Step& s : steps)
        {
            rage::scrThread* t = threads[s.thread].AsThread();
            switch (s.kind)
            {
            case Step::Begin:
                EXPECT_TRUE(view.ShouldRunThread(t));
                updateStart[s.thread] = counterNow;
                break;
            case Step::Advance: counterNow += s.value; break;
            case Step::End:
                threads[s.thread].instructionPointer = s.value;
                view.OnThreadUpdated(t, counterNow - updateStart[s.thread]);
                break;
            case Step::Veto: EXPECT_TRUE(view.ShouldRunThread(t)); break;
            case Step::EnterAt: view.OnRoutineEvent(ThreadId(t), RoutineEvent::Enter, s.value); break;
            case Step::LeaveIt: view.OnRoutineEvent(ThreadId(t), RoutineEvent::Leave, 0); break;
            case Step::Start: updateStart[s.thread] = counterNow; break;
            }
        }
    }

    void Record(TraceMode mode, const std::vector<Step>& steps)
    {
        view.traceMode = int(mode);
        view.StartRecording();
        Run(steps);
        view.StopRecording();
    }

    const DetailedScriptProfile* Result(const char* name)
    {
        for (const auto& p : view.results)
            if (p.name == name)
                return &p;
        return nullptr;
    }

    static Traces TracesOf(const DetailedScriptProfile& p)
    {
        Traces traces;
        for (const auto& t : p.sortedTraces)
            traces[t.key] = t.totalTicks;
        return traces;
    }
};
}

TEST_F(RecordViewTest, SequencesGiveTheirTotalsAndTraces)
{
    struct Case
    {
        const char* what;
        TraceMode mode;
        std::vector<Step> steps;
        uint64_t total;
        Traces traces;
    } cases[] = {
        {"WAIT: two stop locations sum to the total", TraceMode::WaitCalls,
         {B(), A(10), E(0x10), B(), A(20), E(0x10), B(), A(5), E(0x20)}, 35, {{0x10, 30}, {0x20, 5}}},
        {"WAIT: routine events change nothing", TraceMode::WaitCalls,
         {B(), In(0x100), A(4), Out(), E(0x30)}, 4, {{0x30, 4}}},
        {"Routines: enter and leave within one update", TraceMode::Routines,
         {B(), A(2), In(0x100), A(5), Out(), A(3), E(7)}, 10, {{0x100, 5}}},
        {"Routines: a call across a WAIT counts only its update slices", TraceMode::Routines,
         {B(), A(1), In(0x100), A(4), E(7), A(100), B(), A(6), Out(), A(2), E(9)}, 13, {{0x100, 10}}},
        {"Routines: recursion counts the outermost call only", TraceMode::Routines,
         {B(), In(0x100), A(1), In(0x100), A(2), Out(), A(3), Out(), E()}, 6, {{0x100, 6}}},
        {"Routines: recursion through another routine, across a WAIT", TraceMode::Routines,
         {B(), In(0x100), A(1), In(0x200), A(1), In(0x100), A(2), E(), A(50), B(), A(2), Out(), A(1), Out(), A(1),
          Out(), E()},
         8, {{0x100, 8}, {0x200, 6}}},
        {"Routines: two calls of one routine are summed", TraceMode::Routines,
         {B(), In(0x100), A(2), Out(), In(0x100), A(3), Out(), E()}, 5, {{0x100, 5}}},
        {"Routines: nested calls, the outer one includes the inner", TraceMode::Routines,
         {B(), In(0x100), A(1), In(0x200), A(2), In(0x300), A(4), Out(), Out(), A(1), Out(), E()}, 8,
         {{0x100, 8}, {0x200, 6}, {0x300, 4}}},
        {"Routines: a Leave on an empty stack is ignored", TraceMode::Routines,
         {B(), A(1), Out(), A(1), In(0x200), A(2), Out(), E()}, 4, {{0x200, 2}}},
        {"Routines: vetoed updates (a paused thread) add no time to its calls", TraceMode::Routines,
         {B(), In(0x100), A(2), E(), A(10), V(), A(10), V(), A(10), B(), A(3), Out(), E()}, 5, {{0x100, 2 + 3}}},
        // Between the hook's question and the update's own start (A(4)
        // before S()) no routine runs: neither a call left in that update
        // nor one that stays open counts it, so no routine exceeds the total.
        {"Routines: the hook's work before an update is not a resumed call's", TraceMode::Routines,
         {B(), In(0x100), A(2), In(0x200), A(3), E(), A(9), B(), A(4), S(), A(5), Out(), A(1), E(), A(9), B(), A(4), S(),
          A(2), Out(), E()},
         5 + 6 + 2, {{0x100, 5 + 6 + 2}, {0x200, 3 + 5}}},
        // A stop inside an update: OnThreadUpdated never comes for it, so its
        // stretch up to the last event joins the total, the hook's lead
        // included as in the call that was resumed there.
        {"Routines: a stop inside an update counts its routines' time in the total", TraceMode::Routines,
         {B(), In(0x100), A(2), E(), A(9), B(), A(4), S(), A(3), Out(), A(1), In(0x200), A(2), Out(), A(5)},
         2 + 4 + 3 + 1 + 2, {{0x100, 2 + 4 + 3}, {0x200, 2}}},
        {"Routines: a stop after a vetoed update adds nothing", TraceMode::Routines,
         {B(), A(1), In(0x100), A(2), Out(), E(), A(9), V(), A(7)}, 3, {{0x100, 2}}},
        {"Routines: a call still open at the stop counts nowhere", TraceMode::Routines,
         {B(), In(0x100), A(2), In(0x200), A(3), Out(), E()}, 5, {{0x200, 3}}},
    };
    for (const Case& c : cases)
    {
        Record(c.mode, c.steps);
        const auto* main = Result("main");
        ASSERT_NE(main, nullptr) << c.what;
        EXPECT_EQ(main->totalTicks, c.total) << c.what;
        EXPECT_EQ(TracesOf(*main), c.traces) << c.what;
        EXPECT_FLOAT_EQ(main->totalSeconds, c.total / 1000.0f) << c.what;
        EXPECT_EQ(main->traceMode, c.mode) << c.what;
        EXPECT_FALSE(main->excluded) << c.what;
        for (const auto& t : main->sortedTraces)
            EXPECT_FLOAT_EQ(t.totalSeconds, t.totalTicks / 1000.0f) << c.what;
    }
}

TEST_F(RecordViewTest, HostedThreadsAreExcludedAndKeepTheirTimeUnderOneKey)
{
    Record(TraceMode::WaitCalls, {B(1), A(7), E(0x44, 1), B(1), A(3), E(0x55, 1)});
    const auto* hosted = Result("control_thread");
    ASSERT_NE(hosted, nullptr);
    EXPECT_TRUE(hosted->excluded);
    EXPECT_EQ(TracesOf(*hosted), (Traces{{HostedThreadKey, 10}}));

    // Routines: a hosted thread's calls are neither resumed nor suspended, so a
    // call left in a later update runs on across the gap.
    Record(TraceMode::Routines, {B(1), In(0x10, 1), A(2), E(0, 1), A(50), B(1), A(1), Out(1), E(0, 1)});
    hosted = Result("control_thread");
    ASSERT_NE(hosted, nullptr);
    EXPECT_EQ(TracesOf(*hosted), (Traces{{0x10, 53}}));
}

TEST_F(RecordViewTest, EqualTotalsAllAppearOrderedByNameAndKey)
{
    threads[1].SetName("alpha");  // "main" and "alpha" both take 8 ticks
    Record(TraceMode::WaitCalls, {B(0), A(3), E(0x30, 0), B(0), A(2), E(0x20, 0), B(0), A(3), E(0x10, 0), B(1),
                                  A(8), E(0x1, 1), B(2), A(20), E(0x1, 2)});
    ASSERT_EQ(view.results.size(), 3u);
    EXPECT_EQ(view.results[0].name, "other");
    EXPECT_EQ(view.results[1].name, "alpha");
    EXPECT_EQ(view.results[2].name, "main");
    // main: 0x30 and 0x10 both have 3 ticks.
    const auto& traces = view.results[2].sortedTraces;
    ASSERT_EQ(traces.size(), 3u);
    EXPECT_EQ(traces[0].key, 0x10u);
    EXPECT_EQ(traces[1].key, 0x30u);
    EXPECT_EQ(traces[2].key, 0x20u);
}

TEST_F(RecordViewTest, ThreadsOfOneScriptWithEqualTotalsAreOrderedByThreadId)
{
    // Recorded in an order that neither the ids nor a hash map's walk sorts.
    FakeGameThreads game(6);
    const uint32_t ids[] = {57, 12, 40, 3, 25, 31};
    std::vector<Step> steps;
    view.traceMode = int(TraceMode::WaitCalls);
    view.StartRecording();
    for (int i = 0; i < 6; i++)
    {
        game.threads[i].threadId = ids[i];
        game.threads[i].SetName(i == 5 ? "other" : "twin");
        view.ShouldRunThread(game.threads[i].AsThread());
        view.OnThreadUpdated(game.threads[i].AsThread(), 7);
    }
    view.StopRecording();
    std::vector<std::pair<std::string, uint32_t>> order;
    for (const auto& p : view.results)
        order.emplace_back(p.name, p.threadId);
    EXPECT_EQ(order, (std::vector<std::pair<std::string, uint32_t>>{
                         {"other", 31}, {"twin", 3}, {"twin", 12}, {"twin", 25}, {"twin", 40}, {"twin", 57}}));
}

TEST_F(RecordViewTest, StopRightAfterStartLeavesNoResults)
{
    Record(TraceMode::WaitCalls, {B(), A(1), E(1)});
    EXPECT_EQ(view.results.size(), 1u);
    Record(TraceMode::Routines, {});
    EXPECT_TRUE(view.results.empty());
    EXPECT_TRUE(ActiveTracers.count == 0);
}

TEST_F(RecordViewTest, FinalizeTwiceChangesNothing)
{
    DetailedScriptProfile profile("x", 1, TraceMode::WaitCalls, false);
    profile.AddSample(4, 10);
    profile.Finalize(1000);
    profile.AddSample(4, 10);  // ignored once finalized
    profile.Finalize(1000);
    EXPECT_EQ(profile.totalTicks, 10u);
    EXPECT_EQ(profile.sortedTraces.size(), 1u);
    EXPECT_EQ(profile.sortedTraces[0].totalTicks, 10u);

    // A deep copy owns its own traces.
    DetailedScriptProfile copy = profile;
    copy.sortedTraces[0].totalTicks = 99;
    EXPECT_EQ(profile.sortedTraces[0].totalTicks, 10u);
}

TEST_F(RecordViewTest, ACopiedProfileEndsItsOpenCallsIntoItsOwnSums)
{
    DetailedScriptProfile live("x", 1, TraceMode::Routines, false);
    live.EnterRoutine(0x100, 0);
    live.EnterRoutine(0x200, 5);
    DetailedScriptProfile copy = live;
    DetailedScriptProfile assigned("y", 2, TraceMode::Routines, false);
    assigned = live;

    DetailedScriptProfile::OpenCall call;
    for (DetailedScriptProfile* p : {&copy, &assigned})
    {
        ASSERT_TRUE(p->LeaveRoutine(8, &call));
        ASSERT_TRUE(p->LeaveRoutine(20, &call));
        EXPECT_EQ(p->traces.at(0x200).totalTicks, 3u);
        EXPECT_EQ(p->traces.at(0x100).totalTicks, 20u);
    }
    // The original's calls are still open, their sums untouched.
    EXPECT_EQ(live.callStack.size(), 2u);
    EXPECT_EQ(live.traces.at(0x100).totalTicks, 0u);
    EXPECT_EQ(live.traces.at(0x100).openCalls, 1u);
    EXPECT_EQ(live.traces.at(0x200).completedCalls, 0u);
}

TEST_F(RecordViewTest, RoutineRecordingRegistersWithTheTracerOnlyWhileItRuns)
{
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    ASSERT_EQ(ActiveTracers.count, 1u);
    EXPECT_EQ(ActiveTracers.items[0], static_cast<ScriptRoutineTracer*>(&view));
    view.StopRecording();
    EXPECT_EQ(ActiveTracers.count, 0u);

    view.traceMode = int(TraceMode::WaitCalls);
    view.StartRecording();
    EXPECT_EQ(ActiveTracers.count, 0u);
    view.StopRecording();
}

TEST_F(RecordViewTest, ResultsRefreshAtMostOncePerSecondFromCopiesAndNotWhileStopped)
{
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    Run({B(), In(0x100), A(5)});
    view.RefreshResults();  // lastRefreshTick 0: at once
    ASSERT_EQ(view.results.size(), 1u);
    EXPECT_EQ(view.results[0].totalTicks, 0u);
    EXPECT_TRUE(view.results[0].finalized);
    EXPECT_EQ(view.lastRefreshTick, tickNow);

    Run({A(5), E()});
    tickNow += 1000;  // not more than 1000 ms
    view.RefreshResults();
    EXPECT_EQ(view.results[0].totalTicks, 0u);
    tickNow += 1;
    view.RefreshResults();
    EXPECT_EQ(view.results[0].totalTicks, 10u);
    // The live profile went on: its call is still open and running.
    Run({B(), A(3), Out(), E()});
    view.StopRecording();
    EXPECT_EQ(TracesOf(*Result("main")), (Traces{{0x100, 13}}));

    tickNow += 5000;
    view.RefreshResults();
    EXPECT_EQ(view.results[0].totalTicks, 13u);
}

TEST_F(RecordViewTest, RoutineEventsFindTheirThreadByIdInTheGamesTable)
{
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    view.OnRoutineEvent(12, RoutineEvent::Enter, 0x70);  // not updated yet: named from the table
    counterNow += 4;
    view.OnRoutineEvent(99, RoutineEvent::Enter, 0x80);  // no thread has this id: dropped
    game.threadCount = 0;  // a thread with a profile needs the table no more
    view.OnRoutineEvent(12, RoutineEvent::Leave, 0);
    view.StopRecording();
    ASSERT_EQ(view.results.size(), 1u);
    EXPECT_EQ(view.results[0].name, "other");
    EXPECT_EQ(view.results[0].threadId, 12u);
    EXPECT_EQ(TracesOf(view.results[0]), (Traces{{0x70, 4}}));
}

TEST_F(RecordViewTest, EventsAfterTheStopLandNowhere)
{
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    Run({B(), A(1), E(1)});
    view.StopRecording();
    view.OnRoutineEvent(threads[0].threadId, RoutineEvent::Enter, 5);  // dispatched just before the removal
    view.OnRoutineEvent(threads[0].threadId, RoutineEvent::Leave, 0);
    view.OnRoutineEvent(threads[0].threadId, 3, 0);  // unknown kind
    Run({B(), A(4), E(2)});
    ASSERT_EQ(view.results.size(), 1u);
    EXPECT_EQ(view.results[0].totalTicks, 1u);
    EXPECT_TRUE(view.results[0].sortedTraces.empty());
    EXPECT_EQ(view.timeline.count, 1u);
}

TEST_F(RecordViewTest, TimelineHoldsUpdatesAndCompletedCallsAndCountsWhatDoesNotFit)
{
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    const int64_t start = counterNow;
    Run({B(), A(2), In(0x100), A(3), Out(), A(1), E()});
    ASSERT_EQ(view.timeline.count, 2u);
    const TimelineEvent call = view.timeline.events[0], update = view.timeline.events[1];
    EXPECT_TRUE(call.routine);
    EXPECT_EQ(call.begin - start, 2);
    EXPECT_EQ(call.duration, 3);
    EXPECT_EQ(call.key, 0x100u);
    EXPECT_FALSE(update.routine);
    EXPECT_EQ(update.begin, start);
    EXPECT_EQ(update.duration, 6);
    EXPECT_EQ(update.threadId, 10u);
    view.StopRecording();

    // A buffer of two events: the third is counted, the table stays whole.
    RecordingTimeline small;
    small.Restart(0, 2 * sizeof(TimelineEvent));
    small.open = true;
    for (int i = 0; i < 5; i++)
        small.Add({i, 1, 1, 0, false});
    EXPECT_EQ(small.count, 2u);
    EXPECT_EQ(small.dropped, 3u);
    small.Restart(0);  // the buffer is kept, the counts start again
    EXPECT_EQ(small.capacity, 2u);
    EXPECT_EQ(small.dropped, 0u);
}

// ---- The recording clock -----------------------------------------------------

TEST_F(RecordViewTest, ClockIsWallTimeWithPauseGameAndFrameTimeWithout)
{
    static constexpr uint64_t FrameCount = 0xFC8202EFC642E6F2, FrameTime = 0x15C40837039FFAF7;
    uint8_t userPause = 0;
    LocatedGlobals.userPauseFlag = &userPause;
    int32_t frame = 0;
    float frameSeconds = 0;
    FakeScriptHost.answer = [&](uint64_t hash) -> uint64_t {
        uint32_t bits;
        std::memcpy(&bits, &frameSeconds, 4);
        return hash == FrameCount ? uint32_t(frame) : hash == FrameTime ? bits : 0;
    };
    auto setFrame = [&](int32_t f, float seconds) {
        frame = f;
        frameSeconds = seconds;
    };
    overlay.options.pauseGame = true;
    view.OnTick();  // not recording: nothing
    EXPECT_TRUE(FakeScriptHost.nativeCalls.empty());

    view.StartRecording();
    tickNow += 2500;
    view.OnTick();
    EXPECT_FLOAT_EQ(view.elapsedSeconds, 2.5f);
    EXPECT_TRUE(FakeScriptHost.nativeCalls.empty());

    // Switched off during the recording: goes on from there by frame times.
    overlay.options.pauseGame = false;
    setFrame(100, 0.25f);
    view.OnTick();
    EXPECT_FLOAT_EQ(view.elapsedSeconds, 2.75f);
    view.OnTick();  // the counter stalled: nothing added
    EXPECT_FLOAT_EQ(view.elapsedSeconds, 2.75f);
    setFrame(99, 1.0f);  // went back: nothing
    view.OnTick();
    setFrame(105, 0.5f);  // frames skipped: only the current frame's time
    view.OnTick();
    EXPECT_FLOAT_EQ(view.elapsedSeconds, 3.25f);
    EXPECT_EQ(view.lastFrameCount, 105);

    // A new start resets the clock but not the frame counter it last used.
    view.StopRecording();
    view.StartRecording();
    EXPECT_EQ(view.elapsedSeconds, 0.0f);
    setFrame(105, 0.5f);
    view.OnTick();
    EXPECT_EQ(view.elapsedSeconds, 0.0f);
    view.StopRecording();
    LocatedGlobals.userPauseFlag = nullptr;
}

// Without a located user-pause flag "Pause Game" pauses nothing, so the clock
// counts frame times. A native that gives no result skips the tick's step, and
// the frame counts at the next tick.
TEST_F(RecordViewTest, ClockWithoutAPauseFlagOrWithoutANativeResult)
{
    int32_t frame = 100;
    FakeScriptHost.answer = [&](uint64_t hash) -> uint64_t {
        const float seconds = 0.5f;
        uint32_t bits;
        std::memcpy(&bits, &seconds, 4);
        return hash == FrameCountNative ? uint32_t(frame) : hash == FrameTimeNative ? bits : 0;
    };
    overlay.options.pauseGame = true;
    view.StartRecording();
    tickNow += 2500;
    view.OnTick();
    EXPECT_FLOAT_EQ(view.elapsedSeconds, 0.5f);

    for (uint64_t missing : {FrameCountNative, FrameTimeNative})
    {
        frame++;
        FakeScriptHost.noResult = [missing](uint64_t hash) { return hash == missing; };
        view.OnTick();
        EXPECT_FLOAT_EQ(view.elapsedSeconds, 0.5f) << std::hex << missing;
        FakeScriptHost.noResult = nullptr;
        view.OnTick();
        EXPECT_FLOAT_EQ(view.elapsedSeconds, 1.0f) << std::hex << missing;
        EXPECT_EQ(view.lastFrameCount, frame);
        view.StopRecording();
        view.StartRecording();
        view.elapsedSeconds = 0.5f;
    }
    view.StopRecording();
}
