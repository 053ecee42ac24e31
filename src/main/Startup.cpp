// The start-up proper and the detach shutdown. See Startup.h.
//
// Hooks go live one by one as they are enabled, so their detours may already
// run on other threads while the start-up goes on. A step that fails skips
// what depends on it; the plug-in never stops.
#include "main/Startup.h"

#include "Lib/scrThread.h"
#include "Memory/Memory.h"
#include "Memory/Patterns.h"
#include "Memory/ScriptRoutineTracer.h"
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

// Creates a hook and enables it only when it was created. A second start-up
// (after an incomplete first one) gets TargetAlreadyHooked here, so a hook is
// never enabled twice.
static void InstallHook(void* target, void* detour, void** trampoline)
{
    if (HookEngine::CreateHook(target, detour, trampoline) == HookStatus::Done)
        HookEngine::EnableHook(target);
}

void FirstStartupPoint()
{
    HookEngine::Initialize();
}

void SecondStartupPoint()
{
    if (MemoryHandle match = FindPattern(WndProcPattern))
    {
        InstallHook(match.Add(WndProcAfterMatch).As<void>(), reinterpret_cast<void*>(WndProcDetour),
                    reinterpret_cast<void**>(&WndProcTrampoline));
        LogLine("Main", "Hooked WndProc");
    }

    const char* update = ScriptHost::getGameVersion() > 82 ? ThreadUpdatePattern : ThreadUpdatePatternOld;
    if (MemoryHandle match = FindPattern(update))
    {
        InstallHook(match.As<void>(), reinterpret_cast<void*>(ThreadUpdateDetour),
                    reinterpret_cast<void**>(&ThreadUpdateTrampoline));
        LogLine("Main", "Hooked rage::scrThread::Update");
    }

    if (!HookSwapChain())
        return;
    HookEngine::EnableHook(nullptr);

    // Only the thread table decides; the stack table, the pause flag, the
    // window and the routine tracer may be missing.
    if (ScriptThreadTable.threads && ScriptThreadTable.count)
    {
        startupComplete = true;
        LogLine("Main", "Completed Init!");
    }
}

void DetachShutdown(bool processExiting)
{
    ShutdownOverlay(processExiting);
    HookEngine::Uninitialize();
    // With the interpreter unhooked nothing arms the traps any more; a trap
    // left armed would stop the game at its next routine call.
    RestoreRoutineTraps();
}
