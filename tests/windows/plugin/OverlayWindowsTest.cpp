// The overlay's Direct3D 11 side on real swap chains under Wine: the
// method-table patch (and its refusal without d3d11.dll; its log lines written
// before a frame can reach the detour), a second patch that
// keeps the first saved entries, a swap chain on another window left alone,
// the first Present of the game's bringing up Dear ImGui, a visible frame
// drawn into the back buffer while the game has another target bound (and
// that binding given back), the cursor's display count, ResizeBuffers, and
// the shutdown putting the entries back.
#include <d3d11.h>
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>
#include <imgui.h>

#include <set>
#include <string>

#include "Memory/Hwnd.h"
#include "components/Component.h"
#include "log/Log.h"
#include "main/Overlay.h"
#include "support/CurrentOverlay.h"
#include "support/LogFile.h"

HRESULT STDMETHODCALLTYPE PresentDetour(IDXGISwapChain*, UINT, UINT);
HRESULT STDMETHODCALLTYPE ResizeBuffersDetour(IDXGISwapChain*, UINT, UINT, UINT, DXGI_FORMAT, UINT);

// The program's import slot of VirtualProtect: calls from the overlay's code
// (linked into this program) go through it.
extern "C" void* __imp_VirtualProtect;

namespace
{
std::string ReadLog() { return ReadFileBytes(LogFileName); }

// VirtualProtect that refuses one address and passes every other call on.
decltype(&VirtualProtect) realVirtualProtect;
void* refusedAddress;
BOOL WINAPI RefusingVirtualProtect(void* address, SIZE_T size, DWORD protection, DWORD* previous)
{
    if (address != refusedAddress)
        return realVirtualProtect(address, size, protection, previous);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

// VirtualProtect that notes what the log holds at its first call on the
// Present entry once that entry leads to the detour (the call that gives the
// entry its protection back): from then on the game's first frame may come.
void** presentEntry;
std::string logAtPresentPatched;
bool presentPatchSeen;
BOOL WINAPI WatchingVirtualProtect(void* address, SIZE_T size, DWORD protection, DWORD* previous)
{
    if (address == presentEntry && *presentEntry == reinterpret_cast<void*>(PresentDetour) && !presentPatchSeen)
    {
        presentPatchSeen = true;
        logAtPresentPatched = ReadLog();
    }
    return realVirtualProtect(address, size, protection, previous);
}

// Puts a replacement into the import slot of VirtualProtect; gives back what
// was there.
void* ReplaceVirtualProtect(void* replacement)
{
    void* previous = __imp_VirtualProtect;
    DWORD protection;
    VirtualProtect(&__imp_VirtualProtect, sizeof(void*), PAGE_READWRITE, &protection);
    __imp_VirtualProtect = replacement;
    reinterpret_cast<decltype(&VirtualProtect)>(previous)(&__imp_VirtualProtect, sizeof(void*), protection,
                                                          &protection);
    return previous;
}

HWND MakeWindow(int left = 0)
{
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"OverlayTestWindow";
    RegisterClassW(&windowClass);
    return CreateWindowW(L"OverlayTestWindow", L"Overlay test", WS_POPUP | WS_VISIBLE, left, 0, 640, 480, nullptr,
                         nullptr, windowClass.hInstance, nullptr);
}

// The cursor's display count of this thread, unchanged.
int CursorCount()
{
    ShowCursor(TRUE);
    return ShowCursor(FALSE);
}

// A window filling the top-left 200 x 200 pixels with Dear ImGui's window
// background.
struct FilledWindow : Component
{
    void OnDraw() override
    {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(200, 200));
        ImGui::Begin("Filled");
        ImGui::End();
    }
};

// 0xAABBGGRR of one pixel of an R8G8B8A8 texture, through a staging copy.
uint32_t PixelAt(ID3D11Device* device, ID3D11Texture2D* texture, UINT x, UINT y)
{
    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ID3D11Texture2D* staging = nullptr;
    ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    uint32_t pixel = 0;
    D3D11_MAPPED_SUBRESOURCE mapped;
    if (SUCCEEDED(device->CreateTexture2D(&desc, nullptr, &staging)))
    {
        context->CopyResource(staging, texture);
        if (SUCCEEDED(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped)))
        {
            pixel = *reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(mapped.pData) +
                                                       y * mapped.RowPitch + x * 4);
            context->Unmap(staging, 0);
        }
        staging->Release();
    }
    context->Release();
    return pixel;
}

