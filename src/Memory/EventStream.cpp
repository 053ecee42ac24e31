// The event stream's ring, its clock and the clock's conversion to seconds.
// See Memory/EventStream.h.
#include "Memory/EventStream.h"

#include <algorithm>

#include "log/Log.h"
#include "platform/Platform.h"

namespace
{
alignas(64) StreamRecord routineStreamRecords[RoutineStreamCapacity];

// The start-up's calibration pair: the first pair of every StreamClock made
// for the stream, so that a clock has a rate as soon as it takes its own.
ClockPair startupPair;

uint64_t ReadTsc() { return Platform::ReadTimeStampCounter(); }
int64_t  ReadQpc() { return Platform::ReadPerformanceCounter(); }
}

extern "C"
{
constinit EventRing RoutineStream{routineStreamRecords, RoutineStreamCapacity - 1, 0};

// Written once at start-up, before any site is armed or a recording starts;
// read after on the game's update thread (stubs, StreamNow) and by consumers.
constinit bool StreamUsesTsc = false;
}

constinit UpdateRecordHandOff UpdateRecords;
constinit std::atomic<uint32_t> UpdateRecordsWanted{0};

uint64_t StreamNow()
{
    if (StreamUsesTsc)
        return Platform::ReadTimeStampCounter();
    return uint64_t(Platform::ReadPerformanceCounter());
}

void ChooseStreamClock(bool forcePerformanceCounter)
{
    const bool invariant = Platform::HasInvariantTsc();
    StreamUsesTsc = invariant && !forcePerformanceCounter;
    if (StreamUsesTsc)
        LogLine("ScriptRoutineTracer", "Recording timestamps will use the processor's time-stamp counter");
    else if (forcePerformanceCounter)
        LogLine("ScriptRoutineTracer",
                "Recording timestamps will use the performance counter (BRACKWATER_PERFORMANCE_COUNTER is set)");
    else
        LogLine("ScriptRoutineTracer",
                "Recording timestamps will use the performance counter (the processor's time-stamp counter is not "
                "invariant)");
    StreamClock first;
    first.TakePair();
    startupPair = first.pairs[0];
}

void AppendRecord(StreamEvent kind, uint32_t threadId, uint32_t value)
{
    WriteRecord(RoutineStream, kind, threadId, value, StreamNow());
}

void AppendRecordAt(StreamEvent kind, uint32_t threadId, uint32_t value, uint64_t time)
{
    WriteRecord(RoutineStream, kind, threadId, value, time);
}

// ---- StreamClock ---------------------------------------------------------------

StreamClock StreamClock::ForStream()
{
    StreamClock clock;
    clock.tsc = StreamUsesTsc;
    clock.qpcFrequency = Platform::PerformanceFrequency();
    if (clock.tsc && startupPair.tsc)
        clock.AddPair(startupPair);
    clock.TakePair();
    return clock;
}

void StreamClock::TakePair() { TakePair(ReadTsc, ReadQpc); }

void StreamClock::TakePair(uint64_t (*readTsc)(), int64_t (*readQpc)())
{
    ClockPair best{};
    uint64_t bestWidth = UINT64_MAX;
    for (uint32_t attempt = 0;; attempt++)
    {
        const uint64_t before = readTsc();
        const int64_t qpc = readQpc();
        const uint64_t after = readTsc();
        // A TSC that stepped back inside the bracket gives no width: the
        // widest, kept only when nothing better comes.
        const uint64_t width = after >= before ? after - before : UINT64_MAX - 1;
        if (width < bestWidth)
        {
            bestWidth = width;
            best = {after >= before ? before + width / 2 : before, qpc};
        }
        if (width <= WideBracketTicks || attempt == MaxRetakes)
            break;
        retaken++;
    }
    AddPair(best);
}

void StreamClock::AddPair(ClockPair pair)
{
    if (pairCount > 0)
    {
        const ClockPair& last = pairs[pairCount - 1];
        bool stepped = false;
        if (pair.tsc < last.tsc)
        {
            pair.tsc = last.tsc;
            stepped = true;
        }
        if (pair.qpc < last.qpc)
        {
            pair.qpc = last.qpc;
            stepped = true;
        }
        backwardSteps += stepped;
    }
    if (pairCount == MaxPairs)
    {
        // Thinned: the first pair, then every other one; the newest follows.
        uint32_t kept = 1;
        for (uint32_t i = 2; i < pairCount; i += 2)
            pairs[kept++] = pairs[i];
        pairCount = kept;
    }
    pairs[pairCount++] = pair;
}

