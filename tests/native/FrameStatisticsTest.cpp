// FrameStatistics: the Frame View's figures (totals, per-thread statistics,
// one frame's threads) on known frame records.
#include <gtest/gtest.h>

#include <vector>

#include "views/FrameStatistics.h"

namespace
{
// The native counter runs at 10^9 ticks a second.
constexpr int64_t Ms = 1000000;

FrameRecord Record(std::vector<FrameThreadTime> entries, int64_t other = 0)
{
    FrameRecord r;
    r.count = uint32_t(entries.size());
    r.other = other;
    r.total = other;
    for (size_t i = 0; i < entries.size(); i++)
    {
        r.entries[i] = entries[i];
        r.total += entries[i].ticks;
    }
    return r;
}

std::vector<const FrameRecord*> Pointers(const std::vector<FrameRecord>& records)
{
    std::vector<const FrameRecord*> p;
    for (const FrameRecord& r : records)
        p.push_back(&r);
    return p;
}
}

TEST(FrameStatistics, Percentile95ByNearestRank)
{
    auto range = [](int64_t n) {
        std::vector<int64_t> v;
        for (int64_t i = n; i >= 1; i--)
            v.push_back(i);
        return v;
    };
    const struct
    {
        std::vector<int64_t> values;
        int64_t              p95;
    } cases[] = {
        {{}, 0},
        {{7}, 7},
        {{3, 1, 2}, 3},
        {range(10), 10},   // rank ceil(9.5) = 10
        {range(20), 19},   // rank 19
        {range(100), 95},  // rank 95
        {range(101), 96},  // rank ceil(95.95) = 96
        {{5, 5, 5, 50}, 50},
    };
    for (const auto& c : cases)
    {
        std::vector<int64_t> values = c.values;
        EXPECT_EQ(Percentile95(values), c.p95) << "with " << c.values.size() << " values";
    }
    // 11 to 19 values: 0.95 n lies between n - 1 and n - 0.5, so the rank is n
    // (rounding would give n - 1).
    for (int64_t n = 11; n <= 19; n++)
    {
        std::vector<int64_t> values = range(n);
        EXPECT_EQ(Percentile95(values), n) << "with " << n << " values";
    }
}

TEST(FrameStatistics, FramesAndThreadsOnKnownData)
{
    // Thread 1 in every frame, thread 2 twice in frame 1 (two rounds in one
    // frame), thread 3 only in the last frame.
    const std::vector<FrameRecord> frames = {
        Record({{1, 2 * Ms}}),
        Record({{1, 4 * Ms}, {2, 1 * Ms}, {2, 3 * Ms}}),
        Record({{1, 6 * Ms}}, 5 * Ms),
        Record({{1, 8 * Ms}, {3, 10 * Ms}}),
    };
    FrameTotals totals = SummariseFrames(Pointers(frames));
    EXPECT_EQ(totals.current, 18 * Ms);
    EXPECT_EQ(totals.average, (2 + 8 + 11 + 18) * Ms / 4);
    EXPECT_EQ(totals.maximum, 18 * Ms);
    EXPECT_EQ(totals.p95, 18 * Ms);

    std::vector<ThreadStatistics> threads = SummariseThreads(Pointers(frames));
    ASSERT_EQ(threads.size(), 3u);
    const struct
    {
        uint32_t id;
        int64_t  average, maximum, p95;
    } expected[] = {{1, 5 * Ms, 8 * Ms, 8 * Ms}, {2, 4 * Ms, 4 * Ms, 4 * Ms}, {3, 10 * Ms, 10 * Ms, 10 * Ms}};
    for (size_t i = 0; i < 3; i++)
    {
        EXPECT_EQ(threads[i].threadId, expected[i].id);
        EXPECT_EQ(threads[i].average, expected[i].average) << "thread " << expected[i].id;
        EXPECT_EQ(threads[i].maximum, expected[i].maximum) << "thread " << expected[i].id;
        EXPECT_EQ(threads[i].p95, expected[i].p95) << "thread " << expected[i].id;
    }

    std::vector<FrameThreadTime> breakdown = FrameBreakdown(frames[1]);
    ASSERT_EQ(breakdown.size(), 2u);
    EXPECT_EQ(breakdown[0].threadId, 1u);
    EXPECT_EQ(breakdown[0].ticks, 4 * Ms);
    EXPECT_EQ(breakdown[1].threadId, 2u);
    EXPECT_EQ(breakdown[1].ticks, 4 * Ms);  // its two rounds
}
