#pragma once
// The look shared by every screen: the wiping allocator under Dear ImGui, the UI scale, the
// light style with its blue accent, the embedded monospace font at the sizes the screens use,
// and the flags that keep the main loop drawing while something animates.
// UI thread only; the values here are process-wide.

#include <cstddef>

#include <imgui.h>

namespace tamrelsafe {

// Colours in ImGui's packed form: alpha in the top byte, then blue, green, red.
inline constexpr ImU32 kColourBlack = 0xff000000;
inline constexpr ImU32 kColourWhite = 0xffffffff;
inline constexpr ImU32 kColourAccent = 0xffd04040;       // blue
inline constexpr ImU32 kColourAccentDark = 0xffb12c2c;   // dark blue
inline constexpr ImU32 kColourAccentLight = 0xffda6969;  // light blue
inline constexpr ImU32 kColourRed = 0xff0000ff;
inline constexpr ImU32 kColourGrey = 0xff757575;
inline constexpr ImU32 kColourOrange = 0xff0050c0;  // warnings, pending steps, leaks
inline constexpr ImU32 kColourLightGrey = 0xfff4f4f4;

// Makes ImGui allocate through imgui_wiping_alloc and imgui_wiping_free. Call before the
// ImGui context is created.
void install_imgui_allocator();

// ImGui's allocator pair: every block carries its requested size in a 16-byte header, and
// its bytes are overwritten with zeros when it is freed. Null when memory is exhausted.
[[nodiscard]] void* imgui_wiping_alloc(std::size_t size, void* user_data);
void imgui_wiping_free(void* pointer, void* user_data);

// Sets the UI scale (the window's DPI scale), bakes the embedded font at every size of
// UiFont times the scale, builds the font texture and replaces ImGui's style. Call once,
// after the context exists and init_software_renderer has run.
void set_ui_scale_and_style(float scale);

// A length in logical pixels times the UI scale (1 until set_ui_scale_and_style).
[[nodiscard]] float ui_scale(float logical_pixels);

// The baked fonts; body is ImGui's default font. Switch with ImGui::PushFont(ui_font(...)).
enum class UiFont {
    body,       // 14 px
    value,      // 16 px
    heading,    // 20 px
    plus_sign,  // 42 px, holds only "+"
    code,       // 40 px, holds only the digits: the pairing code
};
[[nodiscard]] ImFont* ui_font(UiFont font);

// Animation: a widget that animates calls note_animation; App::draw calls
// begin_animation_frame first in every frame; animation_active is true while this frame or
// the previous one animated.
void note_animation();
void begin_animation_frame();
[[nodiscard]] bool animation_active();

}  // namespace tamrelsafe
