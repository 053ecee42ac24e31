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

bool Utf8ToWide(const char* text, wchar_t* out, size_t capacity)
{
    if (capacity == 0 || capacity > 0x7FFFFFFF)
        return false;
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, int(capacity)) != 0;
}

bool WideEqualIgnoringCase(const wchar_t* a, const wchar_t* b) { return _wcsicmp(a, b) == 0; }
}
