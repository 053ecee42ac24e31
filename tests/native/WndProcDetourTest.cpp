// The window-procedure detour: the Ctrl+O hot key, input queued while visible
// and handed to Dear ImGui by the render thread's drain (in order, every press
// lasting a frame), every message passed on to the game unchanged, and the
// cursor shown and hidden on the window's thread.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "main/WndProcDetour.h"
#include "platform/Platform.h"
#include "support/CurrentOverlay.h"
#include "support/ImGuiHarness.h"

namespace
{
constexpr uint32_t KeyDown = 0x100, KeyUp = 0x101, Char = 0x102, LButtonDown = 0x201, LButtonUp = 0x202,
                   MouseWheel = 0x20A, MouseMove = 0x200, RButtonDown = 0x204, SysKeyDown = 0x104;
constexpr uintptr_t Shift = 16, Ctrl = 17, O = 79, R = 82;
// lParam of a key held down (an auto-repeat): the previous-state bit set.
constexpr intptr_t Repeat = 0x40000001;

struct Message
{
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam = 0x77;
};
std::vector<Message> reachedGame;
void* const window = reinterpret_cast<void*>(0x1000);

intptr_t GameWindowProcedure(void* w, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    EXPECT_EQ(w, window);
    reachedGame.push_back({message, wParam, lParam});
    return intptr_t(message) * 3;
}

struct WndProcDetourTest : testing::Test
{
    ImGuiHarness imgui;
    ScopedOverlayContext overlay;
    void SetUp() override
    {
        reachedGame.clear();
        WndProcTrampoline = GameWindowProcedure;
    }

    // The current context's flags (a case may make a fresh context current).
    static OverlayFlags& State() { return CurrentOverlay->state; }
    // One drain, as before a frame.
    static void Drain() { DrainWindowInput(CurrentOverlay->input); }

    // The messages on the window's thread, then one drain as before a frame.
    void Send(std::vector<Message> messages)
    {
        for (Message m : messages)
            EXPECT_EQ(WndProcDetour(window, m.message, m.wParam, m.lParam), intptr_t(m.message) * 3);
        Drain();
    }
};
}

TEST_F(WndProcDetourTest, HotKey)
{
    struct Case
    {
        const char* name;
        bool ready;
        std::vector<Message> messages;
        bool visible, changed;
    } cases[] = {
        {"Ctrl+O", true, {{KeyDown, Ctrl}, {KeyDown, O}}, true, true},
        {"key repeat toggles again", true, {{KeyDown, Ctrl}, {KeyDown, O}, {KeyDown, O}}, false, true},
        {"three presses", true, {{KeyDown, Ctrl}, {KeyDown, O}, {KeyUp, O}, {KeyDown, O}, {KeyDown, O}}, true, true},
        {"O alone", true, {{KeyDown, O}}, false, false},
        {"O after Ctrl released", true, {{KeyDown, Ctrl}, {KeyUp, Ctrl}, {KeyDown, O}}, false, false},
        {"O key up with Ctrl", true, {{KeyDown, Ctrl}, {KeyUp, O}}, false, false},
        {"before Dear ImGui is ready", false, {{KeyDown, Ctrl}, {KeyDown, O}}, false, false},
    };
    for (const Case& c : cases)
    {
        ScopedOverlayContext fresh;
        State().imguiReady = c.ready;
        Send(c.messages);
        EXPECT_EQ(State().visible, c.visible) << c.name;
        EXPECT_EQ(State().visibilityChanged, c.changed) << c.name;
    }
}

