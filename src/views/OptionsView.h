// OptionsView: the "Options" window with the two game-side options, "Pause
// Game" and "Block Keyboard Inputs". It only sets the overlay context's
// options; the overlay frame and the script main loop act on them. Hidden from
// load.
#pragma once

#include "components/Component.h"
#include "components/OverlayContext.h"

class OptionsView : public Component
{
public:
    explicit OptionsView(OverlayContext& overlay) : overlay(overlay) {}
    void OnDraw() override;

private:
    OverlayContext& overlay;
};
