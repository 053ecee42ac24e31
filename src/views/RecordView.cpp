// RecordView: the recording model, the trace collection, the recording clock
// and the "Record View" window. See RecordView.h; the saved files are written
// by RecordingFiles.cpp.
#include "views/RecordView.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <imgui.h>
#include <imgui_internal.h>
#include <new>
#include <sstream>

#include "Lib/Natives.h"
#include "Lib/scrThread.h"
#include "log/Log.h"
#include "main/OverlayState.h"
#include "platform/Platform.h"
#include "platform/ScriptHost.h"
#include "views/ScriptView.h"

// Deep enough for the scripts' usual nesting; a deeper stack grows once.
constexpr size_t CallStackReserve = 32;

const RecordingTime PlatformRecordingTime = {Platform::ReadPerformanceCounter, Platform::PerformanceFrequency,
                                             Platform::TickCount64};

using Profile = RecordView::DetailedScriptProfile;

// --- Timeline -------------------------------------------------------------------

void RecordingTimeline::Restart(int64_t counterNow, size_t budgetBytes)
{
    if (!events && capacity == 0)
    {
        size_t wanted = budgetBytes / sizeof(TimelineEvent);
        events.reset(new (std::nothrow) TimelineEvent[wanted]);
        capacity = events ? wanted : 0;
    }
    count = 0;
    dropped = 0;
    startCounter = counterNow;
}

// --- Profiles -------------------------------------------------------------------

static float Seconds(uint64_t ticks, int64_t frequency) { return float(double(ticks) / double(frequency)); }

void Profile::ScriptRoutineTrace::Stop(int64_t now)
{
    if (!suspended && !finalized)
        totalTicks += uint64_t(now - startTicks);
    startTicks = 0;
}

Profile::DetailedScriptProfile(std::string name, uint32_t threadId, TraceMode mode, bool excluded)
    : name(std::move(name)), threadId(threadId), traceMode(mode), excluded(excluded)
{
}

Profile::DetailedScriptProfile(const DetailedScriptProfile& other)
    : callStack(other.callStack), name(other.name), threadId(other.threadId), traceMode(other.traceMode),
      excluded(other.excluded), totalTicks(other.totalTicks), totalSeconds(other.totalSeconds),
      finalized(other.finalized)
{
    traces.reserve(other.traces.size());
    for (const auto& [key, trace] : other.traces)
        traces.emplace(key, trace->Clone());
    sortedTraces.reserve(other.sortedTraces.size());
    for (const auto& trace : other.sortedTraces)
        sortedTraces.push_back(trace->Clone());
}

void Profile::Finalize(int64_t frequency)
{
    if (finalized)
        return;
    finalized = true;
    totalSeconds = Seconds(totalTicks, frequency);
    sortedTraces.reserve(traces.size());
    for (auto& [key, trace] : traces)
    {
        if (!trace->finalized)
        {
            trace->finalized = true;
            trace->Stop(0);  // finalized: adds nothing, only clears the stamp
            trace->totalSeconds = Seconds(trace->totalTicks, frequency);
        }
        sortedTraces.push_back(trace->Clone());
    }
    // Equal totals all stay, in key order.
    std::sort(sortedTraces.begin(), sortedTraces.end(), [](const auto& a, const auto& b) {
        return a->totalTicks != b->totalTicks ? a->totalTicks > b->totalTicks : a->key < b->key;
    });
}

void Profile::AddSample(uint32_t key, uint64_t ticks)
{
    if (finalized)
        return;
    totalTicks += ticks;
    if (traceMode != TraceMode::WaitCalls)
        return;
    auto found = traces.find(key);
    if (found == traces.end())
    {
        auto trace = std::make_unique<ScriptIPTrace>();
        trace->key = key;
        found = traces.emplace(key, std::move(trace)).first;
    }
    if (!found->second->finalized)
        found->second->totalTicks += ticks;
}

void Profile::SuspendCalls(int64_t now)
{
    for (ScriptRoutineTrace& call : callStack)
        if (!call.finalized && !call.suspended)
        {
            call.suspended = true;
            call.totalTicks += uint64_t(now - call.startTicks);
        }
}

void Profile::ResumeCalls(int64_t now)
{
    for (ScriptRoutineTrace& call : callStack)
        if (!call.finalized && call.suspended)
        {
            call.suspended = false;
            call.startTicks = now;
        }
}

