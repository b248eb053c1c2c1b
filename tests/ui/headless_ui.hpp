#pragma once
// Dear ImGui without a window: a context with the program's allocator, renderer, style and
// fonts, frames of a fixed length, and input fed the way the platform layer feeds it.
// Used by the user interface's tests and benchmarks.

#include <string_view>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/renderer.hpp"
#include "ui/style.hpp"

namespace tamrelsafe::test {

// Key indices of this harness (io.KeysDown positions).
enum HarnessKey : int { kKeyBackspace = 1, kKeyDelete, kKeyEnter, kKeyV, kKeyX };

// Whether the harness installs the program's allocator or keeps one a test installed.
enum class Allocator { program, installed_by_test };

class HeadlessUi {
public:
    static constexpr float kFrameSeconds = 1.0f / 60.0f;

    explicit HeadlessUi(float scale = 1.0f, ImVec2 display_size = ImVec2(320, 240),
                        Allocator allocator = Allocator::program) {
        if (allocator == Allocator::program) {
            install_imgui_allocator();
        }
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = display_size;
        io.DeltaTime = kFrameSeconds;
        io.KeyMap[ImGuiKey_Backspace] = kKeyBackspace;
        io.KeyMap[ImGuiKey_Delete] = kKeyDelete;
        io.KeyMap[ImGuiKey_Enter] = kKeyEnter;
        io.KeyMap[ImGuiKey_V] = kKeyV;
        io.KeyMap[ImGuiKey_X] = kKeyX;
        io.MousePos = ImVec2(-1, -1);
        init_software_renderer();
        set_ui_scale_and_style(scale);
    }

    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    ~HeadlessUi() {
        shutdown_software_renderer();
        ImGui::DestroyContext(context_);
    }

    // One frame: `draw` runs inside a window that fills the display.
    template <typename Draw>
    void frame(Draw&& draw) {
        ImGui::NewFrame();
        begin_animation_frame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin(
            "screen", nullptr,
            ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
        std::forward<Draw>(draw)();
        ImGui::End();
        ImGui::Render();
    }

    // Characters as the platform layer hands them over, before the next frame.
    static void type(std::string_view text) {
        for (const char character : text) {
            ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(character));
        }
    }

    // Key down for one frame, then up for one frame (ImGui 1.86 has no input queue).
    template <typename Draw>
    void press(HarnessKey key, Draw&& draw) {
        ImGui::GetIO().KeysDown[key] = true;
        frame(draw);
        ImGui::GetIO().KeysDown[key] = false;
        frame(draw);
    }

    // A click at a point: button down for one frame, up for the next.
    template <typename Draw>
    void click(ImVec2 point, Draw&& draw) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = point;
        io.MouseDown[0] = true;
        frame(draw);
        io.MouseDown[0] = false;
        frame(draw);
    }

    static void move_mouse(ImVec2 point) { ImGui::GetIO().MousePos = point; }

    [[nodiscard]] static ImDrawData* draw_data() { return ImGui::GetDrawData(); }

private:
    ImGuiContext* context_ = nullptr;
};

}  // namespace tamrelsafe::test
