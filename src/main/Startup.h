// The start-up proper and the detach shutdown: the hook engine, the hooks on
// the game's window procedure and script thread update, the swap-chain patch,
// the completion test.
#pragma once

// Before the start-up functions: brings up the hook engine (the routine-tracer
// installer among them creates a hook).
void FirstStartupPoint();

// After them: hooks, swap-chain patch, enable-all, completion test (which may
// set startupComplete).
void SecondStartupPoint();

// At process detach, before the script is unregistered. processExiting: the
// detach comes from the process's exit, whose other threads have ended.
void DetachShutdown(bool processExiting);
