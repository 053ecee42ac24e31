// OverlayContext: the overlay's state in one plain struct, as Dear ImGui keeps
// its own in one ImGuiContext: the flags and the game options, the gate, the
// window input on its way to Dear ImGui, the Direct3D 11 objects the overlay
// holds, and the figures the Frame View reads (game frame index, the overlay's
// and the update detour's own time).
//
// The library has one context (main/win32/Main.cpp) and makes it current at
// load (CurrentOverlay), before any detour can run. The detours and the main
// loop reach it through CurrentOverlay; the views are handed it when they are
// built. A test makes a fresh one of its own.
//
// Threads that write here (each member names its writer):
//   window's thread  the window-procedure detour: hot key flags, input queue,
//                    the recording hot key's request
//   render thread    the Present detour: the overlay frame, Dear ImGui, the
//                    Options window (options)
//   script fiber     the start-up (swap-chain entries) and the main loop
//                    (game frame index, the views' requests)
//   update thread    the thread-update detour (its own time)
//   loader's thread  load (module name) and unload (gate, device release)
// A flag is a relaxed atomic byte: every value is valid and a stale read costs
// at most one frame, so no ordering is asked for. Where ordering matters (the
// gate, the input ring) the member's own type says how.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "components/OverlayGate.h"

// The game's Direct3D 11 objects, used only by main/win32/OverlayBackend.cpp; the
// portable code never looks inside them.
struct ID3D11Device;
struct ID3D11DeviceContext;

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
    RelaxedFlag shiftDown{false};          // Shift held (window's thread only)
    // Dear ImGui's context and Win32 back-end made (OverlayPrepare): set on the
    // script fiber before the swap chain is patched; read by the render
    // thread's first frame and by the unload.
    RelaxedFlag backendPrepared{false};
    // What the overlay itself changed, so that hiding it or shutting it down
    // undoes exactly that. pausedGame: the render thread writes it; the
    // unload reads it once no detour is inside the overlay gate. cursorShown:
    // the window's thread writes it (WndProcDetour); the unload reads it to
    // know whether to ask that thread to lower the count again.
    RelaxedFlag pausedGame{false};   // the overlay stored 1 into the game's user-pause flag
    RelaxedFlag cursorShown{false};  // the overlay raised the window thread's cursor display count
};

struct GameOptionFlags
{
    RelaxedFlag pauseGame{true};            // hold the game paused while the overlay is visible
    RelaxedFlag blockKeyboardInputs{true};  // block the game's controls while the overlay is visible
};

// A message for Dear ImGui, as the window procedure received it.
struct InputEvent
{
    uint32_t  message;
    uintptr_t wParam;
};

// A ring of input events with one writer, the window's thread (the window
// procedure detour), and one reader, the render thread (DrainWindowInput).
// `written` and `read` count events for ever; the writer publishes an event by
// storing `written` (release) after the event, the reader frees its slots by
// storing `read` (release) after applying them. A full ring drops the newest
// event: 256 are more than a user types, clicks and scrolls between two frames.
struct InputQueue
{
    static constexpr uint32_t Capacity = 256;
    InputEvent            events[Capacity] = {};
    std::atomic<uint32_t> written{0};
    std::atomic<uint32_t> read{0};
};

// What other threads ask of the views on the render thread, one bit each
// (OverlayContext::requests).
enum OverlayRequest : uint32_t
{
    // Ctrl+Shift+R, the recording hot key, was pressed (window's thread).
    OverlayRequest_RecordKey = 1u << 0,
    // A view asked for its OnRequests (the Record View's frame limit, from
    // the script fiber); what it asks for the view keeps itself.
    OverlayRequest_View = 1u << 1,
};

inline constexpr size_t ModuleFileNameCapacity = 260;

// How often the thread-update detour times itself: one update in this many.
inline constexpr uint32_t OverheadSampleInterval = 64;

