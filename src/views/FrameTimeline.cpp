// FrameTimeline: the model of a kept frame, its view's arithmetic and texts,
// and showing and saving a frame; the drawing is FrameTimelineWindow.cpp's.
// See FrameTimeline.h.
#include "views/FrameTimeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "components/HostedThreads.h"
#include "views/RecordingCollector.h"

using Profile = DetailedScriptProfile;

// ---- The model ------------------------------------------------------------------

namespace
{
TimelineRow& RowOf(FrameTimeline& out, std::unordered_map<uint32_t, size_t>& rowOf, uint32_t threadId)
{
    auto [found, added] = rowOf.try_emplace(threadId, out.rows.size());
    if (added)
        out.rows.emplace_back().threadId = threadId;
    return out.rows[found->second];
}
}

void BuildFrameTimeline(const CapturedFrame& frame, FrameTimeline& out)
{
    out.frame = frame.frame;
    out.scriptTicks = frame.scriptTicks;
    out.ticksPerSecond = std::max<int64_t>(1, frame.ticksPerSecond);
    out.missing = frame.missing;
    out.rows.clear();
    out.results.clear();

    // The frame's span, and room for every event its records can make: one
    // per End and per Leave.
    uint64_t begin = UINT64_MAX, end = 0;
    size_t events = 0;
    for (const StreamRecord& record : frame.records)
    {
        const uint64_t time = RecordTime(record);
        begin = std::min(begin, time);
        end = std::max(end, time);
        const StreamEvent kind = RecordKind(record);
        events += kind == StreamEvent::UpdateEnd || kind == StreamEvent::RoutineLeave ? 1 : 0;
    }
    if (frame.records.empty())
        begin = end = 0;
    out.begin = begin;
    out.end = end;

    RecordingFold fold;
    fold.Start(TraceMode::Routines, 0, nullptr, begin, events * sizeof(TimelineEvent));
    // Records missing before the first kept one: what their threads did
    // before is not known.
    fold.Lose(frame.missingAtStart);
    // The threads named as the Frame View saw them; a hosted thread's calls
    // run on between its updates.
    for (const CapturedThreadName& named : frame.names)
    {
        Profile& profile = fold.ProfileOf(named.threadId);
        profile.name = named.name;
        profile.excluded = IsHostedThreadName(named.name.c_str());
    }
    // The calls open at the frame's start, entered where their thread first
    // runs in it: right after its first record when that is an update's
    // Begin, else right before it.
    struct Resumed
    {
        uint32_t threadId;
        uint64_t at;
        const std::vector<uint32_t>* keys;
    };
    std::vector<Resumed> resumed;
    std::vector<StreamRecord> withOpen;
    const std::vector<StreamRecord>* records = &frame.records;
    if (!frame.openAtStart.empty() && frame.missingAtStart == 0)
    {
        std::unordered_map<uint32_t, const std::vector<uint32_t>*> openOf;
        for (const CapturedOpenCalls& open : frame.openAtStart)
            if (!open.keys.empty())
                openOf.emplace(open.threadId, &open.keys);
        withOpen.reserve(frame.records.size() + frame.openAtStart.size() * 4);
        for (const StreamRecord& record : frame.records)
        {
            auto found = openOf.find(record.threadId);
            const bool first = found != openOf.end() && found->second;
            const bool after = first && RecordKind(record) == StreamEvent::UpdateBegin;
            if (after)
                withOpen.push_back(record);
            if (first)
            {
                for (uint32_t key : *found->second)
                    withOpen.push_back({RecordStamp(StreamEvent::RoutineEnter, RecordTime(record)), record.threadId, key});
                resumed.push_back({record.threadId, RecordTime(record), found->second});
                found->second = nullptr;
            }
            if (!after)
                withOpen.push_back(record);
        }
        records = &withOpen;
    }
    fold.Fold(records->data(), records->size());
    fold.Lose(frame.missing - std::min(frame.missing, frame.missingAtStart));

    std::unordered_map<uint32_t, size_t> rowOf;
    // An update still running at the frame's end (its End was cut off), with
    // records after its Begin (a lone Begin may be a vetoed update). A
    // hosted thread's calls outside its updates are not one.
    for (const auto& [id, p] : fold.profiles)
        if (p.updating && p.lastTime > p.updateBegin && !p.excluded)
        {
            const uint64_t ran = p.lastTime - p.updateBegin;
            RowOf(out, rowOf, id).zones.push_back({p.updateBegin, end, ran, ran, 0, 0, false, true});
        }
    fold.Stop(end);

    for (size_t i = 0; i < fold.timeline.count; i++)
    {
        const TimelineEvent& event = fold.timeline.events[i];
        const uint16_t level = event.routine ? uint16_t(std::min<int>(event.depth + 1, UINT16_MAX)) : 0;
        const uint64_t run = event.routine ? event.runTicks : event.end - std::min(event.end, event.begin);
        RowOf(out, rowOf, event.threadId)
            .zones.push_back({event.begin, event.end, run, event.routine ? event.selfTicks : run, event.key, level,
                              event.routine, false});
    }
    // Calls still open, bottom first: each one's self time leaves out its
    // completed callees and the open call above it. A hosted thread's ran
    // up to its last record (the fold counts an open call's time at its
    // thread's updates, which do not bound a hosted thread's calls).
    for (const auto& [id, p] : fold.profiles)
    {
        auto ran = [&p = p](const Profile::OpenCall& call) {
            return call.runTicks + (p.excluded && p.lastTime > call.runFrom ? p.lastTime - call.runFrom : 0);
        };
        for (size_t c = 0; c < p.callStack.size(); c++)
        {
            const Profile::OpenCall& call = p.callStack[c];
            const uint64_t run = ran(call);
            const uint64_t callees = call.calleeTicks + (c + 1 < p.callStack.size() ? ran(p.callStack[c + 1]) : 0);
            const uint16_t level = uint16_t(std::min<size_t>(c + 1, UINT16_MAX));
            RowOf(out, rowOf, id)
                .zones.push_back({call.enter, end, run, run - std::min(run, callees), call.key, level, true, true});
        }
    }

    for (auto& [id, p] : fold.profiles)
    {
        if (!p.met)
            continue;
        auto found = rowOf.find(id);
        if (found != rowOf.end())
        {
            out.rows[found->second].name = p.name;
            out.rows[found->second].hosted = p.excluded;
        }
        p.Finalize(out.ticksPerSecond);
        out.results.push_back(std::move(p));
    }
    SortResults(out.results);
    out.timeline = std::move(fold.timeline);

    for (TimelineRow& row : out.rows)
    {
        for (const TimelineZone& zone : row.zones)
            row.updateTicks += zone.routine ? 0 : zone.runTicks;
        std::stable_sort(row.zones.begin(), row.zones.end(), [](const TimelineZone& a, const TimelineZone& b) {
            return a.level != b.level ? a.level < b.level : a.begin < b.begin;
        });
        row.levels = row.zones.empty() ? 0 : uint16_t(row.zones.back().level + 1);
        row.levelStart.assign(size_t(row.levels) + 1, uint32_t(row.zones.size()));
        for (size_t z = row.zones.size(); z-- > 0;)
            row.levelStart[row.zones[z].level] = uint32_t(z);
        // A level without zones (none: depths come one by one) starts where the next does.
        for (size_t l = row.levels; l-- > 0;)
            row.levelStart[l] = std::min(row.levelStart[l], row.levelStart[l + 1]);
    }
    // The resumed calls: at each level the first zone (none begins before
    // them on their levels).
    for (const Resumed& r : resumed)
    {
        auto found = rowOf.find(r.threadId);
        if (found == rowOf.end())
            continue;
        TimelineRow& row = out.rows[found->second];
        for (size_t d = 0; d < r.keys->size() && d + 1 < row.levels; d++)
        {
            TimelineZone& zone = row.zones[row.levelStart[d + 1]];
            if (row.levelStart[d + 1] < row.levelStart[d + 2] && zone.begin == r.at && zone.key == (*r.keys)[d])
                zone.entered = true;
        }
    }
    std::stable_sort(out.rows.begin(), out.rows.end(), [](const TimelineRow& a, const TimelineRow& b) {
        return a.updateTicks != b.updateTicks ? a.updateTicks > b.updateTicks : a.threadId < b.threadId;
    });
}

