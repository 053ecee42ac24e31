// The current overlay context, the options in effect, and the gate's
// closing. See OverlayContext.h and OverlayGate.h.
#include "components/OverlayContext.h"

#include "Lib/GameGlobals.h"
#include "hook/DetourScope.h"
#include "log/Log.h"

constinit OverlayContext* CurrentOverlay = nullptr;

bool PauseGameInEffect(const OverlayContext& overlay)
{
    return LocatedGlobals.userPauseFlag != nullptr && overlay.options.pauseGame;
}

void CloseOverlayGate(OverlayGateState& gate)
{
    gate.closed.store(true, std::memory_order_seq_cst);
    // A detour inside leaves within one frame's work. Dear ImGui must not be
    // destroyed under it, so a late one is logged and waited for.
    WaitAtUnload([&] { return gate.inside.load(std::memory_order_seq_cst) == 0; }, DetourWaitMilliseconds,
                 [] { LogLine("Main", "Unload: the overlay is still drawing after 2000 ms, waiting on"); });
}
