// The script routine tracer's receiver list. See ScriptRoutineTracer.h.
#include "Memory/ScriptRoutineTracer.h"

#include <atomic>
#include <mutex>

#include "platform/SpinLock.h"

constinit RoutineTracerList ActiveTracers;

// Serialises the changes of ActiveTracers (render thread, unload). The game's
// update thread only reads the list, without a lock: every field is written and
// read through std::atomic_ref, the count stored with release after the items
// it covers and loaded with acquire before them.
static constinit SpinLock activeTracersLock;

namespace
{
uint32_t LoadCount() { return std::atomic_ref<uint32_t>(ActiveTracers.count).load(std::memory_order_acquire); }
void StoreCount(uint32_t count) { std::atomic_ref<uint32_t>(ActiveTracers.count).store(count, std::memory_order_release); }
ScriptRoutineTracer* LoadItem(uint32_t i)
{
    return std::atomic_ref<ScriptRoutineTracer*>(ActiveTracers.items[i]).load(std::memory_order_relaxed);
}
void StoreItem(uint32_t i, ScriptRoutineTracer* tracer)
{
    std::atomic_ref<ScriptRoutineTracer*>(ActiveTracers.items[i]).store(tracer, std::memory_order_relaxed);
}
}

void RoutineTracerList::Release()
{
    std::lock_guard<SpinLock> hold(activeTracersLock);
    StoreCount(0);
}

bool RegisterRoutineTracer(ScriptRoutineTracer* tracer)
{
    std::lock_guard<SpinLock> hold(activeTracersLock);
    const uint32_t count = LoadCount();
    for (uint32_t i = 0; i < count; i++)
        if (LoadItem(i) == tracer)
            return true;
    if (count == MaxRoutineTracers)
        return false;
    StoreItem(count, tracer);
    StoreCount(count + 1);
    return true;
}

void UnregisterRoutineTracer(ScriptRoutineTracer* tracer)
{
    std::lock_guard<SpinLock> hold(activeTracersLock);
    const uint32_t count = LoadCount();
    for (uint32_t i = 0; i < count; i++)
        if (LoadItem(i) == tracer)
        {
            // Shrunk first: a reader meanwhile may miss a later receiver for
            // one event, never call past the end.
            StoreCount(count - 1);
            for (uint32_t j = i + 1; j < count; j++)
                StoreItem(j - 1, LoadItem(j));
            return;
        }
}

bool HasRoutineTracers() { return LoadCount() != 0; }

uint32_t CopyRoutineTracers(ScriptRoutineTracer* (&copy)[MaxRoutineTracers])
{
    const uint32_t count = LoadCount();
    for (uint32_t i = 0; i < count; i++)
        copy[i] = LoadItem(i);
    return count;
}

constinit std::atomic<bool> RoutineTracingInline{false};
constinit std::atomic<bool> RoutineSitesReady{false};

void RecordRoutineEvent(uint32_t threadId, RoutineEvent event, uint32_t value)
{
    AppendRecord(StreamEvent(event), threadId, value);
}
