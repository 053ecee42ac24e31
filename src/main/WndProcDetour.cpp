// The window-procedure detour. See WndProcDetour.h.
//
// Runs on the thread of the game window's message loop. It writes the hot
// keys' flags of the current overlay context, raises the recording hot key's
// request for the render thread, and queues the input meant for
// Dear ImGui in the context's input queue; the render thread hands the queue
// to Dear ImGui before its next overlay frame (DrainWindowInput). The window's
// thread never touches Dear ImGui: its input fields and character queue are
// the render thread's, which reads and clears them in every frame. It shows
// and hides the cursor for the overlay (KeepCursorWithOverlay).
#include "main/WndProcDetour.h"

#include <atomic>

#include <imgui.h>

#include "components/OverlayContext.h"
#include "hook/DetourScope.h"
#include "platform/Platform.h"

WindowProcedure WndProcTrampoline;

namespace
{
constexpr uint32_t WM_KEYDOWN = 0x100;
constexpr uint32_t WM_KEYUP = 0x101;
constexpr uint32_t WM_CHAR = 0x102;
constexpr uint32_t WM_LBUTTONDOWN = 0x201;
constexpr uint32_t WM_LBUTTONUP = 0x202;
constexpr uint32_t WM_MOUSEWHEEL = 0x20A;
constexpr uintptr_t VK_SHIFT = 16;
constexpr uintptr_t VK_CONTROL = 17;
constexpr uintptr_t VK_O = 79;
constexpr uintptr_t VK_R = 82;
// lParam of a key message: the key was already down (an auto-repeat).
constexpr intptr_t KeyWasDown = intptr_t(1) << 30;
constexpr uintptr_t KeyCount = 512;  // Dear ImGui's legacy KeysDown[]

// Ctrl+O flips the overlay; for it lParam is not looked at, so auto-repeats
// count.
void WatchHotKey(OverlayFlags& state, uint32_t message, uintptr_t wParam)
{
    if (message == WM_KEYDOWN && wParam == VK_CONTROL)
        state.ctrlDown = true;
    else if (message == WM_KEYDOWN && wParam == VK_O && state.ctrlDown)
    {
        state.visibilityChanged = true;
        state.visible = !state.visible;
    }
    else if (message == WM_KEYUP && wParam == VK_CONTROL)
        state.ctrlDown = false;
}

// Ctrl+Shift+R starts and stops a recording, overlay shown or not: the press
// is handed to the Record View on the render thread (OverlayRequest_RecordKey).
// A key held down does not toggle again with its repeats. Ctrl and Shift are
// followed as Ctrl+O follows Ctrl, by their messages.
void WatchRecordKey(OverlayContext& overlay, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    OverlayFlags& state = overlay.state;
    if (message == WM_KEYDOWN && wParam == VK_SHIFT)
        state.shiftDown = true;
    else if (message == WM_KEYUP && wParam == VK_SHIFT)
        state.shiftDown = false;
    else if (message == WM_KEYDOWN && wParam == VK_R && state.ctrlDown && state.shiftDown && !(lParam & KeyWasDown))
        RaiseOverlayRequest(overlay, OverlayRequest_RecordKey);
}

// The cursor's display count is kept per thread, and the window's is the one
// that counts over the game window: it is raised here, on the window's thread,
// once while the overlay is visible, and lowered again at the first message
// after the overlay was hidden or shut down (its gate closed; the unload sends
// a message for it). A game that hides its cursor on this thread sees it
// while the overlay is open.
void KeepCursorWithOverlay(OverlayContext& overlay)
{
    OverlayFlags& state = overlay.state;
    const bool wanted = state.visible && !overlay.gate.closed.load(std::memory_order_seq_cst);
    if (state.cursorShown == wanted)
        return;
    Platform::ShowCursorOnThisThread(wanted);
    state.cursorShown = wanted;
}

void QueueInput(InputQueue& queue, uint32_t message, uintptr_t wParam)
{
    switch (message)
    {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_MOUSEWHEEL:
        break;
    default:
        return;
    }
    const uint32_t written = queue.written.load(std::memory_order_relaxed);
    if (written - queue.read.load(std::memory_order_acquire) == InputQueue::Capacity)
        return;
    queue.events[written % InputQueue::Capacity] = {message, wParam};
    queue.written.store(written + 1, std::memory_order_release);
}

void ApplyInput(ImGuiIO& io, uint32_t message, uintptr_t wParam)
{
    switch (message)
    {
    case WM_KEYDOWN:
        if (wParam < KeyCount)
            io.KeysDown[wParam] = true;
        break;
    case WM_KEYUP:
        if (wParam < KeyCount)
            io.KeysDown[wParam] = false;
        break;
    case WM_CHAR:
        io.AddInputCharacter(uint32_t(wParam));
        break;
    case WM_LBUTTONDOWN:
        io.MouseDown[0] = true;
        break;
    case WM_LBUTTONUP:
        io.MouseDown[0] = false;
        break;
    case WM_MOUSEWHEEL:
        // The high word is a signed delta in steps of 120; a finer delta
        // truncates to 0. Stored, not added.
        io.MouseWheel = float(int16_t(uint16_t(wParam >> 16)) / 120);
        break;
    }
}
}

intptr_t WndProcDetour(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    DetourScope scope;
    OverlayContext& overlay = *CurrentOverlay;
    if (overlay.state.imguiReady)
    {
        WatchHotKey(overlay.state, message, wParam);
        WatchRecordKey(overlay, message, wParam, lParam);
    }
    KeepCursorWithOverlay(overlay);
    // Tested after the hot key: the press that opened the overlay is fed, the
    // one that closed it is not.
    if (overlay.state.visible && EnterOverlayGate(overlay.gate))
    {
        QueueInput(overlay.input, message, wParam);
        LeaveOverlayGate(overlay.gate);
    }
    return WndProcTrampoline(window, message, wParam, lParam);
}

// A press and its release in the same batch would leave Dear ImGui's key or
// button state unchanged, and the frame would never see the press (a quick
// tap of Backspace, a fast click): the batch ends before such a release, which
// the next frame takes, so every press lasts at least one frame.
void DrainWindowInput(InputQueue& queue)
{
    ImGuiIO& io = ImGui::GetIO();
    bool keyPressed[KeyCount] = {};
    bool buttonPressed = false;
    uint32_t read = queue.read.load(std::memory_order_relaxed);
    const uint32_t written = queue.written.load(std::memory_order_acquire);
    for (; read != written; read++)
    {
        const InputEvent& event = queue.events[read % InputQueue::Capacity];
        const bool key = event.wParam < KeyCount;
        if ((event.message == WM_KEYUP && key && keyPressed[event.wParam]) ||
            (event.message == WM_LBUTTONUP && buttonPressed))
            break;
        if (event.message == WM_KEYDOWN && key)
            keyPressed[event.wParam] = true;
        if (event.message == WM_LBUTTONDOWN)
            buttonPressed = true;
        ApplyInput(io, event.message, event.wParam);
    }
    queue.read.store(read, std::memory_order_release);
}
