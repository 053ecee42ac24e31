// FrameTimeline: a kept frame's records as rows of nested zones (updates,
// calls with their run and self time, calls open at the frame's end, a cut
// frame, several threads, a hosted thread), the view's zoom, pan, layout
// and hit test, the texts, the window drawn headless with its tooltip, and
// the saved frame read back by Python and speedscope's event check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/ImGuiHarness.h"
#include "support/LogFile.h"
#include "support/RecordFeed.h"
#include "support/SavedFileReaders.h"
#include "support/TempDir.h"
#include "views/FlameGraph.h"
#include "views/FrameTimeline.h"

namespace
{
constexpr StreamEvent Begin = StreamEvent::UpdateBegin, End = StreamEvent::UpdateEnd, Enter = StreamEvent::RoutineEnter,
                      Leave = StreamEvent::RoutineLeave;
constexpr uint32_t Spike = 7, Busy = 9, Host = 3;
constexpr uint32_t A = 0x1A40, B = 0x1B00, C = 0x1C00, D = 0x1D00;

CapturedFrame Frame(const RecordList& list, std::vector<CapturedThreadName> names = {}, int64_t ticksPerSecond = 1000)
{
    CapturedFrame frame;
    frame.frame = 1234;
    frame.scriptTicks = 520;
    frame.from = 100;
    frame.to = 100 + list.records.size();
    frame.records = list.records;
    frame.ticksPerSecond = ticksPerSecond;
    frame.names = std::move(names);
    return frame;
}

// Every row, then its zones level by level: "L<level> <begin>-<end> <label>
// run <ticks> self <ticks>", " entered" when entered before the frame, " open"
// when open at its end; times from the frame's begin.
std::string Rows(const FrameTimeline& t)
{
    std::string out;
    for (const TimelineRow& row : t.rows)
    {
        out += TimelineRowName(row) + ": " + std::to_string(row.updateTicks) + "\n";
        for (uint16_t level = 0; level < row.levels; level++)
            for (uint32_t z = row.levelStart[level]; z < row.levelStart[level + 1]; z++)
            {
                const TimelineZone& zone = row.zones[z];
                EXPECT_EQ(zone.level, level);
                out += " L" + std::to_string(zone.level) + " " + std::to_string(zone.begin - t.begin) + "-" +
                       std::to_string(zone.end - t.begin) + " " + TimelineZoneLabel(zone, nullptr) + " run " +
                       std::to_string(zone.runTicks) + " self " + std::to_string(zone.selfTicks) +
                       (zone.entered ? " entered" : "") + (zone.open ? " open" : "") + "\n";
            }
    }
    return out;
}

FrameTimeline Build(const CapturedFrame& frame)
{
    FrameTimeline t;
    BuildFrameTimeline(frame, t);
    return t;
}

// lag_spike: A (90: B 50, C 10, self 30) in its update; busy_worker: D in
// its update, after it. The stream's clock begins at 5000.
RecordList TwoThreads()
{
    RecordList list;
    list.now = 5000;
    list.Put(Begin, Spike, 0)
        .Put(Enter, Spike, A, 10).Put(Enter, Spike, B, 10).Put(Leave, Spike, 0, 50)
        .Put(Enter, Spike, C, 10).Put(Leave, Spike, 0, 10).Put(Leave, Spike, 0, 10)
        .Put(End, Spike, 0x1A4C, 10)
        .Put(Begin, Busy, 0, 10).Put(Enter, Busy, D, 10).Put(Leave, Busy, 0, 10).Put(End, Busy, 0x1D10, 10);
    return list;
}
}

TEST(FrameTimelineModel, RowsPerThreadLargestFirstWithNestedCallsAndSelfTimes)
{
    // Listed busy_worker first: the rows go by time, not by order met.
    const FrameTimeline t = Build(Frame(TwoThreads(), {{Busy, "busy_worker"}, {Spike, "lag_spike"}}));
    EXPECT_EQ(t.frame, 1234u);
    EXPECT_EQ(t.Ticks(), 150u);
    EXPECT_FALSE(t.Cut());
    EXPECT_EQ(Rows(t),
              "lag_spike: 110\n"
              " L0 0-110 update run 110 self 110\n"
              " L1 10-100 0x1A40 run 90 self 30\n"
              " L2 20-70 0x1B00 run 50 self 50\n"
              " L2 80-90 0x1C00 run 10 self 10\n"
              "busy_worker: 30\n"
              " L0 120-150 update run 30 self 30\n"
              " L1 130-140 0x1D00 run 10 self 10\n");
    // What a save writes: the fold's profiles, largest first, and its timeline.
    ASSERT_EQ(t.results.size(), 2u);
    EXPECT_EQ(t.results[0].name, "lag_spike");
    EXPECT_FALSE(t.results[0].incomplete);
    EXPECT_EQ(t.timeline.count, 6u);
    EXPECT_EQ(t.timeline.startTime, 5000u);
    EXPECT_EQ(t.timeline.stopTime, 5150u);
}

