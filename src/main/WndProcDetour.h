// The detour of the game's window procedure: the Ctrl+O hot key, and keyboard,
// character, left-button and wheel input fed into Dear ImGui while the overlay
// is visible. Every message goes on to the game unchanged.
#pragma once

#include <cstdint>

// The window procedure's shape: (window, message, wParam, lParam) → LRESULT.
using WindowProcedure = intptr_t (*)(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// The unhooked window procedure, reached through its trampoline.
extern WindowProcedure WndProcTrampoline;

intptr_t WndProcDetour(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam);
