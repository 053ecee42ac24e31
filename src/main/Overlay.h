// The overlay, a chain that runs one way: the swap-chain hook
// (main/win32/SwapChainHook.cpp: the method-table patch and the Present and
// ResizeBuffers detours) calls the overlay frame (main/OverlayFrame.cpp,
// portable: what is done around the game's own Present and ResizeBuffers),
// which alone calls the back-end (main/win32/OverlayBackend.cpp: the device
// and Dear ImGui's Win32 and DirectX 11 back-ends; a fake in native tests).
#pragma once

// --- The frame, run by the detours on the render thread ----------------------

// Start-up, on the script fiber, before the swap-chain patch, once: the part
// of Dear ImGui that needs only the game window, made here so that no frame
// loads a library. The Win32 back-end loads one (XInput), which takes the
// loader lock, and a frame in the overlay gate is waited for by an unload that
// holds the loader lock: a frame that loaded a library then would never end.
void OverlayPrepare();

// Before each Present of the game's swap chain. The first call initialises
// Dear ImGui and draws nothing; later calls run one of three frame states:
// visible (a full overlay frame), just hidden (pause flag cleared), hidden
// (nothing). Before any of the three, the requests that other threads raised
// for the views (OverlayContext::requests) go to every component's
// OnRequests. The cursor is the window's thread's (WndProcDetour).
void OverlayBeforePresent(void* swapChain);

// Around each ResizeBuffers: the back-end's device objects are released
// before and rebuilt after, once Dear ImGui is up.
void OverlayBeforeResize();

void OverlayAfterResize();

// At shutdown, once the swap-chain entries are back: the overlay gate closed
// (waiting for a frame inside it), the game released (ReleaseGameFromOverlay)
// and the back-end shut down. When the process is exiting, the gate is only
// marked closed: the render thread and the driver's threads are gone.
void OverlayFrameShutdown(bool processExiting);

// At shutdown, once no detour is in the overlay frame: a pause that the
// overlay set is released, also when the overlay was closed but the frame that
// would have released it never came. A pause of the game's own stays.
void ReleaseGameFromOverlay();

// --- Backend, implemented by the platform side --------------------------------

// A Dear ImGui context with the dark style and the Win32 back-end on
// GameProcess.window; false without a game window. Script fiber, at start-up.
bool OverlayBackendPrepare();
// The first frame: device and immediate context of the swap chain and the
// DirectX 11 back-end. False when the swap chain's device cannot be had; the
// next frame tries again.
bool OverlayBackendInitialize(void* swapChain);
void OverlayBackendNewFrame();
// Draws Dear ImGui's draw data into the swap chain's back buffer, whatever
// render targets the game left bound (they are bound again after).
void OverlayBackendRenderDrawData(void* swapChain);
void OverlayBackendInvalidateDeviceObjects();
void OverlayBackendCreateDeviceObjects();
// What OverlayBackendPrepare and OverlayBackendInitialize made is undone:
// the back-ends and the Dear ImGui context destroyed, the device released.
void OverlayBackendShutdown();

// --- The swap-chain hook (main/win32/SwapChainHook.cpp) -----------------------

// Patches entries 8 (Present) and 13 (ResizeBuffers) of the DXGI swap chain's
// method table; true when both were patched.
bool HookSwapChain();

// Puts the two entries back, then shuts the frame down (OverlayFrameShutdown).
// When the process is exiting, Dear ImGui and the game's device are left to
// the exit: the render thread and the driver's threads are gone, and
// releasing the device would wait for them for ever.
void ShutdownOverlay(bool processExiting);
