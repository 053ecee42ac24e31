// RecordView: the trace collection, the recording clock and the "Record View"
// window. See RecordView.h; the recording model is in Recording.cpp, the saved
// files are written by RecordingFiles.cpp.
#include "views/RecordView.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <imgui.h>
#include <imgui_internal.h>

#include "Lib/Natives.h"
#include "Lib/scrThread.h"
#include "components/HostedThreads.h"
#include "hook/DetourScope.h"
#include "log/Log.h"
#include "platform/ScriptHost.h"
#include "platform/Platform.h"
#include "views/RecordingFiles.h"

using Profile = DetailedScriptProfile;

static StreamClock NewStreamClock() { return StreamClock::ForStream(); }
static void TakeStreamPair(StreamClock& clock) { clock.TakePair(); }
const RecordingTime PlatformRecordingTime = {StreamNow, NewStreamClock, TakeStreamPair, Platform::TickCount64};

// The fold worker's pause between two passes over the ring: far less than the
// time the ring's capacity lasts at the routine sites' pace.
constexpr int FoldIntervalMilliseconds = 2;

// --- RecordView -----------------------------------------------------------------

RecordView::RecordView(OverlayContext& overlay)
    : Component(ComponentFlags_ShouldRunThread | ComponentFlags_OnThreadUpdated), overlay(overlay)
{
    StartWorker(foldWorker, FoldRun, this);
}

RecordView::~RecordView()
{
    // A fold under way (a recording at the unload) ends within its pause;
    // at process exit nothing is waited for.
    foldStop.store(true);
    StopWorker(foldWorker);
    // Before the results and the timeline that a save reads go.
    StopRecordingSaver(saver);
    // A view destroyed while it records routines leaves the tracer's list,
    // and wants no more update records.
    UnregisterRoutineTracer(this);
    if (recording.load())
        UpdateRecordsWanted.fetch_and(~UpdateRecordsForRecording);
}

// The update records, for whoever wants them (UpdateRecordsWanted): the
// update numbers and the names only for a recording. The usual path is the
// load and its test: the records are written out of line, so that it saves
// no register.
bool RecordView::ShouldRunThread(rage::scrThread* thread)
{
    if (const uint32_t wanted = UpdateRecordsWanted.load()) [[unlikely]]
        AskForUpdateBegin(thread, wanted);
    return true;
}

void RecordView::OnThreadUpdated(rage::scrThread* thread, int64_t)
{
    if (const uint32_t wanted = UpdateRecordsWanted.load()) [[unlikely]]
        AppendUpdateEnd(thread, wanted);
}

__attribute__((noinline)) void RecordView::AskForUpdateBegin(rage::scrThread* thread, uint32_t wanted)
{
    const uint32_t id = ThreadId(thread);
    uint32_t number = 0;
    if (wanted & UpdateRecordsForRecording)
        number = names.Note(recordingNumber.load(std::memory_order_acquire), thread, id, true, time.streamNow());
    // Written by the thread update detour right before the game's update.
    AskUpdateBegin(id, number);
}

__attribute__((noinline)) void RecordView::AppendUpdateEnd(rage::scrThread* thread, uint32_t wanted)
{
    const uint32_t id = ThreadId(thread);
    // The time the detour took right after the game's update; read here
    // when the records were wanted from during the update on (no Begin for it).
    uint64_t end;
    if (!TakeUpdateEnd(end))
        end = time.streamNow();
    // Named here too when the recording started during the update.
    if (wanted & UpdateRecordsForRecording)
        names.Note(recordingNumber.load(std::memory_order_acquire), thread, id, false, end);
    AppendRecordAt(StreamEvent::UpdateEnd, id, InstructionPointer(thread), end);
}

void RecordView::FoldRun(void* context)
{
    RecordView& view = *static_cast<RecordView*>(context);
    for (;;)
    {
        view.collector.Collect();
        // Without a worker of the system's the wake ran this on the render
        // thread: one pass, and the stop's drain folds the rest.
        if (view.foldStop.load() || view.foldWorker.stopping.load() || !view.foldWorker.system.load())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(FoldIntervalMilliseconds));
    }
}

