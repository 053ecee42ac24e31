// SpinLock: a lock that is constant-initialised (usable from the library's
// static initialisation in any order of translation units) and costs one
// atomic exchange when free. For short critical sections only; a waiter yields
// its time slice. std::mutex is not constant-initialisable in the mingw build.
#pragma once

#include <atomic>
#include <thread>

class SpinLock
{
public:
    constexpr SpinLock() = default;

    void lock()
    {
        while (held.exchange(true, std::memory_order_acquire))
            while (held.load(std::memory_order_relaxed))
                std::this_thread::yield();
    }
    bool try_lock() { return !held.exchange(true, std::memory_order_acquire); }
    void unlock() { held.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held{false};
};
