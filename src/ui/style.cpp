/*
 * Sets up the process-wide look and memory handling under Dear ImGui. It provides an allocator
 * pair that keeps each block's size in a header so the block can be zeroed when freed, the UI
 * scale, the style, and the embedded font baked at several sizes. set_ui_scale_and_style stores
 * the scale, adds one font per kBakedFonts entry, has the renderer build the atlas texture, then
 * rebuilds the style from ImGui's defaults. ui_font finds a UiFont's ImFont in the slot matching
 * its kBakedFonts entry. The animation flags carry over from frame to frame through
 * begin_animation_frame.
 */
#include "ui/style.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "ui/renderer.hpp"

// Declared extern, these bytes sit in the program image; the atlas neither owns nor frees them,
// because add_fonts sets FontDataOwnedByAtlas to false.
extern const unsigned char tamrel_font_data[];
extern const std::size_t tamrel_font_data_size;

namespace tamrelsafe {
namespace {

// Room in front of each allocation for its size. The static_assert keeps it big enough for a
// size_t and a multiple of max_align_t's alignment, so the pointer given to ImGui keeps malloc's
// alignment.
constexpr std::size_t kAllocationHeaderBytes = 16;
static_assert(kAllocationHeaderBytes >= sizeof(std::size_t) && kAllocationHeaderBytes % alignof(std::max_align_t) == 0);

// Multiplier used by ui_scale; stays 1 until set_ui_scale_and_style runs.
float scale_factor = 1.0f;
// note_animation sets this during a frame, and begin_animation_frame moves it to
// animating_previous_frame and clears it. As a result, one frame of animation keeps
// animation_active true through the next frame as well.
bool animating_this_frame = false;
bool animating_previous_frame = false;

struct BakedFont {
    UiFont font;
    float logical_pixels;
    const ImWchar* glyph_ranges;
};

// Basic Latin and Latin-1, Latin Extended-A and -B, Greek and Coptic, Cyrillic and its
// supplement.
constexpr ImWchar kTextGlyphRanges[] = {0x0020, 0x00ff, 0x0100, 0x024f, 0x0370, 0x03ff, 0x0400, 0x052f, 0};
constexpr ImWchar kPlusSignGlyphRanges[] = {'+', '+', 0};
constexpr ImWchar kDigitGlyphRanges[] = {'0', '9', 0};

// The body font comes first: the first font added is ImGui's default.
constexpr std::array<BakedFont, 5> kBakedFonts{{
    {UiFont::body, 14.0f, kTextGlyphRanges},
    {UiFont::value, 16.0f, kTextGlyphRanges},
    {UiFont::heading, 20.0f, kTextGlyphRanges},
    {UiFont::plus_sign, 42.0f, kPlusSignGlyphRanges},
    {UiFont::code, 40.0f, kDigitGlyphRanges},
}};
// ImFont pointers filled by add_fonts, index for index with kBakedFonts; null until fonts are
// added.
std::array<ImFont*, kBakedFonts.size()> baked_fonts{};

// Each size is logical_pixels times scale, so at scale 1.5 the body font is baked at 21 px and the
// code font at 60 px.
void add_fonts(float scale) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    for (std::size_t index = 0; index < kBakedFonts.size(); ++index) {
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;  // the font is part of the program image
        config.PixelSnapH = true;
        // ImGui only reads the font data; the cast is for its non-const parameter.
        baked_fonts[index] = atlas.AddFontFromMemoryTTF(
            const_cast<unsigned char*>(tamrel_font_data), static_cast<int>(tamrel_font_data_size),
            kBakedFonts[index].logical_pixels * scale, &config, kBakedFonts[index].glyph_ranges);
    }
}

// Slots not set here keep the values from the fresh ImGuiStyle() that set_ui_scale_and_style
// assigns just before.
void set_colours(ImGuiStyle& style) {
    const auto set = [&style](ImGuiCol slot, ImU32 colour) {
        style.Colors[slot] = ImGui::ColorConvertU32ToFloat4(colour);
    };
    constexpr ImU32 kTransparent = 0x00000000;
    constexpr ImU32 kBorder = 0xff767676;
    constexpr ImU32 kTextSelection = 0x60da6969;
    set(ImGuiCol_Text, kColourBlack);
    set(ImGuiCol_TextDisabled, kColourGrey);
    set(ImGuiCol_WindowBg, kColourWhite);
    set(ImGuiCol_ChildBg, kTransparent);
    set(ImGuiCol_PopupBg, kColourWhite);
    set(ImGuiCol_Border, kBorder);
    set(ImGuiCol_BorderShadow, kTransparent);
    set(ImGuiCol_FrameBg, kColourWhite);
    set(ImGuiCol_FrameBgHovered, kColourWhite);
    set(ImGuiCol_FrameBgActive, kColourWhite);
    set(ImGuiCol_ScrollbarBg, kTransparent);
    set(ImGuiCol_ScrollbarGrab, kColourAccentLight);
    set(ImGuiCol_ScrollbarGrabHovered, kColourAccent);
    set(ImGuiCol_ScrollbarGrabActive, kColourAccentDark);
    set(ImGuiCol_CheckMark, kColourAccent);
    set(ImGuiCol_Button, kColourAccent);
    set(ImGuiCol_ButtonHovered, kColourAccentDark);
    set(ImGuiCol_ButtonActive, kColourAccentDark);
    set(ImGuiCol_TextSelectedBg, kTextSelection);
    set(ImGuiCol_NavHighlight, kColourAccentDark);
}

// Sizes in logical pixels; set_ui_scale_and_style multiplies them all afterwards with
// ScaleAllSizes.
void set_sizes(ImGuiStyle& style) {
    style.WindowPadding = ImVec2(0, 0);
    style.WindowRounding = 0;
    style.WindowBorderSize = 0;
    style.ChildRounding = 0;
    style.ChildBorderSize = 0;
    style.PopupRounding = 10;
    style.PopupBorderSize = 1;
    style.FramePadding = ImVec2(10, 10);
    style.FrameRounding = 2;
    style.FrameBorderSize = 1;
    style.ItemSpacing = ImVec2(10, 5);
    style.ItemInnerSpacing = ImVec2(5, 5);
    style.ScrollbarSize = 12;
    style.ScrollbarRounding = 0;
    style.GrabRounding = 0;
}

}  // namespace

