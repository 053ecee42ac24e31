// The pattern scanner: parsing, the fast scan against the simple one, the scan
// range's edges (next to inaccessible pages), FindPattern's log line, and
// MemoryHandle's arithmetic.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Lib/fwTimer.h"
#include "Lib/scrThread.h"
#include "Memory/Hwnd.h"
#include "Memory/Memory.h"
#include "Memory/Patterns.h"
#include "log/Log.h"
#include "support/LogFile.h"
#include "support/TempDir.h"

namespace
{
using Bytes = std::vector<uint8_t>;

// Offset of the match in the buffer, or -1.
long Find(const Bytes& haystack, const CompiledPattern& pattern)
{
    const uint8_t* match = ScanForPattern(haystack.data(), haystack.data() + haystack.size(), pattern);
    return match ? long(match - haystack.data()) : -1;
}

// A readable stretch of memory with an inaccessible page right before and right
// after it, holding the content flush against one of the two: the scanner
// touching one byte outside the range kills the test.
struct FencedBytes
{
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t inner;
    uint8_t* mapping;
    uint8_t* begin;
    uint8_t* end;

    enum Side { AgainstLowerFence, AgainstUpperFence };

    FencedBytes(const Bytes& content, Side side)
    {
        inner = (content.size() + page - 1) / page * page;
        mapping = static_cast<uint8_t*>(mmap(nullptr, inner + 2 * page, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (mapping == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        mprotect(mapping, page, PROT_NONE);
        mprotect(mapping + page + inner, page, PROT_NONE);
        begin = side == AgainstLowerFence ? mapping + page : mapping + page + inner - content.size();
        end = begin + content.size();
        memcpy(begin, content.data(), content.size());
    }
    ~FencedBytes() { munmap(mapping, inner + 2 * page); }
};

}

//-----------------------------------------------------------------------------
// Parsing
//-----------------------------------------------------------------------------

TEST(ParsePattern, TurnsTokensIntoBytesAndWildcards)
{
    const struct
    {
        const char* text;
        CompiledPattern expected;
    } cases[] = {
        {"E8 ? ? ? ? 45 8D 46 2F", {0xE8, -1, -1, -1, -1, 0x45, 0x8D, 0x46, 0x2F}},
        {"?? ? 00 FF", {-1, -1, 0x00, 0xFF}},
        {"48 8b 0d", {0x48, 0x8B, 0x0D}},   // the base-16 conversion takes lower case too
        {"7", {0x07}},                       // one token: the last token, a byte
        {"0F 1F 44 00 00", {0x0F, 0x1F, 0x44, 0x00, 0x00}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParsePattern(c.text), c.expected) << c.text;
}

TEST(ParsePattern, MalformedTextThrowsTheConversionErrors)
{
    EXPECT_THROW(ParsePattern("ZZ 11"), std::invalid_argument);
    EXPECT_THROW(ParsePattern("11 ?"), std::invalid_argument);   // the last token is always a byte
    EXPECT_THROW(ParsePattern("11  22"), std::invalid_argument); // two spaces make an empty token
    EXPECT_THROW(ParsePattern("1FFFFFFFF 22"), std::out_of_range);
}

TEST(ParsePattern, EveryPatternOfThePlugInParses)
{
    for (const char* text : AllPatterns)
    {
        CompiledPattern pattern;
        ASSERT_NO_THROW(pattern = ParsePattern(text)) << text;
        EXPECT_GE(pattern.size(), 2u) << text;
        EXPECT_NE(pattern.back(), -1) << text;
        for (int32_t entry : pattern)
            EXPECT_TRUE(entry >= -1 && entry <= 255) << text;
    }
}

//-----------------------------------------------------------------------------
// Scanning
//-----------------------------------------------------------------------------

TEST(ScanForPattern, EdgeCases)
{
    const struct
    {
        const char* name;
        Bytes haystack;
        const char* pattern;
        long expected;
    } cases[] = {
        {"restart after a partial match", {0xAA, 0xAA, 0xBB}, "AA BB", 1},
        {"two matches give the lower", {0x00, 0x12, 0x34, 0x56, 0x12, 0x34, 0x56}, "12 ? 56", 1},
        {"overlapping candidates", {0x01, 0x01, 0x01, 0x02}, "01 01 02", 1},
        {"match at the very end", {0x00, 0x00, 0x00, 0x9A, 0x9B}, "9A 9B", 3},
        {"match is the whole range", {0x9A, 0x00, 0x9B}, "9A ? 9B", 0},
        {"match would run past the end", {0x00, 0x9A, 0x9B}, "9A 9B 9C", -1},
        {"range shorter than the pattern", {0x9A}, "9A 9B", -1},
        {"empty range", {}, "9A 9B", -1},
        {"leading wildcards", {0x11, 0x22, 0x33, 0x44}, "? ? 33", 0},
        {"a byte 00 in the pattern", {0xFF, 0x00, 0xFF, 0x00, 0x00}, "00 00", 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Find(c.haystack, ParsePattern(c.pattern)), c.expected) << c.name;
}

TEST(ScanForPattern, WildcardsMatchEveryByteValue)
{
    for (const char* wildcard : {"?", "??"})
    {
        const CompiledPattern pattern = ParsePattern(std::string("C3 ") + wildcard + " 5A");
        for (int value = 0; value < 256; value++)
        {
            const Bytes haystack = {0x5A, 0xC3, uint8_t(value), 0x5A};
            EXPECT_EQ(Find(haystack, pattern), 1) << wildcard << " against " << value;
        }
    }
}

// Compiled patterns that no text of the plug-in produces, where the fast scan
// must still answer as the simple one does.
TEST(ScanForPattern, UnusualCompiledPatterns)
{
    const Bytes haystack = {0x00, 0x01, 0x02, 0x03};
    EXPECT_EQ(Find(haystack, CompiledPattern{}), -1);
    EXPECT_EQ(Find(haystack, CompiledPattern{-1, -1}), 0);                // wildcards only
    EXPECT_EQ(Find(haystack, CompiledPattern{-1, -1, -1, -1, -1}), -1);   // longer than the range
    EXPECT_EQ(Find(haystack, CompiledPattern{0x01, -1}), 1);              // trailing wildcard
    EXPECT_EQ(Find(haystack, CompiledPattern{0x01, 0x100}), -1);          // 0x100 equals no byte
    EXPECT_EQ(Find(haystack, CompiledPattern{-1, 0x102}), -1);
    EXPECT_EQ(Find(haystack, CompiledPattern{-2, 0x01}), -1);
}

// The scan never reads outside [begin, end): the range sits against an
// inaccessible page and is trimmed on the other side, so every unaligned tail
// and every vector-sized step meets the fence.
TEST(ScanForPattern, ReadsNothingOutsideTheRange)
{
    std::mt19937 random(7);
    Bytes content(3 * 4096 + 77);
    for (auto& b : content)
        b = uint8_t(random() % 4);   // few values: many candidates near the edges
    FencedBytes low(content, FencedBytes::AgainstLowerFence);
    FencedBytes high(content, FencedBytes::AgainstUpperFence);

    const CompiledPattern patterns[] = {
        ParsePattern("01 02 03 00 01 02 03 00 01 02 03 00 01 02 03 00 01 02 03 00 01"),
        ParsePattern("03 ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? 03"),
        ParsePattern("E8 ? ? ? ? 45 8D 46 2F"),   // bytes that never occur: a full scan
        ParsePattern("02 03"),
    };
    for (const auto& pattern : patterns)
        for (size_t trim = 0; trim < 40; trim++)
        {
            EXPECT_EQ(ScanForPattern(low.begin, low.end - trim, pattern),
                      ScanForPatternSimple(low.begin, low.end - trim, pattern)) << trim;
            EXPECT_EQ(ScanForPattern(high.begin + trim, high.end, pattern),
                      ScanForPatternSimple(high.begin + trim, high.end, pattern)) << trim;
        }
}

// The fast scan agrees with the simple one on random haystacks and patterns.
// Haystacks draw from a few values, some of them the values the fast scan
// prefers as anchors, so partial matches and anchor hits that fail later are
// common; ranges start at every alignment and have every length up to a few
// hundred bytes, plus some long ones that exercise the vector loop.
TEST(ScanForPattern, AgreesWithTheSimpleScan)
{
    std::mt19937 random(20240611);
    const uint8_t alphabet[] = {0x00, 0x48, 0x8B, 0x2F, 0x9A, 0xC3};
    Bytes haystack(70000);
    for (auto& b : haystack)
        b = alphabet[random() % 3 == 0 ? random() % 6 : random() % 2];

    int found = 0;
    for (int round = 0; round < 20000; round++)
    {
        const size_t length = round % 50 == 0 ? 1000 + random() % 60000 : random() % 300;
        const size_t start = random() % (haystack.size() - length + 1);
        const uint8_t* begin = haystack.data() + start;
        const uint8_t* end = begin + length;

        // Half the patterns are cut out of the haystack (so they occur), the
        // others are random; then wildcards are punched in.
        const size_t n = 1 + random() % 12;
        CompiledPattern pattern(n);
        const size_t source = random() % (haystack.size() - n);
        for (size_t k = 0; k < n; k++)
            pattern[k] = round % 2 ? haystack[source + k] : alphabet[random() % 6];
        for (size_t k = 0; k < n; k++)
            if (random() % 4 == 0)
                pattern[k] = -1;

        const uint8_t* expected = ScanForPatternSimple(begin, end, pattern);
        ASSERT_EQ(ScanForPattern(begin, end, pattern), expected)
            << "round " << round << ", range " << start << "+" << length << ", pattern of " << n;
        found += expected != nullptr;
    }
    // Both outcomes are exercised heavily.
    EXPECT_GT(found, 4000);
    EXPECT_LT(found, 16000);
}

// ScanForPattern runs the best path this CPU has, so the tests above reach no
// other: each path here on its own (those the CPU lacks are skipped), against
// fences at every distance from a 64-candidate step, and on long haystacks
// where anchor hits are frequent, often several in one step, with the full
// match at any of them or at none.
TEST(ScanForPattern, EveryInstructionSetPathAgreesWithTheSimpleScan)
{
    std::mt19937 random(99);
    Bytes fenced(2 * 4096 + 33);
    for (auto& b : fenced)
        b = uint8_t(random() % 3);
    FencedBytes low(fenced, FencedBytes::AgainstLowerFence);
    FencedBytes high(fenced, FencedBytes::AgainstUpperFence);
    const CompiledPattern fencePatterns[] = {
        ParsePattern("02 ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? 02"),
        ParsePattern("E8 ? ? ? ? 45 8D 46 2F"),
        ParsePattern("01 02 00 01 02 00 01 02"),
        ParsePattern("02 02"),
    };

    const uint8_t alphabet[] = {0x2F, 0x46, 0x9A, 0x00};   // 2F and 46: rare in code, so chosen as anchors
    Bytes haystack(200000);
    for (auto& b : haystack)
        b = alphabet[random() % 4];

    for (ScanPath path : {ScanPath::Avx2, ScanPath::Sse2, ScanPath::Plain})
    {
        if (!ScanPathAvailable(path))
            continue;
        SCOPED_TRACE(int(path));
        for (const auto& pattern : fencePatterns)
            for (size_t trim = 0; trim < 130; trim++)
            {
                ASSERT_EQ(ScanForPatternWith(path, low.begin, low.end - trim, pattern),
                          ScanForPatternSimple(low.begin, low.end - trim, pattern)) << trim;
                ASSERT_EQ(ScanForPatternWith(path, high.begin + trim, high.end, pattern),
                          ScanForPatternSimple(high.begin + trim, high.end, pattern)) << trim;
            }

        for (int round = 0; round < 3000; round++)
        {
            const size_t length = random() % 5000;
            const size_t start = random() % (haystack.size() - length + 1);
            const size_t n = 2 + random() % 6;
            CompiledPattern pattern(n);
            for (auto& entry : pattern)
                entry = random() % 5 == 0 ? -1 : alphabet[random() % 4];
            const uint8_t* begin = haystack.data() + start;
            ASSERT_EQ(ScanForPatternWith(path, begin, begin + length, pattern),
                      ScanForPatternSimple(begin, begin + length, pattern)) << "round " << round;
        }
    }
}

//-----------------------------------------------------------------------------
// FindPattern and MemoryHandle
//-----------------------------------------------------------------------------

namespace
{
// A scan range made of bytes laid out like code: a relative call and a
// RIP-relative load whose targets lie inside the buffer.
struct FakeModule
{
    alignas(8) uint8_t bytes[64] = {};
    uintptr_t savedBase = GameProcess.moduleBase, savedEnd = GameProcess.moduleEnd;

    FakeModule()
    {
        const uint8_t call[] = {0xE8, 0, 0, 0, 0, 0x45, 0x8D, 0x46, 0x2F};   // at 40: call to 8
        memcpy(bytes + 40, call, sizeof call);
        const int32_t back = 8 - (40 + 5);
        memcpy(bytes + 41, &back, 4);
        const uint8_t load[] = {0x48, 0x8B, 0x05, 0, 0, 0, 0, 0x8B, 0xCB};    // at 10: mov rax, [rip + ...] to 56
        memcpy(bytes + 10, load, sizeof load);
        const int32_t ahead = 56 - (10 + 7);
        memcpy(bytes + 13, &ahead, 4);
        const uint64_t pointer = reinterpret_cast<uintptr_t>(bytes + 24);
        memcpy(bytes + 56, &pointer, 8);

        GameProcess.moduleBase = reinterpret_cast<uintptr_t>(bytes);
        GameProcess.moduleEnd = GameProcess.moduleBase + sizeof bytes;
    }
    ~FakeModule()
    {
        GameProcess.moduleBase = savedBase;
        GameProcess.moduleEnd = savedEnd;
    }
    uintptr_t At(size_t offset) const { return reinterpret_cast<uintptr_t>(bytes + offset); }
};
}

TEST(FindPattern, FollowsRelativeCallsAndLoads)
{
    TempDir dir;
    OpenLog();
    FakeModule module;

    // A relative call at the start of the match, its displacement negative.
    MemoryHandle call = FindPattern("E8 ? ? ? ? 45 8D 46 2F");
    EXPECT_EQ(call.Address(), module.At(40));
    EXPECT_EQ(call.Add(1).Rip().Address(), module.At(8));

    // A RIP-relative operand 3 bytes in, then the pointer stored there.
    MemoryHandle load = FindPattern("48 8B 05 ? ? ? ? 8B CB");
    EXPECT_EQ(load.Address(), module.At(10));
    EXPECT_EQ(load.Add(3).Rip().Address(), module.At(56));
    EXPECT_EQ(load.Add(3).Rip().Deref().Address(), module.At(24));
    EXPECT_EQ(load.Add(3).Rip().Deref().As<uint8_t>(), module.bytes + 24);

    CloseLog();
    EXPECT_EQ(ReadFileBytes(LogFileName), "");   // found patterns log nothing
}

TEST(FindPattern, MissingPatternLogsOnceAndEveryStepStaysNull)
{
    TempDir dir;
    OpenLog();
    FakeModule module;

    // The call's pattern with one more byte runs past the end of the range.
    GameProcess.moduleEnd = module.At(48);
    MemoryHandle missing = FindPattern("E8 ? ? ? ? 45 8D 46 2F");
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.Address(), 0u);
    // Null stays null through every step, and reads no memory on the way
    // (a read at an address near 0 would crash).
    EXPECT_EQ(missing.Add(3).Rip().Deref().Add(-8).Rip().Address(), 0u);
    EXPECT_EQ(missing.Deref().Address(), 0u);

    CloseLog();
    EXPECT_EQ(ReadFileBytes(LogFileName), "[Memory] Couldn't find pattern \"E8 ? ? ? ? 45 8D 46 2F\"\r\n");
}

TEST(MemoryHandle, RipSignExtendsTheDisplacement)
{
    alignas(4) uint8_t field[4];
    for (int32_t displacement : {0, 1, -4, -0x12345678, 0x7FFFFFFF, int32_t(0x80000000)})
    {
        memcpy(field, &displacement, 4);
        const uintptr_t here = reinterpret_cast<uintptr_t>(field);
        EXPECT_EQ(MemoryHandle(here).Rip().Address(), here + 4 + int64_t(displacement)) << displacement;
    }
}
