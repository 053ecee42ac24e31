// The overlay's backend in native tests: no Direct3D, no window. It records
// what the overlay frame asked of it and brings up a headless Dear ImGui
// context when the frame initialises it.
#pragma once

#include <string>
#include <vector>

struct FakeOverlayBackendState
{
    std::vector<std::string> calls;  // "initialize", "newFrame", "render", "invalidate", "create", "cursor on", "cursor off", "shutdown"
    bool failInitialize = false;
};

extern FakeOverlayBackendState FakeOverlayBackend;

// Destroys the context the backend created, if any, and resets the record.
void ResetFakeOverlayBackend();
