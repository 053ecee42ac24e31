// The "Brackwater" window drawn headless over a fake thread table and clicked
// where Dear ImGui put its widgets: rows and columns, shown times and stack
// sizes, row and button colours, the buttons' disabled states, the "New
// Script" window, a selection that follows its thread, the profile type
// switch, and an empty or unlocated table. Also IsOwnThreadName.
#include <gtest/gtest.h>

#include <cwchar>
#include <utility>

#include "components/OverlayContext.h"
#include "support/FakeGameThreads.h"
#include "support/ImGuiHarness.h"
#include "views/ScriptView.h"

namespace
{
const ImVec4 Red(1, 0, 0, 1), Yellow(1, 1, 0, 1);

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Slots: 0 "main_script", 1 empty, 2 "Brackwater.asi" (the plug-in's own,
// hosted), 3 "control_thread", 4 "worker".
struct ScriptWindowTest : testing::Test
{
    FakeGameThreads game{5};
    OverlayContext overlay;
    ScriptView view{overlay};
    ImGuiHarness imgui;
    std::function<void()> draw = [this] { view.OnDraw(); };

    void SetUp() override
    {
        std::wcscpy(overlay.moduleFileName, L"Brackwater.asi");
        const char* names[] = {"main_script", "", "Brackwater.asi", "control_thread", "worker"};
        for (int i = 0; i < 5; i++)
            game.threads[i].SetName(names[i]);
        game.threads[1].threadId = 0;
        game.AddStack(4, 512);
        game.AddStack(0, 1024);
        game.AddStack(2, 77);  // a host thread's entry is not shown
        game.AddStack(0, 9);   // only the first entry of a thread counts
        imgui.Frame(draw);     // a new window measures itself in its first frame
        imgui.Frame(draw);
    }
    bool Shown(const char* label)
    {
        ImRect rect;
        return imgui.Find(label, &rect);
    }
    // A click, and one more frame that draws what it changed.
    void Press(const char* label)
    {
        ASSERT_TRUE(imgui.Click(label, draw)) << label;
        imgui.Frame(draw);
    }
};
}

TEST_F(ScriptWindowTest, ListsEveryLiveThreadWithTheColumnsSwitchedOn)
{
    std::string text = imgui.FrameText(draw);
    for (const char* name : {"main_script", "Brackwater.asi", "control_thread", "worker"})
        EXPECT_TRUE(Shown(name)) << name;
    EXPECT_TRUE(Contains(text, "| Script Name |"));
    EXPECT_FALSE(Contains(text, "Exec Time |"));
    EXPECT_FALSE(Contains(text, "Stack Size |"));
    EXPECT_FALSE(Shown("Profile Type: Highest Time"));

    Press("Show Stack Sizes: Off");
    text = imgui.FrameText(draw);
    EXPECT_TRUE(Contains(text, "Stack Size |"));
    EXPECT_FALSE(Contains(text, "Exec Time |"));
    EXPECT_TRUE(Contains(text, "main_script | 1024\n"));
    EXPECT_TRUE(Contains(text, "worker | 512\n"));
    EXPECT_FALSE(Contains(text, "77"));  // the plug-in's thread is the host's
    EXPECT_TRUE(Shown("Show Stack Sizes: On"));

    // Times: a thread never timed shows 0 after the first refresh.
    view.OnThreadUpdated(game.table[4], 2500000);  // 2.5 ms
    Press("Show Execution Times: Off");
    text = imgui.FrameText(draw);
    EXPECT_TRUE(Contains(text, "Exec Time |"));
    EXPECT_TRUE(Contains(text, "main_script | 0ms\n"));
    EXPECT_TRUE(Shown("Profile Type: Highest Time"));
    view.nextRefreshTick = 0;  // the next frame refreshes
    text = imgui.FrameText(draw);
    EXPECT_TRUE(Contains(text, "worker | 2.5ms\n| 512\n")) << text;
    view.OnThreadUpdated(game.table[4], 12345678);
    text = imgui.FrameText(draw);
    EXPECT_TRUE(Contains(text, "worker | 2.5ms\n")) << "no refresh before the interval is over";
    view.nextRefreshTick = 0;
    text = imgui.FrameText(draw);
    EXPECT_TRUE(Contains(text, "worker | 12.3457ms\n")) << text;  // six significant digits

    Press("Profile Type: Highest Time");
    EXPECT_EQ(view.profileType, ProfileType::AverageTime);
    Press("Show Execution Times: On");
    EXPECT_FALSE(Shown("Profile Type: Average Time"));
    EXPECT_EQ(view.profileType, ProfileType::AverageTime);  // kept while times are hidden
}

TEST_F(ScriptWindowTest, PauseKillAndTheirColoursAndDisabledStates)
{
    // No thread is selected until a row is clicked: "Pause" and "Kill" are
    // there, disabled, and do nothing; no button moves when a row is selected.
    ImRect pause, kill, start;
    ASSERT_TRUE(imgui.Find("Pause", &pause) && imgui.Find("Kill", &kill) && imgui.Find("Start New Script", &start));
    EXPECT_TRUE(ItemIsShownDisabled("Pause"));
    EXPECT_TRUE(ItemIsShownDisabled("Kill"));
    EXPECT_FALSE(ItemIsShownDisabled("Start New Script"));
    Press("Pause");
    Press("Kill");
    EXPECT_TRUE(view.pausedThreadIds.empty());
    EXPECT_EQ(view.pendingKillThreadId, 0u);
    Press("main_script");
    EXPECT_FALSE(ItemIsShownDisabled("Pause"));
    EXPECT_FALSE(ItemIsShownDisabled("Kill"));
    for (auto [label, before] : {std::pair{"Pause", pause}, {"Kill", kill}, {"Start New Script", start}})
    {
        ImRect now;
        ASSERT_TRUE(imgui.Find(label, &now));
        EXPECT_EQ(now.Min.x, before.Min.x) << label;
        EXPECT_EQ(now.Min.y, before.Min.y) << label;
    }
    Press("Pause");
    EXPECT_EQ(view.pausedThreadIds, std::vector<uint32_t>{100});
    EXPECT_TRUE(ItemHasTextColour("main_script", Yellow));
    EXPECT_TRUE(ItemHasTextColour("Unpause", Yellow));
    EXPECT_TRUE(ItemHasTextColour("Kill", Red));
    Press("Unpause");
    EXPECT_TRUE(view.pausedThreadIds.empty());

    // Paused and kill-pending: red wins; both thread buttons are disabled.
    Press("worker");
    Press("Pause");
    Press("Kill");
    EXPECT_EQ(view.pendingKillThreadId, 104u);
    EXPECT_TRUE(ItemHasTextColour("worker", Red));
    Press("Unpause");
    EXPECT_TRUE(view.IsThreadPaused(104));
    Press("main_script");
    EXPECT_TRUE(ItemIsShownDisabled("Pause"));
    EXPECT_TRUE(ItemIsShownDisabled("Kill"));
    Press("Kill");
    EXPECT_EQ(view.pendingKillThreadId, 104u);
    Press("Pause");
    EXPECT_FALSE(view.IsThreadPaused(100));

    // The plug-in's own thread: never paused, and "Kill" is disabled while
    // another kill is pending, so that the pending one is not lost.
    Press("Brackwater.asi");
    Press("Pause");
    EXPECT_FALSE(view.IsThreadPaused(102));
    Press("Kill");
    EXPECT_EQ(view.pendingKillThreadId, 104u);
    view.pendingKillThreadId = 0;
    imgui.Frame(draw);
    EXPECT_TRUE(ItemIsShownDisabled("Pause"));
    EXPECT_FALSE(ItemIsShownDisabled("Kill"));
    Press("Kill");
    EXPECT_EQ(view.pendingKillThreadId, 102u);
    EXPECT_FALSE(ItemIsShownDisabled("Kill"));
    Press("Pause");
    EXPECT_FALSE(view.IsThreadPaused(102));
}

// Threads end and others take their slots: the buttons act on the thread whose
// row was selected, or on none once it is gone, never on a slot's successor.
TEST_F(ScriptWindowTest, TheSelectionFollowsTheThreadNotItsSlot)
{
    Press("worker");
    game.threads[0].threadId = 0;  // an earlier slot empties: worker stays selected
    imgui.Frame(draw);
    EXPECT_EQ(view.selectedThreadId, 104u);
    std::swap(game.table[2], game.table[4]);  // found wherever its row is
    Press("Pause");
    EXPECT_EQ(view.pausedThreadIds, std::vector<uint32_t>{104});
    Press("Unpause");
    std::swap(game.table[2], game.table[4]);

    // Between two frames worker ends and a new thread takes its slot.
    game.threads[4].threadId = 300;
    game.threads[4].SetName("successor");
    imgui.Frame(draw);
    EXPECT_EQ(view.selectedThreadId, 0u);
    EXPECT_TRUE(ItemIsShownDisabled("Pause"));
    EXPECT_TRUE(ItemIsShownDisabled("Kill"));
    EXPECT_TRUE(Shown("Start New Script"));
    EXPECT_TRUE(Shown("Show Execution Times: Off"));
    imgui.Frame(draw);  // nothing is selected again by itself
    EXPECT_TRUE(ItemIsShownDisabled("Kill"));
    Press("successor");
    Press("Kill");
    EXPECT_EQ(view.pendingKillThreadId, 300u);
    view.pendingKillThreadId = 0;

    for (bool located : {true, false})
    {
        game.threadCount = 0;
        if (!located)
            LocatedGlobals.scriptThreadTable = {};
        imgui.Frame(draw);
        EXPECT_FALSE(Shown("main_script"));
        EXPECT_TRUE(ItemIsShownDisabled("Pause"));
        EXPECT_TRUE(ItemIsShownDisabled("Kill"));
        EXPECT_FALSE(ItemIsShownDisabled("Start New Script"));
    }
    LocatedGlobals.scriptStackTable.count = nullptr;  // no stack-size switch without the stack table
    imgui.Frame(draw);
    EXPECT_FALSE(Shown("Show Stack Sizes: Off"));
}

// What the old rule gathered counts for nothing after a switch by the
// button: the average does not start from the highest so far, nor the highest
// from the running sum.
TEST_F(ScriptWindowTest, SwitchingTheProfileTypeLeavesWhatTheOldRuleGathered)
{
    rage::scrThread* worker = game.table[4];
    Press("Show Execution Times: Off");
    view.OnThreadUpdated(worker, 4000000);
    Press("Profile Type: Highest Time");
    EXPECT_EQ(view.profileType, ProfileType::AverageTime);
    view.OnThreadUpdated(worker, 1000000);
    view.OnThreadUpdated(worker, 3000000);
    view.nextRefreshTick = 0;
    std::string text = imgui.FrameText(draw);
    EXPECT_TRUE(Contains(text, "worker | 2ms\n")) << text;

    view.OnThreadUpdated(worker, 5000000);
    view.OnThreadUpdated(worker, 6000000);
    Press("Profile Type: Average Time");
    view.OnThreadUpdated(worker, 2000000);
    view.nextRefreshTick = 0;
    text = imgui.FrameText(draw);
    EXPECT_TRUE(Contains(text, "worker | 2ms\n")) << text;
}

TEST_F(ScriptWindowTest, NewScriptWindowCancelAndStart)
{
    Press("Start New Script");
    EXPECT_TRUE(view.newScriptWindowOpen);
    EXPECT_TRUE(ItemIsShownDisabled("Start New Script"));
    Press("Start New Script");  // disabled while open
    Press("Script Name");
    for (char c : std::string("on_demand"))
        ImGui::GetIO().AddInputCharacter(c);
    imgui.Frame(draw);
    view.newScriptStackSize = 300;
    Press("Cancel");
    EXPECT_FALSE(view.newScriptWindowOpen);
    EXPECT_EQ(view.newScriptName[0], 0);
    EXPECT_EQ(view.newScriptStackSize, 0);
    EXPECT_FALSE(view.newScriptWindowOpen);

    Press("Start New Script");
    Press("Script Name");
    for (char c : std::string("on_demand"))
        ImGui::GetIO().AddInputCharacter(c);
    imgui.Frame(draw);
    view.newScriptStackSize = 2048;  // typed digits: the game tests
    Press("Start");
    EXPECT_TRUE(view.startScriptRequested);
    EXPECT_FALSE(view.newScriptWindowOpen);
    EXPECT_STREQ(view.newScriptName, "on_demand");
    EXPECT_EQ(view.newScriptStackSize, 2048);
    Press("Start New Script");  // disabled while requested
    EXPECT_FALSE(view.newScriptWindowOpen);
}

TEST_F(ScriptWindowTest, WindowSizesAndFlags)
{
    ImGuiWindow* window = ImGui::FindWindowByName("Brackwater");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Size.x, 500.0f);
    EXPECT_EQ(window->Size.y, 700.0f);
    EXPECT_EQ(window->Flags & ImGuiWindowFlags_NoCollapse, ImGuiWindowFlags_NoCollapse);
    ImGui::SetWindowSize("Brackwater", ImVec2(100, 100));
    imgui.Frame(draw);
    EXPECT_EQ(window->Size.x, 400.0f);  // the minimum size holds
    EXPECT_EQ(window->Size.y, 500.0f);

