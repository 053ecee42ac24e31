// RecordView: recordings of what the game's script threads do over a stretch of
// time that the user starts and stops ("Record View" window), per stop location
// (WAIT calls) or per routine. Hidden from load. While update records are
// wanted (UpdateRecordsWanted: while it records, or while the Frame View
// captures spikes), each update gets an UpdateBegin and an UpdateEnd record in
// the event stream (Memory/EventStream.h) that bracket the game's update
// alone: its update observation asks for the Begin, which the thread update
// detour writes right before the game's update, and writes the End at the
// time the detour took right after it (UpdateRecords); outside a recording
// the Begin's value is 0 and no thread is named. While it records routines it is a
// receiver of the routine tracer, which keeps the routine sites writing Enter
// and Leave records. The collector (RecordingCollector.h) folds the records
// into the recording model (Recording.h) on the fold worker; the saved files
// are RecordingFiles.h's.
//
// Threads:
//   update thread  ShouldRunThread, OnThreadUpdated: ask for the Begin,
//                  append the End and fill the names table; no lock, no
//                  allocation
//   fold worker    the collector's Collect every few milliseconds while a
//                  recording runs (started by the start, ended by the stop)
//   render thread  OnDraw and OnRequests, and through them StartRecording, StopRecording,
//                  RefreshResults and SaveRecording; alone changes `results`,
//                  `lastRefreshTick`, `clock`, `routineNames` (reads the
//                  names files), and writes `traceMode`
//   save worker    `saver` (RecordingFiles.h) writes the saved files from
//                  `results` and the timeline, which nothing changes while it
//                  runs (a start waits for it)
//   script fiber   OnTick: the recording clock; a frame limit reached
//   window's thread  the recording hot key, handed over as an OverlayRequest
//                  bit; OnRequests takes it up on the render thread
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Lib/scrThread.h"
#include "Memory/ScriptRoutineTracer.h"
#include "components/Component.h"
#include "components/OverlayContext.h"
#include "platform/SpinLock.h"
#include "platform/Worker.h"
#include "views/CallTree.h"
#include "views/FlameGraph.h"
#include "views/Recording.h"
#include "views/RecordingFiles.h"
#include "views/RecordFilter.h"
#include "views/RecordingCollector.h"
#include "views/RoutineNames.h"

// What the Record View reads time from: the stream's clock, its calibration
// and the tick count, unless a test puts its own in. An update's Begin and End
// times are the thread update detour's reads of StreamNow.
struct RecordingTime
{
    uint64_t (*streamNow)();          // the stream's clock (StreamNow)
    StreamClock (*newClock)();        // a recording's calibration, its first pair taken
    void (*takePair)(StreamClock&);   // one more pair (a refresh, the stop)
    uint64_t (*tickCount)();          // milliseconds (GetTickCount64)
};
extern const RecordingTime PlatformRecordingTime;

class RecordView : public Component, public ScriptRoutineTracer
{
public:
    // The overlay's options decide the recording clock ("Pause Game").
    explicit RecordView(OverlayContext& overlay);
    // Ends the fold worker; StopRecordingSaver: a save in progress writes its files.
    ~RecordView() override;

    bool ShouldRunThread(rage::scrThread* thread) override;
    void OnThreadUpdated(rage::scrThread* thread, int64_t elapsedTicks) override;
    void OnDraw() override;
    void OnTick() override;
    // The recording hot key (OverlayRequest_RecordKey) and a reached frame
    // limit (`frameLimitReached`), taken up on the render thread in a frame
    // drawn or not, so that start and stop stay on that thread.
    void OnRequests(uint32_t requests) override;

    void StartRecording();
    void StopRecording();
    // The start/stop button and the hot key: a stop while recording; else a
    // start, or one that waits for a save under way (`startPending`).
    void ToggleRecording();
    // While recording, at most once a second: `results` rebuilt from the
    // collector's flat copy of the fold's profiles (the only step under its
    // lock, which the update thread never takes), finalized and sorted
    // outside it.
    void RefreshResults();

    // Hands the last recording to the save worker (`saver`). Render thread,
    // while stopped and not saving.
    void SaveRecording(const std::string& directory = ".");
    // Waits for a save under way, if any; the result of the last save (true
    // when there was none). Render thread.
    bool FinishSave();
    // Writes the last recording's results, timeline and clock reading with
    // WriteRecordingFiles (RecordingFiles.h), on the calling thread.
    bool WriteSavedRecording(const std::string& directory, const std::string& stamp);

    // Read when a recording starts or stops and by the window; written by the
    // window only while not recording (render thread; atomic for the tests'
    // other threads).
    std::atomic<int> traceMode{int(TraceMode::Routines)};

    // The finalized profiles that the window lists: largest total first, then
    // by name, then by thread id; and the records the collector had lost by
    // then. Render thread only.
    std::vector<DetailedScriptProfile> results;
    uint64_t resultsLost = 0;
    uint64_t lastRefreshTick = 0;

    // The recording's number (from 1), which the names table's entries carry:
    // stored (release) by the render thread at a start, after the collector
    // has let go of the last recording's fold and before the recording's bit
    // (UpdateRecordsWanted); loaded (acquire) by the update thread after the
    // bit, before it writes an entry of the table, which the last fold may
    // have read. (The update thread may have seen the bit still set from the
    // last recording.)
    std::atomic<uint32_t> recordingNumber{0};
    ThreadNames        names;      // filled by the update thread (ThreadNames)
    RecordingCollector collector;  // the fold; its worker's while a recording runs
    // The conversion of the recording's stream ticks: pairs taken at start,
    // at each refresh and at stop (render thread).
    StreamClock clock;

