// The thread update detour. See ThreadUpdateDetour.h.
//
// Runs on the game's update thread for every script thread in every tick: it
// allocates nothing and takes no lock. Its own cost is two counter reads, one
// virtual call per component that vetoes or observes updates (ThreadVetoers,
// ThreadObservers: the others would only give the defaults' answers), and the
// in-flight count (DetourScope) in and out, and one load of the current
// overlay context; one update in OverheadSampleInterval reads the counter
// twice more to time that cost.
#include "main/ThreadUpdateDetour.h"

#include "components/Component.h"
#include "components/OverlayContext.h"
#include "hook/DetourScope.h"
#include "platform/Platform.h"

ThreadUpdateFunction ThreadUpdateTrampoline;

uint64_t ThreadUpdateDetour(rage::scrThread* thread, uint32_t value)
{
    DetourScope scope;
    OverlayContext& overlay = *CurrentOverlay;
    // Sampled, so that the other updates pay no more than the two counter reads.
    const bool sample = ++overlay.overheadCountdown % OverheadSampleInterval == 0;
    const int64_t entered = sample ? Platform::ReadPerformanceCounter() : 0;

    // Every vetoer is asked, also after a veto.
    bool run = true;
    for (Component* component : ThreadVetoers)
        run &= component->ShouldRunThread(thread);
    if (!run)
        return 0;

    int64_t before = Platform::ReadPerformanceCounter();
    // The second argument goes through unchanged, as the game passed it.
    uint64_t result = ThreadUpdateTrampoline(thread, value);
    int64_t after = Platform::ReadPerformanceCounter();

    for (Component* component : ThreadObservers)
        component->OnThreadUpdated(thread, after - before);
    if (sample)
        overlay.updateOverheadTicks +=
            (before - entered + Platform::ReadPerformanceCounter() - after) * OverheadSampleInterval;
    return result;
}
