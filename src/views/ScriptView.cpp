// The script view. See ScriptView.h.
#include "views/ScriptView.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include <imgui.h>

#include "Lib/Natives.h"
#include "Lib/scrThread.h"
#include "components/HostedThreads.h"
#include "log/Log.h"
#include "platform/Platform.h"

namespace
{
const ImVec4 Red(1.0f, 0.0f, 0.0f, 1.0f);
const ImVec4 Yellow(1.0f, 1.0f, 0.0f, 1.0f);
constexpr ImGuiTableFlags TableFlags = ImGuiTableFlags_Resizable | ImGuiTableFlags_NoSavedSettings |
                                       ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchSame |
                                       ImGuiTableFlags_ScrollY;
static_assert(TableFlags == 0x2008051, "this Dear ImGui numbers the five table flags as 0x2008051, the script list's table flags");

// A native's result read as a 32-bit integer; no result reads as 0 ("no").
template <typename... Arguments>
int32_t CallNativeForInteger(uint64_t hash, Arguments... arguments)
{
    return CallNative(hash, arguments...).template As<int32_t>().value_or(0);
}
}

ScriptView::ScriptView(const OverlayContext& overlay)
    : Component(ComponentFlags_ShouldRunThread | ComponentFlags_OnThreadUpdated), overlay(overlay)
{
    enabled = true;
}

ScriptView::~ScriptView() = default;

// --- The store, on the update thread --------------------------------------------

bool ScriptView::ShouldRunThread(rage::scrThread* thread)
{
    if (pausedCount.load(std::memory_order_acquire) == 0)
        return true;
    return !IsThreadPaused(ThreadId(thread));
}

// The thread's record exists from its first update on; making it is left to a
// call of its own, so that the usual path keeps nothing in a register across a
// call.
void ScriptView::OnThreadUpdated(rage::scrThread* thread, int64_t elapsedTicks)
{
    const uint32_t threadId = ThreadId(thread);
    if (ThreadProfile* profile = profiles.Find(threadId))
        AddUpdateTime(*profile, elapsedTicks);
    else
        AddFirstUpdateTime(threadId, elapsedTicks);
}

__attribute__((noinline)) void ScriptView::AddFirstUpdateTime(uint32_t threadId, int64_t elapsedTicks)
{
    AddUpdateTime(profiles.LookupOrInsert(threadId), elapsedTicks);
}

inline void ScriptView::AddUpdateTime(ThreadProfile& profile, int64_t elapsedTicks)
{
    GatheredTime::AddUpdateTo(profile.gathered, profileType.load(std::memory_order_relaxed), uint64_t(elapsedTicks));
}

bool ScriptView::IsThreadPaused(uint32_t threadId)
{
    std::lock_guard<SpinLock> hold(pausedLock);
    for (uint32_t id : pausedThreadIds)
        if (id == threadId)
            return true;
    return false;
}

void ScriptView::PauseThread(uint32_t threadId)
{
    std::lock_guard<SpinLock> hold(pausedLock);
    pausedThreadIds.push_back(threadId);
    pausedCount.store(uint32_t(pausedThreadIds.size()), std::memory_order_release);
}

void ScriptView::UnpauseThread(uint32_t threadId)
{
    std::lock_guard<SpinLock> hold(pausedLock);
    for (auto it = pausedThreadIds.begin(); it != pausedThreadIds.end(); ++it)
        if (*it == threadId)
        {
            pausedThreadIds.erase(it);
            break;
        }
    pausedCount.store(uint32_t(pausedThreadIds.size()), std::memory_order_release);
}

void ScriptView::RefreshProfile(ThreadProfile& profile)
{
    // The counter's frequency does not change while the system runs.
    static const double ticksPerMillisecond = double(Platform::PerformanceFrequency()) / 1000.0;
    const uint64_t word = profile.gathered.exchange(0, std::memory_order_relaxed);
    const uint64_t ticks = GatheredTime::FigureTicks(word, profileType.load(std::memory_order_relaxed));
    profile.shownMilliseconds = float(double(ticks) / ticksPerMillisecond);
}

