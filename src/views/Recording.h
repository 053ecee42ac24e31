// Recording: the Record View's recording model, in plain values. Per script
// thread a DetailedScriptProfile, with one ScriptTrace per stop location (WAIT
// calls) or per routine (Routines), the routine calls still open, and the
// recording's timeline. RecordView (RecordView.h) fills it and draws it;
// RecordingFiles.h writes it to files.
//
// Threads: nothing here locks. A live profile and the timeline are changed by
// the update thread under their owner's lock (RecordView::profilesMutex); a
// finalized profile (a result) belongs to the render thread, and to the save
// worker while that runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

enum class TraceMode : uint8_t
{
    WaitCalls = 1,
    Routines = 2,
};

// The key under which a hosted thread's time is kept in WAIT calls mode.
inline constexpr uint32_t HostedThreadKey = 0xFFFFFFFF;

// What the recording reads time from: the platform's counter and tick count
// unless a test puts its own in.
struct RecordingTime
{
    int64_t (*counter)();    // performance counter (QueryPerformanceCounter)
    int64_t (*frequency)();  // its ticks per second
    uint64_t (*tickCount)(); // milliseconds (GetTickCount64)
};
extern const RecordingTime PlatformRecordingTime;

// ---- Timeline ------------------------------------------------------------------

// One entry of a recording's timeline: a timed update, or a completed routine
// call (from its Enter to its Leave, waits included), of one script thread.
struct TimelineEvent
{
    int64_t  begin;     // performance counter
    int64_t  duration;  // ticks
    uint32_t threadId;
    uint32_t key;       // routine key; unused for an update
    bool     routine;   // a routine call, else an update
};

// The timeline of one recording, in a buffer of a fixed size that is allocated
// when a recording starts and reused by the next. Once full, further events are
// only counted.
struct RecordingTimeline
{
    static constexpr size_t BudgetBytes = size_t(64) << 20;  // 64 MiB

    std::unique_ptr<TimelineEvent[]> events;
    size_t   capacity = 0;
    size_t   count = 0;
    uint64_t dropped = 0;
    int64_t  startCounter = 0;  // counter at the recording's start: time 0 of the files
    bool     open = false;      // between start and stop; events outside are ignored

    // Empties the timeline; allocates the buffer (budget / event size) if it has
    // none yet. A failed allocation leaves a buffer of 0 events: all dropped.
    void Restart(int64_t counterNow, size_t budgetBytes = BudgetBytes);
    void Add(const TimelineEvent& event)
    {
        if (!open)
            return;
        if (count < capacity)
            events[count++] = event;
        else
            dropped++;
    }
};

// ---- Profiles ------------------------------------------------------------------

// The record of one script thread within one recording. Live while the
// recording runs; Finalize makes it a result, which takes no more samples.
struct DetailedScriptProfile
{
    // The time of one key: a stop location's (WAIT calls: every update that
    // ended there), or a routine's summed completed calls (Routines).
    struct ScriptTrace
    {
        uint32_t key = 0;  // stop location or routine address
        uint64_t totalTicks = 0;
        float    totalSeconds = 0;  // fixed by Finalize
        // Routines: calls of the routine now on the stack (only the outermost
        // one's time is added, so recursion counts once), and the calls that
        // completed (a routine none of whose calls completed holds no time).
        uint32_t openCalls = 0;
        uint32_t completedCalls = 0;
    };

    // A routine call entered and not yet left: plain values, so that the
    // stack's pushes and pops cost no more than a copy.
    struct OpenCall
    {
        uint32_t     key;
        bool         suspended;   // between two updates of its thread
        bool         resumed;     // its stretch began at ResumeCalls
        int64_t      startTicks;  // start of the running stretch
        int64_t      enterTicks;  // counter at Enter (timeline)
        uint64_t     ticks;       // running time of the closed stretches
        ScriptTrace* sum;         // the routine's sum in `traces`
    };

