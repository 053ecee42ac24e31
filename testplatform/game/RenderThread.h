// RenderThread: the game's render thread, which owns its Direct3D 11 device
// and the swap chain on the game window.
//
// Every frame: if the window's client size changed, ResizeBuffers to it; bind
// the back buffer, clear it to ClearColour, Present (RenderOptions adds an
// offscreen target left bound and a second swap chain on another window). A plug-in that patched
// the swap chain's method table runs inside those Present and ResizeBuffers
// calls, on this thread. Frames are paced at about FramesPerSecond with
// Present's sync interval 0 (a virtual X server has no vertical blank).
//
// RenderStatus is written by the render thread only and read by the main
// thread (the command channel's waits and the state dump).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace RenderThread
{
inline constexpr unsigned FramesPerSecond = 60;

// The clear colour, 8 bits a channel: a murky green that nothing else on the
// screen has, so a screenshot shows where the game drew. 0xRRGGBB.
inline constexpr uint32_t ClearColour = 0x286E5A;

// The second view's clear colour (--second-window): a dull purple.
inline constexpr uint32_t SecondClearColour = 0x5A286E;

// What the render thread does besides its one swap chain.
struct RenderOptions
{
    // --offscreen-target: after clearing the back buffer, bind a texture of
    // its own (as a game renders its scene into a target) and leave that bound
    // through Present. After each Present the thread checks that its binding
    // is still there.
    bool offscreenTarget = false;
    // --second-window: a second device and swap chain on this window,
    // cleared to SecondClearColour and presented before the game window's
    // swap chain every frame.
    HWND secondWindow = nullptr;
};

struct RenderStatus
{
    std::atomic<uint64_t> framesPresented{0};  // Present calls that returned
    std::atomic<uint32_t> bufferWidth{0};      // the back buffer's size
    std::atomic<uint32_t> bufferHeight{0};
    std::atomic<uint32_t> resizes{0};          // ResizeBuffers calls that succeeded
    std::atomic<int32_t>  lastPresentResult{0};
    std::atomic<int32_t>  lastResizeResult{0};
    // Set before Start returns, then constant.
    bool  ready = false;
    bool  hardware = false;        // D3D_DRIVER_TYPE_HARDWARE; false: WARP
    long  createResult = 0;        // HRESULT of the device creation that counted
    void* swapChain = nullptr;     // the game's IDXGISwapChain, for the dump
    bool  offscreenTarget = false; // RenderOptions::offscreenTarget
    // Frames after whose Present the offscreen target was no longer bound.
    std::atomic<uint64_t> offscreenBindingLost{0};
    // Frames presented on the second window's swap chain.
    std::atomic<uint64_t> secondFrames{0};
};

const RenderStatus& Status();

// Starts the thread and returns once its device and swap chain exist (true)
// or could not be made (false: the thread has ended). Pumps the calling
// thread's messages while it waits, since that thread owns the window.
bool Start(HWND window, const RenderOptions& options);

// Ends the thread and releases the device and swap chain.
void Stop();
}
