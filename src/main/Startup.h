// The start-up proper and the detach shutdown: the hook engine, the hooks on
// the game's window procedure and script thread update, the swap-chain patch,
// the completion test.
#pragma once

// Before the start-up functions: brings up the hook engine, so that a start-up
// function may create a hook.
void StartHookEngine();

// After them: hooks, swap-chain patch, enable-all, completion test (which may
// set startupComplete).
void HookGameAndCompleteStartup();

// At process detach, before the script is unregistered: the overlay shut down,
// the routine tracer stopped, the hooks off, a wait until no thread is inside
// a detour nor in the plug-in's code (logged once when it passes its bound,
// and waited out: returning earlier would crash the game), the routine tracer
// uninstalled, the hook engine uninitialised. processExiting: the detach comes from the
// process's exit, whose other threads the system has ended wherever they were:
// only the swap-chain entries are put back, nothing waits, and spin locks that
// a thread held when it was ended are taken over (LockHoldersGone).
void DetachShutdown(bool processExiting);
