// The script view's thread control on the script fiber: a pending kill carried
// out through the thread's own kill method, and a new script started through
// the natives in their order, against the script-host stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/FakeGameThreads.h"
#include "support/FakeScriptHost.h"
#include "views/ScriptView.h"

namespace
{
struct ThreadControlTest : testing::Test
{
    FakeGameThreads game{4};
    ScriptView view;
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
    ScriptThreadTable = {};
    view.pendingKillThreadId = 100;
    view.OnTick();
    EXPECT_EQ(view.pendingKillThreadId, 0u);

    // No pending id: an empty slot (id 0) is never killed.
    game.threads[1].threadId = 0;
    ScriptThreadTable = {game.table.data(), &game.threadCount};
    game.threadCount = 4;
    view.OnTick();
    EXPECT_EQ(KilledFakeThreads.size(), 1u);
}

TEST_F(ThreadControlTest, StartCallsTheNativesInOrderAndWaitsAFrameBetweenLoadTests)
{
    int loadedAfter = 3;  // the third loaded test says yes
    FakeScriptHost.answer = [&](uint64_t hash) -> uint64_t {
        if (hash == ScriptLoadedNative)
            return --loadedAfter == 0;
        return hash == ScriptExistsNative ? 0xFFFFFFFF00000001 : 0;  // only the low 32 bits count
    };
    std::vector<int> waitsAtCall;
    FakeScriptHost.onWait = [&] { waitsAtCall.push_back(int(FakeScriptHost.nativeCalls.size())); };
    Request("on_demand", 1024);
    view.OnTick();

    EXPECT_EQ(FakeScriptHost.nativeCalls,
              (std::vector<uint64_t>{ScriptExistsNative, RequestScriptNative, ScriptLoadedNative, ScriptLoadedNative,
                                     ScriptLoadedNative, StartScriptNative, ReleaseScriptNative}));
    const uint64_t name = reinterpret_cast<uintptr_t>(view.newScriptName);
    EXPECT_EQ(FakeScriptHost.nativeArguments,
              (std::vector<uint64_t>{name, name, name, name, name, name, 1024, name}));
    EXPECT_EQ(waitsAtCall, (std::vector<int>{3, 4}));  // one frame after each "not yet"
    ExpectIdle();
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
