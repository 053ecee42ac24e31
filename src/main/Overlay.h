// The overlay frame: what the swap-chain detours do around the game's own
// Present and ResizeBuffers.
//
// The frame logic here is portable; the Direct3D 11 and Win32 side (the
// method-table patch, the device, the back-ends, the cursor) lives in
// main/win32/Overlay.cpp and reaches this code through the backend functions below.
#pragma once

// --- The frame, run by the detours on the render thread ----------------------

// Before each Present of the game's swap chain. The first call initialises
// Dear ImGui and draws nothing; later calls run one of three frame states:
// visible (a full overlay frame; the cursor shown once per opening), just
// hidden (pause flag cleared, cursor hidden once), hidden (nothing).
void OverlayBeforePresent(void* swapChain);

// Around each ResizeBuffers: the back-end's device objects are released
// before and rebuilt after, once Dear ImGui is up.
void OverlayBeforeResize();

void OverlayAfterResize();

// At shutdown, once no detour is in the overlay frame: a pause that the
// overlay set is released, also when the overlay was closed but the frame that
// would have released it never came. A pause of the game's own stays.
void ReleaseGameFromOverlay();

// --- Backend, implemented by the platform side --------------------------------

// Device and immediate context of the swap chain, a Dear ImGui context with the
// dark style, the Win32 back-end on GameProcess.window and the DirectX 11 back-end.
// False when the swap chain's device cannot be had; the next frame tries again.
bool OverlayBackendInitialize(void* swapChain);
void OverlayBackendNewFrame();
// Draws Dear ImGui's draw data into the swap chain's back buffer, whatever
// render targets the game left bound (they are bound again after).
void OverlayBackendRenderDrawData(void* swapChain);
void OverlayBackendInvalidateDeviceObjects();
void OverlayBackendCreateDeviceObjects();
void OverlayShowCursor(bool show);

// --- Start-up and shutdown (main/win32/Overlay.cpp) ---------------------------

// Patches entries 8 (Present) and 13 (ResizeBuffers) of the DXGI swap chain's
// method table; true when both were patched.
bool HookSwapChain();

// Puts the two entries back, keeps the detours out of Dear ImGui, then tears
// Dear ImGui down. When the process is exiting, Dear ImGui and the game's
// device are left to the exit: the render thread and the driver's threads are
// gone, and releasing the device would wait for them for ever.
void ShutdownOverlay(bool processExiting);
