// FrameView: the "Frame View" window (render thread), and the update thread's
// one call into the frame ring. See FrameView.h.
#include "views/FrameView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <imgui.h>

#include "platform/Platform.h"

// Draws script time per game frame and keeps the figures behind it. The update thread only records
// into the ring; on the render thread, each draw first copies newly closed frames from the ring
// into a circular history, then recomputes totals, table rows and worst frames when the refresh
// interval has passed. The graph and the worst-frame list both write one shared selection, which
// the breakdown and the timeline read later in the same draw. That order matters: the breakdown
// drops a selection whose frame is gone, and the timeline then closes.
uint32_t ThreadColour(const char* name)
{
    static const uint32_t palette[16] = {0xE6194B, 0x3CB44B, 0xFFE119, 0x4363D8, 0xF58231, 0x911EB4,
                                         0x46F0F0, 0xF032E6, 0xBCF60C, 0xFABEBE, 0x008080, 0xE6BEFF,
                                         0x9A6324, 0xFFFAC8, 0xAAFFC3, 0x808000};
    uint32_t hash = 2166136261u;
    // Bytes are read as unsigned so that a character of 0x80 or above is not sign-extended, which
    // would alter the upper bits of the hash.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
        hash = (hash ^ *p) * 16777619u;
    // The divisor is the palette's length, so a change to one needs a change to the other.
    return palette[hash % 16];
}

namespace
{
// The conversion to double comes before the division, so fractions survive: at 10,000,000 ticks a
// second, 25,000 ticks give 2.5 ms.
double Milliseconds(int64_t ticks) { return double(ticks) * 1000.0 / double(Platform::PerformanceFrequency()); }

// Expects the top byte of rgb to be zero, since the red part is shifted but not masked. 0xE6194B
// becomes red 230, green 25, blue 75.
ImU32 Opaque(uint32_t rgb) { return IM_COL32(rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF, 255); }

const ImU32 GraphBackground = IM_COL32(20, 20, 24, 255);
const ImU32 BarWithinBudget = IM_COL32(70, 130, 220, 255);
const ImU32 BarOverBudget = IM_COL32(240, 110, 40, 255);
const ImU32 BarSelected = IM_COL32(255, 255, 255, 255);
const ImU32 BudgetLine = IM_COL32(255, 220, 0, 255);
}

// The history gets its full size here, because its slots are addressed by frame number modulo
// FrameHistory. The overlay context is held by reference and must outlive the view.
FrameView::FrameView(const OverlayContext& overlay)
    : Component(ComponentFlags_OnThreadUpdated)
    , history(FrameHistory)
    , overlay(overlay)
{
    // Hidden from load; collecting all the same.
}

void FrameView::OnThreadUpdated(rage::scrThread* thread, int64_t elapsedTicks)
{
    // Touches the ring and the overlay's figures, not the history or the statistics, which the
    // render thread uses without a lock. Relaxed order is enough for the index, as just its value
    // is needed.
    ring.Record(overlay.gameFrameIndex.load(std::memory_order_relaxed), thread, elapsedTicks,
                overlay.updateOverheadTicks);
}

void FrameView::CatchUp()
{
    // Returns without a change while the ring has no closed frame to report.
    uint32_t last;
    if (!ring.LastClosed(&last))
        return;
    uint32_t from;
    // The first call takes as much as the history can hold, but does not go below frame 0: with
    // last at 5 and a longer history, it starts at 0 and copies six frames.
    if (!haveFrames)
        from = last >= FrameHistory - 1 ? last - (FrameHistory - 1) : 0;
    else
    {
        // The signed difference keeps the comparison right when the frame number wraps: from
        // 0xFFFFFFFF to 1 is 2, so there are new frames.
        if (int32_t(last - newestFrame) <= 0)
            return;
        from = newestFrame + 1;
        // After a long gap, only the newest FrameHistory frames are fetched; older ones would be
        // overwritten within this same loop.
        if (last - from >= FrameHistory)
            from = last - (FrameHistory - 1);
    }
    // The end is tested by equality at the bottom, since "frame <= last" would stop at once when
    // the range runs across the wrap of the number.
    for (uint32_t frame = from;; frame++)
    {
        FrameRecord& record = history[frame % FrameHistory];
        // The slot is used even for a lost frame, so that the held frames stay consecutive and a
        // frame's position can be computed from its number.
        if (ring.Read(frame, &record) == FrameRead::Gone)
        {
            // Overwritten before we got to it: shown as a frame without scripts.
            record.frame = frame;
            record.count = 0;
            record.total = record.other = record.overhead = 0;
            record.streamFrom = record.streamTo = 0;
        }
        framesHeld = std::min(framesHeld + 1, FrameHistory);
        if (frame == last)
            break;
    }
    newestFrame = last;
    haveFrames = true;
}