void Profile::EnterRoutine(uint32_t key, int64_t now)
{
    ScriptRoutineTrace call;
    call.key = key;
    call.startTicks = now;
    call.enterTicks = now;
    callStack.push_back(call);
}

bool Profile::LeaveRoutine(int64_t now, ScriptRoutineTrace* completed)
{
    if (traceMode != TraceMode::Routines || callStack.empty())
        return false;
    ScriptRoutineTrace& call = callStack.back();
    call.Stop(now);
    auto found = traces.find(call.key);
    if (found != traces.end())
    {
        if (!found->second->finalized)
            found->second->totalTicks += call.totalTicks;
    }
    else
    {
        // Sums completed calls only: nothing suspends, resumes or stops it.
        auto sum = std::make_unique<ScriptRoutineTrace>();
        sum->key = call.key;
        sum->totalTicks = call.totalTicks;
        traces.emplace(call.key, std::move(sum));
    }
    *completed = call;
    callStack.pop_back();
    return true;
}

// Largest total first; equal totals by name, then by thread id, so none is lost.
static void SortResults(std::vector<Profile>& results)
{
    std::sort(results.begin(), results.end(), [](const Profile& a, const Profile& b) {
        if (a.totalTicks != b.totalTicks)
            return a.totalTicks > b.totalTicks;
        if (a.name != b.name)
            return a.name < b.name;
        return a.threadId < b.threadId;
    });
}

// --- RecordView -----------------------------------------------------------------

RecordView::RecordView()
    : Component(ComponentFlags_ShouldRunThread | ComponentFlags_OnThreadUpdated)
{
    frequency = time.frequency();
}

RecordView::~RecordView()
{
    // A view destroyed while it records routines leaves the tracer's list.
    UnregisterRoutineTracer(this);
}

Profile& RecordView::ProfileOf(rage::scrThread* thread, const char* name)
{
    uint32_t id = ThreadId(thread);
    auto found = profiles.find(id);
    if (found != profiles.end())
        return found->second;
    char read[ScriptNameCapacity + 1];
    if (!name)
    {
        CopyScriptName(thread, read);
        name = read;
    }
    Profile& profile =
        profiles.emplace(id, Profile(name, id, TraceMode(traceMode.load(std::memory_order_relaxed)), IsHostedThreadName(name)))
            .first->second;
    profile.callStack.reserve(CallStackReserve);
    return profile;
}

bool RecordView::ShouldRunThread(rage::scrThread* thread)
{
    if (!recording.load(std::memory_order_acquire) ||
        traceMode.load(std::memory_order_relaxed) != int(TraceMode::Routines))
        return true;
    char name[ScriptNameCapacity + 1];
    CopyScriptName(thread, name);
    if (IsHostedThreadName(name))
        return true;
    std::lock_guard<std::mutex> hold(profilesMutex);
    Profile& profile = ProfileOf(thread, name);
    if (profile.traceMode == TraceMode::Routines)
        profile.ResumeCalls(time.counter());
    return true;
}

void RecordView::OnThreadUpdated(rage::scrThread* thread, int64_t elapsedTicks)
{
    if (!recording.load(std::memory_order_acquire))
        return;
    char name[ScriptNameCapacity + 1];
    CopyScriptName(thread, name);
    bool hosted = IsHostedThreadName(name);

    std::lock_guard<std::mutex> hold(profilesMutex);
    int64_t now = time.counter();
    Profile& profile = ProfileOf(thread, name);
    if (hosted)
    {
        profile.AddSample(HostedThreadKey, uint64_t(elapsedTicks));
    }
    else
    {
        profile.AddSample(InstructionPointer(thread), uint64_t(elapsedTicks));
        if (traceMode.load(std::memory_order_relaxed) == int(TraceMode::Routines) &&
            profile.traceMode == TraceMode::Routines)
            profile.SuspendCalls(now);
    }
    timeline.Add({now - elapsedTicks, elapsedTicks, profile.threadId, 0, false});
}

void RecordView::OnRoutineEvent(rage::scrThread* thread, int32_t event, uint32_t value)
{
    if (event != RoutineEvent::Enter && event != RoutineEvent::Leave)
        return;
    std::lock_guard<std::mutex> hold(profilesMutex);
    int64_t now = time.counter();
    Profile& profile = ProfileOf(thread, nullptr);
    if (event == RoutineEvent::Enter)
    {
        if (profile.traceMode == TraceMode::Routines)
            profile.EnterRoutine(value, now);
        return;
    }
    Profile::ScriptRoutineTrace call;
    if (profile.LeaveRoutine(now, &call))
        timeline.Add({call.enterTicks, now - call.enterTicks, profile.threadId, call.key, true});
}