// ---- The view -------------------------------------------------------------------

namespace
{
double MinSpan(const FrameTimeline& timeline)
{
    return std::min(double(timeline.Ticks()), std::max(1.0, double(timeline.ticksPerSecond) * TimelineMinSpanSeconds));
}

TimelineView Within(const FrameTimeline& timeline, TimelineView view)
{
    const double whole = double(timeline.Ticks());
    view.span = std::clamp(view.span, MinSpan(timeline), whole);
    view.from = std::clamp(view.from, 0.0, whole - view.span);
    return view;
}
}

TimelineView FitTimeline(const FrameTimeline& timeline) { return {0.0, double(timeline.Ticks())}; }

TimelineView ZoomTimeline(const FrameTimeline& timeline, TimelineView view, float x, float width, float wheel)
{
    if (view.span <= 0)
        view = FitTimeline(timeline);
    const double at = width > 0 ? std::clamp(double(x) / double(width), 0.0, 1.0) : 0.0;
    const double under = view.from + at * view.span;
    const double span = std::clamp(view.span * std::pow(TimelineZoomStep, -double(wheel)), MinSpan(timeline),
                                   double(timeline.Ticks()));
    return Within(timeline, {under - at * span, span});
}

TimelineView PanTimeline(const FrameTimeline& timeline, TimelineView view, float dx, float width)
{
    if (view.span <= 0)
        view = FitTimeline(timeline);
    if (width > 0)
        view.from -= double(dx) / double(width) * view.span;
    return Within(timeline, view);
}

