// FrameRing: the Frame View's collection of script time per game frame, written
// on the game's update thread without a lock and copied by the render thread.
//
// Threads:
//   script fiber   AdvanceGameFrame (OverlayContext.h), once per game tick:
//                  the frame boundary
//   update thread  FrameRing::Record: each update's ticks go into the open
//                  frame (one writer, no lock, no allocation)
//   render thread  the readers: copies of closed frames, of the worst frames
//                  and of the names the writer saw (a sequence counter per
//                  slot tells a consistent copy from a torn one)
//   capture worker a reader too (SpikeCapture.h): the closed frames' ranges
//                  of event-stream records and the worst frames
//
// Each frame knows its stretch of the event stream (Memory/EventStream.h):
// the records of a closed frame are the stream's indices [streamFrom,
// streamTo). The boundary is taken when the first update of a frame closes
// the last one (the cold path): the index of that update's Begin record
// while update records are written (UpdateRecords.beginAt; the Record View's
// observer, registered before the Frame View, has then written its End), else
// the stream's head.
//
// What is kept: the last FrameHistory frames, and the WorstFrameCount frames
// with the largest totals since the last reset, with their threads' names, kept
// after their slots are reused. The statistics over the copies are in
// FrameStatistics.h, the window that draws them in FrameView.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Lib/scrThread.h"
#include "Memory/EventStream.h"

// ---- Sizes ----------------------------------------------------------------------

inline constexpr uint32_t FrameHistory = 600;        // about 10 s at 60 frames a second
inline constexpr uint32_t FrameThreadCapacity = 64;  // entries per frame; the rest goes to "other"
inline constexpr uint32_t WorstFrameCount = 5;
inline constexpr uint32_t ThreadNameSlots = 256;     // the update thread's name cache, by id
inline constexpr size_t   FrameNameCapacity = 64;    // bytes of a script name (ScriptNameCapacity)

// ---- The frame boundary -----------------------------------------------------------
//
// The script host runs its scripts' fibers once per game frame, after the
// game's round of script thread updates (the real host from inside the game's
// update of its own thread, the simulated one right after the round). Our main
// loop's tick is one of those fibers, so the updates between two of its ticks
// are one frame's updates: each script thread once. The tick advances the
// overlay context's gameFrameIndex; the update path reads it with one relaxed
// load and adds each update's ticks to that frame's slot.
//
// If a game ran several script rounds per frame, all of them would land in one
// slot: the total is still the frame's script time, but a thread then has an
// entry per round (merged by id when read), so fewer distinct threads fit
// before "other" takes the rest. If the fibers ran less often than once per
// frame, several frames would merge into one slot and its total would be their
// sum.

// ---- Plain copies, owned by the reader ---------------------------------------------

struct FrameThreadTime
{
    uint32_t threadId;
    int64_t  ticks;
};

struct FrameRecord
{
    uint32_t frame = 0;
    uint32_t count = 0;     // entries in use
    int64_t  total = 0;     // every update of the frame: the entries plus `other`
    int64_t  other = 0;     // updates that found every entry taken
    int64_t  overhead = 0;  // the update detour's own time in this frame (sampled)
    uint64_t streamFrom = 0;  // the frame's event-stream records: [streamFrom, streamTo)
    uint64_t streamTo = 0;
    FrameThreadTime entries[FrameThreadCapacity];
};

struct WorstFrame
{
    FrameRecord record;
    char        names[FrameThreadCapacity][FrameNameCapacity + 1];  // of each entry, "" if unknown
};

enum class FrameRead
{
    Copied,  // the frame's record
    Empty,   // no script thread ran in that frame: a zero record
    Gone,    // the slot was already reused for a later frame
};

// ---- The shared ring ---------------------------------------------------------------

// One writer (the update thread) and readers (the render thread, the capture
// worker), which only load. Every shared field is an atomic: the writer
// stores with release, the readers load with acquire, both plain moves on
// x86. A slot's sequence is odd while the writer fills it; a reader copy
// counts only when the sequence was even and unchanged across the copy.
class FrameRing
{
public:
    // `stream`: the event stream whose indices the frames' ranges are.
    explicit FrameRing(const EventRing& stream = RoutineStream);
    ~FrameRing();
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    // ---- Update thread ----
    // Adds one update of `thread` (its id and, once per id, its name are read
    // from the object) to frame `frame`. A new frame number closes the open
    // frame (which may then enter the worst frames) and opens the new one.
    // overheadTotal: the detour's running overhead count; each frame keeps the
    // growth while it was open. Inline, below: the update detour's path.
    void Record(uint32_t frame, const rage::scrThread* thread, int64_t ticks, int64_t overheadTotal);