// Ctrl+Shift+R raises the recording request for the render thread, and only
// that chord: the overlay stays as it was, a key repeat of R does not raise it
// again, and every message of every case reaches the game unchanged.
TEST_F(WndProcDetourTest, RecordKeyIsRaisedOnlyForCtrlShiftR)
{
    struct Case
    {
        const char* name;
        bool ready;
        std::vector<Message> messages;
        bool raised;
        bool opens = false;  // Ctrl+O's toggle
    } cases[] = {
        {"Ctrl+Shift+R", true, {{KeyDown, Ctrl}, {KeyDown, Shift}, {KeyDown, R}, {Char, 0x12}, {KeyUp, R}}, true},
        {"Shift+Ctrl+R", true, {{KeyDown, Shift}, {KeyDown, Ctrl}, {KeyDown, R}}, true},
        {"Ctrl+R", true, {{KeyDown, Ctrl}, {KeyDown, R}, {Char, 0x12}, {KeyUp, R}}, false},
        {"Shift+R", true, {{KeyDown, Shift}, {KeyDown, R}, {Char, 'R'}, {KeyUp, R}}, false},
        {"R", true, {{KeyDown, R}, {Char, 'r'}}, false},
        {"Shift released first", true, {{KeyDown, Ctrl}, {KeyDown, Shift}, {KeyUp, Shift}, {KeyDown, R}}, false},
        {"Ctrl released first", true, {{KeyDown, Ctrl}, {KeyDown, Shift}, {KeyUp, Ctrl}, {KeyDown, R}}, false},
        {"R key up alone", true, {{KeyDown, Ctrl}, {KeyDown, Shift}, {KeyUp, R}}, false},
        {"R repeating", true, {{KeyDown, Ctrl}, {KeyDown, Shift}, {KeyDown, R, Repeat}}, false},
        {"Ctrl+Shift+O", true, {{KeyDown, Ctrl}, {KeyDown, Shift}, {KeyDown, O}}, false, true},
        {"before Dear ImGui is ready", false, {{KeyDown, Ctrl}, {KeyDown, Shift}, {KeyDown, R}}, false},
    };
    for (const Case& c : cases)
    {
        reachedGame.clear();
        ScopedOverlayContext fresh;
        State().imguiReady = c.ready;
        Send(c.messages);
        EXPECT_EQ(CurrentOverlay->requests.load() == OverlayRequest_RecordKey, c.raised) << c.name;
        EXPECT_EQ(CurrentOverlay->requests.load() & ~uint32_t(OverlayRequest_RecordKey), 0u) << c.name;
        EXPECT_EQ(bool(State().visible), c.opens) << c.name;
        ASSERT_EQ(reachedGame.size(), c.messages.size()) << c.name;
        for (size_t i = 0; i < c.messages.size(); i++)
            EXPECT_TRUE(reachedGame[i].message == c.messages[i].message && reachedGame[i].wParam == c.messages[i].wParam &&
                        reachedGame[i].lParam == c.messages[i].lParam)
                << c.name << " message " << i;
    }
}

TEST_F(WndProcDetourTest, CtrlPressedBeforeReadyIsNotRemembered)
{
    Send({{KeyDown, Ctrl}});
    State().imguiReady = true;
    Send({{KeyDown, O}});
    EXPECT_FALSE(State().visible);
}

TEST_F(WndProcDetourTest, InputIsFedOnlyWhileVisible)
{
    ImGuiIO& io = ImGui::GetIO();
    State().imguiReady = true;

    // Hidden: nothing is fed.
    Send({{KeyDown, 'A'}, {LButtonDown, 0}});
    EXPECT_FALSE(io.KeysDown['A']);
    EXPECT_FALSE(io.MouseDown[0]);

    // The press that opens the overlay is fed.
    Send({{KeyDown, Ctrl}, {KeyDown, O}});
    ASSERT_TRUE(State().visible);
    EXPECT_TRUE(io.KeysDown[O]);
    EXPECT_FALSE(io.KeysDown[Ctrl]);  // pressed while hidden

    Send({{KeyUp, O}, {KeyDown, 'A'}, {LButtonDown, 0}, {Char, 'a'}, {KeyDown, 511}, {KeyDown, 512}, {KeyDown, 0x10000}});
    EXPECT_FALSE(io.KeysDown[O]);
    EXPECT_TRUE(io.KeysDown['A']);
    EXPECT_TRUE(io.KeysDown[511]);
    EXPECT_TRUE(io.MouseDown[0]);
    ASSERT_EQ(io.InputQueueCharacters.Size, 1);
    EXPECT_EQ(io.InputQueueCharacters[0], 'a');
    Send({{LButtonUp, 0}, {KeyUp, 'A'}});
    EXPECT_FALSE(io.MouseDown[0]);
    EXPECT_FALSE(io.KeysDown['A']);

    // Not fed: moves, other buttons, system keys.
    Send({{RButtonDown, 0}, {SysKeyDown, 'B'}, {MouseMove, 0}});
    EXPECT_FALSE(io.MouseDown[1]);
    EXPECT_FALSE(io.KeysDown['B']);

    // The press that closes the overlay is not fed, and a key released while
    // hidden stays down in Dear ImGui until released while visible.
    Send({{KeyDown, Ctrl}});  // auto-repeat while visible: fed
    EXPECT_TRUE(io.KeysDown[Ctrl]);
    Send({{KeyDown, O}});
    EXPECT_FALSE(State().visible);
    EXPECT_FALSE(io.KeysDown[O]);
    Send({{KeyUp, Ctrl}});
    EXPECT_TRUE(io.KeysDown[Ctrl]);
}

