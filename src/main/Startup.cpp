// The start-up proper and the detach shutdown. See Startup.h.
//
// Hooks go live one by one as they are enabled, so their detours may already
// run on other threads while the start-up goes on. A step that fails skips
// what depends on it; the plug-in never stops.
#include "main/Startup.h"

#include <string>

#include "Lib/scrThread.h"
#include "Memory/Memory.h"
#include "Memory/Patterns.h"
#include "Memory/ScriptRoutineTracer.h"
#include "hook/DetourScope.h"
#include "hook/HookEngine.h"
#include "log/Log.h"
#include "main/Overlay.h"
#include "main/ScriptMain.h"
#include "main/ThreadUpdateDetour.h"
#include "main/WndProcDetour.h"
#include "platform/ScriptHost.h"

// The window procedure begins right after the 24-byte function that the
// pattern covers.
constexpr int64_t WndProcAfterMatch = 0x18;

// Creates a hook, enables it only when it was created, and writes its line:
// "Hooked <name>" when the hook is in place (made now, or by an earlier
// start-up: TargetAlreadyHooked, so a hook is never enabled twice), else
// "Couldn't hook <name>: <status>". The start-up goes on either way.
static void InstallHook(std::string_view name, void* target, void* detour, void** trampoline)
{
    HookStatus status = HookEngine::CreateHook(target, detour, trampoline);
    if (status == HookStatus::Done)
        status = HookEngine::EnableHook(target);
    if (status == HookStatus::Done || status == HookStatus::TargetAlreadyHooked)
        LogLine("Main", "Hooked " + std::string(name));
    else
        LogLine("Main", "Couldn't hook " + std::string(name) + ": " + HookStatusName(status));
}

void FirstStartupPoint()
{
    HookEngine::Initialize();
}

void SecondStartupPoint()
{
    if (MemoryHandle match = FindPattern(WndProcPattern))
    {
        InstallHook("WndProc", match.Add(WndProcAfterMatch).As<void>(), reinterpret_cast<void*>(WndProcDetour),
                    reinterpret_cast<void**>(&WndProcTrampoline));
    }

    // The update's pattern covers the bytes that its hook replaces: after an
    // incomplete start-up a second search would not find it. The hook made
    // then stays and works, so it is not searched for again.
    const char* update = ScriptHost::getGameVersion() > 82 ? ThreadUpdatePattern : ThreadUpdatePatternOld;
    if (ThreadUpdateTrampoline)
        LogLine("Main", "Hooked rage::scrThread::Update");
    else if (MemoryHandle match = FindPattern(update))
        InstallHook("rage::scrThread::Update", match.As<void>(), reinterpret_cast<void*>(ThreadUpdateDetour),
                    reinterpret_cast<void**>(&ThreadUpdateTrampoline));

    if (!HookSwapChain())
        return;
    HookEngine::EnableHook(nullptr);

    // Only the thread table decides; the stack table, the pause flag and the
    // window may be missing.
    if (ScriptThreadTable.threads && ScriptThreadTable.count)
    {
        startupComplete = true;
        LogLine("Main", "Completed Init!");
    }
}

void DetachShutdown(bool processExiting)
{
    ShutdownOverlay(processExiting);
    if (!processExiting)
    {
        // A thread inside a detour (the game's update running through the
        // trampoline, a frame, a window message) would return into code that
        // is about to go. The hooks go off first, the trampolines stay, and
        // the unload waits (bounded) for every such thread to leave. At the
        // process exit the other threads have ended already. The routine
        // tracer's jumps and traps go first: an armed trap must not meet an
        // interpreter that no detour leads through.
        RetireRoutineTracer();
        HookEngine::DisableAllHooks();
        WaitForDetoursToLeave();
    }
    HookEngine::Uninitialize();
    // Once more now that no detour runs (a running interpreter call may have
    // armed a trap meanwhile), then the breakpoint handler goes.
    RestoreRoutineTraps();
}
