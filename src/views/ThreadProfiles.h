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

// How OnThreadUpdated keeps the time of a thread between refreshes.
enum class ProfileType : uint32_t
{
    HighestTime = 0,  // the longest single update
    AverageTime = 1,  // the sum and the count of the updates
};

// A thread's updates since the window last refreshed its figure, gathered in
// one 64-bit word, so that the rule they were gathered under and the figures
// are read, changed and cleared together by single atomic operations (an
// update that read the rule before a switch cannot add to figures of the new
// rule, and a refresh never reads a sum without its own count):
//   bits 62-63  the rule + 1; 0: nothing gathered
//   HighestTime bits 0-61: the longest update, in performance-counter ticks
//   AverageTime bits 0-41: the sum of the updates; bits 42-61: their number
// A sum or count that would overflow its bits is halved first with its
// partner, which keeps the average.
namespace GatheredTime
{
inline constexpr int      RuleShift = 62;
inline constexpr int      CountShift = 42;
inline constexpr uint64_t HighestMax = (uint64_t(1) << RuleShift) - 1;
inline constexpr uint64_t SumMax = (uint64_t(1) << CountShift) - 1;
inline constexpr uint64_t CountMax = (uint64_t(1) << (RuleShift - CountShift)) - 1;
inline constexpr uint64_t CountUnit = uint64_t(1) << CountShift;  // one update in the count's bits

// The word holding a figure under a rule: HighestTime (ticks), AverageTime
// (sum, count).
constexpr uint64_t Highest(uint64_t ticks) { return (uint64_t(1) << RuleShift) | ticks; }
constexpr uint64_t Average(uint64_t sum, uint64_t count)
{
    return (uint64_t(2) << RuleShift) | (count << CountShift) | sum;
}

// The word after one more update of `ticks` under `rule`. A word gathered
// under another rule (or none) starts afresh; an unknown rule changes nothing.
inline uint64_t AddUpdate(uint64_t word, ProfileType rule, uint64_t ticks)
{
    const uint64_t gatheredRule = word >> RuleShift;
    if (rule == ProfileType::HighestTime)
    {
        if (ticks > HighestMax)
            ticks = HighestMax;
        if (gatheredRule == 1 && ticks <= (word & HighestMax))
            return word;
        return Highest(ticks);
    }
    if (rule != ProfileType::AverageTime)
        return word;
    uint64_t sum = gatheredRule == 2 ? word & SumMax : 0;
    uint64_t count = gatheredRule == 2 ? (word >> CountShift) & CountMax : 0;
    if (ticks > SumMax)
        ticks = SumMax;
    while (sum > SumMax - ticks || count == CountMax)
    {
        sum >>= 1;
        count >>= 1;
    }
    return Average(sum + ticks, count + 1);
}

// One more update added to a record's word as AddUpdate gives it, by
// compare-exchange (the update thread's part: the refresh may clear the word
// between the load and the exchange, and the update is then added to the
// cleared word). AddUpdateTo does the usual cases inline, a word already
// gathered under the same rule with room in its bits: a longest update kept
// or replaced, or a sum and its count advanced by one addition. The others (the
// first update after a refresh or a switch, a figure at the edge of its bits,
// an unknown rule) and an exchange lost to the refresh are AddUpdateSlowly's,
// a call of its own, so that the usual path keeps nothing in a register
// across a call.
void AddUpdateSlowly(std::atomic<uint64_t>& gathered, ProfileType rule, uint64_t ticks);
inline void AddUpdateTo(std::atomic<uint64_t>& gathered, ProfileType rule, uint64_t ticks)
{
    uint64_t word = gathered.load(std::memory_order_relaxed);
    uint64_t next;
    if (rule == ProfileType::HighestTime)
    {
        // The longest update when the word was gathered under this rule;
        // beyond HighestMax otherwise.
        const uint64_t longest = word ^ Highest(0);
        if (longest <= HighestMax && ticks <= longest)
            return;
        if (longest > HighestMax || ticks > HighestMax)
            return AddUpdateSlowly(gathered, rule, ticks);
        next = Highest(ticks);
    }
    else if (rule == ProfileType::AverageTime && word >> RuleShift == 2 && ticks <= SumMax - (word & SumMax) &&
             (word >> CountShift & CountMax) != CountMax)
        next = word + ticks + CountUnit;
    else
        return AddUpdateSlowly(gathered, rule, ticks);
    if (!gathered.compare_exchange_strong(word, next, std::memory_order_relaxed))
        AddUpdateSlowly(gathered, rule, ticks);
}

// The figure a word gives under `rule`: the longest update, or the average
// (truncated); 0 for nothing gathered, or gathered under another rule.
inline uint64_t FigureTicks(uint64_t word, ProfileType rule)
{
    const uint64_t gatheredRule = word >> RuleShift;
    if (rule == ProfileType::HighestTime && gatheredRule == 1)
        return word & HighestMax;
    if (rule == ProfileType::AverageTime && gatheredRule == 2)
    {
        const uint64_t count = (word >> CountShift) & CountMax;
        return count ? (word & SumMax) / count : 0;
    }
    return 0;
}
}

struct ThreadProfile
{
    // The updates since the last refresh (GatheredTime). Update thread adds
    // (compare-exchange), render thread reads and clears in one exchange.
    std::atomic<uint64_t> gathered{0};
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
        if (threadId == 0) [[unlikely]]
            return const_cast<ThreadProfile*>(&zeroIdRecord);
        return Probe(*current.load(std::memory_order_acquire), threadId);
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
        uint32_t                bits;       // 2^bits slots
        uint32_t                homeShift;  // 32 - bits
        uint32_t                mask;       // 2^bits - 1
        std::unique_ptr<Slot[]> slots;
    };

    static uint32_t Home(uint32_t threadId, const Index& index) { return (threadId * 0x9E3779B1u) >> index.homeShift; }

    // The record of the id in this index, or null: the probe ends at the id or
    // at a free slot.
    static ThreadProfile* Probe(const Index& index, uint32_t threadId)
    {
        const Slot* const slots = index.slots.get();
        uint32_t i = Home(threadId, index);
        uint32_t key = slots[i].key.load(std::memory_order_acquire);
        while (key != threadId)
        {
            if (key == 0)
                return nullptr;
            i = (i + 1) & index.mask;
            key = slots[i].key.load(std::memory_order_acquire);
        }
        ThreadProfile* const record = slots[i].record.load(std::memory_order_relaxed);
        if (record == nullptr)
            __builtin_unreachable();  // a slot's record is stored before its key
        return record;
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
