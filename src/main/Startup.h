// The start-up proper and the detach shutdown: the hook engine, the hooks on
// the game's window procedure and script thread update, the swap-chain patch,
// the completion test.
#pragma once

// Before the start-up functions: brings up the hook engine, so that a start-up
// function may create a hook.
void FirstStartupPoint();

// After them: hooks, swap-chain patch, enable-all, completion test (which may
// set startupComplete).
void SecondStartupPoint();

// At process detach, before the script is unregistered: the overlay shut down,
// the hooks off, a bounded wait for the threads still inside a detour, the
// hook engine uninitialised. processExiting: the detach comes from the
// process's exit, whose other threads have ended (no wait).
void DetachShutdown(bool processExiting);