// The held frames, oldest first.
static std::vector<const FrameRecord*> HeldFrames(const FrameView& view)
{
    std::vector<const FrameRecord*> frames;
    frames.reserve(view.framesHeld);
    // Counts up from the oldest held number: with newest 9 and four held, the frames are 6, 7, 8
    // and 9. The pointers lead into the history, so they must be used before the next CatchUp
    // overwrites slots.
    for (uint32_t k = 0; k < view.framesHeld; k++)
        frames.push_back(&view.history[(view.newestFrame - (view.framesHeld - 1) + k) % FrameHistory]);
    return frames;
}

void FrameView::Refresh()
{
    CatchUp();
    refreshed = true;
    lastRefreshMs = Platform::TickCount64();

    const std::vector<const FrameRecord*> frames = HeldFrames(*this);
    totals = SummariseFrames(frames);
    int64_t overhead = 0;
    for (const FrameRecord* frame : frames)
        overhead += frame->overhead;
    // The check for an empty list also prevents a division by zero.
    updateOverheadMs = frames.empty() ? 0 : Milliseconds(overhead / int64_t(frames.size()));
    if (overlayFrames)
        renderOverheadMs = Milliseconds(overlaySum / overlayFrames);
    // Starts a new averaging interval. If no overlay frame was drawn in the last one, the earlier
    // render figure stays.
    overlaySum = 0;
    overlayFrames = 0;
    RefreshCaptureCost();

    // Ids of threads long gone need not stay in the name map for ever.
    if (names.size() > 4 * ThreadNameSlots)
        names.clear();
    threads = SummariseThreads(frames);
    // Names are looked up after the map may have been cleared, so the threads still in the history
    // fill it again.
    for (ThreadStatistics& thread : threads)
        thread.name = NameOf(thread.threadId);
    SortThreads();

    // While a requested reset is pending the list stays empty; otherwise frames just cleared by
    // the user could reappear at this refresh.
    worstCount = ring.ResetPending() ? 0 : ring.ReadWorst(worst, WorstFrameCount);
}

const char* FrameView::NameOf(uint32_t threadId)
{
    auto found = names.find(threadId);
    if (found != names.end())
        return found->second.c_str();
    char name[FrameNameCapacity + 1];
    // A failed lookup is not stored, so a later call tries the ring again. The callers show an
    // empty name as "thread" and its id.
    if (!ring.LookupName(threadId, name))
        return "";
    // The pointer leads into the map's own string and stays valid until Refresh clears the map.
    // Callers copy it into their rows rather than keep it.
    return names.emplace(threadId, name).first->second.c_str();
}

void FrameView::SortThreads()
{
    const ThreadColumn column = sortColumn;
    const bool descending = sortDescending;
    // The sort is stable, so threads with equal values keep their relative order.
    std::stable_sort(threads.begin(), threads.end(), [&](const ThreadStatistics& a, const ThreadStatistics& b) {
        int order;
        switch (column)
        {
        case ThreadColumn::Name: order = a.name.compare(b.name); break;
        case ThreadColumn::Average: order = a.average < b.average ? -1 : a.average > b.average; break;
        case ThreadColumn::Maximum: order = a.maximum < b.maximum ? -1 : a.maximum > b.maximum; break;
        // Covers the 95th percentile and makes sure that order is set for every column value.
        default: order = a.p95 < b.p95 ? -1 : a.p95 > b.p95; break;
        }
        // Descending flips the sign test instead of negating the result, so equal elements compare
        // false both ways, as the sort requires. Averages 5 and 3 give order 1, which puts 5 first
        // when descending.
        return descending ? order > 0 : order < 0;
    });
}

