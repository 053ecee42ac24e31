// The thread update detour. See ThreadUpdateDetour.h.
//
// Runs on the game's update thread for every script thread in every tick: it
// allocates nothing and takes no lock. Its own cost is two counter reads, one
// virtual call per component that vetoes or observes updates (ThreadVetoers,
// ThreadObservers: the others would only give the defaults' answers), and the
// in-flight count (DetourScope) in and out, and one load of the current
// overlay context; one update in OverheadSampleInterval reads the counter
// twice more to time that cost. While update records are wanted (a
// recording, the spike capture), the stream's time is read right before and
// right after the game's update for the update's records, and the Begin
// record written (RecordedUpdate); else that costs a load and a branch not
// taken.
#include "main/ThreadUpdateDetour.h"

#include "components/Component.h"
#include "components/OverlayContext.h"
#include "Memory/EventStream.h"
#include "hook/DetourScope.h"
#include "platform/Platform.h"

ThreadUpdateFunction ThreadUpdateTrampoline;

namespace
{
void TellObservers(rage::scrThread* thread, int64_t elapsedTicks)
{
    for (Component* component : ThreadObservers)
        component->OnThreadUpdated(thread, elapsedTicks);
}

// The sampled update's own cost: from the entry to the first counter read
// around the game's update, and from the second to here; it counts for the
// whole interval.
void AddOverhead(OverlayContext& overlay, int64_t entered, int64_t before, int64_t after)
{
    overlay.updateOverheadTicks +=
        (before - entered + Platform::ReadPerformanceCounter() - after) * OverheadSampleInterval;
}

// The update whose records are wanted (the Record View's observation asked
// for the Begin record, UpdateRecords): the Begin written right before the game's update, or at
// once for a vetoed one, and the stream's time read right after the update
// returned, inside the counter reads, for the End that the observation writes
// while the observers are told. Out of line: the usual path only tests the ask.
__attribute__((noinline)) uint64_t RecordedUpdate(rage::scrThread* thread, uint32_t value, bool run,
                                                  OverlayContext& overlay, bool sample, int64_t entered)
{
    if (!run)
    {
        WriteAskedUpdateBegin(StreamNow());  // a vetoed update: a Begin and no End
        return 0;
    }
    int64_t before = Platform::ReadPerformanceCounter();
    WriteAskedUpdateBegin(StreamNow());
    uint64_t result = ThreadUpdateTrampoline(thread, value);
    const uint64_t end = StreamNow();
    int64_t after = Platform::ReadPerformanceCounter();

    NoteUpdateEnd(end);
    TellObservers(thread, after - before);
    ForgetUpdateEnd();
    if (sample)
        AddOverhead(overlay, entered, before, after);
    return result;
}
}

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
    if (UpdateRecords.beginAsked) [[unlikely]]
        return RecordedUpdate(thread, value, run, overlay, sample, entered);
    if (!run)
        return 0;

    int64_t before = Platform::ReadPerformanceCounter();
    // The second argument goes through unchanged, as the game passed it.
    uint64_t result = ThreadUpdateTrampoline(thread, value);
    int64_t after = Platform::ReadPerformanceCounter();

    TellObservers(thread, after - before);
    if (sample)
        AddOverhead(overlay, entered, before, after);
    return result;
}
