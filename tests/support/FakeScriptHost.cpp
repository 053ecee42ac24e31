/*
 * Answers the script host's calls from one shared record: nativeInit sets the hash, pushes append
 * to a flat argument list, and nativeCall logs the hash and takes its result from the test's
 * callbacks.
 */
#include "support/FakeScriptHost.h"

#include "platform/ScriptHost.h"

FakeScriptHostState FakeScriptHost;
static uint64_t pendingHash;
static uint64_t nativeResult;

void ResetFakeScriptHost() { FakeScriptHost = FakeScriptHostState(); }

namespace ScriptHost
{
void scriptRegister(void* module, ScriptMainFunction main)
{
    FakeScriptHost.registeredModule = module;
    FakeScriptHost.registeredMain = main;
}
void scriptUnregister(void*) { FakeScriptHost.registeredMain = nullptr; }
void scriptWait(uint32_t)
{
    FakeScriptHost.waits++;
    if (FakeScriptHost.onWait)
        FakeScriptHost.onWait();
}
void nativeInit(uint64_t hash) { pendingHash = hash; }
void nativePush64(uint64_t value) { FakeScriptHost.nativeArguments.push_back(value); }
uint64_t* nativeCall()
{
    FakeScriptHost.nativeCalls.push_back(pendingHash);
    // The hash is logged by now, so a call without a result is still recorded.
    if (FakeScriptHost.noResult && FakeScriptHost.noResult(pendingHash))
        return nullptr;
    nativeResult = FakeScriptHost.answer ? FakeScriptHost.answer(pendingHash) : 0;
    // Each result uses this same block, so the next one overwrites it.
    return &nativeResult;
}
int getGameVersion() { return FakeScriptHost.gameVersion; }
}
