// ScriptHookV.dll, the stand-in for the script host that loads plug-ins into
// the game. It exports the seven functions that plug-ins import, under the
// MSVC-decorated names the real host has (see ScriptHookV.def), and the game
// drives it through the plain C functions of HostControl.h.
//
// Scheduling: each registered script main runs on a fiber of its own. The
// game calls HostTick once per tick; HostTick switches to every script whose
// wait has run out, and the script runs until its next scriptWait, which
// switches back to HostTick. So a script's code always runs on the thread that
// ticks the host, one script at a time, and never between two ticks.
//
// [SECTION] State
// [SECTION] Script fibers
// [SECTION] Natives
// [SECTION] Plug-ins
// [SECTION] Exports for plug-ins (decorated names)
// [SECTION] Exports for the game (HostControl.h)
#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "HostControl.h"

//-----------------------------------------------------------------------------
// [SECTION] State
//-----------------------------------------------------------------------------

namespace
{
struct Script
{
    HMODULE module;
    void (*main)();
    void*    fiber = nullptr;      // null: the main starts from its beginning at its next run
    uint64_t wakeAt = 0;           // GetTickCount64 value from which it runs again
    bool     finished = false;     // the main returned; it never runs again
    bool     unregistered = false; // dropped; removed as soon as it is not running
};

struct Plugin
{
    HMODULE      module;
    std::wstring name;  // file name, for messages
};

// One native call being put together: nativeInit, nativePush64..., nativeCall.
struct NativeCall
{
    uint64_t              hash = 0;
    std::vector<uint64_t> arguments;
    // nativeCall returns the address of this block. Callers read 4 or 8 bytes;
    // the rest is room for wider results (a vector is three padded floats).
    alignas(16) uint64_t result[4] = {};
};

struct HostState
{
    int gameVersion = -1;
    std::vector<Plugin> plugins;                   // in load order
    std::vector<std::unique_ptr<Script>> scripts;  // stable addresses: fibers hold them
    Script* running = nullptr;                     // the script on its fiber right now
    void*   returnFiber = nullptr;                 // the fiber of HostTick that switched to it
    std::unordered_map<uint64_t, HostNativeHandler> natives;
    NativeCall call;
    uint64_t resumes = 0;
    uint64_t unknownNatives = 0;
};

// Destroyed at this library's process detach, which comes after that of every
// plug-in still loaded (they were loaded later), so a plug-in's
// scriptUnregister at process exit still finds it.
HostState Host;

// Messages go to stderr, one line each, so a test that runs the game shows them.
void HostLog(const char* format, ...)
{
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    fprintf(stderr, "[ScriptHookV] %s\n", line);
    fflush(stderr);
}

// mingw's GetCurrentFiber reads gs:[0x20] in a way that GCC 12 takes for an
// access to a zero-length array (a false -Warray-bounds).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
void* CurrentFiber() { return GetCurrentFiber(); }
#pragma GCC diagnostic pop

// The file name of a loaded module, for messages.
std::wstring ModuleName(HMODULE module)
{
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH)
        return L"(unknown module)";
    const wchar_t* slash = wcsrchr(path, L'\\');
    return slash ? slash + 1 : path;
}

//-----------------------------------------------------------------------------
// [SECTION] Script fibers
//-----------------------------------------------------------------------------

void WINAPI ScriptFiberStart(void* parameter)
{
    Script* script = static_cast<Script*>(parameter);
    script->main();
    // A fiber whose function returns ends its thread, which is the game's:
    // park this one for good instead.
    script->finished = true;
    HostLog("the script main of %ls returned; it will not run again", ModuleName(script->module).c_str());
    for (;;)
        SwitchToFiber(Host.returnFiber);
}

// Deleting the fiber discards its stack as it stands; the script's objects on
// it are never destroyed. That is what a restart or an unload does to a script.
void DiscardFiber(Script& script)
{
    if (script.fiber)
        DeleteFiber(script.fiber);
    script.fiber = nullptr;
}

void RemoveUnregisteredScripts()
{
    auto gone = [](const std::unique_ptr<Script>& script) {
        if (!script->unregistered)
            return false;
        DiscardFiber(*script);
        return true;
    };
    Host.scripts.erase(std::remove_if(Host.scripts.begin(), Host.scripts.end(), gone), Host.scripts.end());
}

