// The frame ring with its two real threads, for the thread sanitizer: an update
// thread writes thousands of frames (some with more threads than a frame
// holds) while a render thread copies frames, the worst frames and names. Every
// copy that the ring calls consistent must be one frame's whole record.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>

#include "support/FakeGameThreads.h"
#include "views/FrameRing.h"

namespace
{
constexpr uint32_t Frames = 20000;
// Sixteen more than a frame has entries for, so that some frames overflow into the record's
// remainder.
constexpr uint32_t MostThreads = FrameThreadCapacity + 16;

// Each entry's ticks say which frame and which thread they belong to.
int64_t TicksOf(uint32_t frame, uint32_t thread) { return int64_t(frame) * 1000 + thread; }
// From 1 to MostThreads threads, since the remainder is taken before the 1 is added: frame 0 has 1
// thread, frame 1 has 8. Neighbouring frames so differ in count as well as in ticks, and a copy
// mixed from two of them shows.
uint32_t ThreadsIn(uint32_t frame) { return 1 + frame * 7 % MostThreads; }

// Recomputes from the frame number alone what the update thread recorded, so no state is shared
// with the writer. Frame 2, for example, must hold 2001 for thread 1, 2002 for thread 2 and so on.
void ExpectWhole(const FrameRecord& r, uint32_t frame)
{
    ASSERT_EQ(r.frame, frame);
    const uint32_t threads = ThreadsIn(frame);
    ASSERT_EQ(r.count, std::min(threads, FrameThreadCapacity));
    int64_t sum = 0, total = 0;
    for (uint32_t i = 0; i < r.count; i++)
    {
        ASSERT_EQ(r.entries[i].threadId, i + 1);
        ASSERT_EQ(r.entries[i].ticks, TicksOf(frame, i + 1));
        sum += r.entries[i].ticks;
    }
    // The total covers the threads beyond the capacity too; their ticks have no entry and must be
    // found in `other`.
    for (uint32_t i = 1; i <= threads; i++)
        total += TicksOf(frame, i);
    ASSERT_EQ(r.total, total);
    ASSERT_EQ(r.total, sum + r.other);
}
}

TEST(FrameRingRace, EveryConsistentCopyIsOneWholeFrame)
{
    std::deque<FakeThread> objects(MostThreads);
    for (uint32_t i = 0; i < MostThreads; i++)
    {
        objects[i].threadId = i + 1;
        char name[32];
        // The name follows from the id (id 1 is "script_1"), so the reader can tell a name paired
        // with the wrong thread.
        std::snprintf(name, sizeof name, "script_%u", i + 1);
        objects[i].SetName(name);
    }
    auto ring = std::make_unique<FrameRing>();
    std::atomic<bool> done{false};

    std::thread update([&] {
        for (uint32_t frame = 0; frame <= Frames; frame++)
            for (uint32_t i = 0; i < ThreadsIn(frame); i++)
                ring->Record(frame, objects[i].AsThread(), TicksOf(frame, i + 1), 0);
        done.store(true);
    });

    uint64_t copied = 0, worstCopied = 0, names = 0;
    auto record = std::make_unique<FrameRecord>();
    auto worst = std::make_unique<WorstFrame[]>(WorstFrameCount);
    // At least ten rounds, even when the writer finishes first.
    for (uint32_t round = 0; !done.load() || round < 10; round++)
    {
        uint32_t last;
        if (!ring->LastClosed(&last))
            continue;
        // The second condition keeps `last - back` from wrapping below frame 0. A read that isn't
        // Copied is passed over, not failed.
        for (uint32_t back = 0; back < 8 && back <= last; back++)
            if (ring->Read(last - back, record.get()) == FrameRead::Copied)
            {
                ExpectWhole(*record, last - back);
                copied++;
            }
        uint32_t kept = ring->ReadWorst(worst.get(), WorstFrameCount);
        for (uint32_t i = 0; i < kept; i++)
        {
            // The record names its own frame here, and its contents must agree with that number.
            ExpectWhole(worst[i].record, worst[i].record.frame);
            for (uint32_t e = 0; e < worst[i].record.count; e++)
            {
                char expected[32];
                std::snprintf(expected, sizeof expected, "script_%u", e + 1);
                ASSERT_STREQ(worst[i].names[e], expected);
            }
            if (i > 0)
            {
                ASSERT_GE(worst[i - 1].record.total, worst[i].record.total);
            }
            worstCopied++;
        }
        char name[FrameNameCapacity + 1];
        const uint32_t id = 1 + round % MostThreads;
        if (ring->LookupName(id, name))
        {
            char expected[32];
            std::snprintf(expected, sizeof expected, "script_%u", id);
            ASSERT_STREQ(name, expected);
            names++;
        }
        // Resets are requested while the writer records, the first in round 0 unless no frame had
        // closed yet.
        if (round % 500 == 0)
            ring->RequestReset();
    }
    update.join();
    // Without these counts the test would pass even if no copy had ever succeeded.
    EXPECT_GT(copied, 0u);
    EXPECT_GT(worstCopied, 0u);
    EXPECT_GT(names, 0u);
}
