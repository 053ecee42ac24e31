// The pattern scanner: ParsePattern, the two scans and FindPattern. See Memory.h.
//
// [SECTION] Parsing
// [SECTION] Byte frequencies of machine code
// [SECTION] Scanning
// [SECTION] FindPattern
//
// How the fast scan works: of the pattern's byte tokens it takes the two whose
// values are rarest in x86-64 code (the anchors) and tests only those two bytes
// at each position, 64 positions per step with AVX2 when the CPU has it, else
// with SSE2. A position that passes both is checked against the whole pattern.
// Positions are tried in increasing order, so the first full match is the
// lowest, as in the simple scan. With two rare anchors only about one position
// in a few thousand needs the full check, so the scan runs at close to the
// speed of reading memory.
#include "Memory/Memory.h"

#include <string>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "log/Log.h"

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

// One fast scan. The candidates are begin + 0 .. begin + positions - 1 (a
// match there lies wholly inside the range); candidate i passes the anchor
// test when first[i] == firstValue and second[i] == secondValue.
struct Scan
{
    const uint8_t* begin;
    const uint8_t* first;    // begin + the first anchor's offset in the pattern
    const uint8_t* second;   // begin + the second anchor's offset
    uint8_t firstValue, secondValue;
    const int32_t* entries;
    size_t n;
    size_t positions;
};

// The lowest full match among candidates i + j for the bits j set in hits.
// Called about once in a thousand steps; kept out of line, so the vector loops
// stay small and keep everything in registers.
__attribute__((noinline)) const uint8_t* FirstMatchAmong(const Scan& s, size_t i, uint64_t hits)
{
    for (; hits; hits &= hits - 1)
    {
        const uint8_t* candidate = s.begin + i + size_t(__builtin_ctzll(hits));
        if (MatchesAt(candidate, s.entries, s.n))
            return candidate;
    }
    return nullptr;
}

// The scalar loop: candidates i .. positions - 1, one at a time. It ends every
// path, for the last candidates that do not fill a vector step.
const uint8_t* ScanOneByOne(const Scan& s, size_t i)
{
    for (; i < s.positions; i++)
        if (s.first[i] == s.firstValue && s.second[i] == s.secondValue && MatchesAt(s.begin + i, s.entries, s.n))
            return s.begin + i;
    return nullptr;
}

// The vector loops. Each tests W candidates per step from `next` on while W
// candidates are left, and returns the lowest match, or null with `next` at
// the first candidate it has not tested. A step at i loads first[i .. i+W-1]
// and second[i .. i+W-1]; with i + W - 1 < positions = (end - begin) - n + 1
// and both anchor offsets below n, the last byte loaded is below end, so no
// byte outside the range is touched. Positions are tested in increasing
// order, so the first full match is the lowest, as in the simple scan.
//
// A step of 64 candidates takes two loads, two compares and an AND per 16 or
// 32 bytes, and one branch for all 64 when no candidate passes (nearly every
// step: two anchors that are rare in code pass about once in several thousand
// positions). That keeps the loop ahead of memory, so the scan runs at about
// the speed of a plain read.
#if defined(__SSE2__)
#define BRACKWATER_SCAN_SSE2 1

const uint8_t* ScanSse2Steps16(const Scan& scan, size_t& next)
{
    const Scan s = scan;   // locals: the loop keeps them in registers
    size_t i = next;
    const __m128i firstWanted = _mm_set1_epi8(char(s.firstValue));
    const __m128i secondWanted = _mm_set1_epi8(char(s.secondValue));
    for (; s.positions - i >= 16; i += 16)
    {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.first + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.second + i));
        const unsigned hits = unsigned(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, firstWanted), _mm_cmpeq_epi8(b, secondWanted))));
        if (hits)
            if (const uint8_t* match = FirstMatchAmong(s, i, hits))
                return match;
    }
    next = i;
    return nullptr;
}

// 16 candidates' anchor test as a vector of 0xFF (passed) and 0x00 bytes.
inline __m128i PassSse2(const Scan& s, size_t i, __m128i firstWanted, __m128i secondWanted)
{
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.first + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.second + i));
    return _mm_and_si128(_mm_cmpeq_epi8(a, firstWanted), _mm_cmpeq_epi8(b, secondWanted));
}

const uint8_t* ScanSse2Steps64(const Scan& scan, size_t& next)
{
    const Scan s = scan;   // locals: the loop keeps them in registers
    size_t i = next;
    const __m128i firstWanted = _mm_set1_epi8(char(s.firstValue));
    const __m128i secondWanted = _mm_set1_epi8(char(s.secondValue));
    for (; s.positions - i >= 64; i += 64)
    {
        const __m128i m0 = PassSse2(s, i, firstWanted, secondWanted);
        const __m128i m1 = PassSse2(s, i + 16, firstWanted, secondWanted);
        const __m128i m2 = PassSse2(s, i + 32, firstWanted, secondWanted);
        const __m128i m3 = PassSse2(s, i + 48, firstWanted, secondWanted);
        if (!_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3))))
            continue;
        const uint64_t hits = uint64_t(unsigned(_mm_movemask_epi8(m0))) |
                              uint64_t(unsigned(_mm_movemask_epi8(m1))) << 16 |
                              uint64_t(unsigned(_mm_movemask_epi8(m2))) << 32 |
                              uint64_t(unsigned(_mm_movemask_epi8(m3))) << 48;
        if (const uint8_t* match = FirstMatchAmong(s, i, hits))
            return match;
    }
    next = i;
    return nullptr;
}
#endif

