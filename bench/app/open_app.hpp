// The App of the App benchmarks: unlocked on a database opened with a key made in advance, and
// drawn headless into a Full HD frame (App::draw plus rasterisation).
#pragma once

#include <imgui.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "../../tests/ui/headless_ui.hpp"
#include "app/app.hpp"
#include "keys.hpp"
#include "ui/renderer.hpp"
#include "vault/opened_vault.hpp"

namespace tamrelsafe::bench {

inline const ImVec2 kFullHd(1920, 1080);

// A folder of this benchmark process for its database files (made when missing).
inline std::string process_folder(const std::string& prefix) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path.string();
}

class SilentPlatform final : public Platform {
public:
    void set_clipboard_text(std::string_view) override {}
    void clear_clipboard() override {}
    void wake() override {}
};

struct OpenApp {
    // The key is asked for only once the App stands, so a key function that also writes the
    // database file runs after the App has looked for it.
    OpenApp(std::string database_path, const tamrel_enc::Key& (*key)())
        : ui(1.0f, kFullHd), app(platform, configuration(std::move(database_path))) {
        app.vault().adopt(open_vault_with_key(app.configuration().database_path, key()));
        framebuffer.resize(static_cast<int>(kFullHd.x), static_cast<int>(kFullHd.y));
    }
    static AppConfig configuration(std::string database_path) {
        AppConfig configuration;
        configuration.database_path = std::move(database_path);
        return configuration;
    }
    void frame() {
        ImGui::NewFrame();
        app.draw();
        ImGui::Render();
        render_draw_data(ImGui::GetDrawData(), framebuffer, 0xFFFFFF);
    }
    test::HeadlessUi ui;
    SilentPlatform platform;
    App app;
    Framebuffer framebuffer;
};

}  // namespace tamrelsafe::bench
