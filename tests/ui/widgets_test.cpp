// The style, the fonts and the widget kit, driven headless and checked on ImGui's draw data
// and on rendered frames.

#include <algorithm>
#include <cfloat>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden_image.hpp"
#include "headless_ui.hpp"
#include "sample_screens.hpp"
#include "secret_string.hpp"
#include "ui/renderer.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"

namespace tamrelsafe {
namespace {

using test::HeadlessUi;

// Background the golden frames are cleared to before drawing.
constexpr std::uint32_t kClearWhite = 0x00ffffff;

// Where the glyphs of one colour were drawn in the last frame.
struct GlyphExtent {
    float left = FLT_MAX;
    float right = -FLT_MAX;
    int glyphs = 0;
    std::set<int> lines;  // text lines with glyphs, counted from the top of the display
};

// Scans every vertex list of the last frame's draw data four vertices at a time and keeps the
// quads whose first corner has the colour. Quads sampling the font atlas white pixel are filled
// shapes, not text, so they are skipped. This relies on each list being a run of 4-vertex quads
// from its start.
GlyphExtent glyphs_of_colour(ImU32 colour) {
    GlyphExtent extent;
    const ImVec2 white_pixel = ImGui::GetIO().Fonts->TexUvWhitePixel;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
        const ImVector<ImDrawVert>& vertices = data->CmdLists[list]->VtxBuffer;
        // The bound makes sure all four corners of the quad lie inside the buffer.
        for (int index = 0; index + 3 < vertices.Size; index += 4) {
            const ImDrawVert& corner = vertices[index];
            if (corner.col != colour || (corner.uv.x == white_pixel.x && corner.uv.y == white_pixel.y)) {
                continue;
            }
            // Glyph quads are 4 vertices: top-left, top-right, bottom-right, bottom-left.
            extent.left = std::min(extent.left, corner.pos.x);
            extent.right = std::max(extent.right, vertices[index + 1].pos.x);
            const float middle = (corner.pos.y + vertices[index + 2].pos.y) / 2;
            extent.lines.insert(static_cast<int>(middle / ImGui::GetTextLineHeight()));
            ++extent.glyphs;
        }
    }
    return extent;
}

// X0 is the gap between the pen position and the glyph's left edge; expected positions add it to
// where the text starts.
float glyph_offset(char character) { return ui_font(UiFont::body)->FindGlyph(static_cast<ImWchar>(character))->X0; }

TEST(SecretInput, ResizeHookGrowsTheStringInPlace) {
    SecretString secret("abc");
    ImGuiInputTextCallbackData event;
    event.EventFlag = ImGuiInputTextFlags_CallbackResize;
    event.UserData = &secret;
    event.Buf = secret.data();
    event.BufSize = 300;
    // The resize event asks for 300 bytes; the expectations below show the string grows to 512,
    // reports that size back and keeps the same buffer and text.
    EXPECT_EQ(secret_input_callback(&event), 0);
    EXPECT_EQ(secret.capacity(), 512u);
    EXPECT_EQ(event.BufSize, 512);
    EXPECT_EQ(event.Buf, secret.data());
    EXPECT_EQ(secret.view(), "abc");

    // Other events leave the string alone.
    event.EventFlag = ImGuiInputTextFlags_CallbackEdit;
    // A large BufSize on an edit event must not grow the string: only resize events do.
    event.BufSize = 5000;
    EXPECT_EQ(secret_input_callback(&event), 0);
    EXPECT_EQ(secret.capacity(), 512u);
}

TEST(Style, SizesColoursAndFontsFollowTheScale) {
    for (const float scale : {1.0f, 1.5f}) {
        HeadlessUi ui(scale);
        float font_size = 0;
        ui.frame([&] { font_size = ImGui::GetFontSize(); });
        const ImGuiStyle& style = ImGui::GetStyle();
        EXPECT_FLOAT_EQ(ui_scale(10), 10 * scale);
        EXPECT_FLOAT_EQ(font_size, 14 * scale) << scale;
        EXPECT_FLOAT_EQ(ui_font(UiFont::value)->FontSize, 16 * scale);
        EXPECT_FLOAT_EQ(ui_font(UiFont::heading)->FontSize, 20 * scale);
        EXPECT_FLOAT_EQ(ui_font(UiFont::plus_sign)->FontSize, 42 * scale);
        EXPECT_FLOAT_EQ(style.FramePadding.x, 10 * scale);
        // At scale 1.5 the spacing is floor(7.5) = 7, not 7.5.
        EXPECT_FLOAT_EQ(style.ItemSpacing.y, std::floor(5 * scale)) << "ImGui floors scaled sizes";
        EXPECT_FLOAT_EQ(style.PopupRounding, 10 * scale);
        EXPECT_FLOAT_EQ(style.ScrollbarSize, 12 * scale);
        EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_WindowBg]), kColourWhite);
        EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Button]), kColourAccent);
        EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_TextSelectedBg]), 0x60da6969U);
        EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_NavHighlight]), kColourAccentDark);
        EXPECT_EQ(style.Colors[ImGuiCol_ChildBg].w, 0.0f);
    }
    // The scale stays process-wide until set again.
    HeadlessUi reset(1.0f);
}

