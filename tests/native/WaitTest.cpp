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

TEST(Wait, TheUnloadsWaitLogsOnceAndWaitsOnUntilDone)
{
    for (int leaveAfter : {0, 150})
    {
        std::atomic<int32_t> inside{1};
        std::thread detour([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(leaveAfter));
            inside = 0;
        });
        int timeouts = 0;
        WaitAtUnload([&] { return inside.load() == 0; }, 30, [&] { timeouts++; });
        EXPECT_EQ(inside.load(), 0) << leaveAfter;
        EXPECT_EQ(timeouts, leaveAfter > 30 ? 1 : 0) << leaveAfter;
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
