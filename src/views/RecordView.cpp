// RecordView: the trace collection, the recording clock and the "Record View"
// window. See RecordView.h; the recording model is in Recording.cpp, the saved
// files are written by RecordingFiles.cpp.
#include "views/RecordView.h"

#include <algorithm>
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
#include "views/RecordingFiles.h"

// Deep enough for the scripts' usual nesting; a deeper stack grows once.
constexpr size_t CallStackReserve = 32;

using Profile = DetailedScriptProfile;

// --- RecordView -----------------------------------------------------------------

RecordView::RecordView(const OverlayContext& overlay)
    : Component(ComponentFlags_ShouldRunThread | ComponentFlags_OnThreadUpdated), overlay(overlay)
{
    frequency = time.frequency();
}

RecordView::~RecordView()
{
    // Before the results and the timeline that a save reads go.
    StopRecordingSaver(saver);
    // A view destroyed while it records routines leaves the tracer's list.
    UnregisterRoutineTracer(this);
}

Profile* RecordView::LookUpProfile(uint32_t id, rage::scrThread* thread)
{
    auto found = profiles.find(id);
    if (found == profiles.end())
    {
        // Once per thread and recording; a routine event's thread by a scan
        // of the game's table.
        if (!thread)
            thread = FindThreadById(id);
        if (!thread)
            return nullptr;
        char name[ScriptNameCapacity + 1];
        CopyScriptName(thread, name);
        found = profiles
                    .emplace(id, Profile(name, id, TraceMode(traceMode.load(std::memory_order_relaxed)),
                                         IsHostedThreadName(name)))
                    .first;
        found->second.callStack.reserve(CallStackReserve);
        found->second.resumedSums.reserve(CallStackReserve);
    }
    // Map entries keep their place when the map grows.
    lastProfile = &found->second;
    lastProfileId = id;
    return lastProfile;
}

bool RecordView::ShouldRunThread(rage::scrThread* thread)
{
    if (!recording.load(std::memory_order_acquire) ||
        traceMode.load(std::memory_order_relaxed) != int(TraceMode::Routines))
        return true;
    int64_t now = time.counter();
    std::lock_guard<SpinLock> hold(profilesMutex);
    Profile& profile = *ProfileOf(ThreadId(thread), thread);
    if (!profile.excluded && profile.traceMode == TraceMode::Routines)
        profile.ResumeCalls(now);
    return true;
}

void RecordView::OnThreadUpdated(rage::scrThread* thread, int64_t elapsedTicks)
{
    if (!recording.load(std::memory_order_acquire))
        return;
    int64_t now = time.counter();
    std::lock_guard<SpinLock> hold(profilesMutex);
    Profile& profile = *ProfileOf(ThreadId(thread), thread);
    profile.AddSample(profile.excluded ? HostedThreadKey : InstructionPointer(thread), uint64_t(elapsedTicks));
    if (!profile.excluded && traceMode.load(std::memory_order_relaxed) == int(TraceMode::Routines) &&
        profile.traceMode == TraceMode::Routines)
        profile.SuspendCalls(now, elapsedTicks);
    timeline.Add({now - elapsedTicks, elapsedTicks, profile.threadId, 0, false});
}

void RecordView::OnRoutineEvent(uint32_t threadId, int32_t event, uint32_t value)
{
    if (event != RoutineEvent::Enter && event != RoutineEvent::Leave)
        return;
    // The counter is read before the lock: a wait for it is not the routine's.
    int64_t now = time.counter();
    std::lock_guard<SpinLock> hold(profilesMutex);
    Profile* profile = ProfileOf(threadId, nullptr);
    if (!profile)
        return;  // no thread of that id in the game's table
    if (event == RoutineEvent::Enter)
    {
        if (profile->traceMode == TraceMode::Routines)
            profile->EnterRoutine(value, now);
        return;
    }
    Profile::OpenCall call;
    if (profile->LeaveRoutine(now, &call))
        timeline.Add({call.enterTicks, now - call.enterTicks, profile->threadId, call.key, true});
}

void RecordView::StartRecording()
{
    // The save worker reads the results and the timeline that a start clears.
    FinishSave();
    startPending = false;
    recording.store(true);
    bool routines = traceMode.load(std::memory_order_relaxed) == int(TraceMode::Routines);
    std::unordered_map<uint32_t, Profile> previous;
    {
        std::lock_guard<SpinLock> hold(profilesMutex);
        previous.swap(profiles);
        lastProfile = nullptr;
        startTick.store(time.tickCount());
        elapsedSeconds.store(0.0f);
        timeline.Restart(time.counter());
        timeline.open = true;
        if (routines)
            RegisterRoutineTracer(this);
    }
    results.clear();
    hasRecording = false;
    // `previous` (late arrivals after the last stop) is freed here, outside the lock.
}

