// The script view's store: execution times kept per thread id under the two
// rules and turned into the shown figure by a refresh, the table of records
// across thousands of ids, and the paused ids that veto updates in the thread
// update detour.
#include <gtest/gtest.h>

#include <atomic>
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
    using namespace GatheredTime;
    struct Case
    {
        const char* name;
        ProfileType rule;
        std::vector<int64_t> updates;
        uint64_t gathered, shownTicks;
    } cases[] = {
        {"highest", ProfileType::HighestTime, {5, 9, 7}, Highest(9), 9},
        {"highest keeps an equal value", ProfileType::HighestTime, {9, 9}, Highest(9), 9},
        {"average truncates", ProfileType::AverageTime, {4, 6, 7}, Average(17, 3), 5},
        {"average of nothing", ProfileType::AverageTime, {}, 0, 0},
        {"highest is unsigned", ProfileType::HighestTime, {1, int64_t(1) << 40}, Highest(uint64_t(1) << 40),
         uint64_t(1) << 40},
        {"an unknown rule records nothing", ProfileType(7), {50}, 0, 0},
    };
    for (const Case& c : cases)
    {
        view.profileType = c.rule;
        Updates(c.updates);
        EXPECT_EQ(Record().gathered, c.gathered) << c.name;
        view.RefreshProfile(Record());
        EXPECT_EQ(Record().shownMilliseconds, Milliseconds(c.shownTicks)) << c.name;
        EXPECT_EQ(Record().gathered, 0u) << c.name;
    }
}

// A switch of rule between two refreshes: the updates before it were gathered
// under the other rule and count for nothing; the first update after it starts
// the figure afresh, so the maximum is never summed into an average, nor a sum
// taken for a maximum. A refresh with nothing gathered under the current rule
// shows 0.
TEST_F(StoreTest, ASwitchOfRuleStartsTheFigureAfresh)
{
    struct Case
    {
        const char* name;
        ProfileType before, after;
        std::vector<int64_t> updatesBefore, updatesAfter;
        uint64_t shownTicks;
    } cases[] = {
        {"highest to average", ProfileType::HighestTime, ProfileType::AverageTime, {5, 9}, {3}, 3},
        {"highest to average, two updates", ProfileType::HighestTime, ProfileType::AverageTime, {9}, {4, 6}, 5},
        {"average to highest", ProfileType::AverageTime, ProfileType::HighestTime, {4, 6}, {7}, 7},
        {"average to highest, no update since", ProfileType::AverageTime, ProfileType::HighestTime, {4, 6}, {}, 0},
        {"highest to average, no update since", ProfileType::HighestTime, ProfileType::AverageTime, {8}, {}, 0},
    };
    for (const Case& c : cases)
    {
        view.profileType = c.before;
        Updates(c.updatesBefore);
        view.profileType = c.after;
        Updates(c.updatesAfter);
        view.RefreshProfile(Record());
        EXPECT_EQ(Record().shownMilliseconds, Milliseconds(c.shownTicks)) << c.name;
    }
}

// The word at its edges: figures beyond their bits are clamped (a maximum) or
// halved with their partner (a sum and its count), keeping the average. A
// record's word takes the same steps through AddUpdateTo, whose inline cases
// end where a figure would leave its bits.
TEST(GatheredTime, AddUpdateAtTheEdgesOfTheWord)
{
    using namespace GatheredTime;
    const ProfileType H = ProfileType::HighestTime, A = ProfileType::AverageTime;
    struct Case
    {
        const char* name;
        uint64_t word;
        ProfileType rule;
        uint64_t ticks, after, figure;
    } cases[] = {
        {"first update, highest", 0, H, 0, Highest(0), 0},
        {"first update, average", 0, A, 7, Average(7, 1), 7},
        {"highest beyond its bits", Highest(5), H, ~uint64_t(0), Highest(HighestMax), HighestMax},
        {"highest under average", Highest(9), A, 3, Average(3, 1), 3},
        {"average under highest", Average(10, 2), H, 3, Highest(3), 3},
        {"sum at its bits: halved", Average(SumMax, 4), A, 2, Average(SumMax / 2 + 2, 3), (SumMax / 2 + 2) / 3},
        {"count at its bits: halved", Average(CountMax * 3, CountMax), A, 3, Average(CountMax * 3 / 2 + 3, CountMax / 2 + 1), 3},
        {"one update beyond the sum's bits", Average(8, 2), A, ~uint64_t(0), Average(SumMax, 1), SumMax},
        {"an unknown rule", Average(8, 2), ProfileType(2), 5, Average(8, 2), 0},
        {"highest, not longer", Highest(9), H, 4, Highest(9), 9},
        {"highest, longer", Highest(9), H, 12, Highest(12), 12},
        {"highest at its bits", Highest(5), H, HighestMax, Highest(HighestMax), HighestMax},
        {"highest one beyond its bits", Highest(5), H, HighestMax + 1, Highest(HighestMax), HighestMax},
        {"highest beyond its bits, under a maximum at them", Highest(HighestMax), H, ~uint64_t(0),
         Highest(HighestMax), HighestMax},
        {"average", Average(10, 2), A, 5, Average(15, 3), 5},
        {"sum filled to its bits", Average(SumMax - 2, 4), A, 2, Average(SumMax, 5), SumMax / 5},
        {"count filled to its bits", Average(6, CountMax - 1), A, 3, Average(9, CountMax), 0},
        {"first update, an unknown rule", 0, ProfileType(7), 5, 0, 0},
    };
    for (const Case& c : cases)
    {
        const uint64_t after = AddUpdate(c.word, c.rule, c.ticks);
        EXPECT_EQ(after, c.after) << c.name;
        EXPECT_EQ(FigureTicks(after, c.rule), c.figure) << c.name;
        std::atomic<uint64_t> gathered{c.word};
        AddUpdateTo(gathered, c.rule, c.ticks);
        EXPECT_EQ(gathered.load(), c.after) << c.name << ", AddUpdateTo";
    }
    EXPECT_EQ(FigureTicks(Average(10, 2), H), 0u);  // gathered under the other rule
    EXPECT_EQ(FigureTicks(Highest(10), A), 0u);
    EXPECT_EQ(FigureTicks(0, A), 0u);
}

TEST(ThreadProfileTable, RecordsStayPutAcrossThousandsOfIds)
{
    ThreadProfileTable table;
    EXPECT_EQ(table.Find(7), nullptr);
    std::vector<ThreadProfile*> records;
    for (uint32_t id = 1; id <= 5000; id++)
    {
        ThreadProfile& record = table.LookupOrInsert(id * 7919);
        EXPECT_EQ(record.gathered, 0u);
        record.gathered = id;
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
        ASSERT_EQ(records[id - 1]->gathered, id);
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
            record.gathered = id;
        else
            ASSERT_EQ(&record, given[id]) << id;
    }
    for (const auto& [id, record] : given)
    {
        ASSERT_EQ(table.Find(id), record) << id;
        ASSERT_EQ(record->gathered, id);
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
