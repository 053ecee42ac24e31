// The script routine tracer: reports each script routine entry and return of
// every script thread to the registered receivers. Two mechanisms, chosen at
// start-up: inline jumps at the interpreter's ENTER and LEAVE handlers into
// the site stubs below (no exception per event), or, when the sites cannot
// take the jump (Memory/RoutineSites.h) or a jump cannot be placed, one-byte
// breakpoints with a vectored exception handler.
//
// This header is the portable part: the receiver class and list, the event
// delivery and the site stubs. The installer, the interpreter's detour, the
// placing of the jumps and the breakpoint handler are Windows code
// (Memory/win32/ScriptRoutineTracer.cpp).
#pragma once

#include <atomic>
#include <cstdint>

enum RoutineEvent : int32_t
{
    Enter = 1,
    Leave = 2,
};

// A receiver of routine events. One virtual method, in slot 0; no virtual
// destructor (receivers are owned through their other base). The thread is
// named by its id, as the interpreter holds it (the first 32 bits of its
// context block); a receiver that wants the thread object finds it in the
// game's thread table itself.
class ScriptRoutineTracer
{
public:
    virtual void OnRoutineEvent(uint32_t threadId, int32_t event, uint32_t value) = 0;
};

// Room for receivers: the record view is the only one.
inline constexpr uint32_t MaxRoutineTracers = 4;

// The registered receivers, in order, no duplicates. A fixed array: registering
// and the event path's copy allocate nothing and cannot throw. Changed on the
// render thread (and at unload) under the list's own lock; read on the game's
// update thread without it (atomic reads, ScriptRoutineTracer.cpp), so an
// event takes no lock before the receiver's own.
struct RoutineTracerList
{
    ScriptRoutineTracer* items[MaxRoutineTracers];
    uint32_t             count;

    // Unload: forgets every receiver.
    void Release();
};
extern RoutineTracerList ActiveTracers;

// Appends unless listed; false (and nothing listed) when the list is full.
bool RegisterRoutineTracer(ScriptRoutineTracer* tracer);
// Removes it if listed, keeping the order of the others.
void UnregisterRoutineTracer(ScriptRoutineTracer* tracer);

// Without the lock: whether any receiver is listed; a copy of the list, whose
// count is returned. A receiver unregistered meanwhile may still get the event
// being delivered, as with a copy taken just before the change.
bool     HasRoutineTracers();
uint32_t CopyRoutineTracers(ScriptRoutineTracer* (&copy)[MaxRoutineTracers]);

// One event for every receiver, on the thread that runs the interpreter: the
// receivers are called on a copy of the list, outside the list's lock.
// Allocates nothing.
void DeliverRoutineEvent(uint32_t threadId, int32_t event, uint32_t value);

// Which mechanism routine recording uses: true for inline jumps. Written by
// the installer (script fiber) and by the interpreter's detour when a jump
// cannot be placed (game update thread); read by the Record View for its label
// (render thread).
extern std::atomic<bool> RoutineTracingInline;

// ---- Site stubs (x86-64, RoutineSiteStubs.cpp) -------------------------------
//
// The inline jump at a handler site leads (through the hook engine's relay) to
// one of these stubs. A stub saves the flags and every register that the
// Microsoft x64 convention lets a callee change (rax, rcx, rdx, r8-r11,
// xmm0-xmm5), aligns the stack, calls RoutineSiteEvent with the interpreter's
// context block (r15) and the event, restores everything and jumps through its
// resume pointer: the trampoline that runs the displaced instructions and
// jumps back behind them.
//   RoutineEnterStub: Enter, value low32(rdi) - low32(rsi) - 5 (32-bit wrap)
//   RoutineLeaveStub: Leave, value 0
extern "C" void RoutineEnterStub();
extern "C" void RoutineLeaveStub();
// Set before the jumps are placed (to each site's trampoline); read by the
// stubs on the game's update thread.
extern "C" void* RoutineEnterResume;
extern "C" void* RoutineLeaveResume;
// What the stubs call: the thread id is the first 32 bits of the context block.
extern "C" __attribute__((ms_abi)) void RoutineSiteEvent(const uint32_t* context, int32_t event, uint32_t value);

// ---- Windows part (Memory/win32/ScriptRoutineTracer.cpp) ---------------------
//
// Game update thread: while receivers exist the interpreter's detour places
// the inline jumps (through the hook engine, other threads frozen) or, with
// breakpoints, registers the handler once and then arms both traps; when the
// last receiver has gone it takes the jumps out (the traps fall idle by
// themselves). The breakpoint handler turns each hit into Enter (the entered
// routine's code offset) or Leave (0) for every receiver, restores the byte and
// re-arms the trap through a second breakpoint 3 bytes on.

// First byte of the ENTER and of the LEAVE handler inside the interpreter;
// null until found.
extern uint8_t* EnterTrapAddress;
extern uint8_t* LeaveTrapAddress;

// Start-up function (tag ScriptRoutineTracer): hooks rage::scrThread::_RunInstr,
// finds both trap sites and logs which mechanism routine recording will use.
// Breakpoints are forced when the environment variable
// BRACKWATER_ROUTINE_BREAKPOINTS is set (to compare the two mechanisms).
void InstallRoutineTracer();

// Detach, before the hooks go off: forgets every receiver, stops any further
// placing or arming, takes the inline jumps out and puts both trap sites back.
// The breakpoint handler stays registered for a trap that a running
// interpreter call armed meanwhile.
void StopRoutineTracing();

// Detach, once no interpreter call runs (after the wait for the detours):
// StopRoutineTracing once more (the jumps out and the sites as found again),
// then the breakpoint handler removed and the page of step copies freed.
void UninstallRoutineTracer();

// The page of step copies made by InstallRoutineTracer (the instructions that
// run in place of a trap byte that could not be put back); null when there is
// none. For tests.
const void* RoutineStepCopies();
