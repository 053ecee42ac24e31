// InertScriptHost: the script-host functions for a Windows program that links
// the plug-in's core with the simulated game's code but runs no script fiber.
// Nothing is registered, waited for or called; getGameVersion answers
// InertGameVersion. Include it in exactly one source file of the program.
#pragma once

#include <cstdint>

#include "platform/ScriptHost.h"

inline int InertGameVersion = 90;

namespace ScriptHost
{
void scriptRegister(void*, ScriptMainFunction) {}
void scriptUnregister(void*) {}
void scriptWait(uint32_t) {}
void nativeInit(uint64_t) {}
void nativePush64(uint64_t) {}
uint64_t* nativeCall()
{
    static uint64_t result[4];
    return result;
}
int getGameVersion() { return InertGameVersion; }
}
