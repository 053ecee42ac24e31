// The script routine tracer: reports each script routine entry and return of
// every script thread to the registered receivers, by trapping the
// interpreter's ENTER and LEAVE handlers with one-byte breakpoints.
//
// This header is the portable part: the receiver class and the receiver list.
// The installer, the interpreter's detour and the breakpoint handler are
// Windows code (Memory/win32/ScriptRoutineTracer.cpp, RoutineTraps.h).
#pragma once

#include <cstdint>

namespace rage
{
struct scrThread;
}

enum RoutineEvent : int32_t
{
    Enter = 1,
    Leave = 2,
};

// A receiver of routine events. One virtual method, in slot 0; no virtual
// destructor (receivers are owned through their other base).
class ScriptRoutineTracer
{
public:
    virtual void OnRoutineEvent(rage::scrThread* thread, int32_t event, uint32_t value) = 0;
};

// Room for receivers: the record view is the only one.
inline constexpr uint32_t MaxRoutineTracers = 4;

// The registered receivers, in order, no duplicates. A fixed array: registering
// and the breakpoint handler's copy allocate nothing and cannot throw.
// Changed on the render thread (and at unload), read on the game's update
// thread, always under the list's own lock.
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

// Under the lock: whether any receiver is listed; a copy of the list, whose
// count is returned. The handler calls the copies after the lock is released.
bool     HasRoutineTracers();
uint32_t CopyRoutineTracers(ScriptRoutineTracer* (&copy)[MaxRoutineTracers]);

// ---- Windows part (Memory/win32/ScriptRoutineTracer.cpp) ---------------------
//
// Game update thread: the interpreter's detour arms both traps while receivers
// exist and registers the breakpoint handler for the length of each
// interpreter call; the handler turns each hit into Enter (the entered
// routine's code offset) or Leave (0) for every receiver, restores the byte and
// re-arms the trap through a second breakpoint 3 bytes on.

// First byte of the ENTER and of the LEAVE handler inside the interpreter;
// null until found.
extern uint8_t* EnterTrapAddress;
extern uint8_t* LeaveTrapAddress;

// Start-up function (tag ScriptRoutineTracer): hooks rage::scrThread::_RunInstr
// and finds both trap sites.
void InstallRoutineTracer();

// Detach, after the hooks are removed: forgets every receiver, stops any
// further arming and puts both trap sites back as found.
void RestoreRoutineTraps();
