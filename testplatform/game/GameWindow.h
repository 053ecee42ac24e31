// GameWindow: the game's main window, made and driven on the main thread.
//
// Its class is registered with the game's own window procedure
// (Game::WindowProcedure), the function a plug-in finds by pattern and hooks,
// so every message the window gets passes through that function. The window
// is a borderless popup whose client area is the whole window, placed at the
// screen's top-left corner: on a display without a window manager (Xvfb) the
// client area is then exactly at screen pixels (0,0)-(width,height), which is
// where a test's screenshot and X input expect it.
#pragma once

#include <windows.h>

namespace GameWindow
{
// What xdotool and a user find the window by.
inline constexpr const wchar_t* Title = L"Brackwater Test Game";
inline constexpr int DefaultWidth = 1024;
inline constexpr int DefaultHeight = 640;

// Registers the class, makes the window with this client size at (0,0),
// shows it and puts it in the foreground. Null on failure.
HWND Create(int clientWidth, int clientHeight);

// The second view (--second-window): a popup of its own class (the default
// window procedure, not the game's) right of the game window's default area,
// at (SecondLeft, 0), SecondSize pixels square, not in the foreground.
inline constexpr const wchar_t* SecondTitle = L"Brackwater Test Game (second view)";
inline constexpr int SecondLeft = 1024;
inline constexpr int SecondSize = 256;
HWND CreateSecond();

// Gives the window this client size, keeping its position.
bool ResizeClient(HWND window, int clientWidth, int clientHeight);

// Client size, (0,0) when it cannot be read.
SIZE ClientSize(HWND window);

// Dispatches every queued message of the thread (translating key presses
// into characters, as a game's loop does, so that real keyboard input
// arrives as WM_KEYDOWN, WM_CHAR, WM_KEYUP). False once WM_QUIT was seen.
bool PumpMessages();
}
