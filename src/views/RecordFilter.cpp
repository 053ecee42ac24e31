// The Record View's filter box. See RecordFilter.h.
#include "views/RecordFilter.h"

#include <cstring>

// ASCII only, whatever the locale; other bytes must match exactly.
static char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool RecordFilter::Matches(std::string_view candidate) const
{
    // Bounded, so text without a terminating zero is not read past the array.
    const size_t length = strnlen(text, Capacity);
    if (length == 0)
        return true;
    if (length > candidate.size())
        return false;
    for (size_t at = 0; at + length <= candidate.size(); at++)
    {
        size_t i = 0;
        while (i < length && Lower(candidate[at + i]) == Lower(text[i]))
            i++;
        if (i == length)
            return true;
    }
    return false;
}

bool RecordFilter::MatchesKey(uint32_t key) const
{
    // No terminating zero: the view below carries the length.
    char written[2 + 8];
    size_t digits = 0;
    char reversed[8];
    // Lowest digit first: 0x1A3 gives '3', 'A', '1', reversed below. Key 0 still runs once and
    // becomes "0x0".
    do
    {
        reversed[digits++] = "0123456789ABCDEF"[key & 0xF];
        key >>= 4;
    } while (key != 0);
    written[0] = '0';
    written[1] = 'x';
    for (size_t i = 0; i < digits; i++)
        written[2 + i] = reversed[digits - 1 - i];
    return Matches(std::string_view(written, 2 + digits));
}
