// The worker's protocol, the same on every platform (see Worker.h); the
// system's part is in platform/win32/Worker.cpp and platform/posix/Worker.cpp.
#include "platform/Worker.h"

#include <mutex>

// The system's part, made by the first wake. Wakers of one worker may race;
// the one that gets the lock makes it.
static void* SystemOf(Worker& worker)
{
    if (void* system = worker.system.load(std::memory_order_acquire))
        return system;
    std::lock_guard<SpinLock> hold(worker.startLock);
    void* system = worker.system.load(std::memory_order_relaxed);
    if (!system && !worker.startFailed)
    {
        system = WorkerSystem::Make(worker);
        worker.startFailed = !system;
        worker.system.store(system, std::memory_order_release);
    }
    return system;
}

bool WakeWorker(Worker& worker)
{
    if (worker.stopping.load(std::memory_order_seq_cst))
        return false;
    int32_t seen = worker.state.load(std::memory_order_seq_cst);
    for (;;)
    {
        if (seen == WorkerQueued || seen == WorkerRunningAgain)
            return true;  // the run asked for will see what was stored before this wake
        const int32_t next = seen == WorkerIdle ? WorkerQueued : WorkerRunningAgain;
        if (worker.state.compare_exchange_weak(seen, next, std::memory_order_seq_cst))
            break;
    }
    if (seen != WorkerIdle)
        return true;  // the run under way goes round once more
    if (void* system = SystemOf(worker))
        WorkerSystem::Submit(system);
    else
        RunWorker(worker);
    return true;
}

bool RunWorker(Worker& worker)
{
    worker.state.store(WorkerRunning, std::memory_order_seq_cst);
    for (;;)
    {
        worker.work(worker.context);
        int32_t running = WorkerRunning;
        if (worker.state.compare_exchange_strong(running, WorkerIdle, std::memory_order_seq_cst))
            return true;
        // Woken again while it ran: once more, unless the unload stops it.
        if (worker.stopping.load(std::memory_order_seq_cst))
            return false;
        worker.state.store(WorkerRunning, std::memory_order_seq_cst);
    }
}

WorkerStopped StopWorker(Worker& worker)
{
    worker.stopping.store(true, std::memory_order_seq_cst);
    if (LockHoldersGone.load(std::memory_order_seq_cst))
    {
        // Process exit: the pool's threads (or ours) are gone with whatever
        // they were doing; the pool's own locks may have gone with them.
        return worker.state.load(std::memory_order_seq_cst) == WorkerIdle ? WorkerStopped::Idle
                                                                           : WorkerStopped::Abandoned;
    }
    if (void* system = worker.system.exchange(nullptr, std::memory_order_seq_cst))
        WorkerSystem::Release(system);
    // Queued (never begun) or RunningAgain (its repeat left undone) is dropped.
    return worker.state.exchange(WorkerIdle, std::memory_order_seq_cst) == WorkerIdle ? WorkerStopped::Idle
                                                                                     : WorkerStopped::Dropped;
}
