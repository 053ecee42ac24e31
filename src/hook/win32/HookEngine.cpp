// The hook engine on Windows: the public operations, the hook table, the jump
// written into each target, and the freezing of every other thread while jump
// bytes change.
//
// [SECTION] State and lock
// [SECTION] Hook table
// [SECTION] Patching a target
// [SECTION] Freezing threads
// [SECTION] Public operations
//
// Between a freeze and its unfreeze the engine changes page protection, writes
// the patch bytes and flushes the instruction cache, nothing else: a thread
// frozen while holding the process heap's lock (or any other) would deadlock an
// engine that allocated there. The thread list is allocated before the first
// thread is suspended and freed after the last one is resumed.
#include "hook/HookEngine.h"

#include <cstring>

#include <windows.h>
#include <tlhelp32.h>

#include "hook/DetourScope.h"
#include "hook/HookEngineState.h"
#include "hook/NearMemory.h"
#include "hook/Trampoline.h"
#include "platform/GlobalList.h"
#include "platform/Platform.h"

namespace HookEngine
{
// -----------------------------------------------------------------------------
// [SECTION] State and lock
// -----------------------------------------------------------------------------

EngineState Engine{};

namespace
{
HANDLE Heap() { return static_cast<HANDLE>(Engine.heap); }

// The table and the thread lists grow as every array of the plug-in does
// (GrowForAppend), but in the engine's private heap: Uninitialize frees them
// with the heap, and a failure is a status, not an exception.
void* ReallocateInHeap(void* storage, size_t bytes)
{
    return storage ? HeapReAlloc(Heap(), 0, storage, bytes) : HeapAlloc(Heap(), 0, bytes);
}

constexpr DWORD FreezeRights = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT |
                               THREAD_QUERY_INFORMATION;  // 0x5A
static_assert(FreezeRights == 0x5A, "the rights the engine needs on a frozen thread");
}

void AcquireLock() { Engine.lock.lock(); }
void ReleaseLock() { Engine.lock.unlock(); }

// -----------------------------------------------------------------------------
// [SECTION] Hook table
// -----------------------------------------------------------------------------

uint32_t FindRecord(const void* target)
{
    for (uint32_t i = 0; i < Engine.table.count; ++i)
        if (Engine.table.records[i].target == target)
            return i;
    return AllRecords;
}

namespace
{
// The new record at the old count, zeroed; null when the table cannot grow.
HookRecord* AppendRecord()
{
    HookTable& table = Engine.table;
    if (!GrowForAppend(table.records, table.count, table.capacity, 32, ReallocateInHeap))
        return nullptr;
    HookRecord* record = &table.records[table.count++];
    std::memset(record, 0, sizeof(*record));
    return record;
}
}

// -----------------------------------------------------------------------------
// [SECTION] Patching a target
// -----------------------------------------------------------------------------

HookStatus PatchTarget(uint32_t index, bool on)
{
    HookRecord& record = Engine.table.records[index];
    uint8_t* const target = static_cast<uint8_t*>(record.target);
    uint8_t* const patch = record.usesHotPatchArea ? target - 5 : target;
    const SIZE_T size = record.usesHotPatchArea ? 7 : 5;

    DWORD previous;
    if (!VirtualProtect(patch, size, PAGE_EXECUTE_READWRITE, &previous))
        return HookStatus::ProtectFailed;

    if (on)
    {
        uint8_t bytes[7];
        const uintptr_t from = reinterpret_cast<uintptr_t>(patch) + 5;
        const uint32_t displacement = uint32_t(reinterpret_cast<uintptr_t>(record.jumpDestination) - from);
        bytes[0] = 0xE9;
        std::memcpy(bytes + 1, &displacement, 4);
        bytes[5] = 0xEB;  // at target: a short jump 7 bytes back, onto the E9
        bytes[6] = 0xF9;
        std::memcpy(patch, bytes, size);
    }
    else
    {
        std::memcpy(patch, record.savedBytes, size);
    }

    VirtualProtect(patch, size, previous, &previous);
    FlushInstructionCache(GetCurrentProcess(), patch, size);
    record.enabled = on;
    return HookStatus::Done;
}

HookStatus SetAllHooksEnabled(bool on)
{
    uint32_t first = 0;
    while (first < Engine.table.count && Engine.table.records[first].enabled == on)
        ++first;
    if (first == Engine.table.count)
        return HookStatus::Done;

    FrozenThreadList list{};
    FreezeThreads(&list, AllRecords, on);
    HookStatus status = HookStatus::Done;
    for (uint32_t i = first; i < Engine.table.count; ++i)
    {
        if (Engine.table.records[i].enabled == on)
            continue;
        status = PatchTarget(i, on);
        if (status != HookStatus::Done)
            break;
    }
    UnfreezeThreads(&list);
    return status;
}

// -----------------------------------------------------------------------------
// [SECTION] Freezing threads
// -----------------------------------------------------------------------------

namespace
{
bool AppendThreadId(FrozenThreadList* list, uint32_t id)
{
    if (!GrowForAppend(list->ids, list->count, list->capacity, 128, ReallocateInHeap))
        return false;
    list->ids[list->count++] = id;
    return true;
}

void GatherOtherThreads(FrozenThreadList* list)
{
    Engine.snapshotsTaken++;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;

    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    {
        // The owner's process id ends at byte 16 of the entry.
        const bool ownerPresent = entry.dwSize >= 16;
        if (ownerPresent && entry.th32OwnerProcessID == process && entry.th32ThreadID != self)
            if (!AppendThreadId(list, entry.th32ThreadID))
                break;
        entry.dwSize = sizeof(entry);
    }
    CloseHandle(snapshot);
}

// The instruction pointer a frozen thread must continue at so that it never
// runs a half-written jump, for one record switched to state on; ip itself when
// it is not in the way.
uintptr_t MovedInstructionPointer(const HookRecord& record, uintptr_t ip, bool on)
{
    const uintptr_t target = reinterpret_cast<uintptr_t>(record.target);
    const uintptr_t trampoline = reinterpret_cast<uintptr_t>(record.trampoline);
    if (on)
    {
        for (uint32_t i = 0; i < record.offsetCount; ++i)
            if (ip == target + record.targetOffsets[i])
                return trampoline + record.relocatedOffsets[i];
        return ip;
    }
    if (record.usesHotPatchArea && ip == target - 5)
        return target;
    for (uint32_t i = 0; i < record.offsetCount; ++i)
        if (ip == trampoline + record.relocatedOffsets[i])
            return target + record.targetOffsets[i];
    if (ip == reinterpret_cast<uintptr_t>(record.jumpDestination))
        return target;
    return ip;
}

// The records a freeze is for: `count` indices, or (indices null) the records
// from `first` to the table's end.
struct RecordSelection
{
    const uint32_t* indices;
    uint32_t        count;
    uint32_t        first;
};

void MoveThreadOffPatches(HANDLE thread, const RecordSelection& selection, bool on)
{
    CONTEXT context;
    context.ContextFlags = CONTEXT_CONTROL;
    if (!GetThreadContext(thread, &context))
        return;

    const uint32_t end = selection.indices ? selection.count : Engine.table.count;
    for (uint32_t n = selection.indices ? 0 : selection.first; n < end; ++n)
    {
        const HookRecord& record = Engine.table.records[selection.indices ? selection.indices[n] : n];
        if (record.enabled == on)
            continue;
        const uintptr_t moved = MovedInstructionPointer(record, context.Rip, on);
        if (moved != context.Rip)
        {
            context.Rip = moved;
            SetThreadContext(thread, &context);
        }
    }
}

void FreezeThreadsFor(FrozenThreadList* list, const RecordSelection& selection, bool on)
{
    GatherOtherThreads(list);
    for (uint32_t i = 0; i < list->count; ++i)
    {
        HANDLE thread = OpenThread(FreezeRights, FALSE, list->ids[i]);
        if (!thread)
            continue;
        SuspendThread(thread);
        MoveThreadOffPatches(thread, selection, on);
        CloseHandle(thread);
    }
}
}

void FreezeThreads(FrozenThreadList* list, uint32_t position, bool on)
{
    if (position == AllRecords)
        FreezeThreadsFor(list, RecordSelection{nullptr, 0, 0}, on);
    else
        FreezeThreadsFor(list, RecordSelection{&position, 1, 0}, on);
}

void UnfreezeThreads(FrozenThreadList* list)
{
    for (uint32_t i = 0; i < list->count; ++i)
    {
        HANDLE thread = OpenThread(FreezeRights, FALSE, list->ids[i]);
        if (!thread)
            continue;
        ResumeThread(thread);
        CloseHandle(thread);
    }
    if (list->ids)
        HeapFree(Heap(), 0, list->ids);
    list->ids = nullptr;
    list->capacity = 0;
    list->count = 0;
}

// -----------------------------------------------------------------------------
// [SECTION] Public operations
// -----------------------------------------------------------------------------

void Initialize()
{
    AcquireLock();
    if (!Engine.heap)
        Engine.heap = HeapCreate(0, 0, 0);
    ReleaseLock();
}

namespace
{
HookStatus CreateHookLocked(void* target, void* detour, void** trampoline)
{
    if (!Engine.heap)
        return HookStatus::EngineNotReady;
    if (!Platform::IsExecutableAddress(target) || !Platform::IsExecutableAddress(detour))
        return HookStatus::CodeNotExecutable;
    if (FindRecord(target) != AllRecords)
        return HookStatus::TargetAlreadyHooked;

    NearSlot* slot = AcquireNearSlot(target);
    if (!slot)
        return HookStatus::OutOfMemory;

    TrampolineJob job{};
    job.target = target;
    job.detour = detour;
    job.trampoline = slot;
    if (!BuildTrampoline(&job))
    {
        ReleaseNearSlot(slot);
        return HookStatus::PrologueNotRelocatable;
    }

    HookRecord* record = AppendRecord();
    if (!record)
    {
        ReleaseNearSlot(slot);
        return HookStatus::OutOfMemory;
    }
    record->target = target;
    record->jumpDestination = job.relay;
    record->trampoline = slot;
    record->usesHotPatchArea = job.usesHotPatchArea;
    record->enabled = 0;
    if (job.usesHotPatchArea)
        std::memcpy(record->savedBytes, static_cast<uint8_t*>(target) - 5, 7);
    else
        std::memcpy(record->savedBytes, target, 5);
    record->offsetCount = job.offsetCount;
    std::memcpy(record->targetOffsets, job.targetOffsets, sizeof(record->targetOffsets));
    std::memcpy(record->relocatedOffsets, job.relocatedOffsets, sizeof(record->relocatedOffsets));

    if (trampoline)
        *trampoline = slot;
    return HookStatus::Done;
}

HookStatus EnableHookLocked(void* target)
{
    if (!Engine.heap || Engine.switchedOff)
        return HookStatus::EngineNotReady;
    if (target == EveryHook)
        return SetAllHooksEnabled(true);

    const uint32_t index = FindRecord(target);
    if (index == AllRecords)
        return HookStatus::TargetNotHooked;
    if (Engine.table.records[index].enabled)
        return HookStatus::HookAlreadyOn;

    FrozenThreadList list{};
    FreezeThreads(&list, index, true);
    const HookStatus status = PatchTarget(index, true);
    UnfreezeThreads(&list);
    return status;
}
}

HookStatus CreateHook(void* target, void* detour, void** trampoline)
{
    AcquireLock();
    const HookStatus status = CreateHookLocked(target, detour, trampoline);
    ReleaseLock();
    return status;
}

HookStatus EnableHook(void* target)
{
    AcquireLock();
    const HookStatus status = EnableHookLocked(target);
    ReleaseLock();
    return status;
}

bool IsEnabled(const void* target)
{
    AcquireLock();
    const uint32_t index = Engine.heap ? FindRecord(target) : AllRecords;
    const bool enabled = index != AllRecords && Engine.table.records[index].enabled;
    ReleaseLock();
    return enabled;
}

HookStatus DisableHook(void* target)
{
    AcquireLock();
    HookStatus status = HookStatus::EngineNotReady;
    if (Engine.heap)
    {
        const uint32_t index = FindRecord(target);
        if (index == AllRecords)
            status = HookStatus::TargetNotHooked;
        else if (!Engine.table.records[index].enabled)
            status = HookStatus::Done;
        else
        {
            FrozenThreadList list{};
            FreezeThreads(&list, index, false);
            status = PatchTarget(index, false);
            UnfreezeThreads(&list);
        }
    }
    ReleaseLock();
    return status;
}

HookStatus SetHooksEnabled(void* const* targets, uint32_t count, bool on)
{
    if (count > MaxHooksSwitchedTogether)
        return HookStatus::OutOfMemory;
    AcquireLock();
    // After the unload's switch-off hooks only go off.
    const bool refused = !Engine.heap || (on && Engine.switchedOff);
    HookStatus status = refused ? HookStatus::EngineNotReady : HookStatus::Done;
    uint32_t indices[MaxHooksSwitchedTogether];
    uint32_t changing = 0;
    for (uint32_t i = 0; i < count && status == HookStatus::Done; ++i)
    {
        const uint32_t index = FindRecord(targets[i]);
        if (index == AllRecords)
            status = HookStatus::TargetNotHooked;
        else if (Engine.table.records[index].enabled != on)
            indices[changing++] = index;
    }
    if (status == HookStatus::Done && changing)
    {
        FrozenThreadList list{};
        FreezeThreadsFor(&list, RecordSelection{indices, changing, 0}, on);
        uint32_t patched = 0;
        while (patched < changing && status == HookStatus::Done)
            if ((status = PatchTarget(indices[patched], on)) == HookStatus::Done)
                ++patched;
        // All or none: the ones switched before the failure go back, while
        // the threads are still frozen (no thread ran over the new bytes).
        while (status != HookStatus::Done && patched)
            PatchTarget(indices[--patched], !on);
        UnfreezeThreads(&list);
    }
    ReleaseLock();
    return status;
}

HookStatus DisableAllHooks()
{
    AcquireLock();
    HookStatus status = HookStatus::EngineNotReady;
    if (Engine.heap)
    {
        // Before the switch-off, under the same hold of the lock: an enable
        // that waits for the lock now finds the engine closed.
        Engine.switchedOff = true;
        status = SetAllHooksEnabled(false);
    }
    ReleaseLock();
    return status;
}

namespace
{
bool Within(uintptr_t ip, uintptr_t from, uintptr_t to) { return ip >= from && ip < to; }
}

bool DetoursLeft(const void* begin, const void* end)
{
    const uintptr_t from = reinterpret_cast<uintptr_t>(begin);
    const uintptr_t to = reinterpret_cast<uintptr_t>(end);
    AcquireLock();
    bool left = true;
    if (Engine.heap)
    {
        // As a freeze: the list is allocated before the first thread is
        // suspended and freed after the last is resumed.
        FrozenThreadList list{};
        GatherOtherThreads(&list);
        for (uint32_t i = 0; i < list.count; ++i)
            if (HANDLE thread = OpenThread(FreezeRights, FALSE, list.ids[i]))
            {
                SuspendThread(thread);
                CloseHandle(thread);
            }
        // Reading a context waits until its thread has really stopped, so the
        // count is read only after every thread stands still.
        for (uint32_t i = 0; i < list.count && left; ++i)
            if (HANDLE thread = OpenThread(FreezeRights, FALSE, list.ids[i]))
            {
                CONTEXT context;
                context.ContextFlags = CONTEXT_CONTROL;
                if (GetThreadContext(thread, &context) && Within(context.Rip, from, to))
                    left = false;
                CloseHandle(thread);
            }
        left = left && DetoursInFlight.load(std::memory_order_seq_cst) == 0;
        UnfreezeThreads(&list);
    }
    else
    {
        left = DetoursInFlight.load(std::memory_order_seq_cst) == 0;
    }
    ReleaseLock();
    return left;
}

void Uninitialize()
{
    AcquireLock();
    if (Engine.heap && SetAllHooksEnabled(false) == HookStatus::Done)
    {
        ReleaseAllNearBlocks();
        if (Engine.table.records)
            HeapFree(Heap(), 0, Engine.table.records);
        HeapDestroy(Heap());
        Engine.heap = nullptr;
        Engine.table = HookTable{};
        Engine.switchedOff = false;
    }
    ReleaseLock();
}
}
