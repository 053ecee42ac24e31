// The overlay frame around each Present and ResizeBuffers: initialisation on
// the first frame, then the visible, just-hidden and hidden frame states.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

#include <imgui.h>

#include "Lib/fwTimer.h"
#include "components/Component.h"
#include "log/Log.h"
#include "main/Overlay.h"
#include "main/WndProcDetour.h"
#include "platform/SpinLock.h"
#include "support/CurrentOverlay.h"
#include "support/FakeOverlayBackend.h"
#include "support/LogFile.h"
#include "support/TempDir.h"

using Calls = std::vector<std::string>;

namespace
{
struct DrawCounter : Component
{
    int draws = 0;
    void OnDraw() override { draws++; }
};

struct OverlayFrameTest : testing::Test
{
    TempDir dir;
    ScopedOverlayContext overlay;
    uint8_t pauseFlag = 7;
    void* swapChain = reinterpret_cast<void*>(0x1234);

    void SetUp() override
    {
        ResetFakeOverlayBackend();
        OverlayPrepare();  // as the start-up does
        LocatedGlobals.userPauseFlag = &pauseFlag;
        OpenLog();
    }
    void TearDown() override
    {
        CloseLog();
        ResetFakeOverlayBackend();
        LocatedGlobals.userPauseFlag = nullptr;
    }

    // The current context's flags and gate (a case may make a fresh context current).
    static OverlayFlags& State() { return CurrentOverlay->state; }
    static GameOptionFlags& Options() { return CurrentOverlay->options; }
    static OverlayGateState& Gate() { return CurrentOverlay->gate; }
};

intptr_t GameWindowProcedure(void*, uint32_t message, uintptr_t, intptr_t) { return intptr_t(message) + 1; }
}

TEST_F(OverlayFrameTest, FirstFrameInitialisesDearImGuiAndDrawsNothing)
{
    DrawCounter component;
    component.enabled = true;
    State().visible = true;  // even if visible already
    OverlayBeforePresent(swapChain);
    EXPECT_TRUE(State().imguiReady);
    EXPECT_EQ(FakeOverlayBackend.calls, Calls{"initialize"});
    EXPECT_EQ(component.draws, 0);
    EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
    EXPECT_EQ(pauseFlag, 7);
    EXPECT_EQ(CloseAndReadLog(), "[Main] Not saving Dear ImGui settings\r\n[Main] Dear ImGui initialized!\r\n");
}

TEST_F(OverlayFrameTest, AFailedInitialisationIsTriedAgainNextFrame)
{
    FakeOverlayBackend.failInitialize = true;
    OverlayBeforePresent(swapChain);
    EXPECT_FALSE(State().imguiReady);
    FakeOverlayBackend.failInitialize = false;
    OverlayBeforePresent(swapChain);
    EXPECT_TRUE(State().imguiReady);
}

TEST_F(OverlayFrameTest, VisibleJustHiddenAndHiddenFrames)
{
    DrawCounter enabled, disabled;
    enabled.enabled = true;
    OverlayBeforePresent(swapChain);  // initialise
    FakeOverlayBackend.calls.clear();

    // Visible: the pause flag follows the option every frame, and only enabled
    // components draw.
    State().visible = true;
    State().visibilityChanged = true;
    OverlayBeforePresent(swapChain);
    EXPECT_FALSE(State().visibilityChanged);
    EXPECT_EQ(pauseFlag, 1);
    Options().pauseGame = false;
    OverlayBeforePresent(swapChain);
    EXPECT_EQ(pauseFlag, 0);
    EXPECT_EQ(enabled.draws, 2);
    EXPECT_EQ(disabled.draws, 0);
    EXPECT_EQ(FakeOverlayBackend.calls, (Calls{"newFrame", "render", "newFrame", "render"}));

    // Just hidden: the flag is cleared, once.
    FakeOverlayBackend.calls.clear();
    pauseFlag = 1;
    State().visible = false;
    State().visibilityChanged = true;
    OverlayBeforePresent(swapChain);
    OverlayBeforePresent(swapChain);
    EXPECT_EQ(pauseFlag, 0);
    EXPECT_EQ(FakeOverlayBackend.calls, Calls{});
    EXPECT_EQ(enabled.draws, 2);

    // Hidden: a pause the game sets itself stays.
    pauseFlag = 1;
    OverlayBeforePresent(swapChain);
    EXPECT_EQ(pauseFlag, 1);
    EXPECT_EQ(FakeOverlayBackend.calls, Calls{});
}

