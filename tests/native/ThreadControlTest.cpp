// The script view's thread control on the script fiber: a pending kill carried
// out through the thread's own kill method, a new script started through the
// natives in their order, a step a tick, and dropped when the game never
// loads it, and the paused ids of ended threads dropped; against the
// script-host stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Lib/Natives.h"
#include "log/Log.h"
#include "platform/Platform.h"
#include "support/FakeGameThreads.h"
#include "support/FakeScriptHost.h"
#include "support/LogFile.h"
#include "support/TempDir.h"
#include "views/ScriptView.h"

namespace
{
struct ThreadControlTest : testing::Test
{
    FakeGameThreads game{4};
    OverlayContext overlay;
    ScriptView view{overlay};
    void SetUp() override { ResetFakeScriptHost(); }

    void Request(const char* name, int32_t stackSize)
    {
        std::strcpy(view.newScriptName, name);
        view.newScriptStackSize = stackSize;
        view.startScriptRequested = true;
    }
    void ExpectIdle()
    {
        EXPECT_FALSE(view.startScriptRequested);
        EXPECT_FALSE(view.newScriptWindowOpen);
        EXPECT_EQ(view.newScriptStackSize, 0);
        for (char c : view.newScriptName)
            ASSERT_EQ(c, 0);
    }
};
}

TEST_F(ThreadControlTest, KillReachesTheFirstThreadWithThePendingIdAndClearsTheRequest)
{
    game.threads[3].threadId = 102;  // a later slot with the same id is not killed
    view.pendingKillThreadId = 102;
    view.OnTick();
    ASSERT_EQ(KilledFakeThreads, std::vector<FakeThread*>{&game.threads[2]});
    EXPECT_EQ(view.pendingKillThreadId, 0u);

    // A thread that has left the table, and an empty table: nothing, and the
    // request is dropped all the same.
    for (uint16_t count : {uint16_t(4), uint16_t(0)})
    {
        game.threadCount = count;
        view.pendingKillThreadId = 555;
        view.OnTick();
        EXPECT_EQ(KilledFakeThreads.size(), 1u);
        EXPECT_EQ(view.pendingKillThreadId, 0u);
    }
    LocatedGlobals.scriptThreadTable = {};
    view.pendingKillThreadId = 100;
    view.OnTick();
    EXPECT_EQ(view.pendingKillThreadId, 0u);

    // No pending id: an empty slot (id 0) is never killed.
    game.threads[1].threadId = 0;
    game.Install();
    game.threadCount = 4;
    view.OnTick();
    EXPECT_EQ(KilledFakeThreads.size(), 1u);
}

// The render thread stores a kill while the script fiber walks the table for
// the previous one (here: from inside the kill method): the new id is kept for
// the next tick, not cleared with the one acted on.
ScriptView* storingView;
void KillAndStoreAnother(rage::scrThread* thread)
{
    KillFakeThread(thread);
    storingView->pendingKillThreadId.exchange(103);
}
void* StoringMethods[8] = {nullptr, nullptr, nullptr, nullptr, reinterpret_cast<void*>(KillAndStoreAnother)};

TEST_F(ThreadControlTest, AKillStoredDuringTheWalkIsKeptForTheNextTick)
{
    storingView = &view;
    game.threads[1].methods = StoringMethods;
    view.pendingKillThreadId = 101;
    view.OnTick();
    EXPECT_EQ(view.pendingKillThreadId, 103u);
    view.OnTick();
    EXPECT_EQ(KilledFakeThreads, (std::vector<FakeThread*>{&game.threads[1], &game.threads[3]}));
    EXPECT_EQ(view.pendingKillThreadId, 0u);
}

TEST_F(ThreadControlTest, StartTakesAStepATickInTheNativesOrder)
{
    int loadedAfter = 3;  // the third loaded test says yes
    FakeScriptHost.answer = [&](uint64_t hash) -> uint64_t {
        if (hash == ScriptLoadedNative)
            return --loadedAfter == 0;
        return hash == ScriptExistsNative ? 0xFFFFFFFF00000001 : 0;  // only the low 32 bits count
    };
    Request("on_demand", 1024);
    const std::vector<std::vector<uint64_t>> perTick = {
        {ScriptExistsNative, RequestScriptNative, ScriptLoadedNative},
        {ScriptLoadedNative},
        {ScriptLoadedNative, StartScriptNative, ReleaseScriptNative},
    };
    for (const std::vector<uint64_t>& calls : perTick)
    {
        ASSERT_TRUE(view.startScriptRequested);  // "Start New Script" stays disabled
        FakeScriptHost.nativeCalls.clear();
        view.OnTick();
        EXPECT_EQ(FakeScriptHost.nativeCalls, calls);
    }
    EXPECT_EQ(FakeScriptHost.waits, 0);  // the fiber is never held inside a tick
    const uint64_t name = reinterpret_cast<uintptr_t>(view.newScriptName);
    EXPECT_EQ(FakeScriptHost.nativeArguments,
              (std::vector<uint64_t>{name, name, name, name, name, name, 1024, name}));
    ExpectIdle();
}

