// SpikeCapture: the capture worker's pass, the kept frames and their copies.
// See SpikeCapture.h.
#include "views/SpikeCapture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/Platform.h"

const char* CaptureUnavailableReason(bool sitesReady, bool inlineJumps)
{
    if (!sitesReady)
        return "unavailable: routine recording is off";
    if (!inlineJumps)
        return "unavailable: routine recording uses breakpoints";
    return nullptr;
}

const char* RoutineCaptureUnavailable()
{
    return CaptureUnavailableReason(RoutineSitesReady.load(), RoutineTracingInline.load());
}

struct SpikeCapture::Run
{
    uint64_t slot;    // the pending slot of its first record
    uint64_t stream;  // that record's index in the stream
};

// A thread's open calls, outermost first; `depth` may exceed the keys kept.
struct SpikeCapture::OpenStack
{
    uint32_t threadId;
    uint32_t depth;
    uint32_t keys[CaptureStackDepth];
};

// The threads followed: items [0, used), in no order. A thread whose calls
// all returned keeps its place (depth 0) until the table is full: then the
// places of those are given up.
struct SpikeCapture::OpenStacks
{
    uint32_t  used = 0;
    uint32_t  last = 0;  // the item of the last thread looked up (records come in runs of one thread)
    OpenStack items[CaptureStackThreads];

    // A place for a thread not in the table; null when every place holds open calls.
    OpenStack* Add(uint32_t threadId)
    {
        if (used == CaptureStackThreads)
        {
            uint32_t kept = 0;
            for (uint32_t i = 0; i < used; i++)
                if (items[i].depth != 0)
                {
                    if (kept != i)
                    {
                        items[kept].threadId = items[i].threadId;
                        items[kept].depth = items[i].depth;
                        std::memcpy(items[kept].keys, items[i].keys,
                                    std::min(items[i].depth, CaptureStackDepth) * sizeof(uint32_t));
                    }
                    kept++;
                }
            used = kept;
            if (used == CaptureStackThreads)
                return nullptr;
        }
        last = used++;
        items[last].threadId = threadId;
        items[last].depth = 0;
        return &items[last];
    }

    OpenStack* Find(uint32_t threadId)
    {
        if (last < used && items[last].threadId == threadId)
            return &items[last];
        for (uint32_t i = 0; i < used; i++)
            if (items[i].threadId == threadId)
            {
                last = i;
                return &items[i];
            }
        return nullptr;
    }
    void CopyFrom(const OpenStacks& other)
    {
        used = other.used;
        last = 0;
        std::memcpy(items, other.items, used * sizeof(OpenStack));
    }
};

// A kept frame. `frame` and `used` change under keptLock only; the records
// and the figures are written by the worker while the frame is not used.
struct SpikeCapture::Kept
{
    bool     used = false;
    uint32_t frame = 0;
    uint64_t from = 0, to = 0;
    uint64_t missingAtStart = 0;
    size_t   count = 0;
    std::unique_ptr<StreamRecord[]> records;  // CaptureFrameRecords
    WorstFrame worst;  // the frame as the ring kept it: its total and its threads' names
    bool       openKnown = false;  // `open` holds the calls open at `from`
    std::unique_ptr<OpenStacks> open;
};

SpikeCapture::SpikeCapture(const FrameRing& frames, const EventRing& stream) : frames(frames), stream(stream)
{
    StartWorker(worker, WorkerRun, this);
}

SpikeCapture::~SpikeCapture()
{
    // A run under way ends within its pause; at process exit nothing is
    // waited for. Then nothing passes any more.
    stopRuns.store(true);
    StopWorker(worker);
    UnregisterRoutineTracer(this);
    if (on.load())
        UpdateRecordsWanted.fetch_and(~UpdateRecordsForCapture);
}

// ---- Render thread ----------------------------------------------------------------

