// RecordFilter: the Record View's filter box. A text matches when it holds the
// box's text, ASCII letters in any case; an empty box matches every text.
// Render thread (the window), no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct RecordFilter
{
    static constexpr size_t Capacity = 64;  // the box's bytes, its terminating zero included
    char text[Capacity] = {};

    bool Empty() const { return text[0] == '\0'; }
    bool Matches(std::string_view candidate) const;
    // A key as the window writes it, "0x" and upper-case hexadecimal digits
    // (KeyText), matched without making the string.
    bool MatchesKey(uint32_t key) const;
};
