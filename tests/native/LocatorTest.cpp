// The start-up locators on a small synthetic game module: each pattern's
// displacement steps lead to the right global, the stack-count pattern follows
// the game version, and a missing pattern leaves only the scanner's line.
#include <gtest/gtest.h>

#include <climits>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "Lib/fwTimer.h"
#include "Lib/scrThread.h"
#include "Memory/Hwnd.h"
#include "Memory/Memory.h"
#include "Memory/Patterns.h"
#include "log/Log.h"
#include "support/FakeScriptHost.h"
#include "support/LogFile.h"
#include "support/TempDir.h"

namespace
{
// A module image that code and data are laid into by offset.
struct Image
{
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x4000, 0xCC);

    uintptr_t At(size_t offset) { return reinterpret_cast<uintptr_t>(bytes.data() + offset); }

    void Put(size_t offset, std::vector<uint8_t> code) { std::memcpy(&bytes[offset], code.data(), code.size()); }

    // Stores at `field` the rel32 that reaches `destination` from the end of the field.
    void Rel32(size_t field, size_t destination)
    {
        int32_t d = int32_t(int64_t(destination) - int64_t(field + 4));
        std::memcpy(&bytes[field], &d, 4);
    }
    void Qword(size_t offset, uint64_t value) { std::memcpy(&bytes[offset], &value, 8); }

    // Writes a pattern's bytes (wildcards as 00) at offset.
    void Pattern(size_t offset, const char* text)
    {
        CompiledPattern p = ParsePattern(text);
        for (size_t i = 0; i < p.size(); i++)
            bytes[offset + i] = p[i] < 0 ? 0 : uint8_t(p[i]);
    }

    void MakeCurrentModule()
    {
        GameProcess.moduleBase = At(0);
        GameProcess.moduleEnd = At(bytes.size());
    }
};

struct LocatorTest : testing::Test
{
    TempDir dir;
    Image image;
    uint16_t threadCount = 3, stackCount = 2;
    void SetUp() override
    {
        ResetFakeScriptHost();
        OpenLog();
        LocatedGlobals.userPauseFlag = nullptr;
        LocatedGlobals.scriptThreadTable = {};
        LocatedGlobals.scriptStackTable = {};
        GameProcess.window = nullptr;
        GameProcess.windowHalfWidth = 0;
    }
    void TearDown() override
    {
        CloseLog();
        GameProcess.moduleBase = GameProcess.moduleEnd = 0;
    }

    // Lays out every located global, each reached through its own steps.
    void LayOutEverything()
    {
        // User pause: E8 to T; T+0x60 holds rel32 to the flag at 0x3000.
        image.Pattern(0x100, UserPausePattern);
        image.Rel32(0x101, 0x800);
        image.Rel32(0x800 + 0x60, 0x3000);
        // Thread array: mov rax,[rip+d] → the global at 0x3010 holding the array's address.
        image.Pattern(0x200, ThreadArrayPattern);
        image.Rel32(0x203, 0x3010);
        image.Qword(0x3010, 0x1111222233334444);
        image.Pattern(0x240, ThreadCountPattern);
        image.Rel32(0x243, 0x3020);
        image.Pattern(0x280, StackArrayPattern);
        image.Rel32(0x283, 0x3030);
        image.Qword(0x3030, 0x5555666677778888);
        image.Pattern(0x2C0, StackCountPattern);
        image.Rel32(0x2C3, 0x3040);
        image.Pattern(0x300, StackCountPatternOld);
        image.Rel32(0x303, 0x3050);
        // Window: E8 to T; T+0x7C holds rel32 to the global at 0x3060 with the handle.
        image.Pattern(0x400, GameWindowPattern);
        image.Rel32(0x401, 0x900);
        image.Rel32(0x900 + 0x7C, 0x3060);
        image.Qword(0x3060, 0xABCD);
        image.MakeCurrentModule();
    }
};
}

