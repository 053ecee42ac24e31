// RecordingCollector: a recording made from the event stream's records
// (Memory/EventStream.h). Three parts:
//
//   ThreadNames       a fixed side table of script names: the game's update
//                     thread fills an entry the first time it sees a thread
//                     in a recording and announces it by a ThreadName record,
//                     so that nothing off that thread reads a game thread
//                     object (which may be gone by then)
//   RecordingFold     a pure function of the record sequence (and the names
//                     table) into the recording model of Recording.h:
//                     profiles, per-routine sums, the timeline
//   RecordingCollector  a reader of the ring: folds what the ring holds (the
//                     fold worker's body), counts the records lost, drains
//                     the ring at the stop, and makes the flat copy from
//                     which a refresh rebuilds the shown results
//
// Records, as the Record View has them written (the routine sites write Enter
// and Leave): a ThreadName (StreamEvent::ThreadName) before the first update
// record of a thread in a recording; UpdateBegin (value: the thread's update
// number in the recording, from 1) before each update, also one that another
// component then vetoes, written by the thread update detour right before the
// game's update; UpdateEnd (value: the instruction pointer) after each update
// that ran, at the time the detour read right after it (UpdateRecords).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Lib/scrThread.h"
#include "Memory/EventStream.h"
#include "platform/SpinLock.h"
#include "views/Recording.h"

// ---- The names side table ---------------------------------------------------------

struct ThreadNames
{
    static constexpr uint32_t Capacity = 1024;  // threads named per recording; more go unnamed
    static constexpr uint32_t Buckets = 2 * Capacity;

    struct Entry
    {
        // The recording whose name this is; stored (release) by the update
        // thread after the other fields, loaded (acquire) by the fold (the
        // collector's worker, the render thread at the stop) before them. An
        // entry is written again only in a later recording, after the fold of
        // this one has ended.
        std::atomic<uint32_t> recording{0};
        uint32_t threadId = 0;
        bool     hosted = false;  // IsHostedThreadName
        char     name[ScriptNameCapacity + 1] = {};
    };
    Entry entries[Capacity];

    // Update thread only: which thread ids it has met in which recording
    // (open addressing; a bucket of another recording is free), each with its
    // entry and its update count.
    struct Seen
    {
        uint32_t recording;
        uint32_t threadId;
        uint32_t entry;  // Capacity: none (the table was full)
        uint32_t updates;
    };
    Seen     seen[Buckets] = {};
    uint32_t writerRecording = 0;  // the recording that `used` counts for
    uint32_t used = 0;

    // Update thread: the thread's place in the table for recording number
    // `recording` (from 1), filled and announced by a ThreadName record at
    // `now` the first time. With `countUpdate`, the thread's update number
    // in the recording (from 1); else 0. No lock, no allocation.
    uint32_t Note(uint32_t recording, const rage::scrThread* thread, uint32_t id, bool countUpdate, uint64_t now)
    {
        uint32_t b = (id * 0x9E3779B1u) >> (32 - 11);
        static_assert(Buckets == 1u << 11);
        for (;; b = (b + 1) & (Buckets - 1))
        {
            Seen& s = seen[b];
            if (s.recording != recording)
                return Announce(recording, thread, id, countUpdate, now, s);
            if (s.threadId == id)
                return countUpdate && s.entry != Capacity ? ++s.updates : 0;
        }
    }
    uint32_t Announce(uint32_t recording, const rage::scrThread* thread, uint32_t id, bool countUpdate, uint64_t now,
                      Seen& bucket);

    // The fold: the entry of recording number `recording` for that thread, or
    // null: at index `index`, or (without one) wherever it is.
    const Entry* Find(uint32_t recording, uint32_t id, uint32_t index) const;
    const Entry* Find(uint32_t recording, uint32_t id) const;
};

// ---- The fold ------------------------------------------------------------------

// What the records of one recording make, record by record. Rules:
// - An update's time is from its Begin to its End. A Begin followed by
//   another Begin of its thread before an End was vetoed: it adds nothing.
// - Routines: a call's time is the part of Enter..Leave its thread spent in
//   updates (a hosted thread's calls run on between updates); only the
//   outermost open call of a routine adds to its sum, so recursion counts
//   once; a Leave with no open call (entered before the start) is ignored.
// - A thread's first record that is not a Begin is inside an update that
//   began before the start: that update counts from the start.
// - At the stop an update still running counts up to its thread's last
//   record (nothing for one that is only begun: it may be vetoed); calls
//   still open stay in the profile's call stack with their running time up
//   to the stop, and count in their routines' sums once the profile is
//   finalized (DetailedScriptProfile::Finalize).
// - Records lost (Lose) make the threads they may have belonged to
//   incomplete: each thread that was in an update or had calls open, and each
//   whose next Begin skips an update number, or that begins no update after
//   the loss at all; a thread first met after a loss is incomplete unless its
//   first record is its first update's Begin.
struct RecordingFold
{
    TraceMode          mode = TraceMode::Routines;
    uint32_t           recording = 0;  // the names table's recording number
    const ThreadNames* names = nullptr;
    uint64_t           startTime = 0;
    uint64_t           until = UINT64_MAX;  // records later than this are not folded (the stop)
    uint64_t           lost = 0;            // records lost before they were folded
    uint32_t           nextCallId = 0;