void RecordView::StartRecording()
{
    recording.store(true);
    bool routines = traceMode.load(std::memory_order_relaxed) == int(TraceMode::Routines);
    std::lock_guard<std::mutex> hold(profilesMutex);
    profiles.clear();
    results.clear();
    startTick.store(time.tickCount());
    elapsedSeconds.store(0.0f);
    timeline.Restart(time.counter());
    timeline.open = true;
    hasRecording = false;
    if (routines)
        RegisterRoutineTracer(this);
}

void RecordView::StopRecording()
{
    recording.store(false);
    std::lock_guard<std::mutex> hold(profilesMutex);
    results.clear();
    timeline.open = false;
    results.reserve(profiles.size());
    for (auto& [id, profile] : profiles)
    {
        profile.Finalize(frequency);
        results.push_back(std::move(profile));
    }
    SortResults(results);
    if (traceMode.load(std::memory_order_relaxed) == int(TraceMode::Routines))
        UnregisterRoutineTracer(this);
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
    results.clear();
    {
        std::lock_guard<std::mutex> hold(profilesMutex);
        results.reserve(profiles.size());
        for (const auto& [id, profile] : profiles)
        {
            results.push_back(profile);
            results.back().Finalize(frequency);
        }
    }
    SortResults(results);
}

// --- Clock ----------------------------------------------------------------------

void RecordView::OnTick()
{
    if (!recording.load())
        return;
    if (PauseGameInEffect())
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

std::string SecondsText(float seconds)
{
    std::ostringstream text;
    text << seconds << "s\n";
    return text.str();
}

std::string KeyText(uint32_t key)
{
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << key;
    return text.str();
}

void RecordView::OnDraw()
{
    RefreshResults();

    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(400.0f, 500.0f));
    ImGui::SetNextWindowSize(ImVec2(500.0f, 700.0f), ImGuiCond_Once);
    ImGui::Begin("Record View", nullptr, ImGuiWindowFlags_NoCollapse);

    bool wasRecording = recording.load();
    if (ImGui::Button(wasRecording ? "Stop Recording" : "Start Recording", ImVec2(0.0f, 0.0f)))
    {
        if (!wasRecording)
            StartRecording();
        else
            StopRecording();
    }
    ImGui::SameLine(0.0f, -1.0f);
    ImGui::Text("%s", ("Time: " + SecondsText(elapsedSeconds.load())).c_str());

    bool nowRecording = recording.load();
    // At a fixed place, whatever the clock's width: enabled once a recording
    // has stopped.
    ImGui::SameLine(300.0f);
    ImGui::BeginDisabled(nowRecording || !hasRecording);
    if (ImGui::Button("Save Recording", ImVec2(0.0f, 0.0f)))
        SaveRecording();
    ImGui::EndDisabled();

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
                        ImGui::Text("%s", (prefix + KeyText(trace->key) + "\n").c_str());
                    }
            }
            ImGui::TableNextColumn();
            ImGui::Text("%s", SecondsText(profile.totalSeconds).c_str());
            if (open)
                for (const auto& trace : profile.sortedTraces)
                    ImGui::Text("%s", ("\t" + SecondsText(trace->totalSeconds)).c_str());
            ImGui::TableNextColumn();
        }
        ImGui::EndTable();
    }
    ImGui::PopItemWidth();
    ImGui::End();
    ImGui::PopStyleVar(1);
}

// --- Saving ---------------------------------------------------------------------

bool RecordView::SaveRecording(const std::string& directory)
{
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", std::localtime(&now));
    std::string base = std::string("brackwater-recording-") + stamp;
    std::string prefix = directory.empty() || directory == "." ? std::string() : directory + "/";

    // Stopped: the update thread adds nothing to the timeline any more, and
    // the clock stands still at what the window shows after "Time: ".
    bool json = WriteRecordingJson(prefix + base + ".json", results, timeline, frequency, elapsedSeconds.load());
    bool csv = WriteRecordingCsv(prefix + base + ".csv", results);
    if (json && csv)
        LogLine("RecordView", "Saved recording " + base + ".json and .csv");
    else
        LogLine("RecordView", "Couldn't save recording " + base + ".json and .csv");
    return json && csv;
}