void RecordView::StartRecording()
{
    // The save worker reads the results and the timeline that a start clears.
    FinishSave();
    startPending = false;
    const TraceMode mode = TraceMode(traceMode.load(std::memory_order_relaxed));
    const uint32_t number = recordingNumber.load(std::memory_order_relaxed) + 1;
    clock = time.newClock();
    // The cursor at the ring's head before the flag: every record of an
    // update that sees the flag lies behind it.
    collector.Start(mode, number, &names, time.streamNow());
    recordingNumber.store(number, std::memory_order_release);
    startTick.store(time.tickCount());
    elapsedSeconds.store(0.0f);
    StartFrameLimit(number);
    recording.store(true);
    // After the cursor and the recording's number (see UpdateRecordsWanted).
    UpdateRecordsWanted.fetch_or(UpdateRecordsForRecording);
    if (mode == TraceMode::Routines)
        RegisterRoutineTracer(this);
    results.clear();
    resultsLost = 0;
    hasRecording = false;
    if (foldOnWorker)
    {
        foldStop.store(false);
        WakeWorker(foldWorker);
    }
}

void RecordView::StopRecording()
{
    UpdateRecordsWanted.fetch_and(~UpdateRecordsForRecording);
    recording.store(false);
    const uint64_t stopTime = time.streamNow();
    time.takePair(clock);
    if (traceMode.load(std::memory_order_relaxed) == int(TraceMode::Routines))
        UnregisterRoutineTracer(this);
    // The fold worker's run ends within its pause. It is not waited for: a
    // run not begun yet may need a new thread of the pool, which cannot
    // start while an unload holds the loader lock and waits for this frame.
    // The collector's stop folds the rest under its lock, and a pass of the
    // worker after it folds nothing.
    foldStop.store(true);
    // Records that arrive from here on are not this recording's.
    collector.Stop(stopTime);
    frequency = std::max<int64_t>(1, int64_t(clock.TicksPerSecond()));
    collector.Results(results, frequency);
    resultsLost = collector.fold.lost;
    hasRecording = true;
    ReadRoutineNames();
}

void RecordView::ReadRoutineNames()
{
    std::vector<std::string> scripts;
    for (const Profile& profile : results)
        if (!profile.excluded)
            scripts.push_back(profile.name);
    LoadRoutineNames(routineNames, scripts, time.tickCount());
}

void RecordView::RefreshResults()
{
    if (!recording.load())
        return;
    uint64_t now = time.tickCount();
    if (!(lastRefreshTick < now - 1000))
        return;
    lastRefreshTick = now;
    time.takePair(clock);
    // Before two pairs a TSC clock has no rate yet: the last one serves.
    if (const uint64_t rate = clock.TicksPerSecond())
        frequency = int64_t(rate);
    collector.Snapshot(results, frequency, &resultsLost);
}

// --- Clock ----------------------------------------------------------------------

void RecordView::OnTick()
{
    if (!recording.load())
        return;
    WatchFrameLimit();
    if (PauseGameInEffect(overlay))
    {
        elapsedSeconds.store(float(time.tickCount() - startTick.load()) / 1000.0f);
        return;
    }
    // A native that gives no result skips this tick's step.
    const std::optional<int32_t> frame = CallNative(FrameCountNative).As<int32_t>();
    if (!frame || *frame <= lastFrameCount)
        return;
    const std::optional<float> frameSeconds = CallNative(FrameTimeNative).As<float>();
    if (!frameSeconds)
        return;
    lastFrameCount = *frame;
    float seen = elapsedSeconds.load();
    while (!elapsedSeconds.compare_exchange_weak(seen, seen + *frameSeconds))
    {
    }
}

// --- Window ---------------------------------------------------------------------

