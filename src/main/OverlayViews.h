// The overlay's views, built by the library at load and handed to the
// Components window.
#pragma once

class ComponentView;
struct OverlayContext;

// Builds the views in registry order and adds them to `components`:
// ScriptView ("Brackwater"), RecordView ("Record View"), OptionsView
// ("Options"), FrameView ("Frame View"). Each registers itself (its Component
// part) before its own members are built. A failed allocation propagates; out
// of the library's static initialisation it ends the game's process
// (std::terminate).
void CreateViews(ComponentView& components, OverlayContext& overlay);