bool SpikeCapture::Start()
{
    if (on.load())
        return true;
    startFailure = nullptr;
    retired.store(false);
    // Not on the update thread, and before anything is wanted: all of the
    // capture's memory. Not zeroed: a page is taken when first written.
    std::unique_ptr<StreamRecord[]> newPending(new (std::nothrow) StreamRecord[CapturePendingRecords]);
    std::unique_ptr<Run[]> newRuns(new (std::nothrow) Run[MaxRuns]);
    std::unique_ptr<WorstFrame[]> newWorst(new (std::nothrow) WorstFrame[WorstFrameCount]);
    std::unique_ptr<FrameRecord> newClosed(new (std::nothrow) FrameRecord);
    std::unique_ptr<Kept[]> newKept(new (std::nothrow) Kept[WorstFrameCount]);
    std::unique_ptr<OpenStacks> newStacks(new (std::nothrow) OpenStacks);
    bool whole = newPending && newRuns && newWorst && newClosed && newKept && newStacks;
    for (uint32_t i = 0; whole && i < WorstFrameCount; i++)
    {
        newKept[i].records.reset(new (std::nothrow) StreamRecord[CaptureFrameRecords]);
        newKept[i].open.reset(new (std::nothrow) OpenStacks);
        whole = newKept[i].records != nullptr && newKept[i].open != nullptr;
    }
    if (!whole)
    {
        startFailure = "could not start: not enough memory";
        return false;
    }

    {
        std::lock_guard<SpinLock> hold(passLock);
        pending = std::move(newPending);
        runs = std::move(newRuns);
        worst = std::move(newWorst);
        closed = std::move(newClosed);
        kept = std::move(newKept);
        stacks = std::move(newStacks);
        pendingBegin = pendingEnd = 0;
        runFirst = runCount = 0;
        // Frames closed by now are not the capture's; the one open began
        // before it (cut at its start).
        uint32_t last;
        nextFrame = frames.LastClosed(&last) ? last + 1 : 0;
        clock = StreamClock::ForStream();
        lastPairTick = Platform::TickCount64();
        if (const uint64_t rate = clock.TicksPerSecond())
            ticksPerSecond.store(int64_t(rate), std::memory_order_relaxed);
        // The cursor before the update records are wanted: every record of an
        // update that sees the bit lies behind it.
        cursor = {stream.head.load(std::memory_order_acquire), 0};
        startIndex = cursor.next;
        followedTo = cursor.next;
        figures.frames.store(0, std::memory_order_relaxed);
        figures.frameRecords.store(0, std::memory_order_relaxed);
        figures.workerTicks.store(0, std::memory_order_relaxed);
        figures.kept.store(0, std::memory_order_relaxed);
        figures.cut.store(0, std::memory_order_relaxed);
        figures.lost.store(0, std::memory_order_relaxed);
        figures.stacksUnknown.store(0, std::memory_order_relaxed);
        active = true;
    }
    UpdateRecordsWanted.fetch_or(UpdateRecordsForCapture);
    if (!RegisterRoutineTracer(this))
    {
        startFailure = "could not start: too many receivers of routine events";
        UpdateRecordsWanted.fetch_and(~UpdateRecordsForCapture);
        ReleaseBuffers();
        return false;
    }
    on.store(true);
    if (useWorker)
    {
        stopRuns.store(false);
        WakeWorker(worker);
    }
    return true;
}

void SpikeCapture::Stop()
{
    if (!on.load())
        return;
    on.store(false);
    UnregisterRoutineTracer(this);
    UpdateRecordsWanted.fetch_and(~UpdateRecordsForCapture);
    // The worker's run ends within its pause; it is not waited for (a run not
    // begun may need a new thread of the pool, which cannot start while an
    // unload holds the loader lock and waits for this frame). A pass under
    // way is: it holds passLock, and a pass after this one finds nothing to do.
    stopRuns.store(true);
    ReleaseBuffers();
}

void SpikeCapture::ReleaseBuffers()
{
    std::unique_ptr<StreamRecord[]> oldPending;
    std::unique_ptr<Kept[]> oldKept;
    std::unique_ptr<OpenStacks> oldStacks;
    {
        std::lock_guard<SpinLock> hold(passLock);
        active = false;
        oldPending = std::move(pending);
        runs.reset();
        worst.reset();
        closed.reset();
        oldStacks = std::move(stacks);
        std::lock_guard<SpinLock> holdKept(keptLock);
        oldKept = std::move(kept);
    }
    // Freed outside the locks.
}

