// BrackwaterGame.exe: the simulated game of the test platform.
//
// It stands where the game process would. Its executable holds the game's
// code (the gamecode library), so the patterns a plug-in searches for are in
// the main module; it links the script-host stand-in (ScriptHookV.dll), which
// loads every plug-in next to it. Threads:
//
//   main thread    the game window and its message loop, the game tick at a
//                  steady rate (every script thread updated, then the script
//                  host's fibers), and the command channel's commands, which
//                  run between ticks (TestControl.cpp)
//   render thread  the Direct3D 11 device and the swap chain on the window:
//                  clear, Present, ResizeBuffers (RenderThread.cpp)
//   input reader   standard input, line by line (CommandChannel.cpp)
//
// Start-up, in order: the game's code and scripts (Game::Init); the window,
// whose handle goes into the game global a plug-in finds; the render thread
// with its device and swap chain; the natives and the game version handed to
// the host; the host loads the plug-ins (each registers its script main); the
// host's threads join the game's thread table. A plug-in's start-up runs in
// its script main at the first tick, when all of that is in place.
//
// Lines starting "[game]" on stdout say what it did; command replies share
// stdout (testplatform/README.md).
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "CommandChannel.h"
#include "Game.h"
#include "GameProgram.h"
#include "GameWindow.h"
#include "HostControl.h"
#include "RenderThread.h"
#include "TestControl.h"

namespace
{
// Set by the console control handler, which runs on a thread of its own.
volatile LONG stopRequested;

BOOL WINAPI OnConsoleControl(DWORD)
{
    InterlockedExchange(&stopRequested, 1);
    return TRUE;
}

void GameTick(GameProgram& game)
{
    game.tick++;
    if (game.tick == game.options.restartAt)
        RestartScripts(game);
    if (game.tick == game.options.unloadAt)
        UnloadPlugins(game);
    Game::Tick();
    FinishUnloadDuringUpdate(game);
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

    bool Due() const { return period == 0 || Now() >= next; }

    void Advance()
    {
        if (period == 0)
            return;
        next += period;
        int64_t now = Now();
        if (now - next > period)
            next = now;
    }

    // Until the next tick, rounded up, so a wait does not wake just before it.
    DWORD MillisecondsLeft() const
    {
        int64_t left = next - Now();
        return left <= 0 ? 0 : DWORD((left * 1000 + frequency - 1) / frequency);
    }
};

bool ShouldStop(const GameProgram& game)
{
    if (stopRequested || game.quitRequested)
        return true;
    return game.options.ticks != 0 && game.tick >= game.options.ticks;
}

// Until told to stop: window messages, then commands, then the tick when it
// is due; in between, sleeps until the next tick, a message or a command.
void RunGame(GameProgram& game)
{
    TickClock clock(game.options.tickRate);
    HANDLE commandLine = CommandChannel::LineEvent();
    while (!ShouldStop(game))
    {
        if (!GameWindow::PumpMessages())
        {
            Report("the window was closed");
            break;
        }
        TestControl::Poll(game);
        if (ShouldStop(game))
            break;
        if (clock.Due() && (!game.held || TestControl::TicksWanted(game)))
        {
            GameTick(game);
            clock.Advance();
            continue;
        }
        // Held: no tick is due, but commands that wait for frames go on.
        const DWORD wait = game.held && !TestControl::TicksWanted(game) ? 1 : clock.MillisecondsLeft();
        MsgWaitForMultipleObjects(1, &commandLine, FALSE, wait, QS_ALLINPUT);
    }
}
}

int main(int argc, char** argv)
{
    GameProgram game;
    std::string error;
    if (!ParseLaunchOptions(argc, argv, &game.options, &error))
    {
        std::fprintf(stderr, "BrackwaterGame: %s\n%s", error.c_str(), LaunchOptionsUsage());
        return 2;
    }
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);

    // Before any plug-in loads: the code a plug-in searches, the scripts.
    Game::Init(game.options.game);

    game.window = GameWindow::Create(GameWindow::DefaultWidth, GameWindow::DefaultHeight);
    if (!game.window)
    {
        std::fprintf(stderr, "BrackwaterGame: could not create the window (error %lu)\n", GetLastError());
        return 1;
    }
    Game::SetWindowHandle(game.window);
    // This thread runs the window's messages: its cursor count is the one
    // that counts over the window.
    if (game.options.hideCursor)
        ShowCursor(FALSE);
    RenderThread::RenderOptions render;
    render.offscreenTarget = game.options.offscreenTarget;
    if (game.options.secondWindow)
    {
        render.secondWindow = GameWindow::CreateSecond();
        if (!render.secondWindow)
        {
            std::fprintf(stderr, "BrackwaterGame: could not create the second window (error %lu)\n", GetLastError());
            return 1;
        }
    }
    if (RenderThread::Start(game.window, render))
        Report("window %dx%d; Direct3D 11 %s device", GameWindow::DefaultWidth, GameWindow::DefaultHeight,
               RenderThread::Status().hardware ? "hardware" : "WARP");
    else
        Report("no Direct3D 11 device (0x%08lX): the game runs without drawing",
               static_cast<unsigned long>(RenderThread::Status().createResult));

    Game::RegisterNatives(HostRegisterNative);
    HostSetGameVersion(game.options.game.gameVersion);
    int loaded = HostStart();
    Report("game version %d; loaded %d plug-in(s)", game.options.game.gameVersion, loaded);
    AddHostThreads(game);
    if (game.options.slowScriptMilliseconds)
    {
        game.slow.milliseconds = game.options.slowScriptMilliseconds;
        AddSlowScript(game);
    }

    CommandChannel::Start();
    RunGame(game);

    ReportHost(("stopped after " + std::to_string(game.tick) + " ticks").c_str());
    // The plug-ins go first, while every thread still runs: a plug-in that
    // holds the game's Direct3D device (an overlay does) releases it in its
    // detach, and the device's last release needs the driver's own threads,
    // which the process exit would already have ended.
    if (!game.options.keepPlugins)
        HostUnloadPlugins();
    RenderThread::Stop();
    if (render.secondWindow)
        DestroyWindow(render.secondWindow);
    DestroyWindow(game.window);
    return 0;
}
