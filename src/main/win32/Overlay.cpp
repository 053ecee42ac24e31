// The overlay on Direct3D 11: the swap-chain method-table patch, the Present
// and ResizeBuffers detours, the Dear ImGui back-ends, and the shutdown.
//
// HookSwapChain makes a throw-away WARP device and swap chain only to reach the
// method table of the DXGI swap-chain implementation. That table is shared by
// every swap chain of the implementation in the process, the game's included,
// so replacing entries 8 (Present) and 13 (ResizeBuffers) brings every frame
// presented in the process through PresentDetour; the overlay takes only those
// of the swap chain on the game window. Each entry is replaced with one aligned
// 8-byte store: a concurrent call sees the old entry or the new one, never a mix.
#include <d3d11.h>
#include <dxgi.h>
#include <windows.h>

#include <imgui.h>
#include <imgui_impl_dx11.h>
#include <imgui_impl_win32.h>

#include "Memory/Hwnd.h"
#include "components/OverlayContext.h"
#include "hook/DetourScope.h"
#include "log/Log.h"
#include "main/Overlay.h"

using PresentFunction = HRESULT(STDMETHODCALLTYPE*)(IDXGISwapChain*, UINT, UINT);
using ResizeBuffersFunction = HRESULT(STDMETHODCALLTYPE*)(IDXGISwapChain*, UINT, UINT, UINT, DXGI_FORMAT, UINT);

constexpr size_t PresentSlot = 8;
constexpr size_t ResizeBuffersSlot = 13;

// The table entries, the game's functions they held and the game's device
// are the current overlay context's (OverlayContext says which thread writes
// each).

// Only the swap chain that presents into the game window gets the overlay
// (and brings Dear ImGui up on its device); a launcher's, a tool window's or a
// second view's frames go straight through.
static bool IsGameSwapChain(IDXGISwapChain* swapChain)
{
    DXGI_SWAP_CHAIN_DESC desc;
    return GameProcess.window && SUCCEEDED(swapChain->GetDesc(&desc)) &&
           desc.OutputWindow == static_cast<HWND>(GameProcess.window);
}

HRESULT STDMETHODCALLTYPE PresentDetour(IDXGISwapChain* swapChain, UINT syncInterval, UINT flags)
{
    DetourScope scope;
    if (IsGameSwapChain(swapChain))
        OverlayBeforePresent(swapChain);
    return reinterpret_cast<PresentFunction>(CurrentOverlay->savedPresent)(swapChain, syncInterval, flags);
}

HRESULT STDMETHODCALLTYPE ResizeBuffersDetour(IDXGISwapChain* swapChain, UINT bufferCount, UINT width, UINT height,
                                              DXGI_FORMAT newFormat, UINT swapChainFlags)
{
    DetourScope scope;
    const bool game = IsGameSwapChain(swapChain);
    if (game)
        OverlayBeforeResize();
    const auto resizeBuffers = reinterpret_cast<ResizeBuffersFunction>(CurrentOverlay->savedResizeBuffers);
    HRESULT result = resizeBuffers(swapChain, bufferCount, width, height, newFormat, swapChainFlags);
    if (game)
        OverlayAfterResize();
    return result;
}

// Writes one method-table entry with a single 8-byte store. False, with
// nothing written, when the entry cannot be made writable.
static bool WriteTableEntry(void** entry, void* value)
{
    DWORD previous;
    if (!VirtualProtect(entry, sizeof(void*), PAGE_EXECUTE_READWRITE, &previous))
        return false;
    __atomic_store_n(entry, value, __ATOMIC_SEQ_CST);
    VirtualProtect(entry, sizeof(void*), previous, &previous);
    return true;
}

// A second start-up (after an incomplete first one) finds the detours in the
// table already: they must not be saved as the game's functions, or the
// detours would call themselves. The saved function is in place before the
// entry leads to the detour that calls it. False, with the entry, the record
// and the saved function as they were, when the entry cannot be written.
static bool PatchTableEntry(void** table, size_t slot, void* detour, void**& recorded, void*& saved)
{
    void* const previouslySaved = saved;
    if (table[slot] != detour)
        saved = table[slot];
    if (!WriteTableEntry(&table[slot], detour))
    {
        saved = previouslySaved;
        return false;
    }
    recorded = &table[slot];
    return true;
}

