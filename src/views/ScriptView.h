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

// True for a thread that belongs to the script host or one of its plug-ins: the
// name is exactly "control_thread" or contains ".asi" (case-sensitive).
bool IsHostedThreadName(const char* name);
