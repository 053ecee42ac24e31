// OptionsView: the "Options" window with the two game-side options, "Pause
// Game" and "Block Keyboard Inputs". It only sets GameOptions; the overlay
// frame and the script main loop act on them. Hidden from load.
#pragma once

#include "components/Component.h"

class OptionsView : public Component
{
public:
    void OnDraw() override;
};
