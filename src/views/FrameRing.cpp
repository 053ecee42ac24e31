// FrameRing: the ring's writer (update thread) and readers (render thread).
// See FrameRing.h.
//
// [SECTION] The shared ring (atomic layout, update thread's writer, render
//           thread's reader)
#include "views/FrameRing.h"

#include <algorithm>
#include <cstring>

static_assert(FrameNameCapacity == ScriptNameCapacity, "a frame keeps whole script names");
static_assert(FrameNameCapacity % 8 == 0, "names are stored as 8-byte words");

//-----------------------------------------------------------------------------
// [SECTION] The shared ring
//-----------------------------------------------------------------------------

namespace
{
constexpr auto Release = std::memory_order_release;
constexpr auto Acquire = std::memory_order_acquire;
constexpr auto Relaxed = std::memory_order_relaxed;
constexpr size_t NameWords = FrameNameCapacity / 8;

struct SharedName
{
    std::atomic<uint64_t> words[NameWords];

    void Store(const char* bytes)
    {
        for (size_t i = 0; i < NameWords; i++)
        {
            uint64_t word;
            std::memcpy(&word, bytes + 8 * i, 8);
            words[i].store(word, Release);
        }
    }
    // out: FrameNameCapacity + 1 bytes, NUL-terminated.
    void Load(char* out) const
    {
        for (size_t i = 0; i < NameWords; i++)
        {
            uint64_t word = words[i].load(Acquire);
            std::memcpy(out + 8 * i, &word, 8);
        }
        out[FrameNameCapacity] = '\0';
    }
};

using SharedSlot = FrameRing::Slot;

struct SharedWorst
{
    SharedSlot slot;
    SharedName names[FrameThreadCapacity];
};

struct SharedNameSlot
{
    std::atomic<uint32_t> sequence;
    std::atomic<uint32_t> threadId;
    SharedName            name;
};

// Writer: the sequence goes odd (relaxed), then every data store is a release
// store, so a reader that loads any new value also sees the odd sequence on its
// second look; the closing even store releases the whole slot.
void BeginWrite(std::atomic<uint32_t>& sequence) { sequence.store(sequence.load(Relaxed) + 1, Relaxed); }
void EndWrite(std::atomic<uint32_t>& sequence) { sequence.store(sequence.load(Relaxed) + 1, Release); }

// Reader: a copy between two equal even sequence values is consistent.
template <typename Copy>
bool ReadConsistent(const std::atomic<uint32_t>& sequence, Copy copy)
{
    for (int attempt = 0; attempt < 4; attempt++)
    {
        uint32_t before = sequence.load(Acquire);
        if (before & 1)
            continue;
        copy();
        if (sequence.load(Relaxed) == before)
            return true;
    }
    return false;
}

void CopySlotData(const SharedSlot& slot, FrameRecord* out)
{
    out->frame = slot.frame.load(Acquire);
    out->count = std::min(slot.count.load(Acquire), FrameThreadCapacity);
    out->total = slot.total.load(Acquire);
    out->other = slot.other.load(Acquire);
    out->overhead = slot.overhead.load(Acquire);
    out->streamFrom = slot.streamFrom.load(Acquire);
    out->streamTo = slot.streamTo.load(Acquire);
    for (uint32_t i = 0; i < out->count; i++)
    {
        out->entries[i].threadId = slot.entries[i].threadId.load(Acquire);
        out->entries[i].ticks = slot.entries[i].ticks.load(Acquire);
    }
}
}

struct FrameRing::Shared
{
    SharedSlot            slots[FrameHistory];
    SharedWorst           worst[WorstFrameCount];  // unordered; the reader sorts
    SharedNameSlot        names[ThreadNameSlots];  // by id % ThreadNameSlots
    std::atomic<uint32_t> worstUsed;
    std::atomic<uint32_t> lastClosed;
    std::atomic<bool>     anyClosed;
    std::atomic<bool>     resetRequested;  // render thread sets, update thread clears
};

