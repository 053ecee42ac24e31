// ComponentView: owns the views and draws the "Components" window.
#include "components/ComponentView.h"

#include <imgui.h>

#include "Memory/Hwnd.h"

ComponentView::ComponentView() { enabled = true; }

void ComponentView::Add(const char* title, std::unique_ptr<Component> component)
{
    // A failed allocation propagates and deletes the component.
    entries.push_back({title, std::move(component)});
}

ComponentView::~ComponentView()
{
    // Front to back, each view through its virtual destructor.
    for (ComponentEntry& entry : entries)
        entry.component.reset();
    entries.clear();
    entries.shrink_to_fit();
}

// The "Components" window: first placed at the game window's horizontal middle,
// 100 pixels from the top; neither resizable nor collapsible, no close button.
// Each button shows its view's title in green (on) or red (off); a click flips
// the view from the next frame.
void ComponentView::OnDraw()
{
    const ImVec4 on(0.0f, 1.0f, 0.0f, 1.0f);
    const ImVec4 off(1.0f, 0.0f, 0.0f, 1.0f);

    ImGui::SetNextWindowPos(ImVec2(GameProcess.windowHalfWidth, 100.0f), ImGuiCond_Once, ImVec2(0.0f, 0.0f));
    ImGui::Begin("Components", nullptr, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
    for (ComponentEntry& entry : entries)
    {
        Component& view = *entry.component;
        ImGui::PushStyleColor(ImGuiCol_Text, view.enabled ? on : off);
        if (ImGui::Button(entry.title, ImVec2(0.0f, 0.0f)))
            view.enabled = !view.enabled;
        ImGui::PopStyleColor(1);
    }
    ImGui::End();
}
