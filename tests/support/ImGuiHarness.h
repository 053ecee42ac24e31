// A headless Dear ImGui for tests of the views: a context with a built font
// atlas and a display size, frames run without any renderer, and the widgets of
// the last frame found by their label through the test-engine hooks, so that a
// test clicks a button where Dear ImGui really put it.
#pragma once

#include <functional>
#include <imgui.h>
#include <imgui_internal.h>
#include <string>

struct ImGuiHarness
{
    ImGuiHarness();   // creates and makes current a context
    ~ImGuiHarness();  // destroys it

    // One frame: NewFrame, draw(), Render.
    void Frame(const std::function<void()>& draw);

    // One frame like Frame, returning the text that Dear ImGui rendered in the
    // first window that draw() ends (labels and texts, through Dear ImGui's
    // own text log), in drawing order. Collapsing headers and tree nodes down to
    // `autoOpenDepth` are drawn open for the log (Dear ImGui's default when -1);
    // 0 leaves them as they are.
    std::string FrameText(const std::function<void()>& draw, int autoOpenDepth = -1);

    // The rectangle of the item labelled `label` in the last frame; false when
    // no such item was drawn.
    bool Find(const std::string& label, ImRect* rect) const;

    // The rectangle of the item with this id in the last frame (for items that
    // Dear ImGui adds without a label: invisible buttons, table headers).
    bool FindId(ImGuiID id, ImRect* rect) const;

    // Moves the mouse onto the item and clicks it (press in one frame, release
    // in the next), drawing with draw() in each frame. False if not found.
    bool Click(const std::string& label, const std::function<void()>& draw);
    // The same at a point of the screen.
    void ClickAt(ImVec2 point, const std::function<void()>& draw);

    ImGuiContext* context;  // made current by the constructor
};

// True when the item labelled `label` was added in the last frame with exactly
// this text colour (the colour in effect then, recorded by the test-engine
// hooks).
bool ItemHasTextColour(const std::string& label, ImVec4 colour);

// True when the item labelled `label` was added in the last frame disabled
// (the disabled item flag set) and dimmed, as ImGui::BeginDisabled draws it.
bool ItemIsShownDisabled(const std::string& label);
