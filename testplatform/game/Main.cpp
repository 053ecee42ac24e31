// BrackwaterGame.exe: the minimal game host of the test platform.
//
// It stands where the game process would: it links the script-host stand-in
// (ScriptHookV.dll), which loads every plug-in next to it, and then ticks the
// host at a steady rate until it has run the ticks it was asked for or is told
// to stop. It has none of the game's own code, so every pattern that a plug-in
// searches for in the main module is missing.
//
// Everything that happens once per game tick is in GameTick; the loop around
// it only keeps time. Lines starting "[game]" on stdout say what it did.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "HostControl.h"
#include "LaunchOptions.h"

namespace
{
struct GameState
{
    LaunchOptions options;
    uint64_t      tick = 0;  // ticks run so far; the running one during GameTick
};

// Set by the console control handler, which runs on a thread of its own.
volatile LONG stopRequested;

BOOL WINAPI OnConsoleControl(DWORD)
{
    InterlockedExchange(&stopRequested, 1);
    return TRUE;
}

void Report(const char* format, ...)
{
    std::printf("[game] ");
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::printf("\n");
    // stdout is a pipe under a test runner and would hold the lines back.
    std::fflush(stdout);
}

void ReportHost(const char* when)
{
    HostStatus status;
    HostGetStatus(&status);
    Report("%s: %u plug-in(s), %u script(s) registered, %u finished, %llu script resumes, %llu unknown native call(s)",
           when, status.plugins, status.scripts, status.finished, (unsigned long long)status.resumes,
           (unsigned long long)status.unknownNatives);
}

void GameTick(GameState& game)
{
    game.tick++;
    if (game.tick == game.options.restartAt)
    {
        HostRestartScripts();
        Report("tick %llu: scripts restarted", (unsigned long long)game.tick);
    }
    if (game.tick == game.options.unloadAt)
    {
        int unloaded = HostUnloadPlugins();
        Report("tick %llu: unloaded %d plug-in(s)", (unsigned long long)game.tick, unloaded);
        ReportHost("after the unload");
    }
    HostTick();
}

// Keeps ticks `period` counter units apart. A tick that ran late starts the
// schedule again from now rather than bunching the next ticks together.
struct TickClock
{
    int64_t period = 0;  // 0: no waiting
    int64_t frequency = 1;
    int64_t next = 0;

    static int64_t Now()
    {
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        return counter.QuadPart;
    }

    explicit TickClock(uint32_t ticksPerSecond)
    {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        frequency = f.QuadPart;
        period = ticksPerSecond ? frequency / ticksPerSecond : 0;
        next = Now();
    }

    void WaitForNextTick()
    {
        if (period == 0)
            return;
        next += period;
        int64_t now = Now();
        if (now >= next)
        {
            if (now - next > period)
                next = now;
            return;
        }
        Sleep(DWORD((next - now) * 1000 / frequency));
    }
};

bool ShouldStop(const GameState& game)
{
    if (stopRequested)
        return true;
    return game.options.ticks != 0 && game.tick >= game.options.ticks;
}
}

int main(int argc, char** argv)
{
    GameState game;
    std::string error;
    if (!ParseLaunchOptions(argc, argv, &game.options, &error))
    {
        std::fprintf(stderr, "BrackwaterGame: %s\n%s", error.c_str(), LaunchOptionsUsage());
        return 2;
    }
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);

    HostSetGameVersion(game.options.gameVersion);
    int loaded = HostStart();
    Report("game version %d; loaded %d plug-in(s)", game.options.gameVersion, loaded);

    TickClock clock(game.options.tickRate);
    while (!ShouldStop(game))
    {
        GameTick(game);
        clock.WaitForNextTick();
    }

    ReportHost(("stopped after " + std::to_string(game.tick) + " ticks").c_str());
    return 0;
}
