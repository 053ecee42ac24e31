// FrameTimeline: one kept game frame (CapturedFrame.h) as a timeline, the
// "Frame Timeline" window.
//
// The model (BuildFrameTimeline) folds the frame's records with the Record
// View's fold (RecordingFold, Routines mode) and lays its results out per
// script thread: one row per thread that ran in the frame, largest time
// first; in each row the thread's updates as bars (level 0) and its routine
// calls nested under them, a call at depth d on level d + 1, each with its
// duration (Enter to Leave), running time (the part of that in updates) and
// self time (running time less that of the calls it made). Calls still open
// at the frame's end, and an update still running there (a cut frame), are
// drawn to the frame's end, their times counted up to their thread's last
// record. Calls open at the frame's start (CapturedFrame::openAtStart) are
// taken as entered at their thread's first update Begin in the frame (the
// update resumes them; a hosted thread's first record), nested as they were,
// so that the frame's calls nest under them. The frame spans its first record
// to its last.
//
// A call runs while its thread is in an update (a hosted thread's always):
// one that waits (its update ended, the call stays open until a later one)
// is drawn solid only where it ran, clipped to its thread's updates, and as
// a thin line where it waited; the layout gives each box these running
// stretches.
//
// The view (TimelineView) is the visible stretch of the frame: the wheel
// zooms at the cursor, dragging pans. ZoomTimeline, PanTimeline, the layout
// into boxes (LayOutFrameTimeline) and the hit test (TimelineBoxAt) are pure
// functions; DrawFrameTimelineWindow draws with Dear ImGui (render thread;
// FrameTimelineWindow.cpp, so that the model links without Dear ImGui).
//
// "Save Frame" writes the frame through the saved recording's writers
// (RecordingFiles.h) as brackwater-frame-<frame>-<stamp>.json, .csv and
// .speedscope.json, on the window's own save worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>

#include "views/CapturedFrame.h"
#include "views/Recording.h"
#include "views/RecordingFiles.h"
#include "views/RoutineNames.h"

// ---- The model ------------------------------------------------------------------

// An update of a row's thread, or one of its routine calls.
struct TimelineZone
{
    uint64_t begin, end;  // stream ticks: the update's Begin and End, the call's Enter and Leave
    uint64_t runTicks;    // a call: the part of begin..end its thread was in updates; an update: end - begin
    uint64_t selfTicks;   // a call: runTicks less its callees'; an update: runTicks
    uint32_t key;         // a call: its routine; an update: where it stopped (instruction pointer)
    uint16_t level;       // 0: an update; a call: its depth + 1
    bool     routine;
    bool     open;        // open (running) at the frame's end: `end` is the frame's end
    bool     entered = false;  // a call entered before the frame: `begin` is its thread's first update in it
};

struct TimelineRow
{
    uint32_t    threadId = 0;
    std::string name;              // the script's name as the Frame View saw it; "" when unknown
    bool        hosted = false;    // the script host's thread: its calls run between its updates too
    uint64_t    updateTicks = 0;   // its updates' time in the frame
    uint16_t    levels = 0;        // levels in use: 1 + the deepest call's depth + 1
    // By level, then by begin: the zones of one level do not overlap.
    std::vector<TimelineZone> zones;
    std::vector<uint32_t>     levelStart;  // index of each level's first zone; levels + 1 entries
};

struct FrameTimeline
{
    uint32_t frame = 0;
    int64_t  scriptTicks = 0;  // the Frame View's script time of the frame, performance-counter ticks
    uint64_t begin = 0, end = 0;  // stream ticks: the frame's first and last record
    int64_t  ticksPerSecond = 1;  // of the stream's clock
    uint64_t missing = 0;         // records of the frame that were not kept (a cut frame)
    std::vector<TimelineRow> rows;

    // What a save writes: the fold's finalized profiles (largest first) and
    // timeline, both as the Record View's saved files take them.
    std::vector<DetailedScriptProfile> results;
    RecordingTimeline                  timeline;

    bool Cut() const { return missing != 0; }
    uint64_t Ticks() const { return end > begin ? end - begin : 1; }
};

// The timeline of a kept frame.
void BuildFrameTimeline(const CapturedFrame& frame, FrameTimeline& out);

// ---- The view -------------------------------------------------------------------

// Each notch of the wheel shows this much less (or, backwards, more) of the frame.
inline constexpr double TimelineZoomStep = 1.25;
// The narrowest stretch the width can show.
inline constexpr double TimelineMinSpanSeconds = 1e-6;
// Zones narrower than this many pixels, next to each other, are drawn (and
// hovered) as one box.
inline constexpr float MinZoneWidth = 2.0f;

// The visible stretch: `from` ticks after the frame's begin, `span` ticks
// across the width. A span of 0 is not yet set: the whole frame.
struct TimelineView
{
    double from = 0;
    double span = 0;
};

// The whole frame.
TimelineView FitTimeline(const FrameTimeline& timeline);
// The wheel turned by `wheel` notches (forward: zoom in) with the cursor `x`
// pixels from the left of `width`: the time under the cursor stays under it.
// The span stays between the narrowest and the whole frame, the stretch
// within the frame.
TimelineView ZoomTimeline(const FrameTimeline& timeline, TimelineView view, float x, float width, float wheel);
// A drag of `dx` pixels to the right: the frame moves with the mouse.
TimelineView PanTimeline(const FrameTimeline& timeline, TimelineView view, float dx, float width);