void RecordView::OnDraw()
{
    RefreshResults();
    RefreshRoutineNames(routineNames, time.tickCount());

    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(400.0f, 500.0f));
    ImGui::SetNextWindowSize(ImVec2(500.0f, 700.0f), ImGuiCond_Once);
    ImGui::Begin("Record View", nullptr, ImGuiWindowFlags_NoCollapse);

    // A start pressed during a save happens once the save is done.
    bool savingNow = saver.saving.load(std::memory_order_seq_cst);
    if (startPending && !savingNow)
        StartRecording();

    bool wasRecording = recording.load();
    if (ImGui::Button(wasRecording ? "Stop Recording" : "Start Recording", ImVec2(0.0f, 0.0f)))
        ToggleRecording();
    ImGui::SameLine(0.0f, -1.0f);
    ImGui::Text("%s", ("Time: " + SecondsText(elapsedSeconds.load())).c_str());

    bool nowRecording = recording.load();
    // At a fixed place, whatever the clock's width: enabled once a recording
    // has stopped; while its files are written, "Saving…" in its place.
    ImGui::SameLine(300.0f);
    if (savingNow)
    {
        ImGui::Text("%s", SavingText().c_str());
    }
    else
    {
        ImGui::BeginDisabled(nowRecording || !hasRecording || startPending);
        if (ImGui::Button("Save Recording", ImVec2(0.0f, 0.0f)))
            SaveRecording();
        ImGui::EndDisabled();
    }

    if (nowRecording)
        ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
    ImGui::Text("Trace by:");
    ImGui::SameLine(0.0f, -1.0f);
    int mode = traceMode.load(std::memory_order_relaxed);
    if (ImGui::RadioButton("WAIT calls", mode == int(TraceMode::WaitCalls)))
        traceMode.store(int(TraceMode::WaitCalls), std::memory_order_relaxed);
    ImGui::SameLine(0.0f, -1.0f);
    // The routine tracer's breakpoint fallback costs two exceptions an event.
    const char* routinesLabel = RoutineTracingInline.load() ? "Routines" : "Routines (slow)";
    if (ImGui::RadioButton(routinesLabel, mode == int(TraceMode::Routines)))
        traceMode.store(int(TraceMode::Routines), std::memory_order_relaxed);
    if (nowRecording)
        ImGui::PopItemFlag();
    ImGui::SameLine(0.0f, -1.0f);
    if (ImGui::Button(showFlameGraph ? "Flame Graph: On" : "Flame Graph: Off"))
        showFlameGraph = !showFlameGraph;
    // The collector fell behind the stream: the threads it may have missed
    // records of read "incomplete".
    if (resultsLost != 0)
        ImGui::Text("%s", LostText(resultsLost).c_str());
    DrawRecordingOptions(nowRecording);

    DrawResultsTable();
    // The graph's window first opens to the right of this one.
    const ImVec2 beside(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x + 8.0f, ImGui::GetWindowPos().y);
    ImGui::End();
    ImGui::PopStyleVar(1);
    if (showFlameGraph)
        DrawFlameGraphWindow(beside);
}

// --- The table of results -----------------------------------------------------------
//
// One row per script thread (a header to unfold, or a hosted thread's plain
// line) with its total; under an unfolded script one row per trace. WAIT
// calls: the stop location, how often an update stopped there, its time.
// Routines: the routine, its completed calls (and those open at the stop),
// total, self, average and longest call.

