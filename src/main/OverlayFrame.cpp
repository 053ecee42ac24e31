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

bool CloseOverlayGate()
{
    OverlayGate.closed.store(true, std::memory_order_seq_cst);
    // A detour inside leaves within one frame's work; the wait is bounded so
    // that a render thread that never returns cannot hang the unload.
    return WaitUntilZero(OverlayGate.inside, DetourWaitMilliseconds);
}

void ReleaseGameFromOverlay()
{
    if (OverlayState.visible && UserPauseFlag)
        *UserPauseFlag = 0;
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

static void DrawOverlayFrame()
{
    const int64_t started = Platform::ReadPerformanceCounter();
    OverlayState.visibilityChanged = false;
    // Every visible frame: switching the option pauses or resumes at once.
    if (UserPauseFlag)
        *UserPauseFlag = GameOptions.pauseGame ? 1 : 0;
    OverlayShowCursor(true);

    OverlayBackendNewFrame();
    DrainWindowInput();
    ImGui::NewFrame();
    for (Component* component : ComponentRegistry)
        if (component->enabled)
            component->OnDraw();
    ImGui::Render();
    OverlayBackendRenderDrawData();
    OverlayFrameTicks = Platform::ReadPerformanceCounter() - started;
}

static void HideOverlay()
{
    OverlayState.visibilityChanged = false;
    if (UserPauseFlag)
        *UserPauseFlag = 0;
    OverlayShowCursor(false);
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
        DrawOverlayFrame();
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
