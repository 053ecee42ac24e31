// The pattern scanner: ParsePattern, the two scans and FindPattern. See Memory.h.
//
// [SECTION] Parsing
// [SECTION] Byte frequencies of machine code
// [SECTION] Scanning
// [SECTION] FindPattern
//
// How the fast scan works: of the pattern's byte tokens it takes the two whose
// values are rarest in x86-64 code (the anchors) and tests only those two bytes
// at each position, sixteen positions at a time with SSE2. A position that
// passes both is checked against the whole pattern. Positions are tried in
// increasing order, so the first full match is the lowest, as in the simple
// scan. With two rare anchors only about one position in a few thousand needs
// the full check, so the scan runs at close to the speed of reading memory.
#include "Memory/Memory.h"

#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "log/Log.h"

uintptr_t GameModuleBase;
uintptr_t GameModuleEnd;

//-----------------------------------------------------------------------------
// [SECTION] Parsing
//-----------------------------------------------------------------------------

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
    // The last token is always read as a byte: a trailing wildcard throws.
    pattern.push_back(std::stoi(rest, nullptr, 16));
    return pattern;
}

//-----------------------------------------------------------------------------
// [SECTION] Byte frequencies of machine code
//-----------------------------------------------------------------------------

namespace
{
// How often each byte value occurs in x86-64 machine code, per 65,536 bytes:
// counted over 20 MB of the code sections of compiled Windows DLLs and Linux
// libraries. Only the order matters; it picks the anchors. 00 (displacements,
// immediates), 48 (REX.W), FF, 89, 8B and 24 (the SIB byte of [rsp+...]) are
// the usual suspects. A compiler that pads with CC makes CC more common than
// here; no pattern of the plug-in contains CC.
constexpr uint16_t CodeByteFrequency[256] = {
    9096, 1140,  386,  368,  386,  514,  158,  175,  579,  141,  114,   95,  123,  277,  110, 1910,  // 00
     534,  183,   66,   74,  101,  285,   55,   59,  241,   42,   38,   37,   50,   53,   53,  570,  // 10
     419,   34,   39,   31, 2127,  136,   29,   30,  317,  136,   30,   61,   47,   48,  126,   34,  // 20
     320,  315,   27,   42,   48,   81,   32,   31,  228,  380,   36,   67,   70,   78,   31,   41,  // 30
     403,  720,   64,  178,  939,  289,   96,   87, 5208,  535,   42,   58, 1292,  205,   47,   41,  // 40
     278,   47,   35,  168,  243,  154,  122,  106,  130,   34,   29,  186,  152,  162,  137,  113,  // 50
     164,   26,   35,   65,  101,   78,  585,   29,  108,   35,   29,   37,  105,   35,   66,   95,  // 60
     244,   30,   55,   54,  533,  277,   42,   44,  111,   34,   28,   58,  176,   65,   57,   71,  // 70
     315,  141,   47,  833,  956,  835,   50,   57,  141, 2755,   23, 1919,  111, 1285,   41,   36,  // 80
     459,   35,   28,   45,  147,   55,   30,   29,   74,   28,   24,   26,   59,   40,   27,   26,  // 90
     100,   28,   24,   31,   51,   46,   51,   26,   89,   30,   36,   33,   56,   33,   27,   36,  // A0
     101,   31,   27,   34,   64,   53,  147,   84,  188,  159,  149,   51,  126,  102,   81,   52,  // B0
     578,  195,  156,  397,  243,  117,  199,  457,  110,  149,   61,   57,  112,   43,   55,   48,  // C0
     164,   74,  182,   65,   42,   56,   66,   62,  129,  122,  103,   87,   39,   46,   62,  133,  // D0
     154,   67,   73,   42,   61,   44,   63,   85, 1063,  519,   90,  202,  171,   89,   79,  155,  // E0
     156,  115,  108,  138,   55,   61,  241,  134,  226,  136,  183,  137,  155,  206,  344, 3695,  // F0
};

//-----------------------------------------------------------------------------
// [SECTION] Scanning
//-----------------------------------------------------------------------------

// What the fast scan needs to know about a pattern, worked out once per scan
// on the stack (the scan allocates nothing).
struct ScanPlan
{
    enum Kind
    {
        NeverMatches,   // empty, or an entry that no byte can equal (below -1, above 255)
        AnyPosition,    // wildcards only: the first position that fits matches
        Anchored,       // at least one byte token: anchors below
    };
    Kind    kind = NeverMatches;
    size_t  firstOffset = 0, secondOffset = 0;  // anchor positions in the pattern;
    uint8_t firstValue = 0, secondValue = 0;    // equal when only one byte token
};

ScanPlan PlanScan(const CompiledPattern& pattern)
{
    ScanPlan plan;
    if (pattern.empty())
        return plan;
    size_t first = SIZE_MAX, second = SIZE_MAX;
    for (size_t k = 0; k < pattern.size(); k++)
    {
        const int32_t entry = pattern[k];
        if (entry == -1)
            continue;
        if (entry < -1 || entry > 255)
            return plan;   // NeverMatches
        const uint16_t frequency = CodeByteFrequency[entry];
        if (first == SIZE_MAX || frequency < CodeByteFrequency[pattern[first]])
        {
            second = first;
            first = k;
        }
        else if (second == SIZE_MAX || frequency < CodeByteFrequency[pattern[second]])
            second = k;
    }
    if (first == SIZE_MAX)
    {
        plan.kind = ScanPlan::AnyPosition;
        return plan;
    }
    if (second == SIZE_MAX)
        second = first;
    plan.kind = ScanPlan::Anchored;
    plan.firstOffset = first;
    plan.firstValue = uint8_t(pattern[first]);
    plan.secondOffset = second;
    plan.secondValue = uint8_t(pattern[second]);
    return plan;
}

// The whole pattern at p. Entries are known to be -1 or 0..255 here.
inline bool MatchesAt(const uint8_t* p, const int32_t* pattern, size_t n)
{
    for (size_t k = 0; k < n; k++)
        if (pattern[k] != -1 && pattern[k] != p[k])
            return false;
    return true;
}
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
    const size_t n = pattern.size();
    if (n == 0 || end < begin || size_t(end - begin) < n)
        return nullptr;
    const ScanPlan plan = PlanScan(pattern);
    if (plan.kind == ScanPlan::NeverMatches)
        return nullptr;
    if (plan.kind == ScanPlan::AnyPosition)
        return begin;

