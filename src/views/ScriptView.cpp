#include "views/ScriptView.h"

#include <cstring>

ScriptView::ScriptView()
{
    enabled = true;
}

bool IsHostedThreadName(const char* name)
{
    return std::strcmp(name, "control_thread") == 0 || std::strstr(name, ".asi") != nullptr;
}
