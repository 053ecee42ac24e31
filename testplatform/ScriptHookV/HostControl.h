// HostControl: the game's side of the script-host stand-in (ScriptHookV.dll).
//
// Plug-ins see only the seven functions that the real host exports under
// their MSVC-decorated names (scriptRegister, scriptWait, nativeCall, ...).
// The game program drives the host through these plain C exports instead:
//
//   HostSetGameVersion(v);      what getGameVersion answers (before HostStart)
//   HostRegisterNative(h, fn);  natives the game implements
//   HostStart();                loads every *.asi next to ScriptHookV.dll
//   every game tick:
//     HostTick();               each script main runs on its fiber until its
//                               next scriptWait
//   HostGetScriptName(i, ...);  the file of the plug-in behind each script
//   HostRestartScripts();       each script main starts again from the top
//   HostUnloadPlugins();        FreeLibrary of every plug-in
//
// Threads: every function here is for the game's thread, the one that ticks
// the host, and none may be called from inside a script fiber. Plug-ins load
// and unload on that thread too, so scriptRegister and scriptUnregister arrive
// there (the loader's thread is whoever calls LoadLibrary and FreeLibrary).
#pragma once

#include <stdint.h>

#ifdef BRACKWATER_HOSTCONTROL_EXPORTS
#define HOSTCONTROL_API __declspec(dllexport)
#else
#define HOSTCONTROL_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A native as the game implements it: the arguments in push order, each a
// 64-bit value (an integer, zero-extended, or the address of a NUL-terminated
// name); the result as 64 bits (an integer, or a float's bits in the low 32).
// nativeCall hands the plug-in the address of a zeroed result block whose
// first 8 bytes hold this value.
typedef uint64_t (*HostNativeHandler)(const uint64_t* arguments, uint32_t count);

// What the host holds right now.
typedef struct HostStatus
{
    uint32_t plugins;        // plug-ins loaded
    uint32_t scripts;        // script mains registered
    uint32_t finished;       // of those, mains that returned (they never run again)
    uint64_t resumes;        // switches into a script fiber since the host was loaded
    uint64_t unknownNatives; // nativeCall of a hash without a handler
} HostStatus;

// The number getGameVersion returns. -1 until set.
HOSTCONTROL_API void HostSetGameVersion(int version);

// Sets (or replaces) the handler of the native with this hash. A null handler
// removes it.
HOSTCONTROL_API void HostRegisterNative(uint64_t hash, HostNativeHandler handler);

// Loads every "*.asi" file in the directory of ScriptHookV.dll, in name order.
// A plug-in registers its script main from its library entry. A file that
// fails to load is reported on stderr and skipped. Returns the number loaded.
HOSTCONTROL_API int HostStart(void);

// One game tick: every registered script whose wait has run out is switched
// to, on its own fiber, and runs until it calls scriptWait (or its main
// returns). A script's first tick starts its main from the beginning. The
// calling thread becomes a fiber on first use.
HOSTCONTROL_API void HostTick(void);

// Every script main is started again from its beginning, on a fresh fiber, at
// the next tick. The old fiber is deleted with whatever its stack held.
HOSTCONTROL_API void HostRestartScripts(void);

// FreeLibrary of every plug-in, last loaded first, so each one's process
// detach runs (which unregisters its script). A script still registered after
// its library is gone is dropped and reported on stderr. Returns the number
// of plug-ins unloaded.
HOSTCONTROL_API int HostUnloadPlugins(void);

HOSTCONTROL_API void HostGetStatus(HostStatus* status);

// The file name (no directory, UTF-8) of the module that registered the
// index-th script still registered, in registration order: the name a host
// gives that script's thread in the game ("Brackwater.asi"). Copies at most
// size - 1 bytes and a NUL. Returns 0 when there is no such script (or size
// is 0), else 1.
HOSTCONTROL_API int HostGetScriptName(uint32_t index, char* name, uint32_t size);

#ifdef __cplusplus
}
#endif
