// GameProcess: what the plug-in finds at start-up about the game process
// itself, below the game's own structures (Lib/GameGlobals.h): the address
// range of its main module, which every pattern search covers, and its main
// window.
//
// Writers, once each, before any reader runs: the module range by the library
// entry at process attach (loader's thread), before the script main is
// registered; the window by the start-up function LocateGameWindow
// (Memory/Hwnd, script fiber), before the hooks are enabled. Readers: every
// thread, without a lock. The window is null (and its half width 0) when it
// was not found. (Tests set the fields as a game would have them.)
#pragma once

#include <cstdint>

struct LocatedGameProcess
{
    // The scan range [moduleBase, moduleEnd): no byte outside it is read.
    uintptr_t moduleBase = 0;
    uintptr_t moduleEnd = 0;
    void*     window = nullptr;  // the game's main window (an HWND)
    // Half the window's width in pixels, measured once at start-up; 0 when
    // the window was not found or its rectangle could not be read.
    float windowHalfWidth = 0;
};
inline constinit LocatedGameProcess GameProcess;
