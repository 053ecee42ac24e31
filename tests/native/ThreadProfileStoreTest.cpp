// The script view's store: execution times kept per thread id under the two
// rules and turned into the shown figure by a refresh, the table of records
// across thousands of ids, and the paused ids that veto updates in the thread
// update detour.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "main/ThreadUpdateDetour.h"
#include "support/CurrentOverlay.h"
#include "support/FakeGameThreads.h"
#include "views/ScriptView.h"

namespace
{
// Native counter: 10^9 ticks a second, so a tick is 10^-6 ms.
float Milliseconds(uint64_t ticks) { return float(double(ticks) / 1e6); }

struct StoreTest : testing::Test
{
    FakeGameThreads game{3};
    ScopedOverlayContext overlay;  // the detour's, in the paused-thread case
    ScriptView view{overlay.context};
    rage::scrThread* thread = game.table[0];

    void Updates(std::vector<int64_t> ticks)
    {
        for (int64_t t : ticks)
            view.OnThreadUpdated(thread, t);
    }
    ThreadProfile& Record() { return view.profiles.LookupOrInsert(100); }
};

uint64_t update;
uint64_t CountingUpdate(rage::scrThread*, uint32_t) { return ++update; }
}

TEST_F(StoreTest, EachRuleKeepsItsFigureAndARefreshShowsAndClearsIt)
{
    struct Case
    {
        const char* name;
        ProfileType rule;
        std::vector<int64_t> updates;
        uint64_t ticks, samples, shownTicks;
    } cases[] = {
        {"highest", ProfileType::HighestTime, {5, 9, 7}, 9, 0, 9},
        {"highest keeps an equal value", ProfileType::HighestTime, {9, 9}, 9, 0, 9},
        {"average truncates", ProfileType::AverageTime, {4, 6, 7}, 17, 3, 5},
        {"average of nothing", ProfileType::AverageTime, {}, 0, 0, 0},
        {"highest is unsigned", ProfileType::HighestTime, {1, int64_t(1) << 40}, uint64_t(1) << 40, 0, uint64_t(1) << 40},
    };
    for (const Case& c : cases)
    {
        view.profileType = c.rule;
        Updates(c.updates);
        EXPECT_EQ(Record().ticks, c.ticks) << c.name;
        EXPECT_EQ(Record().samples, c.samples) << c.name;
        view.RefreshProfile(Record());
        EXPECT_EQ(Record().shownMilliseconds, Milliseconds(c.shownTicks)) << c.name;
        EXPECT_EQ(Record().ticks, 0u) << c.name;
        EXPECT_EQ(Record().samples, 0u) << c.name;
    }
}

TEST_F(StoreTest, ASwitchOfRuleCarriesTheFigureIntoTheNextRefresh)
{
    // The maximum so far is summed with the new updates.
    Updates({5, 9});
    view.profileType = ProfileType::AverageTime;
    Updates({3});
    view.RefreshProfile(Record());
    EXPECT_EQ(Record().shownMilliseconds, Milliseconds(12));

    // The sum so far acts as the maximum until an update exceeds it.
    Updates({4, 6});
    view.profileType = ProfileType::HighestTime;
    Updates({7});
    EXPECT_EQ(Record().ticks, 10u);
    Updates({11});
    view.RefreshProfile(Record());
    EXPECT_EQ(Record().shownMilliseconds, Milliseconds(11));
    EXPECT_EQ(Record().samples, 0u);  // cleared under either rule

    // An unknown rule records nothing.
    view.profileType = ProfileType(7);
    Updates({50});
    EXPECT_EQ(Record().ticks, 0u);
}

TEST(ThreadProfileTable, RecordsStayPutAcrossThousandsOfIds)
{
    ThreadProfileTable table;
    EXPECT_EQ(table.Find(7), nullptr);
    std::vector<ThreadProfile*> records;
    for (uint32_t id = 1; id <= 5000; id++)
    {
        ThreadProfile& record = table.LookupOrInsert(id * 7919);
        EXPECT_EQ(record.ticks, 0u);
        record.ticks = id;
        records.push_back(&record);
    }
    ThreadProfile& zero = table.LookupOrInsert(0);  // an empty slot's id has a record too
    EXPECT_EQ(&table.LookupOrInsert(0), &zero);
    EXPECT_EQ(table.Size(), 5000u);
    std::set<ThreadProfile*> distinct(records.begin(), records.end());
    EXPECT_EQ(distinct.size(), 5000u);
    for (uint32_t id = 1; id <= 5000; id++)
    {
        ASSERT_EQ(table.Find(id * 7919), records[id - 1]) << id;
        ASSERT_EQ(&table.LookupOrInsert(id * 7919), records[id - 1]) << id;
        ASSERT_EQ(records[id - 1]->ticks, id);
    }
    EXPECT_EQ(table.Find(3), nullptr);
}

// Ids as the game hands them out are spread by the hash; ids from a generator
// meet at the same home slot and wrap around the index's end, in every growth.
TEST(ThreadProfileTable, CollidingIdsKeepTheirRecordsThroughEveryGrowth)
{
    ThreadProfileTable table;
    std::mt19937 generator(20240607);
    std::map<uint32_t, ThreadProfile*> given;
    while (given.size() < 20000)
    {
        const uint32_t id = generator() | 1;  // never 0
        ThreadProfile& record = table.LookupOrInsert(id);
        if (given.emplace(id, &record).second)
            record.ticks = id;
        else
            ASSERT_EQ(&record, given[id]) << id;
    }
    for (const auto& [id, record] : given)
    {
        ASSERT_EQ(table.Find(id), record) << id;
        ASSERT_EQ(record->ticks, id);
    }
    EXPECT_EQ(table.Size(), given.size());
}

TEST_F(StoreTest, PausedIdsKeepTheirOrderAndAbsentIdsChangeNothing)
{
    for (uint32_t id : {5u, 7u, 9u, 7u})
        view.PauseThread(id);
    view.UnpauseThread(7);  // the first occurrence
    view.UnpauseThread(42);
    EXPECT_EQ(view.pausedThreadIds, (std::vector<uint32_t>{5, 9, 7}));
    view.UnpauseThread(7);
    view.UnpauseThread(5);
    EXPECT_EQ(view.pausedThreadIds, std::vector<uint32_t>{9});
    EXPECT_TRUE(view.IsThreadPaused(9));
    EXPECT_FALSE(view.IsThreadPaused(5));
    EXPECT_EQ(view.pausedCount, 1u);
    view.UnpauseThread(9);
    EXPECT_EQ(view.pausedCount, 0u);
}

TEST_F(StoreTest, APausedThreadIsNotUpdatedNorTimedWhetherShownOrNot)
{
    ThreadUpdateTrampoline = CountingUpdate;
    update = 0;
    rage::scrThread* other = game.table[2];
    view.PauseThread(100);
    for (bool shown : {true, false})
    {
        view.enabled = shown;
        EXPECT_EQ(ThreadUpdateDetour(thread, 0), 0u);
        EXPECT_EQ(update, 0u);
    }
    EXPECT_EQ(view.profiles.Find(100), nullptr);
    EXPECT_EQ(ThreadUpdateDetour(other, 0), 1u);  // others run and are timed
    EXPECT_NE(view.profiles.Find(102), nullptr);

    view.UnpauseThread(100);
    EXPECT_EQ(ThreadUpdateDetour(thread, 0), 2u);
    EXPECT_NE(view.profiles.Find(100), nullptr);
}
