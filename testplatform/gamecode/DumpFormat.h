// DumpFormat: the two writers of the state dump's records, shared by the game's
// code (Game::DumpState) and the game program (its window, render and host
// records). A record is a type and key=value fields, one line; addresses are
// 0x and upper-case hex.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace DumpFormat
{
// Appends one printf-formatted record line.
inline void Line(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void Line(std::string& out, const char* format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    out += buffer;
    out += '\n';
}

inline std::string Hex(uintptr_t value)
{
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(value));
    return buffer;
}
}
