// The platform layer for the native build (Linux), used by the unit tests of
// the portable core. There is no game window here.
#include "platform/Platform.h"

#include <cstdio>
#include <cstring>
#include <ctime>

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

bool WindowWidth(void*, int32_t*) { return false; }
}
