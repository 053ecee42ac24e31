// The log line of one hook installation, for every code that installs one.
#pragma once

#include <string>
#include <string_view>

#include "hook/HookEngine.h"
#include "log/Log.h"

// After the hook's enable (CreateAndEnableHook or EnableHook): "Hooked <name>"
// when its jump is in place (written by it, or before it: HookAlreadyOn), else
// "Couldn't hook <name>: <status>". Tagged with the installing source's name.
inline void LogHookOutcome(std::string_view tag, std::string_view name, HookStatus enable)
{
    if (HookEngine::HookIsOn(enable))
        LogLine(tag, "Hooked " + std::string(name));
    else
        LogLine(tag, "Couldn't hook " + std::string(name) + ": " + HookStatusName(enable));
}
