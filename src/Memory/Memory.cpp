// The pattern scanner. See Memory.h.
#include "Memory/Memory.h"

#include <string>

#include "log/Log.h"

uintptr_t GameModuleBase;
uintptr_t GameModuleEnd;

CompiledPattern ParsePattern(std::string_view text)
{
    CompiledPattern pattern;
    std::string rest(text);
    size_t space;
    while ((space = rest.find(' ')) != std::string::npos)
    {
        std::string token = rest.substr(0, space);
        if (token == "?" || token == "??")
            pattern.push_back(-1);
        else
            pattern.push_back(std::stoi(token, nullptr, 16));
        rest.erase(0, space + 1);
    }
    pattern.push_back(std::stoi(rest, nullptr, 16));
    return pattern;
}

const uint8_t* ScanForPatternSimple(const uint8_t* begin, const uint8_t* end, const CompiledPattern& pattern)
{
    const size_t n = pattern.size();
    if (n == 0 || size_t(end - begin) < n)
        return nullptr;
    for (const uint8_t* p = begin; p + n <= end; p++)
    {
        size_t k = 0;
        while (k < n && (pattern[k] == -1 || pattern[k] == p[k]))
            k++;
        if (k == n)
            return p;
    }
    return nullptr;
}

const uint8_t* ScanForPattern(const uint8_t* begin, const uint8_t* end, const CompiledPattern& pattern)
{
    return ScanForPatternSimple(begin, end, pattern);
}

MemoryHandle FindPattern(std::string_view text)
{
    CompiledPattern pattern = ParsePattern(text);
    const uint8_t* match = ScanForPattern(reinterpret_cast<const uint8_t*>(GameModuleBase),
                                          reinterpret_cast<const uint8_t*>(GameModuleEnd), pattern);
    if (!match)
    {
        std::string message = "Couldn't find pattern \"";
        message += text;
        message += '"';
        LogLine("Memory", message);
        return MemoryHandle();
    }
    return MemoryHandle(reinterpret_cast<uintptr_t>(match));
}
