// The entry view drawn headless: the websites and apps where an entry was filled in, read back
// from the glyphs ImGui drew, and forgetting one of them through its button.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "drawn_text.hpp"
#include "headless_app.hpp"
#include "passkey/autofill_use.hpp"
#include "time_value.hpp"

namespace tamrelsafe {
namespace {

using testing::drawn_glyphs;
using testing::Glyph;
using testing::places_of;

class EntryViewTest : public HeadlessAppTest {
protected:
    EntryViewTest() : HeadlessAppTest(ImVec2(1000, 900)) {}
};

// The display is 1000 pixels wide, so the app's row leaves room for its button more than 300
// pixels to the right.
TEST_F(EntryViewTest, ListsWhereTheEntryWasFilledInAndForgetsOne) {
    Vault& vault = app_->vault();
    // Mail gets no uses, so it shows the view without a "Filled in" section.
    ASSERT_EQ(vault.add_entry(fields("Bank")), VaultEditResult::done);
    ASSERT_EQ(vault.add_entry(fields("Mail")), VaultEditResult::done);
    const TimePoint at = time_point_now();
    const tamrel_autofill::Use site = tamrel_autofill::site_use("Bank", "login.bank.example", "Phone", at);
    // Both uses have the same time and belong to Bank. They are stored as entries of their own,
    // next to the entries they describe.
    const tamrel_autofill::Use app =
        tamrel_autofill::app_use("Bank", "com.example.bank", {std::string(64, 'b')}, "Tablet", at);
    ASSERT_EQ(vault.store_entries({}, {tamrel_autofill::to_entry(site), tamrel_autofill::to_entry(app)}),
              VaultEditResult::done);

    app_->navigate(screen::entry_view, "Mail");
    frame();
    // places_of compares glyphs with spaces removed, so "Filled in" matches the drawn "Filledin".
    EXPECT_TRUE(places_of(drawn_glyphs(), "Filled in").empty()) << "an entry without uses has no section";

    app_->navigate(screen::entry_view, "Bank");
    frame();
    std::vector<Glyph> glyphs = drawn_glyphs();
    EXPECT_EQ(places_of(glyphs, "Filled in").size(), 1u);
    EXPECT_EQ(places_of(glyphs, "login.bank.example").size(), 1u);
    const std::vector<ImVec2> app_row = places_of(glyphs, "The app com.example.bank");
    ASSERT_EQ(app_row.size(), 1u);
    // Each use row has its own Forget button, so two are expected, one per row.
    const std::vector<ImVec2> buttons = places_of(glyphs, "Forget");
    ASSERT_EQ(buttons.size(), 2u) << "one button per use";

    // The app's button is the one on its row: its label is centred on the same line as the text.
    const ImVec2 button =
        std::fabs(buttons[0].y - app_row[0].y) < std::fabs(buttons[1].y - app_row[0].y) ? buttons[0] : buttons[1];
    // A one-pixel tolerance allows for the button label being centred rather than set on the
    // text's baseline.
    EXPECT_NEAR(button.y, app_row[0].y, 1.0f);
    EXPECT_GT(button.x, app_row[0].x + 300) << "the button stands at the column's right edge";
    // The glyph point is the top-left of the label's first letter, so an offset of 5 pixels keeps
    // the press inside the button.
    click(ImVec2(button.x + 5, button.y + 5));

    EXPECT_EQ(app_->error_text(), "");
    EXPECT_EQ(app_->route().screen, screen::entry_view);
    // Reading the glyphs again after the click reflects the last frame that click drew.
    glyphs = drawn_glyphs();
    EXPECT_TRUE(places_of(glyphs, "The app com.example.bank").empty());
    EXPECT_EQ(places_of(glyphs, "login.bank.example").size(), 1u);
    EXPECT_EQ(places_of(glyphs, "Forget").size(), 1u);

    // The test opens the file afresh with the test key, so it checks that forgetting the use was
    // written to disk and did not only change the App's memory.
    Vault reopened(database_path_);
    reopened.adopt(open_vault_with_key(database_path_, testing::test_key()));
    ASSERT_TRUE(reopened.is_open());
    const auto uses = reopened.autofill_uses();
    ASSERT_EQ(uses.size(), 1u);
    ASSERT_TRUE(uses.contains("Bank"));
    ASSERT_EQ(uses.at("Bank").size(), 1u);
    EXPECT_EQ(uses.at("Bank")[0].site, "login.bank.example") << "the site's use stays, the app's is gone";
    // The app use was stored as an entry under use_entry_name, so forgetting it must remove that
    // entry too.
    EXPECT_EQ(reopened.find_entry(tamrel_autofill::use_entry_name(app)), nullptr);
}

}  // namespace
}  // namespace tamrelsafe
