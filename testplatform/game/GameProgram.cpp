// GameProgram: reports, the script host's threads, restart and unload, and
// the program's state dump. See GameProgram.h.
//
// [SECTION] Reports
// [SECTION] The script host
// [SECTION] State dump
#include "GameProgram.h"

#include <psapi.h>

#include <cstdarg>
#include <cstdio>

#include "DumpFormat.h"
#include "Game.h"
#include "GameWindow.h"
#include "HostControl.h"
#include "RenderThread.h"

//-----------------------------------------------------------------------------
// [SECTION] Reports
//-----------------------------------------------------------------------------

void Report(const char* format, ...)
{
    std::printf("[game] ");
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::printf("\n");
    // stdout is a pipe under a test runner and would hold the lines back.
    std::fflush(stdout);
}

void ReportHost(const char* when)
{
    HostStatus status;
    HostGetStatus(&status);
    Report("%s: %u plug-in(s), %u script(s) registered, %u finished, %llu script resumes, %llu unknown native call(s)",
           when, status.plugins, status.scripts, status.finished, (unsigned long long)status.resumes,
           (unsigned long long)status.unknownNatives);
}

//-----------------------------------------------------------------------------
// [SECTION] The script host
//-----------------------------------------------------------------------------
// The host drives its script fibers from the game tick (HostTick after the
// game's updates), so its threads only stand in the table, as a real host's
// do for the game's own tools: their updates run nothing (a null run).

namespace
{
void AddHostThread(GameProgram& game, const std::string& name)
{
    if (uint32_t id = Game::AddHostThread(name.c_str(), nullptr, nullptr))
        game.hostThreads.push_back({id, name});
    else
        Report("no room in the thread table for the host's thread %s", name.c_str());
}
}

// A thread for every script of the host that has none yet.
void AddHostThreads(GameProgram& game)
{
    if (game.hostThreads.empty())
        AddHostThread(game, "control_thread");
    char name[MAX_PATH];
    for (uint32_t i = 0; HostGetScriptName(i, name, sizeof name); i++)
    {
        bool present = false;
        for (const HostThread& thread : game.hostThreads)
            present |= thread.name == name;
        if (!present)
            AddHostThread(game, name);
    }
}

int LoadPlugins(GameProgram& game)
{
    int loaded = HostStart();
    Report("tick %llu: loaded %d plug-in(s)", (unsigned long long)game.tick, loaded);
    AddHostThreads(game);
    return loaded;
}

void RestartScripts(GameProgram& game)
{
    HostRestartScripts();
    Report("tick %llu: scripts restarted", (unsigned long long)game.tick);
}

namespace
{
// Only the control thread stays: the others belonged to the plug-ins.
void EndPluginThreads(GameProgram& game)
{
    std::vector<HostThread> kept;
    for (const HostThread& thread : game.hostThreads)
        if (thread.name == "control_thread")
            kept.push_back(thread);
        else
            Game::KillThread(thread.id);
    game.hostThreads = kept;
}

int64_t Now()
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

double Milliseconds(int64_t ticks)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return double(ticks) * 1000.0 / double(frequency.QuadPart);
}

// The slow script's update, on the game's thread inside rage::scrThread::Update.
void SlowUpdate(void* user)
{
    SlowScript& slow = *static_cast<SlowScript*>(user);
    int64_t start = Now();
    const bool armed = InterlockedExchange(&slow.armed, 0) != 0;
    if (armed)
    {
        slow.updateStart = start;
        SetEvent(slow.updateBegan);
        // Until the unload has switched the update's hook off (its first byte
        // is no longer the hook's jump): from then on the detour this update
        // runs inside is all that keeps the plug-in's code in use.
        const volatile uint8_t* update = slow.updateCode;
        while (*update == 0xE9 && Milliseconds(Now() - start) < 10000)
            Sleep(1);
        start = slow.hooksOff = Now();
    }
    const uint32_t milliseconds = armed ? slow.armedMilliseconds : slow.milliseconds;
    while (Milliseconds(Now() - start) < milliseconds)
        Sleep(1);
    if (armed)
        slow.updateEnd = Now();
}

DWORD WINAPI UnloadWhenTheUpdateBegins(void* parameter)
{
    SlowScript& slow = *static_cast<SlowScript*>(parameter);
    SetEvent(slow.unloaderReady);
    if (WaitForSingleObject(slow.updateBegan, 10000) != WAIT_OBJECT_0)
        return 1;
    slow.unloadStart = Now();
    slow.unloaded = HostUnloadPlugins();
    slow.unloadEnd = Now();
    return 0;
}
}

