// The swap-chain hook: the method-table patch that brings the game's Present
// and ResizeBuffers through the detours here, the detours, which hand the
// game's swap chain to the overlay frame (main/OverlayFrame.cpp), and the
// patch taken out again at shutdown. The frame reaches Dear ImGui's back-ends
// through OverlayBackend.cpp; nothing here calls them.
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

// Writes one method-table entry with a single 8-byte store; `beforeStore`,
// if given, runs once the entry is writable, right before the store. False,
// with nothing written and nothing run, when the entry cannot be made
// writable.
static bool WriteTableEntry(void** entry, void* value, void (*beforeStore)() = nullptr)
{
    DWORD previous;
    if (!VirtualProtect(entry, sizeof(void*), PAGE_EXECUTE_READWRITE, &previous))
        return false;
    if (beforeStore)
        beforeStore();
    __atomic_store_n(entry, value, __ATOMIC_SEQ_CST);
    VirtualProtect(entry, sizeof(void*), previous, &previous);
    return true;
}

// A second start-up (after an incomplete first one) finds the detours in the
// table already: they must not be saved as the game's functions, or the
// detours would call themselves. The saved function is in place before the
// entry leads to the detour that calls it. False, with the entry, the record
// and the saved function as they were, when the entry cannot be written.
static bool PatchTableEntry(void** table, size_t slot, void* detour, void**& recorded, void*& saved,
                            void (*beforeStore)() = nullptr)
{
    void* const previouslySaved = saved;
    if (table[slot] != detour)
        saved = table[slot];
    if (!WriteTableEntry(&table[slot], detour, beforeStore))
    {
        saved = previouslySaved;
        return false;
    }
    recorded = &table[slot];
    return true;
}

// Written while the Present entry is writable and not yet patched: the
// render thread's first frame after the patch writes the Dear ImGui lines,
// and it may come before the script fiber's next instruction.
static void LogSwapChainHooked()
{
    LogLine("Main", "Hooked IDXGISwapChain::Present through vftable injection");
    LogLine("Main", "Hooked IDXGISwapChain::ResizeBuffers through vftable injection");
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
    // last, and the two Hooked lines just before its store, once nothing can
    // fail any more: the first frame's Dear ImGui lines follow them in the
    // log. (A ResizeBuffers before that store writes no line.)
    OverlayContext& overlay = *CurrentOverlay;
    void** table = *reinterpret_cast<void***>(swapChain);
    void* const resizeBuffers = table[ResizeBuffersSlot];
    bool patched = PatchTableEntry(table, ResizeBuffersSlot, reinterpret_cast<void*>(ResizeBuffersDetour),
                                   overlay.resizeBuffersTableEntry, overlay.savedResizeBuffers);
    if (patched && !PatchTableEntry(table, PresentSlot, reinterpret_cast<void*>(PresentDetour),
                                    overlay.presentTableEntry, overlay.savedPresent, LogSwapChainHooked))
    {
        WriteTableEntry(&table[ResizeBuffersSlot], resizeBuffers);
        patched = false;
    }
    if (!patched)
        LogLine("Main", "Swap Chain was invalid, aborting!");
    swapChain->Release();  // its device goes with it
    return patched;
}

void ShutdownOverlay(bool processExiting)
{
    // No new frame enters the detours once the entries are back; the frame's
    // shutdown keeps out the calls already on their way, and lets those inside
    // finish.
    OverlayContext& overlay = *CurrentOverlay;
    if (overlay.presentTableEntry)
        WriteTableEntry(overlay.presentTableEntry, overlay.savedPresent);
    if (overlay.resizeBuffersTableEntry)
        WriteTableEntry(overlay.resizeBuffersTableEntry, overlay.savedResizeBuffers);
    OverlayFrameShutdown(processExiting);
}