void FrameView::OnDraw()
{
    // Runs on every draw, so the graph moves with each closed frame while the figures wait for the
    // next refresh.
    CatchUp();
    overlaySum += overlay.overlayFrameTicks;
    overlayFrames++;
    // The refreshed flag makes the first draw compute the figures whatever the tick count is.
    if (!refreshed || Platform::TickCount64() - lastRefreshMs >= StatisticsIntervalMs)
        Refresh();

    ImGui::SetNextWindowPos(ImVec2(10.0f, 10.0f), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(495.0f, 620.0f), ImGuiCond_FirstUseEver);  // left of "Components"
    if (ImGui::Begin("Frame View"))
    {
        DrawCaptureSwitch();
        DrawGraph();
        ImGui::Text("Current: %g ms", Milliseconds(totals.current));
        ImGui::SameLine(240.0f);
        ImGui::Text("Average: %g ms", Milliseconds(totals.average));
        ImGui::Text("Maximum: %g ms", Milliseconds(totals.maximum));
        ImGui::SameLine(240.0f);
        ImGui::Text("95th percentile: %g ms", Milliseconds(totals.p95));
        ImGui::Separator();
        // The worst frames on the left, the selected frame's threads beside.
        const float height = 6.0f * ImGui::GetTextLineHeightWithSpacing() + ImGui::GetFrameHeightWithSpacing();
        ImGui::BeginChild("Worst frames", ImVec2(190.0f, height));
        DrawWorstFrames();
        ImGui::EndChild();
        ImGui::SameLine();
        ImGui::BeginChild("Selected frame", ImVec2(0.0f, height));
        DrawBreakdown();
        ImGui::EndChild();
        ImGui::Separator();
        DrawThreadTable();
        ImGui::Separator();
        DrawOverhead();
    }
    // ImGui needs End even when Begin returned false. The timeline follows outside the condition,
    // so it is still drawn while this window is collapsed.
    ImGui::End();
    DrawTimeline();
}

// The held frames' totals as bars, newest at the right edge, against a line at
// one 60 Hz frame. A click on a bar selects its frame.
void FrameView::DrawGraph()
{
    const ImVec2 size(std::max(ImGui::GetContentRegionAvail().x, 100.0f), 120.0f);
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // The button reserves the graph's area and moves the cursor on, which is why the origin is
    // read before it.
    const bool clicked = ImGui::InvisibleButton("Frame graph", size);
    const float barWidth = size.x / float(FrameHistory);
    const uint32_t firstPosition = FrameHistory - framesHeld;  // empty space at the left until the ring is full
    const uint32_t oldest = newestFrame - (framesHeld - 1);
    // Frame 0 is a valid number, so selectedFrame means nothing without one of these two marks.
    const bool haveSelection = selectedInGraph || selectedWorst >= 0;

    if (clicked && framesHeld > 0)
    {
        // Bars are narrower than a pixel when the window is: the clicked pixel
        // selects the largest of the frames it shows, which is the bar seen.
        const float x = ImGui::GetIO().MousePos.x - origin.x;
        // With bars 0.5 pixels wide, a click at x = 10 covers positions 20 to 22. In the empty
        // space at the left, last can fall below first; the loop then does not run and the
        // selection stays.
        const int first = std::max(int(x / barWidth), int(firstPosition));
        const int last = std::min(int((x + 1.0f) / barWidth), int(FrameHistory) - 1);
        // Starting at -1 lets a frame with a total of 0 be selected too. On equal totals the
        // oldest frame wins.
        int64_t largest = -1;
        for (int position = first; position <= last; position++)
        {
            const uint32_t frame = oldest + uint32_t(position - int(firstPosition));
            if (history[frame % FrameHistory].total > largest)
            {
                largest = history[frame % FrameHistory].total;
                selectedFrame = frame;
                selectedInGraph = true;
                selectedWorst = -1;
            }
        }
    }

    ImDrawList* draw = ImGui::GetWindowDrawList();
    const float bottom = origin.y + size.y;
    draw->AddRectFilled(origin, ImVec2(origin.x + size.x, bottom), GraphBackground);
    // Up to six budgets high: a hitch far beyond reaches the top, and the usual
    // frames stay visible next to it.
    const double scaleMs = std::clamp(1.1 * Milliseconds(totals.maximum), 2.0 * FrameBudgetMs, 6.0 * FrameBudgetMs);
    for (uint32_t k = 0; k < framesHeld; k++)
    {
        const FrameRecord& record = history[(oldest + k) % FrameHistory];
        const double ms = Milliseconds(record.total);
        // Frames without script time, lost ones included, leave a gap.
        if (record.total <= 0)
            continue;
        const float x = origin.x + float(firstPosition + k) * barWidth;
        // Against a scale of 33.3 ms, a frame of 16.67 ms fills half the height. The cap is needed
        // because the scale uses the maximum of the last refresh, which a newer frame may exceed.
        const float height = std::min(float(ms / scaleMs) * size.y, size.y);
        const ImU32 colour = haveSelection && record.frame == selectedFrame ? BarSelected
                             : ms > FrameBudgetMs                           ? BarOverBudget
                                                                            : BarWithinBudget;
        // At least one pixel wide, so that no bar vanishes in a narrow window; neighbours then
        // overlap.
        draw->AddRectFilled(ImVec2(x, bottom - height), ImVec2(x + std::max(barWidth, 1.0f), bottom), colour);
    }
    // A filled rectangle, not an anti-aliased line: one pixel row of exactly its colour.
    const float budgetY = std::floor(bottom - float(FrameBudgetMs / scaleMs) * size.y);
    draw->AddRectFilled(ImVec2(origin.x, budgetY), ImVec2(origin.x + size.x, budgetY + 1.0f), BudgetLine);
}

