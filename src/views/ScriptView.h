// ScriptView: the script list ("Brackwater" window) with per-thread execution
// times, stack sizes and thread control. Shown from load.
//
// Its thread profile store, table window and thread control are built on this
// class; until they are, it behaves as the Component defaults.
#pragma once

#include "components/Component.h"

class ScriptView : public Component
{
public:
    ScriptView();
};
