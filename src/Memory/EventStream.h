// The event stream: the routine sites, the breakpoint handler, the thread
// update detour and the Record View's update observation append fixed-size
// records to one ring on the game's update thread; consumers read them off
// that thread, each at its own pace, and are told how many records they lost
// when they fell too far behind.
//
// Timestamps are in the stream's clock: the processor's time-stamp counter
// where it is invariant (one RDTSC per record, no system call), else the
// performance counter. StreamClock converts them to seconds through pairs of
// (TSC, QPC) readings taken while a recording runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Kinds of record. Enter/Leave keep RoutineEvent's numbers. Append new kinds,
// never renumber: the site stubs write the first two as constants.
enum class StreamEvent : uint8_t
{
    RoutineEnter = 1,  // value: the entered routine's key (low32(rdi) - low32(rsi) - 5)
    RoutineLeave = 2,  // value: 0
    UpdateBegin = 3,   // a thread's update is about to run; value: the thread's
                       // update number in the recording (from 1; 0: not counted),
                       // by which a reader tells an update it lost. A Begin not
                       // followed by its End before the next Begin is a vetoed update.
    UpdateEnd = 4,     // the update returned; value: the thread's instructionPointer
                       // as the update left it (WAIT calls key)
    ThreadName = 5,    // the Record View has the thread's script name in its names
                       // table (views/RecordingCollector.h); value: the entry's index
};

// One record, 16 bytes. Bits 0-55 of `stamp`: the time in the stream's clock;
// bits 56-63: the StreamEvent.
struct StreamRecord
{
    uint64_t stamp;
    uint32_t threadId;
    uint32_t value;
};
static_assert(sizeof(StreamRecord) == 16, "the site stubs write 16-byte records: stamp at 0, thread id at 8, value at 12");

inline constexpr uint64_t StreamTimeMask = (uint64_t(1) << 56) - 1;
inline uint64_t RecordTime(const StreamRecord& r) { return r.stamp & StreamTimeMask; }
inline StreamEvent RecordKind(const StreamRecord& r) { return StreamEvent(r.stamp >> 56); }
inline uint64_t RecordStamp(StreamEvent kind, uint64_t time)
{
    return (time & StreamTimeMask) | (uint64_t(kind) << 56);
}

// The ring: one writer, the game's update thread (site stubs, breakpoint
// handler, the thread update detour, the Record View's update observation); any number of readers, each
// with a cursor of its own. The writer never waits: a reader that falls
// `capacity` records behind or more (the oldest slot may be the one being
// written) has lost records and is told how many.
//
// The site stubs address the fields by these offsets (RoutineSiteStubs.cpp).
struct EventRing
{
    StreamRecord*         records;  // capacity records; never changes while the ring is in use
    uint64_t              mask;     // capacity - 1 (capacity a power of two)
    // Records written so far. Stored (release) by the writer, the game's update
    // thread, after the record it counts; loaded (acquire) by the readers,
    // consumer threads, before and after they copy.
    std::atomic<uint64_t> head;
};
static_assert(offsetof(EventRing, records) == 0 && offsetof(EventRing, mask) == 8 && offsetof(EventRing, head) == 16,
              "the site stubs address the ring's fields by these offsets");

// The process's one stream: RoutineStreamCapacity records in the image's
// zero-filled data, so no page of it is taken before it is written and it is
// kept while the image lives.
inline constexpr uint64_t RoutineStreamCapacity = uint64_t(1) << 18;
// Data that the site stubs reach RIP-relative: bound inside the module (ELF).
#ifdef _WIN32
#define BRACKWATER_STUB_DATA
#else
#define BRACKWATER_STUB_DATA __attribute__((visibility("hidden")))
#endif
extern "C" BRACKWATER_STUB_DATA EventRing RoutineStream;