// The host-control functions switch fibers or delete them; from inside a
// script fiber that would delete the running stack or switch to itself.
bool CalledFromScript(const char* what)
{
    if (!Host.running)
        return false;
    HostLog("%s called from a script fiber; ignored", what);
    return true;
}

//-----------------------------------------------------------------------------
// [SECTION] Natives
//-----------------------------------------------------------------------------

void BeginNative(uint64_t hash)
{
    Host.call.hash = hash;
    Host.call.arguments.clear();
}

uint64_t* InvokeNative()
{
    NativeCall& call = Host.call;
    std::memset(call.result, 0, sizeof(call.result));
    auto found = Host.natives.find(call.hash);
    if (found != Host.natives.end())
    {
        call.result[0] = found->second(call.arguments.data(), uint32_t(call.arguments.size()));
    }
    else
    {
        Host.unknownNatives++;
        HostLog("no handler for native 0x%016llX (%u arguments); its result is 0",
                (unsigned long long)call.hash, unsigned(call.arguments.size()));
    }
    return call.result;
}

//-----------------------------------------------------------------------------
// [SECTION] Plug-ins
//-----------------------------------------------------------------------------

std::wstring OwnDirectory()
{
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&HostStart), &self);
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(self, path.data(), DWORD(path.size())));
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
}

// "*.asi" also matches long names whose 8.3 alias ends in .ASI ("x.asix"), so
// the extension is checked again.
bool HasAsiExtension(const wchar_t* name)
{
    size_t length = wcslen(name);
    return length > 4 && _wcsicmp(name + length - 4, L".asi") == 0;
}

std::vector<std::wstring> PluginFiles(const std::wstring& directory)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory + L"\\*.asi").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do
    {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && HasAsiExtension(found.cFileName))
            names.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}
}

//-----------------------------------------------------------------------------
// [SECTION] Exports for plug-ins (decorated names)
//-----------------------------------------------------------------------------
// ScriptHookV.def exports each under the name the real host's MSVC build
// gives it, for example ShvScriptWait as ?scriptWait@@YAXK@Z. On x86-64 there
// is one calling convention, so a C function with the same parameters is the
// same function to the caller; getGameVersion's enum comes back in eax as an int.

extern "C"
{
// Registers `main` as the script of `module`. One script per plug-in: a second
// registration replaces the first, which is discarded.
void ShvScriptRegister(HMODULE module, void (*main)())
{
    for (auto& script : Host.scripts)
        if (script->module == module && !script->unregistered)
        {
            HostLog("%ls registered a second script main; it replaces the first", ModuleName(module).c_str());
            script->unregistered = true;
        }
    if (!Host.running)
        RemoveUnregisteredScripts();
    auto script = std::make_unique<Script>();
    script->module = module;
    script->main = main;
    Host.scripts.push_back(std::move(script));
}

// Inside a tick (a script unregistering itself) the script is only marked;
// HostTick removes it once its fiber has switched back.
void ShvScriptUnregister(HMODULE module)
{
    for (auto& script : Host.scripts)
        if (script->module == module)
            script->unregistered = true;
    if (!Host.running)
        RemoveUnregisteredScripts();
}

// Suspends the calling script until `milliseconds` have passed, and at least
// until the next tick.
void ShvScriptWait(DWORD milliseconds)
{
    Script* script = Host.running;
    if (!script || CurrentFiber() != script->fiber)
    {
        HostLog("scriptWait called outside a script fiber; ignored");
        return;
    }
    script->wakeAt = GetTickCount64() + milliseconds;
    SwitchToFiber(Host.returnFiber);
}

void ShvNativeInit(UINT64 hash) { BeginNative(hash); }

void ShvNativePush64(UINT64 value) { Host.call.arguments.push_back(value); }

PUINT64 ShvNativeCall() { return reinterpret_cast<PUINT64>(InvokeNative()); }

int ShvGetGameVersion() { return Host.gameVersion; }
}

//-----------------------------------------------------------------------------
// [SECTION] Exports for the game (HostControl.h)
//-----------------------------------------------------------------------------