void LayOutFrameTimeline(const FrameTimeline& timeline, const TimelineView& given, float width,
                         const TimelineMetrics& metrics, TimelineLayout& layout)
{
    layout.boxes.clear();
    layout.runs.clear();
    layout.rowTop.clear();
    float y = 0;
    for (const TimelineRow& row : timeline.rows)
    {
        layout.rowTop.push_back(y);
        y += metrics.header + float(row.levels) * metrics.zone + metrics.gap;
    }
    layout.rowTop.push_back(y);
    if (width <= 0)
        return;

    const TimelineView view = Within(timeline, given.span > 0 ? given : FitTimeline(timeline));
    const double scale = double(width) / view.span;
    const double to = view.from + view.span;
    auto pixel = [&](uint64_t time) {
        const double since = double(time > timeline.begin ? time - timeline.begin : 0);
        return float(std::clamp((since - view.from) * scale, 0.0, double(width)));
    };
    for (uint32_t r = 0; r < timeline.rows.size(); r++)
    {
        const TimelineRow& row = timeline.rows[r];
        // The thread's updates, by begin: where its calls ran.
        const TimelineZone* updates = row.zones.data();
        const TimelineZone* updatesEnd = row.zones.data() + (row.levels > 0 ? row.levelStart[1] : 0);
        for (uint16_t level = 0; level < row.levels; level++)
        {
            const TimelineZone* first = row.zones.data() + row.levelStart[level];
            const TimelineZone* last = row.zones.data() + row.levelStart[level + 1];
            // The first zone that ends inside the view or after it.
            const uint64_t fromTime = timeline.begin + uint64_t(view.from);
            const TimelineZone* z = std::partition_point(first, last, [&](const TimelineZone& zone) {
                return zone.end < fromTime;
            });
            for (; z != last && double(z->begin - std::min(z->begin, timeline.begin)) <= to; z++)
            {
                float x0 = pixel(z->begin), x1 = pixel(z->end);
                const uint32_t index = uint32_t(z - row.zones.data());
                uint64_t ticks = z->end - std::min(z->end, z->begin);
                uint32_t merged = 1;
                if (x1 - x0 < MinZoneWidth)
                {
                    // Narrow zones next to each other make one box.
                    while (z + 1 != last && double(z[1].begin - std::min(z[1].begin, timeline.begin)) <= to)
                    {
                        const float nx0 = pixel(z[1].begin), nx1 = pixel(z[1].end);
                        if (nx1 - nx0 >= MinZoneWidth || nx0 - x1 >= MinZoneWidth)
                            break;
                        z++;
                        x1 = std::max(x1, nx1);
                        ticks += z->end - std::min(z->end, z->begin);
                        merged++;
                    }
                    x1 = std::min(std::max(x1, x0 + 1.0f), std::max(width, x0 + 1.0f));
                }
                const uint32_t run = uint32_t(layout.runs.size());
                if (merged > 1 || !z->routine || row.hosted || z->runTicks == ticks)
                    layout.runs.push_back({x0, x1});
                else
                {
                    // The call's stretches inside its thread's updates; one
                    // under a pixel still shows, and those less than a pixel
                    // apart are one.
                    const TimelineZone* u = std::partition_point(updates, updatesEnd, [&](const TimelineZone& update) {
                        return update.end <= z->begin;
                    });
                    for (; u != updatesEnd && u->begin < z->end; u++)
                    {
                        const uint64_t runBegin = std::max(u->begin, z->begin), runEnd = std::min(u->end, z->end);
                        const double since = double(runBegin - std::min(runBegin, timeline.begin));
                        const double until = double(runEnd - std::min(runEnd, timeline.begin));
                        if (until < view.from || since > to)
                            continue;
                        float rx0 = pixel(runBegin), rx1 = std::max(pixel(runEnd), rx0 + 1.0f);
                        rx0 = std::max(rx0, x0);
                        rx1 = std::min(rx1, x1);
                        if (rx1 <= rx0)
                            continue;
                        if (layout.runs.size() > run && rx0 - layout.runs.back().x1 < 1.0f)
                            layout.runs.back().x1 = std::max(layout.runs.back().x1, rx1);
                        else
                            layout.runs.push_back({rx0, rx1});
                    }
                }
                layout.boxes.push_back({x0, x1, r, level, index, merged, ticks, run, uint32_t(layout.runs.size()) - run});
            }
        }
    }
}

