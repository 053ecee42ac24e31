// The platform layer on Windows.
#include "platform/Platform.h"

#include <windows.h>

namespace Platform
{
int64_t ReadPerformanceCounter()
{
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return value.QuadPart;
}

int64_t PerformanceFrequency()
{
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return value.QuadPart;
}

uint64_t TickCount64() { return GetTickCount64(); }

bool IsExecutableAddress(const void* address)
{
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery(address, &info, sizeof(info)))
        return false;
    return info.State == MEM_COMMIT && (info.Protect & 0xF0) != 0;
}

bool WindowWidth(void* window, int32_t* width)
{
    RECT rect;
    if (!GetWindowRect(static_cast<HWND>(window), &rect))
        return false;
    *width = rect.right - rect.left;
    return true;
}
}
