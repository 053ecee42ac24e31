// The game-window locator. See Hwnd.h.
#include "Memory/Hwnd.h"

#include "Memory/Memory.h"
#include "Memory/Patterns.h"
#include "log/Log.h"
#include "platform/Platform.h"

// The call at the match leads to a function that reads the window handle from
// a game global; the global's displacement is stored at its byte 0x7C.
void LocateGameWindow()
{
    MemoryHandle match = FindPattern(GameWindowPattern);
    if (!match)
        return;
    GameProcess.window = match.Add(1).Rip().Add(0x7C).Rip().Deref().As<void>();
    int32_t width;
    if (Platform::WindowWidth(GameProcess.window, &width))
        GameProcess.windowHalfWidth = float(width) * 0.5f;
    LogLine("Hwnd", "Found hWnd");
}
