// Executable memory near a hook's target (Windows). The jump written into a
// target has a 32-bit displacement, so the trampoline slot it reaches must lie
// within reach: slots of 64 bytes are handed out from 4096-byte blocks that are
// allocated as close to the target as the address space allows, within 1 GB on
// either side.
//
// Called only from the hook engine's public operations, with its lock held.
#pragma once

#include <cstdint>

// ---- Enums and types ---------------------------------------------------------

// 64 bytes. While free, links to the next free slot of its block; while in use
// it holds a trampoline and its relay.
struct NearSlot
{
    union
    {
        NearSlot* nextFree;
        uint8_t   code[64];
    };
};

// 4096 bytes committed PAGE_EXECUTE_READWRITE on an allocation-granularity
// boundary: a 64-byte header, then 63 slots at offsets 64, 128, ..., 4032.
// A slot's block is its address with the low 12 bits cleared.
struct NearBlock
{
    NearBlock* next;        // next block of the block list
    NearSlot*  freeList;    // head of this block's free slots
    uint32_t   slotsInUse;
    uint8_t    headerRest[64 - 2 * sizeof(void*) - sizeof(uint32_t)];
    NearSlot   slots[63];
};
static_assert(sizeof(NearSlot) == 64, "a slot is 64 bytes");
static_assert(sizeof(NearBlock) == 4096, "a block is one page");

constexpr uintptr_t NearWindow = 0x40000000;  // 1 GB either side of the target

// Every block, newest first. Written only under the engine lock.
extern NearBlock* NearBlockList;

// ---- Functions ---------------------------------------------------------------

// A free slot in a block within [target - 1 GB, target + 1 GB - 4 KB): an
// existing block in that window when one has room, else a new block found by
// searching free regions downwards from the target, then upwards. Null when
// there is none.
NearSlot* AcquireNearSlot(const void* target);

// Gives a slot back; a block whose last slot comes back is freed. A slot whose
// block is not in the list is ignored.
void ReleaseNearSlot(NearSlot* slot);

// Detaches the whole list and frees every block with its trampolines.
void ReleaseAllNearBlocks();
