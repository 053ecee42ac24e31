// The script view. See ScriptView.h.
#include "views/ScriptView.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "Lib/scrThread.h"
#include "main/ScriptMain.h"
#include "platform/Platform.h"
#include "platform/ScriptHost.h"

constinit std::atomic<ProfileType> profileType{ProfileType::HighestTime};

namespace
{
const ImVec4 Red(1.0f, 0.0f, 0.0f, 1.0f);
const ImVec4 Yellow(1.0f, 1.0f, 0.0f, 1.0f);
constexpr ImGuiTableFlags TableFlags = ImGuiTableFlags_Resizable | ImGuiTableFlags_NoSavedSettings |
                                       ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchSame |
                                       ImGuiTableFlags_ScrollY;
static_assert(TableFlags == 0x2008051);

bool ThreadTableLocated() { return ScriptThreadTable.threads && ScriptThreadTable.count; }

// A native called through the script host; its result read as a 32-bit
// integer.
template <typename... Arguments>
int32_t CallNative(uint64_t hash, Arguments... arguments)
{
    ScriptHost::nativeInit(hash);
    (ScriptHost::nativePush64(uint64_t(arguments)), ...);
    const uint64_t* result = ScriptHost::nativeCall();
    int32_t value = 0;
    if (result)
        std::memcpy(&value, result, sizeof(value));
    return value;
}
}

ScriptView::ScriptView()
    : Component(ComponentFlags_ShouldRunThread | ComponentFlags_OnThreadUpdated)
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

void ScriptView::OnThreadUpdated(rage::scrThread* thread, int64_t elapsedTicks)
{
    ThreadProfile& profile = profiles.LookupOrInsert(ThreadId(thread));
    const uint64_t ticks = uint64_t(elapsedTicks);
    switch (profileType.load(std::memory_order_relaxed))
    {
    case ProfileType::HighestTime:
        // This thread is the only writer between refreshes.
        if (ticks > profile.ticks.load(std::memory_order_relaxed))
            profile.ticks.store(ticks, std::memory_order_relaxed);
        break;
    case ProfileType::AverageTime:
        profile.ticks.fetch_add(ticks, std::memory_order_relaxed);
        profile.samples.fetch_add(1, std::memory_order_relaxed);
        break;
    }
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
    uint64_t ticks = profile.ticks.load(std::memory_order_relaxed);
    if (profileType.load(std::memory_order_relaxed) == ProfileType::AverageTime)
    {
        const uint64_t samples = profile.samples.load(std::memory_order_relaxed);
        ticks = samples ? ticks / samples : 0;
        profile.ticks.exchange(ticks, std::memory_order_relaxed);
    }
    profile.shownMilliseconds = float(double(ticks) / ticksPerMillisecond);
    profile.ticks.exchange(0, std::memory_order_relaxed);
    profile.samples.exchange(0, std::memory_order_relaxed);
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

    // The game changes its table meanwhile: the count is read before every slot.
    for (uint32_t slot = 0; ThreadTableLocated() && slot < *ScriptThreadTable.count; slot++)
    {
        rage::scrThread* thread = ScriptThreadTable.threads[slot];
        const uint32_t id = thread ? ThreadId(thread) : 0;
        if (id == 0)
            continue;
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
        ImGui::PushID(int(slot));
        if (ImGui::Selectable(name, slot == selectedSlot, ImGuiSelectableFlags_SpanAllColumns, ImVec2(0, 0)))
            selectedSlot = uint16_t(slot);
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
            if (!hosted && ScriptStackTable.count && StackSizeOf(thread, &stackSize))
            {
                std::snprintf(cell, sizeof(cell), "%u\n", stackSize);
                ImGui::Text("%s", cell);
            }
        }
        if (killPending || paused)
            ImGui::PopStyleColor(1);
        ImGui::TableNextColumn();
    }
    ImGui::EndTable();
}