// --- The window, on the render thread --------------------------------------------

void ScriptView::OnDraw()
{
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(400.0f, 500.0f));
    ImGui::SetNextWindowSize(ImVec2(500.0f, 700.0f), ImGuiCond_Once);
    // Drawn whether or not the window is collapsed or clipped; End always follows.
    ImGui::Begin("Brackwater", nullptr, ImGuiWindowFlags_NoCollapse);
    ImGui::PushItemWidth(-1.0f);
    DrawThreadTable();
    ImGui::PopItemWidth();
    ImGui::Spacing();
    DrawButtons();
    ImGui::End();
    ImGui::PopStyleVar(1);
    if (newScriptWindowOpen.load(std::memory_order_relaxed))
        DrawNewScriptWindow();
}

// One row per thread of the game's table; an empty slot (id 0) has none. The
// shown times are refreshed at most every ProfileRefreshInterval.
void ScriptView::DrawThreadTable()
{
    const int columns = 1 + (showExecutionTimes ? 1 : 0) + (showStackSizes ? 1 : 0);
    if (!ImGui::BeginTable("##scriptTable", columns, TableFlags, ImVec2(0.0f, -73.0f), 0.0f))
        return;
    ImGui::TableSetupColumn("Script Name", 0, 0.6f);
    if (showExecutionTimes)
        ImGui::TableSetupColumn("Exec Time", 0, 0.2f);
    if (showStackSizes)
        ImGui::TableSetupColumn("Stack Size", 0, 0.2f);
    ImGui::TableSetupScrollFreeze(columns, 1);
    ImGui::TableHeadersRow();
    ImGui::TableNextColumn();

    const uint64_t now = Platform::TickCount64();
    const bool refresh = now > nextRefreshTick;
    if (refresh)
        nextRefreshTick = now + ProfileRefreshInterval;

    // The game changes its table meanwhile: ForEachThread reads the count and
    // the array before every slot.
    uint32_t slot = 0;
    ForEachThread([&](rage::scrThread* thread) {
        const uint32_t index = slot++;
        const uint32_t id = thread ? ThreadId(thread) : 0;
        if (id == 0)
            return;
        char name[ScriptNameCapacity + 1];
        CopyScriptName(thread, name);
        const bool killPending = pendingKillThreadId.load(std::memory_order_relaxed) == id;
        const bool paused = IsThreadPaused(id);
        if (killPending)
            ImGui::PushStyleColor(ImGuiCol_Text, Red);
        else if (paused)
            ImGui::PushStyleColor(ImGuiCol_Text, Yellow);

        ThreadProfile& profile = profiles.LookupOrInsert(id);
        if (refresh)
            RefreshProfile(profile);
        const bool hosted = IsHostedThreadName(name);

        // Two threads may run the same script: the slot keeps their rows apart.
        ImGui::PushID(int(index));
        if (ImGui::Selectable(name, id == selectedThreadId, ImGuiSelectableFlags_SpanAllColumns, ImVec2(0, 0)))
            selectedThreadId = id;
        ImGui::PopID();

        char cell[32];
        if (showExecutionTimes)
        {
            ImGui::TableNextColumn();
            std::snprintf(cell, sizeof(cell), "%gms\n", double(profile.shownMilliseconds));
            ImGui::Text("%s", cell);
        }
        if (showStackSizes)
        {
            ImGui::TableNextColumn();
            uint32_t stackSize;
            if (!hosted && StackSizeOf(thread, &stackSize))
            {
                std::snprintf(cell, sizeof(cell), "%u\n", stackSize);
                ImGui::Text("%s", cell);
            }
        }
        if (killPending || paused)
            ImGui::PopStyleColor(1);
        ImGui::TableNextColumn();
    });
    ImGui::EndTable();
}