// AVX2, compiled for that instruction set alone and called only when the CPU
// (and the system, which must save the YMM registers) supports it. Keep it
// free of spills: 64-bit Windows gives no 32-byte stack alignment, and GCC
// for mingw would spill YMM values with aligned moves to a stack slot that is
// only 16-byte aligned.
#if defined(BRACKWATER_SCAN_SSE2) && defined(__GNUC__) && defined(__x86_64__)
#define BRACKWATER_SCAN_AVX2 1

__attribute__((target("avx2"))) inline __m256i PassAvx2(const Scan& s, size_t i, __m256i firstWanted,
                                                        __m256i secondWanted)
{
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.first + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.second + i));
    return _mm256_and_si256(_mm256_cmpeq_epi8(a, firstWanted), _mm256_cmpeq_epi8(b, secondWanted));
}

__attribute__((target("avx2"))) const uint8_t* ScanAvx2Steps64(const Scan& scan, size_t& next)
{
    const Scan s = scan;   // locals: the loop keeps them in registers
    size_t i = next;
    const __m256i firstWanted = _mm256_set1_epi8(char(s.firstValue));
    const __m256i secondWanted = _mm256_set1_epi8(char(s.secondValue));
    for (; s.positions - i >= 64; i += 64)
    {
        const __m256i m0 = PassAvx2(s, i, firstWanted, secondWanted);
        const __m256i m1 = PassAvx2(s, i + 32, firstWanted, secondWanted);
        if (!_mm256_movemask_epi8(_mm256_or_si256(m0, m1)))
            continue;
        const uint64_t hits = uint64_t(unsigned(_mm256_movemask_epi8(m0))) |
                              uint64_t(unsigned(_mm256_movemask_epi8(m1))) << 32;
        if (const uint8_t* match = FirstMatchAmong(s, i, hits))
            return match;
    }
    next = i;
    return nullptr;
}

bool CpuHasAvx2()
{
    __builtin_cpu_init();   // idempotent; makes the answer right even before constructors ran
    return __builtin_cpu_supports("avx2");
}
#endif
}

bool ScanPathAvailable(ScanPath path)
{
    switch (path)
    {
    case ScanPath::Best:
    case ScanPath::Plain:
        return true;
    case ScanPath::Sse2:
#if defined(BRACKWATER_SCAN_SSE2)
        return true;
#else
        return false;
#endif
    case ScanPath::Avx2:
#if defined(BRACKWATER_SCAN_AVX2)
        return CpuHasAvx2();
#else
        return false;
#endif
    }
    return false;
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

const uint8_t* ScanForPatternWith(ScanPath path, const uint8_t* begin, const uint8_t* end,
                                  const CompiledPattern& pattern)
{
    const size_t n = pattern.size();
    if (n == 0 || end < begin || size_t(end - begin) < n)
        return nullptr;
    const ScanPlan plan = PlanScan(pattern);
    if (plan.kind == ScanPlan::NeverMatches)
        return nullptr;
    if (plan.kind == ScanPlan::AnyPosition)
        return begin;

    Scan s;
    s.begin = begin;
    s.first = begin + plan.firstOffset;
    s.second = begin + plan.secondOffset;
    s.firstValue = plan.firstValue;
    s.secondValue = plan.secondValue;
    s.entries = pattern.data();
    s.n = n;
    s.positions = size_t(end - begin) - n + 1;
    if (path == ScanPath::Best || !ScanPathAvailable(path))
        path = ScanPathAvailable(ScanPath::Avx2) ? ScanPath::Avx2 : ScanPath::Sse2;   // without SSE2: Plain below
    size_t i = 0;
    const uint8_t* match = nullptr;
    switch (path)
    {
#if defined(BRACKWATER_SCAN_AVX2)
    case ScanPath::Avx2:
        if ((match = ScanAvx2Steps64(s, i)) || (match = ScanSse2Steps16(s, i)))
            return match;
        break;
#endif
#if defined(BRACKWATER_SCAN_SSE2)
    case ScanPath::Sse2:
        if ((match = ScanSse2Steps64(s, i)) || (match = ScanSse2Steps16(s, i)))
            return match;
        break;
#endif
    default:
        break;
    }
    return ScanOneByOne(s, i);
}

const uint8_t* ScanForPattern(const uint8_t* begin, const uint8_t* end, const CompiledPattern& pattern)
{
    return ScanForPatternWith(ScanPath::Best, begin, end, pattern);
}

//-----------------------------------------------------------------------------
// [SECTION] FindPattern
//-----------------------------------------------------------------------------

MemoryHandle FindPattern(std::string_view text)
{
    CompiledPattern pattern = ParsePattern(text);
    const uint8_t* match = ScanForPattern(reinterpret_cast<const uint8_t*>(GameProcess.moduleBase),
                                          reinterpret_cast<const uint8_t*>(GameProcess.moduleEnd), pattern);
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
