// ScriptMain: start-up once, restart after a complete start-up, and the main
// loop's ticks and control blocking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Lib/Natives.h"
#include "Lib/fwTimer.h"
#include "components/Component.h"
#include "log/Log.h"
#include "main/ScriptMain.h"
#include "main/Startup.h"
#include "support/CurrentOverlay.h"
#include "support/FakeScriptHost.h"
#include "support/LogFile.h"
#include "support/TempDir.h"

// The start-up steps around the start-up functions, as this test sees them.
static std::vector<std::string> calls;
void StartHookEngine() { calls.push_back("hook engine"); }
void HookGameAndCompleteStartup() { calls.push_back("game hooks"); }
void DetachShutdown(bool) {}

namespace
{
struct StopLoop
{
};

struct CountingComponent : Component
{
    int ticks = 0;
    void OnTick() override { ticks++; }
};

// Runs ScriptMain until the host has waited `ticks` times.
void RunScriptMain(int ticks)
{
    FakeScriptHost.onWait = [ticks] {
        if (FakeScriptHost.waits > ticks)
            throw StopLoop();
    };
    EXPECT_THROW(ScriptMain(), StopLoop);
}

struct ScriptMainTest : testing::Test
{
    TempDir dir;
    ScopedOverlayContext overlay;
    OverlayFlags& state = overlay.context.state;
    GameOptionFlags& options = overlay.context.options;
    void SetUp() override
    {
        ResetFakeScriptHost();
        calls.clear();
        startupComplete = false;
        StartupInitializers.Append([] { calls.push_back("locator 1"); });
        StartupInitializers.Append([] { calls.push_back("locator 2"); });
        OpenLog();
    }
    void TearDown() override
    {
        CloseLog();
        StartupInitializers.Release();
        startupComplete = false;
    }
};
}

TEST_F(ScriptMainTest, RunsTheStartupInOrderAndAgainOnARestartWhileIncomplete)
{
    RunScriptMain(1);
    RunScriptMain(1);
    std::vector<std::string> once = {"hook engine", "locator 1", "locator 2", "game hooks"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(calls, twice);
}

TEST_F(ScriptMainTest, ARestartAfterACompleteStartupOnlyLogsIt)
{
    startupComplete = true;
    RunScriptMain(1);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(CloseAndReadLog(), "[Main] Script thread has restarted\r\n");
}

TEST_F(ScriptMainTest, NothingHappensPerTickBeforeDearImGuiIsReady)
{
    CountingComponent component;
    state.visible = true;
    const uint32_t frame = overlay.context.gameFrameIndex.load();
    RunScriptMain(5);
    EXPECT_EQ(component.ticks, 0);
    EXPECT_TRUE(FakeScriptHost.nativeCalls.empty());
    // Except the game frame's boundary, which the frame view needs from load.
    EXPECT_EQ(overlay.context.gameFrameIndex.load() - frame, 5u);
}

TEST_F(ScriptMainTest, TicksEveryComponentAndBlocksControlsOnlyWhileVisibleWithAnOptionOn)
{
    // "Pause Game" acts only with a located user-pause flag: without it the
    // window has no button for it, and "Block Keyboard Inputs: Off" must
    // leave the controls free.
    uint8_t userPause = 0;
    struct Case
    {
        bool visible, pauseGame, blockInputs, pauseFlagLocated, blocked;
    } cases[] = {
        {false, true, true, true, false},
        {true, true, true, true, true},
        {true, true, false, true, true},
        {true, false, true, true, true},
        {true, false, false, true, false},
        {true, true, false, false, false},
        {true, true, true, false, true},
    };
    for (const Case& c : cases)
    {
        ResetFakeScriptHost();
        LocatedGlobals.userPauseFlag = c.pauseFlagLocated ? &userPause : nullptr;
        CountingComponent component;  // disabled: ticked all the same
        state.imguiReady = true;
        state.visible = c.visible;
        options.pauseGame = c.pauseGame;
        options.blockKeyboardInputs = c.blockInputs;
        RunScriptMain(3);
        EXPECT_EQ(component.ticks, 3);
        std::vector<uint64_t> expected;
        if (c.blocked)
            expected.assign(3, DisableAllControlActionsNative);
        EXPECT_EQ(FakeScriptHost.nativeCalls, expected)
            << c.visible << c.pauseGame << c.blockInputs << c.pauseFlagLocated;
        EXPECT_EQ(FakeScriptHost.nativeArguments, std::vector<uint64_t>(expected.size(), 0));
    }
    LocatedGlobals.userPauseFlag = nullptr;
}