void FrameView::DrawWorstFrames()
{
    ImGui::TextUnformatted("Worst frames");
    ImGui::SameLine();
    if (ImGui::Button("Reset"))
    {
        // The reset is only requested here, so the displayed list is emptied at once and Refresh
        // holds back the ring's list until the request is done.
        ring.RequestReset();
        worstCount = 0;
        if (selectedWorst >= 0)
            selectedWorst = -1;
    }
    for (uint32_t i = 0; i < worstCount; i++)
    {
        char label[64];
        std::snprintf(label, sizeof label, "Frame %u: %g ms", worst[i].record.frame,
                      Milliseconds(worst[i].record.total));
        // Compared by frame number, since a frame's row can change between refreshes.
        const bool selected = selectedWorst >= 0 && selectedFrame == worst[i].record.frame;
        if (ImGui::Selectable(label, selected))
        {
            timelineOpen = true;
            selectedWorst = int(i);
            // The two kinds of selection exclude each other; a click in the graph clears
            // selectedWorst in the same way.
            selectedInGraph = false;
            selectedFrame = worst[i].record.frame;
        }
    }
}

// The selected frame's threads, largest first, each with its colour.
void FrameView::DrawBreakdown()
{
    breakdown.clear();
    const FrameRecord* record = nullptr;
    const WorstFrame* kept = nullptr;
    if (selectedWorst >= 0)
    {
        // Follow the frame, not the row: the list is re-sorted as frames come.
        for (uint32_t i = 0; i < worstCount && !kept; i++)
            if (worst[i].record.frame == selectedFrame)
                kept = &worst[i];
        // A frame pushed out of the list loses its selection, which also closes the timeline later
        // in this draw.
        if (kept)
            record = &kept->record;
        else
            selectedWorst = -1;
    }
    else if (selectedInGraph)
    {
        // Unsigned distance from the newest frame: with newest 100 and 60 held, frame 41 has age
        // 59 and is still there, while 40 has age 60 and its slot is no longer its own.
        const uint32_t age = newestFrame - selectedFrame;
        if (haveFrames && age < framesHeld)
            record = &history[selectedFrame % FrameHistory];
        else
            selectedInGraph = false;
    }
    if (!record)
        return;

    for (const FrameThreadTime& entry : FrameBreakdown(*record))
    {
        const char* name = "";
        // A worst frame can be far older than the history, so its names come from the copy stored
        // with it, matched by thread id, and not from the ring.
        if (kept)
        {
            for (uint32_t e = 0; e < kept->record.count && !*name; e++)
                if (kept->record.entries[e].threadId == entry.threadId)
                    name = kept->names[e];
        }
        else
            name = NameOf(entry.threadId);
        breakdown.push_back({entry.threadId, name, entry.ticks});
    }
    // Added after the threads whatever its size. Id 0 marks the row, which gives it the grey
    // swatch below.
    if (record->other > 0)
        breakdown.push_back({0, "other", record->other});

    ImGui::Text("Frame %u: %g ms", record->frame, Milliseconds(record->total));
    const float swatch = ImGui::GetTextLineHeight();
    for (const BreakdownRow& row : breakdown)
    {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const uint32_t colour = row.threadId ? ThreadColour(row.name.c_str()) : 0x808080;
        ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + swatch, at.y + swatch), Opaque(colour));
        // Drawing into the draw list does not move the cursor, so an empty item of the same size
        // makes room for the swatch.
        ImGui::Dummy(ImVec2(swatch, swatch));
        ImGui::SameLine();
        if (row.name.empty())
            ImGui::Text("thread %u: %g ms", row.threadId, Milliseconds(row.ticks));
        else
            ImGui::Text("%s: %g ms", row.name.c_str(), Milliseconds(row.ticks));
    }
}