TEST_F(OverlayFrameTest, WithoutAPauseFlagTheFramesStillRun)
{
    LocatedGlobals.userPauseFlag = nullptr;
    DrawCounter component;
    component.enabled = true;
    OverlayBeforePresent(swapChain);
    State().visible = true;
    OverlayBeforePresent(swapChain);
    State().visible = false;
    State().visibilityChanged = true;
    OverlayBeforePresent(swapChain);
    EXPECT_EQ(component.draws, 1);
    EXPECT_EQ(pauseFlag, 7);
}

TEST_F(OverlayFrameTest, ResizeRebuildsDeviceObjectsOnlyOnceDearImGuiIsUp)
{
    OverlayBeforeResize();
    OverlayAfterResize();
    EXPECT_TRUE(FakeOverlayBackend.calls.empty());
    OverlayBeforePresent(swapChain);
    FakeOverlayBackend.calls.clear();
    OverlayBeforeResize();
    OverlayAfterResize();
    EXPECT_EQ(FakeOverlayBackend.calls, (Calls{"invalidate", "create"}));
}

TEST_F(OverlayFrameTest, AClosedGateKeepsTheDetoursOutOfDearImGui)
{
    DrawCounter component;
    component.enabled = true;
    OverlayBeforePresent(swapChain);  // Dear ImGui up
    State().visible = true;
    State().visibilityChanged = true;
    FakeOverlayBackend.calls.clear();
    ImGuiIO& io = ImGui::GetIO();
    const int frames = ImGui::GetFrameCount();

    CloseOverlayGate(Gate());
    // The frame path, a resize and window messages with the overlay visible.
    OverlayBeforePresent(swapChain);
    OverlayBeforeResize();
    OverlayAfterResize();
    WndProcTrampoline = GameWindowProcedure;
    for (uint32_t message : {0x100u /* WM_KEYDOWN */, 0x102u /* WM_CHAR */, 0x201u /* WM_LBUTTONDOWN */})
        EXPECT_EQ(WndProcDetour(nullptr, message, 'A', 0), intptr_t(message) + 1);

    EXPECT_EQ(FakeOverlayBackend.calls, Calls{});
    EXPECT_EQ(ImGui::GetFrameCount(), frames);
    EXPECT_EQ(component.draws, 0);
    EXPECT_FALSE(io.KeysDown['A']);
    EXPECT_FALSE(io.MouseDown[0]);
    EXPECT_EQ(io.InputQueueCharacters.Size, 0);
    EXPECT_EQ(pauseFlag, 7);
    EXPECT_EQ(Gate().inside.load(), 0);
}

TEST_F(OverlayFrameTest, ClosingTheGateWaitsForTheDetourInside)
{
    ASSERT_TRUE(EnterOverlayGate(Gate()));
    std::atomic<bool> closed{false};
    std::thread loader([&] {
        CloseOverlayGate(Gate());
        closed = true;
    });
    // From the loader's first store on, no detour gets in. The pause after it
    // only gives a close that does not wait the time to return; a close that
    // waits is not hurried by it.
    for (uint32_t attempt = 0; !Gate().closed.load(); attempt++)
        WaitStep(attempt);
    if (EnterOverlayGate(Gate()))
    {
        ADD_FAILURE() << "a detour got in after the gate began to close";
        LeaveOverlayGate(Gate());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed) << "the gate closed over a detour inside";
    LeaveOverlayGate(Gate());
    loader.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(Gate().inside.load(), 0);
}