int UnloadPlugins(GameProgram& game)
{
    int unloaded = HostUnloadPlugins();
    Report("tick %llu: unloaded %d plug-in(s)", (unsigned long long)game.tick, unloaded);
    ReportHost("after the unload");
    EndPluginThreads(game);
    return unloaded;
}

void AddSlowScript(GameProgram& game)
{
    game.slow.id = Game::AddHostThread("slow_script", SlowUpdate, &game.slow);
    game.slow.updateCode = reinterpret_cast<const uint8_t*>(Game::KnownAddresses().updateActive);
    game.slow.updateBegan = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    game.slow.unloaderReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

bool UnloadDuringNextUpdate(GameProgram& game, uint32_t milliseconds)
{
    SlowScript& slow = game.slow;
    if (!slow.id || slow.unloader)
        return false;
    slow.armedMilliseconds = milliseconds ? milliseconds : slow.milliseconds;
    slow.updateStart = slow.hooksOff = slow.updateEnd = slow.unloadStart = slow.unloadEnd = 0;
    slow.unloaded = 0;
    slow.answer.clear();
    ResetEvent(slow.updateBegan);
    slow.unloader = CreateThread(nullptr, 0, UnloadWhenTheUpdateBegins, &slow, 0, nullptr);
    if (!slow.unloader)
        return false;
    // Started and waiting, so that it sets to work as soon as the update begins.
    WaitForSingleObject(slow.unloaderReady, INFINITE);
    InterlockedExchange(&slow.armed, 1);
    return true;
}

void FinishUnloadDuringUpdate(GameProgram& game)
{
    SlowScript& slow = game.slow;
    if (!slow.unloader || !slow.updateEnd)
        return;
    WaitForSingleObject(slow.unloader, INFINITE);
    CloseHandle(slow.unloader);
    slow.unloader = nullptr;
    EndPluginThreads(game);
    // Began inside the update, the hooks went off inside it, and the unload
    // returned no sooner than the update did.
    const bool inside = slow.unloadStart >= slow.updateStart && slow.unloadStart < slow.hooksOff &&
                        slow.hooksOff < slow.updateEnd;
    const bool waited = slow.unloadEnd >= slow.updateEnd;
    char line[256];
    std::snprintf(line, sizeof line,
                  "unload plugins=%d began_inside=%d waited=%d update_ms=%.3f unload_ms=%.3f hooks_off_ms=%.3f "
                  "after_update_ms=%.3f",
                  slow.unloaded, inside ? 1 : 0, waited ? 1 : 0, Milliseconds(slow.updateEnd - slow.updateStart),
                  Milliseconds(slow.unloadEnd - slow.unloadStart), Milliseconds(slow.hooksOff - slow.unloadStart),
                  Milliseconds(slow.unloadEnd - slow.updateEnd));
    slow.answer = line;
    Report("tick %llu: unloaded %d plug-in(s) during an update", (unsigned long long)game.tick, slow.unloaded);
}

//-----------------------------------------------------------------------------
// [SECTION] State dump
//-----------------------------------------------------------------------------
// Records in the format of Game::DumpState: a record type, then key=value
// fields; addresses as 0x and upper-case hex, names in double quotes.

namespace
{
using DumpFormat::Hex;
using DumpFormat::Line;

// The file name of the module an address lies in, quoted; none outside any.
std::string ModuleOf(const void* address)
{
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH];
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module) ||
        !GetModuleFileNameW(module, path, MAX_PATH))
        return "none";
    const wchar_t* name = wcsrchr(path, L'\\');
    name = name ? name + 1 : path;
    char utf8[MAX_PATH * 3];
    WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof utf8, nullptr, nullptr);
    return std::string("\"") + utf8 + "\"";
}