double StreamClock::QpcAt(uint64_t time) const
{
    if (!tsc)
        return double(time);
    if (pairCount == 0)
        return 0;
    // The segment whose start is the last pair at or before `time`; outside
    // the pairs, the nearest segment of non-zero length, extended.
    const ClockPair* begin = pairs;
    const ClockPair* end = pairs + pairCount;
    const ClockPair* after =
        std::upper_bound(begin, end, time, [](uint64_t t, const ClockPair& p) { return t < p.tsc; });
    uint32_t from;
    uint32_t to;
    if (after == begin)
    {
        from = 0;
        to = 1;
        while (to < pairCount && pairs[to].tsc == pairs[0].tsc)
            to++;
    }
    else if (after == end)
    {
        to = pairCount - 1;
        from = to;
        while (from > 0 && pairs[from].tsc == pairs[to].tsc)
            from--;
    }
    else
    {
        to = uint32_t(after - begin);
        from = to - 1;
    }
    if (to >= pairCount || pairs[from].tsc == pairs[to].tsc)
        return double(pairs[0].qpc);  // one instant only: no rate to go by
    const ClockPair& a = pairs[from];
    const ClockPair& b = pairs[to];
    const double rate = double(b.qpc - a.qpc) / double(b.tsc - a.tsc);
    const double offset = time >= a.tsc ? double(time - a.tsc) : -double(a.tsc - time);
    return double(a.qpc) + offset * rate;
}

double StreamClock::SecondsBetween(uint64_t from, uint64_t to) const
{
    if (!tsc)
    {
        const double ticks = to >= from ? double(to - from) : -double(from - to);
        return ticks / double(qpcFrequency);
    }
    return (QpcAt(to) - QpcAt(from)) / double(qpcFrequency);
}

uint64_t StreamClock::TicksPerSecond() const
{
    if (!tsc)
        return uint64_t(qpcFrequency);
    if (pairCount < 2)
        return 0;
    const ClockPair& a = pairs[0];
    const ClockPair& b = pairs[pairCount - 1];
    if (b.qpc == a.qpc)
        return 0;
    return uint64_t(double(b.tsc - a.tsc) * double(qpcFrequency) / double(b.qpc - a.qpc) + 0.5);
}

// ---- Reading ------------------------------------------------------------------

size_t ReadRecords(const EventRing& ring, RingCursor& cursor, StreamRecord* out, size_t room)
{
    // With `head` records written, record `head` may be half written over
    // record head - capacity: a reader keeps up while it is fewer than
    // `capacity` records behind.
    const uint64_t capacity = ring.mask + 1;
    const uint64_t head = ring.head.load(std::memory_order_acquire);
    if (head - cursor.next >= capacity)
    {
        cursor.lost += head - (capacity - 1) - cursor.next;
        cursor.next = head - (capacity - 1);
    }
    const uint64_t count = std::min<uint64_t>(head - cursor.next, room);
    for (uint64_t i = 0; i < count; i++)
    {
        StreamRecord* slot = ring.records + ((cursor.next + i) & ring.mask);
        // Acquire: a word of a record the writer wrote meanwhile brings the
        // count before that record with it, for the check below.
        out[i].stamp = std::atomic_ref<uint64_t>(slot->stamp).load(std::memory_order_acquire);
        out[i].threadId = std::atomic_ref<uint32_t>(slot->threadId).load(std::memory_order_acquire);
        out[i].value = std::atomic_ref<uint32_t>(slot->value).load(std::memory_order_acquire);
    }
    // What the writer had begun by the end of the copy: the records after
    // now - capacity are whole in the ring; that one and those before may
    // have been overwritten while they were copied.
    const uint64_t now = ring.head.load(std::memory_order_acquire);
    const uint64_t firstIntact = now >= capacity ? now - capacity + 1 : 0;
    uint64_t spoilt = 0;
    if (firstIntact > cursor.next)
        spoilt = std::min(firstIntact - cursor.next, count);
    if (spoilt)
    {
        std::copy(out + spoilt, out + count, out);
        cursor.lost += spoilt;
    }
    cursor.next += count;
    return size_t(count - spoilt);
}
