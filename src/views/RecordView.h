// RecordView: recordings of what the game's script threads do over a stretch of
// time that the user starts and stops ("Record View" window), per stop location
// (WAIT calls) or per routine. Hidden from load. It is the routine tracer's
// receiver while it records routines. The recording model (profiles, traces,
// timeline) is in Recording.h, the saved files in RecordingFiles.h.
//
// Threads:
//   render thread  OnDraw, and through it StartRecording, StopRecording,
//                  RefreshResults and SaveRecording; alone changes `results`,
//                  `lastRefreshTick` and the flat copies, alone writes
//                  `traceMode`
//   update thread  ShouldRunThread, OnThreadUpdated, OnRoutineEvent: fill
//                  `profiles` and the timeline under `profilesMutex`
//   save worker    `saver` (RecordingFiles.h) writes the saved files from
//                  `results` and the timeline, which nothing changes while it
//                  runs (a start waits for it)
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
#include <unordered_map>
#include <vector>

#include "Lib/scrThread.h"
#include "Memory/ScriptRoutineTracer.h"
#include "components/Component.h"
#include "components/OverlayContext.h"
#include "platform/SpinLock.h"
#include "views/Recording.h"
#include "views/RecordingFiles.h"

class RecordView : public Component, public ScriptRoutineTracer
{
public:
    // The overlay's options decide the recording clock ("Pause Game").
    explicit RecordView(const OverlayContext& overlay);
    ~RecordView() override;  // StopRecordingSaver: a save in progress writes its files

    bool ShouldRunThread(rage::scrThread* thread) override;
    void OnThreadUpdated(rage::scrThread* thread, int64_t elapsedTicks) override;
    void OnDraw() override;
    void OnTick() override;
    // Only called while registered with the tracer, which happens only while a
    // routine recording runs.
    void OnRoutineEvent(uint32_t threadId, int32_t event, uint32_t value) override;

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

    // Hands the last recording to the save worker (`saver`). Render thread,
    // while stopped and not saving.
    void SaveRecording(const std::string& directory = ".");
    // Waits for a save under way, if any; the result of the last save (true
    // when there was none). Render thread.
    bool FinishSave();
    // Writes the last recording's results, timeline and clock reading with
    // WriteRecordingFiles (RecordingFiles.h), on the calling thread.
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
    // all belong to one thread, so a routine event finds its profile by the
    // id alone (under profilesMutex).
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
    bool startPending = false;  // Start pressed while saving: starts once saved (render thread)

    RecordingTime time = PlatformRecordingTime;
    int64_t frequency;  // of time.counter, read once at construction

    // The save worker; its `saving` is set while a save writes its files.
    // After `results` and `timeline`, so that it goes before them.
    RecordingSaver saver;

private:
    // The profile of the thread with this id, created if needed
    // (profilesMutex held): the last one looked up when the id matches, else
    // from the map. Only a new profile reads the thread's name (and whether
    // it is a hosted thread's): from `thread`, or, for a routine event, which
    // has only the id, from the thread that the game's table holds under the
    // id: null when none does.
    DetailedScriptProfile* ProfileOf(uint32_t id, rage::scrThread* thread)
    {
        if (lastProfile && lastProfileId == id)
            return lastProfile;
        return LookUpProfile(id, thread);
    }
    DetailedScriptProfile* LookUpProfile(uint32_t id, rage::scrThread* thread);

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

    const OverlayContext& overlay;
};