int TimelineBoxAt(const TimelineLayout& layout, const TimelineMetrics& metrics, float x, float y)
{
    if (layout.rowTop.size() < 2 || y < 0 || y >= layout.rowTop.back())
        return -1;
    const auto above = std::upper_bound(layout.rowTop.begin(), layout.rowTop.end(), y);
    const uint32_t row = uint32_t(above - layout.rowTop.begin()) - 1;
    const float inRow = y - layout.rowTop[row] - metrics.header;
    if (inRow < 0 || metrics.zone <= 0)
        return -1;
    const uint32_t level = uint32_t(inRow / metrics.zone);
    for (size_t b = 0; b < layout.boxes.size(); b++)
    {
        const TimelineBox& box = layout.boxes[b];
        if (box.row == row && box.level == level && x >= box.x0 && x < box.x1)
            return int(b);
    }
    return -1;
}

void TimelineBoxRect(const TimelineLayout& layout, const TimelineMetrics& metrics, const TimelineBox& box,
                     ImVec2* min, ImVec2* max)
{
    const float top = layout.rowTop[box.row] + metrics.header + float(box.level) * metrics.zone;
    *min = ImVec2(box.x0, top);
    *max = ImVec2(box.x1, top + metrics.zone - 1.0f);
}

double TimelineAxisStep(double spanMs, float width, float minPixels)
{
    if (!(spanMs > 0) || !(width > 0))
        return 1.0;
    const double least = spanMs * double(minPixels) / double(width);  // ms between marks, at least
    double power = std::pow(10.0, std::floor(std::log10(least)));
    for (;; power *= 10.0)
        for (double factor : {1.0, 2.0, 5.0})
            if (factor * power >= least * (1.0 - 1e-9))
                return factor * power;
}

// ---- Text -----------------------------------------------------------------------

double TimelineMs(uint64_t ticks, int64_t ticksPerSecond)
{
    return double(ticks) * 1000.0 / double(ticksPerSecond > 0 ? ticksPerSecond : 1);
}

std::string MillisecondsText(double milliseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g ms", milliseconds);
    return text;
}

std::string TimelineRowName(const TimelineRow& row)
{
    return row.name.empty() ? "thread " + std::to_string(row.threadId) : row.name;
}

std::string TimelineZoneLabel(const TimelineZone& zone, const RoutineNameTable* names)
{
    if (!zone.routine)
        return "update";
    if (names)
        if (const std::string* name = RoutineNameAt(*names, zone.key))
            return *name;
    return KeyText(zone.key);
}

