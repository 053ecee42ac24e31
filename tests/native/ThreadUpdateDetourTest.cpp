// The thread update detour: vetoes, timing, the result and the second
// argument, the count that lets an unload wait for an update in flight, and
// the update records of a recording and of the spike capture.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Memory/EventStream.h"
#include "components/Component.h"
#include "hook/DetourScope.h"
#include "main/ThreadUpdateDetour.h"
#include "platform/Platform.h"
#include "support/CurrentOverlay.h"
#include "support/FakeGameThreads.h"
#include "views/FrameView.h"
#include "views/RecordView.h"

namespace
{
int updatesRun;
uint32_t lastValue;
rage::scrThread* lastThread;

uint64_t FakeUpdate(rage::scrThread* thread, uint32_t value)
{
    updatesRun++;
    lastThread = thread;
    lastValue = value;
    return 0x1234;
}

struct Probe : Component
{
    Probe() : Component(ComponentFlags_ShouldRunThread | ComponentFlags_OnThreadUpdated) {}
    bool veto = false;
    int asked = 0;
    std::vector<int64_t> told;
    rage::scrThread* toldThread = nullptr;
    bool ShouldRunThread(rage::scrThread*) override
    {
        asked++;
        return !veto;
    }
    void OnThreadUpdated(rage::scrThread* thread, int64_t elapsed) override
    {
        toldThread = thread;
        told.push_back(elapsed);
    }
};

struct ThreadUpdateDetourTest : testing::Test
{
    ScopedOverlayContext overlay;
    rage::scrThread* thread = reinterpret_cast<rage::scrThread*>(0x5000);
    void SetUp() override
    {
        updatesRun = 0;
        ThreadUpdateTrampoline = FakeUpdate;
    }
};
}

TEST_F(ThreadUpdateDetourTest, UnvetoedUpdateRunsOnceAndEveryComponentHearsOfIt)
{
    Probe a, b;
    EXPECT_EQ(ThreadUpdateDetour(thread, 0xDEADBEEF), 0x1234u);
    EXPECT_EQ(updatesRun, 1);
    EXPECT_EQ(lastThread, thread);
    EXPECT_EQ(lastValue, 0xDEADBEEFu);  // passed through unchanged
    ASSERT_EQ(a.told.size(), 1u);
    ASSERT_EQ(b.told.size(), 1u);
    EXPECT_EQ(a.told[0], b.told[0]);  // one measurement, told to all
    EXPECT_EQ(a.toldThread, thread);
}

// A game update that runs for a known span: the ticks reported to the
// components cover the whole of it.
namespace
{
int64_t updateBegan, updateEnded;
uint64_t SlowUpdate(rage::scrThread*, uint32_t)
{
    const int64_t span = Platform::PerformanceFrequency() / 50;  // 20 ms
    updateBegan = Platform::ReadPerformanceCounter();
    do
        updateEnded = Platform::ReadPerformanceCounter();
    while (updateEnded - updateBegan < span);
    return 5;
}
}

TEST_F(ThreadUpdateDetourTest, TheReportedTicksCoverTheWholeUpdate)
{
    Probe probe;
    ThreadUpdateTrampoline = SlowUpdate;
    EXPECT_EQ(ThreadUpdateDetour(thread, 0), 5u);
    ASSERT_EQ(probe.told.size(), 1u);
    EXPECT_GE(probe.told[0], updateEnded - updateBegan);
    EXPECT_GE(probe.told[0], Platform::PerformanceFrequency() / 50);
}

// An update held inside the game: the detour counts itself in until the update
// has returned and the components were told, so an unload waiting for the
// detours waits for it.
namespace
{
std::atomic<bool> updateEntered, releaseUpdate;
uint64_t HeldUpdate(rage::scrThread*, uint32_t)
{
    updateEntered = true;
    while (!releaseUpdate)
        std::this_thread::yield();
    return 1;
}
}