bool SpikeCapture::Holds(uint32_t frame)
{
    std::lock_guard<SpinLock> hold(keptLock);
    if (!kept)
        return false;
    for (uint32_t i = 0; i < WorstFrameCount; i++)
        if (kept[i].used && kept[i].frame == frame)
            return true;
    return false;
}

bool SpikeCapture::CopyFrame(uint32_t frame, CapturedFrame& out)
{
    std::lock_guard<SpinLock> hold(keptLock);
    if (!kept)
        return false;
    for (uint32_t i = 0; i < WorstFrameCount; i++)
    {
        const Kept& k = kept[i];
        if (!k.used || k.frame != frame)
            continue;
        out.frame = k.frame;
        out.scriptTicks = k.worst.record.total;
        out.from = k.from;
        out.to = k.to;
        out.records.assign(k.records.get(), k.records.get() + k.count);
        out.missing = (k.to - k.from) - k.count;
        out.missingAtStart = k.missingAtStart;
        out.ticksPerSecond = ticksPerSecond.load(std::memory_order_relaxed);
        out.names.clear();
        for (uint32_t e = 0; e < k.worst.record.count; e++)
            out.names.push_back({k.worst.record.entries[e].threadId, k.worst.names[e]});
        out.openAtStart.clear();
        for (uint32_t t = 0; k.openKnown && k.missingAtStart == 0 && t < k.open->used; t++)
        {
            const OpenStack& open = k.open->items[t];
            if (open.depth != 0 && open.depth <= CaptureStackDepth)
                out.openAtStart.push_back({open.threadId, std::vector<uint32_t>(open.keys, open.keys + open.depth)});
        }
        return true;
    }
    return false;
}

// ---- The worker ---------------------------------------------------------------------

void SpikeCapture::WorkerRun(void* context)
{
    SpikeCapture& capture = *static_cast<SpikeCapture*>(context);
    for (;;)
    {
        capture.Pass();
        // Without a worker of the system's the wake ran this on the render
        // thread: one pass.
        if (capture.stopRuns.load() || capture.worker.stopping.load() || !capture.worker.system.load())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(CapturePassMilliseconds));
    }
}

void SpikeCapture::Pass()
{
    std::lock_guard<SpinLock> hold(passLock);
    if (!active)
        return;
    const int64_t began = Platform::ReadPerformanceCounter();
    // Breakpoints from here on (a jump could not be placed): out of the
    // receivers' list at once; the render thread switches the capture off.
    if (unavailable() && !retired.load())
    {
        UnregisterRoutineTracer(this);
        UpdateRecordsWanted.fetch_and(~UpdateRecordsForCapture);
        retired.store(true);
    }
    // About once a second a calibration pair, for the kept frames' rate.
    const uint64_t tick = Platform::TickCount64();
    if (tick - lastPairTick >= 1000)
    {
        lastPairTick = tick;
        clock.TakePair();
        if (const uint64_t rate = clock.TicksPerSecond())
            ticksPerSecond.store(int64_t(rate), std::memory_order_relaxed);
    }

    ReadPending();
    // The frames closed so far, in order. The worst frames copied after the
    // newest closed frame was read hold it if it is one of them.
    uint32_t last;
    if (frames.LastClosed(&last) && int32_t(last - nextFrame) >= 0)
    {
        const uint32_t worstCount = frames.ReadWorst(worst.get(), WorstFrameCount);
        {
            // Kept frames that are no longer worst frames are freed.
            std::lock_guard<SpinLock> holdKept(keptLock);
            for (uint32_t k = 0; k < WorstFrameCount; k++)
            {
                bool listed = false;
                for (uint32_t w = 0; w < worstCount && !listed; w++)
                    listed = worst[w].record.frame == kept[k].frame;
                if (kept[k].used && !listed)
                    kept[k].used = false;
            }
        }
        // Fallen further behind than the ring holds: its oldest frame on.
        if (last - nextFrame >= FrameHistory)
            nextFrame = last - (FrameHistory - 1);
        for (;; nextFrame++)
        {
            // A frame with no entry is a slot never written (a closed frame
            // had an update).
            if (frames.Read(nextFrame, closed.get()) == FrameRead::Copied && closed->count != 0)
                Decide(*closed, worst.get(), worstCount);
            if (nextFrame == last)
            {
                nextFrame++;
                break;
            }
        }
    }
    figures.workerTicks.fetch_add(Platform::ReadPerformanceCounter() - began, std::memory_order_relaxed);
}

