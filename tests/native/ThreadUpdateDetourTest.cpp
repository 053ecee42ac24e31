// The thread update detour: vetoes, timing, the result and the second
// argument, and the count that lets an unload wait for an update in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "components/Component.h"
#include "hook/DetourScope.h"
#include "main/ThreadUpdateDetour.h"
#include "platform/Platform.h"
#include "support/CurrentOverlay.h"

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
    EXPECT_EQ(timeouts.load(), 0);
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
