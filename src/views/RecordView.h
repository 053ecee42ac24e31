// RecordView: recordings of what the game's script threads do over a stretch of
// time that the user starts and stops ("Record View" window), per stop location
// (WAIT calls) or per routine. Hidden from load. It is the routine tracer's
// receiver while it records routines.
//
// Threads:
//   render thread  OnDraw, and through it StartRecording, StopRecording,
//                  RefreshResults and SaveRecording; alone touches `results`,
//                  `lastRefreshTick` and the saved files, alone writes
//                  `traceMode`
//   update thread  ShouldRunThread, OnThreadUpdated, OnRoutineEvent: fill
//                  `profiles` and the timeline under `profilesMutex`
//   script fiber   OnTick: the recording clock
// `profilesMutex` is taken before the routine tracer's list lock, never after.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Memory/ScriptRoutineTracer.h"
#include "components/Component.h"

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
// call, of one script thread.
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
            // Closes the open running stretch, if any, at counter value `now`.
            virtual void Stop(int64_t now) { (void)now; }
        };

        // Time charged to one stop location (WAIT calls).
        struct ScriptIPTrace : ScriptTrace
        {
            std::unique_ptr<ScriptTrace> Clone() const override { return std::make_unique<ScriptIPTrace>(*this); }
        };

        // One routine call (on the call stack), or the summed completed calls of
        // one routine (in `traces`).
        struct ScriptRoutineTrace : ScriptTrace
        {
            int64_t startTicks = 0;  // start of the open stretch; 0 once stopped
            int64_t enterTicks = 0;  // counter at the call's Enter (timeline)
            bool    suspended = false;

            std::unique_ptr<ScriptTrace> Clone() const override { return std::make_unique<ScriptRoutineTrace>(*this); }
            void Stop(int64_t now) override;
        };

        std::unordered_map<uint32_t, std::unique_ptr<ScriptTrace>> traces;
        std::vector<ScriptRoutineTrace> callStack;  // innermost last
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

        // Fixes the seconds (ticks / frequency) and fills sortedTraces; once.
        void Finalize(int64_t frequency);

        // The profile operations of the collection, `now` being the counter.
        void AddSample(uint32_t key, uint64_t ticks);
        void SuspendCalls(int64_t now);
        void ResumeCalls(int64_t now);
        void EnterRoutine(uint32_t key, int64_t now);
        // Ends the innermost call; false when there was none (or not Routines).
        // `completed` receives the ended call, its totalTicks its running time.
        bool LeaveRoutine(int64_t now, ScriptRoutineTrace* completed);
    };

    RecordView();
    ~RecordView() override;

    bool ShouldRunThread(rage::scrThread* thread) override;
    void OnThreadUpdated(rage::scrThread* thread, int64_t elapsedTicks) override;
    void OnDraw() override;
    void OnTick() override;
    // Only called while registered with the tracer, which happens only while a
    // routine recording runs.
    void OnRoutineEvent(rage::scrThread* thread, int32_t event, uint32_t value) override;

    void StartRecording();
    void StopRecording();
    void RefreshResults();

    // Writes the last recording's results, timeline and clock reading as
    // `<directory>/brackwater-recording-YYYYMMDD-HHMMSS.json` and `.csv` and
    // logs one line. Render thread, while stopped.
    bool SaveRecording(const std::string& directory = ".");

    // Read only when a recording starts or stops, by the collection after it has
    // seen `recording`, and when a profile is created. Render thread writes it,
    // only while not recording; the update thread reads it.
    std::atomic<int> traceMode{int(TraceMode::Routines)};

    std::unordered_map<uint32_t, DetailedScriptProfile> profiles;  // by thread id
    std::mutex profilesMutex;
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

    RecordingTime time = PlatformRecordingTime;
    int64_t frequency;  // of time.counter, read once at construction

private:
    DetailedScriptProfile& ProfileOf(rage::scrThread* thread, const char* name);
    void Rebuild();  // results from deep copies of the live profiles (lock held)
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
