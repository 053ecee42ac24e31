// Main: the library entry of Brackwater.asi and the library's static objects.
//
// Load, in order (each step's clean-up runs in reverse order at unload, after
// the process-detach handler):
//   1. ComponentRegistry storage, and the thread-update lists (released last)
//   2. Log opened                       (closed)
//   3. StartupInitializers storage      (released)
//   4. + user-pause flag locator        (Lib/fwTimer)
//   5. + script table locator           (Lib/scrThread)
//   6. ActiveTracers, a fixed array     (its receivers forgotten)
//   7. + routine-tracer installer       (Memory/ScriptRoutineTracer)
//   8. + game window locator            (Memory/Hwnd)
//   9. the components: the static ComponentView and the views that it is
//      handed (destroyed first)
// The overlay context is constant-initialised and made current before step 2,
// before anything could use it. Then process attach: the context's module
// file name, the game module's range, scriptRegister.
// An exception out of any of these constructors (a failed allocation) is
// caught by nothing: the C++ runtime ends the game's process.
#include <windows.h>
#include <psapi.h>

#include "Lib/fwTimer.h"
#include "Lib/scrThread.h"
#include "Memory/Hwnd.h"
#include "Memory/Memory.h"
#include "Memory/ScriptRoutineTracer.h"
#include "components/ComponentView.h"
#include "components/OverlayContext.h"
#include "log/Log.h"
#include "main/OverlayViews.h"
#include "main/ScriptMain.h"
#include "main/Startup.h"
#include "platform/ScriptHost.h"

namespace
{
// The library's one overlay context. Constant-initialised (trivially
// destroyed), so it is there before the first static constructor runs and
// after the last destructor.
constinit OverlayContext overlayContext;

// Steps 1 to 8. The lists are constant-initialised globals with trivial
// destructors; this object releases them at their place in the unload order.
// After a process-exit detach their locks may have been left held by threads
// the system ended; they are taken over (LockHoldersGone).
struct LibraryStatics
{
    LibraryStatics()
    {
        CurrentOverlay = &overlayContext;
        OpenLog();
        StartupInitializers.Append(LocateUserPauseFlag);
        StartupInitializers.Append(LocateScriptTables);
        StartupInitializers.Append(InstallRoutineTracer);
        StartupInitializers.Append(LocateGameWindow);
    }

    ~LibraryStatics()
    {
        ActiveTracers.Release();
        StartupInitializers.Release();
        CloseLog();
        ReleaseComponentLists();
    }
};

// Step 9.
struct LibraryViews
{
    LibraryViews() { CreateViews(components, overlayContext); }
    ComponentView components;
};

LibraryStatics libraryStatics;
LibraryViews   libraryViews;  // defined after libraryStatics, so destroyed before it

void ProcessAttach(HINSTANCE module)
{
    // A failed query leaves the name empty rather than reading whatever the
    // buffer held; a truncated path is cut at its end.
    wchar_t path[260] = {};
    if (GetModuleFileNameW(module, path, 260) == 0)
        path[0] = L'\0';
    path[259] = L'\0';
    const wchar_t* name = wcsrchr(path, L'\\');
    name = name ? name + 1 : path;
    wchar_t* const moduleFileName = overlayContext.moduleFileName;
    wcsncpy(moduleFileName, name, ModuleFileNameCapacity - 1);
    moduleFileName[ModuleFileNameCapacity - 1] = L'\0';

    MODULEINFO game = {};
    K32GetModuleInformation(GetCurrentProcess(), GetModuleHandleW(nullptr), &game, sizeof(game));
    GameProcess.moduleBase = reinterpret_cast<uintptr_t>(game.lpBaseOfDll);
    GameProcess.moduleEnd = GameProcess.moduleBase + game.SizeOfImage;

    ScriptHost::scriptRegister(module, ScriptMain);
}

void ProcessDetach(HINSTANCE module, bool processExiting)
{
    DetachShutdown(processExiting);
    ScriptHost::scriptUnregister(module);
}
}

// For DLL_PROCESS_DETACH, `reserved` is null when the library is unloaded
// (FreeLibrary) and not null when the process is exiting.
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH)
        ProcessAttach(module);
    else if (reason == DLL_PROCESS_DETACH)
        ProcessDetach(module, reserved != nullptr);
    return TRUE;
}
