// The event ring with a real writer and a real reader, for the thread
// sanitizer: the writer appends without pause to a small ring while the reader
// copies a few records at a time. Every record returned must be one whole
// record, in order; what was not returned was counted as lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Memory/EventStream.h"

TEST(EventRingRace, ReadersGetWholeRecordsInOrderAndCountTheRest)
{
    constexpr uint64_t Records = 200000;
    static StreamRecord storage[64];
    EventRing ring{storage, 63, 0};

    std::thread writer([&] {
        for (uint64_t n = 0; n < Records; n++)
            WriteRecord(ring, StreamEvent::RoutineEnter, uint32_t(n), ~uint32_t(n), n);
    });

    RingCursor cursor{0, 0};
    uint64_t returned = 0;
    uint64_t last = 0;
    bool any = false;
    StreamRecord out[5];
    while (cursor.next < Records)
    {
        const size_t count = ReadRecords(ring, cursor, out, 5);
        for (size_t i = 0; i < count; i++)
        {
            const uint64_t n = RecordTime(out[i]);
            ASSERT_EQ(RecordKind(out[i]), StreamEvent::RoutineEnter);
            ASSERT_EQ(out[i].threadId, uint32_t(n));
            ASSERT_EQ(out[i].value, ~uint32_t(n));
            ASSERT_TRUE(!any || n > last) << n << " after " << last;
            ASSERT_LT(n, cursor.next);
            last = n;
            any = true;
        }
        returned += count;
    }
    writer.join();
    EXPECT_EQ(returned + cursor.lost, Records);
    EXPECT_EQ(cursor.next, Records);
}
