// What an App drawn headless in a test needs around it: a platform that ignores the clipboard
// and wake-ups, a clock that never moves, a home folder of the test's own, the import's
// fixtures, and a fixture with an App on an open database.
#pragma once

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../ui/headless_ui.hpp"
#include "../vault/vault_test_support.hpp"
#include "app/app.hpp"
#include "drawn_items.hpp"
#include "platform/platform.hpp"
#include "wiped_string.hpp"

namespace tamrelsafe {

class QuietPlatform final : public Platform {
public:
    void set_clipboard_text(std::string_view) override {}
    void clear_clipboard() override {}
    void wake() override {}
};

// A quiet platform that counts the wake-ups asked for, from any thread.
class WakeCountingPlatform final : public Platform {
public:
    void set_clipboard_text(std::string_view) override {}
    void clear_clipboard() override {}
    void wake() override { ++wakes; }

    std::atomic<int> wakes{0};
};

inline std::int64_t still_clock() { return 0; }

namespace testing {

// Whether Dear ImGui's state of the text field last edited still holds the text: its edit
// buffer, its UTF-8 buffer or the text the field began with.
inline bool imgui_holds(std::string_view text) {
    const ImGuiInputTextState& field = ImGui::GetCurrentContext()->InputTextState;
    std::string edited(static_cast<std::size_t>(field.TextW.Size), '\0');  // as ASCII text is typed here
    std::copy(field.TextW.begin(), field.TextW.end(), edited.begin());
    const auto holds = [&](const ImVector<char>& buffer) {
        return std::string_view(buffer.Data, static_cast<std::size_t>(buffer.Size)).find(text) !=
               std::string_view::npos;
    };
    const bool held = edited.find(text) != std::string::npos || holds(field.TextA) || holds(field.InitialTextA);
    tamrelsafe::wipe(edited);
    return held;
}

// HOME set to the folder while this lives (the import screen lists the download folder there),
// and put back as it was after.
class ScopedHome {
public:
    explicit ScopedHome(const std::filesystem::path& folder) {
        if (const char* home = std::getenv("HOME")) {
            saved_ = home;
        }
        ::setenv("HOME", folder.c_str(), 1);
    }
    ~ScopedHome() {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::optional<std::string> saved_;
};

// A real export among the import's fixtures.
inline std::filesystem::path import_fixture_path(const std::string& name) {
    return std::filesystem::path(TAMREL_TEST_DATA_DIR) / ".." / "import" / "fixtures" / name;
}

}  // namespace testing

// An App on the database written to the test's folder, open under the test key, drawn headless
// in a display of the given size; it runs its open/create task inline.
class HeadlessAppTest : public testing::VaultTest {
protected:
    explicit HeadlessAppTest(ImVec2 display_size, const tamrel_data::Database& database = tamrel_data::Database())
        : ui_(1.0f, display_size) {
        write_database(database);
        AppConfig configuration;
        configuration.database_path = database_path_;
        configuration.run_inline = true;
        app_ = std::make_unique<App>(platform_, configuration, still_clock);
        app_->vault().adopt(open_vault_with_key(database_path_, testing::test_key()));
    }

    // Draws a frame. A fixture that times its frames overrides it, so that the frames of clicks
    // are timed too.
    virtual void frame() {
        testing::collect_drawn_items();
        ImGui::NewFrame();
        app_->draw();
        ImGui::Render();
    }
    // Presses and releases the mouse button at a point, one frame each, then draws the frame
    // that shows the outcome.
    void click(ImVec2 point) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = point;
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        frame();
    }
    // Clicks the middle of the occurrence-th item of the label that the last frame drew.
    void click_item(const char* label, int occurrence = 0) {
        const std::optional<ImVec2> centre = testing::drawn_item_centre(label, occurrence);
        ASSERT_TRUE(centre.has_value()) << label << " is not on the screen";
        click(*centre);
    }

    test::HeadlessUi ui_;  // outlives the App, whose lock wipes ImGui's text buffers
    QuietPlatform platform_;
    std::unique_ptr<App> app_;
};

}  // namespace tamrelsafe