extern "C"
{
void HostSetGameVersion(int version) { Host.gameVersion = version; }

void HostRegisterNative(uint64_t hash, HostNativeHandler handler)
{
    if (handler)
        Host.natives[hash] = handler;
    else
        Host.natives.erase(hash);
}

int HostStart(void)
{
    if (CalledFromScript("HostStart"))
        return 0;
    if (!Host.plugins.empty())
    {
        HostLog("HostStart: plug-ins are already loaded");
        return 0;
    }
    std::wstring directory = OwnDirectory();
    int loaded = 0;
    for (const std::wstring& name : PluginFiles(directory))
    {
        HMODULE module = LoadLibraryW((directory + L"\\" + name).c_str());
        if (!module)
        {
            HostLog("could not load %ls (error %lu)", name.c_str(), GetLastError());
            continue;
        }
        Host.plugins.push_back(Plugin{module, name});
        HostLog("loaded %ls", name.c_str());
        loaded++;
    }
    return loaded;
}

void HostTick(void)
{
    if (CalledFromScript("HostTick"))
        return;
    void* self = IsThreadAFiber() ? CurrentFiber() : ConvertThreadToFiber(nullptr);
    if (!self)
    {
        HostLog("HostTick: the thread could not become a fiber (error %lu)", GetLastError());
        return;
    }
    const uint64_t now = GetTickCount64();
    // By index: a script may register another one while it runs.
    for (size_t i = 0; i < Host.scripts.size(); i++)
    {
        Script* script = Host.scripts[i].get();
        if (script->unregistered || script->finished || now < script->wakeAt)
            continue;
        if (!script->fiber)
            script->fiber = CreateFiber(0, ScriptFiberStart, script);
        if (!script->fiber)
        {
            HostLog("could not create a fiber for %ls (error %lu)", ModuleName(script->module).c_str(), GetLastError());
            continue;
        }
        Host.running = script;
        Host.returnFiber = self;
        Host.resumes++;
        SwitchToFiber(script->fiber);
        Host.running = nullptr;
    }
    RemoveUnregisteredScripts();
}

void HostRestartScripts(void)
{
    if (CalledFromScript("HostRestartScripts"))
        return;
    for (auto& script : Host.scripts)
    {
        DiscardFiber(*script);
        script->wakeAt = 0;
        script->finished = false;
    }
}

int HostUnloadPlugins(void)
{
    if (CalledFromScript("HostUnloadPlugins"))
        return 0;
    int unloaded = 0;
    while (!Host.plugins.empty())
    {
        Plugin plugin = Host.plugins.back();
        if (FreeLibrary(plugin.module))
            unloaded++;
        else
            HostLog("FreeLibrary of %ls failed (error %lu)", plugin.name.c_str(), GetLastError());
        // A script left behind would run code that is no longer mapped.
        for (auto& script : Host.scripts)
            if (script->module == plugin.module && !script->unregistered)
            {
                HostLog("%ls did not unregister its script; dropped", plugin.name.c_str());
                script->unregistered = true;
            }
        RemoveUnregisteredScripts();
        Host.plugins.pop_back();
    }
    return unloaded;
}

void HostGetStatus(HostStatus* status)
{
    *status = HostStatus{};
    status->plugins = uint32_t(Host.plugins.size());
    for (const auto& script : Host.scripts)
    {
        status->scripts++;
        if (script->finished)
            status->finished++;
    }
    status->resumes = Host.resumes;
    status->unknownNatives = Host.unknownNatives;
}

int HostGetScriptName(uint32_t index, char* name, uint32_t size)
{
    if (size == 0)
        return 0;
    for (const auto& script : Host.scripts)
    {
        if (script->unregistered || index-- != 0)
            continue;
        std::wstring wide = ModuleName(script->module);
        std::string utf8(size_t(WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr)), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, utf8.data(), int(utf8.size()), nullptr, nullptr);
        size_t length = std::min<size_t>(strlen(utf8.c_str()), size - 1);
        std::memcpy(name, utf8.c_str(), length);
        name[length] = '\0';
        return 1;
    }
    return 0;
}
}