// The heights of the drawing, in pixels.
struct TimelineMetrics
{
    float header = 18.0f;  // a row's name line
    float zone = 18.0f;    // one level
    float gap = 6.0f;      // below a row
};

// A zone (or several narrow ones together) where the layout put it.
struct TimelineBox
{
    float    x0, x1;   // pixels from the left edge
    uint32_t row;
    uint16_t level;
    uint32_t zone;     // index in the row's zones; of merged ones, the first
    uint32_t merged;   // 1, or the number of zones drawn as this box
    uint64_t ticks;    // the zone's duration, or the merged zones' summed
    // Where its thread ran it: the layout's runs[run .. run + runs), by x,
    // within x0..x1. An update, a merged box (each of its zones narrower than
    // MinZoneWidth) and a call that never waited: one, the whole box. A call
    // that waited: its stretches inside its thread's updates, each at least a
    // pixel wide (none when it waited all through the view).
    uint32_t run = 0, runs = 0;
};

// A stretch of a box where its thread ran it, in pixels from the left edge.
struct TimelineRun
{
    float x0, x1;
};

struct TimelineLayout
{
    std::vector<TimelineBox> boxes;   // by row, level, then x
    std::vector<TimelineRun> runs;    // the boxes' running stretches
    std::vector<float>       rowTop;  // each row's top; rows + 1 entries (the last: the height)
};

// The visible zones of every row across `width` pixels.
void LayOutFrameTimeline(const FrameTimeline& timeline, const TimelineView& view, float width,
                         const TimelineMetrics& metrics, TimelineLayout& layout);
// The box under a point (pixels from the drawing's top left); -1 for none.
int TimelineBoxAt(const TimelineLayout& layout, const TimelineMetrics& metrics, float x, float y);
// Where a box is drawn, from the drawing's top left.
void TimelineBoxRect(const TimelineLayout& layout, const TimelineMetrics& metrics, const TimelineBox& box,
                     ImVec2* min, ImVec2* max);

// The time axis' step in milliseconds: 1, 2 or 5 times a power of ten, the
// smallest that leaves `minPixels` between two marks.
double TimelineAxisStep(double spanMs, float width, float minPixels);

// ---- Text -----------------------------------------------------------------------

// Stream ticks at `ticksPerSecond` as milliseconds.
double TimelineMs(uint64_t ticks, int64_t ticksPerSecond);
// "12.5 ms": milliseconds as a stream writes a number by default.
std::string MillisecondsText(double milliseconds);
// A row's name: the script's, or "thread <id>".
std::string TimelineRowName(const TimelineRow& row);
// A zone's label: "update", or the routine's name (its key, "0x1A2B",
// without a name or a table).
std::string TimelineZoneLabel(const TimelineZone& zone, const RoutineNameTable* names);
// What hovering a box shows: the routine's name with its key beside it, its
// duration, its running time when it waited, its self time, and whether it
// was open at the frame's end; an update's duration; for merged zones their
// number and time. Lines without a line end after the last.
std::string TimelineTooltip(const FrameTimeline& timeline, const TimelineBox& box, const RoutineNameTable* names);
// The window's headline: "Frame 1234: 52.1 ms of script time" (scriptTicks
// at `counterFrequency`).
std::string TimelineHeadline(const FrameTimeline& timeline, int64_t counterFrequency);
// A cut frame's note, "Cut: 1234 events not kept"; empty for a whole frame.
std::string TimelineCutNote(const FrameTimeline& timeline);

// ---- The window -----------------------------------------------------------------

// The window's first place and size: right of the Frame View, below the
// Components window, within the display.
ImVec2 FrameTimelineWindowPos();
ImVec2 FrameTimelineWindowSize(ImVec2 display);

// The window's state on the render thread, kept between frames.
struct FrameTimelineWindow
{
    // The shown frame; shared with a save under way, which keeps it unchanged.
    std::shared_ptr<const FrameTimeline> shown;
    // Read when a frame is shown (LoadRoutineNames), looked at again while
    // the window is drawn (RefreshRoutineNames).
    RoutineNamesCache names;
    TimelineView      view;
    TimelineMetrics   metrics;
    TimelineLayout    layout;
    int               hovered = -1;  // the box under the mouse in the last frame
    ImVec2            canvasMin{0, 0};  // where the last frame drew the rows, on the screen
    std::string       directory = ".";  // where "Save Frame" writes
    RecordingSaver    saver;
};

// Shows `frame` in the window: the model built, the names of its scripts
// read, the view on the whole frame. Render thread.
void ShowFrameTimeline(FrameTimelineWindow& window, const CapturedFrame& frame, uint64_t nowMs);
// Draws the "Frame Timeline" window when a frame is shown; `open` is its
// close button. Render thread.
void DrawFrameTimelineWindow(FrameTimelineWindow& window, int64_t counterFrequency, uint64_t nowMs,
                             bool* open = nullptr);
// Hands the shown frame to the window's save worker: files named after its
// frame number and `stamp` (YYYYMMDD-HHMMSS). False while a save is under way
// or no frame is shown.
bool SaveShownFrame(FrameTimelineWindow& window, const std::string& stamp);