// A game that never reports the script loaded (and a host that gives no
// result): the request is kept, and tested once a tick, from the request until
// ScriptLoadTimeLimit milliseconds later, however many ticks that is; the
// first test after that releases it, drops it and logs it. Meanwhile the
// fiber's other work goes on every tick.
TEST_F(ThreadControlTest, AScriptThatNeverLoadsIsKeptForTheTimeLimitThenReleasedAndDropped)
{
    TempDir dir;
    OpenLog();
    for (bool noResult : {false, true})
    {
        ResetFakeScriptHost();
        FakeScriptHost.answer = [](uint64_t hash) -> uint64_t { return hash == ScriptExistsNative; };
        if (noResult)
            FakeScriptHost.noResult = [](uint64_t hash) { return hash == ScriptLoadedNative; };
        Request("on_demand", 0);
        const uint64_t requested = Platform::TickCount64();
        view.OnTick();
        EXPECT_GE(view.scriptLoadGiveUpTick, requested + ScriptLoadTimeLimit);
        EXPECT_LE(view.scriptLoadGiveUpTick, Platform::TickCount64() + ScriptLoadTimeLimit);
        const uint32_t ticks = 2000;  // half a minute at 60 ticks a second, in no time
        for (uint32_t tick = 1; tick < ticks; tick++)
            view.OnTick();
        EXPECT_TRUE(view.startScriptRequested);
        // Still short of the limit by a second: kept.
        view.scriptLoadGiveUpTick = Platform::TickCount64() + 1000;
        view.OnTick();
        EXPECT_TRUE(view.startScriptRequested);
        EXPECT_EQ(FakeScriptHost.nativeCalls.size(), 2 + ticks + 1);
        // The limit reached.
        view.scriptLoadGiveUpTick = Platform::TickCount64();
        view.pendingKillThreadId = 102;  // a kill while the start waits
        view.OnTick();
        EXPECT_EQ(KilledFakeThreads.size(), noResult ? 2u : 1u);
        EXPECT_EQ(FakeScriptHost.nativeCalls.size(), 2 + ticks + 2 + 1);
        EXPECT_EQ(FakeScriptHost.nativeCalls.back(), ReleaseScriptNative);
        EXPECT_EQ(std::count(FakeScriptHost.nativeCalls.begin(), FakeScriptHost.nativeCalls.end(), StartScriptNative), 0);
        EXPECT_EQ(std::count(FakeScriptHost.nativeCalls.begin(), FakeScriptHost.nativeCalls.end(), ScriptLoadedNative),
                  ticks + 2);
        ExpectIdle();

        // The next request starts afresh.
        FakeScriptHost.nativeCalls.clear();
        Request("on_demand", 0);
        view.OnTick();
        EXPECT_EQ(FakeScriptHost.nativeCalls,
                  (std::vector<uint64_t>{ScriptExistsNative, RequestScriptNative, ScriptLoadedNative}));
        view.startScriptRequested = false;
        view.scriptLoadRequested = false;
    }
    EXPECT_EQ(CloseAndReadLog(), "[ScriptView] Requested script did not load in time; start dropped\r\n"
                                 "[ScriptView] Requested script did not load in time; start dropped\r\n");
}

TEST_F(ThreadControlTest, DroppedRequestsCallOnlyWhatTheyMustAndLeaveTheFieldsEmpty)
{
    struct Case
    {
        const char* name;
        int32_t stackSize;
        bool exists;
        std::vector<uint64_t> calls;
    } cases[] = {
        {"", 100, true, {}},
        {"on_demand", -1, true, {}},
        {"no_such_script", 100, false, {ScriptExistsNative}},
    };
    for (const Case& c : cases)
    {
        ResetFakeScriptHost();
        FakeScriptHost.answer = [&](uint64_t) -> uint64_t { return c.exists; };
        Request(c.name, c.stackSize);
        view.newScriptWindowOpen = true;
        view.OnTick();
        EXPECT_EQ(FakeScriptHost.nativeCalls, c.calls) << c.name;
        ExpectIdle();
    }

    // A stack size of 0 is passed on; without a request nothing happens.
    ResetFakeScriptHost();
    FakeScriptHost.answer = [](uint64_t) -> uint64_t { return 1; };
    Request("on_demand", 0);
    view.OnTick();
    ASSERT_EQ(FakeScriptHost.nativeCalls.size(), 5u);
    EXPECT_EQ(FakeScriptHost.nativeArguments[4], 0u);
    view.OnTick();
    EXPECT_EQ(FakeScriptHost.nativeCalls.size(), 5u);
}

// Threads end while paused (killed, say); the game never gives their ids to
// another thread. Their ids leave the paused list, the others stay in their
// order, and once none is left the update path is back to no lock.
TEST_F(ThreadControlTest, PausedIdsOfEndedThreadsAreDropped)
{
    for (uint32_t id : {101u, 103u, 102u})
        view.PauseThread(id);
    view.OnTick();
    EXPECT_EQ(view.pausedThreadIds, (std::vector<uint32_t>{101, 103, 102}));

    game.threads[3].threadId = 0;    // ended, its slot empty
    game.threads[1].threadId = 900;  // ended, its slot taken by a new thread
    view.OnTick();
    EXPECT_EQ(view.pausedThreadIds, std::vector<uint32_t>{102});
    EXPECT_EQ(view.pausedCount, 1u);

    game.threadArray = nullptr;  // no array to look in: nothing is dropped
    view.OnTick();
    EXPECT_EQ(view.pausedCount, 1u);
    game.threadArray = game.table.data();
    game.threadCount = 2;  // the table shrank below slot 2
    view.OnTick();
    EXPECT_TRUE(view.pausedThreadIds.empty());
    EXPECT_EQ(view.pausedCount, 0u);
}
