// ThreadProfiles: the script view's execution-time records, one per script
// thread id ever seen, reached from the game's update thread (every update of
// every thread) and from the render thread (every listed row). The scheme is
// described at the top of ThreadProfiles.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/SpinLock.h"

// How long a thread's updates took since the window last refreshed the figure.
struct ThreadProfile
{
    // Performance-counter ticks: the longest update (highest time) or the sum
    // of the updates (average time). Update thread adds, render thread reads
    // and clears.
    std::atomic<uint64_t> ticks{0};
    // Updates added to `ticks` (average time only). Same two threads.
    std::atomic<uint64_t> samples{0};
    // The figure shown until the next refresh. Render thread only.
    float shownMilliseconds = 0.0f;
};

// Thread id → ThreadProfile. Records are never removed and never move, so a
// reference stays good for the life of the table.
class ThreadProfileTable
{
public:
    ThreadProfileTable();
    ~ThreadProfileTable();
    ThreadProfileTable(const ThreadProfileTable&) = delete;
    ThreadProfileTable& operator=(const ThreadProfileTable&) = delete;

    // The record of this id, made zeroed the first time the id is asked for.
    // Any thread. Without a lock or an allocation once the record exists.
    ThreadProfile& LookupOrInsert(uint32_t threadId)
    {
        if (ThreadProfile* found = Find(threadId))
            return *found;
        return Insert(threadId);
    }

    // The record of this id, or null when there is none yet. Any thread.
    ThreadProfile* Find(uint32_t threadId) const
    {
        if (threadId == 0)
            return const_cast<ThreadProfile*>(&zeroIdRecord);
        return Probe(*current.load(std::memory_order_acquire), threadId);
    }

    // Calls visit(record) for every record, the zero id's among them. Any
    // thread, without a lock; a record inserted meanwhile may be left out.
    template <typename Visit>
    void ForEach(Visit visit)
    {
        visit(zeroIdRecord);
        const Index& index = *current.load(std::memory_order_acquire);
        for (size_t i = 0; i < (size_t(1) << index.bits); i++)
            if (index.slots[i].key.load(std::memory_order_acquire) != 0)
                visit(*index.slots[i].record.load(std::memory_order_relaxed));
    }

    // Records made so far. Any thread; exact when no insertion runs.
    size_t Size() const { return recordCount.load(std::memory_order_relaxed); }

private:
    struct Slot
    {
        std::atomic<uint32_t>       key{0};  // thread id; 0: free
        std::atomic<ThreadProfile*> record{nullptr};
    };
    struct Index
    {
        explicit Index(uint32_t bits);
        uint32_t                bits;  // 2^bits slots
        std::unique_ptr<Slot[]> slots;
    };

    static uint32_t Home(uint32_t threadId, uint32_t bits) { return (threadId * 0x9E3779B1u) >> (32 - bits); }

    // The record of the id in this index, or null: the probe ends at the id or
    // at a free slot.
    static ThreadProfile* Probe(const Index& index, uint32_t threadId)
    {
        const uint32_t mask = (uint32_t(1) << index.bits) - 1;
        for (uint32_t i = Home(threadId, index.bits);; i = (i + 1) & mask)
        {
            const uint32_t key = index.slots[i].key.load(std::memory_order_acquire);
            if (key == threadId)
                return index.slots[i].record.load(std::memory_order_relaxed);
            if (key == 0)
                return nullptr;
        }
    }

    ThreadProfile& Insert(uint32_t threadId);  // takes insertLock
    ThreadProfile* NewRecord();                // under insertLock
    void Grow();                 // under insertLock

    std::atomic<Index*>  current;  // the index that holds every record
    SpinLock             insertLock;
    ThreadProfile        zeroIdRecord;       // id 0 (no slot can hold key 0)
    std::atomic<size_t>  recordCount{0};
    // Owned storage, changed only under insertLock; readers never look at it.
    std::vector<std::unique_ptr<Index>>           indexes;  // current one last
    std::vector<std::unique_ptr<ThreadProfile[]>> recordBlocks;
    size_t                                        usedInLastBlock = 0;
};
