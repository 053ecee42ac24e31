// SpinLock and the plug-in's one way of waiting for another thread.
//
// WaitStep is the back-off of every wait loop in the plug-in: the spin lock
// here (the log's line lock, the routine tracers' list, the views' locks, the
// hook engine's lock) and the bounded waits for a count of threads to drop to
// zero (the overlay gate, the detours at unload). The first 32 attempts give
// up the time slice (Sleep(0) on Windows), later ones sleep a millisecond
// (Sleep(1)), so a waiter never burns a core that the holder needs.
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

class SpinLock
{
public:
    constexpr SpinLock() = default;

    // Compare-exchange of the lock word from 0 to 1, WaitStep after each failure.
    void lock()
    {
        for (uint32_t attempt = 0; !try_lock(); attempt++)
            WaitStep(attempt);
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

// Waits until count reads 0 (sequentially consistent loads), giving up after
// about maxMilliseconds. True when it read 0.
inline bool WaitUntilZero(const std::atomic<int32_t>& count, uint32_t maxMilliseconds)
{
    for (uint32_t attempt = 0; count.load(std::memory_order_seq_cst) != 0; attempt++)
    {
        if (attempt >= 32 + maxMilliseconds)
            return false;
        WaitStep(attempt);
    }
    return true;
}
