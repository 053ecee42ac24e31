// The overlay's backend in native tests: no Direct3D, no window. It records
// what the overlay frame asked of it (OverlayBackendPrepare, not recorded,
// brings up a headless Dear ImGui context).
#pragma once

#include <string>
#include <vector>

struct FakeOverlayBackendState
{
    std::vector<std::string> calls;  // "initialize", "newFrame", "render", "invalidate", "create", "shutdown"
    bool failInitialize = false;
};

extern FakeOverlayBackendState FakeOverlayBackend;

// Destroys the context the backend created, if any, and resets the record.
void ResetFakeOverlayBackend();