// Per thread, over the kept frames in which it ran: milliseconds per frame.
void FrameView::DrawThreadTable()
{
    const ImGuiTableFlags flags = ImGuiTableFlags_Sortable | ImGuiTableFlags_Borders | ImGuiTableFlags_RowBg |
                                  ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingStretchProp;
    // EndTable may be called only when BeginTable returned true, hence the early return.
    if (!ImGui::BeginTable("Threads", 4, flags, ImVec2(0.0f, 160.0f)))
        return;
    const ImGuiTableColumnFlags descendingFirst = ImGuiTableColumnFlags_PreferSortDescending;
    ImGui::TableSetupColumn("Name", ImGuiTableColumnFlags_None, 1.4f);
    ImGui::TableSetupColumn("Average ms", ImGuiTableColumnFlags_DefaultSort | descendingFirst, 1.0f);
    ImGui::TableSetupColumn("Maximum ms", descendingFirst, 1.0f);
    ImGui::TableSetupColumn("95th pct. ms", descendingFirst, 1.0f);
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableHeadersRow();
    if (ImGuiTableSortSpecs* specs = ImGui::TableGetSortSpecs())
        if (specs->SpecsDirty && specs->SpecsCount > 0)
        {
            // The column index is cast straight to ThreadColumn, so the columns must be set up in
            // the enum's order: index 1 is "Average ms" and Average.
            sortColumn = ThreadColumn(specs->Specs[0].ColumnIndex);
            sortDescending = specs->Specs[0].SortDirection == ImGuiSortDirection_Descending;
            // Sorts at once on a click, without waiting for the next refresh; Refresh later sorts
            // its new rows by the same stored choice.
            SortThreads();
            specs->SpecsDirty = false;
        }

    // Only the rows in view are submitted, so the cost of a draw does not grow with the number of
    // threads.
    ImGuiListClipper clipper;
    clipper.Begin(int(threads.size()));
    while (clipper.Step())
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; i++)
        {
            const ThreadStatistics& thread = threads[size_t(i)];
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            if (thread.name.empty())
                ImGui::Text("thread %u", thread.threadId);
            else
                ImGui::TextUnformatted(thread.name.c_str());
            ImGui::TableNextColumn();
            ImGui::Text("%g", Milliseconds(thread.average));
            ImGui::TableNextColumn();
            ImGui::Text("%g", Milliseconds(thread.maximum));
            ImGui::TableNextColumn();
            ImGui::Text("%g", Milliseconds(thread.p95));
        }
    ImGui::EndTable();
}