// The game's own swap chain, as a game makes it.
IDXGISwapChain* MakeGameSwapChain(HWND window, ID3D11Device** device)
{
    DXGI_SWAP_CHAIN_DESC desc = {};
    desc.BufferDesc.Width = 640;
    desc.BufferDesc.Height = 480;
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 1;
    desc.OutputWindow = window;
    desc.Windowed = TRUE;
    // Looked up, not imported: the program starts without d3d11.dll.
    auto create = reinterpret_cast<PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"d3d11.dll"), "D3D11CreateDeviceAndSwapChain")));
    IDXGISwapChain* chain = nullptr;
    for (D3D_DRIVER_TYPE driver : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP})
        if (SUCCEEDED(create(nullptr, driver, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &desc, &chain, device, nullptr,
                             nullptr)))
            break;
    return chain;
}

void** MethodTable(IDXGISwapChain* chain) { return *reinterpret_cast<void***>(chain); }

// The modules loaded in the process now.
std::set<HMODULE> LoadedModules()
{
    HMODULE modules[1024];
    DWORD bytes = 0;
    K32EnumProcessModules(GetCurrentProcess(), modules, sizeof(modules), &bytes);
    return std::set<HMODULE>(modules, modules + bytes / sizeof(HMODULE));
}

// One of the XInput libraries that Dear ImGui's Win32 back-end loads.
bool XInputLoaded()
{
    for (const wchar_t* name : {L"xinput1_4.dll", L"xinput1_3.dll", L"xinput9_1_0.dll", L"xinput1_2.dll", L"xinput1_1.dll"})
        if (GetModuleHandleW(name))
            return true;
    return false;
}
}

