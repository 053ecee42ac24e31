// A worker natively: a thread of its own that waits for runs handed to it,
// with the protocol of platform/Worker.h (for the unit tests).
#include "platform/Worker.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace
{
struct PosixWorker
{
    Worker* worker;
    std::mutex mutex;
    std::condition_variable wake;
    bool submitted = false;  // under mutex
    bool stop = false;       // under mutex
    std::thread thread;

    void Loop()
    {
        std::unique_lock<std::mutex> hold(mutex);
        for (;;)
        {
            wake.wait(hold, [&] { return submitted || stop; });
            if (!submitted)
                return;
            submitted = false;
            hold.unlock();
            RunWorker(*worker);
            hold.lock();
        }
    }
};
}

namespace WorkerSystem
{
void* Make(Worker& worker)
{
    auto* system = new (std::nothrow) PosixWorker;
    if (!system)
        return nullptr;
    system->worker = &worker;
    system->thread = std::thread([system] { system->Loop(); });
    return system;
}

void Submit(void* system)
{
    auto* posix = static_cast<PosixWorker*>(system);
    std::lock_guard<std::mutex> hold(posix->mutex);
    posix->submitted = true;
    posix->wake.notify_one();
}

// A run handed over and not taken yet is dropped, as the pool cancels one.
void Release(void* system)
{
    auto* posix = static_cast<PosixWorker*>(system);
    {
        std::lock_guard<std::mutex> hold(posix->mutex);
        posix->stop = true;
        posix->submitted = false;
        posix->wake.notify_one();
    }
    posix->thread.join();
    delete posix;
}
}
