// RecordView: recordings of what the game's script threads do over a stretch of
// time that the user starts and stops ("Record View" window), per stop location
// (WAIT calls) or per routine. Hidden from load. It is the routine tracer's
// receiver while it records routines.
//
// Threads:
//   render thread  OnDraw, and through it StartRecording, StopRecording,
//                  RefreshResults and SaveRecording; alone changes `results`,
//                  `lastRefreshTick` and the flat copies, alone writes
//                  `traceMode`
//   update thread  ShouldRunThread, OnThreadUpdated, OnRoutineEvent: fill
//                  `profiles` and the timeline under `profilesMutex`
//   save worker    writes the saved files from `results` and the timeline,
//                  which nothing changes while it runs (a start waits for it)
//   script fiber   OnTick: the recording clock
// `profilesMutex` is taken before the routine tracer's list lock, never after.
// The render thread holds it only for flat copies and pointer swaps, so the
// update thread never waits behind a copy of the profiles.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Lib/scrThread.h"
#include "Memory/ScriptRoutineTracer.h"
#include "components/Component.h"
#include "platform/SpinLock.h"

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
// only counted. Guarded by RecordView::profilesMutex.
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

class RecordView : public Component, public ScriptRoutineTracer
{
public:
    // The record of one script thread within one recording.
    struct DetailedScriptProfile
    {
        struct ScriptTrace
        {
            uint32_t key = 0;          // stop location or routine address
            uint64_t totalTicks = 0;
            float    totalSeconds = 0;
            bool     finalized = false;

            virtual ~ScriptTrace() = default;
            virtual std::unique_ptr<ScriptTrace> Clone() const = 0;
            // Whether Finalize lists it.
            virtual bool HoldsTime() const { return true; }
        };

        // Time charged to one stop location (WAIT calls).
        struct ScriptIPTrace : ScriptTrace
        {
            std::unique_ptr<ScriptTrace> Clone() const override { return std::make_unique<ScriptIPTrace>(*this); }
        };

        // The summed completed calls of one routine (Routines).
        struct ScriptRoutineTrace : ScriptTrace
        {
            // Calls of the routine now on the stack (only the outermost one's
            // time is added, so recursion counts once), and the calls that
            // completed (a sum with none is not listed).
            uint32_t openCalls = 0;
            uint32_t completedCalls = 0;

            std::unique_ptr<ScriptTrace> Clone() const override { return std::make_unique<ScriptRoutineTrace>(*this); }
            bool HoldsTime() const override { return completedCalls != 0; }
        };

        // A routine call entered and not yet left: plain values, so that the
        // stack's pushes and pops cost no more than a copy.
        struct OpenCall
        {
            uint32_t            key;
            bool                suspended;   // between two updates of its thread
            bool                resumed;     // its stretch began at ResumeCalls
            int64_t             startTicks;  // start of the running stretch
            int64_t             enterTicks;  // counter at Enter (timeline)
            uint64_t            ticks;       // running time of the closed stretches
            ScriptRoutineTrace* sum;         // the routine's sum in `traces`
        };

        std::unordered_map<uint32_t, std::unique_ptr<ScriptTrace>> traces;
        std::vector<OpenCall> callStack;  // innermost last
        // ResumeCalls stamps before the update's own start, which only
        // SuspendCalls learns: the counter at ResumeCalls, and the sums to
        // which a call resumed there added its time in this update (each at
        // most once; the stack's capacity is reserved for them).
        int64_t                          resumedAt = 0;
        std::vector<ScriptRoutineTrace*> resumedSums;
        // Clones of the traces made by Finalize: largest total first, then by key.
        std::vector<std::unique_ptr<ScriptTrace>> sortedTraces;
        std::string name;
        uint32_t    threadId = 0;
        TraceMode   traceMode = TraceMode::Routines;
        bool        excluded = false;  // a hosted thread
        uint64_t    totalTicks = 0;
        float       totalSeconds = 0;
        bool        finalized = false;

        DetailedScriptProfile(std::string name, uint32_t threadId, TraceMode mode, bool excluded);
        DetailedScriptProfile(const DetailedScriptProfile& other);  // deep
        DetailedScriptProfile(DetailedScriptProfile&&) = default;
        DetailedScriptProfile& operator=(DetailedScriptProfile&&) = default;

        // Fixes the seconds (ticks / frequency) and fills sortedTraces with the
        // traces that hold time (routines: a completed call); once.
        void Finalize(int64_t frequency);

        // The profile operations of the collection, `now` being the counter.
        void AddSample(uint32_t key, uint64_t ticks);
        // At the end of an update that took `elapsed` of the counter: the
        // running stretches end at `now`; none counts from before the
        // update's start (now - elapsed).
        void SuspendCalls(int64_t now, int64_t elapsed);
        // Every open call starts a running stretch at `now`, also one left
        // running by an update that another component then vetoed.
        void ResumeCalls(int64_t now);
        void EnterRoutine(uint32_t key, int64_t now);
        // Ends the innermost call; false when there was none (or not Routines).
        // `completed` receives the ended call, its `ticks` its running time.
        bool LeaveRoutine(int64_t now, OpenCall* completed);
    };

    RecordView();
    ~RecordView() override;  // waits for a save in progress to write its files

