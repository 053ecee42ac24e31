// The overlay frame around each Present and ResizeBuffers: initialisation on
// the first frame, then the visible, just-hidden and hidden frame states.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

#include <imgui.h>

#include "Lib/fwTimer.h"
#include "components/Component.h"
#include "log/Log.h"
#include "main/Overlay.h"
#include "main/OverlayGate.h"
#include "main/OverlayState.h"
#include "main/WndProcDetour.h"
#include "support/OverlayFlags.h"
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
    uint8_t pauseFlag = 7;
    void* swapChain = reinterpret_cast<void*>(0x1234);

    void SetUp() override
    {
        ResetFakeOverlayBackend();
        ResetOverlayFlags();
        UserPauseFlag = &pauseFlag;
        OpenLog();
    }
    void TearDown() override
    {
        CloseLog();
        ResetFakeOverlayBackend();
        ResetOverlayFlags();
        UserPauseFlag = nullptr;
        OverlayGate.closed = false;
    }
};

intptr_t GameWindowProcedure(void*, uint32_t message, uintptr_t, intptr_t) { return intptr_t(message) + 1; }
}

TEST_F(OverlayFrameTest, FirstFrameInitialisesDearImGuiAndDrawsNothing)
{
    DrawCounter component;
    component.enabled = true;
    OverlayState.visible = true;  // even if visible already
    OverlayBeforePresent(swapChain);
    EXPECT_TRUE(OverlayState.imguiReady);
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
    EXPECT_FALSE(OverlayState.imguiReady);
    FakeOverlayBackend.failInitialize = false;
    OverlayBeforePresent(swapChain);
    EXPECT_TRUE(OverlayState.imguiReady);
}

TEST_F(OverlayFrameTest, VisibleJustHiddenAndHiddenFrames)
{
    DrawCounter enabled, disabled;
    enabled.enabled = true;
    OverlayBeforePresent(swapChain);  // initialise
    FakeOverlayBackend.calls.clear();

    // Visible: the pause flag follows the option every frame, the cursor is shown
    // every frame, and only enabled components draw.
    OverlayState.visible = true;
    OverlayState.visibilityChanged = true;
    OverlayBeforePresent(swapChain);
    EXPECT_FALSE(OverlayState.visibilityChanged);
    EXPECT_EQ(pauseFlag, 1);
    GameOptions.pauseGame = false;
    OverlayBeforePresent(swapChain);
    EXPECT_EQ(pauseFlag, 0);
    EXPECT_EQ(enabled.draws, 2);
    EXPECT_EQ(disabled.draws, 0);
    EXPECT_EQ(FakeOverlayBackend.calls, (Calls{"cursor on", "newFrame", "render", "cursor on", "newFrame", "render"}));

    // Just hidden: the flag is cleared and the cursor hidden, once.
    FakeOverlayBackend.calls.clear();
    pauseFlag = 1;
    OverlayState.visible = false;
    OverlayState.visibilityChanged = true;
    OverlayBeforePresent(swapChain);
    OverlayBeforePresent(swapChain);
    EXPECT_EQ(pauseFlag, 0);
    EXPECT_EQ(FakeOverlayBackend.calls, Calls{"cursor off"});
    EXPECT_EQ(enabled.draws, 2);

    // Hidden: a pause the game sets itself stays.
    pauseFlag = 1;
    OverlayBeforePresent(swapChain);
    EXPECT_EQ(pauseFlag, 1);
    EXPECT_EQ(FakeOverlayBackend.calls, Calls{"cursor off"});
}

TEST_F(OverlayFrameTest, WithoutAPauseFlagTheFramesStillRun)
{
    UserPauseFlag = nullptr;
    DrawCounter component;
    component.enabled = true;
    OverlayBeforePresent(swapChain);
    OverlayState.visible = true;
    OverlayBeforePresent(swapChain);
    OverlayState.visible = false;
    OverlayState.visibilityChanged = true;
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
    OverlayState.visible = true;
    OverlayState.visibilityChanged = true;
    FakeOverlayBackend.calls.clear();
    ImGuiIO& io = ImGui::GetIO();
    const int frames = ImGui::GetFrameCount();

    ASSERT_TRUE(CloseOverlayGate());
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
    EXPECT_EQ(OverlayGate.inside.load(), 0);
}

TEST_F(OverlayFrameTest, ClosingTheGateWaitsForTheDetourInside)
{
    ASSERT_TRUE(EnterOverlayGate());
    std::atomic<bool> closed{false}, none{false};
    std::thread loader([&] {
        none = CloseOverlayGate();
        closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed) << "the gate closed over a detour inside";
    EXPECT_FALSE(EnterOverlayGate()) << "a detour got in after the gate began to close";
    LeaveOverlayGate();
    loader.join();
    EXPECT_TRUE(none);
}

TEST_F(OverlayFrameTest, AnOverlayShutDownWhileVisibleLeavesTheGameUnpaused)
{
    for (bool visible : {false, true})
    {
        pauseFlag = 1;
        OverlayState.visible = visible;
        ReleaseGameFromOverlay();
        EXPECT_EQ(pauseFlag, visible ? 0 : 1) << visible;  // a pause of the game's own stays
    }
}