// Three lines: "Pause" (or "Unpause"), "Kill" and "Start New Script"; the
// execution-time switch with, while times are shown, the profile type; the
// stack-size switch when the stack table is known. The first line's buttons
// are always there, so that none moves under the pointer: with no selected
// thread (no row clicked yet, an empty or unlocated table, or the selected
// thread gone from the table, which clears the selection) "Pause" and "Kill"
// are shown disabled. They act only on the thread whose row the user
// highlighted, never on whatever took its slot.
void ScriptView::DrawButtons()
{
    rage::scrThread* thread = selectedThreadId ? FindThreadById(selectedThreadId) : nullptr;
    if (!thread)
        selectedThreadId = 0;
    const uint32_t id = selectedThreadId;
    const bool selected = id != 0;
    const bool own = selected && IsOwnThreadName(ScriptName(thread).c_str(), overlay.moduleFileName);
    const uint32_t pendingKill = pendingKillThreadId.load(std::memory_order_relaxed);
    const bool killPending = pendingKill != 0;
    const bool paused = selected && IsThreadPaused(id);

    if (paused)
        ImGui::PushStyleColor(ImGuiCol_Text, Yellow);
    ImGui::BeginDisabled(!selected || own || killPending);
    if (ImGui::Button(paused ? "Unpause" : "Pause"))
    {
        if (paused)
            UnpauseThread(id);
        else
            PauseThread(id);
    }
    ImGui::EndDisabled();
    if (paused)
        ImGui::PopStyleColor(1);

    // While a kill is pending no other kill is taken, so that none is lost;
    // the plug-in's own thread stays killable while its own kill is pending
    // (the script host starts it again).
    ImGui::SameLine(0.0f, -1.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, Red);
    ImGui::BeginDisabled(!selected || (killPending && !(own && pendingKill == id)));
    if (ImGui::Button("Kill"))
        pendingKillThreadId.exchange(id);
    ImGui::EndDisabled();
    ImGui::PopStyleColor(1);
    ImGui::SameLine(0.0f, -1.0f);

    const bool busy = newScriptWindowOpen.load(std::memory_order_relaxed) ||
                      startScriptRequested.load(std::memory_order_acquire);
    ImGui::BeginDisabled(busy);
    if (ImGui::Button("Start New Script"))
        newScriptWindowOpen.store(true, std::memory_order_relaxed);
    ImGui::EndDisabled();

    if (ImGui::Button(showExecutionTimes ? "Show Execution Times: On" : "Show Execution Times: Off"))
        showExecutionTimes = !showExecutionTimes;
    if (showExecutionTimes)
    {
        ImGui::SameLine(0.0f, -1.0f);
        const bool highest = profileType.load(std::memory_order_relaxed) == ProfileType::HighestTime;
        // What was gathered under the old rule means nothing under the new
        // one: the next refresh covers the updates gathered under the new rule
        // alone (see ThreadProfile).
        if (ImGui::Button(highest ? "Profile Type: Highest Time" : "Profile Type: Average Time"))
            profileType.store(highest ? ProfileType::AverageTime : ProfileType::HighestTime,
                              std::memory_order_relaxed);
    }

    if (LocatedGlobals.scriptStackTable.Located())
    {
        if (ImGui::Button(showStackSizes ? "Show Stack Sizes: On" : "Show Stack Sizes: Off"))
            showStackSizes = !showStackSizes;
    }
}

