// The script routine tracer: records each script routine entry and return of
// every script thread into the event stream (Memory/EventStream.h) while at
// least one receiver is registered. Two mechanisms, chosen at start-up: inline
// jumps at the interpreter's ENTER and LEAVE handlers into the site stubs
// below (no exception per event, no call), or, when the sites cannot take the
// jump (Memory/RoutineSites.h) or a jump cannot be placed, one-byte
// breakpoints with a vectored exception handler.
//
// This header is the portable part: the receiver class and list, the event's
// record and the site stubs. The installer, the interpreter's detour, the
// placing of the jumps and the breakpoint handler are Windows code
// (Memory/win32/ScriptRoutineTracer.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "Memory/EventStream.h"

// The kinds of routine event: the numbers of StreamEvent's RoutineEnter and
// RoutineLeave records.
enum class RoutineEvent : int32_t
{
    Enter = 1,
    Leave = 2,
};
static_assert(int32_t(RoutineEvent::Enter) == int32_t(StreamEvent::RoutineEnter) &&
                  int32_t(RoutineEvent::Leave) == int32_t(StreamEvent::RoutineLeave),
              "a routine event's record carries its kind's number");

// A receiver of routine events. Registered, it keeps both sites armed, so
// that every routine entry and return is written into RoutineStream; it reads
// the records off the game's update thread with a cursor of its own (the
// Record View's collector folds them). Nothing is called per event: the
// receiver is only the list's entry.
struct ScriptRoutineTracer
{
};

// Room for receivers: there are two, the Record View's recording and the
// Frame View's spike capture.
inline constexpr uint32_t MaxRoutineTracers = 4;

// The registered receivers, in order, no duplicates. A fixed array: registering
// allocates nothing and cannot throw. Changed on the render thread (and at
// unload) under the list's own lock; read on the game's update thread without
// it (atomic reads, ScriptRoutineTracer.cpp): the interpreter's detour and the
// breakpoint handler take no lock.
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
// count is returned.
bool     HasRoutineTracers();
uint32_t CopyRoutineTracers(ScriptRoutineTracer* (&copy)[MaxRoutineTracers]);

// One routine event's record, on the game's update thread (the breakpoint
// handler; the site stubs write the same record themselves): the stream's
// time, the thread, the kind, the value. No lock, no allocation.
void RecordRoutineEvent(uint32_t threadId, RoutineEvent event, uint32_t value);

// Which mechanism routine recording uses: true for inline jumps. Written by
// the installer (script fiber) and by the interpreter's detour when a jump
// cannot be placed (game update thread); read by the Record View for its label
// (render thread).
extern std::atomic<bool> RoutineTracingInline;

// Whether routines can be recorded at all: both sites found and readable, the
// interpreter hooked and a mechanism chosen. Stored by the installer (script
// fiber); read by the Frame View (render thread) and the spike capture's
// worker, which capture only with inline jumps.
extern std::atomic<bool> RoutineSitesReady;

// ---- Site stubs (x86-64, RoutineSiteStubs.cpp) -------------------------------
//
// The inline jump at a handler site leads (through the hook engine's relay) to
// one of these stubs. A stub pushes its site's address (for the unwinder),
// saves rax, rcx and rdx, takes the time (RDTSC; without an invariant TSC,
// RoutineStubTime, which saves everything else before it calls into C),
// writes one record into RoutineStream, restores what it saved and jumps
// through its resume pointer: the trampoline that runs the displaced
// instructions and jumps back behind them. The register contract and why the
// flags may change are stated in RoutineSiteStubs.cpp.
//   RoutineEnterStub: RoutineEnter, value low32(rdi) - low32(rsi) - 5 (32-bit wrap)
//   RoutineLeaveStub: RoutineLeave, value 0
// The thread id is the first 32 bits of the interpreter's context block (r15).
extern "C" void RoutineEnterStub();
extern "C" void RoutineLeaveStub();
// Set before the jumps are placed: each site's trampoline and the site's own
// address; read by the stubs on the game's update thread.
extern "C" BRACKWATER_STUB_DATA void* RoutineEnterResume;
extern "C" BRACKWATER_STUB_DATA void* RoutineLeaveResume;
extern "C" BRACKWATER_STUB_DATA void* RoutineEnterSite;
extern "C" BRACKWATER_STUB_DATA void* RoutineLeaveSite;
// Start-up, before a jump is placed: how much vector state the performance
// counter's path saves (the processor's XSAVE area, or FXSAVE's).
void PrepareRoutineStubs();

// ---- Windows part (Memory/win32/ScriptRoutineTracer.cpp) ---------------------
//
// Game update thread: while receivers exist the interpreter's detour places
// the inline jumps (through the hook engine, other threads frozen) or, with
// breakpoints, registers the handler once and then arms both traps; when the
// last receiver has gone it takes the jumps out (the traps fall idle by
// themselves). The breakpoint handler turns each hit into an Enter record (the
// entered routine's code offset) or a Leave record (0), restores the byte and
// re-arms the trap through a second breakpoint behind the site's first
// instruction.

// First byte of the ENTER and of the LEAVE handler inside the interpreter;
// null until found (and when routine recording is off).
extern uint8_t* EnterTrapAddress;
extern uint8_t* LeaveTrapAddress;

// The trap sites the tracer works on from here: each site's re-arm point
// (ReadRoutineRearm) read from its bytes, which must be as found, and whether
// the pages can be written as they are. Called by InstallRoutineTracer; tests
// call it with sites of their own.
void UseRoutineSites(uint8_t* enter, uint8_t* leave);

// Start-up function (tag ScriptRoutineTracer): hooks rage::scrThread::_RunInstr,
// finds both trap sites and logs which mechanism routine recording will use
// (none when a site's first instruction does not decode: the sites stay
// null). A restart of the start-up keeps the sites and the mechanism found
// the first time and logs them again; it searches only for a site not found.
// Breakpoints are forced when the environment variable
// BRACKWATER_ROUTINE_BREAKPOINTS is set (to compare the two mechanisms). Then,
// in every case, chooses the event stream's clock (ChooseStreamClock: one more
// log line) and prepares the site stubs.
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