// The selected worst frame's timeline, once the capture has copied the frame
// (the worker's next pass after the frame closed). The kept frame never
// changes: it is copied and built once per selection.
void FrameView::DrawTimeline()
{
    if (selectedWorst < 0)
        timelineOpen = false;
    if (!timelineOpen)
    {
        // A save under way holds on to its frame by itself.
        timeline.shown.reset();
        return;
    }
    const uint64_t now = Platform::TickCount64();
    if (!timeline.shown || timeline.shown->frame != selectedFrame)
    {
        // The previous frame is dropped before the copy is tried, so it is not shown under the new
        // selection. While the capture does not have the frame yet, each draw tries again.
        timeline.shown.reset();
        CapturedFrame kept;
        if (CapturedFrameOf(selectedFrame, kept))
            ShowFrameTimeline(timeline, kept, now);
    }
    // The close button clears timelineOpen through the pointer, and the next draw then releases
    // the shown frame.
    DrawFrameTimelineWindow(timeline, Platform::PerformanceFrequency(), now, &timelineOpen);
}

bool FrameView::CapturedFrameOf(uint32_t frame, CapturedFrame& out) { return capture.CopyFrame(frame, out); }

bool FrameView::HasCapturedFrame(uint32_t frame) { return capture.Holds(frame); }

// "Capture spikes", and beside it why it cannot be switched on. A capture
// whose routine recording fell back to breakpoints is switched off here.
void FrameView::DrawCaptureSwitch()
{
    const char* reason = capture.unavailable();
    if (reason && capture.On())
        capture.Stop();
    // Read after the possible Stop above, so the box already shows the capture as off.
    bool on = capture.On();
    ImGui::BeginDisabled(reason != nullptr);
    if (ImGui::Checkbox("Capture spikes", &on))
    {
        // A failed start leaves its reason on display until a later start succeeds; switching off
        // does not clear it.
        if (on)
            captureStartFailure = capture.Start() ? nullptr : capture.startFailure;
        else
            capture.Stop();
    }
    ImGui::EndDisabled();
    if (reason || captureStartFailure)
    {
        ImGui::SameLine();
        ImGui::TextDisabled("(%s)", reason ? reason : captureStartFailure);
    }
}

// The capture's figures since the last refresh, per frame it decided.
void FrameView::RefreshCaptureCost()
{
    const uint64_t seen = capture.figures.frames.load(std::memory_order_relaxed);
    const uint64_t records = capture.figures.frameRecords.load(std::memory_order_relaxed);
    const int64_t ticks = capture.figures.workerTicks.load(std::memory_order_relaxed);
    // The counters only fall when the capture began again, so the baselines return to zero: after
    // 100 frames seen, a reading of 8 counts as 8 new frames.
    if (seen < captureFramesSeen)
        captureFramesSeen = captureRecordsSeen = captureTicksSeen = 0;  // started again since
    // Without new frames the earlier figures stay, and nothing is divided by zero. Going from 100
    // to 160 frames and from 6000 to 7200 records gives 20 events per frame.
    if (seen > captureFramesSeen)
    {
        const double frames = double(seen - captureFramesSeen);
        captureEventsPerFrame = double(records - captureRecordsSeen) / frames;
        captureWorkerMs = Milliseconds(ticks - captureTicksSeen) / frames;
    }
    captureFramesSeen = seen;
    captureRecordsSeen = records;
    captureTicksSeen = ticks;
}

void FrameView::DrawOverhead()
{
    const double scriptMs = Milliseconds(totals.average);
    // Guards against a history without script time. An overhead of 0.05 ms against an average of 2
    // ms is 2.5 %.
    const double updateShare = scriptMs > 0 ? 100.0 * updateOverheadMs / scriptMs : 0;
    const double renderShare = scriptMs > 0 ? 100.0 * renderOverheadMs / scriptMs : 0;
    ImGui::TextUnformatted("Overhead, as a share of the frames' script time");
    ImGui::Text("Update thread: %g ms per frame (%g %%)", updateOverheadMs, updateShare);
    ImGui::Text("Render thread: %g ms per overlay frame (%g %%)", renderOverheadMs, renderShare);
    // The capture: the records its sites and the update observation write
    // (their time is inside the scripts' time, where they run), and its
    // worker's reading and copying, off the update thread.
    if (!capture.On())
    {
        ImGui::TextUnformatted("Capture: off");
        return;
    }
    const double captureShare = scriptMs > 0 ? 100.0 * captureWorkerMs / scriptMs : 0;
    ImGui::Text("Capture: %.0f events per frame, in the scripts' time", captureEventsPerFrame);
    ImGui::Text("Capture worker: %.3g ms per frame (%.3g %%)", captureWorkerMs, captureShare);
}
