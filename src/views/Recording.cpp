// Recording: the timeline, finalization and the text forms of the Record
// View's recording model. See Recording.h.
#include "views/Recording.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <new>
#include <sstream>

using Profile = DetailedScriptProfile;

// --- Timeline -------------------------------------------------------------------

void RecordingTimeline::Restart(uint64_t start, size_t budgetBytes)
{
    // A buffer once allocated keeps its size, whatever budget a later call passes; after a failed
    // allocation the capacity is still 0, so the next start tries again.
    if (!events && capacity == 0)
    {
        size_t wanted = budgetBytes / sizeof(TimelineEvent);
        events.reset(new (std::nothrow) TimelineEvent[wanted]);
        capacity = events ? wanted : 0;
    }
    // Old entries stay in the buffer; only those below `count` are valid.
    count = 0;
    dropped = 0;
    startTime = start;
    stopTime = 0;
}

// --- Profiles -------------------------------------------------------------------

static float Seconds(uint64_t ticks, int64_t ticksPerSecond) { return float(double(ticks) / double(ticksPerSecond)); }

Profile::DetailedScriptProfile(std::string name, uint32_t threadId, TraceMode mode, bool excluded)
    : name(std::move(name)), threadId(threadId), traceMode(mode), excluded(excluded)
{
}

void Profile::Finalize(int64_t ticksPerSecond)
{
    if (finalized)
        return;
    // Set before the listing loop below, because HoldsTime accepts a routine with nothing but open
    // calls only once this is true.
    finalized = true;
    totalSeconds = Seconds(totalTicks, ticksPerSecond);
    // The open calls, bottom first: the first of a routine on the stack
    // encloses the others of it, and each one's open callee is the next.
    for (size_t c = 0; c < callStack.size(); c++)
    {
        // Relies on RecordingFold::Stop having brought each runTicks up to the stop. Example,
        // bottom first: A ran 100 with 10 in completed callees, B ran 60, an inner A ran 25.
        // Totals gain 100 for A and 60 for B; self times gain 30, 35 and 25, which with the 10
        // make up the outer 100. Profiles built by Snapshot have no call stack, so nothing is
        // added to them.
        const OpenCall& call = callStack[c];
        if (call.trace >= traces.size())
            continue;
        ScriptTrace& trace = traces[call.trace];
        bool outermost = true;
        for (size_t below = 0; below < c && outermost; below++)
            outermost = callStack[below].trace != call.trace;
        if (outermost)
            trace.totalTicks += call.runTicks;
        uint64_t callees = call.calleeTicks + (c + 1 < callStack.size() ? callStack[c + 1].runTicks : 0);
        // The subtraction is unsigned: without the min, callees exceeding the call would wrap to a
        // huge self time.
        trace.selfTicks += call.runTicks - std::min(call.runTicks, callees);
    }
    sortedTraces.reserve(traces.size());
    for (ScriptTrace& trace : traces)
    {
        if (!HoldsTime(trace))
            continue;
        trace.totalSeconds = Seconds(trace.totalTicks, ticksPerSecond);
        if (traceMode == TraceMode::WaitCalls)
        {
            // An update's time is its stop location's own.
            trace.selfTicks = trace.totalTicks;
            trace.completedTicks = trace.totalTicks;
        }
        trace.selfSeconds = Seconds(trace.selfTicks, ticksPerSecond);
        // A routine with only open calls has no completed call to divide by; its average stays 0.
        if (trace.completedCalls != 0)
            trace.averageSeconds =
                float(double(trace.completedTicks) / trace.completedCalls / double(ticksPerSecond));
        trace.maxSeconds = Seconds(trace.maxTicks, ticksPerSecond);
        sortedTraces.push_back(trace);
    }
    // Equal totals all stay, in key order.
    std::sort(sortedTraces.begin(), sortedTraces.end(), [](const ScriptTrace& a, const ScriptTrace& b) {
        // Compares ticks, not the rounded float seconds; keys are unique within a profile, so the
        // order is fully determined.
        return a.totalTicks != b.totalTicks ? a.totalTicks > b.totalTicks : a.key < b.key;
    });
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
    // No zero padding: 26 gives 0x1A.
    text << "0x" << std::hex << std::uppercase << key;
    return text.str();
}

std::string LostText(uint64_t lost) { return std::to_string(lost) + " events lost\n"; }

int64_t Nanoseconds(uint64_t ticks, int64_t ticksPerSecond)
{
    // For example, 25 ticks at 10000000 per second are 2500 ns.
    return std::llround(double(ticks) * 1e9 / double(ticksPerSecond));
}

std::string MicrosecondsText(int64_t nanoseconds)
{
    char text[32];
    // The remainder is padded to three digits: 1234005 gives 1234.005.
    std::snprintf(text, sizeof(text), "%" PRId64 ".%03" PRId64, nanoseconds / 1000, nanoseconds % 1000);
    return text;
}
