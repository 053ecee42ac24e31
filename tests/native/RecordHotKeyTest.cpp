// The recording hot key and the frame limit as the game drives them: key
// messages through the window-procedure detour, ticks through the main loop,
// frames through the overlay frame. Start and stop happen in a presented
// frame (the render thread), whether the overlay is shown or not.
#include <gtest/gtest.h>

#include <vector>

#include "main/Overlay.h"
#include "main/ScriptMain.h"
#include "main/WndProcDetour.h"
#include "support/CurrentOverlay.h"
#include "support/FakeOverlayBackend.h"
#include "support/FakeScriptHost.h"
#include "views/RecordView.h"

namespace
{
constexpr uint32_t KeyDown = 0x100, KeyUp = 0x101;
constexpr uintptr_t Shift = 16, Ctrl = 17, O = 79, R = 82;

int messagesToGame;
intptr_t GameWindowProcedure(void*, uint32_t, uintptr_t, intptr_t)
{
    messagesToGame++;
    return 0;
}

uint64_t streamNow = 1000000;
uint64_t StreamTime() { return streamNow; }
uint64_t Ticks() { return 50000; }
StreamClock MillisecondClock()
{
    StreamClock clock;
    clock.qpcFrequency = 1000;
    return clock;
}
void NoPair(StreamClock&) {}

struct RecordHotKeyTest : testing::Test
{
    ScopedOverlayContext overlay;
    RecordView* view = nullptr;
    void* swapChain = reinterpret_cast<void*>(0x1234);

    void SetUp() override
    {
        ResetFakeScriptHost();
        ResetFakeOverlayBackend();
        OverlayPrepare();
        Present();  // Dear ImGui comes up
        ASSERT_TRUE(overlay.context.state.imguiReady);
        view = new RecordView(overlay.context);
        view->time = {StreamTime, MillisecondClock, NoPair, Ticks};
        view->foldOnWorker = false;
        WndProcTrampoline = GameWindowProcedure;
        messagesToGame = 0;
    }
    void TearDown() override
    {
        if (view->recording)
            view->StopRecording();
        delete view;
        ResetFakeOverlayBackend();
    }

    void Keys(std::vector<std::pair<uint32_t, uintptr_t>> keys)
    {
        for (auto [message, key] : keys)
            WndProcDetour(nullptr, message, key, 0x1);
    }
    void Present() { OverlayBeforePresent(swapChain); }
    // A game tick and the frame presented after it.
    void TickAndPresent(int ticks = 1)
    {
        for (int i = 0; i < ticks; i++)
        {
            streamNow += 10;
            MainLoopTick();
            Present();
        }
    }
    bool Drawn() const
    {
        for (const std::string& call : FakeOverlayBackend.calls)
            if (call == "newFrame")
                return true;
        return false;
    }
};
}

// Ctrl+Shift+R with the overlay closed starts a recording in the next
// presented frame and stops it at the next press; the overlay stays closed and
// draws nothing. Ctrl+R and Shift+R start nothing. Every key reached the game.
TEST_F(RecordHotKeyTest, TheChordTogglesARecordingWithTheOverlayHidden)
{
    FakeOverlayBackend.calls.clear();
    Keys({{KeyDown, Ctrl}, {KeyDown, Shift}, {KeyDown, R}});
    EXPECT_FALSE(view->recording);  // not on the window's thread
    Present();
    EXPECT_TRUE(view->recording);
    EXPECT_FALSE(overlay.context.state.visible);
    TickAndPresent(3);
    EXPECT_TRUE(view->recording);  // one toggle per press

    Keys({{KeyUp, R}, {KeyDown, R}, {KeyUp, R}});
    Present();
    EXPECT_FALSE(view->recording);
    EXPECT_TRUE(view->hasRecording);
    EXPECT_FALSE(Drawn());

    Keys({{KeyUp, Shift}, {KeyDown, R}, {KeyUp, R}, {KeyUp, Ctrl}, {KeyDown, Shift}, {KeyDown, R}, {KeyUp, R}});
    TickAndPresent();
    EXPECT_FALSE(view->recording);
    EXPECT_EQ(messagesToGame, 13);
}

// With the overlay open and the Record View switched off (its window not
// drawn), the chord still starts and stops.
TEST_F(RecordHotKeyTest, TheChordWorksWithTheOverlayOpenAndTheWindowOff)
{
    Keys({{KeyDown, Ctrl}, {KeyDown, O}, {KeyUp, O}});
    Present();
    ASSERT_TRUE(overlay.context.state.visible);
    ASSERT_FALSE(view->enabled);
    Keys({{KeyDown, Shift}, {KeyDown, R}});
    Present();
    EXPECT_TRUE(view->recording);
    Keys({{KeyUp, R}, {KeyDown, R}});
    Present();
    EXPECT_FALSE(view->recording);
}

// "Record … frames": the recording stops by itself in the frame presented
// after that many game ticks, overlay closed; 0 records until stopped. A
// limit reached by a recording that was then stopped and followed by another
// does not stop the new one.
TEST_F(RecordHotKeyTest, AFrameLimitStopsTheRecordingByItself)
{
    view->recordFrames = 3;
    view->StartRecording();
    TickAndPresent(2);
    EXPECT_TRUE(view->recording);
    TickAndPresent();
    EXPECT_FALSE(view->recording);
    EXPECT_TRUE(view->hasRecording);

    // Reached, then stopped and started again before a frame took it up.
    view->recordFrames = 2;
    view->StartRecording();
    streamNow += 10;
    MainLoopTick();
    MainLoopTick();
    view->StopRecording();
    view->StartRecording();
    Present();
    EXPECT_TRUE(view->recording);
    TickAndPresent();
    EXPECT_TRUE(view->recording);
    TickAndPresent();
    EXPECT_FALSE(view->recording);

    view->recordFrames = 0;
    view->StartRecording();
    TickAndPresent(100);
    EXPECT_TRUE(view->recording);
}
