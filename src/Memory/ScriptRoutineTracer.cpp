// The script routine tracer: its receiver list. See ScriptRoutineTracer.h.
#include "Memory/ScriptRoutineTracer.h"

#include <mutex>

#include "platform/SpinLock.h"

constinit GlobalList<ScriptRoutineTracer*> ActiveTracers;

// Guards ActiveTracers. Never held while a receiver is called.
static constinit SpinLock activeTracersLock;

void RegisterRoutineTracer(ScriptRoutineTracer* tracer)
{
    std::lock_guard<SpinLock> hold(activeTracersLock);
    if (!ActiveTracers.Contains(tracer))
        ActiveTracers.Append(tracer);
}

void UnregisterRoutineTracer(ScriptRoutineTracer* tracer)
{
    std::lock_guard<SpinLock> hold(activeTracersLock);
    ActiveTracers.RemoveFirst(tracer);
}