TEST(Renderer, RegistersWithImGuiAndLeavesNoTextureBehind) {
    HeadlessUi ui;
    const ImGuiIO& io = ImGui::GetIO();
    EXPECT_STREQ(io.BackendRendererName, "tamrelsafe_software");
    EXPECT_NE(io.BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset, 0);
    const auto* texture = static_cast<const SoftwareTexture*>(io.Fonts->TexID);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->format, TextureFormat::alpha8);
    EXPECT_EQ(texture->width, io.Fonts->TexWidth);
    EXPECT_EQ(texture->pixels, io.Fonts->TexPixelsAlpha8) << "texels are read in place";

    // Shutting down must undo each registration checked above: the name, the vertex-offset flag
    // and the font texture.
    shutdown_software_renderer();
    EXPECT_EQ(io.BackendRendererName, nullptr);
    EXPECT_EQ(io.BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset, 0);
    EXPECT_EQ(io.Fonts->TexID, nullptr);
    // Restarted so the fixture's own shutdown has a renderer to stop.
    init_software_renderer();  // the harness shuts it down again
}

TEST(Style, FontsHoldTheExtraScriptsAndThePlusSignAlone) {
    HeadlessUi ui;
    struct Case {
        UiFont font;
        ImWchar character;
        bool present;
    };
    const Case cases[] = {
        {UiFont::body, 'A', true},       {UiFont::body, 0x0151, true},   // Latin Extended-A
        {UiFont::body, 0x03bb, true},    {UiFont::body, 0x0416, true},   // Greek, Cyrillic
        {UiFont::heading, 0x0416, true}, {UiFont::body, 0x4e2d, false},  // no Han
        {UiFont::plus_sign, '+', true},  {UiFont::plus_sign, 'A', false},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(ui_font(test.font)->FindGlyphNoFallback(test.character) != nullptr, test.present)
            << static_cast<int>(test.font) << " U+" << std::hex << test.character;
    }
    // The body font is the first one added to the atlas, so ImGui uses it when no font is pushed.
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], ui_font(UiFont::body)) << "the body font is the default";
}

TEST(ListRow, HighlightSlidesTheTextInAndOutOverAFifthOfASecond) {
    HeadlessUi ui;
    const auto draw = [] { ui_list_row("##row", "Entry name", 300, true, true); };
    ui.frame(draw);
    // The resting position of the row text, drawn black while not hovered.
    const float resting_left = glyphs_of_colour(kColourBlack).left;

    HeadlessUi::move_mouse(ImVec2(50, 20));
    // Six frames stand for 0.1 s, so the harness advances 1/60 s per frame.
    for (int frame = 0; frame < 6; ++frame) {  // 0.1 s
        ui.frame(draw);
    }
    // Hovered text is drawn white; 10 pixels right of rest after half of the 0.2 s slide, so the
    // full slide is about 20 pixels.
    EXPECT_NEAR(glyphs_of_colour(kColourWhite).left - resting_left, 10.0f, 1.0f) << "half way after 0.1 s";
    EXPECT_TRUE(animation_active());
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);

    // A point off the display ends the hover, and the text slides back over the next 0.2 s.
    HeadlessUi::move_mouse(ImVec2(-100, -100));
    for (int frame = 0; frame < 12; ++frame) {  // 0.2 s
        ui.frame(draw);
    }
    EXPECT_EQ(glyphs_of_colour(kColourBlack).left, resting_left);
    // One further frame passes before animation_active reports that nothing is moving.
    ui.frame(draw);
    EXPECT_FALSE(animation_active());
}