size_t SpikeCapture::PendingRecords()
{
    std::lock_guard<SpinLock> hold(passLock);
    return size_t(pendingEnd - pendingBegin);
}

// The stream read into the pending buffer while it has room (in its circle,
// up to its end at a time).
void SpikeCapture::ReadPending()
{
    for (;;)
    {
        const uint64_t used = pendingEnd - pendingBegin;
        if (used == CapturePendingRecords)
            return;  // full: the rest waits in the ring (a frame that never ends)
        const uint64_t at = pendingEnd % CapturePendingRecords;
        const size_t room = size_t(std::min(CapturePendingRecords - used, CapturePendingRecords - at));
        const uint64_t lostBefore = cursor.lost;
        const size_t read = ReadRecords(stream, cursor, pending.get() + at, room);
        if (cursor.lost != lostBefore)
            figures.lost.fetch_add(cursor.lost - lostBefore, std::memory_order_relaxed);
        if (read == 0)
            return;
        const uint64_t first = cursor.next - read;
        const bool follows = runCount != 0 && IndexAt(pendingEnd - 1) + 1 == first;
        if (!follows)
        {
            if (runCount == MaxRuns)
            {
                // Losses without a frame closing between them: the oldest
                // run goes, its frame is cut.
                runFirst = (runFirst + 1) % MaxRuns;
                runCount--;
                pendingBegin = runs[runFirst].slot;
            }
            runs[(runFirst + runCount) % MaxRuns] = {pendingEnd, first};
            runCount++;
        }
        pendingEnd += read;
        if (read < room)
            return;
    }
}

// The stream index of the record in pending slot `slot` (in use).
uint64_t SpikeCapture::IndexAt(uint64_t slot) const
{
    for (uint32_t r = runCount; r-- > 0;)
    {
        const Run& run = runs[(runFirst + r) % MaxRuns];
        if (run.slot <= slot)
            return run.stream + (slot - run.slot);
    }
    return 0;
}

// Forgets the pending records of the stream's indices below `index`.
void SpikeCapture::DropPendingBelow(uint64_t index)
{
    while (runCount != 0)
    {
        const Run& run = runs[runFirst];
        const uint64_t runEnd = runCount > 1 ? runs[(runFirst + 1) % MaxRuns].slot : pendingEnd;
        const uint64_t firstIndex = run.stream + (pendingBegin - run.slot);
        if (firstIndex >= index)
            return;
        const uint64_t endIndex = run.stream + (runEnd - run.slot);
        if (endIndex > index)
        {
            Follow(pendingBegin + (index - firstIndex));
            pendingBegin += index - firstIndex;
            return;
        }
        Follow(runEnd);
        pendingBegin = runEnd;
        runFirst = (runFirst + 1) % MaxRuns;
        runCount--;
    }
}

// The records of pending slots [pendingBegin, slotEnd), of the first run,
// followed into the open calls; after a gap those start anew.
void SpikeCapture::Follow(uint64_t slotEnd)
{
    const Run& run = runs[runFirst];
    const uint64_t firstIndex = run.stream + (pendingBegin - run.slot);
    OpenStacks& table = *stacks;
    if (firstIndex != followedTo)
        table.used = 0;
    uint64_t unknown = 0;
    OpenStack* open = nullptr;  // the thread of the last routine record
    // Out of the circle in at most two pieces.
    for (uint64_t slot = pendingBegin; slot < slotEnd;)
    {
        const uint64_t at = slot % CapturePendingRecords;
        const uint64_t piece = std::min<uint64_t>(slotEnd - slot, CapturePendingRecords - at);
        for (const StreamRecord *r = pending.get() + at, *end = r + piece; r != end; r++)
        {
            const StreamEvent kind = RecordKind(*r);
            if (kind != StreamEvent::RoutineEnter && kind != StreamEvent::RoutineLeave)
                continue;
            if (!open || open->threadId != r->threadId)
            {
                open = table.Find(r->threadId);
                if (!open && kind == StreamEvent::RoutineEnter)
                    open = table.Add(r->threadId);
                if (!open)
                {
                    // A Leave with none open: of a call entered before the
                    // records followed.
                    unknown += kind == StreamEvent::RoutineEnter;
                    continue;
                }
            }
            if (kind == StreamEvent::RoutineEnter)
            {
                if (open->depth < CaptureStackDepth)
                    open->keys[open->depth] = r->value;
                else
                    unknown++;
                open->depth++;
            }
            else if (open->depth != 0)
                open->depth--;
        }
        slot += piece;
    }
    followedTo = firstIndex + (slotEnd - pendingBegin);
    if (unknown)
        figures.stacksUnknown.fetch_add(unknown, std::memory_order_relaxed);
}

