// SavingText: the label that stands in for a save button while a save runs.
// See RecordingFiles.h.
#include "views/RecordingFiles.h"

#include <imgui.h>
#include <imgui_internal.h>

// The default font has no glyph at U+2026 (it would draw its fallback glyph)
// but an ellipsis at 0x85.
std::string SavingText()
{
    ImFont* font = ImGui::GetFont();
    if (font->FindGlyphNoFallback(0x2026) || font->EllipsisChar == ImWchar(-1))
        return "Saving…";
    char ellipsis[5];
    return std::string("Saving") + ImTextCharToUtf8(ellipsis, font->EllipsisChar);
}