TEST(ValueRow, SharesTheLineBetweenLabelAndValue) {
    HeadlessUi ui;
    constexpr float kWidth = 300;
    constexpr ImU32 kValueColour = 0xff2020e0;
    const float advance = ui_font(UiFont::body)->FindGlyph('a')->AdvanceX;

    // Both fit: nothing shortened, the value ends 10 px before the right edge.
    ui.frame([&] { ui_value_row("Username", "alice", kWidth, kValueColour); });
    // "Username" is eight glyphs in the label colour.
    EXPECT_EQ(glyphs_of_colour(kColourBlack).glyphs, 8);
    const GlyphExtent value = glyphs_of_colour(kValueColour);
    EXPECT_EQ(value.glyphs, 5);
    // The value's right edge sits 10 pixels inside the 300-pixel row, so its left is 300 - 10 - 5
    // advances plus the first glyph's offset.
    EXPECT_NEAR(value.left, kWidth - 10 - 5 * advance + glyph_offset('a'), 1.0f);

    // A value wider than half the inner width leaves the label what remains of the line.
    const std::string long_value(60, 'v');
    ui.frame([&] { ui_value_row("A long label that needs much room", long_value, kWidth, kValueColour); });
    // 300 - 40 = 260 of inner width less half of 300 - 20 = 140 leaves 120 pixels, so the label
    // must end between 130 - 2 advances and 130.
    const float label_room = (kWidth - 40) - (kWidth - 20) / 2;
    const GlyphExtent label = glyphs_of_colour(kColourBlack);
    EXPECT_LE(label.right, 10 + label_room);
    EXPECT_GE(label.right, 10 + label_room - 2 * advance) << "the label uses the room it has";
    const GlyphExtent shortened = glyphs_of_colour(kValueColour);
    // Fewer than the 60 characters are drawn, so the value was shortened to fit.
    EXPECT_LT(shortened.glyphs, 60);
    EXPECT_LE(shortened.right, kWidth - 10);
}

TEST(TextCentered, CentresEachLineAndAddsNoEmptyLines) {
    HeadlessUi ui;
    constexpr float kWidth = 300;
    ImVec2 reserved;
    const auto reserve_of = [&](std::string_view text) {
        ui.frame([&] {
            ui_text_centered(text, kWidth, kColourBlack);
            reserved = ImGui::GetItemRectSize();
        });
    };
    reserve_of("");
    // Even empty text takes the full width but no height, and draws nothing.
    EXPECT_EQ(reserved.x, kWidth);
    EXPECT_EQ(reserved.y, 0);
    EXPECT_EQ(glyphs_of_colour(kColourBlack).glyphs, 0);

    reserve_of("one two  \n\n ");
    const float line = ImGui::GetTextLineHeight();
    EXPECT_EQ(reserved.y, line) << "trailing spaces and newlines add no line";
    const float text_width = ImGui::CalcTextSize("one two").x;
    // Trailing spaces are not measured, so "one two" is centred: floor((300 - its width) / 2) plus
    // the offset of 'o'.
    EXPECT_FLOAT_EQ(glyphs_of_colour(kColourBlack).left, std::floor((kWidth - text_width) / 2) + glyph_offset('o'));

    // A line break ends a line; both lines are centred on their own.
    reserve_of("a\nwide line");
    EXPECT_EQ(reserved.y, 2 * line);
    const GlyphExtent two_lines = glyphs_of_colour(kColourBlack);
    EXPECT_EQ(two_lines.lines.size(), 2U);
    // The wider line starts further left, so the leftmost glyph belongs to "wide line".
    EXPECT_FLOAT_EQ(two_lines.left, std::floor((kWidth - ImGui::CalcTextSize("wide line").x) / 2) + glyph_offset('w'));

    // Wrapped: every line centred on its own, a word longer than the width is cut.
    reserve_of("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda");
    EXPECT_GT(reserved.y, line);
    // One 80-character word is still drawn in full but over more than one line, so it is cut where
    // the width ends.
    reserve_of(std::string(80, 'w'));
    EXPECT_EQ(glyphs_of_colour(kColourBlack).glyphs, 80);
    EXPECT_GT(reserved.y, line);
}

