// LaunchOptions: the game program's command line, read in one place.
//
//   --ticks=N          stop after N ticks; 0 (default) runs until told to stop
//                      ("quit" on the command channel, the window closing,
//                      Ctrl+C, Ctrl+Break or the console closing)
//   --tick-rate=HZ     ticks per second (default 60); 0 ticks as fast as it can
//   --game-version=V   the game's version, which the script host's
//                      getGameVersion returns too (default 90)
//   --restart-at=K     restart every script main at tick K (ticks count from 1)
//   --unload-at=K      unload every plug-in at tick K, then keep ticking
//   --slow-script=MS   a thread "slow_script" whose every update takes MS ms,
//                      for unloading in the middle of an update
//   --omit=NAME[,...]  leave these byte patterns out of the game's code
//   --fixed-frame=S    every frame lasts S seconds for the game's clock
//   --unhookable-wndproc  the window procedure begins with an instruction that
//                      an inline hook cannot move (jrcxz; the game runs the same)
//   --spike            also start the script "lag_spike": about 50 ms of work in
//                      one update every 180 updates, inside one routine call
//   --routine-calls, --many-routine-calls  also start a script making 1000
//                      (10,000) routine calls per update
//   --site-modrm=EE,LL the ModR/M bytes of the ENTER and LEAVE sites' first
//                      instruction (the interpreter written to match)
//   --branch-into-enter  a handler branching to the ENTER site's second
//                      instruction
//   --keep-plugins     leave the plug-ins loaded when the game exits, as a real
//                      game does: their detach then runs inside the exit
//   --offscreen-target the render thread leaves a target of its own bound
//                      through Present, not the back buffer
//   --second-window    a second window with a swap chain of its own, presented
//                      before the game window's every frame
//   --hide-cursor      the window's thread hides the cursor over the game
//                      window (ShowCursor(FALSE) once), as many games do
#pragma once

#include <cstdint>
#include <string>

#include "Game.h"

struct LaunchOptions
{
    uint64_t ticks = 0;
    uint32_t tickRate = 60;
    uint64_t restartAt = 0;  // 0: never
    uint64_t unloadAt = 0;   // 0: never
    uint32_t slowScriptMilliseconds = 0;  // 0: no slow script
    bool keepPlugins = false;
    bool offscreenTarget = false;
    bool secondWindow = false;
    bool hideCursor = false;
    Game::Options game;      // --game-version, --omit, --fixed-frame, --unhookable-wndproc, --spike, the
                             // routine scripts, --site-modrm, --branch-into-enter
};

// Fills `options` from argv[1..]. On a bad argument returns false and says
// why in `error`.
bool ParseLaunchOptions(int argc, char** argv, LaunchOptions* options, std::string* error);

// The option list above, for the usage message.
const char* LaunchOptionsUsage();
