// The text of the last frame headless, read back from the glyphs ImGui drew: what a test
// checks a screen says, and where.
#pragma once

#include <imgui.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrelsafe::testing {

// One character drawn in the last frame and the top-left corner of its quad.
struct Glyph {
    char character;
    ImVec2 at;
};

// The printable characters of the last frame in drawing order, recognised by the atlas
// coordinates of their quads in every loaded font. Spaces draw nothing and are missing.
inline std::vector<Glyph> drawn_glyphs() {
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

inline std::string without_spaces(std::string_view text) {
    std::string kept;
    for (const char character : text) {
        if (character != ' ') kept += character;
    }
    return kept;
}

// Where each drawing of `text` begins, matched without its spaces.
inline std::vector<ImVec2> places_of(const std::vector<Glyph>& glyphs, std::string_view text) {
    const std::string wanted = without_spaces(text);
    std::string drawn;
    for (const Glyph& glyph : glyphs) drawn += glyph.character;
    std::vector<ImVec2> places;
    for (std::size_t at = drawn.find(wanted); at != std::string::npos; at = drawn.find(wanted, at + 1)) {
        places.push_back(glyphs[at].at);
    }
    return places;
}

// Whether the last frame drew the text.
inline bool drawn(std::string_view text) { return !places_of(drawn_glyphs(), text).empty(); }

}  // namespace tamrelsafe::testing
