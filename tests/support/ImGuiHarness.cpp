// A headless Dear ImGui for tests. See ImGuiHarness.h.
#include "support/ImGuiHarness.h"

#include <map>

namespace
{
// What an item looked like when it was submitted; later style changes in the same frame don't
// alter it.
struct ItemRecord
{
    ImRect rect;
    ImVec4 textColour;
    bool   shownDisabled;  // the disabled item flag, drawn dimmed
};
// Both maps hold the latest frame only. Dear ImGui reports an item's rectangle by id first and its
// label afterwards, so the label map is filled from the id map.
std::map<ImGuiID, ItemRecord> itemsById;
std::map<std::string, ItemRecord> itemsByLabel;
}

// --- Dear ImGui's test-engine hooks ---------------------------------------------

void ImGuiTestEngineHook_ItemAdd(ImGuiContext* ctx, const ImRect& bb, ImGuiID id)
{
    const bool disabled = (ctx->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
    // BeginDisabled sets the flag and also multiplies the alpha, for example 1.0 x 0.6 = 0.6. An
    // item with the flag alone keeps alpha 1.0 and doesn't count as shown disabled. The colour is
    // stored without the alpha.
    itemsById[id] = {bb, ctx->Style.Colors[ImGuiCol_Text], disabled && ctx->Style.Alpha < 1.0f};
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext*, ImGuiID id, const char* label, ImGuiItemStatusFlags)
{
    auto it = itemsById.find(id);
    // When two items share a label, the later one replaces the earlier.
    if (it != itemsById.end() && label)
        itemsByLabel[label] = it->second;
}

void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) { return nullptr; }

// --- The harness ------------------------------------------------------------------

ImGuiHarness::ImGuiHarness()
{
    context = ImGui::CreateContext();
    // Without this flag Dear ImGui doesn't call the item hooks and both maps stay empty.
    context->TestEngineHookItems = true;
    ImGuiIO& io = ImGui::GetIO();
    // No settings file, so window positions don't carry over between runs.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280, 800);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels;
    int width, height;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

ImGuiHarness::~ImGuiHarness()
{
    ImGui::DestroyContext(context);
    itemsById.clear();
    itemsByLabel.clear();
}

void ImGuiHarness::Frame(const std::function<void()>& draw)
{
    // Cleared before drawing, so an item that is no longer drawn can't be found.
    itemsById.clear();
    itemsByLabel.clear();
    ImGui::NewFrame();
    draw();
    ImGui::Render();
}

// Dear ImGui's log ends with the first window that ends, and a log to the
// clipboard hands its text to the clipboard function then.
std::string ImGuiHarness::FrameText(const std::function<void()>& draw, int autoOpenDepth)
{
    // Static because the clipboard function is a plain function pointer, so its lambda can't
    // capture a local.
    static std::string captured;
    captured.clear();
    ImGuiIO& io = ImGui::GetIO();
    io.SetClipboardTextFn = [](void*, const char* text) { captured += text; };
    Frame([&] {
        ImGui::LogToClipboard(autoOpenDepth);
        draw();
        // Does nothing if a window's end has already closed the log.
        ImGui::LogFinish();
    });
    return captured;
}

bool ImGuiHarness::Find(const std::string& label, ImRect* rect) const
{
    auto it = itemsByLabel.find(label);
    if (it == itemsByLabel.end())
        return false;
    *rect = it->second.rect;
    return true;
}

bool ImGuiHarness::FindId(ImGuiID id, ImRect* rect) const
{
    auto it = itemsById.find(id);
    if (it == itemsById.end())
        return false;
    *rect = it->second.rect;
    return true;
}

bool ImGuiHarness::Click(const std::string& label, const std::function<void()>& draw)
{
    ImRect rect;
    if (!Find(label, &rect))
        return false;
    // The rectangle is a copy, since the first frame of the click clears the maps. It comes from
    // the previous frame, so the label must have been drawn there.
    ClickAt(rect.GetCenter(), draw);
    return true;
}

void ImGuiHarness::ClickAt(ImVec2 point, const std::function<void()>& draw)
{
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = point;
    Frame(draw);  // hover
    // Press and release each get a frame, because Dear ImGui compares the button with the frame
    // before; an ordinary button reports its click on the release.
    io.MouseDown[0] = true;
    Frame(draw);
    io.MouseDown[0] = false;
    Frame(draw);
}

bool ItemHasTextColour(const std::string& label, ImVec4 colour)
{
    auto it = itemsByLabel.find(label);
    if (it == itemsByLabel.end())
        return false;
    const ImVec4& found = it->second.textColour;
    // Exact comparison: pass the very colour that was pushed, not a recomputed one.
    return found.x == colour.x && found.y == colour.y && found.z == colour.z && found.w == colour.w;
}

bool ItemIsShownDisabled(const std::string& label)
{
    auto it = itemsByLabel.find(label);
    return it != itemsByLabel.end() && it->second.shownDisabled;
}
