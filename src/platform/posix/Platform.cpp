// The platform layer for the native build (Linux), used by the unit tests of
// the portable core. There is no game window here.
#include "platform/Platform.h"
#include "platform/Utf8.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>

#include <sys/stat.h>

namespace Platform
{
int64_t ReadPerformanceCounter()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t PerformanceFrequency() { return 1000000000; }

uint64_t TickCount64()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

// Looks the address up in /proc/self/maps.
bool IsExecutableAddress(const void* address)
{
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps)
        return false;
    uintptr_t wanted = reinterpret_cast<uintptr_t>(address);
    bool executable = false;
    char line[512];
    while (std::fgets(line, sizeof(line), maps))
    {
        unsigned long low, high;
        char rights[8];
        if (std::sscanf(line, "%lx-%lx %7s", &low, &high, rights) == 3 && wanted >= low && wanted < high)
        {
            executable = rights[2] == 'x';
            break;
        }
    }
    std::fclose(maps);
    return executable;
}

// Each thread's count, as Windows keeps one per thread.
int ShowCursorOnThisThread(bool show)
{
    thread_local int count = 0;
    return show ? ++count : --count;
}

bool WindowWidth(void*, int32_t*) { return false; }

// Strict as Windows' MB_ERR_INVALID_CHARS (Utf8.h), so that the native tests
// see the same verdicts. wchar_t holds a whole code point here.
bool Utf8ToWide(const char* text, wchar_t* out, size_t capacity)
{
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    const size_t size = std::strlen(text);
    size_t written = 0;
    for (size_t i = 0;;)
    {
        if (written == capacity)
            return false;
        if (i == size)
        {
            out[written] = L'\0';
            return true;
        }
        uint32_t point;
        const size_t length = Utf8::DecodeAt(in, size, i, &point);
        if (length == 0)
            return false;
        out[written++] = wchar_t(point);
        i += length;
    }
}

bool WideEqualIgnoringCase(const wchar_t* a, const wchar_t* b) { return wcscasecmp(a, b) == 0; }

bool ReadFileStamp(const char* path, FileStamp* stamp)
{
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    stamp->size = uint64_t(info.st_size);
    stamp->modified = uint64_t(info.st_mtim.tv_sec) * 1000000000 + uint64_t(info.st_mtim.tv_nsec);
    return true;
}

// Linux file names are bytes; UTF-8 is taken as it is.
std::FILE* OpenFileForReading(const char* path) { return std::fopen(path, "rb"); }
}
