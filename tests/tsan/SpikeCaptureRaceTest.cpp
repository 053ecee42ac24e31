// The spike capture with its real threads, for the thread sanitizer: an update
// thread runs the detour's turns (the Record View's update observation, the
// routine records, the Frame View's ring) through thousands of frames, some
// with spikes; the capture's own worker reads and keeps; the test's thread,
// as the render thread, copies the kept frames and switches the capture off
// and on again now and then. Every copy must hold records of its own frame
// only, all of them unless it says it is cut.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "components/OverlayContext.h"
#include "support/DetourTurns.h"
#include "support/FakeGameThreads.h"
#include "views/FrameView.h"
#include "views/RecordView.h"

namespace
{
constexpr uint32_t Frames = 4000;
uint32_t KeyOf(uint32_t frame, uint32_t thread) { return frame * 4 + thread; }
uint32_t CallsOf(uint32_t frame, uint32_t thread) { return thread == 2 && frame % 37 == 0 ? 2000 + frame % 5 : 5; }
const char* Available() { return nullptr; }
}

TEST(SpikeCaptureRace, CopiesHoldTheirFramesRecordsWhileTheGameRuns)
{
    FakeGameThreads game{3};
    for (uint32_t t = 0; t < 3; t++)
    {
        game.threads[t].threadId = 10 + t;
        game.threads[t].SetName("script");
    }
    OverlayContext overlay;
    auto record = std::make_unique<RecordView>(overlay);
    auto view = std::make_unique<FrameView>(overlay);
    view->capture.unavailable = Available;
    ASSERT_TRUE(view->capture.Start());
    std::atomic<bool> done{false};

    std::thread update([&] {
        DetourTurns detour;
        UpdateRecords = {};
        uint64_t now = 1;
        for (uint32_t frame = 1; frame <= Frames; frame++)
        {
            overlay.gameFrameIndex.store(frame, std::memory_order_relaxed);
            for (uint32_t t = 0; t < 3; t++)
            {
                rage::scrThread* thread = game.threads[t].AsThread();
                const uint64_t began = now;
                detour.Before(*record, thread, now);
                for (uint32_t c = 0; c < CallsOf(frame, t); c++)
                {
                    AppendRecordAt(StreamEvent::RoutineEnter, 10 + t, KeyOf(frame, t), now++);
                    AppendRecordAt(StreamEvent::RoutineLeave, 10 + t, 0, now++);
                }
                now++;
                detour.After({record.get(), view.get()}, thread, now, int64_t(now - began));
            }
        }
        done.store(true);
    });

    uint64_t copies = 0, whole = 0;
    CapturedFrame kept;
    WorstFrame worst[WorstFrameCount];
    for (uint32_t round = 0; !done.load(); round++)
    {
        const uint32_t count = view->ring.ReadWorst(worst, WorstFrameCount);
        for (uint32_t i = 0; i < count; i++)
        {
            if (!view->capture.CopyFrame(worst[i].record.frame, kept))
                continue;
            copies++;
            ASSERT_EQ(kept.records.size() + kept.missing, kept.to - kept.from);
            uint64_t enters[3] = {};
            for (const StreamRecord& r : kept.records)
                if (RecordKind(r) == StreamEvent::RoutineEnter)
                {
                    ASSERT_EQ(r.value, KeyOf(kept.frame, r.threadId - 10));
                    enters[r.threadId - 10]++;
                }
            if (!kept.Cut())
            {
                whole++;
                for (uint32_t t = 0; t < 3; t++)
                    ASSERT_EQ(enters[t], CallsOf(kept.frame, t));
            }
        }
        if (round % 400 == 399)
        {
            view->capture.Stop();
            ASSERT_TRUE(view->capture.Start());
        }
        std::this_thread::yield();
    }
    update.join();
    view->capture.Stop();
    EXPECT_GT(copies, 0u);
    EXPECT_GT(whole, 0u);
    EXPECT_EQ(UpdateRecordsWanted.load(), 0u);
}

// The unload with the capture on: the view goes (as the library's statics do,
// after the detours were left) while its worker runs; the worker is ended,
// the receiver is out of the tracer's list and no update record is wanted.
TEST(SpikeCaptureRace, TheViewGoesWhileItsWorkerRuns)
{
    FakeGameThreads game{1};
    game.threads[0].threadId = 10;
    game.threads[0].SetName("script");
    OverlayContext overlay;
    auto record = std::make_unique<RecordView>(overlay);
    for (uint32_t cycle = 0; cycle < 20; cycle++)
    {
        auto view = std::make_unique<FrameView>(overlay);
        view->capture.unavailable = Available;
        ASSERT_TRUE(view->capture.Start());
        std::thread update([&] {
            DetourTurns detour;
            UpdateRecords = {};
            for (uint32_t frame = 1; frame <= 50; frame++)
            {
                overlay.gameFrameIndex.store(frame, std::memory_order_relaxed);
                detour.Before(*record, game.threads[0].AsThread(), frame * 10);
                AppendRecordAt(StreamEvent::RoutineEnter, 10, KeyOf(frame, 0), frame * 10 + 1);
                AppendRecordAt(StreamEvent::RoutineLeave, 10, 0, frame * 10 + 2);
                detour.After({record.get(), view.get()}, game.threads[0].AsThread(), frame * 10 + 3, 3);
            }
        });
        update.join();
        view.reset();
        EXPECT_FALSE(HasRoutineTracers());
        EXPECT_EQ(UpdateRecordsWanted.load(), 0u);
    }
}
