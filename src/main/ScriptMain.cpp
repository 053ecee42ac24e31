// ScriptMain: the restart test, the start-up, and the main loop that runs once
// per game tick on the script host's fiber.
#include "main/ScriptMain.h"

#include "Lib/Natives.h"
#include "components/Component.h"
#include "components/OverlayContext.h"
#include "log/Log.h"
#include "main/Startup.h"
#include "platform/ScriptHost.h"

constinit GlobalList<StartupFunction> StartupInitializers;
bool startupComplete;

void MainLoopTick()
{
    // From load, not only once Dear ImGui is up: the frames before would
    // otherwise run together into one.
    OverlayContext& overlay = *CurrentOverlay;
    AdvanceGameFrame(overlay);
    if (!overlay.state.imguiReady)
        return;
    // Window messages all reach the game; this is what keeps the keys typed
    // into the overlay from acting in it.
    if (overlay.state.visible && (PauseGameInEffect(overlay) || overlay.options.blockKeyboardInputs))
        CallNative(DisableAllControlActionsNative, 0);
    for (Component* component : ComponentRegistry)
        component->OnTick();
}

void ScriptMain()
{
    if (startupComplete)
    {
        LogLine("Main", "Script thread has restarted");
    }
    else
    {
        StartHookEngine();
        for (StartupFunction startup : StartupInitializers)
            startup();
        HookGameAndCompleteStartup();
    }
    for (;;)
    {
        ScriptHost::scriptWait(0);
        MainLoopTick();
    }
}
