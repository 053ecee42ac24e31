// Worker: the plug-in's one way of running work off the thread that asks for
// it (the Record View's save, the recording's fold). A worker has one work
// function, made known when it is started; WakeWorker asks for one more run of
// it, WaitWorkerIdle waits (off the loader lock) until no run is asked for or
// under way, StopWorker ends it at unload.
//
// Why not a thread of our own. On Windows a new thread runs nothing before the
// loader has told every library of it, under the loader lock. A thread made
// just before an unload (by "Save Recording" on the render thread, while the
// unload holds the loader lock and waits for that frame) therefore starts only
// after the detach, and its first instruction is the plug-in's start routine,
// in an image that is gone by then; the detach cannot wait for it (it holds
// the lock the thread needs), nor tell it not to begin (the code that would
// look is the thread's own). A thread that ends runs our code after its last
// store (its epilogue; with mingw's std::thread, winpthreads' exit), which an
// unmap can overtake. Holding a reference to the module (taken by the maker,
// dropped by FreeLibraryAndExitThread) does not help: the reference is taken
// on the render thread, possibly while the unload holds the loader lock,
// where Wine's loader waits for that lock (a deadlock: the unload waits for
// the render thread's frame) and Windows' counts it on a module already on
// its way out; and it would move the host's unload onto our worker.
//
// So on Windows a worker is a work object of the system's thread pool, made
// once (at the first wake) and signalled (submitted) for each run: the pool's
// threads are the system's, begin in the system's code, and call ours only
// for a submitted run. The unload's StopWorker drops a run that has not begun
// (the pool's code tests that, not ours) and waits for one under way, whose
// thread needs no lock of the loader to finish and returns into the pool: the
// wait ends after the work function has returned, with nothing of ours left
// to run. Natively (posix) a worker is a thread of its own with the same
// protocol, for the unit tests.
//
// At process exit (LockHoldersGone set: the system has ended every other
// thread, wherever it was) StopWorker waits for nothing: a run under way was
// cut short and will never end; the owner must leave its work as it is.
//
// Threads: any thread may wake a worker and wait for it idle; the worker's
// run happens on one pool thread at a time (runs never overlap); StopWorker
// runs once, on the loader's thread, after which no thread wakes the worker
// (the unload has drained the detours through which the wakers come).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/SpinLock.h"

using WorkFunction = void (*)(void* context);

// The run state (WorkerState), shared by the wakers and the worker's thread.
enum WorkerState : int32_t
{
    WorkerIdle = 0,           // no run asked for
    WorkerQueued = 1,         // a run asked for, not begun
    WorkerRunning = 2,        // a run under way
    WorkerRunningAgain = 3,   // a run under way, and one more asked for after it
};

struct Worker
{
    WorkFunction work = nullptr;
    void* context = nullptr;
    // Stored by wakers (Idle to Queued, Running to RunningAgain) and by the
    // worker's thread (to Running, Running to Idle); sequentially consistent,
    // so that a waker's data stored before its wake is seen by the run.
    std::atomic<int32_t> state{WorkerIdle};
    // Set once by StopWorker (loader's thread); read by wakers and by the
    // worker's thread before it runs the work again.
    std::atomic<bool> stopping{false};
    // The system's part (the pool's work object, the posix thread), made at
    // the first wake under startLock; null before, and when it could not be
    // made.
    std::atomic<void*> system{nullptr};
    SpinLock startLock;
    bool startFailed = false;  // under startLock
};

// Sets the work function and its context. Once, before the first wake.
inline void StartWorker(Worker& worker, WorkFunction work, void* context)
{
    worker.work = work;
    worker.context = context;
}

// Asks for one run of the work after this call: it begins once the run under
// way (if any) has ended; wakes before a run begins are one run. Never waits
// for the run and takes no lock of the loader, so it may be called inside a
// detour while an unload waits for it. When the system cannot give a worker,
// the run happens here, on the caller's thread. False, and no run, once
// StopWorker has begun.
bool WakeWorker(Worker& worker);

// Waits until no run is asked for or under way: true, or false when that has
// not happened within boundMilliseconds. Not from the work itself. Not under
// the loader lock, nor without end on a thread that an unload waits for (one
// inside a detour): a run asked for and not begun may need a new thread of the
// pool, which cannot start while the unload holds the loader lock.
inline bool WaitWorkerIdle(Worker& worker, uint32_t boundMilliseconds)
{
    return WaitUntil([&] { return worker.state.load(std::memory_order_seq_cst) == WorkerIdle; }, boundMilliseconds);
}

enum class WorkerStopped
{
    Idle,       // nothing was asked for or under way
    Dropped,    // a run asked for had not begun, and now never will
    Abandoned,  // process exit: a run under way was ended by the system
};

// Ends the worker, on the loader's thread at unload: a run that has not begun
// is dropped, one under way is waited for (without end: its code must stay
// until it has returned) and is the last. At process exit it waits for
// nothing. After it no thread runs the work and nothing of the worker's runs
// our code.
WorkerStopped StopWorker(Worker& worker);

// The worker's side, for the platform's implementations: one run as the
// system hands it over (Queued to Running), the work repeated while it was
// woken again under way, unless the stop has begun. False when a run asked for
// was left for the stop to drop.
bool RunWorker(Worker& worker);

// What each platform gives (platform/win32/Worker.cpp, platform/posix/Worker.cpp).
namespace WorkerSystem
{
// The system's part of a worker, ready to take runs; null when it cannot be made.
void* Make(Worker& worker);
// Hands one run (the worker Queued) to the system, which calls RunWorker.
void Submit(void* system);
// Drops a run handed over that has not begun, waits for one under way to
// return, and releases the system's part.
void Release(void* system);
}
