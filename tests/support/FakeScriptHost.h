// A stand-in for the script host in native tests: records the calls the core
// makes and answers getGameVersion with a settable number.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct FakeScriptHostState
{
    int gameVersion = 83;
    std::vector<uint64_t> nativeCalls;       // hash of every nativeCall, in order
    std::vector<uint64_t> nativeArguments;   // every nativePush64, in order
    int waits = 0;
    std::function<void()> onWait;            // runs inside scriptWait (may throw to stop a loop)
    // The result of each nativeCall, by hash (written into the result block's
    // first 8 bytes); 0 when not set.
    std::function<uint64_t(uint64_t hash)> answer;
    // True for a hash whose nativeCall returns no result (null); unset: none.
    std::function<bool(uint64_t hash)> noResult;
    void* registeredModule = nullptr;
    void (*registeredMain)() = nullptr;
};

extern FakeScriptHostState FakeScriptHost;

// Resets the recorded calls and the version.
void ResetFakeScriptHost();