TEST(Tooltip, AppearsAfterHalfASecondAtItsPlacement) {
    HeadlessUi ui;
    ImVec2 item_min;
    ImVec2 item_max;
    const auto draw = [&] {
        ImGui::SetCursorScreenPos(ImVec2(150, 150));
        ui_button("Help", ImVec2(80, 30), 10);
        item_min = ImGui::GetItemRectMin();
        item_max = ImGui::GetItemRectMax();
        ui_tooltip("A short help text.", TooltipPlacement::above_right);
    };
    const auto tooltip_visible = [] {
        // ImGui names the first tooltip window of a frame "##Tooltip_00".
        const ImGuiWindow* window = ImGui::FindWindowByName("##Tooltip_00");
        return window != nullptr && window->Active;
    };
    HeadlessUi::move_mouse(ImVec2(170, 160));
    for (int frame = 0; frame < 24; ++frame) {  // 0.4 s
        ui.frame(draw);
    }
    // 24 frames make 0.4 s of hovering, too short; 12 more reach 0.6 s, past the half-second
    // delay.
    EXPECT_FALSE(tooltip_visible());
    for (int frame = 0; frame < 12; ++frame) {
        ui.frame(draw);
    }
    ASSERT_TRUE(tooltip_visible());
    const ImGuiWindow* bubble = ImGui::FindWindowByName("##Tooltip_00");
    // Above-right placement lines the bubble's right edge up with the item's and keeps its bottom
    // 15 pixels above the item.
    EXPECT_FLOAT_EQ(bubble->Pos.x + bubble->Size.x, item_max.x);
    EXPECT_FLOAT_EQ(bubble->Pos.y + bubble->Size.y, item_min.y - 15);
}

TEST(NoteBelow, SitsUnderTheRectangleAndWrapsAtTheWiderOfItAnd200Pixels) {
    HeadlessUi ui;
    const std::string text = "Copied. The clipboard is cleared in 30 seconds, unless something else is copied first.";
    struct Case {
        ImVec2 min, max;
        float wrap_width;
    };
    // Wrap width is the wider of the rectangle and 200: a 100-wide rectangle wraps at 200, a
    // 280-wide one at 280.
    const Case cases[] = {{{20, 30}, {120, 60}, 200}, {{10, 30}, {290, 60}, 280}};
    for (const Case& test : cases) {
        for (int frame = 0; frame < 2; ++frame) {  // auto-resize settles on the second frame
            ui.frame([&] { ui_note_below("##note", text, test.min, test.max); });
        }
        const ImGuiWindow* note = ImGui::FindWindowByName("##note");
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->Pos.x, test.min.x);
        // The note starts at the rectangle's left edge, 15 pixels below its bottom.
        EXPECT_EQ(note->Pos.y, test.max.y + 15);
        // Words wrap before the wrap width, so the text is somewhat narrower than it; ImGui
        // may round the window one pixel up.
        EXPECT_LE(note->Size.x, test.wrap_width + 2 * 15 + 1) << test.wrap_width;
        // With 15 pixels of padding each side, the text must fill at least three quarters of the
        // wrap width.
        EXPECT_GT(note->Size.x, test.wrap_width * 0.75f + 2 * 15) << test.wrap_width;
        EXPECT_GT(note->Size.y, 2 * ImGui::GetTextLineHeight() + 2 * 15) << "wrapped";
    }
}