void* imgui_wiping_alloc(std::size_t size, void* /*user_data*/) {
    // Keeps size plus header from wrapping around; such a request is treated like exhausted
    // memory.
    if (size > SIZE_MAX - kAllocationHeaderBytes) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + kAllocationHeaderBytes));
    if (block == nullptr) {
        return nullptr;
    }
    // The requested size goes at the start of the block so imgui_wiping_free knows how many bytes
    // to zero.
    std::memcpy(block, &size, sizeof size);
    return block + kAllocationHeaderBytes;
}

void imgui_wiping_free(void* pointer, void* /*user_data*/) {
    if (pointer == nullptr) {
        return;
    }
    // Steps back over the header to the pointer malloc returned, so pointer must come from
    // imgui_wiping_alloc.
    unsigned char* block = static_cast<unsigned char*>(pointer) - kAllocationHeaderBytes;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    // Zeroes the requested bytes, not the header, before the block goes back to malloc.
    sodium_memzero(pointer, size);
    std::free(block);
}

void install_imgui_allocator() { ImGui::SetAllocatorFunctions(imgui_wiping_alloc, imgui_wiping_free, nullptr); }

void set_ui_scale_and_style(float scale) {
    scale_factor = scale;
    // Fonts must be in the atlas before build_font_texture rasterises it.
    add_fonts(scale);
    build_font_texture();

    ImGuiStyle& style = ImGui::GetStyle();
    // Starting from ImGui's defaults means ScaleAllSizes multiplies logical sizes, never already
    // scaled ones.
    style = ImGuiStyle();
    set_sizes(style);
    set_colours(style);
    // For example, FramePadding of 10 becomes 20 at scale 2.
    style.ScaleAllSizes(scale);
}

float ui_scale(float logical_pixels) { return logical_pixels * scale_factor; }

// Linear search over the five entries. It returns null before add_fonts has run, and for a value
// not listed in kBakedFonts.
ImFont* ui_font(UiFont font) {
    for (std::size_t index = 0; index < kBakedFonts.size(); ++index) {
        if (kBakedFonts[index].font == font) {
            return baked_fonts[index];
        }
    }
    return nullptr;
}

void note_animation() { animating_this_frame = true; }

void begin_animation_frame() {
    animating_previous_frame = animating_this_frame;
    animating_this_frame = false;
}

bool animation_active() { return animating_this_frame || animating_previous_frame; }

}  // namespace tamrelsafe
