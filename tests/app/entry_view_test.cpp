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
#include "headless_app.hpp"
#include "passkey/autofill_use.hpp"
#include "time_value.hpp"

namespace tamrelsafe {
namespace {

// One character drawn in the last frame and the top-left corner of its quad.
struct Glyph {
    char character;
    ImVec2 at;
};

// The printable characters of the last frame in drawing order, recognised by the atlas
// coordinates of their quads in every loaded font. Spaces draw nothing and are missing.
std::vector<Glyph> drawn_glyphs() {
    std::map<std::pair<float, float>, const ImFontGlyph*> by_corner;
    std::map<const ImFontGlyph*, char> characters;
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    for (const ImFont* font : atlas->Fonts) {
        for (char character = '!'; character <= '~'; ++character) {
            const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(character));
            if (glyph == nullptr || !glyph->Visible) continue;
            by_corner[{glyph->U0, glyph->V0}] = glyph;
            characters[glyph] = character;
        }
    }
    std::vector<Glyph> glyphs;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
        const ImVector<ImDrawVert>& vertices = data->CmdLists[list]->VtxBuffer;
        for (int index = 0; index + 3 < vertices.Size;) {
            const auto found = by_corner.find({vertices[index].uv.x, vertices[index].uv.y});
            const ImFontGlyph* glyph = found == by_corner.end() ? nullptr : found->second;
            if (glyph != nullptr && vertices[index + 2].uv.x == glyph->U1 && vertices[index + 2].uv.y == glyph->V1) {
                glyphs.push_back({characters[glyph], vertices[index].pos});
                index += 4;
            } else {
                ++index;
            }
        }
    }
    return glyphs;
}

std::string without_spaces(std::string_view text) {
    std::string kept;
    for (const char character : text) {
        if (character != ' ') kept += character;
    }
    return kept;
}

// Where each drawing of `text` begins, matched without its spaces.
std::vector<ImVec2> places_of(const std::vector<Glyph>& glyphs, std::string_view text) {
    const std::string wanted = without_spaces(text);
    std::string drawn;
    for (const Glyph& glyph : glyphs) drawn += glyph.character;
    std::vector<ImVec2> places;
    for (std::size_t at = drawn.find(wanted); at != std::string::npos; at = drawn.find(wanted, at + 1)) {
        places.push_back(glyphs[at].at);
    }
    return places;
}

class EntryViewTest : public HeadlessAppTest {
protected:
    EntryViewTest() : HeadlessAppTest(ImVec2(1000, 900)) {}
};

TEST_F(EntryViewTest, ListsWhereTheEntryWasFilledInAndForgetsOne) {
    Vault& vault = app_->vault();
    ASSERT_EQ(vault.add_entry(fields("Bank")), VaultEditResult::done);
    ASSERT_EQ(vault.add_entry(fields("Mail")), VaultEditResult::done);
    const TimePoint at = time_point_now();
    const tamrel_autofill::Use site = tamrel_autofill::site_use("Bank", "login.bank.example", "Phone", at);
    const tamrel_autofill::Use app =
        tamrel_autofill::app_use("Bank", "com.example.bank", {std::string(64, 'b')}, "Tablet", at);
    ASSERT_EQ(vault.store_entries({}, {tamrel_autofill::to_entry(site), tamrel_autofill::to_entry(app)}),
              VaultEditResult::done);

    app_->navigate(screen::entry_view, "Mail");
    frame();
    EXPECT_TRUE(places_of(drawn_glyphs(), "Filled in").empty()) << "an entry without uses has no section";

    app_->navigate(screen::entry_view, "Bank");
    frame();
    std::vector<Glyph> glyphs = drawn_glyphs();
    EXPECT_EQ(places_of(glyphs, "Filled in").size(), 1u);
    EXPECT_EQ(places_of(glyphs, "login.bank.example").size(), 1u);
    const std::vector<ImVec2> app_row = places_of(glyphs, "The app com.example.bank");
    ASSERT_EQ(app_row.size(), 1u);
    const std::vector<ImVec2> buttons = places_of(glyphs, "Forget");
    ASSERT_EQ(buttons.size(), 2u) << "one button per use";

    // The app's button is the one on its row: its label is centred on the same line as the text.
    const ImVec2 button =
        std::fabs(buttons[0].y - app_row[0].y) < std::fabs(buttons[1].y - app_row[0].y) ? buttons[0] : buttons[1];
    EXPECT_NEAR(button.y, app_row[0].y, 1.0f);
    EXPECT_GT(button.x, app_row[0].x + 300) << "the button stands at the column's right edge";
    click(ImVec2(button.x + 5, button.y + 5));

    EXPECT_EQ(app_->error_text(), "");
    EXPECT_EQ(app_->route().screen, screen::entry_view);
    glyphs = drawn_glyphs();
    EXPECT_TRUE(places_of(glyphs, "The app com.example.bank").empty());
    EXPECT_EQ(places_of(glyphs, "login.bank.example").size(), 1u);
    EXPECT_EQ(places_of(glyphs, "Forget").size(), 1u);

    Vault reopened(database_path_);
    reopened.adopt(open_vault_with_key(database_path_, testing::test_key()));
    ASSERT_TRUE(reopened.is_open());
    const auto uses = reopened.autofill_uses();
    ASSERT_EQ(uses.size(), 1u);
    ASSERT_TRUE(uses.contains("Bank"));
    ASSERT_EQ(uses.at("Bank").size(), 1u);
    EXPECT_EQ(uses.at("Bank")[0].site, "login.bank.example") << "the site's use stays, the app's is gone";
    EXPECT_EQ(reopened.find_entry(tamrel_autofill::use_entry_name(app)), nullptr);
}

}  // namespace
}  // namespace tamrelsafe
