// Process-wide flags shared between the overlay's threads: OverlayState (the
// window's thread, the render thread and the script fiber) and GameOptions
// (written by the Options window on the render thread, read there and on the
// script fiber). Each flag is a relaxed atomic byte: every value is valid and
// a stale read costs at most one frame, so no ordering is asked for.
#pragma once

#include <atomic>
#include <cstdint>

// A one-byte flag read and written with relaxed atomic operations. It reads and
// assigns like a bool; `flag = !flag` is a load and a store, not one operation
// (each flag has a single writer thread).
class RelaxedFlag
{
public:
    constexpr RelaxedFlag(bool initial) : value(initial ? 1 : 0) {}
    RelaxedFlag(const RelaxedFlag&) = delete;
    RelaxedFlag& operator=(const RelaxedFlag&) = delete;

    operator bool() const { return value.load(std::memory_order_relaxed) != 0; }
    RelaxedFlag& operator=(bool set)
    {
        value.store(set ? 1 : 0, std::memory_order_relaxed);
        return *this;
    }

private:
    std::atomic<uint8_t> value;
};
static_assert(sizeof(RelaxedFlag) == 1, "a flag is one byte");

struct OverlayFlags
{
    RelaxedFlag visible{false};            // overlay shown; flipped by Ctrl+O on the window's thread
    RelaxedFlag imguiReady{false};         // Dear ImGui initialised; set once by the first presented frame
    RelaxedFlag visibilityChanged{false};  // set on every toggle; cleared by the next presented frame
    RelaxedFlag ctrlDown{false};           // Ctrl held (window's thread only)
    // What the overlay itself changed, so that hiding it or shutting it down
    // undoes exactly that: the render thread writes both; the unload reads
    // them once no detour is inside the overlay gate.
    RelaxedFlag pausedGame{false};   // the overlay stored 1 into the game's user-pause flag
    RelaxedFlag cursorShown{false};  // the overlay raised the cursor's display count (ShowCursor)
};

struct GameOptionFlags
{
    RelaxedFlag pauseGame{true};            // hold the game paused while the overlay is visible
    RelaxedFlag blockKeyboardInputs{true};  // block the game's controls while the overlay is visible
};

extern OverlayFlags    OverlayState;
extern GameOptionFlags GameOptions;  // written only by the Options window

// "Pause Game" as it acts: on only when the game's user-pause flag was located.
// Without the flag the Options window has no button for it and nothing pauses
// the game, so the main loop and the record clock treat it as off. Any thread.
bool PauseGameInEffect();

// How long the last visible overlay frame took on the render thread, from its
// start to its draw data rendered, in performance-counter ticks (render thread
// only; FrameView shows it as the overlay's own cost).
extern int64_t OverlayFrameTicks;
