// The thread profile table. See ThreadProfiles.h.
//
// An insert-only open-addressing table. The index is an array of 2^bits slots
// (thread id, record pointer), probed linearly from a multiplicative hash of
// the id, and kept at most half full, so a probe always meets a free slot.
// Records live in blocks of their own and never move.
//
// Readers (any thread) take no lock: they load the current index (acquire),
// then each slot's key (acquire) and, on a match, its record pointer. A free
// slot ends the search.
//
// Insertions take insertLock, so there is one writer at a time. The writer
// searches again under the lock, takes a zeroed record from its blocks, writes
// the slot's record pointer and then publishes the key with a release store:
// a reader that sees the key sees the record. When one more record would fill
// the index beyond half, the writer first builds an index of twice the size
// with every record of the old one, and publishes it (release). The old index
// is kept, unchanged, until the table is destroyed: a reader may still be
// probing it, and what it finds there is right; an id it misses there was
// inserted after the growth, and the reader's lookup-or-insert then takes the
// lock and finds the record in the current index. The retired indexes add up
// to less than the current one.
//
// Id 0 (a slot with no thread, in the game's table) has a record of its own
// outside the index, because key 0 marks a free slot.
#include "views/ThreadProfiles.h"

#include <mutex>

namespace
{
constexpr uint32_t FirstIndexBits = 8;       // 256 slots: 128 threads before a growth
constexpr size_t   RecordsPerBlock = 256;
}

namespace GatheredTime
{
void AddUpdateSlowly(std::atomic<uint64_t>& gathered, ProfileType rule, uint64_t ticks)
{
    uint64_t word = gathered.load(std::memory_order_relaxed);
    uint64_t next;
    do
    {
        next = AddUpdate(word, rule, ticks);
        if (next == word)
            return;  // not longer than the longest, or an unknown rule
        // Fails only when the refresh cleared the word meanwhile.
    } while (!gathered.compare_exchange_weak(word, next, std::memory_order_relaxed));
}
}

ThreadProfileTable::Index::Index(uint32_t bits)
    : bits(bits), homeShift(32 - bits), mask((uint32_t(1) << bits) - 1), slots(new Slot[size_t(1) << bits])
{
}

ThreadProfileTable::ThreadProfileTable()
{
    indexes.push_back(std::make_unique<Index>(FirstIndexBits));
    current.store(indexes.back().get(), std::memory_order_release);
}

ThreadProfileTable::~ThreadProfileTable() = default;

ThreadProfile& ThreadProfileTable::Insert(uint32_t threadId)
{
    std::lock_guard<SpinLock> hold(insertLock);
    if (ThreadProfile* found = Probe(*current.load(std::memory_order_relaxed), threadId))
        return *found;  // inserted by the other thread meanwhile
    const size_t count = recordCount.load(std::memory_order_relaxed);
    if ((count + 1) * 2 > (size_t(1) << current.load(std::memory_order_relaxed)->bits))
        Grow();
    ThreadProfile* record = NewRecord();
    const Index& index = *current.load(std::memory_order_relaxed);
    uint32_t i = Home(threadId, index);
    while (index.slots[i].key.load(std::memory_order_relaxed) != 0)
        i = (i + 1) & index.mask;
    index.slots[i].record.store(record, std::memory_order_relaxed);
    index.slots[i].key.store(threadId, std::memory_order_release);
    recordCount.store(count + 1, std::memory_order_relaxed);
    return *record;
}

ThreadProfile* ThreadProfileTable::NewRecord()
{
    if (recordBlocks.empty() || usedInLastBlock == RecordsPerBlock)
    {
        recordBlocks.push_back(std::make_unique<ThreadProfile[]>(RecordsPerBlock));
        usedInLastBlock = 0;
    }
    return &recordBlocks.back()[usedInLastBlock++];
}

void ThreadProfileTable::Grow()
{
    const Index& old = *current.load(std::memory_order_relaxed);
    auto grown = std::make_unique<Index>(old.bits + 1);
    for (size_t s = 0; s < (size_t(1) << old.bits); s++)
    {
        uint32_t key = old.slots[s].key.load(std::memory_order_relaxed);
        if (key == 0)
            continue;
        uint32_t i = Home(key, *grown);
        while (grown->slots[i].key.load(std::memory_order_relaxed) != 0)
            i = (i + 1) & grown->mask;
        grown->slots[i].record.store(old.slots[s].record.load(std::memory_order_relaxed), std::memory_order_relaxed);
        grown->slots[i].key.store(key, std::memory_order_relaxed);
    }
    indexes.push_back(std::move(grown));
    current.store(indexes.back().get(), std::memory_order_release);
}