// A call entered in an earlier frame (its Leave here is not the frame's
// call) is left out; calls entered in the frame and not left by its end
// reach the frame's end, their time counted while their thread ran; a
// thread without a name is "thread <id>".
TEST(FrameTimelineModel, CallsOpenAtTheFrameEndReachIt)
{
    RecordList list;
    list.Put(Begin, Spike, 0)
        .Put(Leave, Spike, 0, 5)
        .Put(Enter, Spike, A, 5).Put(Enter, Spike, B, 10).Put(Enter, Spike, C, 10).Put(Leave, Spike, 0, 10)
        .Put(End, Spike, 0x1B08, 10)  // waits inside B
        .Put(Begin, Busy, 0, 10).Put(End, Busy, 0x10, 50);
    const FrameTimeline t = Build(Frame(list, {{Busy, "busy_worker"}}));
    // Equal times: by thread id.
    EXPECT_EQ(Rows(t),
              "thread 7: 50\n"
              " L0 0-50 update run 50 self 50\n"
              " L1 10-110 0x1A40 run 40 self 10 open\n"
              " L2 20-110 0x1B00 run 30 self 20 open\n"
              " L3 30-40 0x1C00 run 10 self 10\n"
              "busy_worker: 50\n"
              " L0 60-110 update run 50 self 50\n");
}

// Calls open at the frame's start are entered at their thread's first update
// Begin in it (a hosted thread's first record), nested as they were: the
// frame's calls, and the Leaves of those, fall under them. A frame whose
// first records are missing is as without them.
TEST(FrameTimelineModel, CallsOpenAtTheFrameStartTakeItsCallsUnderThem)
{
    constexpr uint32_t M = 0x10, W = 0x30;
    RecordList list;
    list.Put(Begin, Spike, 0)
        .Put(Leave, Spike, 0, 5)  // W returns
        .Put(Enter, Spike, A, 5).Put(Leave, Spike, 0, 10).Put(Enter, Spike, B, 10)
        .Put(End, Spike, 0x1B08, 10)  // waits inside B
        .Put(Enter, Host, A, 5).Put(Leave, Host, 0, 5).Put(Leave, Host, 0, 5)  // under D, then D returns
        .Put(Begin, Busy, 0, 5).Put(Leave, Busy, 0, 20).Put(End, Busy, 0x10, 10);
    CapturedFrame frame = Frame(list, {{Host, "control_thread"}});
    frame.openAtStart = {{Spike, {M, W}}, {Host, {C, D}}, {42, {A}}};
    EXPECT_EQ(Rows(Build(frame)),
              "thread 7: 40\n"
              " L0 0-40 update run 40 self 40\n"
              " L1 0-90 0x10 run 40 self 15 entered open\n"
              " L2 0-5 0x30 run 5 self 5 entered\n"
              " L2 10-20 0x1A40 run 10 self 10\n"
              " L2 30-90 0x1B00 run 10 self 10 open\n"
              "thread 9: 30\n"
              " L0 60-90 update run 30 self 30\n"
              "control_thread: 0\n"
              " L1 45-90 0x1C00 run 10 self 0 entered open\n"
              " L2 45-55 0x1D00 run 10 self 5 entered\n"
              " L3 45-50 0x1A40 run 5 self 5\n");
    frame.missing = frame.missingAtStart = 1;
    for (const TimelineRow& row : Build(frame).rows)
        for (const TimelineZone& zone : row.zones)
            EXPECT_FALSE(zone.entered) << TimelineRowName(row) << " " << zone.key;
}

// Cut frames: a prefix kept (the update still running at the cut, reaching
// the last kept record with its open calls), and a frame whose first records
// are missing (its first update counted from the first kept record). Their
// threads may have lost records: incomplete in the saved profiles.
TEST(FrameTimelineModel, CutFramesSaySoAndShowWhatWasKept)
{
    RecordList prefix;
    prefix.Put(Begin, Spike, 0).Put(Enter, Spike, A, 10).Put(Enter, Spike, B, 10).Put(Leave, Spike, 0, 30);
    CapturedFrame frame = Frame(prefix, {{Spike, "lag_spike"}});
    frame.missing = 1234;
    FrameTimeline t = Build(frame);
    EXPECT_TRUE(t.Cut());
    EXPECT_EQ(TimelineCutNote(t), "Cut: 1234 events not kept");
    EXPECT_EQ(Rows(t),
              "lag_spike: 50\n"
              " L0 0-50 update run 50 self 50 open\n"
              " L1 10-50 0x1A40 run 40 self 10 open\n"
              " L2 20-50 0x1B00 run 30 self 30\n");
    ASSERT_EQ(t.results.size(), 1u);
    EXPECT_TRUE(t.results[0].incomplete);

    RecordList later;
    later.now = 20;
    later.Put(Enter, Spike, B, 0).Put(Leave, Spike, 0, 30).Put(Leave, Spike, 0, 10).Put(End, Spike, 0x10, 10);
    frame = Frame(later, {{Spike, "lag_spike"}});
    frame.missing = frame.missingAtStart = 3;
    t = Build(frame);
    EXPECT_EQ(Rows(t),
              "lag_spike: 50\n"
              " L0 0-50 update run 50 self 50\n"
              " L1 0-30 0x1B00 run 30 self 30\n");
    EXPECT_TRUE(t.results[0].incomplete);

    EXPECT_EQ(TimelineCutNote(Build(Frame(TwoThreads()))), "");
}