// All of the ring's memory, once, at load.
FrameRing::FrameRing(const EventRing& stream)
    : shared(std::make_unique<Shared>())
    , stream(stream)
    , openSlot(&shared->slots[0])
{
}

FrameRing::~FrameRing() = default;

// ---- Update thread ----

// The fast path, Record and Store, is inline in FrameRing.h.

__attribute__((noinline)) void FrameRing::RecordSlowly(uint32_t frame, const rage::scrThread* thread, int64_t ticks,
                                                       int64_t overheadTotal)
{
    if (frame != writerFrame)
        Turn(frame, overheadTotal);
    const uint32_t threadId = ThreadId(thread);
    if (cachedNameIds[threadId % ThreadNameSlots] != threadId)
        NoteName(threadId, thread);
    Store(threadId, ticks);
}

// The first update of a new frame, in the observers' turn: its Begin record
// (already written, as its End) opens the frame's stretch of the stream.
__attribute__((noinline, cold)) void FrameRing::Turn(uint32_t frame, int64_t overheadTotal)
{
    const uint64_t streamAt =
        UpdateRecords.ended ? UpdateRecords.beginAt : stream.head.load(std::memory_order_relaxed);
    if (writerOpen)
        Close(overheadTotal, streamAt);
    Open(frame, overheadTotal, streamAt);
}

void FrameRing::Open(uint32_t frame, int64_t overheadTotal, uint64_t streamAt)
{
    writerOpen = true;
    writerFrame = frame;
    writerSlot = frame % FrameHistory;
    writerCount = 0;
    writerTotal = writerOther = 0;
    overheadAtOpen = overheadTotal;
    openSlot = &shared->slots[writerSlot];

    SharedSlot& slot = *openSlot;
    BeginWrite(slot.sequence);
    slot.frame.store(frame, Release);
    slot.count.store(0, Release);
    slot.total.store(0, Release);
    slot.other.store(0, Release);
    slot.overhead.store(0, Release);
    slot.streamFrom.store(streamAt, Release);
    slot.streamTo.store(streamAt, Release);
}

// The worst frames are decided before the frame is published as closed: a
// reader that sees it closed sees whether it is one of them.
void FrameRing::Close(int64_t overheadTotal, uint64_t streamAt)
{
    SharedSlot& slot = shared->slots[writerSlot];
    slot.overhead.store(overheadTotal - overheadAtOpen, Release);
    slot.streamTo.store(streamAt, Release);
    EndWrite(slot.sequence);
    writerOpen = false;
    ConsiderWorst();
    shared->lastClosed.store(writerFrame, Release);
    shared->anyClosed.store(true, Release);
}

// Once per closed frame: a frame larger than the smallest kept one (or any
// frame while fewer than WorstFrameCount are kept) takes its place, with the
// names of its threads, so it outlives the ring and the name cache.
void FrameRing::ConsiderWorst()
{
    Shared& s = *shared;
    if (s.resetRequested.exchange(false, std::memory_order_acq_rel))
    {
        worstUsed = 0;
        s.worstUsed.store(0, Release);
    }
    if (writerTotal <= 0)
        return;
    uint32_t target = worstUsed;
    if (worstUsed == WorstFrameCount)
    {
        target = 0;
        for (uint32_t i = 1; i < WorstFrameCount; i++)
            if (worstTotal[i] < worstTotal[target])
                target = i;
        if (writerTotal <= worstTotal[target])
            return;
    }

    const SharedSlot& from = s.slots[writerSlot];
    SharedWorst& to = s.worst[target];
    BeginWrite(to.slot.sequence);
    to.slot.frame.store(writerFrame, Release);
    to.slot.count.store(writerCount, Release);
    to.slot.total.store(writerTotal, Release);
    to.slot.other.store(writerOther, Release);
    to.slot.overhead.store(from.overhead.load(Relaxed), Release);
    to.slot.streamFrom.store(from.streamFrom.load(Relaxed), Release);
    to.slot.streamTo.store(from.streamTo.load(Relaxed), Release);
    for (uint32_t i = 0; i < writerCount; i++)
    {
        const uint32_t threadId = from.entries[i].threadId.load(Relaxed);
        to.slot.entries[i].threadId.store(threadId, Release);
        to.slot.entries[i].ticks.store(from.entries[i].ticks.load(Relaxed), Release);
        char name[FrameNameCapacity + 1] = {};
        const uint32_t cached = threadId % ThreadNameSlots;
        if (cachedNameIds[cached] == threadId)
            s.names[cached].name.Load(name);
        to.names[i].Store(name);
    }
    EndWrite(to.slot.sequence);
    worstTotal[target] = writerTotal;
    if (target == worstUsed)
        s.worstUsed.store(++worstUsed, Release);
}