// Dear ImGui comes up in a frame only when the start-up prepared it
// (OverlayPrepare): what needs a library load is never made in a frame, which
// an unload holding the loader lock may be waiting for. Preparing twice (a
// second start-up) makes nothing again.
TEST_F(OverlayFrameTest, AFrameBringsDearImGuiUpOnlyWhenTheStartUpPreparedIt)
{
    ResetFakeOverlayBackend();
    ScopedOverlayContext fresh;
    for (int frame = 0; frame < 3; frame++)
        OverlayBeforePresent(swapChain);
    EXPECT_FALSE(State().imguiReady);
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
    EXPECT_EQ(FakeOverlayBackend.calls, Calls{});

    OverlayPrepare();
    ImGuiContext* prepared = ImGui::GetCurrentContext();
    ASSERT_NE(prepared, nullptr);
    OverlayPrepare();
    EXPECT_EQ(ImGui::GetCurrentContext(), prepared);
    OverlayBeforePresent(swapChain);
    EXPECT_TRUE(State().imguiReady);
    EXPECT_EQ(FakeOverlayBackend.calls, Calls{"initialize"});
}

// The overlay is opened (pausing the game) and then left in one of these
// states when the unload comes; the shutdown releases only a pause that the
// overlay set.
TEST_F(OverlayFrameTest, TheUnloadReleasesAPauseThatTheOverlaySet)
{
    struct Case
    {
        const char* state;
        bool        closed;         // Ctrl+O closed the overlay before the unload
        bool        hideFrameRan;   // and a frame came after that
        bool        pauseOption;    // the context's options.pauseGame
        bool        gamePausesItself;  // the game stored 1 after the overlay's last frame
        uint8_t     expected;
    };
    const Case cases[] = {
        {"visible", false, false, true, false, 0},
        {"closed, hide still pending", true, false, true, false, 0},
        {"closed and hidden, the game's own pause", true, true, true, true, 1},
        {"visible with Pause Game off, the game's own pause", false, false, false, true, 1},
    };
    for (const Case& c : cases)
    {
        ResetFakeOverlayBackend();
        ScopedOverlayContext fresh;
        OverlayPrepare();
        pauseFlag = 0;
        Options().pauseGame = c.pauseOption;
        OverlayBeforePresent(swapChain);  // initialise
        State().visible = true;
        State().visibilityChanged = true;
        OverlayBeforePresent(swapChain);
        if (c.closed)
        {
            State().visible = false;
            State().visibilityChanged = true;
        }
        if (c.hideFrameRan)
            OverlayBeforePresent(swapChain);
        if (c.gamePausesItself)
            pauseFlag = 1;
        ReleaseGameFromOverlay();
        EXPECT_EQ(pauseFlag, c.expected) << c.state;
    }
}

// The frame's shutdown, after the swap-chain entries are back: the gate is
// closed, the game released and the back-end shut down, once Dear ImGui is up;
// no later frame reaches the back-end. At process exit only the gate is
// marked closed: the back-end and the game are left to the exit.
TEST_F(OverlayFrameTest, TheFramesShutdownClosesTheGateAndShutsTheBackEndDown)
{
    struct Case
    {
        const char* name;
        bool imguiUp, processExiting;
        Calls calls;
        uint8_t pauseFlag;
    } cases[] = {
        {"Dear ImGui up", true, false, {"shutdown"}, 0},
        {"before the first frame", false, false, {"shutdown"}, 0},
        {"process exit", true, true, {}, 1},
    };
    for (const Case& c : cases)
    {
        ResetFakeOverlayBackend();
        ScopedOverlayContext fresh;
        OverlayPrepare();
        if (c.imguiUp)
        {
            OverlayBeforePresent(swapChain);
            State().visible = true;
            OverlayBeforePresent(swapChain);  // pauses the game
        }
        else
        {
            State().pausedGame = true;  // as a frame of an earlier start-up left it
        }
        pauseFlag = 1;
        FakeOverlayBackend.calls.clear();
        OverlayFrameShutdown(c.processExiting);
        EXPECT_EQ(FakeOverlayBackend.calls, c.calls) << c.name;
        EXPECT_EQ(pauseFlag, c.pauseFlag) << c.name;
        EXPECT_TRUE(Gate().closed.load()) << c.name;
        FakeOverlayBackend.calls.clear();
        OverlayBeforePresent(swapChain);
        OverlayBeforeResize();
        EXPECT_EQ(FakeOverlayBackend.calls, Calls{}) << c.name;
    }
}
