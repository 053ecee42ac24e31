// The hook engine: inline function hooks with relocated-prologue trampolines on
// x86-64 (Windows).
//
// A hook overwrites the first 5 bytes of a target function with a jump to a
// relay that jumps on to the detour; the unhooked function stays callable
// through a trampoline, a 64-byte slot near the target holding its relocated
// first instructions and a jump back into the rest of it. One process-wide
// engine, one spin lock; while jumps are written every other thread of the
// process is frozen and moved off the bytes being replaced.
//
// Calling order: Initialize; per hook CreateHook, then EnableHook only when
// that returned Done; EnableHook(nullptr) to switch on every created hook;
// EnableHook and DisableHook switch one hook on and off again, SetHooksEnabled
// several in one freeze (the routine tracer's two handler sites, while it
// records); at unload DisableAllHooks, then
// (once no detour runs, OtherThreadExecutesIn tells) Uninitialize.
//
// Files: win32/HookEngine.cpp (these operations, the hook table, patching,
// thread freezing), HookEngineState.h (the engine's state and inner steps, for
// the engine and its tests), Trampoline.h (the trampoline builder, portable),
// Decoder.h (the instruction-length decoder, portable), NearMemory.h and
// win32/NearMemory.cpp (trampoline slots near each target). The headers
// include no Windows header; the two win32/ files are built only by the
// Windows build.
#pragma once

#include <cstdint>

// ---- Enums and types ---------------------------------------------------------

// Result of CreateHook and EnableHook. 1 and 6 are not assigned.
enum class HookStatus : int32_t
{
    Done = 0,                    // carried out
    EngineNotReady = 2,          // no private heap: never initialised, or uninitialised
    TargetAlreadyHooked = 3,     // a hook for this target exists already
    TargetNotHooked = 4,         // no hook exists for this target
    HookAlreadyOn = 5,           // the hook is enabled already
    CodeNotExecutable = 7,       // target or detour not in committed executable memory
    PrologueNotRelocatable = 8,  // the target's first instructions cannot be moved
    OutOfMemory = 9,             // no trampoline slot within reach, or the table cannot grow
    ProtectFailed = 10,          // changing the page protection of the patch bytes failed
};

// The status's name as written above ("PrologueNotRelocatable"), for log lines.
constexpr const char* HookStatusName(HookStatus status)
{
    switch (status)
    {
    case HookStatus::Done: return "Done";
    case HookStatus::EngineNotReady: return "EngineNotReady";
    case HookStatus::TargetAlreadyHooked: return "TargetAlreadyHooked";
    case HookStatus::TargetNotHooked: return "TargetNotHooked";
    case HookStatus::HookAlreadyOn: return "HookAlreadyOn";
    case HookStatus::CodeNotExecutable: return "CodeNotExecutable";
    case HookStatus::PrologueNotRelocatable: return "PrologueNotRelocatable";
    case HookStatus::OutOfMemory: return "OutOfMemory";
    case HookStatus::ProtectFailed: return "ProtectFailed";
    }
    return "Unknown";
}

// ---- Functions ---------------------------------------------------------------

namespace HookEngine
{
// Creates the engine's private heap unless it exists. If that fails, every
// later operation returns EngineNotReady.
void Initialize();

// Creates a disabled hook for target (its bytes are not touched yet) and stores
// the trampoline address through trampoline (when not null). Checks, in order:
// EngineNotReady, CodeNotExecutable (target or detour), TargetAlreadyHooked,
// OutOfMemory (no slot), PrologueNotRelocatable, OutOfMemory (table). On any
// failure nothing stays allocated and nothing is stored.
HookStatus CreateHook(void* target, void* detour, void** trampoline);

// Writes the hook's jump with every other thread frozen. A null target enables
// every disabled hook (Done, or the first failure's status).
HookStatus EnableHook(void* target);

// CreateHook, then EnableHook: the start-up's way to hook a function. A hook
// made by an earlier start-up (TargetAlreadyHooked) is not made twice, but its
// enable may have failed then: it is enabled now unless it is on. Returns the
// last step's status; HookIsOn tells whether the jump is in place.
inline HookStatus CreateAndEnableHook(void* target, void* detour, void** trampoline)
{
    HookStatus status = CreateHook(target, detour, trampoline);
    if (status == HookStatus::Done || status == HookStatus::TargetAlreadyHooked)
        status = EnableHook(target);
    return status;
}

// After an enable: the hook's jump is in place, written by it or before it.
inline bool HookIsOn(HookStatus enable) { return enable == HookStatus::Done || enable == HookStatus::HookAlreadyOn; }

// Writes the hook's saved bytes back with every other thread frozen (a thread
// in the relocated copy or at the relay is moved back into the target); the
// trampoline stays. Done also when the hook is off already; EngineNotReady,
// TargetNotHooked or ProtectFailed.
HookStatus DisableHook(void* target);
// Switches the listed hooks (at most MaxHooksSwitchedTogether) on or off in
// one freeze of the other threads: one thread snapshot for all of them, each
// frozen thread moved off every listed hook's bytes. All or none: when a patch
// fails, the hooks this call has switched already go back before the threads
// run on, and the failure's status is returned (ProtectFailed). Done also
// when every listed hook is in that state already (then nothing is frozen);
// EngineNotReady, TargetNotHooked (nothing switched), OutOfMemory for a list
// longer than the limit.
inline constexpr uint32_t MaxHooksSwitchedTogether = 8;
HookStatus SetHooksEnabled(void* const* targets, uint32_t count, bool on);

// Switches every enabled hook off (saved bytes written back, other threads
// frozen) and keeps the trampolines: a detour still running may call through
// one. Done, EngineNotReady, or the first failure's status.
HookStatus DisableAllHooks();

// Switches every hook off (saved bytes written back, threads frozen); only if
// all succeeded, frees every trampoline block, the table and the heap.
void Uninitialize();

// True when a thread of the process other than the caller has its instruction
// pointer in [begin, end). Each thread is suspended only while its context is
// read: the answer holds only when nothing leads into the range any more, so
// that a thread seen outside stays outside. A thread that cannot be opened or
// read is not counted. False when the engine is not initialised (its heap
// holds the thread list).
bool OtherThreadExecutesIn(const void* begin, const void* end);
}
