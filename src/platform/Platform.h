// The platform layer: the few operating-system services that the portable core
// needs, behind plain functions. platform/win32 implements them with the Windows
// API for the plug-in; platform/posix implements them for the native build and
// its unit tests. Nothing above this layer includes windows.h.
#pragma once

#include <cstdint>

namespace Platform
{
// High-resolution counter (QueryPerformanceCounter) and its ticks per second.
int64_t ReadPerformanceCounter();
int64_t PerformanceFrequency();

// Milliseconds since start-up (GetTickCount64).
uint64_t TickCount64();

// True when the address lies in committed memory with any execute right.
// A failed query counts as not executable.
bool IsExecutableAddress(const void* address);

// Width of a window's rectangle in pixels (right - left); false when the window
// rectangle cannot be read (a null or stale handle).
bool WindowWidth(void* window, int32_t* width);
}