    bool ShouldRunThread(rage::scrThread* thread) override;
    void OnThreadUpdated(rage::scrThread* thread, int64_t elapsedTicks) override;
    void OnDraw() override;
    void OnTick() override;
    // Only called while registered with the tracer, which happens only while a
    // routine recording runs.
    void OnRoutineEvent(rage::scrThread* thread, int32_t event, uint32_t value) override;

    void StartRecording();
    void StopRecording();
    // While recording, at most once a second: `results` rebuilt from a flat
    // copy of the live profiles (the only step under the lock), finalized and
    // sorted outside it.
    void RefreshResults();
    // The refresh's locked step: plain values of `profiles` into the flat
    // buffers, which keep their size from one refresh to the next. Render
    // thread, profilesMutex held (public for the benchmark).
    void CopyFlatProfiles();

    // Starts a worker that writes the last recording (WriteSavedRecording).
    // Render thread, while stopped and not saving.
    void SaveRecording(const std::string& directory = ".");
    // Waits for the save worker, if any; the result of its save (true when
    // there was none). Render thread.
    bool FinishSave();
    // Writes the last recording's results, timeline and clock reading as
    // `<directory>/brackwater-recording-<stamp>.json` and `.csv` (stamp
    // YYYYMMDD-HHMMSS; "-2", "-3", … added when that name is taken), each
    // through a temporary name renamed on success, and logs one line.
    bool WriteSavedRecording(const std::string& directory, const std::string& stamp);

    // Read only when a recording starts or stops, by the collection after it has
    // seen `recording`, and when a profile is created. Render thread writes it,
    // only while not recording; the update thread reads it.
    std::atomic<int> traceMode{int(TraceMode::Routines)};

    std::unordered_map<uint32_t, DetailedScriptProfile> profiles;  // by thread id
    // Guards `profiles`, the timeline and the profile cache below. Taken by the
    // update thread for each collection event and by the render thread for
    // start, stop and the flat copy of a refresh.
    SpinLock profilesMutex;
    // The profile last looked up and its thread id: the events of one update
    // all belong to one thread (under profilesMutex).
    DetailedScriptProfile* lastProfile = nullptr;
    uint32_t lastProfileId = 0;
    // The finalized profiles that the window lists: largest total first, then
    // by name, then by thread id. Render thread only.
    std::vector<DetailedScriptProfile> results;
    uint64_t lastRefreshTick = 0;

    // Stored by the render thread; read by the update thread, the render thread
    // and the script fiber without the lock.
    std::atomic<bool> recording{false};
    // Stored at start by the render thread, stored or added by the script
    // fiber, read by the render thread.
    std::atomic<float> elapsedSeconds{0.0f};
    // Stored at start by the render thread, read by the script fiber.
    std::atomic<uint64_t> startTick{0};
    int32_t lastFrameCount = 0;  // script fiber only

    // Which headers are unfolded, by script name (render thread).
    std::unordered_map<std::string, bool> openHeaders;

    RecordingTimeline timeline;  // under profilesMutex
    bool hasRecording = false;   // a recording was stopped: there is something to save (render thread)
    // A save worker runs: set by the render thread when it starts one, cleared
    // by the worker when its files are written (or failed).
    std::atomic<bool> saving{false};
    bool startPending = false;  // Start pressed while saving: starts once saved (render thread)

    RecordingTime time = PlatformRecordingTime;
    int64_t frequency;  // of time.counter, read once at construction

private:
    // The thread's profile, created if needed (profilesMutex held): the last
    // one looked up when the id matches, else from the map.
    DetailedScriptProfile& ProfileOf(rage::scrThread* thread, const char* name)
    {
        uint32_t id = ThreadId(thread);
        if (lastProfile && lastProfileId == id)
            return *lastProfile;
        return LookUpProfile(id, thread, name);
    }
    DetailedScriptProfile& LookUpProfile(uint32_t id, rage::scrThread* thread, const char* name);

    // What a refresh copies under the lock (render thread).
    struct FlatProfile
    {
        uint32_t  threadId;
        TraceMode traceMode;
        bool      excluded;
        uint64_t  totalTicks;
        uint32_t  firstTrace, traceCount;  // into flatTraces
        char      name[ScriptNameCapacity + 1];
    };
    struct FlatTrace
    {
        uint32_t key;
        uint64_t totalTicks;
    };
    std::vector<FlatProfile> flatProfiles;
    std::vector<FlatTrace>   flatTraces;

    std::thread saver;       // the save worker (render thread starts and joins it)
    bool saveResult = true;  // written by the worker, read after the join
};

// Writes the aggregated table, the timeline and the clock's reading as Trace
// Event Format JSON and the table as CSV (one line per trace). False when
// either file cannot be written.
bool WriteRecordingJson(const std::string& path, const std::vector<RecordView::DetailedScriptProfile>& results,
                        const RecordingTimeline& timeline, int64_t frequency, float clockSeconds);
bool WriteRecordingCsv(const std::string& path, const std::vector<RecordView::DetailedScriptProfile>& results);

// Text formats of the window (and of the script table): seconds as a stream
// writes a float by default with "s" and a line end; keys as "0x" and
// upper-case hexadecimal.
std::string SecondsText(float seconds);
std::string KeyText(uint32_t key);
