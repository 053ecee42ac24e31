// The "Components" window, drawn headless and clicked where Dear ImGui put its
// buttons.
#include <gtest/gtest.h>

#include "Memory/Hwnd.h"
#include "components/ComponentView.h"
#include "components/OverlayContext.h"
#include "main/OverlayViews.h"
#include "support/ImGuiHarness.h"

namespace
{
// The button text colours expected for an enabled and a disabled view.
const ImVec4 Green(0, 1, 0, 1), Red(1, 0, 0, 1);
}

TEST(ComponentsWindow, ButtonsShowEachViewsStateAndAClickFlipsIt)
{
    ImGuiHarness imgui;
    OverlayContext overlay;
    ComponentView view;
    CreateViews(view, overlay);
    // Captures by reference, so each frame, including those drawn for a click, works on the same
    // view.
    auto draw = [&] { view.OnDraw(); };
    imgui.Frame(draw);  // a new window measures itself in its first frame
    imgui.Frame(draw);

    EXPECT_TRUE(ItemHasTextColour("Brackwater", Green));
    EXPECT_TRUE(ItemHasTextColour("Record View", Red));
    EXPECT_TRUE(ItemHasTextColour("Options", Red));
    EXPECT_TRUE(ItemHasTextColour("Frame View", Red));
    // rect is only an output for the lookup that has to fail.
    ImRect rect, options, frameView;
    ASSERT_TRUE(imgui.Find("Options", &options));
    ASSERT_TRUE(imgui.Find("Frame View", &frameView));
    EXPECT_GT(frameView.Min.y, options.Min.y);  // after "Options"
    EXPECT_FALSE(imgui.Find("Components", &rect));  // no button for itself

    ASSERT_TRUE(imgui.Click("Brackwater", draw));
    EXPECT_FALSE(view.entries[0].component->enabled);
    // The click has already flipped the flag, but the colour is read only after the button has
    // been drawn again.
    imgui.Frame(draw);
    EXPECT_TRUE(ItemHasTextColour("Brackwater", Red));

    ASSERT_TRUE(imgui.Click("Options", draw));
    EXPECT_TRUE(view.entries[2].component->enabled);
    ASSERT_TRUE(imgui.Click("Brackwater", draw));
    EXPECT_TRUE(view.entries[0].component->enabled);
    // Record View was never clicked, so a click must reach its own entry alone.
    EXPECT_FALSE(view.entries[1].component->enabled);
    ASSERT_TRUE(imgui.Click("Frame View", draw));
    EXPECT_TRUE(view.entries[3].component->enabled);
}

TEST(ComponentsWindow, FirstPlacedAtTheWindowsMiddleAndNeitherResizableNorCollapsible)
{
    // Two values show that the position follows windowHalfWidth and isn't a constant.
    for (float half : {0.0f, 640.0f})
    {
        // Set before the first frame, because the window takes its position from it only once.
        GameProcess.windowHalfWidth = half;
        // Each pass needs a window not yet placed; one kept from the pass before would still stand
        // at 5, 6.
        ImGuiHarness imgui;
        ComponentView view;
        imgui.Frame([&] { view.OnDraw(); });
        ImGuiWindow* window = ImGui::FindWindowByName("Components");
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->Pos.x, half);
        EXPECT_EQ(window->Pos.y, 100.0f);
        // Masking with both flags and comparing with both fails if either is missing.
        EXPECT_EQ(window->Flags & (ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse),
                  ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);

        // Once only: a moved window stays where the user put it.
        ImGui::SetWindowPos("Components", ImVec2(5, 6));
        imgui.Frame([&] { view.OnDraw(); });
        EXPECT_EQ(window->Pos.x, 5.0f);
    }
    // GameProcess is global, so the value is put back for the tests that follow.
    GameProcess.windowHalfWidth = 0;
}