TEST_F(LocatorTest, EveryGlobalIsFoundThroughItsStepsAndLoggedInOrder)
{
    LayOutEverything();
    LocateUserPauseFlag();
    LocateScriptTables();
    LocateGameWindow();

    EXPECT_EQ(reinterpret_cast<uintptr_t>(LocatedGlobals.userPauseFlag), image.At(0x3000));
    // The arrays' globals, read through at each use: their values now.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(LocatedGlobals.scriptThreadTable.threads), image.At(0x3010));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(LocatedGlobals.scriptThreadTable.Array()), 0x1111222233334444u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(LocatedGlobals.scriptThreadTable.count), image.At(0x3020));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(LocatedGlobals.scriptStackTable.entries), image.At(0x3030));
    image.Qword(0x3030, 0x9999AAAABBBBCCCC);  // the game replaced its stack array
    EXPECT_EQ(reinterpret_cast<uintptr_t>(LocatedGlobals.scriptStackTable.Array()), 0x9999AAAABBBBCCCCu);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(LocatedGlobals.scriptStackTable.count), image.At(0x3040));  // version 83
    EXPECT_EQ(reinterpret_cast<uintptr_t>(GameProcess.window), 0xABCDu);
    EXPECT_EQ(GameProcess.windowHalfWidth, 0.0f);  // no window rectangle to read here

    EXPECT_EQ(CloseAndReadLog(), "[fwTimer] Found rage::fwTimer::sm_bUserPause\r\n"
                         "[scrThread] Found rage::scrThread::sm_Threads\r\n"
                         "[scrThread] Found rage::scrThread::_sm_cwThreads\r\n"
                         "[scrThread] Found rage::scrThread::sm_Stacks\r\n"
                         "[scrThread] Found rage::scrThread::_sm_cwStacks\r\n"
                         "[Hwnd] Found hWnd\r\n");
}

TEST_F(LocatorTest, StackCountPatternFollowsTheGameVersion)
{
    LayOutEverything();
    struct
    {
        int version;
        size_t count;
    } cases[] = {{70, 0x3050}, {71, 0x3040}, {83, 0x3040}, {1, 0x3050}};
    for (auto c : cases)
    {
        FakeScriptHost.gameVersion = c.version;
        LocateScriptTables();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(LocatedGlobals.scriptStackTable.count), image.At(c.count)) << c.version;
    }
}

// What is chosen by the game version, on both sides of each threshold, for a
// version the host does not know (-1) and the newest.
TEST(GameVersions, EachChoiceChangesAtItsFirstVersion)
{
    struct
    {
        int version;
        const char* update;
        const char* stackCount;
        size_t nameOffset;
    } cases[] = {
        {-1, ThreadUpdatePatternOld, StackCountPatternOld, 0xD0},
        {70, ThreadUpdatePatternOld, StackCountPatternOld, 0xD0},
        {71, ThreadUpdatePatternOld, StackCountPattern, 0xD0},
        {76, ThreadUpdatePatternOld, StackCountPattern, 0xD0},
        {77, ThreadUpdatePatternOld, StackCountPattern, 0xD4},
        {82, ThreadUpdatePatternOld, StackCountPattern, 0xD4},
        {83, ThreadUpdatePattern, StackCountPattern, 0xD4},
        {INT_MAX, ThreadUpdatePattern, StackCountPattern, 0xD4},
    };
    for (auto c : cases)
    {
        EXPECT_STREQ(ForGameVersion(ThreadUpdatePatterns, c.version), c.update) << c.version;
        EXPECT_STREQ(ForGameVersion(StackCountPatterns, c.version), c.stackCount) << c.version;
        EXPECT_EQ(ForGameVersion(ScriptNameOffsets, c.version), c.nameOffset) << c.version;
    }
    constexpr VersionRow<int> falling[] = {{AnyVersion, 1}, {80, 2}, {80, 3}};
    constexpr VersionRow<int> notFromAny[] = {{10, 1}, {20, 2}};
    static_assert(!VersionRowsRise(falling) && !VersionRowsRise(notFromAny),
                  "rows that fall or stand, or that leave versions without a value, are refused");
}

TEST_F(LocatorTest, AMissingPatternLeavesItsGlobalNullAndOnlyTheScannersLine)
{
    LayOutEverything();
    image.bytes[0x100] = 0x90;  // break the user-pause pattern
    image.bytes[0x200] = 0x90;  // and the thread array's
    LocateUserPauseFlag();
    LocateScriptTables();
    EXPECT_EQ(LocatedGlobals.userPauseFlag, nullptr);
    EXPECT_EQ(LocatedGlobals.scriptThreadTable.threads, nullptr);
    EXPECT_NE(LocatedGlobals.scriptThreadTable.count, nullptr);  // the count is independent of the array
    EXPECT_EQ(CloseAndReadLog(), std::string("[Memory] Couldn't find pattern \"") + UserPausePattern + "\"\r\n" +
                             "[Memory] Couldn't find pattern \"" + ThreadArrayPattern + "\"\r\n"
                             "[scrThread] Found rage::scrThread::_sm_cwThreads\r\n"
                             "[scrThread] Found rage::scrThread::sm_Stacks\r\n"
                             "[scrThread] Found rage::scrThread::_sm_cwStacks\r\n");
}
