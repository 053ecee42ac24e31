/*
 * Stands in for the overlay's rendering backend by appending names to one shared call list instead
 * of drawing, so that tests can check what ran and in which order. Prepare creates the headless
 * context, which Shutdown or the reset destroys.
 */
#include "support/FakeOverlayBackend.h"

#include <imgui.h>

#include "main/Overlay.h"

FakeOverlayBackendState FakeOverlayBackend;

void ResetFakeOverlayBackend()
{
    // After a shutdown no context is current, so nothing is destroyed twice.
    if (ImGui::GetCurrentContext())
        ImGui::DestroyContext();
    FakeOverlayBackend = FakeOverlayBackendState();
}

bool OverlayBackendInitialize(void*)
{
    FakeOverlayBackend.calls.push_back("initialize");
    return !FakeOverlayBackend.failInitialize;
}
bool OverlayBackendPrepare()
{
    ImGui::CreateContext();
    ImGui::StyleColorsDark();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 800);
    unsigned char* pixels;
    int width, height;
    // Builds the font atlas, which NewFrame needs and no renderer builds here.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    return true;
}
void OverlayBackendNewFrame() { FakeOverlayBackend.calls.push_back("newFrame"); }
void OverlayBackendRenderDrawData(void*) { FakeOverlayBackend.calls.push_back("render"); }
void OverlayBackendInvalidateDeviceObjects() { FakeOverlayBackend.calls.push_back("invalidate"); }
void OverlayBackendCreateDeviceObjects() { FakeOverlayBackend.calls.push_back("create"); }
void OverlayBackendShutdown()
{
    FakeOverlayBackend.calls.push_back("shutdown");
    ImGui::DestroyContext();
}
