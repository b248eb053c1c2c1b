#pragma once
// The CPU renderer: rasterises Dear ImGui's draw data into a 32-bit pixel buffer.
//
// Everything runs on the UI thread. The result is fixed pixel for pixel by the rules in
// renderer.cpp (float arithmetic in a set order), so the same draw data always gives the
// same frame.

#include <cstdint>
#include <vector>

#include <imgui.h>

namespace tamrelsafe {

// The window's pixels, rows top to bottom, each pixel 0x00RRGGBB.
struct Framebuffer {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint32_t> pixels;

    // Sets the size (negative sizes become 0) and zeroes every pixel, also when the size is
    // unchanged. Storage is reused when it is large enough.
    void resize(int new_width, int new_height);
};

// Registers the renderer with the current ImGui context: renderer name "tamrelsafe_software",
// vertex offsets supported. Call once after the context exists.
void init_software_renderer();

// Builds the font atlas (one byte of alpha per texel) after the fonts have been added and
// hands the atlas to the draw commands through the renderer's texture record. The texels are
// read in place from the atlas, never copied. Called by set_ui_scale_and_style.
void build_font_texture();

// Fills the framebuffer with clear_colour (0x00RRGGBB) and rasterises every command of the
// draw data. A zero-sized framebuffer is left untouched. Throws std::bad_alloc when the
// scratch vertex array cannot be had.
void render_draw_data(const ImDrawData* draw_data, Framebuffer& framebuffer, std::uint32_t clear_colour);

// Detaches the font texture and unregisters the renderer. Call once before the context is
// destroyed.
void shutdown_software_renderer();

// How the texels of a texture are stored.
enum class TextureFormat : std::uint8_t {
    alpha8,  // 1 byte per texel, alpha only; reads as (255, 255, 255, alpha)
    rgba32,  // 4 bytes per texel: red, green, blue, alpha
};

// A texture the renderer samples in place. Draw commands carry its address as ImTextureID.
struct SoftwareTexture {
    const unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    TextureFormat format = TextureFormat::alpha8;
};

// A texel or colour in flight: four channels, each 0..255.
struct Texel {
    float red;
    float green;
    float blue;
    float alpha;
};

// Blends a colour (channels 0..255) into one pixel: alpha below 0.5 leaves it, alpha from
// 254.5 replaces it, anything between mixes; the stored alpha byte is always 0.
void blend_pixel(std::uint32_t* pixel, float red, float green, float blue, float alpha);

// The bilinear sample of a SoftwareTexture at (u, v), clamped at the edges; opaque white
// when there is no texture or it has no pixels.
[[nodiscard]] Texel sample_texture(ImTextureID texture, float u, float v);

}  // namespace tamrelsafe
