// The platform layer: the few operating-system services that the portable core
// needs, behind plain functions. platform/win32 implements them with the Windows
// API for the plug-in; platform/posix implements them for the native build and
// its unit tests. Nothing above this layer includes windows.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// Raises (show) or lowers the calling thread's cursor display count
// (ShowCursor); the cursor is drawn while the count of the thread that owns
// the window under it is 0 or more. Returns the new count.
int ShowCursorOnThisThread(bool show);

// Width of a window's rectangle in pixels (right - left); false when the window
// rectangle cannot be read (a null or stale handle).
bool WindowWidth(void* window, int32_t* width);

// Converts NUL-terminated UTF-8 text into `out` as wide characters (UTF-16 on
// Windows), with the NUL; false, with `out` unspecified, when the text is not
// valid UTF-8 or does not fit in `capacity` wide characters.
bool Utf8ToWide(const char* text, wchar_t* out, size_t capacity);

// The C runtime's case-insensitive wide-string comparison: true when equal.
bool WideEqualIgnoringCase(const wchar_t* a, const wchar_t* b);

// A file's size and last-write time as the file system keeps them. The time is
// in the system's own unit (100 ns on Windows, 1 ns here) and is only compared
// for equality: a file whose stamp moved has changed.
struct FileStamp
{
    uint64_t size = 0;
    uint64_t modified = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at a UTF-8 path (relative ones from the
// working directory); false when there is none there (nothing, a folder, or a
// path that cannot be converted).
bool ReadFileStamp(const char* path, FileStamp* stamp);

// Opens the file at a UTF-8 path for reading bytes ("rb"; on Windows through
// its wide-character name, so that any name the path can hold opens); null
// when it cannot be opened.
std::FILE* OpenFileForReading(const char* path);
}