void RecordView::StopRecording()
{
    recording.store(false);
    std::unordered_map<uint32_t, Profile> recorded;
    {
        std::lock_guard<SpinLock> hold(profilesMutex);
        timeline.open = false;
        recorded.swap(profiles);
        lastProfile = nullptr;
        for (auto& [id, profile] : recorded)
            profile.CountUpdateInFlight();
        if (traceMode.load(std::memory_order_relaxed) == int(TraceMode::Routines))
            UnregisterRoutineTracer(this);
    }
    // Events that arrive from here on land in `profiles` only and are
    // discarded at the next start.
    results.clear();
    results.reserve(recorded.size());
    for (auto& [id, profile] : recorded)
    {
        profile.Finalize(frequency);
        results.push_back(std::move(profile));
    }
    SortResults(results);
    hasRecording = true;
}

void RecordView::RefreshResults()
{
    if (!recording.load())
        return;
    uint64_t now = time.tickCount();
    if (!(lastRefreshTick < now - 1000))
        return;
    lastRefreshTick = now;

    {
        std::lock_guard<SpinLock> hold(profilesMutex);
        CopyFlatProfiles();
    }

    // Profiles are built, finalized and sorted outside it.
    results.clear();
    results.reserve(flatProfiles.size());
    for (const FlatProfile& flat : flatProfiles)
    {
        Profile& profile = results.emplace_back(flat.name, flat.threadId, flat.traceMode, flat.excluded);
        profile.totalTicks = flat.totalTicks;
        profile.traces.reserve(flat.traceCount);
        for (uint32_t t = flat.firstTrace; t < flat.firstTrace + flat.traceCount; t++)
        {
            Profile::ScriptTrace trace;
            trace.key = flatTraces[t].key;
            trace.totalTicks = flatTraces[t].totalTicks;
            trace.completedCalls = 1;  // copied because it holds time
            profile.traces.emplace(trace.key, trace);
        }
        profile.Finalize(frequency);
    }
    SortResults(results);
}

void RecordView::CopyFlatProfiles()
{
    flatProfiles.clear();
    flatTraces.clear();
    for (const auto& [id, profile] : profiles)
    {
        FlatProfile flat;
        flat.threadId = profile.threadId;
        flat.traceMode = profile.traceMode;
        flat.excluded = profile.excluded;
        flat.totalTicks = profile.totalTicks;
        flat.firstTrace = uint32_t(flatTraces.size());
        size_t length = std::min(profile.name.size(), ScriptNameCapacity);
        std::memcpy(flat.name, profile.name.data(), length);
        flat.name[length] = '\0';
        for (const auto& [key, trace] : profile.traces)
            if (profile.HoldsTime(trace))
                flatTraces.push_back({key, trace.totalTicks});
        flat.traceCount = uint32_t(flatTraces.size()) - flat.firstTrace;
        flatProfiles.push_back(flat);
    }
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

    ImGui::PushItemWidth(-1.0f);
    constexpr ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_NoSavedSettings |
                                      ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchSame |
                                      ImGuiTableFlags_ScrollY;
    static_assert(flags == 0x2008051);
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
                    for (const auto& trace : profile.sortedTraces)
                    {
                        const char* prefix = profile.traceMode == TraceMode::WaitCalls ? "\tIP: " : "\t";
                        ImGui::Text("%s", (prefix + KeyText(trace.key) + "\n").c_str());
                    }
            }
            ImGui::TableNextColumn();
            ImGui::Text("%s", SecondsText(profile.totalSeconds).c_str());
            if (open)
                for (const auto& trace : profile.sortedTraces)
                    ImGui::Text("%s", ("\t" + SecondsText(trace.totalSeconds)).c_str());
            ImGui::TableNextColumn();
        }
        ImGui::EndTable();
    }
    ImGui::PopItemWidth();
    ImGui::End();
    ImGui::PopStyleVar(1);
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
    BeginRecordingSave(saver, {directory, stamp, &results, &timeline, frequency, elapsedSeconds.load()});
}

bool RecordView::FinishSave() { return FinishRecordingSave(saver); }

bool RecordView::WriteSavedRecording(const std::string& directory, const std::string& stamp)
{
    return WriteRecordingFiles(directory, stamp, results, timeline, frequency, elapsedSeconds.load());
}