// Writes one record into `ring` (its only writer: no lock, no allocation, no
// call). Tests fill rings of their own with it.
inline void WriteRecord(EventRing& ring, StreamEvent kind, uint32_t threadId, uint32_t value, uint64_t time)
{
    const uint64_t at = ring.head.load(std::memory_order_relaxed);
    StreamRecord* slot = ring.records + (at & ring.mask);
    // The record's words are atomics: a reader may copy a slot while it is
    // overwritten; it then discards what it copied (ReadRecords). Release: a
    // reader that sees one of these words sees the count of the records before
    // this one, which it checks after its copy. (Plain stores on x86-64.)
    std::atomic_ref<uint64_t>(slot->stamp).store(RecordStamp(kind, time), std::memory_order_release);
    std::atomic_ref<uint32_t>(slot->threadId).store(threadId, std::memory_order_release);
    std::atomic_ref<uint32_t>(slot->value).store(value, std::memory_order_release);
    ring.head.store(at + 1, std::memory_order_release);
}

// The stream's clock: RDTSC where the processor reports an invariant
// time-stamp counter, else the performance counter. Chosen once at start-up
// (ChooseStreamClock); StreamUsesTsc is read by the site stubs.
uint64_t StreamNow();
extern "C" BRACKWATER_STUB_DATA bool StreamUsesTsc;

// Start-up: decides the stream's clock and logs the choice in one line (tag
// ScriptRoutineTracer). The performance counter is used when the processor has
// no invariant TSC or when BRACKWATER_PERFORMANCE_COUNTER is set.
void ChooseStreamClock(bool forcePerformanceCounter);

// Update thread only. No lock, no allocation, no virtual call, no clock but the
// stream's.
void AppendRecord(StreamEvent kind, uint32_t threadId, uint32_t value);  // takes the time itself
void AppendRecordAt(StreamEvent kind, uint32_t threadId, uint32_t value, uint64_t time);

// Who wants update records: the Record View's update observation, the
// process's one writer of UpdateBegin and UpdateEnd records, writes them while
// any bit is set (one load per update when none is). Set and cleared by the
// render thread (fetch_or, fetch_and: the Record View's recording, the spike
// capture) after it placed its cursor and before it reads its last records;
// loaded by the game's update thread. Sequentially consistent: an update that
// sees a bit appends its records after the cursor of the bit's owner.
inline constexpr uint32_t UpdateRecordsForRecording = 1;
inline constexpr uint32_t UpdateRecordsForCapture = 2;
extern std::atomic<uint32_t> UpdateRecordsWanted;

// The update records' hand-off, on the game's update thread only. While
// update records are wanted, the Record View's update observation asks for
// an update's Begin record before the update (ShouldRunThread:
// AskUpdateBegin); the thread update detour writes it right before it calls
// the game's update, or at once when a component vetoed it, and takes the
// stream's time right after the update returned, which the observation's End
// record carries (OnThreadUpdated: TakeUpdateEnd). So an update's records
// span the game's update alone: not the other components' turns, nor the
// detour's counter reads, which lie outside. While the observers are told,
// `beginAt` is the ring index of the update's Begin record (the Frame View's
// frame boundary, FrameRing.h).
struct UpdateRecordHandOff
{
    bool     beginAsked = false;  // a Begin waits for the update (set by the observation, cleared by the detour)
    uint32_t threadId = 0;        // the waiting Begin's thread id and value (update number)
    uint32_t number = 0;
    bool     ended = false;       // endTime and beginAt are this update's (set by the detour while it tells the observers)
    uint64_t endTime = 0;
    uint64_t beginAt = 0;         // RoutineStream's index of the last Begin written
};
extern UpdateRecordHandOff UpdateRecords;

