// The window-procedure detour. See WndProcDetour.h.
//
// Runs on the thread of the game window's message loop. It writes the
// OverlayState flags and Dear ImGui's legacy input fields without a lock; the
// render thread reads them in the next overlay frame.
#include "main/WndProcDetour.h"

#include <imgui.h>

#include "hook/DetourScope.h"
#include "main/OverlayGate.h"
#include "main/OverlayState.h"

WindowProcedure WndProcTrampoline;

namespace
{
constexpr uint32_t WM_KEYDOWN = 0x100;
constexpr uint32_t WM_KEYUP = 0x101;
constexpr uint32_t WM_CHAR = 0x102;
constexpr uint32_t WM_LBUTTONDOWN = 0x201;
constexpr uint32_t WM_LBUTTONUP = 0x202;
constexpr uint32_t WM_MOUSEWHEEL = 0x20A;
constexpr uintptr_t VK_CONTROL = 17;
constexpr uintptr_t VK_O = 79;
constexpr uintptr_t KeyCount = 512;  // Dear ImGui's legacy KeysDown[]

// Ctrl+O flips the overlay. lParam is not looked at, so auto-repeats count.
void WatchHotKey(uint32_t message, uintptr_t wParam)
{
    if (message == WM_KEYDOWN && wParam == VK_CONTROL)
        OverlayState.ctrlDown = true;
    else if (message == WM_KEYDOWN && wParam == VK_O && OverlayState.ctrlDown)
    {
        OverlayState.visibilityChanged = true;
        OverlayState.visible = !OverlayState.visible;
    }
    else if (message == WM_KEYUP && wParam == VK_CONTROL)
        OverlayState.ctrlDown = false;
}

void FeedInput(uint32_t message, uintptr_t wParam)
{
    ImGuiIO& io = ImGui::GetIO();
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
    if (OverlayState.imguiReady)
        WatchHotKey(message, wParam);
    // Tested after the hot key: the press that opened the overlay is fed, the
    // one that closed it is not.
    if (OverlayState.visible && EnterOverlayGate())
    {
        FeedInput(message, wParam);
        LeaveOverlayGate();
    }
    return WndProcTrampoline(window, message, wParam, lParam);
}