bool HookSwapChain()
{
    DXGI_SWAP_CHAIN_DESC desc = {};
    desc.BufferDesc.Width = 640;
    desc.BufferDesc.Height = 480;
    desc.BufferDesc.RefreshRate = {60, 1};
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 1;
    desc.OutputWindow = static_cast<HWND>(GameProcess.window);
    desc.Windowed = TRUE;
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_10_0};

    // d3d11.dll is taken from the modules the game has loaded, never loaded
    // here. Without it there is no swap chain to patch.
    IDXGISwapChain* swapChain = nullptr;
    HMODULE d3d11 = GetModuleHandleW(L"d3d11.dll");
    auto create = d3d11 ? reinterpret_cast<PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN>(
                              reinterpret_cast<void*>(GetProcAddress(d3d11, "D3D11CreateDeviceAndSwapChain")))
                        : nullptr;
    if (create)
        create(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, 0, levels, 1, D3D11_SDK_VERSION, &desc, &swapChain, nullptr,
               nullptr, nullptr);
    if (!swapChain)
    {
        LogLine("Main", "Swap Chain was invalid, aborting!");
        return false;
    }

    // A table that cannot be made writable fails the patch as a missing swap
    // chain does, and is left as it was: a ResizeBuffers entry already
    // replaced is put back when the Present entry cannot be. Present goes
    // last and its line right after it, so the first frame's Dear ImGui lines
    // follow the two Hooked lines in the log.
    OverlayContext& overlay = *CurrentOverlay;
    void** table = *reinterpret_cast<void***>(swapChain);
    void* const resizeBuffers = table[ResizeBuffersSlot];
    bool patched = PatchTableEntry(table, ResizeBuffersSlot, reinterpret_cast<void*>(ResizeBuffersDetour),
                                   overlay.resizeBuffersTableEntry, overlay.savedResizeBuffers);
    if (patched && !PatchTableEntry(table, PresentSlot, reinterpret_cast<void*>(PresentDetour),
                                    overlay.presentTableEntry, overlay.savedPresent))
    {
        WriteTableEntry(&table[ResizeBuffersSlot], resizeBuffers);
        patched = false;
    }
    if (patched)
    {
        LogLine("Main", "Hooked IDXGISwapChain::Present through vftable injection");
        LogLine("Main", "Hooked IDXGISwapChain::ResizeBuffers through vftable injection");
    }
    else
    {
        LogLine("Main", "Swap Chain was invalid, aborting!");
    }
    swapChain->Release();  // its device goes with it
    return patched;
}

void ShutdownOverlay(bool processExiting)
{
    // No new frame enters the detours once the entries are back; the gate keeps
    // out the calls already on their way, and lets those inside finish.
    OverlayContext& overlay = *CurrentOverlay;
    if (overlay.presentTableEntry)
        WriteTableEntry(overlay.presentTableEntry, overlay.savedPresent);
    if (overlay.resizeBuffersTableEntry)
        WriteTableEntry(overlay.resizeBuffersTableEntry, overlay.savedResizeBuffers);
    if (processExiting)
    {
        overlay.gate.closed.store(true);
        return;
    }
    CloseOverlayGate(overlay.gate);
    ReleaseGameFromOverlay();
    if (overlay.state.imguiReady)
    {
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
}

// --- Backend of the overlay frame ---------------------------------------------

bool OverlayBackendInitialize(void* swapChain)
{
    OverlayContext& overlay = *CurrentOverlay;
    auto* chain = static_cast<IDXGISwapChain*>(swapChain);
    if (FAILED(chain->GetDevice(__uuidof(ID3D11Device), reinterpret_cast<void**>(&overlay.device))))
        return false;
    overlay.device->GetImmediateContext(&overlay.deviceContext);
    ImGui::CreateContext();
    ImGui::StyleColorsDark();
    ImGui_ImplWin32_Init(GameProcess.window);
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
void OverlayShowCursor(bool show) { ShowCursor(show ? TRUE : FALSE); }