    // Candidate starts are begin .. begin + positions - 1; a match there lies
    // wholly inside the range.
    const size_t positions = size_t(end - begin) - n + 1;
    const uint8_t* const first = begin + plan.firstOffset;
    const uint8_t* const second = begin + plan.secondOffset;
    const int32_t* const entries = pattern.data();
    size_t i = 0;

#if defined(__SSE2__)
    // Sixteen candidates per step. The loads read first[i .. i+15] and
    // second[i .. i+15]; with i + 15 < positions and both offsets below n, the
    // last byte read is below end, so no byte outside the range is touched.
    const __m128i firstWanted = _mm_set1_epi8(char(plan.firstValue));
    const __m128i secondWanted = _mm_set1_epi8(char(plan.secondValue));
    for (; positions - i >= 16; i += 16)
    {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + i));
        unsigned hits = unsigned(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(a, firstWanted), _mm_cmpeq_epi8(b, secondWanted))));
        while (hits)   // lowest candidate first
        {
            const size_t candidate = i + size_t(__builtin_ctz(hits));
            if (MatchesAt(begin + candidate, entries, n))
                return begin + candidate;
            hits &= hits - 1;
        }
    }
#endif

    // The last fewer-than-sixteen candidates (or all of them without SSE2).
    for (; i < positions; i++)
        if (first[i] == plan.firstValue && second[i] == plan.secondValue && MatchesAt(begin + i, entries, n))
            return begin + i;
    return nullptr;
}

//-----------------------------------------------------------------------------
// [SECTION] FindPattern
//-----------------------------------------------------------------------------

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