// Three lines: the selected thread's buttons and "Start New Script"; the
// execution-time switch with, while times are shown, the profile type; the
// stack-size switch when the stack table is known. With no selected thread
// (an empty or unlocated table, or an empty slot) the thread buttons are left
// out: an id of 0 is never paused or killed.
void ScriptView::DrawButtons()
{
    rage::scrThread* thread = nullptr;
    uint32_t id = 0;
    if (ThreadTableLocated())
    {
        const uint16_t count = *ScriptThreadTable.count;
        if (count > 0)
        {
            if (selectedSlot > count - 1)
                selectedSlot = uint16_t(count - 1);
            thread = ScriptThreadTable.threads[selectedSlot];
            id = thread ? ThreadId(thread) : 0;
        }
    }

    if (id != 0)
    {
        const bool own = IsOwnThreadName(ScriptName(thread).c_str());
        const bool killPending = pendingKillThreadId.load(std::memory_order_relaxed) != 0;
        const bool paused = IsThreadPaused(id);

        if (paused)
            ImGui::PushStyleColor(ImGuiCol_Text, Yellow);
        const bool pauseDisabled = own || killPending;
        if (pauseDisabled)
            ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
        if (ImGui::Button(paused ? "Unpause" : "Pause"))
        {
            if (paused)
                UnpauseThread(id);
            else
                PauseThread(id);
        }
        if (pauseDisabled)
            ImGui::PopItemFlag();
        if (paused)
            ImGui::PopStyleColor(1);

        // The plug-in's own thread may always be killed (the script host
        // starts it again).
        ImGui::SameLine(0.0f, -1.0f);
        const bool killDisabled = killPending && !own;
        ImGui::PushStyleColor(ImGuiCol_Text, Red);
        if (killDisabled)
            ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
        if (ImGui::Button("Kill"))
            pendingKillThreadId.exchange(id);
        if (killDisabled)
            ImGui::PopItemFlag();
        ImGui::PopStyleColor(1);
        ImGui::SameLine(0.0f, -1.0f);
    }

    const bool busy = newScriptWindowOpen.load(std::memory_order_relaxed) ||
                      startScriptRequested.load(std::memory_order_acquire);
    if (busy)
        ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
    if (ImGui::Button("Start New Script"))
        newScriptWindowOpen.store(true, std::memory_order_relaxed);
    if (busy)
        ImGui::PopItemFlag();

    if (ImGui::Button(showExecutionTimes ? "Show Execution Times: On" : "Show Execution Times: Off"))
        showExecutionTimes = !showExecutionTimes;
    if (showExecutionTimes)
    {
        ImGui::SameLine(0.0f, -1.0f);
        const bool highest = profileType.load(std::memory_order_relaxed) == ProfileType::HighestTime;
        if (ImGui::Button(highest ? "Profile Type: Highest Time" : "Profile Type: Average Time"))
            profileType.store(highest ? ProfileType::AverageTime : ProfileType::HighestTime,
                              std::memory_order_relaxed);
    }

    if (ScriptStackTable.entries && ScriptStackTable.count)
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
}

// The first thread of the table with the pending id is killed; a thread that
// has left the table meanwhile is not looked for further. The count and the
// pending id are read again for every slot.
void ScriptView::KillPendingThread()
{
    if (pendingKillThreadId.load(std::memory_order_relaxed) == 0)
        return;
    for (uint32_t slot = 0; ThreadTableLocated() && slot < *ScriptThreadTable.count; slot++)
    {
        rage::scrThread* thread = ScriptThreadTable.threads[slot];
        const uint32_t pending = pendingKillThreadId.load(std::memory_order_relaxed);
        if (thread && pending != 0 && ThreadId(thread) == pending)
        {
            KillThread(thread);
            break;
        }
    }
    pendingKillThreadId.exchange(0);
}

// Exists?, load, wait for the load a frame at a time, start, release. An
// empty name or a negative stack size calls nothing; an unknown name only the
// existence test. The fields are cleared in every case, the flag last.
void ScriptView::StartRequestedScript()
{
    if (!startScriptRequested.load(std::memory_order_acquire))
        return;
    const uintptr_t name = reinterpret_cast<uintptr_t>(newScriptName);
    if (newScriptName[0] != '\0' && newScriptStackSize >= 0 && CallNative(ScriptExistsNative, name) != 0)
    {
        CallNative(RequestScriptNative, name);
        while (CallNative(ScriptLoadedNative, name) == 0)
            ScriptHost::scriptWait(0);
        CallNative(StartScriptNative, name, uint64_t(uint32_t(newScriptStackSize)));
        CallNative(ReleaseScriptNative, name);
    }
    newScriptWindowOpen.store(false, std::memory_order_relaxed);
    std::memset(newScriptName, 0, sizeof(newScriptName));
    newScriptStackSize = 0;
    startScriptRequested.store(false, std::memory_order_release);
}

// --- Thread names -------------------------------------------------------------------

bool IsHostedThreadName(const char* name)
{
    return std::strcmp(name, "control_thread") == 0 || std::strstr(name, ".asi") != nullptr;
}

bool IsOwnThreadName(const char* name)
{
    wchar_t wide[ScriptNameCapacity + 1];
    if (!Platform::Utf8ToWide(name, wide, std::size(wide)))
        return false;
    return Platform::WideEqualIgnoringCase(wide, ModuleFileName);
}