// The script host's thread runs its calls between its updates: a call of
// it is not taken for an update whose Begin was lost; a lone Begin (an
// update another view vetoed) makes no row.
TEST(FrameTimelineModel, HostedThreadsCallsAndVetoedUpdates)
{
    RecordList list;
    list.Put(Enter, Host, A, 0).Put(Leave, Host, 0, 20)
        .Put(Begin, Busy, 0, 10)
        .Put(Begin, Spike, 0, 10).Put(Enter, Spike, C, 10).Put(Leave, Spike, 0, 10).Put(End, Spike, 0x10, 10);
    const FrameTimeline t = Build(Frame(list, {{Host, "control_thread"}, {Busy, "busy_worker"}}));
    EXPECT_EQ(Rows(t),
              "thread 7: 30\n"
              " L0 40-70 update run 30 self 30\n"
              " L1 50-60 0x1C00 run 10 self 10\n"
              "control_thread: 0\n"
              " L1 0-20 0x1A40 run 20 self 20\n");
}

// ---- The view -------------------------------------------------------------------

namespace
{
// A frame of 1000 ticks at a million a second (the narrowest span: 1 tick).
FrameTimeline Thousand()
{
    RecordList list;
    list.Put(Begin, Spike, 0).Put(End, Spike, 0, 1000);
    return Build(Frame(list, {}, 1000000));
}
}

TEST(FrameTimelineView, WheelZoomsAtTheCursorAndDraggingPans)
{
    const FrameTimeline t = Thousand();
    struct Case
    {
        const char* what;
        TimelineView view;
        bool zoom;        // else a pan of `amount` pixels
        float x, amount;  // cursor; wheel notches or pixels
        TimelineView expected;
    };
    const Case cases[] = {
        {"in at the middle", {0, 1000}, true, 500, 1, {100, 800}},
        {"in at the left edge", {0, 1000}, true, 0, 1, {0, 800}},
        {"in at a quarter", {200, 400}, true, 250, 2, {236, 256}},
        {"out past the whole frame", {100, 800}, true, 500, -5, {0, 1000}},
        {"not yet set: the whole frame", {0, 0}, true, 500, 1, {100, 800}},
        {"in far: the narrowest span", {0, 1000}, true, 300, 100, {299.7, 1}},
        {"out at the right: kept inside", {600, 400}, true, 1000, -2, {375, 625}},
        {"pan right", {250, 500}, false, 0, 100, {200, 500}},
        {"pan left", {250, 500}, false, 0, -100, {300, 500}},
        {"pan past the begin", {250, 500}, false, 0, 900, {0, 500}},
        {"pan past the end", {250, 500}, false, 0, -900, {500, 500}},
    };
    for (const Case& c : cases)
    {
        const TimelineView v = c.zoom ? ZoomTimeline(t, c.view, c.x, 1000, c.amount)
                                      : PanTimeline(t, c.view, c.amount, 1000);
        EXPECT_NEAR(v.from, c.expected.from, 1e-6) << c.what;
        EXPECT_NEAR(v.span, c.expected.span, 1e-6) << c.what;
    }
}

