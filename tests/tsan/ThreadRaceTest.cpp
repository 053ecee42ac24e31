// Races between the plug-in's threads, run under the thread sanitizer: the
// script view's store between the update thread and the render thread, the
// record view's recording between the update thread, the render thread and
// its save worker, and typed input between the window's thread and the render
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <random>
#include <thread>
#include <vector>

#include "main/Overlay.h"
#include "main/ScriptMain.h"
#include "main/Startup.h"
#include "main/ThreadUpdateDetour.h"
#include "main/WndProcDetour.h"
#include "support/CurrentOverlay.h"
#include "support/DetourTurns.h"
#include "support/FakeOverlayBackend.h"
#include "support/FakeGameThreads.h"
#include "support/ImGuiHarness.h"
#include "support/TempDir.h"
#include "views/RecordView.h"
#include "views/ScriptView.h"

// The plug-in's start-up is not part of these tests.
void StartHookEngine() {}
void HookGameAndCompleteStartup() {}
void DetachShutdown(bool) {}

namespace
{
uint64_t RunUpdate(rage::scrThread*, uint32_t value) { return value + 1; }
intptr_t GameWindowProcedure(void*, uint32_t, uintptr_t, intptr_t) { return 0; }
}

// One update thread times and vetoes thousands of distinct ids (the game
// never reuses one) while the render thread lists the table, refreshes every
// frame, and pauses and unpauses the listed threads, and the script fiber's
// tick drops the paused ids that no thread of the table has.
TEST(ThreadRace, UpdateThreadAgainstTheScriptWindow)
{
    FakeGameThreads game{50};
    ScopedOverlayContext overlay;
    ScriptView view{overlay.context};
    view.showExecutionTimes = true;
    view.showStackSizes = true;
    for (size_t i = 0; i < 50; i++)
        game.threads[i].SetName("listed");
    std::vector<FakeThread> others(4000);
    for (size_t i = 0; i < others.size(); i++)
    {
        others[i].methods = FakeThreadMethods;
        others[i].threadId = uint32_t(1000 + i);
    }
    ThreadUpdateTrampoline = RunUpdate;
    std::atomic<bool> done{false};

    std::thread update([&] {
        for (int round = 0; round < 20; round++)
        {
            for (FakeThread& thread : others)
                ThreadUpdateDetour(thread.AsThread(), 1);
            for (rage::scrThread* thread : game.table)
                ThreadUpdateDetour(thread, 1);
        }
        done = true;
    });

    std::thread fiber([&] {
        while (!done)
            view.OnTick();
    });

    ImGuiHarness imgui;
    int frames = 0;
    while (!done || frames < 10)
    {
        view.nextRefreshTick = 0;
        imgui.Frame([&] { view.OnDraw(); });
        const uint32_t id = 100 + uint32_t(frames % 50);
        view.PauseThread(id);
        view.PauseThread(1000 + uint32_t(frames));
        if (frames % 2)
            view.UnpauseThread(id);
        view.UnpauseThread(1000 + uint32_t(frames));
        view.profileType = frames % 3 ? ProfileType::HighestTime : ProfileType::AverageTime;
        frames++;
    }
    update.join();
    fiber.join();
    EXPECT_EQ(view.profiles.Size(), 4050u);
    for (FakeThread& thread : others)
        ASSERT_NE(view.profiles.Find(thread.threadId), nullptr);
}

// The update thread times updates of one length while the render thread
// switches the profile type and refreshes at random moments: every figure
// shown is that length, or 0 when nothing was gathered under the current rule
// since the last refresh; never a maximum summed into an average (up to twice
// the length), a sum divided by a count read apart from it, or a sum taken for
// a maximum.
TEST(ThreadRace, ProfileTypeSwitchesAgainstTheUpdateThread)
{
    FakeGameThreads game{1};
    OverlayContext overlay;
    ScriptView view{overlay};
    rage::scrThread* thread = game.table[0];
    constexpr int64_t Length = 1000;  // ticks: 0.001 ms on the native counter
    const float shownLength = float(double(Length) / 1e6);
    ThreadProfile& profile = view.profiles.LookupOrInsert(ThreadId(thread));
    std::atomic<bool> done{false};

    std::thread update([&] {
        for (int i = 0; i < 300000; i++)
            view.OnThreadUpdated(thread, Length);
        done = true;
    });

    // Updates land before and after each switch and each refresh.
    std::mt19937 random(20261219);
    auto pause = [&] {
        for (uint32_t spin = random() % 4096; spin > 0; spin--)
            std::atomic_signal_fence(std::memory_order_seq_cst);
    };
    uint64_t refreshes = 0, shown = 0;
    while (!done)
    {
        pause();
        if (random() % 2)
            view.profileType = view.profileType == ProfileType::HighestTime ? ProfileType::AverageTime
                                                                            : ProfileType::HighestTime;
        pause();
        view.RefreshProfile(profile);
        refreshes++;
        if (profile.shownMilliseconds != 0.0f)
        {
            EXPECT_EQ(profile.shownMilliseconds, shownLength) << "refresh " << refreshes;
            if (profile.shownMilliseconds != shownLength)
                break;
            shown++;
        }
    }
    update.join();
    EXPECT_GT(shown, 0u);
}

