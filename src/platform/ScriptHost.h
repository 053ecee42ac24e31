// The script host interface: the seven functions that the plug-in calls in the
// script host (the loader library "ScriptHookV.dll" that loads it into the game).
//
// platform/win32/ScriptHost.cpp forwards them to the host's exports; a native
// test links its own definitions in their place to stand in for the host.
//
//   scriptRegister    loader's thread, at process attach: the host later runs
//                     `main` on its own script fiber, once per game tick between
//                     scriptWait calls, and may restart it from the beginning.
//   scriptUnregister  loader's thread, at process detach.
//   scriptWait        script fiber; always 0: resume at the next game tick.
//   nativeInit        script fiber; starts a call of the native with this hash.
//   nativePush64      script fiber; one argument, in push order (an integer,
//                     zero-extended, or the address of a NUL-terminated name).
//   nativeCall        script fiber; runs the native and returns the address of
//                     its result (read as a 32-bit integer or float, or ignored).
//   getGameVersion    a number that grows with newer game builds.
#pragma once

#include <cstdint>

namespace ScriptHost
{
using ScriptMainFunction = void (*)();

void     scriptRegister(void* module, ScriptMainFunction main);
void     scriptUnregister(void* module);
void     scriptWait(uint32_t milliseconds);
void     nativeInit(uint64_t hash);
void     nativePush64(uint64_t value);
uint64_t* nativeCall();
int      getGameVersion();
}
