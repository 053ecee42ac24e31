// The event stream: the ring's order and wrap, a reader held back (it loses the
// overwritten records, is told how many and gets only whole ones), the record
// format, and the clock's conversion to seconds on synthetic calibration pairs
// (drift between pairs, a wide bracket taken again, a counter stepping back).
#include <gtest/gtest.h>

#include <vector>

#include "Memory/EventStream.h"

namespace
{
// A ring of 8 records, filled by hand.
struct SmallRing
{
    StreamRecord records[8] = {};
    EventRing ring{records, 7, 0};

    // Record n: time n, thread 100 + n, value 1000 + n.
    void Write(uint64_t from, uint64_t to)
    {
        for (uint64_t n = from; n < to; n++)
            WriteRecord(ring, StreamEvent::RoutineEnter, uint32_t(100 + n), uint32_t(1000 + n), n);
    }
};

// The records read, as their numbers (times); each checked whole.
std::vector<uint64_t> Read(const EventRing& ring, RingCursor& cursor, size_t room)
{
    std::vector<StreamRecord> out(room);
    const size_t count = ReadRecords(ring, cursor, out.data(), room);
    std::vector<uint64_t> numbers;
    for (size_t i = 0; i < count; i++)
    {
        const uint64_t n = RecordTime(out[i]);
        EXPECT_EQ(RecordKind(out[i]), StreamEvent::RoutineEnter);
        EXPECT_EQ(out[i].threadId, 100 + n);
        EXPECT_EQ(out[i].value, 1000 + n);
        numbers.push_back(n);
    }
    return numbers;
}

std::vector<uint64_t> Numbers(uint64_t from, uint64_t to)
{
    std::vector<uint64_t> v;
    for (uint64_t n = from; n < to; n++)
        v.push_back(n);
    return v;
}
}