    Press("Start New Script");
    ImGuiWindow* newScript = ImGui::FindWindowByName("New Script");
    ASSERT_NE(newScript, nullptr);
    EXPECT_EQ(newScript->Size.x, 400.0f);
    EXPECT_EQ(newScript->Size.y, 100.0f);
}

TEST(IsOwnThreadName, ComparesWithThePluginsFileNameInAnyCase)
{
    const wchar_t* const moduleFileName = L"Brackwater.asi";
    struct
    {
        const char* name;
        bool own;
    } cases[] = {
        {"Brackwater.asi", true},
        {"BRACKWATER.ASI", true},
        {"brackwater.asi", true},
        {"Brackwater.asi ", false},
        {"Brackwater", false},
        {"", false},
        {"Brackwater.as\xC3\xA9", false},  // valid UTF-8, another name
        {"Brackwater.asi\xFF", false},     // not UTF-8
        {"\xC0\xAF", false},              // an overlong form
        {"Brack\xE2\x82", false},         // cut in the middle of a character
    };
    for (auto c : cases)
        EXPECT_EQ(IsOwnThreadName(c.name, moduleFileName), c.own) << c.name;
    EXPECT_TRUE(IsOwnThreadName("Br\xC3\xA4" "ckwater.asi", L"Br\u00E4ckwater.asi"));
}
