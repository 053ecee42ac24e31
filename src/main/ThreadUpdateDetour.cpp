// The thread update detour. See ThreadUpdateDetour.h.
//
// Runs on the game's update thread for every script thread in every tick: it
// allocates nothing and takes no lock. Its own cost is two counter reads and
// one virtual call per component per phase, and the in-flight count
// (DetourScope) in and out.
#include "main/ThreadUpdateDetour.h"

#include "components/Component.h"
#include "hook/DetourScope.h"
#include "platform/Platform.h"

ThreadUpdateFunction ThreadUpdateTrampoline;

uint64_t ThreadUpdateDetour(rage::scrThread* thread, uint32_t value)
{
    DetourScope scope;
    // Every component is asked, also after a veto.
    bool run = true;
    for (Component* component : ComponentRegistry)
        run &= component->ShouldRunThread(thread);
    if (!run)
        return 0;

    int64_t before = Platform::ReadPerformanceCounter();
    // The second argument goes through unchanged, as the game passed it.
    uint64_t result = ThreadUpdateTrampoline(thread, value);
    int64_t after = Platform::ReadPerformanceCounter();

    for (Component* component : ComponentRegistry)
        component->OnThreadUpdated(thread, after - before);
    return result;
}
