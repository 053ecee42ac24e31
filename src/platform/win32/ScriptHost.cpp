// The script host interface forwarded to the exports of ScriptHookV.dll.
//
// The host is built with MSVC and exports decorated C++ names. The import
// library made from ScriptHookV.def gives each of them a plain C name here
// (hostScriptWait for ?scriptWait@@YAXK@Z, and so on).
#include "platform/ScriptHost.h"

#include <windows.h>

extern "C"
{
__declspec(dllimport) void      hostScriptRegister(HINSTANCE module, void (*main)());
__declspec(dllimport) void      hostScriptUnregister(HINSTANCE module);
__declspec(dllimport) void      hostScriptWait(DWORD milliseconds);
__declspec(dllimport) void      hostNativeInit(UINT64 hash);
__declspec(dllimport) void      hostNativePush64(UINT64 value);
__declspec(dllimport) PUINT64   hostNativeCall();
__declspec(dllimport) int       hostGetGameVersion();
}

namespace ScriptHost
{
void scriptRegister(void* module, ScriptMainFunction main) { hostScriptRegister(static_cast<HINSTANCE>(module), main); }
void scriptUnregister(void* module) { hostScriptUnregister(static_cast<HINSTANCE>(module)); }
void scriptWait(uint32_t milliseconds) { hostScriptWait(milliseconds); }
void nativeInit(uint64_t hash) { hostNativeInit(hash); }
void nativePush64(uint64_t value) { hostNativePush64(value); }
uint64_t* nativeCall() { return reinterpret_cast<uint64_t*>(hostNativeCall()); }
int getGameVersion() { return hostGetGameVersion(); }
}
