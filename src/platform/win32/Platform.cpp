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

int ShowCursorOnThisThread(bool show) { return ShowCursor(show ? TRUE : FALSE); }

bool IsExecutableAddress(const void* address)
{
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery(address, &info, sizeof(info)))
        return false;
    // Protect is undefined for free pages, so the state is tested first. The execute protections
    // are the bits 0x10 to 0x80: PAGE_EXECUTE_READ (0x20) passes, PAGE_READWRITE (0x04) does not,
    // and PAGE_GUARD (0x100) falls outside the mask.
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
    // With a capacity of 0 MultiByteToWideChar writes nothing and returns the size needed, which
    // would pass for success below; a capacity above 0x7FFFFFFF does not fit the int it takes.
    if (capacity == 0 || capacity > 0x7FFFFFFF)
        return false;
    // Length -1 converts the NUL too, so empty text returns 1 and 0 means failure alone.
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, int(capacity)) != 0;
}

bool WideEqualIgnoringCase(const wchar_t* a, const wchar_t* b) { return _wcsicmp(a, b) == 0; }

namespace
{
// Room for the plug-in's own relative paths and more; a longer one is not
// opened.
constexpr size_t WidePathCapacity = 1024;
}

bool ReadFileStamp(const char* path, FileStamp* stamp)
{
    wchar_t wide[WidePathCapacity];
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!Utf8ToWide(path, wide, WidePathCapacity) || !GetFileAttributesExW(wide, GetFileExInfoStandard, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    // The high half is widened before the shift, since a 32-bit value cannot be shifted by 32:
    // halves 1 and 0 give 4294967296 bytes.
    stamp->size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    stamp->modified = uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime;
    return true;
}

std::FILE* OpenFileForReading(const char* path)
{
    wchar_t wide[WidePathCapacity];
    if (!Utf8ToWide(path, wide, WidePathCapacity))
        return nullptr;
    return _wfopen(wide, L"rb");
}
}
