// Every game native that the plug-in calls through the script host, by hash,
// in one place, and the one way to call one. Natives are called on the script
// fiber only.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "platform/ScriptHost.h"

// Main loop: (pad index 0) blocks the game's controls for this frame.
inline constexpr uint64_t DisableAllControlActionsNative = 0x5F4B6931816E599B;

// Script view: starting a script by name, in the order they are called.
inline constexpr uint64_t ScriptExistsNative = 0xFC04745FBE67C19A;   // (name) -> non-zero: the game has it
inline constexpr uint64_t RequestScriptNative = 0x6EB5F71AA68F2E8E;  // (name): start loading it
inline constexpr uint64_t ScriptLoadedNative = 0xE6CC9F3BA0FB9EF1;   // (name) -> non-zero: loaded
inline constexpr uint64_t StartScriptNative = 0xE81651AD79516E48;    // (name, stack size): new thread
inline constexpr uint64_t ReleaseScriptNative = 0xC90D2DCACD56184C;  // (name): no longer needed

// Record view clock: the game's frame counter (signed 32-bit) and the current
// frame's duration in seconds (32-bit float); neither takes an argument.
inline constexpr uint64_t FrameCountNative = 0xFC8202EFC642E6F2;
inline constexpr uint64_t FrameTimeNative = 0x15C40837039FFAF7;

// What a native call returned: the address of its result, which the host may
// leave null.
class NativeResult
{
public:
    explicit NativeResult(const uint64_t* address) : address(address) {}

    // The result read as the caller's type (a 32-bit integer or float); none
    // when the host gave no result.
    template <typename T>
    std::optional<T> As() const
    {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(uint64_t),
                      "a result is copied out of the first 8 bytes of the host's result block");
        if (!address)
            return std::nullopt;
        T value;
        std::memcpy(&value, address, sizeof(T));
        return value;
    }

private:
    const uint64_t* address;
};

// nativeInit(hash), nativePush64 once per argument in order (an integer,
// zero-extended, or the address of a NUL-terminated name), nativeCall().
template <typename... Arguments>
NativeResult CallNative(uint64_t hash, Arguments... arguments)
{
    static_assert((std::is_integral_v<Arguments> && ...), "arguments are integers or addresses as integers");
    ScriptHost::nativeInit(hash);
    (ScriptHost::nativePush64(uint64_t(arguments)), ...);
    return NativeResult(ScriptHost::nativeCall());
}
