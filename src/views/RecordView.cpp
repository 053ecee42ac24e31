// RecordView: the trace collection, the recording clock and the "Record View"
// window. See RecordView.h; the recording model is in Recording.cpp, the saved
// files are written by RecordingFiles.cpp.
#include "views/RecordView.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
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

RecordView::RecordView(const OverlayContext& overlay)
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
    // A view destroyed while it records routines leaves the tracer's list.
    UnregisterRoutineTracer(this);
}

bool RecordView::ShouldRunThread(rage::scrThread* thread)
{
    if (!recording.load())
        return true;
    const uint32_t id = ThreadId(thread);
    const uint64_t now = time.streamNow();
    const uint32_t number = names.Note(recordingNumber.load(std::memory_order_acquire), thread, id, true, now);
    // Written by the thread update detour right before the game's update.
    AskUpdateBegin(id, number);
    return true;
}

void RecordView::OnThreadUpdated(rage::scrThread* thread, int64_t)
{
    if (!recording.load())
        return;
    const uint32_t id = ThreadId(thread);
    // The time the detour took right after the game's update; read here
    // when the recording started during the update (no Begin for it).
    uint64_t end;
    if (!TakeUpdateEnd(end))
        end = time.streamNow();
    // Named here too when the recording started during the update.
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
    recording.store(true);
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

// "Saving…" with the font's own ellipsis: the default font has none at U+2026
// (it would draw its fallback glyph) but one at 0x85.
static std::string SavingText()
{
    ImFont* font = ImGui::GetFont();
    if (font->FindGlyphNoFallback(0x2026) || font->EllipsisChar == ImWchar(-1))
        return "Saving…";
    char ellipsis[5];
    return std::string("Saving") + ImTextCharToUtf8(ellipsis, font->EllipsisChar);
}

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
    {
        if (wasRecording)
            StopRecording();
        else if (savingNow)
            startPending = true;
        else
            StartRecording();
    }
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

    ImGui::PushItemWidth(-1.0f);
    constexpr ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_NoSavedSettings |
                                      ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchSame |
                                      ImGuiTableFlags_ScrollY;
    static_assert(flags == 0x2008051, "this Dear ImGui numbers the five table flags as 0x2008051, the table's flags");
    if (ImGui::BeginTable("##scriptTable", 2, flags, ImVec2(0.0f, 0.0f), 0.0f))
    {
        ImGui::TableSetupColumn("Script Name", 0, 0.7f);
        ImGui::TableSetupColumn("Total Exec Time", 0, 0.3f);
        ImGui::TableSetupScrollFreeze(2, 1);
        ImGui::TableHeadersRow();
        ImGui::TableNextColumn();
        for (const Profile& profile : results)
        {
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
                if (open)
                {
                    const bool waits = profile.traceMode == TraceMode::WaitCalls;
                    const RoutineNameTable* names = RoutineNamesOf(routineNames, profile.name);
                    for (const auto& trace : profile.sortedTraces)
                        ImGui::Text("%s", ((waits ? "\tIP: " : "\t") + NamedKeyText(names, trace.key, waits) + "\n")
                                              .c_str());
                }
            }
            ImGui::TableNextColumn();
            ImGui::Text("%s", profile.incomplete ? IncompleteText : SecondsText(profile.totalSeconds).c_str());
            if (open)
                for (const auto& trace : profile.sortedTraces)
                    ImGui::Text("%s", ("\t" + (profile.incomplete ? std::string(IncompleteText)
                                                                   : SecondsText(trace.totalSeconds)))
                                          .c_str());
            ImGui::TableNextColumn();
        }
        ImGui::EndTable();
    }
    ImGui::PopItemWidth();
    // The graph's window first opens to the right of this one.
    const ImVec2 beside(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x + 8.0f, ImGui::GetWindowPos().y);
    ImGui::End();
    ImGui::PopStyleVar(1);
    if (showFlameGraph)
        DrawFlameGraphWindow(beside);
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
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", std::localtime(&now));
    // Stopped: the update thread adds nothing to the timeline any more, and
    // the clock stands still at what the window shows after "Time: ".
    BeginRecordingSave(saver, {directory, stamp, &results, &collector.fold.timeline, resultsLost, frequency,
                              elapsedSeconds.load()});
}

bool RecordView::FinishSave() { return FinishRecordingSave(saver); }

bool RecordView::WriteSavedRecording(const std::string& directory, const std::string& stamp)
{
    // Stopped: the update thread adds nothing to the timeline any more, and
    // the clock stands still at what the window shows after "Time: ".
    return WriteRecordingFiles(directory, stamp, results, collector.fold.timeline, resultsLost, frequency,
                               elapsedSeconds.load());
}
