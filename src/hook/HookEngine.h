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
// that returned Done; EnableHook(EveryHook) to switch on every created hook;
// EnableHook and DisableHook switch one hook on and off again, SetHooksEnabled
// several in one freeze (the routine tracer's two handler sites, while it
// records); at unload DisableAllHooks, which also refuses every later enable,
// then (once no detour runs, DetoursLeft tells) Uninitialize.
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

// Result of every operation below that changes hooks (CreateHook, EnableHook,
// CreateAndEnableHook, DisableHook, SetHooksEnabled, DisableAllHooks). 1 and 6
// are not assigned.
enum class HookStatus : int32_t
{
    Done = 0,                    // carried out
    EngineNotReady = 2,          // no private heap (never initialised, or uninitialised), or,
                                 // for an enable, the hooks were switched off for the unload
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
// EnableHook's target meaning every created hook.
inline constexpr void* EveryHook = nullptr;

// Creates the engine's private heap unless it exists. If that fails, every
// later operation returns EngineNotReady.
void Initialize();

// Creates a disabled hook for target (its bytes are not touched yet) and stores
// the trampoline address through trampoline (when not null). Checks, in order:
// EngineNotReady, CodeNotExecutable (target or detour), TargetAlreadyHooked,
// OutOfMemory (no slot), PrologueNotRelocatable, OutOfMemory (table). On any
// failure nothing stays allocated and nothing is stored.
HookStatus CreateHook(void* target, void* detour, void** trampoline);

// Writes the hook's jump with every other thread frozen. EveryHook enables
// every disabled hook (Done, or the first failure's status). After
// DisableAllHooks nothing is enabled any more (EngineNotReady).
HookStatus EnableHook(void* target);

// Whether target's jump is written (false also when it has no hook, or the
// engine is not initialised). Takes the engine lock.
bool IsEnabled(const void* target);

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
// EngineNotReady (also for switching on after DisableAllHooks),
// TargetNotHooked (nothing switched), OutOfMemory for a list longer than the
// limit.
inline constexpr uint32_t MaxHooksSwitchedTogether = 8;
HookStatus SetHooksEnabled(void* const* targets, uint32_t count, bool on);

// The unload's switch-off: every enabled hook off (saved bytes written back,
// other threads frozen), the trampolines kept (a detour still running may call
// through one), and every later EnableHook refused, so that a detour still
// running cannot put a jump back (the routine tracer places its site jumps
// from inside one). Done, EngineNotReady, or the first failure's status (it
// may be called again).
HookStatus DisableAllHooks();

// Switches every hook off (saved bytes written back, threads frozen); only if
// all succeeded, frees every trampoline block, the table and the heap, and the
// engine is as at load (a new Initialize enables again).
void Uninitialize();

// The unload's test that the detours have been left, in one pass: with every
// other thread of the process suspended at once, true when no thread is
// counted inside a detour (DetoursInFlight, hook/DetourScope.h) and none has
// its instruction pointer in [begin, end) (the plug-in's code: a detour's
// first instructions before its count, its last ones after). Both hold for one
// moment of every thread, so a thread between the two (counted, then in a
// trampoline outside the range) cannot slip past. Each thread is suspended
// and resumed exactly once; a thread that cannot be opened or read is not
// looked at. Without an initialised engine (its heap holds the thread list)
// only the count is tested.
bool DetoursLeft(const void* begin, const void* end);
}
