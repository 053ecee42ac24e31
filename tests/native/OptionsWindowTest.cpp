// The "Options" window drawn headless: which switches it shows with and
// without a located user-pause flag, and what a press changes.
#include <gtest/gtest.h>

#include "Lib/fwTimer.h"
#include "components/OverlayContext.h"
#include "support/ImGuiHarness.h"
#include "views/OptionsView.h"

namespace
{
// Calls OnDraw directly, so the window is drawn although its enabled flag is false. Shown returns
// the text of one frame and Press clicks a label through the same draw function; the tests then
// check the text against the option fields in overlay, which the view changes.
struct OptionsWindowTest : testing::Test
{
    uint8_t pauseFlag = 0;
    OverlayContext overlay;
    OptionsView view{overlay};
    ImGuiHarness imgui;
    std::function<void()> draw = [this] { view.OnDraw(); };

    void SetUp() override { LocatedGlobals.userPauseFlag = &pauseFlag; }
    // LocatedGlobals outlives the fixture, so a pointer left here would dangle once pauseFlag is
    // gone.
    void TearDown() override { LocatedGlobals.userPauseFlag = nullptr; }
    std::string Shown()
    {
        std::string text = imgui.FrameText(draw);
        // Without a newline, npos + 1 wraps to 0 and the whole text is returned.
        return text.substr(text.find('\n') + 1);  // after the title
    }
    // The label includes the current state, so name the switch as it reads before the click. A
    // failed ASSERT_TRUE leaves only this function; the test goes on.
    void Press(const char* label) { ASSERT_TRUE(imgui.Click(label, draw)) << label; }
};
}

TEST_F(OptionsWindowTest, PauseGameHidesTheKeyboardSwitchWhileOn)
{
    EXPECT_FALSE(view.enabled);  // switched on from the Components window
    EXPECT_EQ(Shown(), "[ Pause Game: On ]\n");
    Press("Pause Game: On");
    EXPECT_FALSE(overlay.options.pauseGame);
    EXPECT_EQ(Shown(), "[ Pause Game: Off ] [ Block Keyboard Inputs: On ]\n");
    Press("Block Keyboard Inputs: On");
    EXPECT_FALSE(overlay.options.blockKeyboardInputs);
    EXPECT_EQ(Shown(), "[ Pause Game: Off ] [ Block Keyboard Inputs: Off ]\n");
    Press("Pause Game: Off");
    EXPECT_EQ(Shown(), "[ Pause Game: On ]\n");
    EXPECT_FALSE(overlay.options.blockKeyboardInputs);  // kept meanwhile
    EXPECT_EQ(pauseFlag, 0);                         // the window never writes the game's flag

    ImGuiWindow* window = ImGui::FindWindowByName("Options");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Size.x, 325.0f);
    EXPECT_EQ(window->Size.y, 55.0f);
    // Masked, so other flags may be set as well.
    EXPECT_EQ(window->Flags & (ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse),
              ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
}

TEST_F(OptionsWindowTest, WithoutAUserPauseFlagOnlyTheKeyboardSwitch)
{
    LocatedGlobals.userPauseFlag = nullptr;
    EXPECT_EQ(Shown(), "[ Block Keyboard Inputs: On ]\n");
    Press("Block Keyboard Inputs: On");
    EXPECT_EQ(Shown(), "[ Block Keyboard Inputs: Off ]\n");
    // Still on, yet the keyboard switch was shown: without a flag, pauseGame does not hide it.
    EXPECT_TRUE(overlay.options.pauseGame);
}
