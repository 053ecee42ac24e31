// The overlay frame's back-end on Direct3D 11 and Win32: the game's device and
// immediate context, Dear ImGui's context and its Win32 and DirectX 11
// back-ends, called by the overlay frame (main/OverlayFrame.cpp) only.
#include <d3d11.h>
#include <dxgi.h>
#include <windows.h>

#include <imgui.h>
#include <imgui_impl_dx11.h>
#include <imgui_impl_win32.h>

#include "Memory/Hwnd.h"
#include "components/OverlayContext.h"
#include "main/Overlay.h"

bool OverlayBackendPrepare()
{
    if (!GameProcess.window)
        return false;
    ImGui::CreateContext();
    ImGui::StyleColorsDark();
    ImGui_ImplWin32_Init(GameProcess.window);
    return true;
}

bool OverlayBackendInitialize(void* swapChain)
{
    OverlayContext& overlay = *CurrentOverlay;
    auto* chain = static_cast<IDXGISwapChain*>(swapChain);
    if (FAILED(chain->GetDevice(__uuidof(ID3D11Device), reinterpret_cast<void**>(&overlay.device))))
        return false;
    overlay.device->GetImmediateContext(&overlay.deviceContext);
    ImGui_ImplDX11_Init(overlay.device, overlay.deviceContext);
    return true;
}

void OverlayBackendNewFrame()
{
    ImGui_ImplDX11_NewFrame();
    ImGui_ImplWin32_NewFrame();
}

// The DirectX 11 back-end draws into whatever render targets are bound, and
// the game may have left its own there (a scene target, a shadow map) at
// Present: the overlay binds a view of the back buffer for its draw and puts
// the game's targets and depth view back after it. The view is made each frame
// and released at once, so no reference to the back buffer outlives the frame
// (ResizeBuffers fails while one exists).
void OverlayBackendRenderDrawData(void* swapChain)
{
    OverlayContext& overlay = *CurrentOverlay;
    auto* chain = static_cast<IDXGISwapChain*>(swapChain);
    ID3D11Texture2D* backBuffer = nullptr;
    ID3D11RenderTargetView* view = nullptr;
    if (FAILED(chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&backBuffer))))
        return;
    const HRESULT made = overlay.device->CreateRenderTargetView(backBuffer, nullptr, &view);
    backBuffer->Release();
    if (FAILED(made))
        return;

    ID3D11RenderTargetView* gameTargets[D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT] = {};
    ID3D11DepthStencilView* gameDepth = nullptr;
    ID3D11DeviceContext* context = overlay.deviceContext;
    context->OMGetRenderTargets(D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT, gameTargets, &gameDepth);
    context->OMSetRenderTargets(1, &view, nullptr);
    ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
    context->OMSetRenderTargets(D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT, gameTargets, gameDepth);
    for (ID3D11RenderTargetView* target : gameTargets)
        if (target)
            target->Release();
    if (gameDepth)
        gameDepth->Release();
    view->Release();
}
void OverlayBackendInvalidateDeviceObjects() { ImGui_ImplDX11_InvalidateDeviceObjects(); }
void OverlayBackendCreateDeviceObjects() { ImGui_ImplDX11_CreateDeviceObjects(); }

void OverlayBackendShutdown()
{
    OverlayContext& overlay = *CurrentOverlay;
    if (overlay.device)
        ImGui_ImplDX11_Shutdown();
    ImGui_ImplWin32_Shutdown();
    ImGui::DestroyContext();
    if (overlay.deviceContext)
        overlay.deviceContext->Release();
    if (overlay.device)
        overlay.device->Release();
    overlay.deviceContext = nullptr;
    overlay.device = nullptr;
}
