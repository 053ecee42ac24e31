// Reading the game's script threads: names by version, stack sizes, lookup by
// id, the kill method, an unlocated table read as empty, and arrays that the
// game replaces after start-up.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Lib/scrThread.h"
#include "support/FakeGameThreads.h"
#include "support/FakeScriptHost.h"

namespace
{
rage::scrThread* AsThread(FakeThread& t) { return t.AsThread(); }

struct ThreadRecordsTest : testing::Test
{
    FakeGameThreads game{3};
    std::vector<FakeThread>& threads = game.threads;
    uint16_t& threadCount = game.threadCount;
    std::vector<rage::scrStackEntry>& stacks = game.stacks;
    uint16_t& stackCount = game.stackCount;

    void SetUp() override
    {
        ResetFakeScriptHost();
        threads[1].threadId = 0;  // an empty slot
        stackCount = 3;
    }
    void TearDown() override { LocatedGlobals.scriptNameOffset = LocatedGameGlobals{}.scriptNameOffset; }
};
}

TEST_F(ThreadRecordsTest, ScriptNameIsReadAtTheVersionsOffsetAndBounded)
{
    std::strcpy(threads[0].names, "old_name");
    std::strcpy(threads[0].names + 4, "new_name");
    FakeScriptHost.gameVersion = 76;
    LocateScriptTables();  // fixes the offset; the patterns are not in this process
    FakeScriptHost.gameVersion = 83;  // the reads never ask the host again
    EXPECT_EQ(ScriptName(AsThread(threads[0])), "old_new_name");  // 0xD0 runs into the field at 0xD4
    FakeScriptHost.gameVersion = 77;
    LocateScriptTables();
    EXPECT_EQ(ScriptName(AsThread(threads[0])), "new_name");

    // A name that fills its field without a NUL is cut at the field's end.
    std::memset(threads[2].names + 4, 'x', sizeof(threads[2].names) - 4);
    EXPECT_EQ(ScriptName(AsThread(threads[2])), std::string(ScriptNameCapacity, 'x'));
}

TEST_F(ThreadRecordsTest, FieldsAndLookupById)
{
    threads[2].instructionPointer = 0x42;
    EXPECT_EQ(ThreadId(AsThread(threads[0])), 100u);
    EXPECT_EQ(InstructionPointer(AsThread(threads[2])), 0x42u);
    EXPECT_EQ(FindThreadById(102), AsThread(threads[2]));
    EXPECT_EQ(FindThreadById(555), nullptr);

    game.table[1] = nullptr;  // a null slot is passed over, not read through
    EXPECT_EQ(FindThreadById(102), AsThread(threads[2]));
    EXPECT_EQ(FindThreadById(0), nullptr);

    threadCount = 2;  // the count is read live: index 2 is gone
    EXPECT_EQ(FindThreadById(102), nullptr);
    threadCount = 0;
    int visited = 0;
    ForEachThread([&](rage::scrThread*) { visited++; });
    EXPECT_EQ(visited, 0);
}

TEST_F(ThreadRecordsTest, StackSizeTakesTheFirstEntryOfTheThread)
{
    stacks[0] = {AsThread(threads[2]), 512, {}};
    stacks[1] = {AsThread(threads[0]), 1024, {}};
    stacks[2] = {AsThread(threads[2]), 999, {}};
    uint32_t size = 0;
    EXPECT_TRUE(StackSizeOf(AsThread(threads[2]), &size));
    EXPECT_EQ(size, 512u);
    EXPECT_TRUE(StackSizeOf(AsThread(threads[0]), &size));
    EXPECT_EQ(size, 1024u);
    EXPECT_FALSE(StackSizeOf(AsThread(threads[1]), &size));  // no entry

    stackCount = 0;
    EXPECT_FALSE(StackSizeOf(AsThread(threads[2]), &size));
    LocatedGlobals.scriptStackTable = {};
    EXPECT_FALSE(StackSizeOf(AsThread(threads[2]), &size));
}

TEST_F(ThreadRecordsTest, KillCallsSlotFourOnTheThread)
{
    KillThread(AsThread(threads[2]));
    ASSERT_EQ(KilledFakeThreads.size(), 1u);
    EXPECT_EQ(KilledFakeThreads[0], &threads[2]);
}

TEST_F(ThreadRecordsTest, AnUnlocatedTableIsEmpty)
{
    LocatedGlobals.scriptThreadTable.count = nullptr;
    EXPECT_EQ(FindThreadById(100), nullptr);
    LocatedGlobals.scriptThreadTable = {nullptr, &threadCount};
    EXPECT_EQ(FindThreadById(100), nullptr);
    game.Install();
    game.threadArray = nullptr;  // located, but the game holds no array
    EXPECT_EQ(FindThreadById(100), nullptr);
}

// The game replaces both arrays after start-up and frees the old ones: every
// read goes through the game's globals to the new ones.
TEST_F(ThreadRecordsTest, ReplacedArraysAreReadThroughTheGamesGlobals)
{
    stacks[0] = {AsThread(threads[0]), 512, {}};
    FakeGameThreads replacement{3};  // installs itself: take the first game's globals back
    game.Install();
    replacement.threads[1].threadId = 700;
    replacement.stacks[0] = {AsThread(replacement.threads[1]), 64, {}};

    std::vector<rage::scrThread*> grown(game.table);
    grown[2] = AsThread(replacement.threads[1]);
    game.threadArray = grown.data();
    game.stackArray = replacement.stacks.data();
    game.table.assign(game.table.size(), nullptr);  // the old arrays: freed memory
    stacks.assign(stacks.size(), {});

    EXPECT_EQ(FindThreadById(700), AsThread(replacement.threads[1]));
    int visited = 0;
    ForEachThread([&](rage::scrThread*) { visited++; });
    EXPECT_EQ(visited, 3);
    uint32_t size = 0;
    EXPECT_TRUE(StackSizeOf(AsThread(replacement.threads[1]), &size));
    EXPECT_EQ(size, 64u);
    EXPECT_FALSE(StackSizeOf(AsThread(threads[0]), &size));
}
