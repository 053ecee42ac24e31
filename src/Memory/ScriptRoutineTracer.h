// The script routine tracer: reports each script routine entry and return of
// every script thread to the registered receivers, by trapping the
// interpreter's ENTER and LEAVE handlers.
#pragma once

#include <cstdint>

#include "platform/GlobalList.h"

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

// Registered receivers, in order, no duplicates.
extern GlobalList<ScriptRoutineTracer*> ActiveTracers;

void RegisterRoutineTracer(ScriptRoutineTracer* tracer);
void UnregisterRoutineTracer(ScriptRoutineTracer* tracer);
