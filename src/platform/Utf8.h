// Utf8: the one strict UTF-8 decoder of the plug-in, for the names files'
// text (views/RoutineNames) and the native build's stand-in for Windows'
// UTF-8 conversion (posix/Platform.cpp). Strict as Windows'
// MB_ERR_INVALID_CHARS is: no overlong forms, no surrogates, nothing past
// U+10FFFF. Header only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Utf8
{
// The code point whose sequence begins at text[i] of `size` bytes: its
// length in bytes (1 to 4), with the point in *point; 0 when no valid
// sequence begins there (a sequence cut short by the end among them).
inline size_t DecodeAt(const unsigned char* text, size_t size, size_t i, uint32_t* point)
{
    if (i >= size)
        return 0;
    const uint32_t lead = text[i];
    size_t more;
    uint32_t value, least;
    if (lead < 0x80)
        more = 0, value = lead, least = 0;
    else if ((lead & 0xE0) == 0xC0)
        more = 1, value = lead & 0x1F, least = 0x80;
    else if ((lead & 0xF0) == 0xE0)
        more = 2, value = lead & 0x0F, least = 0x800;
    else if ((lead & 0xF8) == 0xF0)
        more = 3, value = lead & 0x07, least = 0x10000;
    else
        return 0;
    if (more >= size - i)
        return 0;
    for (size_t k = 1; k <= more; k++)
    {
        const uint32_t next = text[i + k];
        if ((next & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *point = value;
    return more + 1;
}
}