struct OverlayContext
{
    OverlayFlags     state;
    GameOptionFlags  options;  // written only by the Options window (render thread)
    OverlayGateState gate;     // closed by the loader's thread; entered by the detours
    InputQueue       input;    // window's thread writes; render thread drains

    // The swap chain's method-table entries that the overlay replaced, and the
    // game's functions that they held (a PresentFunction, a
    // ResizeBuffersFunction). Written by the script fiber at start-up, before
    // an entry leads to its detour, and by the loader's thread when it puts
    // them back at unload; read by the detours on the render thread.
    void** presentTableEntry = nullptr;
    void*  savedPresent = nullptr;
    void** resizeBuffersTableEntry = nullptr;
    void*  savedResizeBuffers = nullptr;
    // The game's device and immediate context, held while Dear ImGui is up:
    // taken by the render thread's first frame, released by the loader's
    // thread at unload once no detour is inside the gate.
    ID3D11Device*        device = nullptr;
    ID3D11DeviceContext* deviceContext = nullptr;

    // How long the last visible overlay frame took, from its start to its draw
    // data rendered, in performance-counter ticks. Render thread only (the
    // overlay frame writes it, the Frame View shows it as the overlay's cost).
    int64_t overlayFrameTicks = 0;

    // The game frame that script thread updates belong to: advanced by the
    // script fiber once per game tick (AdvanceGameFrame), read by the update
    // thread (the Frame View's ring), both relaxed.
    std::atomic<uint32_t> gameFrameIndex{0};

    // OverlayRequest bits not taken yet: raised (RaiseOverlayRequest) by the
    // window's thread and the script fiber, after what the request refers to
    // was stored; taken all at once (TakeOverlayRequests) by the render
    // thread in its next presented frame once Dear ImGui is up, overlay
    // visible or not, which hands them to every component's OnRequests.
    // Sequentially consistent on both sides: the frame that takes a bit sees
    // what was stored before it was raised.
    std::atomic<uint32_t> requests{0};

    // The update detour's own time around the game's updates, in
    // performance-counter ticks, summed since load: one update in
    // OverheadSampleInterval is timed from the detour's entry to its exit, and
    // what lies outside the game's update counts OverheadSampleInterval times.
    // Update thread only (the detour adds; the Frame View's ring reads it when
    // a frame closes), as is the countdown to the next timed update.
    int64_t  updateOverheadTicks = 0;
    uint32_t overheadCountdown = 0;

    // The plug-in's own file name without its directory (for example
    // "Brackwater.asi"). Written by the loader's thread at process attach,
    // before any other thread runs the plug-in's code; read-only after.
    wchar_t moduleFileName[ModuleFileNameCapacity] = {};
};

// The context that the detours and the main loop use. Set once by the
// loader's thread at load (by a test for its own context), before the script
// is registered and any hook is made, so every thread that reaches a detour or
// the main loop already sees it; it does not change while they run. A plain
// pointer: the update detour loads it once per call.
extern OverlayContext* CurrentOverlay;

// "Pause Game" as it acts: on only when the game's user-pause flag was located.
// Without the flag the Options window has no button for it and nothing pauses
// the game, so the main loop and the record clock treat it as off. Any thread.
bool PauseGameInEffect(const OverlayContext& overlay);

// Window's thread or script fiber: asks the render thread's views for a
// look (see `requests`).
inline void RaiseOverlayRequest(OverlayContext& overlay, uint32_t bits)
{
    overlay.requests.fetch_or(bits, std::memory_order_seq_cst);
}
// Render thread: the bits raised since the last call, now cleared.
inline uint32_t TakeOverlayRequests(OverlayContext& overlay)
{
    return overlay.requests.exchange(0, std::memory_order_seq_cst);
}

// The frame boundary: the script fiber's tick, once per game tick. One writer;
// the update thread only loads the index.
inline void AdvanceGameFrame(OverlayContext& overlay)
{
    overlay.gameFrameIndex.store(overlay.gameFrameIndex.load(std::memory_order_relaxed) + 1,
                                 std::memory_order_relaxed);
}