TEST(SecretFields, ReadOnlyNotesWrapAndReportAttemptedEdits) {
    HeadlessUi ui;
    SecretString notes("The first line of the notes is long enough to wrap twice in a narrow field.");
    const SecretString original = notes;
    const ImVec2 field_size(200, 120);
    bool attempted = false;
    bool attempted_elsewhere = false;
    ImGuiID notes_id = 0;
    const auto draw = [&] {
        notes_id = ImGui::GetID("##notes");
        // Each frame reads both flags before the field is drawn; the ID of another field must
        // never report an edit to this one.
        attempted_elsewhere = ui_edit_attempted(ImGui::GetID("##other"));
        attempted = ui_edit_attempted(notes_id);
        ui_secret_multiline("##notes", notes, field_size, ImGuiInputTextFlags_ReadOnly);
    };
    ui.frame(draw);
    EXPECT_GE(glyphs_of_colour(kColourBlack).lines.size(), 3U) << "the text is shown on several lines";
    EXPECT_EQ(notes, original) << "the wrapping is for display only";

    // Clicks inside the 200 × 120 field so it becomes active even though it is read-only.
    ui.click(ImVec2(50, 30), draw);
    ASSERT_EQ(ImGui::GetActiveID(), notes_id);
    HeadlessUi::type("x");
    ui.frame(draw);
    EXPECT_TRUE(attempted) << "typing";
    EXPECT_FALSE(attempted_elsewhere);
    ui.frame(draw);
    // The report lasts one frame: with no new input the next frame is false again.
    EXPECT_FALSE(attempted);
    // Keys are held through the IO array directly and released after the frame so later steps
    // start clean.
    ImGui::GetIO().KeysDown[test::kKeyBackspace] = true;
    ui.frame(draw);
    EXPECT_TRUE(attempted) << "Backspace";
    ImGui::GetIO().KeysDown[test::kKeyBackspace] = false;
    ImGui::GetIO().KeyCtrl = true;
    ImGui::GetIO().KeysDown[test::kKeyV] = true;
    ui.frame(draw);
    EXPECT_TRUE(attempted) << "Ctrl+V";
    ImGui::GetIO().KeysDown[test::kKeyV] = false;
    ImGui::GetIO().KeyCtrl = false;
    EXPECT_EQ(notes, original);
}

TEST(SecretFields, EditorTypesIntoTheSecretInPlace) {
    HeadlessUi ui;
    SecretString text;
    const auto draw = [&] { ui_secret_multiline("##editor", text, ImVec2(200, 100), ImGuiInputTextFlags_None); };
    ui.frame(draw);  // hovering needs the window of an earlier frame
    ui.click(ImVec2(50, 30), draw);
    HeadlessUi::type("line one");
    ui.frame(draw);
    // The newline goes in as a typed character, which a multiline field takes as a line break.
    ImGui::GetIO().AddInputCharacter('\n');
    HeadlessUi::type("line two");
    ui.frame(draw);
    EXPECT_EQ(text.view(), "line one\nline two");
}

TEST(GoldenFrames, KitScreensRenderAsStoredAndRepeatExactly) {
    struct Case {
        const char* name;
        float scale;
        test::SampleScreen screen;
        ImVec2 mouse;
    };
    const Case cases[] = {
        {"unlock_screen", 1.0f, test::SampleScreen::unlock, ImVec2(-1, -1)},
        {"entry_list_screen", 1.0f, test::SampleScreen::entry_list, ImVec2(100, 125)},
        {"entry_list_screen_scale_1_5", 1.5f, test::SampleScreen::entry_list, ImVec2(-1, -1)},
    };
    for (const Case& test : cases) {
        HeadlessUi ui(test.scale);
        // (-1, -1) keeps the mouse off the display; (100, 125) hovers a row of the entry list.
        HeadlessUi::move_mouse(test.mouse);
        for (int frame = 0; frame < 8; ++frame) {
            // A fixed time of 0.125 s freezes the spinner and other time-driven drawing, so every
            // run draws the same pixels.
            ui.frame([&] { test::draw_sample_screen(test.screen, 0.125, 5); });
        }
        Framebuffer first;
        first.resize(320, 240);
        // The same draw data is rendered twice into fresh buffers; equal pixels show the software
        // renderer is deterministic.
        render_draw_data(HeadlessUi::draw_data(), first, kClearWhite);
        Framebuffer second;
        second.resize(320, 240);
        render_draw_data(HeadlessUi::draw_data(), second, kClearWhite);
        EXPECT_EQ(first.pixels, second.pixels) << test.name;
        // Dear ImGui's anti-aliased strokes (the check mark, underlines) normalise their
        // directions with the processor's approximate reciprocal square root, whose last bits
        // differ between processors: an edge pixel may then be one level apart.
        test::expect_matches_golden(first, test.name, 1);
    }
}

}  // namespace
}  // namespace tamrelsafe