TEST_F(ThreadUpdateDetourTest, AnUnloadWaitsForTheUpdateInFlight)
{
    ThreadUpdateTrampoline = HeldUpdate;
    updateEntered = releaseUpdate = false;
    std::thread game([this] { ThreadUpdateDetour(thread, 0); });
    while (!updateEntered)
        std::this_thread::yield();
    EXPECT_EQ(DetoursInFlight.load(), 1);

    std::atomic<bool> waited{false};
    std::atomic<int> timeouts{0};
    std::thread loader([&] {
        WaitAtUnload([] { return DetoursInFlight.load() == 0; }, DetourWaitMilliseconds, [&] { timeouts++; });
        waited = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waited) << "the wait ended while the update was still running";
    releaseUpdate = true;
    game.join();
    loader.join();
    // Released after 50 ms of this thread's sleep, but a loaded machine may run
    // it again only after the wait's bound: then the wait has logged once and
    // waited on. Whether it logged tells when this thread ran, not the wait.
    EXPECT_LE(timeouts.load(), 1);
    EXPECT_EQ(DetoursInFlight.load(), 0);
}

TEST_F(ThreadUpdateDetourTest, AVetoSkipsTheUpdateButEveryComponentIsStillAsked)
{
    Probe first, vetoing, last;
    vetoing.veto = true;
    EXPECT_EQ(ThreadUpdateDetour(thread, 7), 0u);
    EXPECT_EQ(updatesRun, 0);
    EXPECT_EQ(first.asked, 1);
    EXPECT_EQ(vetoing.asked, 1);
    EXPECT_EQ(last.asked, 1);
    EXPECT_TRUE(first.told.empty());
    EXPECT_TRUE(last.told.empty());
}

TEST_F(ThreadUpdateDetourTest, WithNoComponentsTheUpdateJustRuns)
{
    ASSERT_TRUE(ComponentRegistry.empty());
    EXPECT_EQ(ThreadUpdateDetour(thread, 1), 0x1234u);
    EXPECT_EQ(updatesRun, 1);
}

TEST_F(ThreadUpdateDetourTest, OneUpdateInTheIntervalTimesTheComponentsAsOverhead)
{
    // Each component's turn lasts at least 100 µs; the game's update is quick.
    struct Slow : Component
    {
        Slow() : Component(ComponentFlags_OnThreadUpdated) {}
        void OnThreadUpdated(rage::scrThread*, int64_t) override
        {
            const int64_t until = Platform::ReadPerformanceCounter() + Platform::PerformanceFrequency() / 10000;
            while (Platform::ReadPerformanceCounter() < until)
            {
            }
        }
    } slow;
    for (uint32_t i = 0; i < OverheadSampleInterval; i++)
        ThreadUpdateDetour(thread, 1);
    // One of them was timed, and counts for the whole interval.
    EXPECT_GE(overlay.context.updateOverheadTicks,
              int64_t(OverheadSampleInterval) * Platform::PerformanceFrequency() / 10000);
}

// While the Record View records, an update's Begin and End records bracket
// the game's update alone: a slow component asked after the Record View and
// one told before it, and the detour's own counter reads, lie outside. Every
// time here is the stream's clock, so the checks are of order only.
namespace
{
uint64_t gameBegan, gameEnded;
uint64_t TimedUpdate(rage::scrThread*, uint32_t)
{
    gameBegan = StreamNow();
    gameEnded = StreamNow();
    return 3;
}

// A turn that takes a while (a couple of milliseconds), stamped in the stream's clock.
uint64_t SlowTurn()
{
    const int64_t until = Platform::ReadPerformanceCounter() + Platform::PerformanceFrequency() / 500;
    while (Platform::ReadPerformanceCounter() < until)
    {
    }
    return StreamNow();
}

struct SlowComponent : Component
{
    SlowComponent() : Component(ComponentFlags_ShouldRunThread | ComponentFlags_OnThreadUpdated) {}
    bool veto = false;
    uint64_t askedUntil = 0, toldFrom = 0;
    bool ShouldRunThread(rage::scrThread*) override
    {
        askedUntil = SlowTurn();
        return !veto;
    }
    void OnThreadUpdated(rage::scrThread*, int64_t) override
    {
        toldFrom = StreamNow();
        SlowTurn();
    }
};
}

TEST_F(ThreadUpdateDetourTest, ARecordedUpdateSpansTheGameUpdateAloneAndAVetoedOneIsStillCounted)
{
    FakeGameThreads game{1};
    game.threads[0].SetName("timed");
    rage::scrThread* timed = game.table[0];
    ThreadUpdateTrampoline = TimedUpdate;
    UpdateRecords = {};

    SlowComponent toldBefore;        // told before the Record View
    RecordView view{overlay.context};
    SlowComponent askedAfter;        // asked after the Record View
    view.foldOnWorker = false;
    view.traceMode = int(TraceMode::WaitCalls);
    const uint64_t first = RoutineStream.head.load();
    view.StartRecording();

    game.threads[0].instructionPointer = 0x30;
    askedAfter.veto = true;
    EXPECT_EQ(ThreadUpdateDetour(timed, 0), 0u);
    askedAfter.veto = false;
    EXPECT_EQ(ThreadUpdateDetour(timed, 0), 3u);
    view.StopRecording();

    std::vector<StreamRecord> records(RoutineStream.head.load() - first);
    RingCursor cursor{first, 0};
    ASSERT_EQ(ReadRecords(RoutineStream, cursor, records.data(), records.size()), records.size());
    std::vector<StreamRecord> updates;
    for (const StreamRecord& r : records)
        if (RecordKind(r) == StreamEvent::UpdateBegin || RecordKind(r) == StreamEvent::UpdateEnd)
            updates.push_back(r);
    // The vetoed update's Begin (number 1) and no End; the next one's Begin (2) and End.
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(RecordKind(updates[0]), StreamEvent::UpdateBegin);
    EXPECT_EQ(updates[0].value, 1u);
    EXPECT_EQ(RecordKind(updates[1]), StreamEvent::UpdateBegin);
    EXPECT_EQ(updates[1].value, 2u);
    EXPECT_EQ(RecordKind(updates[2]), StreamEvent::UpdateEnd);
    EXPECT_EQ(updates[2].value, 0x30u);

    const uint64_t begin = RecordTime(updates[1]), end = RecordTime(updates[2]);
    EXPECT_GE(begin, askedAfter.askedUntil) << "the Begin includes a later component's turn";
    EXPECT_LE(begin, gameBegan);
    EXPECT_GE(end, gameEnded);
    EXPECT_LE(end, toldBefore.toldFrom) << "the End includes an earlier component's turn";

    // The recording's one update is that span, whole.
    ASSERT_EQ(view.results.size(), 1u);
    EXPECT_FALSE(view.results[0].incomplete);
    EXPECT_EQ(view.results[0].totalTicks, end - begin);
}

// The Frame View's spike capture through the real detour and views: before it
// is switched on and after it is switched off, an update writes no record
// into the stream and no routine site is armed; while it is on, each update
// writes its Begin and its End.
TEST_F(ThreadUpdateDetourTest, TheCaptureOffWritesNothingAndOnABeginAndAnEndPerUpdate)
{
    FakeGameThreads game{2};
    UpdateRecords = {};
    RecordView record{overlay.context};  // before the Frame View, as in the plug-in
    FrameView frames{overlay.context};
    frames.capture.unavailable = [] { return static_cast<const char*>(nullptr); };
    frames.capture.useWorker = false;
    const auto recordsOfFrames = [&](int count) {
        const uint64_t before = RoutineStream.head.load();
        for (int f = 0; f < count; f++)
        {
            AdvanceGameFrame(overlay.context);
            for (rage::scrThread* thread : game.table)
                ThreadUpdateDetour(thread, 0);
        }
        return RoutineStream.head.load() - before;
    };

    EXPECT_EQ(recordsOfFrames(5), 0u);
    ASSERT_TRUE(frames.capture.Start());
    EXPECT_TRUE(HasRoutineTracers());
    EXPECT_EQ(recordsOfFrames(5), 5u * 2 * 2);
    frames.capture.Stop();
    EXPECT_FALSE(HasRoutineTracers());
    EXPECT_EQ(UpdateRecordsWanted.load(), 0u);
    EXPECT_EQ(recordsOfFrames(5), 0u);
}
