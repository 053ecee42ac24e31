// The Options window. See OptionsView.h.
#include "views/OptionsView.h"

#include <imgui.h>

#include "Lib/GameGlobals.h"

// Render thread, the only writer of the options. Without a located user-pause
// flag there is no "Pause Game" switch; while the game is held paused the
// keyboard switch is not drawn, because the main loop blocks the controls then
// whatever it says.
void OptionsView::OnDraw()
{
    GameOptionFlags& options = overlay.options;
    ImGui::SetNextWindowSize(ImVec2(325.0f, 55.0f), ImGuiCond_Always);
    ImGui::Begin("Options", nullptr, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
    if (LocatedGlobals.userPauseFlag)
    {
        if (ImGui::Button(options.pauseGame ? "Pause Game: On" : "Pause Game: Off"))
            options.pauseGame = !options.pauseGame;
        ImGui::SameLine(0.0f, -1.0f);
        if (options.pauseGame)
        {
            ImGui::End();
            return;
        }
    }
    if (ImGui::Button(options.blockKeyboardInputs ? "Block Keyboard Inputs: On" : "Block Keyboard Inputs: Off"))
        options.blockKeyboardInputs = !options.blockKeyboardInputs;
    ImGui::End();
}