namespace
{
// The columns of a routine recording, in the order of CallColumn.
constexpr const char* RoutineColumns[] = {"Script Name", "Calls", "Total Exec Time", "Self", "Average", "Max"};
constexpr CallColumn RoutineColumnOrder[] = {CallColumn::Key,     CallColumn::Calls,   CallColumn::Total,
                                             CallColumn::Self,    CallColumn::Average, CallColumn::Maximum};
constexpr const char* WaitColumns[] = {"Script Name", "Reached", "Total Exec Time"};
constexpr CallColumn WaitColumnOrder[] = {CallColumn::Key, CallColumn::Calls, CallColumn::Total};

// A key as the rows show it: its name from the script's names file beside it.
std::string RowKeyText(const RoutineNameTable* names, const Profile& profile, uint32_t key)
{
    return NamedKeyText(names, key, profile.traceMode == TraceMode::WaitCalls);
}

// A calls cell: "12", with the calls open at the stop "12 +1 open".
std::string CallsText(uint32_t calls, uint32_t open)
{
    std::string text = std::to_string(calls);
    if (open != 0)
        text += " +" + std::to_string(open) + " open";
    return text;
}

// One row's figures, as the sort compares them (ticks; the average not
// rounded).
struct RowFigures
{
    std::string label;
    double      calls, total, self, average, maximum;
};

bool RowBefore(const RowFigures& a, const RowFigures& b, CallColumn column, bool descending)
{
    auto pick = [&](const RowFigures& r) -> double {
        switch (column)
        {
        case CallColumn::Calls: return r.calls;
        case CallColumn::Self: return r.self;
        case CallColumn::Average: return r.average;
        case CallColumn::Maximum: return r.maximum;
        case CallColumn::Key:
        case CallColumn::Total: break;
        }
        return r.total;
    };
    if (column == CallColumn::Key)
    {
        if (a.label != b.label)
            return descending ? a.label > b.label : a.label < b.label;
    }
    else if (pick(a) != pick(b))
        return descending ? pick(a) > pick(b) : pick(a) < pick(b);
    return a.label < b.label;
}

RowFigures TraceFigures(const RoutineNameTable* names, const Profile& profile, const Profile::ScriptTrace& trace)
{
    return {RowKeyText(names, profile, trace.key), double(trace.completedCalls), double(trace.totalTicks),
            double(trace.selfTicks), trace.completedCalls ? double(trace.completedTicks) / trace.completedCalls : 0.0,
            double(trace.maxTicks)};
}

RowFigures NodeFigures(const RoutineNameTable* names, const Profile& profile, const CallTreeNode& node)
{
    const CallStats& s = node.stats;
    return {RowKeyText(names, profile, s.key), double(s.calls),       double(s.totalTicks),
            double(s.selfTicks),        s.calls ? double(s.completedTicks) / s.calls : 0.0, double(s.maxTicks)};
}

// The time cells of a row after its name and calls: total, and for routines
// self, average and maximum.
void TimeCells(const Profile& profile, bool routines, const float (&seconds)[4])
{
    for (int c = 0; c < (routines ? 4 : 1); c++)
    {
        ImGui::TableNextColumn();
        ImGui::Text("%s", profile.incomplete ? IncompleteText : SecondsText(seconds[c]).c_str());
    }
}
}