TEST(FrameTimelineView, AxisStepIsOneTwoOrFiveTimesAPowerOfTen)
{
    struct Case
    {
        double spanMs;
        float  width;
        double step;
    };
    const Case cases[] = {{100, 1000, 10}, {1, 1000, 0.1}, {52, 700, 10}, {250, 755, 50}, {0.003, 900, 0.0005},
                          {20, 900, 2}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(TimelineAxisStep(c.spanMs, c.width, 90), c.step) << c.spanMs << " ms on " << c.width;
}

namespace
{
// The label of the box under a point, "-" for none.
std::string At(const FrameTimeline& t, const TimelineLayout& layout, const TimelineMetrics& m, float x, float y)
{
    const int box = TimelineBoxAt(layout, m, x, y);
    if (box < 0)
        return "-";
    const TimelineBox& b = layout.boxes[size_t(box)];
    const TimelineZone& zone = t.rows[b.row].zones[b.zone];
    return TimelineZoneLabel(zone, nullptr) + (b.merged > 1 ? " +" + std::to_string(b.merged - 1) : "");
}
}

// Two rows of 10 + levels x 10 + 5 pixels (lag_spike: 0..45, busy_worker:
// 45..80), 150 ticks across 150 pixels.
TEST(FrameTimelineView, HoverFindsTheZoneUnderThePoint)
{
    const FrameTimeline t = Build(Frame(TwoThreads()));
    const TimelineMetrics m{10, 10, 5};
    TimelineLayout layout;
    LayOutFrameTimeline(t, FitTimeline(t), 150, m, layout);
    ASSERT_EQ(layout.rowTop, (std::vector<float>{0, 45, 80}));
    struct Case
    {
        float x, y;
        const char* label;
    };
    const Case cases[] = {
        {50, 5, "-"},          // the row's name line
        {50, 15, "update"},    // level 0
        {15, 25, "0x1A40"},    // level 1
        {50, 35, "0x1B00"},    // level 2
        {75, 35, "-"},         // between B and C
        {85, 35, "0x1C00"},
        {105, 25, "-"},        // after A, within the update
        {50, 42, "-"},         // the gap below the row
        {125, 60, "update"},   // busy_worker's update
        {135, 70, "0x1D00"},
        {135, 77, "-"},
        {135, 85, "-"},        // below every row
        {-1, 15, "-"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(At(t, layout, m, c.x, c.y), c.label) << c.x << "," << c.y;

    // Zoomed on B (20..70 across the width): A is cut at both edges, C out of view.
    LayOutFrameTimeline(t, {20, 50}, 150, m, layout);
    EXPECT_EQ(At(t, layout, m, 1, 25), "0x1A40");
    EXPECT_EQ(At(t, layout, m, 149, 35), "0x1B00");
    for (const TimelineBox& box : layout.boxes)
    {
        EXPECT_GE(box.x0, 0.0f);
        EXPECT_LE(box.x1, 150.0f);
        EXPECT_NE(t.rows[box.row].zones[box.zone].key, C);
    }
}

// Calls narrower than MinZoneWidth next to each other are one box that
// counts them; a wide call among them stays its own.
TEST(FrameTimelineView, NarrowNeighboursAreMerged)
{
    RecordList list;
    list.Put(Begin, Spike, 0);
    for (int i = 0; i < 10; i++)
        list.Put(Enter, Spike, A + i, 1).Put(Leave, Spike, 0, 1);
    list.Put(Enter, Spike, B, 10).Put(Leave, Spike, 0, 60).Put(End, Spike, 0, 10);
    const FrameTimeline t = Build(Frame(list));  // 100 ticks
    const TimelineMetrics m{10, 10, 5};
    TimelineLayout layout;
    LayOutFrameTimeline(t, FitTimeline(t), 100, m, layout);  // a pixel a tick
    EXPECT_EQ(At(t, layout, m, 10, 25), "0x1A40 +9");
    EXPECT_EQ(At(t, layout, m, 50, 25), "0x1B00");
    const int merged = TimelineBoxAt(layout, m, 10, 25);
    ASSERT_GE(merged, 0);
    EXPECT_EQ(TimelineTooltip(t, layout.boxes[size_t(merged)], nullptr),
              "10 calls, each narrower than a pixel\nTogether: 10 ms");
    // Zoomed in, each is its own.
    LayOutFrameTimeline(t, {0, 25}, 100, m, layout);
    EXPECT_EQ(At(t, layout, m, 6, 25), "0x1A40");
    EXPECT_EQ(At(t, layout, m, 14, 25), "0x1A41");
}

namespace
{
// A call that runs throughout (A), one that waits after its update and ends
// in the next (B), one open across the frame's end, waiting there (D); five
// narrow calls of busy_worker; the host's call open at the end (C) with a
// call inside it. 100 ticks.
CapturedFrame Waits()
{
    RecordList list;
    list.Put(Begin, Spike, 0)
        .Put(Enter, Spike, A, 10).Put(Leave, Spike, 0, 20)
        .Put(Enter, Spike, B, 5).Put(End, Spike, 0x1B08, 5)       // B waits from 40
        .Put(Enter, Host, C, 10)
        .Put(Begin, Spike, 0, 10).Put(Leave, Spike, 0, 10)        // B left at 70
        .Put(Enter, Spike, D, 9).Put(End, Spike, 0x1D08, 1)       // D waits from 80 on
        .Put(Begin, Busy, 0, 5);
    for (uint32_t i = 0; i < 5; i++)
        list.Put(Enter, Busy, 0x2000 + i, 1).Put(Leave, Busy, 0, 1);  // 86..95
    list.Put(Enter, Host, A, 0).Put(Leave, Host, 0, 0)               // the host's at 95
        .Put(End, Busy, 0, 5);
    return Frame(list, {{Host, "control_thread"}, {Busy, "busy_worker"}, {Spike, "lag_spike"}});
}

// Each box: "<label> <x0>-<x1>:" and its running stretches.
std::string Runs(const FrameTimeline& t, const TimelineLayout& layout)
{
    std::string out;
    char text[48];
    for (const TimelineBox& box : layout.boxes)
    {
        out += TimelineZoneLabel(t.rows[box.row].zones[box.zone], nullptr) +
               (box.merged > 1 ? " +" + std::to_string(box.merged - 1) : "");
        std::snprintf(text, sizeof text, " %g-%g:", box.x0, box.x1);
        out += text;
        for (uint32_t i = box.run; i < box.run + box.runs; i++)
        {
            std::snprintf(text, sizeof text, " %g-%g", layout.runs[i].x0, layout.runs[i].x1);
            out += text;
        }
        out += "\n";
    }
    return out;
}
}

// A call runs while its thread is in an update: one that waits counts only
// those stretches; the host's thread runs its calls between updates, up to
// its last record for one open at the frame's end.
TEST(FrameTimelineModel, WaitingCallsRunOnlyInTheirThreadsUpdates)
{
    const FrameTimeline t = Build(Waits());
    const std::string rows = Rows(t);
    EXPECT_EQ(rows.substr(0, rows.find("busy_worker")),
              "lag_spike: 60\n"
              " L0 0-40 update run 40 self 40\n"
              " L0 60-80 update run 20 self 20\n"
              " L1 10-30 0x1A40 run 20 self 20\n"
              " L1 35-70 0x1B00 run 15 self 15\n"
              " L1 79-100 0x1D00 run 1 self 1 open\n");
    EXPECT_NE(rows.find("control_thread: 0\n"
                        " L1 50-100 0x1C00 run 45 self 45 open\n"
                        " L2 95-95 0x1A40 run 0 self 0\n"),
              std::string::npos)
        << rows;
}

// Where each box ran: the whole box for an update, a call that never waited,
// a merged box and a call of the host; a waiting call's stretches inside
// its thread's updates, clipped to the view, each at least a pixel.
TEST(FrameTimelineView, BoxesCarryTheStretchesTheirThreadRanThem)
{
    const FrameTimeline t = Build(Waits());
    const TimelineMetrics m{10, 10, 5};
    struct Case
    {
        const char*  what;
        TimelineView view;
        float        width;
        const char*  runs;
    };
    const Case cases[] = {
        {"the whole frame, a pixel a tick", {0, 100}, 100,
         "update 0-40: 0-40\n"
         "update 60-80: 60-80\n"
         "0x1A40 10-30: 10-30\n"
         "0x1B00 35-70: 35-40 60-70\n"
         "0x1D00 79-100: 79-80\n"
         "update 85-100: 85-100\n"
         "0x2000 +4 86-95: 86-95\n"
         "0x1C00 50-100: 50-100\n"
         "0x1A40 95-96: 95-96\n"},
        {"zoomed on B", {30, 40}, 80,
         "update 0-20: 0-20\n"
         "update 60-80: 60-80\n"
         "0x1A40 0-1: 0-1\n"  // ends at the view's left edge

         "0x1B00 10-80: 10-20 60-80\n"
         "0x1C00 40-80: 40-80\n"},
        {"a quarter pixel a tick: D's tick of running still shows", {0, 100}, 25,
         "update 0-10: 0-10\n"
         "update 15-20: 15-20\n"
         "0x1A40 2.5-7.5: 2.5-7.5\n"
         "0x1B00 8.75-17.5: 8.75-10 15-17.5\n"
         "0x1D00 19.75-25: 19.75-20.75\n"
         "update 21.25-25: 21.25-25\n"
         "0x2000 +4 21.5-23.75: 21.5-23.75\n"
         "0x1C00 12.5-25: 12.5-25\n"
         "0x1A40 23.75-24.75: 23.75-24.75\n"},
    };
    TimelineLayout layout;
    for (const Case& c : cases)
    {
        LayOutFrameTimeline(t, c.view, c.width, m, layout);
        EXPECT_EQ(Runs(t, layout), c.runs) << c.what;
    }
}

// ---- Text -----------------------------------------------------------------------

TEST(FrameTimelineText, TooltipsAndHeadline)
{
    RoutineNameTable names;
    names.routines = {{A, "update_blips"}, {B, "burn"}};
    RecordList list;
    list.Put(Begin, Spike, 0).Put(Enter, Spike, A, 1).Put(Enter, Spike, B, 1).Put(Leave, Spike, 0, 50)
        .Put(Enter, Spike, C, 1).Put(End, Spike, 0, 2)        // C waits over the frame's end
        .Put(Begin, Busy, 0, 10).Put(End, Busy, 0, 4);
    const FrameTimeline t = Build(Frame(list, {{Spike, "lag_spike"}}));
    const TimelineRow& row = t.rows[0];
    auto tip = [&](uint32_t key, bool routine) {
        for (uint32_t z = 0; z < row.zones.size(); z++)
            if (row.zones[z].routine == routine && (!routine || row.zones[z].key == key))
                return TimelineTooltip(t, {0, 1, 0, row.zones[z].level, z, 1, 0}, &names);
        return std::string("none");
    };
    EXPECT_EQ(tip(A, true), "update_blips (0x1A40)\nDuration: 68 ms\nRunning: 54 ms\nSelf: 2 ms\n"
                            "Open at the frame's end");
    EXPECT_EQ(tip(B, true), "burn (0x1B00)\nDuration: 50 ms\nSelf: 50 ms");
    EXPECT_EQ(tip(C, true), "0x1C00\nDuration: 16 ms\nRunning: 2 ms\nSelf: 2 ms\nOpen at the frame's end");
    EXPECT_EQ(tip(0, false), "Update of lag_spike\nDuration: 55 ms");
    EXPECT_EQ(TimelineZoneLabel(row.zones[1], &names), "update_blips");
    EXPECT_EQ(TimelineHeadline(t, 10000), "Frame 1234: 52 ms of script time");
}

// ---- The window -----------------------------------------------------------------

namespace
{
struct TimelineWindow : ::testing::Test
{
    ImGuiHarness imgui;
    FrameTimelineWindow window;

    void Draw() { DrawFrameTimelineWindow(window, 10000, 0); }
    // The centre of the zone of `row` whose routine is `key` (0: its update), on the screen.
    ImVec2 CentreOf(uint32_t key)
    {
        for (const TimelineBox& box : window.layout.boxes)
        {
            const TimelineZone& zone = window.shown->rows[box.row].zones[box.zone];
            if (zone.routine ? zone.key == key : key == 0)
            {
                ImVec2 min, max;
                TimelineBoxRect(window.layout, window.metrics, box, &min, &max);
                return ImVec2(window.canvasMin.x + (min.x + max.x) / 2, window.canvasMin.y + (min.y + max.y) / 2);
            }
        }
        ADD_FAILURE() << "no box of " << key;
        return ImVec2(0, 0);
    }
    // Draws the shown frame, clicks "Save Frame", waits for the save and
    // returns the saved files' name without its extension ("" when none).
    std::string ClickSaveFrame()
    {
        imgui.Frame([&] { Draw(); });
        EXPECT_TRUE(imgui.Click("Save Frame", [&] { Draw(); }));
        EXPECT_TRUE(FinishRecordingSave(window.saver));
        std::string base;
        for (const auto& entry : std::filesystem::directory_iterator("."))
            if (entry.path().extension() == ".csv")
                base = entry.path().stem().string();
        return base;
    }
};
}

// The window opens right of the Frame View with the headline and "Save
// Frame"; hovering B shows its tooltip; the wheel zooms at the cursor and
// a drag pans.
TEST_F(TimelineWindow, DrawsRowsHoverShowsTheCallWheelZoomsDragPans)
{
    TempDir dir;
    std::filesystem::create_directory(RoutineNamesFolder);
    std::ofstream(std::string(RoutineNamesFolder) + "/lag_spike.txt") << "0x1B00 burn\n";
    ShowFrameTimeline(window, Frame(TwoThreads(), {{Busy, "busy_worker"}, {Spike, "lag_spike"}}), 0);
    const std::string text = imgui.FrameText([&] { Draw(); });
    EXPECT_NE(text.find("Frame 1234: 52 ms of script time"), std::string::npos) << text;
    ImGuiWindow* shown = ImGui::FindWindowByName("Frame Timeline");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->Pos.x, 515.0f);
    EXPECT_EQ(shown->Pos.y, 250.0f);
    EXPECT_EQ(shown->Size.x, 755.0f);
    EXPECT_EQ(shown->Size.y, 540.0f);
    ImRect save;
    EXPECT_TRUE(imgui.Find("Save Frame", &save));
    ASSERT_EQ(window.layout.rowTop.size(), 3u);

    ImGui::GetIO().MousePos = CentreOf(B);
    imgui.Frame([&] { Draw(); });
    const std::string hovered = imgui.FrameText([&] { Draw(); });
    ASSERT_GE(window.hovered, 0);
    EXPECT_EQ(window.shown->rows[window.layout.boxes[size_t(window.hovered)].row]
                  .zones[window.layout.boxes[size_t(window.hovered)].zone].key, B);
    EXPECT_NE(hovered.find("burn (0x1B00)\nDuration: 50 ms\nSelf: 50 ms"), std::string::npos) << hovered;

    // Two notches in over B: B stays under the cursor.
    const TimelineView before = window.view;
    ImGui::GetIO().MouseWheel = 2;
    imgui.Frame([&] { Draw(); });
    ImGui::GetIO().MouseWheel = 0;
    EXPECT_NEAR(window.view.span, before.span / (1.25 * 1.25), 1e-6);
    imgui.Frame([&] { Draw(); });
    ASSERT_GE(window.hovered, 0);
    EXPECT_EQ(window.shown->rows[window.layout.boxes[size_t(window.hovered)].row]
                  .zones[window.layout.boxes[size_t(window.hovered)].zone].key, B);

    // A drag to the right shows earlier times.
    const TimelineView zoomed = window.view;
    ImGui::GetIO().MouseDown[0] = true;
    imgui.Frame([&] { Draw(); });
    ImGui::GetIO().MousePos.x += 40;
    imgui.Frame([&] { Draw(); });
    ImGui::GetIO().MouseDown[0] = false;
    imgui.Frame([&] { Draw(); });
    EXPECT_LT(window.view.from, zoomed.from);
    EXPECT_EQ(window.view.span, zoomed.span);
}

namespace
{
struct FilledRect
{
    ImRect rect;
    ImU32  colour;
};

// The filled rectangles the last frame drew (AddRectFilled's four vertices:
// top left, top right, bottom right, bottom left, in one colour).
std::vector<FilledRect> FilledRects()
{
    std::vector<FilledRect> rects;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; l++)
    {
        const ImVector<ImDrawVert>& v = data->CmdLists[l]->VtxBuffer;
        for (int i = 0; i + 3 < v.Size; i++)
            if (v[i].col == v[i + 1].col && v[i].col == v[i + 2].col && v[i].col == v[i + 3].col &&
                v[i].pos.y == v[i + 1].pos.y && v[i + 2].pos.y == v[i + 3].pos.y && v[i].pos.x == v[i + 3].pos.x &&
                v[i + 1].pos.x == v[i + 2].pos.x && v[i].pos.x < v[i + 1].pos.x && v[i].pos.y < v[i + 2].pos.y)
            {
                rects.push_back({ImRect(v[i].pos, v[i + 2].pos), v[i].col});
                i += 3;
            }
    }
    return rects;
}
}

// Each call solid in its colour only where its thread ran it, the full
// height of its level, and a thin line in another colour where it waited:
// A, which never waits, one box as wide as the call; B solid in both its
// updates with the line between; D solid for its tick, the line to the
// frame's end.
TEST_F(TimelineWindow, CallsAreSolidWhereTheyRanAndThinWhereTheyWaited)
{
    ShowFrameTimeline(window, Waits(), 0);
    imgui.Frame([&] { Draw(); });
    const std::vector<FilledRect> rects = FilledRects();
    int waited = 0;
    for (const TimelineBox& box : window.layout.boxes)
    {
        const TimelineZone& zone = window.shown->rows[box.row].zones[box.zone];
        if (!zone.routine || box.merged > 1)
            continue;
        ImVec2 min, max;
        TimelineBoxRect(window.layout, window.metrics, box, &min, &max);
        const float left = window.canvasMin.x + min.x, right = window.canvasMin.x + max.x;
        const float top = window.canvasMin.y + min.y, bottom = window.canvasMin.y + max.y;
        std::vector<ImRect> solid, thin;
        for (const FilledRect& r : rects)
            if (r.rect.Min.x >= left - 0.01f && r.rect.Max.x <= right + 0.01f && r.rect.Min.y >= top &&
                r.rect.Max.y <= bottom)
            {
                if (r.colour == RoutineColour(zone.key))
                    solid.push_back(r.rect);
                else if (r.rect.GetHeight() <= window.metrics.zone / 4)
                    thin.push_back(r.rect);
            }
        const std::string what = KeyText(zone.key);
        ASSERT_EQ(solid.size(), box.runs) << what;
        float from = left;
        for (uint32_t i = 0; i < box.runs; i++)
        {
            const TimelineRun& run = window.layout.runs[box.run + i];
            EXPECT_EQ(solid[i].Min.x, window.canvasMin.x + run.x0) << what;
            EXPECT_GE(solid[i].Max.x, window.canvasMin.x + run.x1 - 1.0f) << what;  // the gap right of a box
            EXPECT_LE(solid[i].Max.x, window.canvasMin.x + run.x1) << what;
            EXPECT_EQ(solid[i].Min.y, top) << what;
            EXPECT_EQ(solid[i].Max.y, bottom) << what;
            if (solid[i].Min.x > from)
            {
                // Waited before this stretch: the line spans the gap.
                EXPECT_TRUE(std::any_of(thin.begin(), thin.end(), [&](const ImRect& line) {
                    return line.Min.x == from && line.Max.x == solid[i].Min.x;
                })) << what;
                waited++;
            }
            from = solid[i].Max.x;
        }
        if (zone.key == A)
            EXPECT_EQ(solid.size(), 1u);
        if (zone.key == D)
        {
            EXPECT_LT(solid[0].GetWidth(), (right - left) / 10);
            EXPECT_TRUE(std::any_of(thin.begin(), thin.end(), [&](const ImRect& line) {
                return line.Min.x == solid[0].Max.x && line.Max.x >= right - 3.0f;
            })) << "D waits to the frame's end";
        }
    }
    EXPECT_EQ(waited, 1);  // B, between its updates
}

// "Save Frame" writes brackwater-frame-<frame>-<stamp>.json, .csv and
// .speedscope.json: the updates and calls with their times and names, read
// back by Python's json and csv and speedscope's event check.
TEST_F(TimelineWindow, SavedFrameReadsBack)
{
    TempDir dir;
    OpenLog();
    std::filesystem::create_directory(RoutineNamesFolder);
    std::ofstream(std::string(RoutineNamesFolder) + "/lag_spike.txt") << "0x1A40 update_blips\n0x1B00 burn\n";
    RecordList list = TwoThreads();
    list.Put(Begin, Spike, 0, 10).Put(Enter, Spike, A, 10).Put(End, Spike, 0, 10);  // A open at the end
    // Shown twice: the names file is read once (the window looks at it again while drawn).
    for (int shown = 0; shown < 2; shown++)
        ShowFrameTimeline(window, Frame(list, {{Busy, "busy_worker"}, {Spike, "lag_spike"}}, 1000000), 0);
    const std::string base = ClickSaveFrame();
    ASSERT_EQ(base.rfind("brackwater-frame-1234-", 0), 0u) << base;
    EXPECT_EQ(base.size(), std::string("brackwater-frame-1234-").size() + SaveStamp().size());
    const std::string log = CloseAndReadLog();
    EXPECT_NE(log.find("[FrameView] Saved frame " + base + ".json, .csv and .speedscope.json\r\n"), std::string::npos)
        << log;
    const std::string read = "[RoutineNames] Read 2 routine names from brackwater-names/lag_spike.txt";
    EXPECT_EQ(log.find(read), log.rfind(read)) << log;
    EXPECT_NE(log.find(read), std::string::npos) << log;

    // Microseconds from the frame's first record (a tick a microsecond).
    EXPECT_EQ(JsonSummary(base + ".json"),
              "2 \"lag_spike\" burn 20.0 50.0\n"
              "2 \"lag_spike\" 0x1C00 80.0 10.0\n"
              "2 \"lag_spike\" update_blips 10.0 90.0\n"
              "1 \"lag_spike\" update 0.0 110.0\n"
              "2 \"busy_worker\" 0x1D00 130.0 10.0\n"
              "1 \"busy_worker\" update 120.0 30.0\n"
              "1 \"lag_spike\" update 160.0 20.0\n"
              "dropped 0 clock 0.000180000003\n"
              "\"lag_spike\" False 0.00013 [('0x1A40', 9.99999975e-05), ('0x1B00', 4.99999987e-05), "
              "('0x1C00', 9.99999975e-06)]\n"
              "\"busy_worker\" False 2.99999992e-05 [('0x1D00', 9.99999975e-06)]\n");
    EXPECT_EQ(Python("import csv,sys\n"
                     "for r in csv.DictReader(open(sys.argv[1],encoding=\"utf-8\",newline=\"\")):\n"
                     " print(r[\"script\"],r[\"key\"],r[\"seconds\"],r[\"name\"],r[\"calls\"],r[\"self_seconds\"],"
                     "r[\"open_calls\"])\n",
                     base + ".csv"),
              "lag_spike 0x1A40 9.99999975e-05 update_blips 1 3.9999999e-05 1\n"
              "lag_spike 0x1B00 4.99999987e-05 burn 1 4.99999987e-05 0\n"
              "lag_spike 0x1C00 9.99999975e-06 0x1C00 1 9.99999975e-06 0\n"
              "busy_worker 0x1D00 9.99999975e-06 0x1D00 1 9.99999975e-06 0\n");
    // The call open at the frame's end closes there.
    EXPECT_EQ(SpeedscopeSummary(base + ".speedscope.json"),
              base + " 4 0\n"
                     "lag_spike (thread 7) microseconds 0..180.000: O update_blips (0x1A40)|lag_spike 10.000, "
                     "O burn (0x1B00)|lag_spike 20.000, C burn (0x1B00)|lag_spike 70.000, O 0x1C00|lag_spike 80.000, "
                     "C 0x1C00|lag_spike 90.000, C update_blips (0x1A40)|lag_spike 100.000, "
                     "O update_blips (0x1A40)|lag_spike 170.000, C update_blips (0x1A40)|lag_spike 180.000\n"
                     "busy_worker (thread 9) microseconds 0..180.000: O 0x1D00|busy_worker 130.000, "
                     "C 0x1D00|busy_worker 140.000\n");
}

// Calls open at the frame's start: the tooltip says so, and the saved frame
// opens them at the update that resumes them and closes them all.
TEST_F(TimelineWindow, CallsOpenAtTheStartAreSavedOpenedAndClosed)
{
    TempDir dir;
    RecordList list;
    list.Put(Begin, Spike, 0).Put(Enter, Spike, B, 10).Put(Leave, Spike, 0, 50).Put(Leave, Spike, 0, 10)
        .Put(End, Spike, 0x1A4C, 10);
    CapturedFrame frame = Frame(list, {{Spike, "lag_spike"}}, 1000000);
    frame.openAtStart = {{Spike, {A, C}}};
    ShowFrameTimeline(window, frame, 0);
    const TimelineRow& row = window.shown->rows[0];
    const uint32_t c = row.levelStart[2];
    ASSERT_EQ(row.zones[c].key, C);
    EXPECT_EQ(TimelineTooltip(*window.shown, {0, 1, 0, 2, c, 1, 0}, nullptr),
              "0x1C00\nDuration: 0.07 ms\nSelf: 0.02 ms\nEntered before the frame");
    const std::string base = ClickSaveFrame();
    EXPECT_EQ(SpeedscopeSummary(base + ".speedscope.json"),
              base + " 3 0\n"
                     "lag_spike (thread 7) microseconds 0..80.000: O 0x1A40|lag_spike 0.000, O 0x1C00|lag_spike 0.000, "
                     "O 0x1B00|lag_spike 10.000, C 0x1B00|lag_spike 60.000, C 0x1C00|lag_spike 70.000, "
                     "C 0x1A40|lag_spike 80.000\n");
}

// A save under way holds on to its frame: the window showing another frame
// (or none) meanwhile changes nothing of the files; once they are written,
// the frame is let go.
TEST_F(TimelineWindow, ASaveKeepsItsFrameWhileTheWindowMovesOn)
{
    TempDir dir;
    ShowFrameTimeline(window, Frame(TwoThreads()), 0);
    const std::weak_ptr<const FrameTimeline> saved = window.shown;
    ASSERT_TRUE(SaveShownFrame(window, "20261219-200000"));
    EXPECT_FALSE(SaveShownFrame(window, "20261219-200001"));  // one at a time
    RecordList other;
    other.Put(Begin, Busy, 0).Put(End, Busy, 0, 10);
    CapturedFrame next = Frame(other);
    next.frame = 99;
    ShowFrameTimeline(window, next, 0);
    window.shown.reset();
    EXPECT_TRUE(FinishRecordingSave(window.saver));
    EXPECT_EQ(Python("import json,sys\n"
                     "d=json.load(open(sys.argv[1]))\n"
                     "print(sum(1 for e in d[\"traceEvents\"] if e[\"ph\"]==\"X\"))\n",
                     "brackwater-frame-1234-20261219-200000.json"),
              "6\n");
    EXPECT_TRUE(saved.expired());  // let go once written
}
