// The overlay gate (OverlayContext::gate): keeps the detours away from Dear
// ImGui once the overlay is shut down.
//
// The detours (Present on the render thread, the window procedure on the
// window's thread) enter the gate around every use of the Dear ImGui context.
// ShutdownOverlay (the loader's thread) closes it and waits until no detour is
// inside before it destroys the context, so no detour ever touches a destroyed
// context: one that arrives later finds the gate closed and passes its call
// straight on.
//
// Each side stores its own word and then loads the other's: a detour counts
// itself in and then reads `closed`; the shutdown sets `closed` and then reads
// `inside`. Both use sequentially consistent operations, so at least one of
// them sees the other's store: either the detour finds the gate closed, or the
// shutdown finds it inside and waits.
#pragma once

#include <atomic>
#include <cstdint>

struct OverlayGateState
{
    std::atomic<bool>    closed{false};  // set once by the loader's thread; read by the detours
    std::atomic<int32_t> inside{0};      // detours inside; the loader's thread waits for 0
};

// True when the caller may use Dear ImGui; then LeaveOverlayGate must follow.
inline bool EnterOverlayGate(OverlayGateState& gate)
{
    gate.inside.fetch_add(1, std::memory_order_seq_cst);
    if (gate.closed.load(std::memory_order_seq_cst))
    {
        gate.inside.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

inline void LeaveOverlayGate(OverlayGateState& gate) { gate.inside.fetch_sub(1, std::memory_order_seq_cst); }

// Closes the gate for good and waits for the detours inside to leave; one
// still inside after DetourWaitMilliseconds is logged and waited for.
void CloseOverlayGate(OverlayGateState& gate);