void ScriptView::DrawNewScriptWindow()
{
    ImGui::SetNextWindowSize(ImVec2(400.0f, 100.0f), ImGuiCond_Always);
    ImGui::Begin("New Script", nullptr, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
    ImGui::InputText("Script Name", newScriptName, sizeof(newScriptName), 0);
    ImGui::InputInt("Script Stack Size", &newScriptStackSize, 1, 100);
    if (ImGui::Button("Cancel"))
    {
        newScriptWindowOpen.store(false, std::memory_order_relaxed);
        std::memset(newScriptName, 0, sizeof(newScriptName));
        newScriptStackSize = 0;
        startScriptRequested.store(false, std::memory_order_release);
    }
    ImGui::SameLine(0.0f, -1.0f);
    if (ImGui::Button("Start"))
    {
        // The name and the stack size are final: they belong to the script
        // fiber until it clears the flag.
        startScriptRequested.store(true, std::memory_order_release);
        newScriptWindowOpen.store(false, std::memory_order_relaxed);
    }
    ImGui::End();
}

// --- Thread control, on the script fiber ------------------------------------------

void ScriptView::OnTick()
{
    KillPendingThread();
    StartRequestedScript();
    DropPausedIdsOfEndedThreads();
}

// The first thread of the table with the pending id is killed; a thread that
// has left the table meanwhile is not looked for further. Only the id acted
// on is cleared: one stored meanwhile waits for the next tick.
void ScriptView::KillPendingThread()
{
    uint32_t pending = pendingKillThreadId.load(std::memory_order_acquire);
    if (pending == 0)
        return;
    if (rage::scrThread* thread = FindThreadById(pending))
        KillThread(thread);
    pendingKillThreadId.compare_exchange_strong(pending, 0);
}

// A step a tick, so that the main loop goes on while the game loads the
// script. On the tick of the request: exists?, load; then on that tick and
// each later one a loaded test, until the script is loaded (start, release)
// or a test made ScriptLoadTimeLimit or more after the request said no
// (release, logged). An empty name or a negative stack size calls nothing; an
// unknown name only the existence test. The fields are cleared in every case,
// the flag last.
//
// A request still pending when the plug-in is unloaded stays with the game:
// natives are called only on the script fiber, and the host unloads the
// plug-in between two ticks without a last one, so there is no tick left to
// release it in (the detach runs on the loader's thread).
void ScriptView::StartRequestedScript()
{
    if (!startScriptRequested.load(std::memory_order_acquire))
        return;
    const uintptr_t name = reinterpret_cast<uintptr_t>(newScriptName);
    if (!scriptLoadRequested)
    {
        if (newScriptName[0] == '\0' || newScriptStackSize < 0 || CallNativeForInteger(ScriptExistsNative, name) == 0)
        {
            FinishStart();
            return;
        }
        CallNative(RequestScriptNative, name);
        scriptLoadRequested = true;
        scriptLoadGiveUpTick = Platform::TickCount64() + ScriptLoadTimeLimit;
    }
    if (CallNativeForInteger(ScriptLoadedNative, name) != 0)
    {
        CallNative(StartScriptNative, name, uint64_t(uint32_t(newScriptStackSize)));
        CallNative(ReleaseScriptNative, name);
    }
    else if (Platform::TickCount64() < scriptLoadGiveUpTick)
    {
        return;  // tested again at the next tick
    }
    else
    {
        CallNative(ReleaseScriptNative, name);
        LogLine("ScriptView", "Requested script did not load in time; start dropped");
    }
    FinishStart();
}

void ScriptView::FinishStart()
{
    scriptLoadRequested = false;
    scriptLoadGiveUpTick = 0;
    newScriptWindowOpen.store(false, std::memory_order_relaxed);
    std::memset(newScriptName, 0, sizeof(newScriptName));
    newScriptStackSize = 0;
    startScriptRequested.store(false, std::memory_order_release);
}

// A thread's id is never given to another thread, so the id of a paused thread
// that has left the table is of no more use: it is dropped, and once none is
// left the update thread is back on its path without the lock. Nothing is done
// while nothing is paused, or while the game holds no thread array.
void ScriptView::DropPausedIdsOfEndedThreads()
{
    if (pausedCount.load(std::memory_order_acquire) == 0 || !LocatedGlobals.scriptThreadTable.Array())
        return;
    {
        std::lock_guard<SpinLock> hold(pausedLock);
        pausedSnapshot.assign(pausedThreadIds.begin(), pausedThreadIds.end());
    }
    // The render thread pauses only threads that it lists, so an id that is
    // gone now is not paused again meanwhile.
    for (uint32_t id : pausedSnapshot)
        if (!FindThreadById(id))
            UnpauseThread(id);
}

// --- Thread names -------------------------------------------------------------------

bool IsOwnThreadName(const char* name, const wchar_t* moduleFileName)
{
    wchar_t wide[ScriptNameCapacity + 1];
    if (!Platform::Utf8ToWide(name, wide, std::size(wide)))
        return false;
    return Platform::WideEqualIgnoringCase(wide, moduleFileName);
}
