// Executable memory near a hook's target: 63 slots of 64 bytes per 4096-byte
// block, blocks within 1 GB of the targets they serve.
#include "hook/NearMemory.h"

#include <windows.h>

// Hands out 64-byte slots of executable memory close enough to a target for 32-bit relative jumps.
// A request first looks through the linked blocks for one inside the target's window with a free
// slot; failing that, it reserves a new block, below the target first and then above it. Released
// slots go back to their block, and a block is freed with its last used slot. Nothing here locks
// the shared list: HookEngine.cpp makes its calls while holding the engine lock.
NearBlock* NearBlockList = nullptr;

namespace
{
constexpr SIZE_T BlockSize = sizeof(NearBlock);

NearBlock* TryAllocateBlock(uintptr_t address)
{
    return static_cast<NearBlock*>(VirtualAlloc(reinterpret_cast<void*>(address), BlockSize,
                                                MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
}

// Free regions at granularity boundaries, from just below the target down to low.
NearBlock* SearchDown(uintptr_t target, uintptr_t low, uintptr_t granularity)
{
    uintptr_t address = target - target % granularity;
    // Keeps the subtraction from wrapping below zero. With a granularity of 0x10000, target
    // 0x12345678 rounds down to 0x12340000 and the first address probed is 0x12330000.
    while (address >= granularity)
    {
        address -= granularity;
        if (address < low)
            break;
        MEMORY_BASIC_INFORMATION info;
        if (!VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)))
            break;
        if (info.State == MEM_FREE)
        {
            if (NearBlock* block = TryAllocateBlock(address))
                return block;
            // A free region can still refuse the allocation; the search then moves one granularity
            // step lower.
            continue;
        }
        // Skip the whole allocation that occupies this address.
        address = reinterpret_cast<uintptr_t>(info.AllocationBase);
        if (address < granularity)
            break;
    }
    return nullptr;
}

// Free regions at granularity boundaries, from just above the target up to high.
NearBlock* SearchUp(uintptr_t target, uintptr_t high, uintptr_t granularity)
{
    uintptr_t address = target - target % granularity + granularity;
    while (address <= high)
    {
        MEMORY_BASIC_INFORMATION info;
        if (!VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)))
            break;
        if (info.State == MEM_FREE)
        {
            if (NearBlock* block = TryAllocateBlock(address))
                return block;
            address = address - address % granularity + granularity;
            continue;
        }
        const uintptr_t end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
        // Rounds up to the next boundary, as an allocation may end between two: with 0x10000, an
        // end of 0x12345000 gives 0x12350000.
        address = (end + granularity - 1) / granularity * granularity;
    }
    return nullptr;
}

void InitialiseBlock(NearBlock* block)
{
    block->slotsInUse = 0;
    block->freeList = nullptr;
    // Pushed from offset 64 upwards: the head is the slot at 4032.
    for (NearSlot& slot : block->slots)
    {
        // The link is stored in the free slot itself, so writing a trampoline there overwrites it;
        // it must be read before the slot is handed out.
        slot.nextFree = block->freeList;
        block->freeList = &slot;
    }
    block->next = NearBlockList;
    NearBlockList = block;
}
}

NearSlot* AcquireNearSlot(const void* targetAddress)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const uintptr_t lowest = reinterpret_cast<uintptr_t>(system.lpMinimumApplicationAddress);
    const uintptr_t highest = reinterpret_cast<uintptr_t>(system.lpMaximumApplicationAddress);
    const uintptr_t granularity = system.dwAllocationGranularity;
    const uintptr_t target = reinterpret_cast<uintptr_t>(targetAddress);

    uintptr_t low = lowest;
    if (target > NearWindow && target - NearWindow > low)
        low = target - NearWindow;
    uintptr_t high = target + NearWindow;
    if (highest < high)
        high = highest;
    // high becomes the last start address at which a whole 4096-byte block still fits under the
    // limit.
    high -= 0xFFF;

    NearBlock* block = nullptr;
    for (NearBlock* candidate = NearBlockList; candidate; candidate = candidate->next)
    {
        const uintptr_t address = reinterpret_cast<uintptr_t>(candidate);
        if (address >= low && address < high && candidate->freeList)
        {
            block = candidate;
            break;
        }
    }

    if (!block)
    {
        NearBlock* fresh = SearchDown(target, low, granularity);
        if (!fresh && target <= high)
            fresh = SearchUp(target, high, granularity);
        if (!fresh)
            return nullptr;
        InitialiseBlock(fresh);
        block = fresh;
    }

    NearSlot* slot = block->freeList;
    block->freeList = slot->nextFree;
    block->slotsInUse++;
    return slot;
}

void ReleaseNearSlot(NearSlot* slot)
{
    // Blocks start on an allocation boundary, so clearing the low 12 bits of a slot's address
    // yields its block: 0x12340FC0 gives 0x12340000.
    NearBlock* owner = reinterpret_cast<NearBlock*>(reinterpret_cast<uintptr_t>(slot) & ~uintptr_t(0xFFF));
    NearBlock** link = &NearBlockList;
    while (*link && *link != owner)
        link = &(*link)->next;
    // A slot whose block is not in the list is ignored before its memory is touched.
    if (!*link)
        return;

    slot->nextFree = owner->freeList;
    owner->freeList = slot;
    if (--owner->slotsInUse == 0)
    {
        *link = owner->next;
        VirtualFree(owner, 0, MEM_RELEASE);
    }
}

void ReleaseAllNearBlocks()
{
    NearBlock* block = NearBlockList;
    NearBlockList = nullptr;
    while (block)
    {
        // Read before the release, because the link lies in the memory being freed.
        NearBlock* next = block->next;
        VirtualFree(block, 0, MEM_RELEASE);
        block = next;
    }
}