    std::unordered_map<uint32_t, DetailedScriptProfile> profiles;  // by thread id
    RecordingTimeline timeline;

    // Empties the fold for a new recording (the timeline keeps its buffer).
    void Start(TraceMode traceMode, uint32_t recordingNumber, const ThreadNames* table, uint64_t start,
               size_t timelineBytes = RecordingTimeline::BudgetBytes);
    void Fold(const StreamRecord* records, size_t count);
    // `count` records were lost before the next ones folded.
    void Lose(uint64_t count);
    // The recording ended at `stopTime` (the collector folds no later
    // record): updates still running counted up to their thread's last
    // record, calls still open closed there in their stacks (those of a
    // thread between updates ran no further), every profile named.
    void Stop(uint64_t stopTime);

    // The profile of thread `id`, made at its first record (named from the
    // table when its ThreadName record was lost).
    DetailedScriptProfile& ProfileOf(uint32_t id);
    void Name(DetailedScriptProfile& profile, const ThreadNames::Entry* entry);

private:
    DetailedScriptProfile* last = nullptr;
    uint32_t               lastId = 0;
    void FoldOne(const StreamRecord& record);
    DetailedScriptProfile& Met(uint32_t id, bool begins);
    void BeginUpdate(DetailedScriptProfile& p, uint64_t time, uint32_t number);
    void EndUpdate(DetailedScriptProfile& p, uint64_t time, uint32_t ip);
    void InUpdate(DetailedScriptProfile& p, uint64_t time);
    void Enter(DetailedScriptProfile& p, uint64_t time, uint32_t key);
    void Leave(DetailedScriptProfile& p, uint64_t time);
    uint32_t TraceIndex(DetailedScriptProfile& p, uint32_t key);
};

// ---- The collector --------------------------------------------------------------

class RecordingCollector
{
public:
    static constexpr size_t BatchRecords = 4096;

    explicit RecordingCollector(const EventRing& ring = RoutineStream);

    // Render thread: a new recording from the ring's present head on.
    void Start(TraceMode mode, uint32_t recordingNumber, const ThreadNames* names, uint64_t startTime);
    // The fold worker's body: reads and folds what the ring holds, batch by
    // batch, up to `maxRecords`; the number of records read. Under `lock`
    // for each batch; nothing once stopped.
    size_t Collect(size_t maxRecords = SIZE_MAX);
    // Render thread: folds what the ring holds up to its head now and the
    // stop's time, then ends the fold, all under `lock`: a worker's pass
    // after it folds nothing, so the stop waits for no worker.
    void Stop(uint64_t stopTime);

    // What a refresh copies under `lock` (render thread); the buffers keep
    // their size from one refresh to the next.
    struct FlatProfile
    {
        uint32_t  threadId;
        TraceMode traceMode;
        bool      excluded;
        bool      incomplete;
        uint64_t  totalTicks;
        uint32_t  firstTrace, traceCount;  // into flatTraces
        char      name[ScriptNameCapacity + 1];
    };
    struct FlatTrace
    {
        uint32_t key;
        uint64_t totalTicks;
        uint64_t selfTicks;
        uint64_t completedTicks;
        uint64_t maxTicks;
        uint32_t calls;
    };
    // The locked step of a refresh: plain values of the fold's profiles into
    // the flat buffers (lock held; public for the benchmark).
    void CopyFlatProfiles();
    // The refresh: the flat copy under the lock, then finalized profiles
    // built from it outside, sorted; the records lost so far.
    void Snapshot(std::vector<DetailedScriptProfile>& results, int64_t ticksPerSecond, uint64_t* lostSoFar);
    // After Stop: the profiles finalized and moved out, sorted (under `lock`).
    void Results(std::vector<DetailedScriptProfile>& results, int64_t ticksPerSecond);

    const EventRing& ring;
    RingCursor       cursor{0, 0};
    RecordingFold    fold;  // under `lock` while a recording runs; the render thread's after the stop
    // Between the fold worker (each batch) and the render thread (start,
    // stop, the flat copy of a refresh). The update thread never takes it.
    SpinLock lock;
    bool     stopped = true;  // under `lock`: between a Stop and the next Start
    std::vector<FlatProfile> flatProfiles;
    std::vector<FlatTrace>   flatTraces;
    uint64_t flatLost = 0;

private:
    std::unique_ptr<StreamRecord[]> batch;
    size_t ReadAndFold(size_t room);
};
