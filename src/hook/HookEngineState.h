// The hook engine's inside (Windows): its state as plain data and the steps
// that the public operations of HookEngine.h are made of. The plug-in uses only
// HookEngine.h; this header is for the engine itself and its tests, which look
// at the table, call the steps directly and count thread snapshots.
//
// Every function here expects the engine lock to be held (AcquireLock), except
// the lock functions themselves.
#pragma once

#include <cstdint>

#include "hook/HookEngine.h"
#include "platform/SpinLock.h"

namespace HookEngine
{
// ---- Enums and types ---------------------------------------------------------

// One per created hook; created disabled, switched on by EnableHook and off by
// DisableHook, DisableAllHooks or Uninitialize.
struct HookRecord
{
    void*    target;           // the hooked function
    void*    jumpDestination;  // the relay in the trampoline slot, which jumps to the detour
    void*    trampoline;       // start of the slot
    uint8_t  savedBytes[8];    // overwritten bytes: 7 from target - 5 (hot-patch form), else 5 from target
    uint8_t  usesHotPatchArea : 1;  // E9 jump at target - 5, EB F9 at target
    uint8_t  enabled : 1;           // the jump is written
    uint32_t : 0;
    uint32_t offsetCount : 4;       // valid entries of the two offset arrays, 0 to 8
    uint8_t  targetOffsets[8];      // each relocated instruction's start, from target
    uint8_t  relocatedOffsets[8];   // the same instruction's copy, from trampoline
};

// The records in the private heap: appended only, never removed or reordered
// while the engine is initialised. Room for 32 first, then doubling.
struct HookTable
{
    HookRecord* records;
    uint32_t    capacity;
    uint32_t    count;
};

// Ids of the threads suspended by one freeze, in the private heap. Room for
// 128 first, then doubling.
struct FrozenThreadList
{
    uint32_t* ids;
    uint32_t  capacity;
    uint32_t  count;
};

// The process-wide engine. Zero at load: unlocked, not initialised.
struct EngineState
{
    SpinLock  lock;                 // the engine lock (AcquireLock, ReleaseLock)
    void*     heap;                 // private heap (HeapCreate); null while not initialised
    HookTable table;
    bool      switchedOff;          // set by DisableAllHooks: no enable is carried out until Uninitialize
    uint32_t  snapshotsTaken;       // thread snapshots taken by FreezeThreads, ever; for tests
};
extern EngineState Engine;

// FreezeThreads' position meaning every record of the table.
constexpr uint32_t AllRecords = 0xFFFFFFFF;

// ---- Functions ---------------------------------------------------------------

// Engine.lock: compare-exchange of its word from 0 to 1, Sleep(0) after each of
// the first 32 failures, Sleep(1) after later ones (WaitStep); release writes 0.
void AcquireLock();
void ReleaseLock();

// Index of target's record, or AllRecords when it has none.
uint32_t FindRecord(const void* target);

// Writes (on) or restores (off) the record's jump bytes; Done or ProtectFailed
// (then nothing is written and the record is unchanged).
HookStatus PatchTarget(uint32_t index, bool on);

// Patches every record whose state differs from on, with every other thread
// frozen; Done without a freeze when none differs. Stops at the first failure
// and returns its status.
HookStatus SetAllHooksEnabled(bool on);

// Suspends every other thread of the process and moves each one's instruction
// pointer off the bytes that the records at position (one index or AllRecords)
// are about to change to state on. Allocates only before the first suspension.
void FreezeThreads(FrozenThreadList* list, uint32_t position, bool on);

// Resumes the listed threads and frees the list.
void UnfreezeThreads(FrozenThreadList* list);
}