void RecordView::DrawResultsTable()
{
    if (ImGui::Button(showCallTree ? "Call Tree: On" : "Call Tree: Off"))
        showCallTree = !showCallTree;
    // The tree is built from the timeline: the calls that ended once it was
    // full are in the list's figures only.
    if (showCallTree && hasRecording && !recording.load() && collector.fold.timeline.dropped != 0)
    {
        ImGui::SameLine(0.0f, -1.0f);
        ImGui::Text("%s", ("the tree leaves out the last " + std::to_string(collector.fold.timeline.dropped) +
                           " events, which did not fit")
                              .c_str());
    }

    const TraceMode mode =
        results.empty() ? TraceMode(traceMode.load(std::memory_order_relaxed)) : results.front().traceMode;
    const bool routines = mode == TraceMode::Routines;
    const int columns = routines ? 6 : 3;
    ImGui::PushItemWidth(-1.0f);
    constexpr ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_NoSavedSettings |
                                      ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchSame |
                                      ImGuiTableFlags_ScrollY | ImGuiTableFlags_Sortable;
    if (ImGui::BeginTable(routines ? "##routineTable" : "##scriptTable", columns, flags, ImVec2(0.0f, 0.0f), 0.0f))
    {
        for (int c = 0; c < columns; c++)
        {
            const CallColumn column = (routines ? RoutineColumnOrder : WaitColumnOrder)[c];
            ImGuiTableColumnFlags columnFlags = ImGuiTableColumnFlags_PreferSortDescending;
            if (column == CallColumn::Total)
                columnFlags |= ImGuiTableColumnFlags_DefaultSort;
            if (column == CallColumn::Key)
                columnFlags = ImGuiTableColumnFlags_PreferSortAscending;
            ImGui::TableSetupColumn((routines ? RoutineColumns : WaitColumns)[c], columnFlags,
                                    c == 0 ? (routines ? 2.0f : 2.3f) : 1.0f, ImGuiID(column));
        }
        ImGui::TableSetupScrollFreeze(columns, 1);
        ImGui::TableHeadersRow();
        if (ImGuiTableSortSpecs* specs = ImGui::TableGetSortSpecs(); specs && specs->SpecsCount > 0)
        {
            sortColumn = CallColumn(specs->Specs[0].ColumnUserID);
            sortDescending = specs->Specs[0].SortDirection == ImGuiSortDirection_Descending;
            specs->SpecsDirty = false;
        }
        for (const Profile& profile : results)
        {
            // Shown whole when its name matches the filter, else with the
            // traces that match, else not at all.
            if (!filter.Matches(profile.name) && !AnyTraceMatchesFilter(profile))
                continue;
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            bool open = false;
            if (profile.excluded)
            {
                ImGui::Text("%s", profile.name.c_str());
            }
            else
            {
                // Headers of one name open and close together; each has an id of
                // its own, so that a click on one toggles it once.
                ImGui::PushID(int(profile.threadId));
                ImGui::SetNextItemOpen(openHeaders[profile.name], ImGuiCond_Always);
                open = ImGui::CollapsingHeader(profile.name.c_str(), 0);
                if (ImGui::IsItemToggledOpen())
                    openHeaders[profile.name] = open;
                ImGui::PopID();
            }
            if (routines)
                ImGui::TableNextColumn();  // a thread has no calls of its own
            ImGui::TableNextColumn();
            ImGui::Text("%s", profile.incomplete ? IncompleteText : SecondsText(profile.totalSeconds).c_str());
            if (!open)
                continue;
            const CallTree* tree = showCallTree && routines ? CallTreeOf(profile) : nullptr;
            ImGui::PushID(int(profile.threadId));
            if (tree)
                DrawCallTreeRows(profile, *tree);
            else
                DrawTraceRows(profile, routines);
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    ImGui::PopItemWidth();
}

void RecordView::DrawTraceRows(const Profile& profile, bool routines)
{
    const RoutineNameTable* names = RoutineNamesOf(routineNames, profile.name);
    // A script shown for its traces lists only those (the filter box).
    const bool everyTrace = filter.Matches(profile.name);
    std::vector<RowFigures> rows;
    std::vector<uint32_t> order;
    rows.reserve(profile.sortedTraces.size());
    for (const Profile::ScriptTrace& trace : profile.sortedTraces)
    {
        if (everyTrace || TraceMatchesFilter(profile, trace))
            order.push_back(uint32_t(rows.size()));
        rows.push_back(TraceFigures(names, profile, trace));
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return RowBefore(rows[a], rows[b], sortColumn, sortDescending); });
    for (uint32_t index : order)
    {
        const Profile::ScriptTrace& trace = profile.sortedTraces[index];
        const RowFigures& row = rows[index];
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::Text("%s", ((profile.traceMode == TraceMode::Routines ? "\t" : "\tIP: ") + row.label).c_str());
        ImGui::TableNextColumn();
        ImGui::Text("%s", CallsText(trace.completedCalls, trace.openCalls).c_str());
        TimeCells(profile, routines, {trace.totalSeconds, trace.selfSeconds, trace.averageSeconds, trace.maxSeconds});
    }
}

const CallTree* RecordView::CallTreeOf(const Profile& profile)
{
    // The timeline and the call stacks are the fold's, which only a stop
    // leaves alone: a running recording is listed flat.
    if (recording.load() || !hasRecording)
        return nullptr;
    const uint32_t number = recordingNumber.load(std::memory_order_relaxed);
    if (callTreesRecording != number)
    {
        callTrees.clear();
        callTreesRecording = number;
    }
    auto [found, added] = callTrees.try_emplace(profile.threadId);
    if (added)
    {
        std::vector<CallInput> calls;  // as many as the timeline's: not kept
        CallsOfThread(collector.fold.timeline, profile, calls);
        BuildCallTree(calls.data(), calls.size(), profile.totalTicks, found->second);
    }
    return &found->second;
}

void RecordView::DrawCallTreeRows(const Profile& profile, const CallTree& tree)
{
    // Depth first, each node's children in the sort's order; a node with
    // children is a tree node, open at first.
    const RoutineNameTable* names = RoutineNamesOf(routineNames, profile.name);
    struct Visit
    {
        uint32_t node;
        bool     leaving;
    };
    std::vector<Visit> stack;
    std::vector<uint32_t> children;
    auto pushChildren = [&](uint32_t node) {
        children.assign(tree.ChildrenOf(node), tree.ChildrenOf(node) + tree.nodes[node].childCount);
        std::stable_sort(children.begin(), children.end(), [&](uint32_t a, uint32_t b) {
            return RowBefore(NodeFigures(names, profile, tree.nodes[a]), NodeFigures(names, profile, tree.nodes[b]),
                             sortColumn, sortDescending);
        });
        for (size_t c = children.size(); c-- > 0;)
            stack.push_back({children[c], false});
    };
    pushChildren(0);
    while (!stack.empty())
    {
        const Visit visit = stack.back();
        stack.pop_back();
        if (visit.leaving)
        {
            ImGui::TreePop();
            continue;
        }
        const CallTreeNode& node = tree.nodes[visit.node];
        const RowFigures row = NodeFigures(names, profile, node);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        std::string label = row.label;
        // Recursion folded into the node: how deep its calls went.
        if (node.recursion > 1)
        {
            char depth[32];
            std::snprintf(depth, sizeof(depth), "(depth %u)", unsigned(node.recursion));
            label += ' ';
            label += depth;
        }
        ImGuiTreeNodeFlags nodeFlags = ImGuiTreeNodeFlags_DefaultOpen | ImGuiTreeNodeFlags_SpanFullWidth;
        if (node.childCount == 0)
            nodeFlags |= ImGuiTreeNodeFlags_Leaf | ImGuiTreeNodeFlags_NoTreePushOnOpen;
        const bool open =
            ImGui::TreeNodeEx(reinterpret_cast<void*>(uintptr_t(visit.node) + 1), nodeFlags, "%s", label.c_str());
        ImGui::TableNextColumn();
        ImGui::Text("%s", CallsText(node.stats.calls, node.stats.openCalls).c_str());
        auto seconds = [&](double ticks) { return float(ticks / double(frequency)); };
        TimeCells(profile, true, {seconds(row.total), seconds(row.self), seconds(row.average), seconds(row.maximum)});
        if (open && node.childCount != 0)
        {
            stack.push_back({visit.node, true});
            pushChildren(visit.node);
        }
    }
}

// The timeline and the call stacks are the fold's, which only a stop leaves
// alone: the graph shows stopped recordings.
void RecordView::DrawFlameGraphWindow(ImVec2 at)
{
    const float room = ImGui::GetIO().DisplaySize.x - at.x - 8.0f;
    ImGui::SetNextWindowPos(at, ImGuiCond_Once);
    ImGui::SetNextWindowSize(ImVec2(std::clamp(room, 300.0f, 900.0f), 400.0f), ImGuiCond_Once);
    ImGui::Begin("Flame Graph", nullptr, ImGuiWindowFlags_NoCollapse);
    const Profile* shown = nullptr;
    if (hasRecording && !recording.load())
        for (const Profile& profile : results)
        {
            auto open = openHeaders.find(profile.name);
            if (!profile.excluded && profile.traceMode == TraceMode::Routines && open != openHeaders.end() &&
                open->second)
            {
                shown = &profile;
                break;
            }
        }
    if (shown)
    {
        const uint32_t number = recordingNumber.load(std::memory_order_relaxed);
        if (flameThread != shown->threadId || flameRecording != number)
        {
            flameView = FlameGraphView();  // zoomed out, for another script or recording
            std::vector<CallInput> calls;  // as many as the timeline's: not kept
            CallsOfThread(collector.fold.timeline, *shown, calls);
            BuildCallTree(calls.data(), calls.size(), shown->totalTicks, flameTree);
            flameThread = shown->threadId;
            flameRecording = number;
        }
        FlameGraphText text;
        text.threadName = shown->name.c_str();
        text.names = RoutineNamesOf(routineNames, shown->name);
        text.ticksPerSecond = frequency;
        DrawFlameGraph(flameView, flameTree, text);
    }
    ImGui::End();
}

// --- Saving ---------------------------------------------------------------------

void RecordView::SaveRecording(const std::string& directory)
{
    if (saver.saving.load(std::memory_order_seq_cst))
        return;
    // The local time is read here: the C runtime's conversion is not safe on
    // two threads at once.
    const std::string stamp = SaveStamp();
    // Stopped: the update thread adds nothing to the timeline any more, and
    // the clock stands still at what the window shows after "Time: ".
    // The names are copied: this thread reads the files again meanwhile.
    BeginRecordingSave(saver, {directory, stamp, &results, &collector.fold.timeline, resultsLost, frequency,
                              elapsedSeconds.load(), routineNames, SavedRecordingFiles, nullptr});
}

bool RecordView::FinishSave() { return FinishRecordingSave(saver); }

bool RecordView::WriteSavedRecording(const std::string& directory, const std::string& stamp)
{
    // Stopped: the update thread adds nothing to the timeline any more, and
    // the clock stands still at what the window shows after "Time: ".
    return WriteRecordingFiles(directory, stamp, results, collector.fold.timeline, resultsLost, frequency,
                               elapsedSeconds.load(), &routineNames);
}

// --- Hot key and frame limit ----------------------------------------------------

void RecordView::ToggleRecording()
{
    if (recording.load())
        StopRecording();
    else if (saver.saving.load(std::memory_order_seq_cst))
    {
        startPending = true;
        // Looked at again in the next frame, overlay shown or not.
        RaiseOverlayRequest(overlay, OverlayRequest_View);
    }
    else
        StartRecording();
}

void RecordView::OnRequests(uint32_t requests)
{
    if (requests & OverlayRequest_RecordKey)
        ToggleRecording();
    // The limit of a recording that the key or the button already stopped
    // (and perhaps followed with another) stops nothing.
    const uint32_t reached = frameLimitReached.exchange(0);
    if (reached != 0 && reached == recordingNumber.load(std::memory_order_relaxed) && recording.load())
        StopRecording();
    if (startPending)
    {
        if (saver.saving.load(std::memory_order_seq_cst))
            RaiseOverlayRequest(overlay, OverlayRequest_View);
        else
            StartRecording();
    }
}

// Render thread, at a start, before `recording`.
void RecordView::StartFrameLimit(uint32_t number)
{
    const uint32_t frames = uint32_t(std::max(recordFrames, 0));
    const uint32_t end = overlay.gameFrameIndex.load(std::memory_order_relaxed) + frames;
    frameLimit.store(frames == 0 ? 0 : uint64_t(number) << 32 | end);
}

// Script fiber, while recording: once the game frame index reached the
// limit's end, the render thread is asked to stop (once per recording).
void RecordView::WatchFrameLimit()
{
    const uint64_t limit = frameLimit.load();
    if (limit == 0)
        return;
    const uint32_t number = uint32_t(limit >> 32);
    const uint32_t end = uint32_t(limit);
    if (int32_t(overlay.gameFrameIndex.load(std::memory_order_relaxed) - end) < 0 ||
        frameLimitReached.load() == number)
        return;
    frameLimitReached.store(number);
    RaiseOverlayRequest(overlay, OverlayRequest_View);
}

// --- Options line and filter ----------------------------------------------------

void RecordView::DrawRecordingOptions(bool nowRecording)
{
    // Fixed for the recording under way, as the trace choice is.
    ImGui::BeginDisabled(nowRecording);
    ImGui::AlignTextToFramePadding();
    ImGui::Text("Record");
    ImGui::SameLine(0.0f, -1.0f);
    ImGui::SetNextItemWidth(56.0f);
    if (ImGui::InputInt("frames##recordFrames", &recordFrames, 0, 0))
        recordFrames = std::max(recordFrames, 0);
    ImGui::SameLine(0.0f, -1.0f);
    ImGui::TextDisabled("(0: until stopped)");
    ImGui::EndDisabled();
    ImGui::SameLine(0.0f, 16.0f);
    ImGui::TextDisabled("Ctrl+Shift+R: start/stop");

    ImGui::AlignTextToFramePadding();
    ImGui::Text("Filter");
    ImGui::SameLine(0.0f, -1.0f);
    ImGui::SetNextItemWidth(-1.0f);
    ImGui::InputTextWithHint("##recordFilter", "script or routine", filter.text, RecordFilter::Capacity);
}

// By its key, or by its name where the script has a names file, as the row
// shows them.
bool RecordView::TraceMatchesFilter(const Profile& profile, const Profile::ScriptTrace& trace) const
{
    if (filter.MatchesKey(trace.key))
        return true;
    const RoutineNameTable* names = RoutineNamesOf(routineNames, profile.name);
    if (!names)
        return false;
    if (profile.traceMode == TraceMode::WaitCalls)
        return filter.Matches(WaitKeyName(*names, trace.key));
    const std::string* name = RoutineNameAt(*names, trace.key);
    return name && filter.Matches(*name);
}

bool RecordView::AnyTraceMatchesFilter(const Profile& profile) const
{
    for (const auto& trace : profile.sortedTraces)
        if (TraceMatchesFilter(profile, trace))
            return true;
    return false;
}