std::string TimelineTooltip(const FrameTimeline& timeline, const TimelineBox& box, const RoutineNameTable* names)
{
    const TimelineRow& row = timeline.rows[box.row];
    const TimelineZone& zone = row.zones[box.zone];
    auto ms = [&](uint64_t ticks) { return MillisecondsText(TimelineMs(ticks, timeline.ticksPerSecond)); };
    if (box.merged > 1)
        return std::to_string(box.merged) + (zone.routine ? " calls" : " updates") +
               ", each narrower than a pixel\nTogether: " + ms(box.ticks);
    const uint64_t duration = zone.end - std::min(zone.end, zone.begin);
    std::string tip;
    if (zone.routine)
        tip = NamedKeyText(names, zone.key, false) + "\n";
    else
        tip = "Update of " + TimelineRowName(row) + "\n";
    tip += "Duration: " + ms(duration) + "\n";
    if (zone.routine)
    {
        if (zone.runTicks != duration)
            tip += "Running: " + ms(zone.runTicks) + "\n";
        tip += "Self: " + ms(zone.selfTicks) + "\n";
    }
    if (zone.entered)
        tip += "Entered before the frame\n";
    if (zone.open)
        tip += zone.routine ? "Open at the frame's end\n" : "Still running at the frame's end\n";
    tip.pop_back();
    return tip;
}

std::string TimelineHeadline(const FrameTimeline& timeline, int64_t counterFrequency)
{
    char text[80];
    std::snprintf(text, sizeof text, "Frame %u: %g ms of script time", timeline.frame,
                  TimelineMs(uint64_t(std::max<int64_t>(0, timeline.scriptTicks)), counterFrequency));
    return text;
}

std::string TimelineCutNote(const FrameTimeline& timeline)
{
    if (!timeline.Cut())
        return std::string();
    return "Cut: " + std::to_string(timeline.missing) + " events not kept";
}

// ---- The window -----------------------------------------------------------------

ImVec2 FrameTimelineWindowPos() { return ImVec2(515.0f, 250.0f); }

ImVec2 FrameTimelineWindowSize(ImVec2 display)
{
    return ImVec2(std::clamp(display.x - 525.0f, 400.0f, 900.0f), std::clamp(display.y - 260.0f, 250.0f, 540.0f));
}

void ShowFrameTimeline(FrameTimelineWindow& window, const CapturedFrame& frame, uint64_t nowMs)
{
    auto built = std::make_shared<FrameTimeline>();
    BuildFrameTimeline(frame, *built);
    std::vector<std::string> scripts;
    for (const Profile& profile : built->results)
        if (!profile.excluded && !profile.name.empty())
            scripts.push_back(profile.name);
    // The files of the scripts the window knows already are looked at again
    // while it is drawn (RefreshRoutineNames): read only for other scripts.
    std::sort(scripts.begin(), scripts.end());
    scripts.erase(std::unique(scripts.begin(), scripts.end()), scripts.end());
    const bool known = std::equal(scripts.begin(), scripts.end(), window.names.scripts.begin(),
                                  window.names.scripts.end(), [](const std::string& name, const auto& script) {
                                      return name == script.scriptName;
                                  });
    if (!known)
        LoadRoutineNames(window.names, scripts, nowMs);
    window.view = FitTimeline(*built);
    window.hovered = -1;
    window.shown = std::move(built);
}

bool SaveShownFrame(FrameTimelineWindow& window, const std::string& stamp)
{
    if (!window.shown || window.saver.saving.load(std::memory_order_seq_cst))
        return false;
    const FrameTimeline& shown = *window.shown;
    RecordingSave job;
    job.directory = window.directory;
    job.stamp = std::to_string(shown.frame) + "-" + stamp;
    job.results = &shown.results;
    job.timeline = &shown.timeline;
    job.lost = shown.missing;
    job.frequency = shown.ticksPerSecond;
    job.clockSeconds = float(double(shown.Ticks()) / double(shown.ticksPerSecond));
    job.names = window.names;
    job.kind = SavedFrameFiles;
    job.keep = window.shown;
    return BeginRecordingSave(window.saver, std::move(job));
}
