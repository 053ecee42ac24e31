// GameWindow: the game's main window. See GameWindow.h.
#include "GameWindow.h"

#include "Game.h"

namespace GameWindow
{
namespace
{
constexpr const wchar_t* ClassName = L"BrackwaterTestGameWindow";
// WS_VISIBLE is left out, so both windows start hidden and appear only at their ShowWindow call.
// WindowSizeFor reads the same constant, so a change here also changes the computed sizes.
constexpr DWORD Style = WS_POPUP;
constexpr DWORD ExStyle = WS_EX_APPWINDOW;

// Window size for a client size (a popup has no frame, but the style may
// change; AdjustWindowRectEx keeps this right whatever it is).
SIZE WindowSizeFor(int clientWidth, int clientHeight)
{
    RECT rect = {0, 0, clientWidth, clientHeight};
    // FALSE means no menu bar. With a bare popup 1024 by 640 comes back unchanged; a style with a
    // frame would push left and top below zero, hence the subtractions below.
    AdjustWindowRectEx(&rect, Style, FALSE, ExStyle);
    return {rect.right - rect.left, rect.bottom - rect.top};
}
}

HWND Create(int clientWidth, int clientHeight)
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    // The game's procedure, not a wrapper of ours: a plug-in hooks exactly
    // this function, and every message must pass through it.
    windowClass.lpfnWndProc = reinterpret_cast<WNDPROC>(Game::WindowProcedure());
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.lpszClassName = ClassName;
    // Nothing here unregisters the class, so a second Create in the same process fails at this
    // point and returns null.
    if (!RegisterClassExW(&windowClass))
        return nullptr;

    const SIZE size = WindowSizeFor(clientWidth, clientHeight);
    // The creation messages go to the game's procedure before this call returns, so it runs before
    // the caller has the handle.
    HWND window = CreateWindowExW(ExStyle, ClassName, Title, Style, 0, 0, size.cx, size.cy, nullptr, nullptr,
                                  instance, nullptr);
    if (!window)
        return nullptr;
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    SetForegroundWindow(window);
    SetFocus(window);
    return window;
}

HWND CreateSecond()
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"BrackwaterTestGameSecondView";
    if (!RegisterClassExW(&windowClass))
        return nullptr;
    const SIZE size = WindowSizeFor(SecondSize, SecondSize);
    HWND window = CreateWindowExW(WS_EX_NOACTIVATE, windowClass.lpszClassName, SecondTitle, Style, SecondLeft, 0,
                                  size.cx, size.cy, nullptr, nullptr, instance, nullptr);
    // SW_SHOWNOACTIVATE leaves the foreground and the focus with the game's window.
    if (window)
        ShowWindow(window, SW_SHOWNOACTIVATE);
    return window;
}

bool ResizeClient(HWND window, int clientWidth, int clientHeight)
{
    const SIZE size = WindowSizeFor(clientWidth, clientHeight);
    return SetWindowPos(window, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE) != 0;
}

SIZE ClientSize(HWND window)
{
    RECT client;
    if (!GetClientRect(window, &client))
        return {0, 0};
    return {client.right - client.left, client.bottom - client.top};
}

bool PumpMessages()
{
    MSG message;
    // The null window filter takes messages for every window of the calling thread.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
    {
        // WM_QUIT has already been removed from the queue, so a later call won't report it again:
        // the caller has to act on this false.
        if (message.message == WM_QUIT)
            return false;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}
}