inline void AskUpdateBegin(uint32_t threadId, uint32_t number)
{
    UpdateRecords.threadId = threadId;
    UpdateRecords.number = number;
    UpdateRecords.beginAsked = true;
}
// The detour (and tests in its place): the asked Begin record at `time`.
inline void WriteAskedUpdateBegin(uint64_t time)
{
    UpdateRecords.beginAsked = false;
    UpdateRecords.beginAt = RoutineStream.head.load(std::memory_order_relaxed);
    AppendRecordAt(StreamEvent::UpdateBegin, UpdateRecords.threadId, UpdateRecords.number, time);
}
// The detour (and tests in its place), after an update that it wrote the
// Begin of: the time right after the update, for the observers' turn (with
// the Begin's index), and forgotten after it.
inline void NoteUpdateEnd(uint64_t time)
{
    UpdateRecords.endTime = time;
    UpdateRecords.ended = true;
}
inline void ForgetUpdateEnd() { UpdateRecords.ended = false; }
// The observation: the time the detour took right after this update, when it
// wrote the update's Begin.
inline bool TakeUpdateEnd(uint64_t& time)
{
    time = UpdateRecords.endTime;
    return UpdateRecords.ended;
}

// One calibration pair: a TSC reading (the middle of a TSC, QPC, TSC bracket)
// and the QPC reading it brackets.
struct ClockPair
{
    uint64_t tsc;
    int64_t  qpc;
};

// The stream clock's conversion to seconds. Where the stream runs on the TSC,
// stream ticks are mapped to QPC ticks piecewise between calibration pairs (so
// the TSC's rate against QPC may drift from pair to pair) and extrapolated
// from the nearest segment outside them; else stream ticks are QPC ticks. A
// plain value: its owner takes the pairs (start, each refresh, stop) and hands
// copies to whoever converts.
struct StreamClock
{
    static constexpr uint32_t MaxPairs = 64;
    // A bracket wider than this many TSC ticks (the QPC read took too long:
    // preempted, or an interrupt) is taken again, up to MaxRetakes times; the
    // narrowest is kept.
    static constexpr uint64_t WideBracketTicks = 20000;
    static constexpr uint32_t MaxRetakes = 8;

    bool      tsc = false;       // stream ticks are TSC ticks
    int64_t   qpcFrequency = 1;  // QPC ticks per second
    ClockPair pairs[MaxPairs] = {};
    uint32_t  pairCount = 0;
    uint32_t  retaken = 0;        // brackets taken again for being wide
    uint32_t  backwardSteps = 0;  // pairs in which a counter stepped back, clamped

    // A clock for the process's stream (StreamUsesTsc, the platform's QPC
    // frequency), with its first pair taken.
    static StreamClock ForStream();

    // Takes one pair with these readers (the stream's: RDTSC and QPC). A
    // counter read lower than in the previous pair is clamped to the previous
    // value (and counted): conversions stay monotonic. When the pairs are full,
    // every other one after the first is dropped.
    void TakePair(uint64_t (*readTsc)(), int64_t (*readQpc)());
    void TakePair();
    void AddPair(ClockPair pair);  // the same, for a pair taken elsewhere

    // QPC ticks at stream time `time` (relative to the QPC counter's origin).
    double QpcAt(uint64_t time) const;
    // Seconds from `from` to `to`; negative when `to` is earlier.
    double SecondsBetween(uint64_t from, uint64_t to) const;
    // Stream ticks per second: the QPC frequency, or the TSC's rate over the
    // pairs' whole span (0 before two pairs with the TSC).
    uint64_t TicksPerSecond() const;
};

// A reader's place in the ring.
struct RingCursor
{
    uint64_t next;  // index of the next record to read (start a reader at ring.head)
    uint64_t lost;  // records overwritten before this reader read them, so far
};

// Copies up to `room` records from the cursor on into `out`, in order; returns
// how many. Records overwritten before (or while) they were copied are skipped
// and counted in cursor.lost, never returned. Any thread; the cursor is the
// caller's.
size_t ReadRecords(const EventRing& ring, RingCursor& cursor, StreamRecord* out, size_t room);