TEST(EventStream, RecordKeepsKindAndTimeApart)
{
    const uint64_t time = 0x00AB'CDEF'0123'4567;
    StreamRecord r{RecordStamp(StreamEvent::UpdateEnd, time | 0xFF00'0000'0000'0000), 7, 9};
    EXPECT_EQ(RecordKind(r), StreamEvent::UpdateEnd);
    EXPECT_EQ(RecordTime(r), time);  // the time's top byte is the kind's
}

TEST(EventStream, ReadersGetRecordsInOrderAcrossTheWrap)
{
    SmallRing s;
    RingCursor a{0, 0};
    s.Write(0, 5);
    EXPECT_EQ(Read(s.ring, a, 16), Numbers(0, 5));
    RingCursor b{s.ring.head.load(), 0};  // a reader started later sees only what follows
    s.Write(5, 12);                       // wraps: slots 5..7, then 0..3 again
    EXPECT_EQ(Read(s.ring, a, 3), Numbers(5, 8));  // room for 3
    EXPECT_EQ(Read(s.ring, a, 16), Numbers(8, 12));
    EXPECT_EQ(Read(s.ring, b, 16), Numbers(5, 12));
    EXPECT_EQ(Read(s.ring, a, 16), Numbers(0, 0));  // nothing new
    EXPECT_EQ(a.lost + b.lost, 0u);
    EXPECT_EQ(a.next, 12u);
}

TEST(EventStream, AReaderHeldBackLosesTheOverwrittenRecordsAndIsToldHowMany)
{
    struct Case
    {
        uint64_t written;  // records written before the read
        uint64_t next;     // where the reader stands
        size_t   room;
        uint64_t first, count, lost;
    };
    const Case cases[] = {
        {7, 0, 16, 0, 7, 0},      // capacity - 1 behind: nothing lost
        {8, 0, 16, 1, 7, 1},      // a ring full: the oldest slot may be the one being written
        {20, 0, 16, 13, 7, 13},   // far behind: the newest capacity - 1 records
        {20, 3, 2, 13, 2, 10},    // far behind with little room: the oldest still there first
        {100, 90, 16, 93, 7, 3},  // behind by 10
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "written " << c.written << ", reader at " << c.next);
        SmallRing s;
        s.Write(0, c.written);
        RingCursor cursor{c.next, 0};
        EXPECT_EQ(Read(s.ring, cursor, c.room), Numbers(c.first, c.first + c.count));
        EXPECT_EQ(cursor.lost, c.lost);
        EXPECT_EQ(cursor.next, c.first + c.count);
        // Reading on loses nothing more and ends at the head.
        Read(s.ring, cursor, 16);
        EXPECT_EQ(cursor.lost, c.lost);
        EXPECT_EQ(cursor.next, c.written);
    }
}

TEST(EventStream, TheProcessStreamAppendsInItsOwnClock)
{
    RingCursor cursor{RoutineStream.head.load(), 0};
    const uint64_t before = StreamNow();
    AppendRecord(StreamEvent::RoutineEnter, 12, 0x40);
    AppendRecordAt(StreamEvent::RoutineLeave, 12, 0, before + 5);
    StreamRecord out[4];
    ASSERT_EQ(ReadRecords(RoutineStream, cursor, out, 4), 2u);
    EXPECT_EQ(RecordKind(out[0]), StreamEvent::RoutineEnter);
    EXPECT_EQ(out[0].threadId, 12u);
    EXPECT_EQ(out[0].value, 0x40u);
    EXPECT_GE(RecordTime(out[0]), before & StreamTimeMask);
    EXPECT_EQ(RecordKind(out[1]), StreamEvent::RoutineLeave);
    EXPECT_EQ(RecordTime(out[1]), (before + 5) & StreamTimeMask);
}

// ---- The clock ----------------------------------------------------------------

namespace
{
StreamClock TscClock(std::initializer_list<ClockPair> pairs, int64_t frequency = 100)
{
    StreamClock clock;
    clock.tsc = true;
    clock.qpcFrequency = frequency;
    for (const ClockPair& p : pairs)
        clock.AddPair(p);
    return clock;
}
}

TEST(StreamClock, ConvertsPiecewiseBetweenPairsAsTheRateDrifts)
{
    // The TSC runs at 1000 ticks per second, then at 2000 (against QPC at 100/s).
    const StreamClock clock = TscClock({{10000, 500}, {11000, 600}, {13000, 700}});
    struct Case
    {
        uint64_t from, to;
        double   seconds;
    };
    const Case cases[] = {
        {10000, 11000, 1.0},  // first segment
        {11000, 13000, 1.0},  // second, at the other rate
        {10500, 12000, 1.0},  // across the pair between: 0.5 + 0.5
        {13000, 15000, 1.0},  // after the last pair: the last segment's rate
        {9000, 10000, 1.0},   // before the first: the first segment's rate
        {12000, 10500, -1.0}, // backwards
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(clock.SecondsBetween(c.from, c.to), c.seconds) << c.from << " -> " << c.to;
    EXPECT_EQ(clock.TicksPerSecond(), 1500u);  // over the whole span: 3000 ticks in 2 s
}

TEST(StreamClock, WithoutTheTscStreamTicksAreQpcTicks)
{
    StreamClock clock;
    clock.qpcFrequency = 10'000'000;
    EXPECT_DOUBLE_EQ(clock.SecondsBetween(5'000'000, 25'000'000), 2.0);
    EXPECT_EQ(clock.TicksPerSecond(), 10'000'000u);
}

namespace
{
// Scripted counters for TakePair: each call returns the next reading.
std::vector<uint64_t> tscReadings;
std::vector<int64_t>  qpcReadings;
size_t tscAt, qpcAt;
uint64_t ScriptedTsc() { return tscReadings.at(tscAt++); }
int64_t  ScriptedQpc() { return qpcReadings.at(qpcAt++); }
void Script(std::vector<uint64_t> tsc, std::vector<int64_t> qpc)
{
    tscReadings = std::move(tsc);
    qpcReadings = std::move(qpc);
    tscAt = qpcAt = 0;
}
}

TEST(StreamClock, AWideBracketIsTakenAgainAndTheNarrowestKept)
{
    const uint64_t wide = StreamClock::WideBracketTicks + 1;
    {
        // Wide, then narrow: the second bracket's middle and its QPC reading.
        StreamClock clock = TscClock({});
        Script({1000, 1000 + wide, 50000, 50010}, {7, 9});
        clock.TakePair(ScriptedTsc, ScriptedQpc);
        ASSERT_EQ(clock.pairCount, 1u);
        EXPECT_EQ(clock.pairs[0].tsc, 50005u);
        EXPECT_EQ(clock.pairs[0].qpc, 9);
        EXPECT_EQ(clock.retaken, 1u);
    }
    {
        // Wide every time: given up after the retakes, the narrowest kept.
        std::vector<uint64_t> tsc;
        std::vector<int64_t> qpc;
        for (uint32_t i = 0; i <= StreamClock::MaxRetakes; i++)
        {
            const uint64_t start = 100000 * (i + 1);
            tsc.push_back(start);
            tsc.push_back(start + wide + (i == 3 ? 0 : 1000));
            qpc.push_back(i);
        }
        StreamClock clock = TscClock({});
        Script(tsc, qpc);
        clock.TakePair(ScriptedTsc, ScriptedQpc);
        EXPECT_EQ(tscAt, tsc.size());  // no more attempts than that
        EXPECT_EQ(clock.retaken, StreamClock::MaxRetakes);
        EXPECT_EQ(clock.pairs[0].tsc, 400000 + wide / 2);
        EXPECT_EQ(clock.pairs[0].qpc, 3);
    }
}

TEST(StreamClock, ACounterSteppingBackIsClampedAndCounted)
{
    StreamClock clock = TscClock({{1000, 100}, {900, 150}, {2000, 140}, {3000, 250}});
    EXPECT_EQ(clock.backwardSteps, 2u);
    ASSERT_EQ(clock.pairCount, 4u);
    EXPECT_EQ(clock.pairs[1].tsc, 1000u);  // TSC back: held at the last value
    EXPECT_EQ(clock.pairs[2].qpc, 150);    // QPC back: likewise
    // Conversions never run backwards, and the stretch of the step is
    // converted as the pairs around it say.
    double last = clock.QpcAt(0);
    for (uint64_t t = 0; t <= 4000; t += 50)
    {
        const double q = clock.QpcAt(t);
        EXPECT_GE(q, last) << t;
        last = q;
    }
    EXPECT_DOUBLE_EQ(clock.SecondsBetween(2000, 3000), 1.0);

    // A TSC that steps back inside one bracket: not taken for a narrow one.
    StreamClock taken = TscClock({});
    Script({5000, 4000, 6000, 6002}, {1, 2});
    taken.TakePair(ScriptedTsc, ScriptedQpc);
    EXPECT_EQ(taken.pairs[0].tsc, 6001u);
    EXPECT_EQ(taken.retaken, 1u);
}

TEST(StreamClock, FullPairsAreThinnedKeepingTheFirstAndTheNewest)
{
    StreamClock clock = TscClock({});
    for (uint64_t i = 0; i <= StreamClock::MaxPairs; i++)
        clock.AddPair({1000 * i, int64_t(10 * i)});
    EXPECT_LT(clock.pairCount, StreamClock::MaxPairs);
    EXPECT_EQ(clock.pairs[0].tsc, 0u);
    EXPECT_EQ(clock.pairs[clock.pairCount - 1].tsc, 1000 * StreamClock::MaxPairs);
    EXPECT_DOUBLE_EQ(clock.SecondsBetween(0, 1000 * StreamClock::MaxPairs), StreamClock::MaxPairs / 10.0);
}

TEST(StreamClock, TheStreamsClockHasARateFromItsFirstPair)
{
    ChooseStreamClock(false);
    const StreamClock clock = StreamClock::ForStream();
    EXPECT_EQ(clock.tsc, StreamUsesTsc);
    if (clock.tsc)
    {
        EXPECT_EQ(clock.pairCount, 2u);  // the start-up's pair and its own
    }
    const uint64_t a = StreamNow();
    const uint64_t b = StreamNow();
    EXPECT_GE(clock.SecondsBetween(a, b), 0.0);
}
