// The worker's protocol (platform/Worker.h), natively on its posix thread:
// wakes and runs, the bounded wait for idle, the unload's stop and the process
// exit's. The Windows pool's side, unload and exit included, is tested under
// Wine (tests/windows/worker).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Worker.h"

namespace
{
// A work function that counts its runs, copies what the waker posted, and can
// be held inside its run until released.
struct Job
{
    std::atomic<int> runs{0};
    std::atomic<int> posted{0};
    std::atomic<int> seen{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> inside{false};

    static void Run(void* context)
    {
        auto& job = *static_cast<Job*>(context);
        job.seen = job.posted.load();
        job.inside = true;
        while (job.hold.load())
            std::this_thread::yield();
        job.inside = false;
        job.runs++;
    }
    void WaitInside()
    {
        while (!inside.load())
            std::this_thread::yield();
    }
};
}

TEST(Worker, EveryWakeIsFollowedByARunThatSeesWhatWasPostedBeforeIt)
{
    Worker worker;
    Job job;
    StartWorker(worker, Job::Run, &job);
    for (int value : {7, 8, 9})
    {
        job.posted = value;
        ASSERT_TRUE(WakeWorker(worker));
        ASSERT_TRUE(WaitWorkerIdle(worker, 10000));
        EXPECT_EQ(job.seen.load(), value);
    }
    EXPECT_EQ(job.runs.load(), 3);

    // Wakes while a run is under way are one more run after it, which sees
    // the last value posted.
    job.hold = true;
    ASSERT_TRUE(WakeWorker(worker));
    job.WaitInside();
    for (int value : {10, 11, 12})
    {
        job.posted = value;
        EXPECT_TRUE(WakeWorker(worker));
    }
    EXPECT_FALSE(WaitWorkerIdle(worker, 50));  // held inside its run
    job.hold = false;
    ASSERT_TRUE(WaitWorkerIdle(worker, 10000));
    EXPECT_EQ(job.runs.load(), 5);
    EXPECT_EQ(job.seen.load(), 12);
    EXPECT_EQ(StopWorker(worker), WorkerStopped::Idle);
}

// The unload's stop waits for the run under way, drops the one asked for after
// it, and no wake after it runs anything; a worker never woken stops at once.
TEST(Worker, TheStopWaitsForTheRunUnderWayAndDropsTheRestOfWhatWasAskedFor)
{
    Worker idle;
    EXPECT_EQ(StopWorker(idle), WorkerStopped::Idle);

    Worker worker;
    Job job;
    StartWorker(worker, Job::Run, &job);
    job.hold = true;
    ASSERT_TRUE(WakeWorker(worker));
    job.WaitInside();
    ASSERT_TRUE(WakeWorker(worker));  // asked for after the run under way

    std::atomic<bool> stopped{false};
    WorkerStopped outcome = WorkerStopped::Idle;
    std::thread unload([&] {
        outcome = StopWorker(worker);
        stopped = true;
    });
    while (!worker.stopping.load())
        std::this_thread::yield();
    EXPECT_FALSE(WakeWorker(worker));
    EXPECT_FALSE(stopped.load());  // the run is still held inside
    job.hold = false;
    unload.join();
    EXPECT_EQ(outcome, WorkerStopped::Dropped);
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_FALSE(WakeWorker(worker));
    EXPECT_EQ(job.runs.load(), 1);
}

// At process exit the system has ended the worker's thread wherever it was:
// the stop must not wait for a run that will never end.
TEST(Worker, AtProcessExitTheStopWaitsForNothing)
{
    Worker worker;
    Job job;
    StartWorker(worker, Job::Run, &job);
    job.hold = true;
    ASSERT_TRUE(WakeWorker(worker));
    job.WaitInside();

    LockHoldersGone = true;
    EXPECT_EQ(StopWorker(worker), WorkerStopped::Abandoned);  // would hang if it waited
    EXPECT_FALSE(WakeWorker(worker));
    LockHoldersGone = false;

    // This process goes on: let the thread end.
    job.hold = false;
    EXPECT_EQ(StopWorker(worker), WorkerStopped::Idle);
    EXPECT_EQ(job.runs.load(), 1);
}

// Two threads wake one worker as fast as they can: runs never overlap, and
// each waker's last value is seen by a run after its last wake.
TEST(Worker, WakersThatRaceGetRunsThatNeverOverlap)
{
    struct Counting
    {
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::atomic<int> posted[2] = {0, 0};
        int seen[2] = {0, 0};  // the worker's thread only
    } counting;
    Worker worker;
    StartWorker(
        worker,
        [](void* context) {
            auto& c = *static_cast<Counting*>(context);
            if (c.inside.fetch_add(1) != 0)
                c.overlapped = true;
            for (int i = 0; i < 2; i++)
                c.seen[i] = c.posted[i].load();
            c.inside.fetch_sub(1);
        },
        &counting);
    constexpr int Wakes = 20000;
    std::thread wakers[2];
    for (int i = 0; i < 2; i++)
        wakers[i] = std::thread([&, i] {
            for (int n = 1; n <= Wakes; n++)
            {
                counting.posted[i] = n;
                WakeWorker(worker);
            }
        });
    for (std::thread& waker : wakers)
        waker.join();
    ASSERT_TRUE(WaitWorkerIdle(worker, 10000));
    EXPECT_FALSE(counting.overlapped.load());
    EXPECT_EQ(counting.seen[0], Wakes);
    EXPECT_EQ(counting.seen[1], Wakes);
    EXPECT_EQ(StopWorker(worker), WorkerStopped::Idle);
}