void DumpWindow(std::string& out, const GameProgram& game)
{
    const SIZE client = GameWindow::ClientSize(game.window);
    POINT cursor = {};
    GetCursorPos(&cursor);
    ScreenToClient(game.window, &cursor);
    // The button as the system's input state has it (real X input included).
    const bool leftButton = (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0;
    // The cursor display count of this thread, the window's (left as it was).
    const int cursorCount = ShowCursor(TRUE) - 1;
    ShowCursor(FALSE);
    Line(out,
         "program tick=%llu hwnd=%s client_width=%ld client_height=%ld foreground=%d cursor_x=%ld cursor_y=%ld "
         "left_button=%d cursor_count=%d",
         static_cast<unsigned long long>(game.tick), Hex(uintptr_t(game.window)).c_str(), client.cx, client.cy,
         GetForegroundWindow() == game.window ? 1 : 0, cursor.x, cursor.y, leftButton ? 1 : 0, cursorCount);
}

// The swap chain's method table as it is now: entry 8 is Present, entry 13
// ResizeBuffers. A plug-in that patched them points them into itself.
void DumpRender(std::string& out)
{
    const RenderThread::RenderStatus& render = RenderThread::Status();
    Line(out,
         "render ready=%d driver=%s frames=%llu buffer_width=%u buffer_height=%u resizes=%u present_result=0x%08lX "
         "resize_result=0x%08lX clear=0x%06X offscreen=%d offscreen_binding_lost=%llu second_frames=%llu",
         render.ready ? 1 : 0, render.hardware ? "hardware" : "warp",
         static_cast<unsigned long long>(render.framesPresented.load()), render.bufferWidth.load(),
         render.bufferHeight.load(), render.resizes.load(), static_cast<unsigned long>(render.lastPresentResult.load()),
         static_cast<unsigned long>(render.lastResizeResult.load()), RenderThread::ClearColour,
         render.offscreenTarget ? 1 : 0, static_cast<unsigned long long>(render.offscreenBindingLost.load()),
         static_cast<unsigned long long>(render.secondFrames.load()));
    if (!render.swapChain)
        return;
    void* const* table = *static_cast<void* const* const*>(render.swapChain);
    for (int slot : {8, 13})
        Line(out, "swapchain slot=%d value=%s module=%s", slot, Hex(uintptr_t(table[slot])).c_str(),
             ModuleOf(table[slot]).c_str());
}

// What a plug-in's locators should find, named after the plug-in's globals,
// as the game itself knows them.
void DumpLocated(std::string& out, const GameProgram& game)
{
    const Game::Addresses a = Game::KnownAddresses();
    const std::pair<const char*, uintptr_t> located[] = {
        {"LocatedGlobals.userPauseFlag", a.userPauseFlag},
        {"LocatedGlobals.scriptThreadTable.threads", a.threadArrayGlobal},
        {"LocatedGlobals.scriptThreadTable.count", a.threadCount},
        {"LocatedGlobals.scriptStackTable.entries", a.stackArrayGlobal},
        {"LocatedGlobals.scriptStackTable.count", a.stackCount},
        {"GameProcess.window", uintptr_t(game.window)},
    };
    for (auto [name, value] : located)
        Line(out, "located name=%s value=%s", name, Hex(value).c_str());
    RECT rect = {};
    GetWindowRect(game.window, &rect);
    Line(out, "located name=GameProcess.windowHalfWidth value=%g", double(float(rect.right - rect.left) * 0.5f));
}

void DumpHost(std::string& out, const GameProgram& game)
{
    HostStatus status;
    HostGetStatus(&status);
    Line(out, "host plugins=%u scripts=%u finished=%u resumes=%llu unknown_natives=%llu", status.plugins,
         status.scripts, status.finished, static_cast<unsigned long long>(status.resumes),
         static_cast<unsigned long long>(status.unknownNatives));
    for (const HostThread& thread : game.hostThreads)
        Line(out, "host_thread id=%u name=\"%s\"", thread.id, thread.name.c_str());
}


// The process's memory as the system counts it: pages in use now and at the
// most, and committed private bytes now and at the most (under Wine, Linux's
// resident set and its high-water mark, and the committed virtual memory).
void DumpMemory(std::string& out)
{
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters))
        return;
    Line(out, "memory working_set=%llu peak_working_set=%llu private=%llu peak_private=%llu",
         static_cast<unsigned long long>(counters.WorkingSetSize),
         static_cast<unsigned long long>(counters.PeakWorkingSetSize),
         static_cast<unsigned long long>(counters.PrivateUsage),
         static_cast<unsigned long long>(counters.PeakPagefileUsage));
}
}

std::string DumpProgramState(const GameProgram& game)
{
    std::string out = Game::DumpState();
    DumpWindow(out, game);
    DumpRender(out);
    DumpLocated(out, game);
    DumpHost(out, game);
    DumpMemory(out);
    return out;
}
