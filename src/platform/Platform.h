// The platform layer: the few operating-system services that the portable core
// needs, behind plain functions. platform/win32 implements them with the Windows
// API for the plug-in; platform/posix implements them for the native build and
// its unit tests. Nothing above this layer includes windows.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cpuid.h>
#include <x86intrin.h>

namespace Platform
{
// High-resolution counter (QueryPerformanceCounter) and its ticks per second.
int64_t ReadPerformanceCounter();
int64_t PerformanceFrequency();

// The processor's time-stamp counter (RDTSC), and whether it is invariant:
// runs at one rate in every power state and on every core (CPUID 0x80000007,
// EDX bit 8).
inline uint64_t ReadTimeStampCounter() { return __rdtsc(); }
inline bool HasInvariantTsc()
{
    unsigned eax, ebx, ecx, edx;
    return __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) && (edx & (1u << 8));
}

// Milliseconds since start-up (GetTickCount64).
uint64_t TickCount64();

// True when the address lies in committed memory with any execute right.
// A failed query counts as not executable.
bool IsExecutableAddress(const void* address);

// Width of a window's rectangle in pixels (right - left); false when the window
// rectangle cannot be read (a null or stale handle).
bool WindowWidth(void* window, int32_t* width);

// Converts NUL-terminated UTF-8 text into `out` as wide characters (UTF-16 on
// Windows), with the NUL; false, with `out` unspecified, when the text is not
// valid UTF-8 or does not fit in `capacity` wide characters.
bool Utf8ToWide(const char* text, wchar_t* out, size_t capacity);

// The C runtime's case-insensitive wide-string comparison: true when equal.
bool WideEqualIgnoringCase(const wchar_t* a, const wchar_t* b);
}
