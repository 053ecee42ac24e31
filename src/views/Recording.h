// Recording: the Record View's recording model, in plain values. Per script
// thread a DetailedScriptProfile, with one ScriptTrace per stop location (WAIT
// calls) or per routine (Routines), the routine calls still open, and the
// recording's timeline, all in the event stream's clock (Memory/EventStream.h).
// The collector (RecordingCollector.h) fills it from the stream's records;
// RecordView (RecordView.h) draws it; RecordingFiles.h writes it to files.
//
// Threads: nothing here locks. The fold's profiles and timeline belong to the
// collector (its worker while a recording runs); a finalized profile (a
// result) belongs to the render thread, and to the save worker while that runs.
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

// The call id of "no call": the caller of an outermost call.
inline constexpr uint32_t NoCall = 0xFFFFFFFF;

// ---- Timeline ------------------------------------------------------------------

// One entry of a recording's timeline: a timed update, or a completed routine
// call (from its Enter to its Leave, waits included), of one script thread.
// Times are stream ticks. A call knows its caller (`parent`, by call id), so
// a call tree and a frame's nested calls can be rebuilt from the entries.
struct TimelineEvent
{
    uint64_t begin;      // stream clock: the update's Begin, the call's Enter
    uint64_t end;        // the update's End, the call's Leave
    uint64_t runTicks;   // a call: the part of begin..end its thread was in updates
    uint64_t selfTicks;  // a call: runTicks less that of the calls it made
    uint32_t threadId;
    uint32_t key;        // routine key; an update: the stop location (instruction pointer)
    uint32_t callId;     // a call: its number in the recording, in the order of the Enters
    uint32_t parent;     // a call: its caller's callId, NoCall for an outermost one
    uint16_t depth;      // a call: 0 for an outermost one
    bool     routine;    // a routine call, else an update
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
    uint64_t startTime = 0;  // stream clock at the recording's start: time 0 of the files
    uint64_t stopTime = 0;   // stream clock at its stop (0 until it stopped)

    // Empties the timeline; allocates the buffer (budget / event size) if it has
    // none yet. A failed allocation leaves a buffer of 0 events: all dropped.
    void Restart(uint64_t start, size_t budgetBytes = BudgetBytes);
    void Add(const TimelineEvent& event)
    {
        if (count < capacity)
            events[count++] = event;
        else
            dropped++;
    }
};

// ---- Profiles ------------------------------------------------------------------

// The record of one script thread within one recording: what the fold has
// made of the thread's records so far. Plain values throughout (a copy folds
// on independently of its original). Finalize makes it a result, which takes
// no more records.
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
        // one's time is added, so recursion counts once), the calls that
        // completed (a routine none of whose calls completed holds no time),
        // and their self time (their running time less their callees').
        // WAIT calls: `completedCalls` counts the updates that stopped there.
        // Finalize adds the calls still open at the stop (the profile's call
        // stack) to the total and self time, each with its running time up
        // to the stop; `openCalls` then counts them.
        uint32_t openCalls = 0;
        uint32_t completedCalls = 0;
        uint64_t selfTicks = 0;
        // Routines: the completed calls' running times summed (each call
        // counted, recursion or not) and the longest of them.
        uint64_t completedTicks = 0;
        uint64_t maxTicks = 0;
        // Fixed by Finalize, as totalSeconds: self time, and average and
        // maximum per completed call (WAIT calls: per update that stopped there).
        float selfSeconds = 0;
        float averageSeconds = 0;
        float maxSeconds = 0;
    };

    // A routine call entered and not yet left.
    struct OpenCall
    {
        uint32_t key;
        uint32_t trace;       // its routine's sum: index into `traces`
        uint32_t callId;
        uint32_t parent;      // callId of the call below it, NoCall at the bottom
        uint64_t enter;       // stream clock at Enter
        uint64_t runFrom;     // start of its running stretch (while its thread is in an update)
        uint64_t runTicks;    // running time of the closed stretches
        uint64_t calleeTicks; // running time of the calls it made that completed
    };

    std::vector<ScriptTrace>               traces;      // in the order first met
    std::unordered_map<uint32_t, uint32_t> traceIndex;  // key -> index into `traces`
    // The fold's shortcut to traceIndex: the last index found per slot of
    // the key's low bits (an index whose trace has another key is a miss).
    static constexpr uint32_t ShortcutSlots = 64;
    uint32_t shortcut[ShortcutSlots] = {};
    std::vector<OpenCall> callStack;                    // innermost last
    // Copies of the traces that hold time, made by Finalize: largest total
    // first, then by key.
    std::vector<ScriptTrace> sortedTraces;
    std::string name;
    uint32_t    threadId = 0;
    TraceMode   traceMode = TraceMode::Routines;
    bool        excluded = false;    // a hosted thread
    // Records of this thread may have been lost (the collector fell behind):
    // its figures are a lower bound, not its time.
    bool        incomplete = false;
    uint64_t    totalTicks = 0;
    float       totalSeconds = 0;
    bool        finalized = false;

    // The fold's state between records.
    bool     met = false;         // an update or routine record of the thread was folded
    bool     updating = false;    // between an update's Begin and its End
    uint64_t updateBegin = 0;     // stream clock at that Begin
    uint32_t updates = 0;         // the number the thread's last Begin carried
    bool     unsure = false;      // records were lost since this thread's last Begin
    uint64_t lastTime = 0;        // stream clock of the thread's latest record

    DetailedScriptProfile(std::string name, uint32_t threadId, TraceMode mode, bool excluded);

    const ScriptTrace* Trace(uint32_t key) const
    {
        auto found = traceIndex.find(key);
        return found == traceIndex.end() ? nullptr : &traces[found->second];
    }

    // Whether a trace is listed: every stop location; a routine once one of
    // its calls completed, or (after Finalize) one whose call was open at
    // the stop.
    bool HoldsTime(const ScriptTrace& trace) const
    {
        return traceMode == TraceMode::WaitCalls || trace.completedCalls != 0 || (finalized && trace.openCalls != 0);
    }

    // Adds the calls of the call stack (open at the stop) to their routines'
    // sums: total time from the outermost open call of each routine, self
    // time from each (its running time less that of its completed callees
    // and of the open call above it), so that the thread's self times add up
    // to its outermost calls' running time. Fixes the seconds (ticks / ticks
    // per second) and fills sortedTraces with the traces that hold time; once.
    void Finalize(int64_t ticksPerSecond);
};

// Largest total first; equal totals by name, then by thread id, so none is lost.
void SortResults(std::vector<DetailedScriptProfile>& results);

// ---- Text ----------------------------------------------------------------------
//
// The text forms of a recording, for the window and the files alike.

// Seconds as a stream writes a float by default, with "s" and a line end.
std::string SecondsText(float seconds);
// "0x" and upper-case hexadecimal.
std::string KeyText(uint32_t key);
// The window's line for records the collector lost: "1234 events lost".
std::string LostText(uint64_t lost);
// In place of the times of a thread whose records were lost.
inline constexpr const char* IncompleteText = "incomplete\n";
// Ticks at `ticksPerSecond` as whole nanoseconds, and nanoseconds as
// microseconds with three decimals (the files' times).
int64_t     Nanoseconds(uint64_t ticks, int64_t ticksPerSecond);
std::string MicrosecondsText(int64_t nanoseconds);
