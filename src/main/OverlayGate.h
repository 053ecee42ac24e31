// OverlayGate: keeps the detours away from Dear ImGui once the overlay is shut
// down.
//
// The detours (Present on the render thread, the window procedure on the
// window's thread) enter the gate around every use of the Dear ImGui context.
// ShutdownOverlay closes it and waits until no detour is inside before it
// destroys the context, so no detour ever touches a destroyed context: one
// that arrives later finds the gate closed and passes its call straight on.
#pragma once

#include <atomic>

struct OverlayGateState
{
    std::atomic<bool> closed{false};
    std::atomic<int>  inside{0};
};

extern OverlayGateState OverlayGate;

// True when the caller may use Dear ImGui; then LeaveOverlayGate must follow.
inline bool EnterOverlayGate()
{
    OverlayGate.inside.fetch_add(1, std::memory_order_acq_rel);
    if (OverlayGate.closed.load(std::memory_order_acquire))
    {
        OverlayGate.inside.fetch_sub(1, std::memory_order_release);
        return false;
    }
    return true;
}

inline void LeaveOverlayGate() { OverlayGate.inside.fetch_sub(1, std::memory_order_release); }

// Closes the gate for good and waits for the detours inside to leave.
void CloseOverlayGate();
