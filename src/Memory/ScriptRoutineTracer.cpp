// The script routine tracer's receiver list. See ScriptRoutineTracer.h.
#include "Memory/ScriptRoutineTracer.h"

#include <mutex>

#include "platform/SpinLock.h"

constinit RoutineTracerList ActiveTracers;

// Guards ActiveTracers (render thread, update thread, unload). Held only for a
// change, a test or a copy; never while a receiver is called.
static constinit SpinLock activeTracersLock;

void RoutineTracerList::Release()
{
    std::lock_guard<SpinLock> hold(activeTracersLock);
    count = 0;
}

bool RegisterRoutineTracer(ScriptRoutineTracer* tracer)
{
    std::lock_guard<SpinLock> hold(activeTracersLock);
    for (uint32_t i = 0; i < ActiveTracers.count; i++)
        if (ActiveTracers.items[i] == tracer)
            return true;
    if (ActiveTracers.count == MaxRoutineTracers)
        return false;
    ActiveTracers.items[ActiveTracers.count++] = tracer;
    return true;
}

void UnregisterRoutineTracer(ScriptRoutineTracer* tracer)
{
    std::lock_guard<SpinLock> hold(activeTracersLock);
    for (uint32_t i = 0; i < ActiveTracers.count; i++)
        if (ActiveTracers.items[i] == tracer)
        {
            for (uint32_t j = i + 1; j < ActiveTracers.count; j++)
                ActiveTracers.items[j - 1] = ActiveTracers.items[j];
            ActiveTracers.count--;
            return;
        }
}

bool HasRoutineTracers()
{
    std::lock_guard<SpinLock> hold(activeTracersLock);
    return ActiveTracers.count != 0;
}

uint32_t CopyRoutineTracers(ScriptRoutineTracer* (&copy)[MaxRoutineTracers])
{
    std::lock_guard<SpinLock> hold(activeTracersLock);
    for (uint32_t i = 0; i < ActiveTracers.count; i++)
        copy[i] = ActiveTracers.items[i];
    return ActiveTracers.count;
}

rage::scrThread* (*RoutineThreadLookup)(uint32_t id);

constinit std::atomic<bool> RoutineTracingInline{false};

void DeliverRoutineEvent(uint32_t threadId, int32_t event, uint32_t value)
{
    rage::scrThread* (*lookup)(uint32_t) = RoutineThreadLookup;
    rage::scrThread* thread = lookup ? lookup(threadId) : nullptr;
    if (!thread)
        return;
    ScriptRoutineTracer* receivers[MaxRoutineTracers];
    uint32_t count = CopyRoutineTracers(receivers);
    // Outside the list's lock: a receiver takes its own lock, under which the
    // list is changed.
    for (uint32_t i = 0; i < count; i++)
        receivers[i]->OnRoutineEvent(thread, event, value);
}
