// The plug-in's waits (platform/SpinLock.h): bounds measured in time, the
// unload's wait that logs and goes on, and spin locks whose holders the
// process exit ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/SpinLock.h"

using Clock = std::chrono::steady_clock;

namespace
{
int64_t MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}
}

TEST(Wait, ABoundedWaitGivesUpNoSoonerThanItsBound)
{
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(WaitUntil([] { return false; }, 64));
    EXPECT_GE(MillisecondsSince(start), 64);
    EXPECT_TRUE(WaitUntil([] { return true; }, 0));
}

// Both orders are made by the test, never by a sleep: the detour leaves once
// the wait has found it inside (within the bound: nothing is logged), or only
// once the timeout has been logged (logged once, and the wait goes on until it
// has left).
TEST(Wait, TheUnloadsWaitLogsOnceAndWaitsOnUntilDone)
{
    for (bool leaveAfterTheLog : {false, true})
    {
        const uint32_t bound = leaveAfterTheLog ? 30 : 600'000;
        std::atomic<int32_t> inside{1};
        std::atomic<int32_t> looks{0};
        std::atomic<int32_t> timeouts{0};
        std::atomic<int64_t> loggedAfter{-1};
        std::thread detour([&] {
            for (uint32_t attempt = 0; leaveAfterTheLog ? timeouts.load() == 0 : looks.load() < 2; attempt++)
                WaitStep(attempt);
            inside = 0;
        });
        const Clock::time_point start = Clock::now();
        WaitAtUnload(
            [&] {
                looks++;
                return inside.load() == 0;
            },
            bound,
            [&] {
                loggedAfter = MillisecondsSince(start);
                timeouts++;
            });
        EXPECT_EQ(inside.load(), 0) << leaveAfterTheLog;
        EXPECT_GE(looks.load(), 2) << leaveAfterTheLog;
        EXPECT_EQ(timeouts.load(), leaveAfterTheLog ? 1 : 0) << leaveAfterTheLog;
        if (leaveAfterTheLog)
            EXPECT_GE(loggedAfter.load(), int64_t(bound));
        detour.join();
    }
}

// A thread ended inside its critical section, as the process exit ends them:
// the lock stays held for good. Once the exit says the holders are gone, the
// detach's lock() takes it over instead of spinning.
TEST(Wait, AtTheProcessExitALockWhoseHolderIsGoneIsTakenOver)
{
    SpinLock lock;
    std::thread([&] { lock.lock(); }).join();
    ASSERT_TRUE(lock.held());
    EXPECT_FALSE(lock.try_lock());

    LockHoldersGone = true;
    {
        std::lock_guard<SpinLock> hold(lock);
        EXPECT_TRUE(lock.held());
    }
    EXPECT_FALSE(lock.held());
    LockHoldersGone = false;
}
