// The overlay frame around each Present and ResizeBuffers: initialisation on
// the first frame, then the visible, just-hidden and hidden frame states.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <imgui.h>

#include "Lib/fwTimer.h"
#include "components/Component.h"
#include "log/Log.h"
#include "main/Overlay.h"
#include "main/OverlayState.h"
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
    }
};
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
