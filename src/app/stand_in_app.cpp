/*
 * Fills the whole main viewport with one fixed, undecorated window. When there is a start-up
 * error, the window shows it wrapped; otherwise the window stays empty.
 */
#include "app/stand_in_app.hpp"

#include <imgui.h>

namespace tamrelsafe {

void StandInApp::draw() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    constexpr ImGuiWindowFlags kMainWindowFlags =
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    ImGui::Begin("TamrelSafe", nullptr, kMainWindowFlags);
    // Passing the text through "%s" keeps any percent sign in it literal.
    if (!config_.startup_error.empty()) ImGui::TextWrapped("%s", config_.startup_error.c_str());
    ImGui::End();
}

}  // namespace tamrelsafe