// Once per id (and again after another id took its cache slot).
__attribute__((noinline, cold)) void FrameRing::NoteName(uint32_t threadId, const rage::scrThread* thread)
{
    char bytes[ScriptNameCapacity + 1] = {};
    CopyScriptName(thread, bytes);
    SharedNameSlot& slot = shared->names[threadId % ThreadNameSlots];
    BeginWrite(slot.sequence);
    slot.threadId.store(threadId, Release);
    slot.name.Store(bytes);
    EndWrite(slot.sequence);
    cachedNameIds[threadId % ThreadNameSlots] = threadId;
}

// ---- Render thread ----

bool FrameRing::LastClosed(uint32_t* frame) const
{
    if (!shared->anyClosed.load(Acquire))
        return false;
    *frame = shared->lastClosed.load(Acquire);
    return true;
}

FrameRead FrameRing::Read(uint32_t frame, FrameRecord* out) const
{
    const SharedSlot& slot = shared->slots[frame % FrameHistory];
    if (!ReadConsistent(slot.sequence, [&] { CopySlotData(slot, out); }))
        return FrameRead::Gone;  // reopened for a later frame meanwhile
    const int32_t age = int32_t(out->frame - frame);
    if (age > 0)
        return FrameRead::Gone;
    if (age < 0)
    {
        // The writer opens a slot only for a frame with an update: none ran.
        out->frame = frame;
        out->count = 0;
        out->total = out->other = out->overhead = 0;
        out->streamFrom = out->streamTo = 0;
        return FrameRead::Empty;
    }
    return FrameRead::Copied;
}

uint32_t FrameRing::ReadWorst(WorstFrame* out, uint32_t capacity) const
{
    const uint32_t used = std::min(shared->worstUsed.load(Acquire), WorstFrameCount);
    uint32_t copied = 0;
    for (uint32_t i = 0; i < used && copied < capacity; i++)
    {
        const SharedWorst& worst = shared->worst[i];
        WorstFrame& to = out[copied];
        bool consistent = ReadConsistent(worst.slot.sequence, [&] {
            CopySlotData(worst.slot, &to.record);
            for (uint32_t e = 0; e < to.record.count; e++)
                worst.names[e].Load(to.names[e]);
        });
        if (consistent)
            copied++;
    }
    std::sort(out, out + copied, [](const WorstFrame& a, const WorstFrame& b) {
        return a.record.total != b.record.total ? a.record.total > b.record.total : a.record.frame < b.record.frame;
    });
    return copied;
}

void FrameRing::RequestReset() { shared->resetRequested.store(true, std::memory_order_seq_cst); }

bool FrameRing::ResetPending() const { return shared->resetRequested.load(Acquire); }

bool FrameRing::LookupName(uint32_t threadId, char* out) const
{
    const SharedNameSlot& slot = shared->names[threadId % ThreadNameSlots];
    uint32_t held = 0;
    bool consistent = ReadConsistent(slot.sequence, [&] {
        held = slot.threadId.load(Acquire);
        slot.name.Load(out);
    });
    return consistent && held == threadId && threadId != 0;
}
