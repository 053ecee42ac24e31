// FrameTimeline: the "Frame Timeline" window's drawing (render thread), apart
// from the model and its arithmetic in FrameTimeline.cpp, which build without
// Dear ImGui. See FrameTimeline.h.
#include "views/FrameTimeline.h"

#include <algorithm>
#include <cmath>

#include "views/FlameGraph.h"
#include "views/FrameView.h"

namespace
{
const ImU32 AxisColour = IM_COL32(200, 200, 200, 255);
const ImU32 GridColour = IM_COL32(60, 60, 66, 255);
const ImU32 OpenOutline = IM_COL32(255, 220, 0, 255);
constexpr float AxisMarkPixels = 90.0f;
constexpr float SaveFrameButtonX = 320.0f;  // from the window's left edge

ImU32 Opaque(uint32_t rgb) { return IM_COL32(rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF, 255); }

// A waiting stretch's line: the zone's colour at half its brightness, so
// never a routine's colour itself.
ImU32 Dimmed(ImU32 colour)
{
    const ImU32 r = (colour >> IM_COL32_R_SHIFT) & 0xFF, g = (colour >> IM_COL32_G_SHIFT) & 0xFF,
                b = (colour >> IM_COL32_B_SHIFT) & 0xFF;
    return IM_COL32(r / 2, g / 2, b / 2, 255);
}
constexpr float WaitLineHeight = 3.0f;

// A box's stretches on the screen from `left` to `right`, in order: where
// its thread ran it (the layout's runs, shifted by `originX`) and the
// waiting ones between; `stretch(x0, x1, running)` for each.
template <typename Stretch>
void ForEachStretch(const TimelineLayout& layout, const TimelineBox& box, float originX, float left, float right,
                    Stretch&& stretch)
{
    float from = left;
    for (uint32_t i = box.run; i < box.run + box.runs; i++)
    {
        const float x0 = std::max(originX + layout.runs[i].x0, from), x1 = std::min(originX + layout.runs[i].x1, right);
        if (x0 > from)
            stretch(from, x0, false);
        if (x1 > x0)
            stretch(x0, x1, true);
        from = std::max(from, x1);
    }
    if (right > from)
        stretch(from, right, false);
}

// The marks of the visible stretch across `width` pixels: `mark(x, ms)` for
// each, x in pixels from the left edge, ms from the frame's begin.
template <typename Mark>
void ForEachAxisMark(float width, const FrameTimeline& timeline, const TimelineView& view, Mark&& mark)
{
    const double fromMs = TimelineMs(uint64_t(view.from), timeline.ticksPerSecond);
    const double spanMs = view.span * 1000.0 / double(timeline.ticksPerSecond);
    const double step = TimelineAxisStep(spanMs, width, AxisMarkPixels);
    for (double k = std::ceil(fromMs / step); k * step <= fromMs + spanMs; k += 1.0)
        mark(float((k * step - fromMs) / spanMs * double(width)), k * step);
}

// The marks above the rows, labelled in milliseconds.
void DrawAxis(ImDrawList* draw, ImVec2 origin, float width, float height, const FrameTimeline& timeline,
              const TimelineView& view)
{
    draw->AddRectFilled(origin, ImVec2(origin.x + width, origin.y + height), CallCanvasColour);
    ForEachAxisMark(width, timeline, view, [&](float dx, double ms) {
        const float x = origin.x + dx;
        draw->AddRectFilled(ImVec2(x, origin.y + height - 4.0f), ImVec2(x + 1.0f, origin.y + height), AxisColour);
        const std::string label = MillisecondsText(ms);
        draw->AddText(ImVec2(x + 3.0f, origin.y + 1.0f), AxisColour, label.c_str());
    });
}

// The same marks as grid lines down through the rows.
void DrawGrid(ImDrawList* draw, ImVec2 min, ImVec2 max, const FrameTimeline& timeline, const TimelineView& view)
{
    ForEachAxisMark(max.x - min.x, timeline, view, [&](float dx, double) {
        draw->AddRectFilled(ImVec2(min.x + dx, min.y), ImVec2(min.x + dx + 1.0f, max.y), GridColour);
    });
}

void DrawRows(FrameTimelineWindow& window, float width)
{
    const FrameTimeline& timeline = *window.shown;
    const TimelineMetrics& metrics = window.metrics;
    ImGuiIO& io = ImGui::GetIO();

    LayOutFrameTimeline(timeline, window.view, width, metrics, window.layout);
    const float height = std::max(window.layout.rowTop.back(), ImGui::GetContentRegionAvail().y);
    window.canvasMin = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("##timelineCanvas", ImVec2(width, height));
    const bool hovering = ImGui::IsItemHovered();
    const TimelineView before = window.view;
    if (ImGui::IsItemActive() && (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f))
    {
        // Dragging moves the frame with the mouse, and the rows up and down.
        window.view = PanTimeline(timeline, window.view, io.MouseDelta.x, width);
        ImGui::SetScrollY(ImGui::GetScrollY() - io.MouseDelta.y);
    }
    if (hovering && io.MouseWheel != 0.0f)
        window.view = ZoomTimeline(timeline, window.view, io.MousePos.x - window.canvasMin.x, width, io.MouseWheel);
    if (window.view.from != before.from || window.view.span != before.span)
        LayOutFrameTimeline(timeline, window.view, width, metrics, window.layout);

    const ImVec2 origin = window.canvasMin;
    window.hovered = hovering ? TimelineBoxAt(window.layout, metrics, io.MousePos.x - origin.x, io.MousePos.y - origin.y)
                              : -1;

    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 clipMin = draw->GetClipRectMin(), clipMax = draw->GetClipRectMax();
    const ImVec2 end(origin.x + width, origin.y + height);
    draw->AddRectFilled(origin, end, CallCanvasColour);
    DrawGrid(draw, ImVec2(origin.x, std::max(origin.y, clipMin.y)), ImVec2(end.x, std::min(end.y, clipMax.y)),
             timeline, window.view);

    ImFont* font = ImGui::GetFont();
    const float fontSize = ImGui::GetFontSize();
    const float swatch = ImGui::GetTextLineHeight();
    std::vector<const RoutineNameTable*> tables(timeline.rows.size());
    for (size_t r = 0; r < timeline.rows.size(); r++)
    {
        const TimelineRow& row = timeline.rows[r];
        tables[r] = RoutineNamesOf(window.names, row.name);
        const float top = origin.y + window.layout.rowTop[r];
        if (top > clipMax.y || top + metrics.header < clipMin.y)
            continue;
        const ImVec2 at(origin.x + 2.0f, top + 2.0f);
        draw->AddRectFilled(at, ImVec2(at.x + swatch, at.y + swatch), Opaque(ThreadColour(row.name.c_str())));
        const std::string title =
            TimelineRowName(row) + "  " + MillisecondsText(TimelineMs(row.updateTicks, timeline.ticksPerSecond));
        draw->AddText(ImVec2(at.x + swatch + 4.0f, at.y), IM_COL32(255, 255, 255, 255), title.c_str());
    }

    const float labelRoom = fontSize * 1.5f;
    const TimelineLayout& layout = window.layout;
    for (const TimelineBox& box : layout.boxes)
    {
        ImVec2 min, max;
        TimelineBoxRect(layout, metrics, box, &min, &max);
        min = ImVec2(origin.x + min.x, origin.y + min.y);
        max = ImVec2(origin.x + max.x, origin.y + max.y);
        if (max.y < clipMin.y || min.y > clipMax.y)
            continue;
        const TimelineRow& row = timeline.rows[box.row];
        const TimelineZone& zone = row.zones[box.zone];
        const ImU32 colour = box.merged > 1  ? MergedCallColour
                             : zone.routine  ? RoutineColour(zone.key)
                                             : Opaque(ThreadColour(row.name.c_str()));
        // A pixel's gap at the right of boxes wide enough to spare it.
        const float right = max.x - min.x >= 3.0f ? max.x - 1.0f : max.x;
        // Solid where the thread ran it, a thin line where it waited; its
        // label on the widest running stretch.
        const float lineTop = std::floor((min.y + max.y - WaitLineHeight) / 2.0f);
        float labelX0 = 0, labelX1 = 0;
        ForEachStretch(layout, box, origin.x, min.x, right, [&](float x0, float x1, bool running) {
            if (!running)
                draw->AddRectFilled(ImVec2(x0, lineTop), ImVec2(x1, lineTop + WaitLineHeight), Dimmed(colour));
            else
            {
                draw->AddRectFilled(ImVec2(x0, min.y), ImVec2(x1, max.y), colour);
                if (x1 - x0 > labelX1 - labelX0)
                    labelX0 = x0, labelX1 = x1;
            }
        });
        // Entered before the frame: a mark at its left end.
        if (zone.entered && box.merged == 1)
            draw->AddRectFilled(ImVec2(min.x, min.y), ImVec2(std::min(min.x + 2.0f, right), max.y), OpenOutline);
        if (zone.open && box.merged == 1)
        {
            // Open at the frame's end: outlined where it runs there, else a
            // mark at the end of the line it waits on.
            if (box.runs > 0 && origin.x + layout.runs[box.run + box.runs - 1].x1 >= right)
                draw->AddRect(ImVec2(origin.x + layout.runs[box.run + box.runs - 1].x0, min.y), ImVec2(right, max.y),
                              OpenOutline);
            else
                draw->AddRectFilled(ImVec2(right - 2.0f, min.y), ImVec2(right, max.y), OpenOutline);
        }
        if (box.merged > 1 || labelX1 - labelX0 < labelRoom)
            continue;
        std::string label = TimelineZoneLabel(zone, tables[box.row]);
        // The time it ran: a call's running time, an update's duration.
        const uint64_t ticks = zone.routine ? zone.runTicks : zone.end - std::min(zone.end, zone.begin);
        const std::string timed = label + " " + MillisecondsText(TimelineMs(ticks, timeline.ticksPerSecond));
        if (ImGui::CalcTextSize(timed.c_str()).x + 6.0f <= labelX1 - labelX0)
            label = timed;
        const ImVec4 clip(labelX0 + 2.0f, min.y, labelX1 - 2.0f, max.y);
        draw->AddText(font, fontSize, ImVec2(labelX0 + 3.0f, min.y + 2.0f), CallLabelColour, label.c_str(), nullptr,
                      0.0f, &clip);
    }

    if (window.hovered >= 0)
    {
        const TimelineBox& box = window.layout.boxes[size_t(window.hovered)];
        ImVec2 min, max;
        TimelineBoxRect(window.layout, metrics, box, &min, &max);
        // Outlined where it ran, its waiting line white.
        min = ImVec2(origin.x + min.x, origin.y + min.y);
        max = ImVec2(origin.x + max.x, origin.y + max.y);
        const float lineTop = std::floor((min.y + max.y - WaitLineHeight) / 2.0f);
        ForEachStretch(window.layout, box, origin.x, min.x, max.x, [&](float x0, float x1, bool running) {
            if (running)
                draw->AddRect(ImVec2(x0, min.y), ImVec2(x1, max.y), HoveredCallOutline);
            else
                draw->AddRectFilled(ImVec2(x0, lineTop), ImVec2(x1, lineTop + WaitLineHeight), HoveredCallOutline);
        });
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(TimelineTooltip(timeline, box, tables[box.row]).c_str());
        ImGui::EndTooltip();
    }
}

void DrawContents(FrameTimelineWindow& window, int64_t counterFrequency)
{
    const FrameTimeline& timeline = *window.shown;
    ImGui::TextUnformatted(TimelineHeadline(timeline, counterFrequency).c_str());
    // At a fixed place, whatever the headline's width.
    ImGui::SameLine(SaveFrameButtonX);
    if (window.saver.saving.load(std::memory_order_seq_cst))
        ImGui::TextUnformatted(SavingText().c_str());
    else if (ImGui::Button("Save Frame"))
        SaveShownFrame(window, SaveStamp());
    if (timeline.Cut())
        ImGui::TextUnformatted(TimelineCutNote(timeline).c_str());

    const float line = ImGui::GetTextLineHeight();
    window.metrics = {line + 6.0f, line + 4.0f, 6.0f};
    // The rows' region keeps its scroll bar, so that the axis above has the rows' width.
    const float width = std::max(ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ScrollbarSize, 1.0f);
    if (window.view.span <= 0)
        window.view = FitTimeline(timeline);

    const ImVec2 axis = ImGui::GetCursorScreenPos();
    const float axisHeight = line + 6.0f;
    ImGui::InvisibleButton("##timelineAxis", ImVec2(width, axisHeight));
    ImGuiIO& io = ImGui::GetIO();
    if (ImGui::IsItemHovered() && io.MouseWheel != 0.0f)
        window.view = ZoomTimeline(timeline, window.view, io.MousePos.x - axis.x, width, io.MouseWheel);

    ImGui::BeginChild("##timelineRows", ImVec2(0.0f, 0.0f), false,
                      ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_AlwaysVerticalScrollbar);
    DrawRows(window, width);
    ImGui::EndChild();
    // Drawn after the rows: a zoom by the wheel over them shows in this frame's axis.
    DrawAxis(ImGui::GetWindowDrawList(), axis, width, axisHeight, timeline, window.view);
}
}

void DrawFrameTimelineWindow(FrameTimelineWindow& window, int64_t counterFrequency, uint64_t nowMs, bool* open)
{
    if (!window.shown)
        return;
    RefreshRoutineNames(window.names, nowMs);
    ImGui::SetNextWindowPos(FrameTimelineWindowPos(), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(FrameTimelineWindowSize(ImGui::GetIO().DisplaySize), ImGuiCond_FirstUseEver);
    if (ImGui::Begin("Frame Timeline", open, ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoScrollbar))
        DrawContents(window, counterFrequency);
    ImGui::End();
}
