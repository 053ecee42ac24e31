// The start-up proper and the detach shutdown. See Startup.h.
//
// Hooks go live one by one as they are enabled, so their detours may already
// run on other threads while the start-up goes on. A step that fails skips
// what depends on it; the plug-in never stops.
#include "main/Startup.h"

#include <windows.h>

#include <string>

#include "Lib/scrThread.h"
#include "Memory/GameProcess.h"
#include "Memory/Memory.h"
#include "Memory/Patterns.h"
#include "Memory/ScriptRoutineTracer.h"
#include "hook/DetourScope.h"
#include "hook/HookEngine.h"
#include "hook/HookLog.h"
#include "components/OverlayContext.h"
#include "log/Log.h"
#include "main/Overlay.h"
#include "main/ScriptMain.h"
#include "main/ThreadUpdateDetour.h"
#include "main/WndProcDetour.h"
#include "platform/ScriptHost.h"
#include "platform/SpinLock.h"

// The window procedure begins right after the 24-byte function that the
// pattern covers.
constexpr int64_t WndProcAfterMatch = 0x18;

// Creates a hook and enables it (HookEngine::CreateAndEnableHook) and logs the
// outcome. The start-up goes on either way.
static void InstallHook(std::string_view name, void* target, void* detour, void** trampoline)
{
    LogHookOutcome("Main", name, HookEngine::CreateAndEnableHook(target, detour, trampoline));
}

void StartHookEngine()
{
    HookEngine::Initialize();
}

void HookGameAndCompleteStartup()
{
    if (MemoryHandle match = FindPattern(WndProcPattern))
    {
        InstallHook("WndProc", match.Add(WndProcAfterMatch).As<void>(), reinterpret_cast<void*>(WndProcDetour),
                    reinterpret_cast<void**>(&WndProcTrampoline));
    }

    // The update's pattern covers the bytes that its hook replaces: after an
    // incomplete start-up a second search would not find an enabled hook's
    // target. The hook made then stays, so it is not searched for again.
    static void* updateTarget;  // script fiber only
    if (updateTarget)
        LogHookOutcome("Main", "rage::scrThread::Update", HookEngine::EnableHook(updateTarget));
    else if (MemoryHandle match = FindPattern(ForGameVersion(ThreadUpdatePatterns, ScriptHost::getGameVersion())))
    {
        InstallHook("rage::scrThread::Update", match.As<void>(), reinterpret_cast<void*>(ThreadUpdateDetour),
                    reinterpret_cast<void**>(&ThreadUpdateTrampoline));
        if (ThreadUpdateTrampoline)
            updateTarget = match.As<void>();
    }

    // Before any frame can run: the first one is then free of library loads.
    OverlayPrepare();
    if (!HookSwapChain())
        return;
    HookEngine::EnableHook(HookEngine::EveryHook);

    // Only the thread table decides; the stack table, the pause flag and the
    // window may be missing.
    if (LocatedGlobals.scriptThreadTable.threads && LocatedGlobals.scriptThreadTable.count)
    {
        startupComplete = true;
        LogLine("Main", "Completed Init!");
    }
}

// --- The detach ---------------------------------------------------------------

static_assert(DetourWaitMilliseconds == 2000, "the unload's log lines name the bound");
constexpr UINT CursorMessageMilliseconds = 1000;
static_assert(CursorMessageMilliseconds == 1000, "LowerOverlayCursor's log line names the bound");

// The plug-in's own image, which the loader unmaps after the detach.
extern "C" IMAGE_DOS_HEADER __ImageBase;

static void OwnImage(const void** begin, const void** end)
{
    const auto* base = reinterpret_cast<const uint8_t*>(&__ImageBase);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
    *begin = base;
    *end = base + headers->OptionalHeader.SizeOfImage;
}

// Hooks left on would lead the game into freed trampolines and unmapped code:
// a refusal (ProtectFailed) is logged and tried again until they are off.
static void SwitchHooksOff()
{
    HookStatus status = HookStatus::Done;
    auto off = [&] {
        status = HookEngine::DisableAllHooks();
        return status == HookStatus::Done || status == HookStatus::EngineNotReady;
    };
    WaitAtUnload(off, DetourWaitMilliseconds, [&] {
        LogLine("Main", std::string("Unload: couldn't switch the hooks off after 2000 ms (") + HookStatusName(status) +
                            "), trying on");
    });
}


// The count alone misses a thread in a detour's first instructions, before it
// counts itself in, and its last ones after it counted itself out; the
// instruction pointers alone miss one that is counted but outside the image,
// in a trampoline or the game's code. DetoursLeft tests both for one moment of
// every thread. Nothing leads into the image any more (the hooks are off and
// refuse to go on again), so once left it stays left.
static void WaitForDetoursToBeLeft()
{
    const void* begin;
    const void* end;
    OwnImage(&begin, &end);
    WaitAtUnload([&] { return HookEngine::DetoursLeft(begin, end); }, DetourWaitMilliseconds, [] {
        LogLine("Main", "Unload: a thread is still inside the plug-in after 2000 ms, waiting on");
    });
}

// The cursor display count that the overlay raised is the window thread's
// (WndProcDetour), and only that thread can lower it: with the overlay gate
// closed, the next message its window procedure gets does. WM_NULL is that
// message, sent while the detour is still hooked, and waited for with a bound:
// the window's thread may itself be waiting, for the loader lock that this
// thread holds say, and then the count stays raised.
static void LowerOverlayCursor()
{
    if (!CurrentOverlay->state.cursorShown || !GameProcess.window)
        return;
    DWORD_PTR answer;
    if (!SendMessageTimeoutW(static_cast<HWND>(GameProcess.window), WM_NULL, 0, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG,
                             CursorMessageMilliseconds, &answer))
        LogLine("Main", "Unload: the game window's thread did not answer within 1000 ms; its cursor stays shown");
}

void DetachShutdown(bool processExiting)
{
    if (processExiting)
    {
        // The system has ended every other thread, each wherever it was: one
        // may have held a spin lock of ours (the hook engine's, the log's, the
        // routine tracers') or been half-way through changing what it guards.
        // The hooks, traps and the engine go with the process; nothing here
        // waits, and the static clean-ups that follow take abandoned locks
        // over instead of spinning on them.
        LockHoldersGone.store(true);
        ShutdownOverlay(true);
        return;
    }

    // The entries of the swap chain back, the overlay gate closed behind the
    // frames inside, the pause that the overlay set released, Dear ImGui gone.
    ShutdownOverlay(false);
    LowerOverlayCursor();
    // The routine tracer's jumps and traps go before the hooks: an armed trap
    // or a placed jump must not meet an interpreter that no detour leads
    // through.
    StopRoutineTracing();
    // Nothing new enters a detour, and no jump goes in again (an interpreter
    // call that had passed the tracer's test before it stopped may still try
    // to place the site jumps: the engine refuses). The trampolines stay: a
    // thread inside a detour still calls through them.
    SwitchHooksOff();
    // A long update, a window thread in a modal loop inside the game's window
    // procedure, a debugger break: a thread may stay inside a detour for long.
    WaitForDetoursToBeLeft();
    // No interpreter call runs now: the sites once more as found, the
    // breakpoint handler and the step copies gone.
    UninstallRoutineTracer();
    HookEngine::Uninitialize();
}
