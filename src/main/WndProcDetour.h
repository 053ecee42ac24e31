// The detour of the game's window procedure: the Ctrl+O hot key, the
// Ctrl+Shift+R recording hot key, and keyboard, character, left-button and
// wheel input fed into Dear ImGui while the overlay is visible. Every message
// goes on to the game unchanged, the hot keys' too.
//
// The input is queued on the window's thread (in the current overlay context's
// InputQueue) and handed to Dear ImGui on the render thread, in the order it
// came, by DrainWindowInput before each frame.
#pragma once

#include <cstdint>

struct InputQueue;

// The window procedure's shape: (window, message, wParam, lParam) → LRESULT.
using WindowProcedure = intptr_t (*)(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// The unhooked window procedure, reached through its trampoline.
extern WindowProcedure WndProcTrampoline;

intptr_t WndProcDetour(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Render thread, with the overlay's Dear ImGui context current, before
// ImGui::NewFrame: applies the queued input to Dear ImGui's input fields.
void DrainWindowInput(InputQueue& queue);
