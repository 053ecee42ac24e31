// The overlay frame. See Overlay.h.
#include <imgui.h>

#include "Lib/fwTimer.h"
#include "components/Component.h"
#include "hook/DetourScope.h"
#include "log/Log.h"
#include "main/Overlay.h"
#include "main/OverlayGate.h"
#include "main/OverlayState.h"
#include "main/WndProcDetour.h"
#include "platform/Platform.h"

OverlayGateState OverlayGate;

void CloseOverlayGate()
{
    OverlayGate.closed.store(true, std::memory_order_seq_cst);
    // A detour inside leaves within one frame's work. Dear ImGui must not be
    // destroyed under it, so a late one is logged and waited for.
    WaitAtUnload([] { return OverlayGate.inside.load(std::memory_order_seq_cst) == 0; }, DetourWaitMilliseconds,
                 [] { LogLine("Main", "Unload: the overlay is still drawing after 2000 ms, waiting on"); });
}

void ReleaseGameFromOverlay()
{
    // By what the overlay did, not by `visible`: an unload within a frame of
    // Ctrl+O closing the overlay finds it hidden with the hide still pending
    // and the game still held paused.
    if (OverlayState.pausedGame && LocatedGlobals.userPauseFlag)
        *LocatedGlobals.userPauseFlag = 0;
    OverlayState.pausedGame = false;
}

// The user-pause flag, and whether the 1 in it is the overlay's own.
static void SetGamePaused(bool paused)
{
    if (!LocatedGlobals.userPauseFlag)
        return;
    *LocatedGlobals.userPauseFlag = paused ? 1 : 0;
    OverlayState.pausedGame = paused;
}

// ShowCursor counts: every TRUE must be matched by one FALSE, or the cursor
// stays visible over the game after the overlay closes. One raise when the
// overlay shows, one drop when it hides.
static void SetCursorShown(bool shown)
{
    if (OverlayState.cursorShown == shown)
        return;
    OverlayShowCursor(shown);
    OverlayState.cursorShown = shown;
}

static void InitializeDearImGui(void* swapChain)
{
    if (!OverlayBackendInitialize(swapChain))
        return;
    ImGui::GetIO().IniFilename = nullptr;
    LogLine("Main", "Not saving Dear ImGui settings");
    OverlayState.imguiReady = true;
    LogLine("Main", "Dear ImGui initialized!");
}

static void DrawOverlayFrame(void* swapChain)
{
    const int64_t started = Platform::ReadPerformanceCounter();
    OverlayState.visibilityChanged = false;
    // Every visible frame: switching the option pauses or resumes at once.
    SetGamePaused(GameOptions.pauseGame);
    SetCursorShown(true);

    OverlayBackendNewFrame();
    DrainWindowInput();
    ImGui::NewFrame();
    for (Component* component : ComponentRegistry)
        if (component->enabled)
            component->OnDraw();
    ImGui::Render();
    OverlayBackendRenderDrawData(swapChain);
    OverlayFrameTicks = Platform::ReadPerformanceCounter() - started;
}

static void HideOverlay()
{
    OverlayState.visibilityChanged = false;
    SetGamePaused(false);
    SetCursorShown(false);
}

void OverlayBeforePresent(void* swapChain)
{
    // Hidden overlay: two flag tests.
    if (OverlayState.imguiReady && !OverlayState.visible && !OverlayState.visibilityChanged)
        return;
    if (!EnterOverlayGate())
        return;
    if (!OverlayState.imguiReady)
        InitializeDearImGui(swapChain);
    else if (OverlayState.visible)
        DrawOverlayFrame(swapChain);
    else if (OverlayState.visibilityChanged)
        HideOverlay();
    LeaveOverlayGate();
}

void OverlayBeforeResize()
{
    if (OverlayState.imguiReady && EnterOverlayGate())
    {
        OverlayBackendInvalidateDeviceObjects();
        LeaveOverlayGate();
    }
}

void OverlayAfterResize()
{
    if (OverlayState.imguiReady && EnterOverlayGate())
    {
        OverlayBackendCreateDeviceObjects();
        LeaveOverlayGate();
    }
}
