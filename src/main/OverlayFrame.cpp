// The overlay frame. See Overlay.h.
#include <imgui.h>

#include "Lib/GameGlobals.h"
#include "components/Component.h"
#include "components/OverlayContext.h"
#include "log/Log.h"
#include "main/Overlay.h"
#include "main/WndProcDetour.h"
#include "platform/Platform.h"

void OverlayPrepare()
{
    OverlayFlags& state = CurrentOverlay->state;
    if (!state.backendPrepared && OverlayBackendPrepare())
        state.backendPrepared = true;
}

void OverlayFrameShutdown(bool processExiting)
{
    OverlayContext& overlay = *CurrentOverlay;
    if (processExiting)
    {
        overlay.gate.closed.store(true);
        return;
    }
    CloseOverlayGate(overlay.gate);
    ReleaseGameFromOverlay();
    if (overlay.state.backendPrepared)
        OverlayBackendShutdown();
}

void ReleaseGameFromOverlay()
{
    // By what the overlay did, not by `visible`: an unload within a frame of
    // Ctrl+O closing the overlay finds it hidden with the hide still pending
    // and the game still held paused.
    OverlayFlags& state = CurrentOverlay->state;
    if (state.pausedGame && LocatedGlobals.userPauseFlag)
        *LocatedGlobals.userPauseFlag = 0;
    state.pausedGame = false;
}

// The user-pause flag, and whether the 1 in it is the overlay's own.
static void SetGamePaused(OverlayFlags& state, bool paused)
{
    if (!LocatedGlobals.userPauseFlag)
        return;
    *LocatedGlobals.userPauseFlag = paused ? 1 : 0;
    state.pausedGame = paused;
}

// Without OverlayPrepare's part Dear ImGui does not come up: making it here
// would load a library in a frame.
static void InitializeDearImGui(OverlayContext& overlay, void* swapChain)
{
    if (!overlay.state.backendPrepared || !OverlayBackendInitialize(swapChain))
        return;
    ImGui::GetIO().IniFilename = nullptr;
    LogLine("Main", "Not saving Dear ImGui settings");
    overlay.state.imguiReady = true;
    LogLine("Main", "Dear ImGui initialized!");
}

static void DrawOverlayFrame(OverlayContext& overlay, void* swapChain)
{
    const int64_t started = Platform::ReadPerformanceCounter();
    overlay.state.visibilityChanged = false;
    // Every visible frame: switching the option pauses or resumes at once.
    SetGamePaused(overlay.state, overlay.options.pauseGame);

    OverlayBackendNewFrame();
    DrainWindowInput(overlay.input);
    ImGui::NewFrame();
    for (Component* component : ComponentRegistry)
        if (component->enabled)
            component->OnDraw();
    ImGui::Render();
    OverlayBackendRenderDrawData(swapChain);
    overlay.overlayFrameTicks = Platform::ReadPerformanceCounter() - started;
}

static void HideOverlay(OverlayFlags& state)
{
    state.visibilityChanged = false;
    SetGamePaused(state, false);
}

// What the other threads asked of the views (the recording hot key, a
// recording's frame limit), whether the overlay is shown or not: before the
// frame, so that it shows what they did.
static void HandOverRequests(OverlayContext& overlay)
{
    if (const uint32_t requests = TakeOverlayRequests(overlay))
        for (Component* component : ComponentRegistry)
            component->OnRequests(requests);
}

void OverlayBeforePresent(void* swapChain)
{
    OverlayContext& overlay = *CurrentOverlay;
    OverlayFlags& state = overlay.state;
    // Hidden overlay, nothing asked: two flag tests and a load.
    if (state.imguiReady && !state.visible && !state.visibilityChanged &&
        overlay.requests.load(std::memory_order_relaxed) == 0)
        return;
    if (!EnterOverlayGate(overlay.gate))
        return;
    if (state.imguiReady)
        HandOverRequests(overlay);
    if (!state.imguiReady)
        InitializeDearImGui(overlay, swapChain);
    else if (state.visible)
        DrawOverlayFrame(overlay, swapChain);
    else if (state.visibilityChanged)
        HideOverlay(state);
    LeaveOverlayGate(overlay.gate);
}

void OverlayBeforeResize()
{
    OverlayContext& overlay = *CurrentOverlay;
    if (overlay.state.imguiReady && EnterOverlayGate(overlay.gate))
    {
        OverlayBackendInvalidateDeviceObjects();
        LeaveOverlayGate(overlay.gate);
    }
}

void OverlayAfterResize()
{
    OverlayContext& overlay = *CurrentOverlay;
    if (overlay.state.imguiReady && EnterOverlayGate(overlay.gate))
    {
        OverlayBackendCreateDeviceObjects();
        LeaveOverlayGate(overlay.gate);
    }
}
