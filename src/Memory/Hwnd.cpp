// The game-window locator. See Hwnd.h.
#include "Memory/Hwnd.h"

#include "Memory/Memory.h"
#include "Memory/Patterns.h"
#include "log/Log.h"
#include "platform/Platform.h"

void* GameWindow;
float GameWindowHalfWidth;

// The call at the match leads to a function that reads the window handle from
// a game global; the global's displacement is stored at its byte 0x7C.
void LocateGameWindow()
{
    MemoryHandle match = FindPattern(GameWindowPattern);
    if (!match)
        return;
    GameWindow = match.Add(1).Rip().Add(0x7C).Rip().Deref().As<void>();
    int32_t width;
    if (Platform::WindowWidth(GameWindow, &width))
        GameWindowHalfWidth = float(width) * 0.5f;
    LogLine("Hwnd", "Found hWnd");
}
