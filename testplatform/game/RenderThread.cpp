// RenderThread: the game's Direct3D 11 render thread. See RenderThread.h.
#include "RenderThread.h"

#include <d3d11.h>
#include <dxgi.h>

#include <thread>

#include "GameWindow.h"

namespace RenderThread
{
namespace
{
RenderStatus status;

// Holds the COM references for one window. Each pointer owns one reference, given back by Release
// in Stop. The two instances have separate devices, so a view made by one cannot be bound on the
// other's context.
struct Renderer
{
    HWND window = nullptr;
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    IDXGISwapChain* swapChain = nullptr;
    ID3D11RenderTargetView* target = nullptr;
};

Renderer renderer;
Renderer second;                                   // --second-window
ID3D11Texture2D* offscreenTexture = nullptr;       // --offscreen-target
ID3D11RenderTargetView* offscreenTarget = nullptr;
RenderOptions options;
std::thread thread;
// Read once per frame by Run, so a stop takes effect after the current frame and its wait.
std::atomic<bool> stopRequested{false};
HANDLE readyEvent;

// Takes the pointer by reference and nulls it, so releasing an object that was never created, or
// was released before, does nothing.
template <typename T> void Release(T*& object)
{
    if (object)
        object->Release();
    object = nullptr;
}

// Tries each driver in turn and keeps the first that yields all three objects. With `counted`
// false the shared status is left alone, so it goes on describing the game window's device.
bool CreateDevice(Renderer& r, SIZE size, bool counted = true)
{
    DXGI_SWAP_CHAIN_DESC desc = {};
    desc.BufferDesc.Width = UINT(size.cx);
    desc.BufferDesc.Height = UINT(size.cy);
    desc.BufferDesc.RefreshRate = {FramesPerSecond, 1};
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 1;
    desc.OutputWindow = r.window;
    desc.Windowed = TRUE;
    // With this swap effect buffer 0 is the back buffer in every frame, so the one view from
    // CreateTarget serves until the next resize.
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;

    // The game asks for the hardware driver and makes do with WARP.
    for (D3D_DRIVER_TYPE driver : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP})
    {
        HRESULT result = D3D11CreateDeviceAndSwapChain(nullptr, driver, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                                       &desc, &r.swapChain, &r.device, nullptr, &r.context);
        // Written on each attempt: if hardware fails, the WARP result is the one that stays.
        if (counted)
            status.createResult = long(result);
        if (SUCCEEDED(result) && r.swapChain && r.device && r.context)
        {
            if (counted)
                status.hardware = driver == D3D_DRIVER_TYPE_HARDWARE;
            return true;
        }
        Release(r.swapChain);
        Release(r.device);
        Release(r.context);
    }
    return false;
}

// The view keeps its own reference to the buffer, so the local one is dropped whether or not the
// view was made.
bool CreateTarget(Renderer& r)
{
    ID3D11Texture2D* backBuffer = nullptr;
    if (FAILED(r.swapChain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&backBuffer))))
        return false;
    HRESULT result = r.device->CreateRenderTargetView(backBuffer, nullptr, &r.target);
    backBuffer->Release();
    return SUCCEEDED(result);
}

// The window's client size, at least 1x1 (a swap chain has no empty buffers).
SIZE TargetSize(HWND window)
{
    SIZE size = GameWindow::ClientSize(window);
    if (size.cx < 1)
        size.cx = 1;
    if (size.cy < 1)
        size.cy = 1;
    return size;
}

// Compares against the sizes in `status`, which belong to the game window, so it fits only that
// renderer. A minimised window with a 0x0 client area counts as 1x1.
void ResizeIfNeeded(Renderer& r)
{
    const SIZE size = TargetSize(r.window);
    if (uint32_t(size.cx) == status.bufferWidth.load() && uint32_t(size.cy) == status.bufferHeight.load())
        return;
    // Every reference to the old buffers goes before ResizeBuffers.
    r.context->OMSetRenderTargets(0, nullptr, nullptr);
    Release(r.target);
    // A buffer count of 0 and DXGI_FORMAT_UNKNOWN keep the existing count and format; only the
    // size changes.
    HRESULT result = r.swapChain->ResizeBuffers(0, UINT(size.cx), UINT(size.cy), DXGI_FORMAT_UNKNOWN, 0);
    status.lastResizeResult = int32_t(result);
    if (SUCCEEDED(result))
    {
        // Stored only on success: after a failure the old size still differs from the window's, so
        // the next frame tries again. The resize command in TestControl waits for these two
        // values.
        status.bufferWidth = uint32_t(size.cx);
        status.bufferHeight = uint32_t(size.cy);
        status.resizes++;
    }
    // Runs after a failed resize too, because the view was already released above. If it fails,
    // the target stays null and DrawFrame skips the clear.
    CreateTarget(r);
}

void Clear(ID3D11DeviceContext* context, ID3D11RenderTargetView* target, uint32_t rgb)
{
    // Splits 0xRRGGBB into floats from 0 to 1. 0x286E5A gives 40/255, 110/255 and 90/255, about
    // 0.157, 0.431 and 0.353, with alpha 1.
    const float colour[4] = {float((rgb >> 16) & 0xFF) / 255.0f, float((rgb >> 8) & 0xFF) / 255.0f,
                             float(rgb & 0xFF) / 255.0f, 1.0f};
    context->ClearRenderTargetView(target, colour);
}

// The offscreen target: a texture of the back buffer's format, never shown.
bool CreateOffscreenTarget(Renderer& r)
{
    D3D11_TEXTURE2D_DESC desc = {};
    desc.Width = 256;
    desc.Height = 256;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET;
    return SUCCEEDED(r.device->CreateTexture2D(&desc, nullptr, &offscreenTexture)) &&
           SUCCEEDED(r.device->CreateRenderTargetView(offscreenTexture, nullptr, &offscreenTarget));
}

