// FrameView: the "Frame View" window, script time per game frame. Hidden from
// load; it collects from load whether shown or not, so that a user who opens it
// after a hitch still finds the frame.
//
// Threads:
//   update thread  OnThreadUpdated: each update's ticks into the frame ring
//                  (FrameRing.h: one writer, no lock, no allocation)
//   render thread  OnDraw and everything else here: copies the closed frames
//                  it has not seen yet out of the ring, refreshes the
//                  statistics (FrameStatistics.h) at most four times a second,
//                  and draws the window, and beside it the selected worst
//                  frame's "Frame Timeline" (FrameTimeline.h); switches the
//                  spike capture on and off
//   save worker    the timeline's (RecordingFiles.h): writes a saved frame
//   capture worker the spike capture's (SpikeCapture.h), while "Capture
//                  spikes" is on: keeps the worst frames' event-stream records
//
// What is shown: the last FrameHistory frames (the graph and the per-thread
// table), and the ring's worst frames since the last "Reset", with their
// threads' names; the plug-in's own cost, the capture's with it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "components/Component.h"
#include "components/OverlayContext.h"
#include "views/FrameRing.h"
#include "views/FrameStatistics.h"
#include "views/FrameTimeline.h"
#include "views/SpikeCapture.h"

inline constexpr uint64_t StatisticsIntervalMs = 250;
inline constexpr double   FrameBudgetMs = 1000.0 / 60.0;

// The colour of a thread's swatch: one of a fixed palette, chosen by the
// FNV-1a hash of its name, so the same script has the same colour everywhere.
// As 0xRRGGBB.
uint32_t ThreadColour(const char* name);

// ---- The view --------------------------------------------------------------------------

class FrameView : public Component
{
public:
    enum class ThreadColumn
    {
        Name,
        Average,
        Maximum,
        P95
    };

    // The overlay gives the game frame index and the plug-in's own costs (the
    // update detour's, the overlay frame's).
    explicit FrameView(const OverlayContext& overlay);

    void OnThreadUpdated(rage::scrThread* thread, int64_t elapsedTicks) override;
    void OnDraw() override;

    // Render thread: copies the frames closed since the last call.
    void CatchUp();
    // Render thread: recomputes the figures, the worst frames and the table
    // (OnDraw does it at most every StatisticsIntervalMs).
    void Refresh();

    // Render thread: the spike capture's copy of frame `frame`, when it keeps
    // that frame (a worst frame closed while "Capture spikes" was on). A kept
    // frame never changes; HasCapturedFrame asks without the copy.
    bool CapturedFrameOf(uint32_t frame, CapturedFrame& out);
    bool HasCapturedFrame(uint32_t frame);

    FrameRing ring;
    // "Capture spikes", off at load. After the ring, which it reads: it goes
    // first (its worker ended, its receiver out of the tracer's list).
    SpikeCapture capture{ring};
    const char* captureStartFailure = nullptr;  // why the last switch-on failed (SpikeCapture::Start), or null

    // ---- Render thread's state ----
    std::vector<FrameRecord> history;  // by frame % FrameHistory
    bool     haveFrames = false;
    uint32_t newestFrame = 0;
    uint32_t framesHeld = 0;  // frames of history in use, up to FrameHistory

    FrameTotals                   totals;
    std::vector<ThreadStatistics> threads;
    ThreadColumn                  sortColumn = ThreadColumn::Average;
    bool                          sortDescending = true;
    WorstFrame                    worst[WorstFrameCount];
    uint32_t                      worstCount = 0;
    double                        updateOverheadMs = 0;  // per frame, averaged over the history
    double                        renderOverheadMs = 0;  // per overlay frame
    // The capture's cost per frame closed while it was on, over the last
    // refresh's interval (kept from the one before when no frame closed):
    // the stream records of a frame and the capture worker's time.
    double                        captureEventsPerFrame = 0;
    double                        captureWorkerMs = 0;

    // The frame whose threads are listed: a worst frame (by index), or a frame
    // of the graph (by number) while it is still held.
    int      selectedWorst = -1;
    bool     selectedInGraph = false;
    uint32_t selectedFrame = 0;

    // The selected frame's threads as last drawn, largest first ("other" last).
    struct BreakdownRow
    {
        uint32_t    threadId;  // 0 for "other"
        std::string name;
        int64_t     ticks;
    };
    std::vector<BreakdownRow> breakdown;

    // The "Frame Timeline" window beside this one: the selected worst frame's
    // records, while the capture keeps that frame. Opened by a click on a
    // worst frame, closed by its close button or when no worst frame is
    // selected any more.
    FrameTimelineWindow timeline;
    bool timelineOpen = false;

    void SortThreads();

private:
    const char* NameOf(uint32_t threadId);
    void DrawGraph();
    void DrawWorstFrames();
    void DrawBreakdown();
    void DrawThreadTable();
    void DrawOverhead();
    void DrawTimeline();
    void DrawCaptureSwitch();
    void RefreshCaptureCost();

    std::unordered_map<uint32_t, std::string> names;  // render thread's, by id
    uint64_t lastRefreshMs = 0;
    bool     refreshed = false;
    int64_t  overlaySum = 0;
    uint32_t overlayFrames = 0;
    uint64_t captureFramesSeen = 0;  // the capture's figures at the last refresh
    uint64_t captureRecordsSeen = 0;
    int64_t  captureTicksSeen = 0;

    const OverlayContext& overlay;
};
