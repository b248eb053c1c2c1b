// The marks of a compromise in the App, drawn headless: after a passphrase replaced as
// compromised every entry is "Leaked" in the list, the notice counts what is rolled over with
// its bar, the entry view shows the entry's mark, and the marks go away entry by entry as the
// passwords change, until the notice offers "Dismiss", which holds across a lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "drawn_text.hpp"
#include "headless_app.hpp"
#include "ui/style.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe {
namespace {

using testing::drawn;
using testing::drawn_glyphs;
using testing::places_of;

constexpr int kEntries = 10;
constexpr const char* kReason = "Lost device";

std::string entry_name(int index) { return "Entry " + std::to_string(index); }

tamrel_data::Database ten_entries() {
    tamrel_data::Database database;
    for (int index = 0; index < kEntries; ++index) {
        database.add_entry(
            tamrel_data::DataEntry{entry_name(index), {{"password", "old " + std::to_string(index)}}, 0});
    }
    return database;
}

// The widths of the filled rectangles of the colour and height the last frame drew.
std::vector<float> filled_widths(ImU32 colour, float height) {
    std::vector<float> widths;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
        const ImVector<ImDrawVert>& vertices = data->CmdLists[list]->VtxBuffer;
        for (int index = 0; index + 3 < vertices.Size; ++index) {
            const ImDrawVert* corner = &vertices[index];
            const bool same_colour = corner[0].col == colour && corner[1].col == colour && corner[2].col == colour &&
                                     corner[3].col == colour;
            if (same_colour && corner[1].pos.y == corner[0].pos.y && corner[2].pos.y - corner[0].pos.y == height &&
                corner[3].pos.x == corner[0].pos.x) {
                widths.push_back(corner[2].pos.x - corner[0].pos.x);
            }
        }
    }
    return widths;
}

class LeakMarksTest : public HeadlessAppTest {
protected:
    LeakMarksTest() : HeadlessAppTest(ImVec2(1000, 1100), ten_entries()) {
        KeyReplacement replacement;
        replacement.by = "Desk";
        replacement.compromise_reason = kReason;
        EXPECT_EQ(app_->vault().install_new_key(testing::new_key(), replacement), KeyResult::installed);
        app_->show_entry_list_alone();
        frame();
    }

    [[nodiscard]] std::string heading() {
        return std::string(kReason) + " on " + format_local_date(app_->leak_marks().entries().begin()->second.at);
    }
    [[nodiscard]] std::size_t badges() const { return places_of(drawn_glyphs(), "Leaked").size(); }
    [[nodiscard]] std::size_t rows() const {
        return static_cast<std::size_t>(std::count_if(testing::drawn_items.begin(), testing::drawn_items.end(),
                                                      [](const auto& item) { return item.label == "##entry"; }));
    }
    [[nodiscard]] std::vector<std::string> leaked() {
        std::vector<std::string> names;
        for (int index = 0; index < kEntries; ++index) {
            if (app_->entry_leaked(entry_name(index))) names.push_back(entry_name(index));
        }
        return names;
    }
    void show_list() {
        app_->show_entry_list_alone();
        frame();
    }
};

TEST_F(LeakMarksTest, MarksGoAwayEntryByEntryAsPasswordsChange) {
    EXPECT_EQ(leaked().size(), 10u);
    EXPECT_EQ(badges(), 10u);
    EXPECT_TRUE(drawn(heading() + ": 0 of 10 entries rolled over, 10 left."));

    // The entry view tells the mark and rolls the entry over with its button.
    app_->navigate(screen::entry_view, entry_name(3));
    frame();
    EXPECT_TRUE(drawn("Considered leaked since " + format_local_date(app_->leak_marks().entries().begin()->second.at) +
                      ": " + kReason + ". Change its password"));
    click_item("Mark as rolled over");
    EXPECT_EQ(app_->error_text(), "");
    EXPECT_TRUE(testing::drawn_item_centre("Mark as leaked").has_value());
    EXPECT_FALSE(drawn("Considered leaked since"));

    // A changed password ticks "This entry is rolled over" by itself.
    for (const int index : {5, 8}) {
        app_->navigate(screen::edit_entry, entry_name(index));
        frame();
        app_->edit_fields().password.assign("a fresh password");
        frame();
        app_->save_entry_edit(true);
        EXPECT_EQ(app_->error_text(), "");
    }
    EXPECT_EQ(leaked(), (std::vector<std::string>{entry_name(0), entry_name(1), entry_name(2), entry_name(4),
                                                  entry_name(6), entry_name(7), entry_name(9)}));
    show_list();
    EXPECT_EQ(badges(), 7u);
    EXPECT_TRUE(drawn(heading() + ": 3 of 10 entries rolled over, 7 left."));
    const std::vector<float> track = filled_widths(kColourLightGrey, 6);
    const std::vector<float> filled = filled_widths(kColourAccent, 6);
    ASSERT_EQ(track.size(), 1u);
    ASSERT_EQ(filled.size(), 1u);
    EXPECT_NEAR(filled[0] / track[0], 0.3f, 0.001f) << "the bar is three tenths filled";

    click_item("Show leaked entries");
    EXPECT_EQ(rows(), 7u);
    EXPECT_EQ(badges(), 7u);
    click_item("Show all entries");
    EXPECT_EQ(rows(), 10u);

    // "Mark as leaked" brings an entry back.
    app_->navigate(screen::entry_view, entry_name(3));
    frame();
    click_item("Mark as leaked");
    EXPECT_TRUE(app_->entry_leaked(entry_name(3)));
}

TEST_F(LeakMarksTest, WhenEverythingIsRolledOverTheNoticeOffersDismissUntilANewerCompromise) {
    for (int index = 0; index < kEntries; ++index) {
        ASSERT_EQ(app_->vault().set_entry_leak_state(entry_name(index), LeakState::rolled_over, "Desk"),
                  VaultEditResult::done);
    }
    show_list();
    EXPECT_EQ(badges(), 0u);
    EXPECT_TRUE(drawn("All 10 entries rolled over after: " + heading() + "."));
    EXPECT_TRUE(filled_widths(kColourLightGrey, 6).empty()) << "no bar once everything is done";
    click_item("Dismiss");
    EXPECT_FALSE(drawn("entries rolled over"));

    // The dismissal is kept on this device, across a lock.
    app_->lock();
    app_->vault().adopt(open_vault_with_key(database_path_, testing::new_key()));
    ASSERT_TRUE(app_->vault().is_open());
    show_list();
    EXPECT_FALSE(drawn("entries rolled over"));
}

TEST_F(LeakMarksTest, LockForgetsTheFilter) {
    show_list();
    click_item("Show leaked entries");
    EXPECT_TRUE(app_->leak_marks().leaked_only());
    app_->lock();
    EXPECT_FALSE(app_->leak_marks().leaked_only());
}

}  // namespace
}  // namespace tamrelsafe