// The second view: cleared and presented before the game window's frame, so
// that it is the first swap chain to present after a plug-in's patch.
void DrawSecondFrame()
{
    if (!second.swapChain)
        return;
    second.context->OMSetRenderTargets(1, &second.target, nullptr);
    Clear(second.context, second.target, SecondClearColour);
    second.swapChain->Present(0, 0);
    status.secondFrames++;
}

// The resize comes first, since it replaces the target view that the rest of the frame binds.
void DrawFrame(Renderer& r)
{
    ResizeIfNeeded(r);
    DrawSecondFrame();
    if (r.target)
    {
        D3D11_VIEWPORT viewport = {0, 0, float(status.bufferWidth.load()), float(status.bufferHeight.load()), 0, 1};
        r.context->OMSetRenderTargets(1, &r.target, nullptr);
        r.context->RSSetViewports(1, &viewport);
        Clear(r.context, r.target, ClearColour);
    }
    // The back buffer stays bound through Present, where an overlay draws;
    // or the offscreen target does, and an overlay must bind the back buffer
    // itself and give the game its binding back.
    if (offscreenTarget)
    {
        r.context->OMSetRenderTargets(1, &offscreenTarget, nullptr);
        Clear(r.context, offscreenTarget, SecondClearColour);
    }
    status.lastPresentResult = int32_t(r.swapChain->Present(0, 0));
    status.framesPresented++;
    if (offscreenTarget)
    {
        // OMGetRenderTargets adds a reference to the view it returns, so it must be released every
        // frame, whichever view it is.
        ID3D11RenderTargetView* bound = nullptr;
        r.context->OMGetRenderTargets(1, &bound, nullptr);
        if (bound != offscreenTarget)
            status.offscreenBindingLost++;
        if (bound)
            bound->Release();
    }
}

// Keeps frames 1/FramesPerSecond apart; a late frame restarts the schedule.
struct FrameClock
{
    LARGE_INTEGER frequency{}, next{};
    FrameClock()
    {
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&next);
    }
    void Wait()
    {
        // At 10,000,000 counts a second a period is 166,666 counts.
        const LONGLONG period = frequency.QuadPart / FramesPerSecond;
        next.QuadPart += period;
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        if (now.QuadPart >= next.QuadPart)
        {
            // A frame late by up to one period keeps the schedule, so the following wait is
            // shorter and catches up.
            if (now.QuadPart - next.QuadPart > period)
                next = now;
            return;
        }
        // Rounds down: 166,666 counts left become 16 ms. Waking early does not add up, because
        // `next` advances by whole periods and not from the wake time.
        Sleep(DWORD((next.QuadPart - now.QuadPart) * 1000 / frequency.QuadPart));
    }
};

void Run()
{
    Renderer& r = renderer;
    const SIZE size = TargetSize(r.window);
    // The && stops at the first failure, so no view is asked of a missing swap chain.
    status.ready = CreateDevice(r, size) && CreateTarget(r);
    if (status.ready && options.offscreenTarget)
        status.ready = CreateOffscreenTarget(r);
    status.offscreenTarget = options.offscreenTarget;
    if (status.ready && options.secondWindow)
    {
        second.window = options.secondWindow;
        status.ready = CreateDevice(second, TargetSize(second.window), false) && CreateTarget(second);
    }
    if (status.ready)
    {
        // Published before the first frame, so ResizeIfNeeded does nothing until the window's size
        // really changes.
        status.bufferWidth = uint32_t(size.cx);
        status.bufferHeight = uint32_t(size.cy);
        status.swapChain = r.swapChain;
    }
    // Signalled on failure as well, or Start would wait forever. The plain fields of `status` are
    // written before this, as Start and its caller read them afterwards.
    SetEvent(readyEvent);
    if (!status.ready)
        return;

    FrameClock clock;
    while (!stopRequested.load())
    {
        DrawFrame(r);
        clock.Wait();
    }
}
}

const RenderStatus& Status() { return status; }

bool Start(HWND window, const RenderOptions& renderOptions)
{
    // The window and options are stored before the thread is created, so Run sees them without a
    // lock.
    renderer.window = window;
    options = renderOptions;
    readyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread = std::thread(Run);
    // The window's thread keeps answering messages: making a swap chain may
    // send some to the window.
    while (MsgWaitForMultipleObjects(1, &readyEvent, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0)
        GameWindow::PumpMessages();
    CloseHandle(readyEvent);
    // Run has returned without drawing. Joining here leaves the thread not joinable, so a later
    // Stop returns at once.
    if (!status.ready)
        thread.join();
    return status.ready;
}

void Stop()
{
    // Covers a failed Start, a Stop without a Start and a second Stop.
    if (!thread.joinable())
        return;
    stopRequested = true;
    // The contexts may be used by one thread at a time, so the clean-up below waits until the
    // render thread has ended.
    thread.join();
    status.swapChain = nullptr;
    Renderer& r = renderer;
    if (r.context)
        r.context->ClearState();
    // ClearState has unbound the views, so the context no longer holds references to them. Views
    // and textures go before the swap chain, and the device last.
    Release(offscreenTarget);
    Release(offscreenTexture);
    Release(r.target);
    Release(r.swapChain);
    Release(r.context);
    Release(r.device);
    if (second.context)
        second.context->ClearState();
    Release(second.target);
    Release(second.swapChain);
    Release(second.context);
    Release(second.device);
}
}