    // Stored by the render thread; read by the render thread and the script
    // fiber (and by tests' other threads). The update thread goes by the
    // recording's bit of UpdateRecordsWanted, set right after this is stored
    // true and cleared right before it is stored false: sequentially
    // consistent, so that an update that sees the bit appends its records
    // after the start's cursor was placed.
    std::atomic<bool> recording{false};
    // Stored at start by the render thread, stored or added by the script
    // fiber, read by the render thread.
    std::atomic<float> elapsedSeconds{0.0f};
    // Stored at start by the render thread, read by the script fiber.
    std::atomic<uint64_t> startTick{0};
    int32_t lastFrameCount = 0;  // script fiber only

    // "Record … frames": a recording stops by itself after this many game
    // frames (the overlay's gameFrameIndex), 0: when stopped. The window's
    // field (render thread), read at a start.
    int recordFrames = 0;
    // The running recording's limit: its recordingNumber in the high half and
    // the game frame index at which it ends in the low half; 0 for none.
    // Stored by the render thread at a start, before `recording`; read by the
    // script fiber (OnTick).
    std::atomic<uint64_t> frameLimit{0};
    // The recordingNumber whose frame limit the script fiber saw reached
    // (stored before it raises OverlayRequest_View); taken by the render
    // thread (OnRequests), which stops that recording if it still runs.
    std::atomic<uint32_t> frameLimitReached{0};

    // The filter box: the scripts whose name, or one of whose traces' texts,
    // holds its text; an unfolded script shown for its traces lists only
    // those (render thread).
    RecordFilter filter;

    // Which headers are unfolded, by script name (render thread).
    std::unordered_map<std::string, bool> openHeaders;

    // The "Flame Graph" window: the first unfolded script of a stopped
    // routine recording, its call tree built when that script or the
    // recording changes (render thread).
    bool                   showFlameGraph = false;
    CallTree               flameTree;
    FlameGraphView         flameView;
    uint32_t               flameThread = 0;
    uint32_t               flameRecording = 0;  // recordingNumber of the tree; 0: none

    // The names files of the scripts of `results` (RoutineNames.h): read by
    // ReadRoutineNames at a stop, looked at again by each frame's
    // RefreshRoutineNames (render thread).
    RoutineNamesCache routineNames;
    void ReadRoutineNames();

    // The unfolded rows (render thread): a script's routines listed flat, or
    // with "Call Tree: On" as its call tree (each routine under its caller)
    // once the recording has stopped; sorted by the column whose header was
    // clicked last, largest total first at first.
    bool       showCallTree = false;
    CallColumn sortColumn = CallColumn::Total;
    bool       sortDescending = true;
    // The call trees of the scripts unfolded in it, by thread id, built from
    // the fold's timeline and call stacks when first shown after a stop.
    std::unordered_map<uint32_t, CallTree> callTrees;
    uint32_t callTreesRecording = 0;  // the recordingNumber they belong to

    // Tests fold on their own thread (Collect), with no worker.
    bool foldOnWorker = true;
    bool hasRecording = false;   // a recording was stopped: there is something to save (render thread)
    bool startPending = false;  // Start pressed while saving: starts once saved (render thread)

    RecordingTime time = PlatformRecordingTime;
    // Stream ticks per second of the results shown: the clock's rate at the
    // last refresh or at the stop (render thread).
    int64_t frequency = 1;

    // The save worker; its `saving` is set while a save writes its files.
    // After `results` and the collector (whose fold holds the timeline), so
    // that it goes before them.
    RecordingSaver saver;

private:
    // The update observation's records, while they are wanted.
    void AskForUpdateBegin(rage::scrThread* thread, uint32_t wanted);
    void AppendUpdateEnd(rage::scrThread* thread, uint32_t wanted);
    void DrawFlameGraphWindow(ImVec2 at);
    void DrawResultsTable();
    void DrawTraceRows(const DetailedScriptProfile& profile, bool routines);
    void DrawCallTreeRows(const DetailedScriptProfile& profile, const CallTree& tree);
    const CallTree* CallTreeOf(const DetailedScriptProfile& profile);
    void StartFrameLimit(uint32_t number);
    void WatchFrameLimit();
    // The line under the trace choice: "Record … frames", the hot key, the
    // filter box.
    void DrawRecordingOptions(bool nowRecording);
    bool TraceMatchesFilter(const DetailedScriptProfile& profile, const DetailedScriptProfile::ScriptTrace& trace) const;
    bool AnyTraceMatchesFilter(const DetailedScriptProfile& profile) const;

    // The fold worker: one run per recording, woken by the start, that
    // collects every few milliseconds until the stop (or the unload) tells it
    // to end (FoldRun).
    Worker            foldWorker;
    std::atomic<bool> foldStop{false};  // render thread (stop) and loader's thread (unload) set; worker reads
    static void FoldRun(void* view);

    // The options ("Pause Game"), the game frame index, and the requests
    // raised for the render thread.
    OverlayContext& overlay;
};
