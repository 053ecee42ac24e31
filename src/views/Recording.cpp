// Recording: the timeline, the profile operations and the text forms of the
// Record View's recording model. See Recording.h.
#include "views/Recording.h"

#include <algorithm>
#include <new>
#include <sstream>

#include "platform/Platform.h"

const RecordingTime PlatformRecordingTime = {Platform::ReadPerformanceCounter, Platform::PerformanceFrequency,
                                             Platform::TickCount64};

using Profile = DetailedScriptProfile;

// --- Timeline -------------------------------------------------------------------

void RecordingTimeline::Restart(int64_t counterNow, size_t budgetBytes)
{
    if (!events && capacity == 0)
    {
        size_t wanted = budgetBytes / sizeof(TimelineEvent);
        events.reset(new (std::nothrow) TimelineEvent[wanted]);
        capacity = events ? wanted : 0;
    }
    count = 0;
    dropped = 0;
    startCounter = counterNow;
}

// --- Profiles -------------------------------------------------------------------

static float Seconds(uint64_t ticks, int64_t frequency) { return float(double(ticks) / double(frequency)); }

Profile::DetailedScriptProfile(std::string name, uint32_t threadId, TraceMode mode, bool excluded)
    : name(std::move(name)), threadId(threadId), traceMode(mode), excluded(excluded)
{
}

Profile::DetailedScriptProfile(const DetailedScriptProfile& other)
    : traces(other.traces), callStack(other.callStack), resumedAt(other.resumedAt), updating(other.updating),
      lastEventAt(other.lastEventAt), sortedTraces(other.sortedTraces),
      name(other.name), threadId(other.threadId), traceMode(other.traceMode), excluded(other.excluded),
      totalTicks(other.totalTicks), totalSeconds(other.totalSeconds), finalized(other.finalized)
{
    // The copied calls add to the copy's sums.
    for (OpenCall& call : callStack)
        call.sum = &traces.at(call.key);
    resumedSums.reserve(other.resumedSums.capacity());
    for (const ScriptTrace* sum : other.resumedSums)
        resumedSums.push_back(&traces.at(sum->key));
}

Profile& Profile::operator=(const DetailedScriptProfile& other)
{
    if (this != &other)
        *this = DetailedScriptProfile(other);
    return *this;
}

void Profile::Finalize(int64_t frequency)
{
    if (finalized)
        return;
    finalized = true;
    totalSeconds = Seconds(totalTicks, frequency);
    sortedTraces.reserve(traces.size());
    for (auto& [key, trace] : traces)
    {
        // A routine whose calls are all still open holds no time yet.
        if (!HoldsTime(trace))
            continue;
        trace.totalSeconds = Seconds(trace.totalTicks, frequency);
        sortedTraces.push_back(trace);
    }
    // Equal totals all stay, in key order.
    std::sort(sortedTraces.begin(), sortedTraces.end(), [](const ScriptTrace& a, const ScriptTrace& b) {
        return a.totalTicks != b.totalTicks ? a.totalTicks > b.totalTicks : a.key < b.key;
    });
}

void Profile::SuspendCalls(int64_t now, int64_t elapsed)
{
    // The stretches that began at ResumeCalls began before the update did (by
    // the rest of the update hook's work, or longer when the game's thread
    // was preempted there): that lead is not the routines' time. A resumed
    // call still open is cut at the update's start; one that ended in this
    // update gave its sum the lead too, which is taken back.
    updating = false;
    const int64_t updateStart = now - elapsed;
    const uint64_t lead = updateStart > resumedAt ? uint64_t(updateStart - resumedAt) : 0;
    for (ScriptTrace* sum : resumedSums)
        sum->totalTicks -= std::min(sum->totalTicks, lead);
    resumedSums.clear();
    for (OpenCall& call : callStack)
        if (!call.suspended)
        {
            call.suspended = true;
            const int64_t from = call.resumed ? std::max(call.startTicks, updateStart) : call.startTicks;
            call.ticks += now > from ? uint64_t(now - from) : 0;
            call.resumed = false;
        }
}

void Profile::CountUpdateInFlight()
{
    if (updating && lastEventAt > resumedAt && !finalized)
        totalTicks += uint64_t(lastEventAt - resumedAt);
    updating = false;
    resumedSums.clear();
}

void Profile::ResumeCalls(int64_t now)
{
    // A call not suspended here was resumed for an update that was then vetoed
    // (no OnThreadUpdated followed): its stretch since then never ran.
    resumedAt = now;
    updating = true;
    resumedSums.clear();
    for (OpenCall& call : callStack)
    {
        call.suspended = false;
        call.resumed = true;
        call.startTicks = now;
    }
}

void SortResults(std::vector<Profile>& results)
{
    std::sort(results.begin(), results.end(), [](const Profile& a, const Profile& b) {
        if (a.totalTicks != b.totalTicks)
            return a.totalTicks > b.totalTicks;
        if (a.name != b.name)
            return a.name < b.name;
        return a.threadId < b.threadId;
    });
}

// --- Text -----------------------------------------------------------------------

std::string SecondsText(float seconds)
{
    std::ostringstream text;
    text << seconds << "s\n";
    return text.str();
}

std::string KeyText(uint32_t key)
{
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << key;
    return text.str();
}
