// The edit log drawn headless over a log longer than the screen: the cards out of sight are
// only measured, so the list must be as high wherever it is scrolled to.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <memory>
#include <string>

#include "app/app.hpp"
#include "headless_app.hpp"
#include "record_names.hpp"

namespace tamrelsafe {
namespace {

// Cards of every shape: empty, long wrapping and several-line values, and hidden records.
tamrel_data::Database varied_log() {
    tamrel_data::Database database;
    for (int line = 0; line < 120; ++line) {
        tamrel_data::DataEntry entry;
        entry.name = "Entry " + std::to_string(line % 40);
        entry.properties["username"] = line % 5 == 0 ? std::string(150 + line, 'u') : "user" + std::to_string(line);
        entry.properties["password"] = line % 7 == 0 ? "" : "password" + std::to_string(line);
        switch (line % 4) {
            case 0:
                entry.properties["notes"] = "";
                break;
            case 1:
                entry.properties["notes"] = "first\nsecond\nthird line of notes";
                break;
            case 2:
                entry.properties["notes"] = std::string(40 + 7 * line, 'n') + " words after it";
                break;
            default:
                entry.properties["notes"] = "short";
                break;
        }
        if (line < 40) {
            database.add_entry(entry);
        } else {
            database.update_entry(entry);
        }
        if (line % 30 == 0) {
            tamrel_data::DataEntry record;
            record.name = std::string(tamrel_data::kLocalNetworkRecordPrefix) + std::to_string(line);
            database.add_entry(record);
        }
    }
    return database;
}

class EditLogTest : public HeadlessAppTest {
protected:
    EditLogTest() : HeadlessAppTest(ImVec2(800, 600), varied_log()) { app_->navigate(screen::edit_log, {}); }

    static ImGuiWindow* content_window() {
        for (ImGuiWindow* window : GImGui->Windows) {
            if ((window->Flags & ImGuiWindowFlags_ChildWindow) &&
                std::string_view(window->Name).find("content") != std::string_view::npos) {
                return window;
            }
        }
        return nullptr;
    }
    // The height of the list laid out while scrolled to `fraction` of the way down.
    float content_height_scrolled_to(float fraction) {
        ImGuiWindow* window = content_window();
        EXPECT_NE(window, nullptr);
        if (window == nullptr) return 0;
        ImGui::SetScrollY(window, window->ScrollMax.y * fraction);
        frame();
        frame();
        return window->ContentSize.y;
    }
};

TEST_F(EditLogTest, ListIsAsHighWhereverItIsScrolledTo) {
    frame();
    frame();
    const float at_top = content_height_scrolled_to(0);
    ASSERT_GT(at_top, 20 * 600.0f) << "the log is many screens long";
    for (const float fraction : {0.1f, 0.37f, 0.5f, 0.81f, 1.0f}) {
        EXPECT_FLOAT_EQ(content_height_scrolled_to(fraction), at_top) << "scrolled to " << fraction;
    }
    EXPECT_GT(content_window()->Scroll.y, 0);
}

}  // namespace
}  // namespace tamrelsafe
