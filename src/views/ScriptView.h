// ScriptView: the script list ("Brackwater" window) with per-thread execution
// times and stack sizes, and thread control: pause and resume (updates vetoed
// on the game's update thread), kill, and starting a new script by name (both
// carried out on the script fiber). Shown from load.
//
// Threads that meet here:
//   update thread  ShouldRunThread, OnThreadUpdated: no lock while nothing is
//                  paused, no allocation once a thread's record exists
//   render thread  OnDraw: lists, refreshes the shown times, pauses, unpauses,
//                  asks for kills and starts
//   script fiber   OnTick: kills, starts (a step a tick, never waiting inside
//                  a tick), drops the paused ids of ended threads; the only
//                  caller of natives
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "components/Component.h"
#include "components/OverlayContext.h"
#include "platform/SpinLock.h"
#include "views/ThreadProfiles.h"

// GetTickCount64 milliseconds between two refreshes of the shown times.
inline constexpr uint64_t ProfileRefreshInterval = 3000;

// A requested script is tested for being loaded once a tick for at least
// this many GetTickCount64 milliseconds; a test that still says no after them
// releases the request and drops it. A game streams a large script from disc
// for seconds on a slow machine, so the bound is generous.
inline constexpr uint64_t ScriptLoadTimeLimit = 30000;

inline constexpr size_t NewScriptNameSize = 64;

class ScriptView : public Component
{
public:
    // The overlay gives the plug-in's own file name (its thread is drawn apart).
    explicit ScriptView(const OverlayContext& overlay);
    ~ScriptView() override;

    bool ShouldRunThread(rage::scrThread* thread) override;
    void OnThreadUpdated(rage::scrThread* thread, int64_t elapsedTicks) override;
    void OnDraw() override;
    void OnTick() override;

    // The paused ids, under pausedLock. Render thread (and the update thread
    // through ShouldRunThread, the script fiber through UnpauseThread for an
    // ended thread).
    bool IsThreadPaused(uint32_t threadId);
    void PauseThread(uint32_t threadId);    // appends; the caller offers only unpaused ids
    void UnpauseThread(uint32_t threadId);  // erases the first occurrence; an absent id changes nothing

    // Render thread: turns what the record gathered into the shown
    // milliseconds under the current rule and clears it, in one exchange; an
    // update gathered under the other rule shows 0.
    void RefreshProfile(ThreadProfile& profile);

    // The current rule. Written by the window's "Profile Type" button (render
    // thread), read by OnThreadUpdated (update thread) and the refresh (render
    // thread); relaxed. A switch needs no reset: each record's word says the
    // rule it was gathered under, and the next update starts it afresh.
    std::atomic<ProfileType> profileType{ProfileType::HighestTime};
    ThreadProfileTable profiles;
    // Ids whose updates are vetoed, in the order they were paused. Guarded by
    // pausedLock; the render thread changes it, the script fiber drops the ids
    // of ended threads, the update thread reads it.
    std::vector<uint32_t> pausedThreadIds;
    SpinLock              pausedLock;
    // pausedThreadIds.size(), stored under pausedLock (release) after every
    // change; the update thread reads it (acquire) and takes the lock only
    // when it is not 0.
    std::atomic<uint32_t> pausedCount{0};
    // Id of the thread to kill at the next tick; 0: none. Render thread sets
    // it (exchange) only while it is 0 or already this id; script fiber reads
    // it and clears the id it acted on (compare-exchange).
    std::atomic<uint32_t> pendingKillThreadId{0};

    // Render thread only.
    bool showExecutionTimes = false;
    bool showStackSizes = false;
    // The "New Script" window is shown. Render thread; the script fiber clears
    // it again after a start, hence atomic (relaxed).
    std::atomic<bool> newScriptWindowOpen{false};
    // The typed script; the render thread writes them while no start is
    // requested, the script fiber reads and clears them while one is.
    char    newScriptName[NewScriptNameSize] = {};
    int32_t newScriptStackSize = 0;
    // The hand-off of a start: render thread sets it (release) once the name
    // and stack size are final; script fiber reads it (acquire), and clears it
    // (release) after clearing the fields.
    std::atomic<bool> startScriptRequested{false};
    // Render thread only: the id of the thread whose row the user clicked (0:
    // none), whose row is found anew each frame and which is cleared once no
    // thread of the table has it; and when the shown times are next refreshed
    // (GetTickCount64 milliseconds).
    uint32_t selectedThreadId = 0;
    uint64_t nextRefreshTick = 0;

    // Script fiber only: a load was requested for the requested script, and
    // the GetTickCount64 time from which a loaded test that says no gives up
    // (the request's time plus ScriptLoadTimeLimit).
    bool     scriptLoadRequested = false;
    uint64_t scriptLoadGiveUpTick = 0;

private:
    // OnThreadUpdated's two halves (update thread): the time added to a
    // record, and a thread's first update, which makes its record.
    void AddUpdateTime(ThreadProfile& profile, int64_t elapsedTicks);
    void AddFirstUpdateTime(uint32_t threadId, int64_t elapsedTicks);
    void DrawThreadTable();
    void DrawButtons();
    void DrawNewScriptWindow();
    void KillPendingThread();
    void StartRequestedScript();
    void FinishStart();
    void DropPausedIdsOfEndedThreads();
    std::vector<uint32_t> pausedSnapshot;  // script fiber only
    const OverlayContext& overlay;
};

// True when the thread name (UTF-8) is the plug-in's own file name
// (OverlayContext::moduleFileName) in any letter case: the script host names
// the plug-in's thread after its file. A name that is not valid UTF-8 is not.
bool IsOwnThreadName(const char* name, const wchar_t* moduleFileName);