    // ---- Readers (render thread, capture worker) ----
    // The newest closed frame; false before any frame was closed. The worst
    // frames already hold it if it is one of them.
    bool LastClosed(uint32_t* frame) const;
    FrameRead Read(uint32_t frame, FrameRecord* out) const;
    // The kept worst frames, largest first; returns how many were copied.
    uint32_t ReadWorst(WorstFrame* out, uint32_t capacity) const;
    // Render thread: the worst frames are cleared when the update thread
    // closes its next frame.
    void RequestReset();
    bool ResetPending() const;
    // The name the update thread saw for this id; false when not (or no longer)
    // in the cache. out holds FrameNameCapacity + 1 bytes.
    bool LookupName(uint32_t threadId, char* out) const;

    // The atomic layout: one frame's slot (here, for the inline writer), and
    // the whole ring (in FrameRing.cpp).
    struct Entry
    {
        std::atomic<uint32_t> threadId;
        std::atomic<int64_t>  ticks;
    };
    struct Slot
    {
        std::atomic<uint32_t> sequence;  // odd while the writer fills the slot
        std::atomic<uint32_t> frame;
        std::atomic<uint32_t> count;
        std::atomic<int64_t>  total;
        std::atomic<int64_t>  other;
        std::atomic<int64_t>  overhead;
        std::atomic<uint64_t> streamFrom;
        std::atomic<uint64_t> streamTo;
        Entry                 entries[FrameThreadCapacity];
    };
    struct Shared;

private:
    void RecordSlowly(uint32_t frame, const rage::scrThread* thread, int64_t ticks, int64_t overheadTotal);
    void Store(uint32_t threadId, int64_t ticks);
    void Turn(uint32_t frame, int64_t overheadTotal);
    void Close(int64_t overheadTotal, uint64_t streamAt);
    void Open(uint32_t frame, int64_t overheadTotal, uint64_t streamAt);
    void ConsiderWorst();
    void NoteName(uint32_t threadId, const rage::scrThread* thread);

    std::unique_ptr<Shared> shared;
    const EventRing& stream;

    // The writer's own view (update thread only). Until the first update opens
    // a frame, writerFrame holds a number that no frame has so soon.
    bool     writerOpen = false;
    uint32_t writerFrame = ~0u;
    uint32_t writerSlot = 0;
    Slot*    openSlot;  // the slot of writerFrame
    uint32_t writerCount = 0;
    int64_t  writerTotal = 0;
    int64_t  writerOther = 0;
    int64_t  overheadAtOpen = 0;
    uint32_t worstUsed = 0;
    int64_t  worstTotal[WorstFrameCount] = {};
    uint32_t cachedNameIds[ThreadNameSlots] = {};
};

// ---- The writer's fast path (update thread) ----------------------------------------

// One compare for the frame, one for the name, a few stores, and no call, so
// that it needs no stack frame where the update path inlines it. A new frame or
// a new id goes the slow way.
inline void FrameRing::Record(uint32_t frame, const rage::scrThread* thread, int64_t ticks, int64_t overheadTotal)
{
    const uint32_t threadId = ThreadId(thread);
    if (frame != writerFrame || cachedNameIds[threadId % ThreadNameSlots] != threadId) [[unlikely]]
    {
        RecordSlowly(frame, thread, ticks, overheadTotal);
        return;
    }
    Store(threadId, ticks);
}

inline void FrameRing::Store(uint32_t threadId, int64_t ticks)
{
    constexpr auto Release = std::memory_order_release;
    Slot& slot = *openSlot;
    const uint32_t count = writerCount;
    const int64_t total = writerTotal + ticks;
    writerTotal = total;
    if (count < FrameThreadCapacity) [[likely]]
    {
        Entry& entry = slot.entries[count];
        entry.threadId.store(threadId, Release);
        entry.ticks.store(ticks, Release);
        writerCount = count + 1;
        slot.count.store(count + 1, Release);
    }
    else
    {
        // Never lost from the total: counted without a name.
        writerOther += ticks;
        slot.other.store(writerOther, Release);
    }
    slot.total.store(total, Release);
}