// One closed frame: kept when it is one of the worst frames; then its
// records (and any before it) leave the pending buffer.
void SpikeCapture::Decide(const FrameRecord& record, const WorstFrame* worstFrames, uint32_t worstCount)
{
    figures.frames.fetch_add(1, std::memory_order_relaxed);
    figures.frameRecords.fetch_add(record.streamTo - record.streamFrom, std::memory_order_relaxed);
    DropPendingBelow(record.streamFrom);
    // A frame that closed while the capture started, all of it before: not
    // the capture's.
    for (uint32_t w = 0; w < worstCount && record.streamTo > startIndex; w++)
        if (worstFrames[w].record.frame == record.frame)
        {
            // Its records up to the budget, when the buffer held others
            // before (a read after a loss may begin below the frame).
            ReadPending();
            DropPendingBelow(record.streamFrom);
            Keep(record, worstFrames[w]);
            break;
        }
    DropPendingBelow(record.streamTo);
}

void SpikeCapture::Keep(const FrameRecord& record, const WorstFrame& worstFrame)
{
    Kept* slot = nullptr;
    for (uint32_t k = 0; k < WorstFrameCount && !slot; k++)
        if (!kept[k].used)
            slot = &kept[k];
    if (!slot)
        return;  // no free one: kept frames are worst frames, of which there are as many
    const uint64_t from = record.streamFrom;
    const uint64_t to = record.streamTo;
    // The first run of pending records inside the frame, up to the budget:
    // none lies below `from` any more, so it begins at pendingBegin.
    uint64_t firstIndex = to;
    uint64_t runEndIndex = to;
    if (runCount != 0 && pendingBegin != pendingEnd)
    {
        const Run& run = runs[runFirst];
        const uint64_t runEnd = runCount > 1 ? runs[(runFirst + 1) % MaxRuns].slot : pendingEnd;
        firstIndex = run.stream + (pendingBegin - run.slot);
        runEndIndex = run.stream + (runEnd - run.slot);
    }
    size_t count = 0;
    if (firstIndex < to)
        count = size_t(std::min<uint64_t>(std::min(runEndIndex, to) - firstIndex, CaptureFrameRecords));
    // Copied out of the circle in at most two pieces. The records below the
    // frame are gone: the first pending one is firstIndex's.
    for (size_t done = 0; done < count;)
    {
        const uint64_t at = (pendingBegin + done) % CapturePendingRecords;
        const size_t piece = size_t(std::min<uint64_t>(count - done, CapturePendingRecords - at));
        std::memcpy(slot->records.get() + done, pending.get() + at, piece * sizeof(StreamRecord));
        done += piece;
    }
    slot->from = from;
    slot->to = to;
    slot->count = count;
    slot->missingAtStart = count ? firstIndex - from : to - from;
    slot->worst = worstFrame;
    // The open calls as they were at the frame's first record, when it was
    // the next one followed.
    slot->openKnown = followedTo == from;
    if (slot->openKnown)
        slot->open->CopyFrom(*stacks);
    std::lock_guard<SpinLock> hold(keptLock);
    slot->frame = record.frame;
    slot->used = true;
    figures.kept.fetch_add(1, std::memory_order_relaxed);
    if (count != to - from)
        figures.cut.fetch_add(1, std::memory_order_relaxed);
}