// One test: the steps depend on each other as the plug-in's life does.
TEST(Overlay, PatchFramesAndShutdownOnRealSwapChains)
{
    ScopedOverlayContext overlay;
    OverlayFlags& state = overlay.context.state;
    OpenLog();

    // Without d3d11.dll in the process there is nothing to patch, and no
    // null function is called.
    ASSERT_EQ(GetModuleHandleW(L"d3d11.dll"), nullptr) << "this program must not import d3d11.dll";
    EXPECT_FALSE(HookSwapChain());
    EXPECT_EQ(ReadLog(), "[Main] Swap Chain was invalid, aborting!\r\n");

    ASSERT_NE(LoadLibraryW(L"d3d11.dll"), nullptr);
    HWND window = MakeWindow();
    ASSERT_NE(window, nullptr);
    GameProcess.window = window;
    // As the start-up does before its patch: what loads a library (the Win32
    // back-end loads XInput) is made here, on the script fiber.
    ASSERT_FALSE(XInputLoaded()) << "this program must not load XInput itself";
    OverlayPrepare();
    ASSERT_NE(ImGui::GetCurrentContext(), nullptr);
    EXPECT_TRUE(XInputLoaded());
    ID3D11Device* device = nullptr;
    IDXGISwapChain* game = MakeGameSwapChain(window, &device);
    ASSERT_NE(game, nullptr);
    void** table = MethodTable(game);
    void* const originalPresent = table[8];
    void* const originalResize = table[13];

    // A table whose entries cannot be made writable fails the patch, as a
    // missing swap chain does, and is left as it was.
    // When the Present entry is refused, the ResizeBuffers entry already
    // written is put back.
    realVirtualProtect = reinterpret_cast<decltype(&VirtualProtect)>(
        ReplaceVirtualProtect(reinterpret_cast<void*>(RefusingVirtualProtect)));
    for (int refused : {8, 13})
    {
        refusedAddress = &table[refused];
        EXPECT_FALSE(HookSwapChain()) << refused;
        EXPECT_EQ(table[8], originalPresent) << refused;
        EXPECT_EQ(table[13], originalResize) << refused;
    }
    EXPECT_EQ(ReadLog(), "[Main] Swap Chain was invalid, aborting!\r\n"
                         "[Main] Swap Chain was invalid, aborting!\r\n"
                         "[Main] Swap Chain was invalid, aborting!\r\n");

    // The patch reaches the game's swap chain through the shared table. The
    // render thread's first frame, which writes the Dear ImGui lines, may come
    // as soon as the Present entry leads to the detour: by then both Hooked
    // lines are in the log.
    ReplaceVirtualProtect(reinterpret_cast<void*>(WatchingVirtualProtect));
    presentEntry = &table[8];
    ASSERT_TRUE(HookSwapChain());
    ReplaceVirtualProtect(reinterpret_cast<void*>(realVirtualProtect));
    EXPECT_TRUE(presentPatchSeen);
    EXPECT_NE(logAtPresentPatched.find("[Main] Hooked IDXGISwapChain::Present through vftable injection\r\n"
                                       "[Main] Hooked IDXGISwapChain::ResizeBuffers through vftable injection\r\n"),
              std::string::npos)
        << logAtPresentPatched;
    EXPECT_EQ(table[8], reinterpret_cast<void*>(PresentDetour));
    EXPECT_EQ(table[13], reinterpret_cast<void*>(ResizeBuffersDetour));
    EXPECT_EQ(ReadLog(), "[Main] Swap Chain was invalid, aborting!\r\n"
                         "[Main] Swap Chain was invalid, aborting!\r\n"
                         "[Main] Swap Chain was invalid, aborting!\r\n"
                         "[Main] Hooked IDXGISwapChain::Present through vftable injection\r\n"
                         "[Main] Hooked IDXGISwapChain::ResizeBuffers through vftable injection\r\n");

    // A second patch (a start-up run again) finds the detours in the table and
    // keeps the game's functions as the saved entries: presenting still works.
    ASSERT_TRUE(HookSwapChain());

    // A swap chain on another window, on a device of its own, shares the
    // table: its frames pass through untouched, and Dear ImGui does not come
    // up on its device.
    HWND otherWindow = MakeWindow(640);
    ID3D11Device* otherDevice = nullptr;
    IDXGISwapChain* other = MakeGameSwapChain(otherWindow, &otherDevice);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(MethodTable(other), table);
    EXPECT_EQ(other->Present(0, 0), S_OK);
    EXPECT_EQ(other->ResizeBuffers(0, 320, 200, DXGI_FORMAT_UNKNOWN, 0), S_OK);
    EXPECT_FALSE(state.imguiReady);

    // The first Present of the game's swap chain brings up Dear ImGui and
    // draws nothing, and loads no library: an unload holding the loader lock
    // may be waiting for the frame.
    const std::set<HMODULE> modulesBefore = LoadedModules();
    EXPECT_EQ(game->Present(0, 0), S_OK);
    EXPECT_EQ(LoadedModules(), modulesBefore) << "the first frame loaded a library";
    EXPECT_TRUE(state.imguiReady);
    ASSERT_NE(ImGui::GetCurrentContext(), nullptr);
    EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
    EXPECT_NE(ReadLog().find("[Main] Not saving Dear ImGui settings\r\n[Main] Dear ImGui initialized!\r\n"),
              std::string::npos);

    // The game leaves a target of its own bound at Present: the overlay
    // draws into the back buffer all the same, leaves the game's target
    // untouched and bound again after the frame. The frame is run as the
    // Present detour runs it, and the back buffer read before it is presented.
    FilledWindow filled;
    filled.enabled = true;
    ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    ID3D11Texture2D* backBuffer = nullptr;
    ASSERT_EQ(game->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&backBuffer)), S_OK);
    ID3D11RenderTargetView* backView = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(backBuffer, nullptr, &backView), S_OK);
    D3D11_TEXTURE2D_DESC sceneDesc;
    backBuffer->GetDesc(&sceneDesc);
    sceneDesc.BindFlags = D3D11_BIND_RENDER_TARGET;
    sceneDesc.Usage = D3D11_USAGE_DEFAULT;
    sceneDesc.CPUAccessFlags = 0;
    sceneDesc.MiscFlags = 0;
    ID3D11Texture2D* scene = nullptr;
    ID3D11RenderTargetView* sceneView = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&sceneDesc, nullptr, &scene), S_OK);
    ASSERT_EQ(device->CreateRenderTargetView(scene, nullptr, &sceneView), S_OK);
    const float black[4] = {0, 0, 0, 1};
    const uint32_t opaqueBlack = 0xFF000000;
    const int cursorBefore = CursorCount();  // this thread presents: the render thread
    state.visible = true;
    state.visibilityChanged = true;
    for (int frame = 0; frame < 2; frame++)
    {
        context->ClearRenderTargetView(backView, black);
        context->ClearRenderTargetView(sceneView, black);
        context->OMSetRenderTargets(1, &sceneView, nullptr);
        OverlayBeforePresent(game);
    }
    EXPECT_NE(PixelAt(device, backBuffer, 100, 100), opaqueBlack) << "no overlay in the back buffer";
    EXPECT_EQ(PixelAt(device, backBuffer, 300, 300), opaqueBlack);
    EXPECT_EQ(PixelAt(device, scene, 100, 100), opaqueBlack) << "the overlay drew into the game's target";
    ID3D11RenderTargetView* bound = nullptr;
    context->OMGetRenderTargets(1, &bound, nullptr);
    EXPECT_EQ(bound, sceneView) << "the game's target is not bound again";
    if (bound)
        bound->Release();
    context->OMSetRenderTargets(0, nullptr, nullptr);
    sceneView->Release();
    scene->Release();
    backView->Release();
    backBuffer->Release();
    context->Release();
    // The cursor is the window thread's business (WndProcDetour): frames on
    // the render thread leave that thread's count alone.
    EXPECT_EQ(CursorCount(), cursorBefore);

    // A visible frame, a resize with the back-end's objects made again, another frame.
    int framesBefore = ImGui::GetFrameCount();
    EXPECT_EQ(game->Present(0, 0), S_OK);
    EXPECT_EQ(game->ResizeBuffers(0, 320, 200, DXGI_FORMAT_UNKNOWN, 0), S_OK);
    EXPECT_EQ(game->Present(0, 0), S_OK);
    EXPECT_EQ(ImGui::GetFrameCount(), framesBefore + 2);
    // The other window's frames still run no overlay frame.
    EXPECT_EQ(other->Present(0, 0), S_OK);
    EXPECT_EQ(ImGui::GetFrameCount(), framesBefore + 2);

    // Hidden: the render thread's cursor count is still untouched.
    state.visible = false;
    state.visibilityChanged = true;
    EXPECT_EQ(game->Present(0, 0), S_OK);
    EXPECT_EQ(CursorCount(), cursorBefore);
    state.visible = true;

    // Shutdown: the entries are the game's again, Dear ImGui is gone, and a
    // Present (the overlay still marked visible) goes straight to the game.
    ShutdownOverlay(false);
    EXPECT_EQ(table[8], originalPresent);
    EXPECT_EQ(table[13], originalResize);
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
    EXPECT_EQ(game->Present(0, 0), S_OK);

    other->Release();
    otherDevice->Release();
    DestroyWindow(otherWindow);
    game->Release();
    device->Release();
    DestroyWindow(window);
    CloseLog();
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // The log goes into a directory of this run's own.
    char directory[MAX_PATH];
    GetTempPathA(MAX_PATH, directory);
    std::string work = std::string(directory) + "overlay-test-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(work.c_str(), nullptr);
    SetCurrentDirectoryA(work.c_str());
    return RUN_ALL_TESTS();
}
