// The game's natives: the functions that scripts (and, through the script
// host, plug-ins) call by 64-bit hash. Arguments arrive as 64-bit values in
// push order; a name is the address of a NUL-terminated string.
//
// Calls of the script-loading natives are recorded for the dump.
//
// Script loading: a request starts a load that completes scriptLoadTicks game
// ticks later (3 unless a test set another number; ticks, not clock frames, so
// loading goes on while the game is paused). Requests are counted; each "no longer needed" drops one, and the
// script is unloaded when none is left. Threads already running keep running.
#include <windows.h>

#include <cstring>

#include "GameInternal.h"

namespace Game::Internal
{
namespace
{
const char* NameArgument(const uint64_t* arguments, uint32_t count)
{
    if (count < 1 || arguments[0] == 0)
        return nullptr;
    return reinterpret_cast<const char*>(uintptr_t(arguments[0]));
}

// Every call of the five script-loading natives is kept for the dump, so that
// a test sees the sequence a plug-in issued.
uint64_t Recorded(const char* native, const uint64_t* arguments, uint32_t count, uint64_t result)
{
    const char* name = NameArgument(arguments, count);
    GameState().scriptNativeCalls.push_back(
        {native, name ? std::string(name) : std::string(), count >= 2 ? arguments[1] : 0, result, GameState().ticks,
         GetTickCount64()});
    return result;
}

int ProgramArgument(const uint64_t* arguments, uint32_t count)
{
    const char* name = NameArgument(arguments, count);
    return name ? FindProgram(name) : -1;
}

bool Loaded(int program)
{
    const State& s = GameState();
    const ScriptLoad& load = s.loads[program];
    return load.requests > 0 && s.ticks - load.requestedTick >= s.scriptLoadTicks;
}

// (pad index) -> nothing. Blocks the game's controls for this frame; the game
// counts the frames (ticks) in which that happened.
uint64_t BlockControls(const uint64_t*, uint32_t)
{
    State& s = GameState();
    if (s.controlsBlockedTick != s.ticks + 1)
    {
        s.controlsBlockedTick = s.ticks + 1;
        s.controlsBlockedFrames++;
    }
    return 0;
}

// (name) -> 1 when the game has a script of this name.
uint64_t ScriptExists(const uint64_t* arguments, uint32_t count)
{
    return Recorded("script_exists", arguments, count, ProgramArgument(arguments, count) >= 0 ? 1 : 0);
}

// (name) -> nothing. Starts loading the script.
uint64_t RequestScript(const uint64_t* arguments, uint32_t count)
{
    int program = ProgramArgument(arguments, count);
    if (program < 0)
        return Recorded("request_script", arguments, count, 0);
    State& s = GameState();
    ScriptLoad& load = s.loads[program];
    if (load.requests++ == 0)
        load.requestedTick = s.ticks;
    return Recorded("request_script", arguments, count, 0);
}

// (name) -> 1 when the requested script has loaded.
uint64_t HasScriptLoaded(const uint64_t* arguments, uint32_t count)
{
    int program = ProgramArgument(arguments, count);
    return Recorded("has_script_loaded", arguments, count, program >= 0 && Loaded(program) ? 1 : 0);
}

// (name, stack size in slots; 0: the script's default) -> the new thread's id,
// 0 when the script is not loaded or the tables are full.
uint64_t StartNewScript(const uint64_t* arguments, uint32_t count)
{
    int program = ProgramArgument(arguments, count);
    if (program < 0 || count < 2 || !Loaded(program))
        return Recorded("start_new_script", arguments, count, 0);
    const uint64_t id = StartScript(Catalog()[program], uint32_t(arguments[1]), "native");
    return Recorded("start_new_script", arguments, count, id);
}

// (name) -> nothing. The caller no longer needs the loaded script.
uint64_t ReleaseScript(const uint64_t* arguments, uint32_t count)
{
    int program = ProgramArgument(arguments, count);
    if (program >= 0 && GameState().loads[program].requests > 0)
        GameState().loads[program].requests--;
    return Recorded("release_script", arguments, count, 0);
}

// () -> the game's frame counter (32-bit); stands still while paused.
uint64_t FrameCounter(const uint64_t*, uint32_t) { return GameState().clock.frameCount; }

// () -> the duration of the current frame in seconds (a 32-bit float).
uint64_t FrameSeconds(const uint64_t*, uint32_t)
{
    uint32_t bits;
    std::memcpy(&bits, &GameState().clock.frameTime, 4);
    return bits;
}
}

void ResetNatives()
{
    State& s = GameState();
    s.loads.assign(Catalog().size(), ScriptLoad{});
    s.scriptLoadTicks = 3;
    s.scriptNativeCalls.clear();
    s.controlsBlockedFrames = 0;
    s.controlsBlockedTick = 0;
}
}

namespace Game
{
const std::vector<Native>& Natives()
{
    using namespace Internal;
    static const std::vector<Native> natives = {
        {0x5F4B6931816E599B, "block_controls", BlockControls},
        {0xFC04745FBE67C19A, "script_exists", ScriptExists},
        {0x6EB5F71AA68F2E8E, "request_script", RequestScript},
        {0xE6CC9F3BA0FB9EF1, "has_script_loaded", HasScriptLoaded},
        {0xE81651AD79516E48, "start_new_script", StartNewScript},
        {0xC90D2DCACD56184C, "release_script", ReleaseScript},
        {0xFC8202EFC642E6F2, "frame_counter", FrameCounter},
        {0x15C40837039FFAF7, "frame_seconds", FrameSeconds},
    };
    return natives;
}

void SetScriptLoadTicks(uint64_t ticks) { Internal::GameState().scriptLoadTicks = ticks; }

NativeHandler FindNative(uint64_t hash)
{
    for (const Native& native : Natives())
        if (native.hash == hash)
            return native.handler;
    return nullptr;
}

void RegisterNatives(void (*registerNative)(uint64_t hash, NativeHandler handler))
{
    for (const Native& native : Natives())
        registerNative(native.hash, native.handler);
}
}
