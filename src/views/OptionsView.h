// OptionsView: the "Options" window with the two game-side options. Hidden from
// load. Its window is built on this class; until then it draws nothing.
#pragma once

#include "components/Component.h"

class OptionsView : public Component
{
};
