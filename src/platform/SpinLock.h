// SpinLock and the plug-in's one way of waiting for another thread.
//
// WaitStep is the back-off of every wait loop in the plug-in: the spin lock
// here (the log's line lock, the routine tracers' list, the views' locks, the
// hook engine's lock) and the waits of the unload (WaitUntil, WaitAtUnload).
// The first 32 attempts give up the time slice (Sleep(0) on Windows), later
// ones sleep (Sleep(1): anywhere from 1 to about 16 ms), so a waiter never
// burns a core that the holder needs. A bound on a wait is therefore measured
// on the steady clock, never counted in steps.
//
// SpinLock is constant-initialised (usable from the library's static
// initialisation in any order of translation units) and costs one
// compare-exchange when free. For short critical sections only.
// std::mutex is not constant-initialisable in the mingw build.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

inline void WaitStep(uint32_t attempt)
{
    if (attempt < 32)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Set once by the process-exit detach (the loader's thread), when the system
// has ended every other thread of the process, each wherever it was: maybe
// between a lock() and its unlock(). From then on no other thread runs, a held
// lock has no holder to wait for, and lock() takes it over instead of spinning
// for ever.
inline constinit std::atomic<bool> LockHoldersGone{false};

class SpinLock
{
public:
    constexpr SpinLock() = default;

    // Compare-exchange of the lock word from 0 to 1, WaitStep after each
    // failure. Once LockHoldersGone is set, a held lock is taken over at once.
    void lock()
    {
        for (uint32_t attempt = 0; !try_lock(); attempt++)
        {
            if (LockHoldersGone.load(std::memory_order_relaxed))
            {
                word.store(1, std::memory_order_relaxed);
                return;
            }
            WaitStep(attempt);
        }
    }
    bool try_lock()
    {
        int32_t expected = 0;
        return word.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    }
    void unlock() { word.store(0, std::memory_order_release); }

    bool held() const { return word.load(std::memory_order_relaxed) != 0; }

private:
    std::atomic<int32_t> word{0};  // 0 free, 1 held
};

// Waits until done() returns true, WaitStep between tries. False when it has
// not within boundMilliseconds of the steady clock.
template <typename Done>
bool WaitUntil(Done done, uint32_t boundMilliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMilliseconds);
    for (uint32_t attempt = 0; !done(); attempt++)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        WaitStep(attempt);
    }
    return true;
}

// A wait of the unload, which has no end: the code that a thread may still
// run must not go before it has left, and going on would crash the game for
// sure. When done() is not true within boundMilliseconds, onTimeout() runs
// once (the caller logs it) and the wait goes on; it returns once done().
template <typename Done, typename OnTimeout>
void WaitAtUnload(Done done, uint32_t boundMilliseconds, OnTimeout onTimeout)
{
    if (WaitUntil(done, boundMilliseconds))
        return;
    onTimeout();
    for (uint32_t attempt = 32; !done(); attempt++)
        WaitStep(attempt);
}