    std::unordered_map<uint32_t, ScriptTrace> traces;  // by key
    std::vector<OpenCall> callStack;                    // innermost last
    // ResumeCalls stamps before the update's own start, which only
    // SuspendCalls learns: the counter at ResumeCalls, and the sums to which a
    // call resumed there added its time in this update (each at most once; the
    // stack's capacity is reserved for them).
    int64_t                   resumedAt = 0;
    std::vector<ScriptTrace*> resumedSums;
    // Between ResumeCalls and SuspendCalls an update of the thread may be
    // running; `lastEventAt` is the counter of the latest routine event, so a
    // stop inside that update can tell whether it ran (a vetoed one has no
    // events) and how far.
    bool    updating = false;
    int64_t lastEventAt = 0;
    // Copies of the traces that hold time, made by Finalize: largest total
    // first, then by key.
    std::vector<ScriptTrace> sortedTraces;
    std::string name;
    uint32_t    threadId = 0;
    TraceMode   traceMode = TraceMode::Routines;
    bool        excluded = false;  // a hosted thread
    uint64_t    totalTicks = 0;
    float       totalSeconds = 0;
    bool        finalized = false;

    DetailedScriptProfile(std::string name, uint32_t threadId, TraceMode mode, bool excluded);
    // A copy's open calls point at the copy's own sums.
    DetailedScriptProfile(const DetailedScriptProfile& other);
    DetailedScriptProfile& operator=(const DetailedScriptProfile& other);
    DetailedScriptProfile(DetailedScriptProfile&&) = default;
    DetailedScriptProfile& operator=(DetailedScriptProfile&&) = default;

    // Whether a trace is listed: every stop location; a routine once one of
    // its calls completed.
    bool HoldsTime(const ScriptTrace& trace) const
    {
        return traceMode == TraceMode::WaitCalls || trace.completedCalls != 0;
    }

    // Fixes the seconds (ticks / frequency) and fills sortedTraces with the
    // traces that hold time; once.
    void Finalize(int64_t frequency);

    // The profile operations of the collection, `now` being the counter.
    // Adds an update's time to the total and, in WAIT calls mode, to the
    // trace of its stop location; nothing once finalized.
    void AddSample(uint32_t key, uint64_t ticks);
    // At the end of an update that took `elapsed` of the counter: the
    // running stretches end at `now`; none counts from before the
    // update's start (now - elapsed).
    void SuspendCalls(int64_t now, int64_t elapsed);
    // Every open call starts a running stretch at `now`, also one left
    // running by an update that another component then vetoed.
    void ResumeCalls(int64_t now);
    // At the stop: an update still running has given its routine events'
    // time to the sums, but no OnThreadUpdated will add it to the total; its
    // stretch up to the last event is added here, so that no routine
    // exceeds its thread's total.
    void CountUpdateInFlight();
    void EnterRoutine(uint32_t key, int64_t now);
    // Ends the innermost call; false when there was none (or not Routines).
    // `completed` receives the ended call, its `ticks` its running time.
    bool LeaveRoutine(int64_t now, OpenCall* completed);
};

// Largest total first; equal totals by name, then by thread id, so none is lost.
void SortResults(std::vector<DetailedScriptProfile>& results);

// ---- The event path, inline -------------------------------------------------------
//
// The update thread's per-sample and per-routine-event work: the callers
// (RecordView's entry points) inline it.

inline void DetailedScriptProfile::AddSample(uint32_t key, uint64_t ticks)
{
    if (finalized)
        return;
    totalTicks += ticks;
    if (traceMode != TraceMode::WaitCalls)
        return;
    ScriptTrace& trace = traces[key];
    trace.key = key;
    trace.totalTicks += ticks;
}

inline void DetailedScriptProfile::EnterRoutine(uint32_t key, int64_t now)
{
    lastEventAt = now;
    ScriptTrace& sum = traces[key];
    sum.key = key;
    sum.openCalls++;
    callStack.push_back({key, false, false, now, now, 0, &sum});
}

inline bool DetailedScriptProfile::LeaveRoutine(int64_t now, OpenCall* completed)
{
    if (traceMode != TraceMode::Routines || callStack.empty())
        return false;
    lastEventAt = now;
    OpenCall& call = callStack.back();
    if (!call.suspended)
        call.ticks += uint64_t(now - call.startTicks);
    ScriptTrace* sum = call.sum;
    sum->completedCalls++;
    // Only the outermost open call of a routine adds its time: an inner call's
    // time is part of it already.
    if (--sum->openCalls == 0 && !finalized)
    {
        sum->totalTicks += call.ticks;
        if (call.resumed && !call.suspended)
            resumedSums.push_back(sum);
    }
    *completed = call;
    callStack.pop_back();
    return true;
}

// ---- Text ----------------------------------------------------------------------

// The text forms of the window and the files: seconds as a stream writes a
// float by default with "s" and a line end; keys as "0x" and upper-case
// hexadecimal.
std::string SecondsText(float seconds);
std::string KeyText(uint32_t key);