// Text typed on the window's thread in bursts arrives at Dear ImGui on the
// render thread whole and in order.
TEST(ThreadRace, TypedCharactersFromTheWindowsThread)
{
    ScopedOverlayContext overlay;
    overlay.context.state.imguiReady = true;
    overlay.context.state.visible = true;
    WndProcTrampoline = GameWindowProcedure;
    ImGuiHarness imgui;
    constexpr int Total = 20000, Burst = 200;
    std::atomic<int> received{0};

    std::thread window([&] {
        for (int sent = 0; sent < Total; sent += Burst)
        {
            // A burst never fills the ring: the next waits for the frames.
            while (received.load() < sent)
                std::this_thread::yield();
            for (int i = sent; i < sent + Burst; i++)
                WndProcDetour(nullptr, 0x102, uintptr_t(0x20 + i % 90), 0);
        }
    });

    std::vector<ImWchar> text;
    while (int(text.size()) < Total)
    {
        DrainWindowInput(overlay.context.input);
        ImGuiIO& io = ImGui::GetIO();
        text.insert(text.end(), io.InputQueueCharacters.begin(), io.InputQueueCharacters.end());
        imgui.Frame([] {});  // the frame consumes and clears the characters
        received = int(text.size());
    }
    window.join();
    ASSERT_EQ(text.size(), size_t(Total));
    for (int i = 0; i < Total; i++)
        ASSERT_EQ(text[i], 0x20 + i % 90) << i;
}

// The update thread records routine calls and updates while the render thread
// starts, refreshes (every frame: the tick count jumps a second a call), stops
// and saves recordings on the save worker.
TEST(ThreadRace, UpdateThreadAgainstTheRecordView)
{
    static std::atomic<uint64_t> tick{0};
    FakeGameThreads game{8};
    for (size_t i = 0; i < 8; i++)
        game.threads[i].SetName("recorded");
    OverlayContext overlay;
    RecordView view{overlay};
    view.time.tickCount = [] { return tick.fetch_add(2000) + 2000; };
    view.traceMode = int(TraceMode::Routines);
    std::atomic<bool> done{false};

    std::thread update([&] {
        DetourTurns detour;
        for (int round = 0; round < 3000; round++)
            for (rage::scrThread* thread : game.table)
            {
                detour.Before(view, thread, StreamNow());
                AppendRecord(StreamEvent::RoutineEnter, ThreadId(thread), uint32_t(round % 5));
                AppendRecord(StreamEvent::RoutineEnter, ThreadId(thread), 7);
                AppendRecord(StreamEvent::RoutineLeave, ThreadId(thread), 0);
                detour.After(view, thread, StreamNow(), 3);
                detour.Before(view, thread, StreamNow());
                AppendRecord(StreamEvent::RoutineLeave, ThreadId(thread), 0);
                detour.After(view, thread, StreamNow(), 2);
            }
        done = true;
    });
    TempDir dir;
    while (!done)
    {
        view.StartRecording();
        for (int frame = 0; frame < 20; frame++)
            view.RefreshResults();
        view.StopRecording();
        view.SaveRecording();
    }
    update.join();
    view.FinishSave();
}

// The recording hot key pressed on the window's thread, a frame limit reached
// on the script fiber, and the frames presented on the render thread, overlay
// closed: the requests cross through the overlay's request word, and start
// and stop run in the frames only.
TEST(ThreadRace, RecordingHotKeyAndFrameLimitAgainstTheFrames)
{
    ScopedOverlayContext overlay;
    ResetFakeOverlayBackend();
    OverlayPrepare();
    void* const swapChain = reinterpret_cast<void*>(0x1234);
    OverlayBeforePresent(swapChain);  // Dear ImGui comes up
    ASSERT_TRUE(overlay.context.state.imguiReady);
    RecordView view{overlay.context};
    view.traceMode = int(TraceMode::WaitCalls);
    view.recordFrames = 5;
    WndProcTrampoline = [](void*, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; };
    std::atomic<bool> done{false};

    std::thread window([&] {
        for (int press = 0; press < 500; press++)
        {
            // Each press taken by a frame before the next.
            while (overlay.context.requests.load() & OverlayRequest_RecordKey)
                std::this_thread::yield();
            WndProcDetour(nullptr, 0x100, 17, 1);
            WndProcDetour(nullptr, 0x100, 16, 1);
            WndProcDetour(nullptr, 0x100, 82, 1);
            WndProcDetour(nullptr, 0x101, 82, 1);
            WndProcDetour(nullptr, 0x101, 16, 1);
            WndProcDetour(nullptr, 0x101, 17, 1);
        }
        done = true;
    });
    std::thread fiber([&] {
        while (!done)
            MainLoopTick();
    });
    int frames = 0;
    while (!done || frames < 10)
    {
        OverlayBeforePresent(swapChain);
        frames++;
    }
    window.join();
    fiber.join();
    OverlayBeforePresent(swapChain);
    if (view.recording)
        view.StopRecording();
    view.FinishSave();
    EXPECT_FALSE(overlay.context.state.visible);
    EXPECT_GT(view.recordingNumber.load(), 1u);
    ResetFakeOverlayBackend();
}