TEST_F(WndProcDetourTest, TypedTextKeepsItsOrderAndEveryPressLastsAFrame)
{
    ImGuiIO& io = ImGui::GetIO();
    State().imguiReady = true;
    State().visible = true;

    // Up to the ring's 256 events between two frames arrive in order; more
    // are dropped, newest first.
    std::vector<Message> text;
    for (int i = 0; i < 300; i++)
        text.push_back({Char, uintptr_t(0x41 + i % 58)});
    Send(text);
    ASSERT_EQ(io.InputQueueCharacters.Size, 256);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(io.InputQueueCharacters[i], 0x41 + i % 58) << i;
    io.InputQueueCharacters.resize(0);  // what the frame does

    // A quick tap: the release waits for the next frame, and so does what
    // came after it.
    const uintptr_t Backspace = 8;
    Send({{KeyDown, Backspace}, {KeyUp, Backspace}, {Char, 'x'}, {LButtonDown, 0}, {LButtonUp, 0}});
    EXPECT_TRUE(io.KeysDown[Backspace]);
    EXPECT_EQ(io.InputQueueCharacters.Size, 0);
    Drain();
    EXPECT_FALSE(io.KeysDown[Backspace]);
    ASSERT_EQ(io.InputQueueCharacters.Size, 1);
    EXPECT_EQ(io.InputQueueCharacters[0], 'x');
    EXPECT_TRUE(io.MouseDown[0]);
    Drain();
    EXPECT_FALSE(io.MouseDown[0]);
}

TEST_F(WndProcDetourTest, WheelStoresWholeStepsOfTheSignedHighWord)
{
    ImGuiIO& io = ImGui::GetIO();
    State().imguiReady = true;
    State().visible = true;
    struct
    {
        int16_t delta;
        float wheel;
    } cases[] = {{120, 1.0f}, {-240, -2.0f}, {60, 0.0f}, {-119, 0.0f}, {360, 3.0f}};
    for (auto c : cases)
    {
        io.MouseWheel = 99.0f;
        Send({{MouseWheel, uintptr_t(uint16_t(c.delta)) << 16 | 0x8}});
        EXPECT_EQ(io.MouseWheel, c.wheel) << c.delta;
    }
}

TEST_F(WndProcDetourTest, EveryMessageReachesTheGameUnchanged)
{
    std::vector<Message> all = {{KeyDown, Ctrl}, {KeyDown, O}, {Char, 15}, {KeyUp, 600}, {MouseWheel, 0x780000}, {0x10, 0}};
    for (bool ready : {false, true})
    {
        reachedGame.clear();
        ScopedOverlayContext fresh;
        State().imguiReady = ready;
        Send(all);
        ASSERT_EQ(reachedGame.size(), all.size());
        for (size_t i = 0; i < all.size(); i++)
        {
            EXPECT_EQ(reachedGame[i].message, all[i].message);
            EXPECT_EQ(reachedGame[i].wParam, all[i].wParam);
            EXPECT_EQ(reachedGame[i].lParam, all[i].lParam);
        }
    }
}

// The cursor display count is kept per thread, and the window's thread owns
// the game window's: that thread raises it once when Ctrl+O opens the overlay
// (in a game that hid its cursor there, the cursor shows), lowers it when the
// overlay closes, and lowers it at its next message once the overlay gate is
// closed (the unload sends one); more messages change nothing. The render
// thread's count is never touched.
TEST_F(WndProcDetourTest, TheCursorIsShownAndHiddenOnTheWindowsThread)
{
    auto count = [] {
        const int raised = Platform::ShowCursorOnThisThread(true);
        Platform::ShowCursorOnThisThread(false);
        return raised - 1;
    };
    const int renderCount = count();
    State().imguiReady = true;
    std::vector<int> counts;
    std::thread windowThread([&] {
        auto send = [](uint32_t message, uintptr_t wParam) { WndProcDetour(window, message, wParam, 0x77); };
        Platform::ShowCursorOnThisThread(false);  // the game hides its cursor
        counts.push_back(count());
        send(KeyDown, Ctrl);
        send(KeyDown, O);  // opens
        counts.push_back(count());
        send(MouseMove, 0);
        send(Char, 'a');
        counts.push_back(count());
        send(KeyDown, O);  // closes
        counts.push_back(count());
        send(KeyDown, O);  // opens again
        counts.push_back(count());
        CloseOverlayGate(CurrentOverlay->gate);
        counts.push_back(count());  // nothing until a message comes
        send(0, 0);                 // WM_NULL
        counts.push_back(count());
        send(MouseMove, 0);
        counts.push_back(count());
    });
    windowThread.join();
    EXPECT_EQ(counts, (std::vector<int>{-1, 0, 0, -1, 0, 0, -1, -1}));
    EXPECT_FALSE(State().cursorShown);
    EXPECT_EQ(count(), renderCount);
}
