// DetourScope: the count of threads inside the plug-in's detours and handlers,
// so that an unload waits for them to leave before the library's code goes.
//
// Every function that a game thread reaches through a hook, a patched method
// table or an exception handler opens a DetourScope as its first statement and
// makes every call out of the plug-in inside it. The unload (main/win32/Startup.cpp)
// switches the hooks off, then waits until, at one moment of every other
// thread, the count is zero and no instruction pointer lies in the plug-in's
// image (the few instructions of a detour before its scope opened or after it
// closed): HookEngine::DetoursLeft. Only then are the trampolines freed; the
// loader unmaps the code after that.
//
// Threads: the game's update thread (ThreadUpdateDetour, the routine tracer),
// the window's thread (WndProcDetour) and the render thread (PresentDetour,
// ResizeBuffersDetour) count in and out; the loader's thread waits.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/SpinLock.h"

// Threads between the entry and the exit of a detour or handler.
inline constinit std::atomic<int32_t> DetoursInFlight{0};

struct DetourScope
{
    DetourScope() { DetoursInFlight.fetch_add(1, std::memory_order_seq_cst); }
    ~DetourScope() { DetoursInFlight.fetch_sub(1, std::memory_order_seq_cst); }
    DetourScope(const DetourScope&) = delete;
    DetourScope& operator=(const DetourScope&) = delete;
};

// How long the unload waits for the threads inside before it logs that it is
// still waiting (it waits on: their code must stay until they have left):
// far longer than any one script update or frame. The unload's waits are
// WaitAtUnload (platform/SpinLock.h) with this bound.
inline constexpr uint32_t DetourWaitMilliseconds = 2000;
