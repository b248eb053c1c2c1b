/*
 * Draws ImGui draw data into a CPU framebuffer of pixels packed as red << 16, green << 8 and blue,
 * following the pixel rules below. render_draw_data clears the buffer and passes each draw list to
 * a Rasteriser. The Rasteriser maps the list's vertices into framebuffer pixels once, then for
 * each command clips to its rectangle and walks its indices. Six indices that form a one-colour,
 * axis-aligned, aligned-mapping rectangle take the rectangle path; any other three are filled as a
 * triangle, span by span, through Edge::narrow. Each colour is multiplied by a bilinear texture
 * sample (white when there is no texture) and blended by blend_into. The font atlas is a
 * file-level SoftwareTexture whose address build_font_texture registers and
 * shutdown_software_renderer clears.
 */
#include "ui/renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

// Pixel rules, all in float arithmetic in the order written here so that every build gives
// the same frame:
// - a pixel (x, y) is sampled at its centre (x + 0.5, y + 0.5);
// - ImGui's rectangles (two triangles sharing a diagonal, one colour, axis-aligned position
//   and texture mapping) cover the pixels whose centres lie in [min, max) on each axis;
// - other triangles use edge functions with the top-left fill rule and barycentric shading;
// - textures are sampled bilinearly with clamping at the edges; a colour is multiplied by the
//   texel channel by channel and blended into the pixel with blend_pixel.
// Triangles are filled span by span: each edge limits a row to a prefix or a suffix, found
// from an estimate and settled with the exact edge test, which is monotonic along a row.

namespace tamrelsafe {
namespace {

// Handed to io.BackendRendererName; being a string literal, it stays valid for as long as ImGui
// keeps the pointer.
constexpr const char* kRendererName = "tamrelsafe_software";
// Compared with the absolute cross product in draw_triangle, which is twice the triangle's area;
// smaller triangles draw nothing.
constexpr float kDegenerateTriangleArea = 1e-6f;
constexpr float kChannelMax = 255.0f;
// Alpha thresholds matching store_channel's rounding: below 0.5 the pixel is left untouched, and
// from 254.5 it is replaced outright, as alpha would round to 0 or 255.
constexpr float kInvisibleAlpha = 0.5f;
constexpr float kOpaqueAlpha = 254.5f;
constexpr int kIndicesPerRectangle = 6;
constexpr int kIndicesPerTriangle = 3;

// The texture record of the font atlas; its address is the atlas's ImTextureID.
SoftwareTexture font_texture;

// Clamps a float holding a whole number (from floor or ceil) into [low, high]; NaN gives low.
template <typename Real>
int clamp_to_range(Real value, int low, int high) {
    // The negated comparisons make NaN fail the first test. The final cast assumes a whole value
    // already within [low, high].
    if (!(value >= static_cast<Real>(low))) {
        return low;
    }
    if (!(value <= static_cast<Real>(high))) {
        return high;
    }
    return static_cast<int>(value);
}

// NaN and negatives store 0, values above 255 store 255, and the rest round half up: 127.5 stores
// 128.
std::uint32_t store_channel(float value) {
    if (!(value >= 0.0f)) {
        return 0;
    }
    if (value > kChannelMax) {
        return 255;
    }
    return static_cast<std::uint32_t>(value + 0.5f);
}

std::uint32_t pack_pixel(float red, float green, float blue) {
    return (store_channel(red) << 16) | (store_channel(green) << 8) | store_channel(blue);
}

// Source-over blending with alpha on a 0 to 255 scale. Example: a black pixel, red 255 and alpha
// 127.5 give opacity 0.5, so red becomes 127.5 and is stored as 128.
inline void blend_into(std::uint32_t& pixel, float red, float green, float blue, float alpha) {
    if (alpha < kInvisibleAlpha) {
        return;
    }
    if (alpha >= kOpaqueAlpha) {
        pixel = pack_pixel(red, green, blue);
        return;
    }
    const float opacity = alpha / kChannelMax;
    const float keep = 1.0f - opacity;
    const auto old_red = static_cast<float>((pixel >> 16) & 0xffU);
    const auto old_green = static_cast<float>((pixel >> 8) & 0xffU);
    const auto old_blue = static_cast<float>(pixel & 0xffU);
    pixel = pack_pixel(red * opacity + old_red * keep, green * opacity + old_green * keep,
                       blue * opacity + old_blue * keep);
}

// ImGui's vertex colour: red in the low byte, then green, blue, alpha.
Texel unpack_vertex_colour(ImU32 colour) {
    return {static_cast<float>(colour & 0xffU), static_cast<float>((colour >> 8) & 0xffU),
            static_cast<float>((colour >> 16) & 0xffU), static_cast<float>(colour >> 24)};
}

// Channels are multiplied as fractions of 255, so a white texel leaves the colour unchanged: 200 *
// 255 / 255 = 200.
Texel modulate(const Texel& colour, const Texel& texel) {
    return {colour.red * texel.red / kChannelMax, colour.green * texel.green / kChannelMax,
            colour.blue * texel.blue / kChannelMax, colour.alpha * texel.alpha / kChannelMax};
}

// A null record or one with no pixels or no size counts as no texture; callers then use opaque
// white.
bool has_pixels(const SoftwareTexture* texture) {
    return texture != nullptr && texture->pixels != nullptr && texture->width > 0 && texture->height > 0;
}

// Where a texture coordinate falls on one axis: the two texels to mix and the weight of the far one.
struct SampleAxis {
    int near_index;
    int far_index;
    float fraction;
};

// Texel i has its centre at (i + 0.5) / size. Example: size 4 and coordinate 0.5 give position
// 1.5, so texels 1 and 2 are mixed half and half. Coordinate 0 gives position -0.5, and both
// indices clamp to 0, which is how edges clamp.
SampleAxis sample_axis(float coordinate, int size) {
    const float position = coordinate * static_cast<float>(size) - 0.5f;
    const float whole = std::floor(position);
    return {clamp_to_range(whole, 0, size - 1), clamp_to_range(whole + 1.0f, 0, size - 1), position - whole};
}

// An alpha8 texel reads as white with that alpha; an RGBA texel is 4 bytes in red, green, blue,
// alpha order. column and row must already be in range, as sample_axis guarantees.
Texel texel_at(const SoftwareTexture& texture, int column, int row) {
    const std::size_t offset =
        static_cast<std::size_t>(row) * static_cast<std::size_t>(texture.width) + static_cast<std::size_t>(column);
    if (texture.format == TextureFormat::alpha8) {
        return {kChannelMax, kChannelMax, kChannelMax, static_cast<float>(texture.pixels[offset])};
    }
    const unsigned char* texel = texture.pixels + offset * 4;
    return {static_cast<float>(texel[0]), static_cast<float>(texel[1]), static_cast<float>(texel[2]),
            static_cast<float>(texel[3])};
}

Texel mix(const Texel& from, const Texel& to, float fraction) {
    return {from.red + (to.red - from.red) * fraction, from.green + (to.green - from.green) * fraction,
            from.blue + (to.blue - from.blue) * fraction, from.alpha + (to.alpha - from.alpha) * fraction};
}

Texel sample_axes(const SoftwareTexture& texture, const SampleAxis& x, const SampleAxis& y) {
    Texel result = texel_at(texture, x.near_index, y.near_index);
    // A zero fraction skips the read and the mix; mixing with a weight of 0 would give the same
    // value.
    if (x.fraction > 0.0f) {
        result = mix(result, texel_at(texture, x.far_index, y.near_index), x.fraction);
    }
    if (y.fraction > 0.0f) {
        Texel below = texel_at(texture, x.near_index, y.far_index);
        if (x.fraction > 0.0f) {
            below = mix(below, texel_at(texture, x.far_index, y.far_index), x.fraction);
        }
        result = mix(result, below, y.fraction);
    }
    return result;
}

// The alpha channel alone of sample_axes for an alpha8 texture (its colour channels are 255).
inline float sample_alpha(const unsigned char* near_row, const unsigned char* far_row, const SampleAxis& x,
                          float row_fraction) {
    // Same operations in the same order as sample_axes on an alpha8 texture, so the text path
    // yields exactly the alpha the general path would.
    auto result = static_cast<float>(near_row[x.near_index]);
    if (x.fraction > 0.0f) {
        result = result + (static_cast<float>(near_row[x.far_index]) - result) * x.fraction;
    }
    if (row_fraction > 0.0f) {
        auto below = static_cast<float>(far_row[x.near_index]);
        if (x.fraction > 0.0f) {
            below = below + (static_cast<float>(far_row[x.far_index]) - below) * x.fraction;
        }
        result = result + (below - result) * row_fraction;
    }
    return result;
}

Texel sample_or_white(const SoftwareTexture* texture, float u, float v) {
    if (!has_pixels(texture)) {
        // Opaque white, so modulate returns the vertex colour unchanged.
        return {kChannelMax, kChannelMax, kChannelMax, kChannelMax};
    }
    return sample_axes(*texture, sample_axis(u, texture->width), sample_axis(v, texture->height));
}

// One colour blended into runs of pixels, its products computed once.
class ConstantBlend {
public:
    // Uses the same thresholds as blend_into, so fill gives exactly what blend_into would give
    // pixel by pixel.
    explicit ConstantBlend(const Texel& colour)
        : invisible_(colour.alpha < kInvisibleAlpha),
          opaque_(colour.alpha >= kOpaqueAlpha),
          opaque_pixel_(pack_pixel(colour.red, colour.green, colour.blue)),
          colour_(colour) {}

    void fill(std::uint32_t* pixels, int count) {
        if (invisible_ || count <= 0) {
            return;
        }
        if (opaque_) {
            std::fill_n(pixels, count, opaque_pixel_);
            return;
        }
        // Runs over one background colour are common; blend each distinct pixel once.
        for (int index = 0; index < count; ++index) {
            // The last input and output persist across fill calls on the same object. Because the
            // colour is fixed, a rectangle or triangle whose rows all cover one background colour
            // blends it just once.
            if (!has_last_ || pixels[index] != last_input_) {
                has_last_ = true;
                last_input_ = pixels[index];
                last_output_ = last_input_;
                blend_into(last_output_, colour_.red, colour_.green, colour_.blue, colour_.alpha);
            }
            pixels[index] = last_output_;
        }
    }

private:
    bool invisible_;
    bool opaque_;
    std::uint32_t opaque_pixel_;
    Texel colour_;
    bool has_last_ = false;
    std::uint32_t last_input_ = 0;
    std::uint32_t last_output_ = 0;
};

// A half-open box of pixels.
struct PixelBox {
    int x0;
    int y0;
    int x1;
    int y1;

    // A box whose corners are crossed, as intersect can return, counts as empty.
    [[nodiscard]] bool empty() const { return x0 >= x1 || y0 >= y1; }
    [[nodiscard]] PixelBox intersect(const PixelBox& other) const {
        return {std::max(x0, other.x0), std::max(y0, other.y0), std::min(x1, other.x1), std::min(y1, other.y1)};
    }
};

// One side of a triangle, from start to end: value(px, py) = (py - y) dx - (px - x) dy.
struct Edge {
    // Start point and direction of the edge in framebuffer pixels. After draw_triangle's swap,
    // value is positive inside the triangle.
    float x;
    float y;
    float dx;
    float dy;
    // On an edge shared by two triangles, the two traverse it in opposite directions, so exactly
    // one owns it and a centre on it is drawn once.
    bool owns_boundary;  // top-left rule: a centre exactly on this edge is covered

    Edge(const ImDrawVert& start, const ImDrawVert& end)
        : x(start.pos.x),
          y(start.pos.y),
          dx(end.pos.x - start.pos.x),
          dy(end.pos.y - start.pos.y),
          owns_boundary(dy > 0.0f || (dy == 0.0f && dx < 0.0f)) {}

    // The column-independent part of value, computed once per row; value and covers then subtract
    // the column part in the same float order, so coverage and shading see identical numbers.
    [[nodiscard]] float row_term(float centre_y) const { return (centre_y - y) * dx; }
    [[nodiscard]] float value(float row, int column) const {
        return row - ((static_cast<float>(column) + 0.5f) - x) * dy;
    }
    [[nodiscard]] bool covers(float row, int column) const {
        const float edge_value = value(row, column);
        return edge_value > 0.0f || (edge_value == 0.0f && owns_boundary);
    }

    // Narrows [start, end) of one row to the pixels this edge covers.
    void narrow(float row, int& start, int& end) const {
        if (start >= end) {
            return;
        }
        // This catches both dy == 0 and NaN. The value is then the same for the whole row, so the
        // first pixel decides every pixel.
        if (!(dy > 0.0f) && !(dy < 0.0f)) {  // the same value along the whole row
            if (!covers(row, start)) {
                end = start;
            }
            return;
        }
        // The column where value crosses zero is x + row / dy - 0.5, worked in double as an
        // estimate only. Example: x = 2, dy = 1 and a row term of 3 give 4.5. The estimate stop is
        // 5: column 4 has value 3 - 2.5 = 0.5 and is covered, column 5 has -0.5 and is not.
        const double boundary = static_cast<double>(x) + static_cast<double>(row) / static_cast<double>(dy) - 0.5;
        if (dy > 0.0f) {  // covered on a prefix of the row
            int stop = clamp_to_range(std::floor(boundary) + 1.0, start, end);
            // float rounding may put the estimate a pixel off. Because the exact test is monotonic
            // along the row, walking back and then forward settles on the boundary that covers
            // defines.
            while (stop > start && !covers(row, stop - 1)) {
                --stop;
            }
            while (stop < end && covers(row, stop)) {
                ++stop;
            }
            end = stop;
        } else {  // covered on a suffix of the row
            // The first covered column is estimated as ceil(boundary), then settled by the same
            // two walks in mirror image.
            int first = clamp_to_range(std::ceil(boundary), start, end);
            while (first > start && covers(row, first - 1)) {
                --first;
            }
            while (first < end && !covers(row, first)) {
                ++first;
            }
            start = first;
        }
    }
};

// One per render_draw_data call. It keeps the current list's converted vertices and, per command,
// the clip box, texture and vertex window that the drawing methods read.
class Rasteriser {
public:
    Rasteriser(Framebuffer& framebuffer, const ImDrawData& draw_data)
        : framebuffer_(framebuffer), draw_data_(draw_data) {
        // Sized to the framebuffer width so that draw_rectangle can index it by any clipped
        // column.
        column_axes_.resize(static_cast<std::size_t>(framebuffer.width));
    }

    void draw_list(const ImDrawList& list) {
        const ImVec2 origin = draw_data_.DisplayPos;
        const ImVec2 scale = draw_data_.FramebufferScale;
        vertices_.resize(static_cast<std::size_t>(list.VtxBuffer.Size));
        for (int index = 0; index < list.VtxBuffer.Size; ++index) {
            ImDrawVert vertex = list.VtxBuffer.Data[index];
            // Converts from ImGui display coordinates to framebuffer pixels once per list.
            // Example: DisplayPos 0, FramebufferScale 2 and x = 10 give 20.
            vertex.pos.x = (vertex.pos.x - origin.x) * scale.x;
            vertex.pos.y = (vertex.pos.y - origin.y) * scale.y;
            vertices_[static_cast<std::size_t>(index)] = vertex;
        }
        for (const ImDrawCmd& command : list.CmdBuffer) {
            // Callbacks run in command order. ImGui's ResetRenderState marker is skipped because
            // this renderer keeps no such state.
            if (command.UserCallback != nullptr) {
                if (command.UserCallback != ImDrawCallback_ResetRenderState) {
                    command.UserCallback(&list, &command);
                }
                continue;
            }
            draw_command(list, command);
        }
    }

private:
    PixelBox clip_box(const ImVec4& clip) const {
        const ImVec2 origin = draw_data_.DisplayPos;
        const ImVec2 scale = draw_data_.FramebufferScale;
        const int width = framebuffer_.width;
        const int height = framebuffer_.height;
        // Uses the same ceil(v - 0.5) mapping as rectangles, keeping the pixels whose centres lie
        // in [min, max). Example: clip x 10.2 to 20.7 at scale 1 gives columns 10 to 20, whose
        // centres 10.5 to 20.5 lie inside. The box is clamped to the framebuffer.
        return {clamp_to_range(std::ceil((clip.x - origin.x) * scale.x - 0.5f), 0, width),
                clamp_to_range(std::ceil((clip.y - origin.y) * scale.y - 0.5f), 0, height),
                clamp_to_range(std::ceil((clip.z - origin.x) * scale.x - 0.5f), 0, width),
                clamp_to_range(std::ceil((clip.w - origin.y) * scale.y - 0.5f), 0, height)};
    }

    // y must lie in [0, height); every caller's y comes from a box clamped to the clip box.
    std::uint32_t* row_pixels(int y) {
        return framebuffer_.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(framebuffer_.width);
    }

    void draw_command(const ImDrawList& list, const ImDrawCmd& command) {
        clip_ = clip_box(command.ClipRect);
        // clip_ is set before this early return, and the drawing methods read it.
        if (clip_.empty() || command.ElemCount <= 2) {
            return;
        }
        // Only the command's index range and vertex offset are checked here; each index is checked
        // against the vertex window by in_range.
        const auto index_end = static_cast<std::size_t>(command.IdxOffset) + command.ElemCount;
        if (index_end > static_cast<std::size_t>(list.IdxBuffer.Size) ||
            command.VtxOffset > static_cast<unsigned>(list.VtxBuffer.Size)) {
            return;  // malformed command: nothing to read safely
        }
        IM_ASSERT(command.TextureId != nullptr && "draw command without a texture");
        // ImTextureID is read as the address of a SoftwareTexture, which is what
        // build_font_texture registers for the atlas.
        texture_ = static_cast<const SoftwareTexture*>(command.TextureId);
        command_vertices_ = vertices_.data() + command.VtxOffset;
        // Indices count from VtxOffset, which ImGui may use because init_software_renderer sets
        // RendererHasVtxOffset; the window runs to the list's end.
        command_vertex_count_ = static_cast<unsigned>(list.VtxBuffer.Size) - command.VtxOffset;

        const ImDrawIdx* indices = list.IdxBuffer.Data + command.IdxOffset;
        unsigned position = 0;
        // One or two indices left at the end draw nothing. Example: with 9 indices and no
        // rectangle at 0, a triangle is drawn from 0 to 2 and a rectangle is tried again at 3.
        while (command.ElemCount - position >= kIndicesPerTriangle) {
            if (command.ElemCount - position >= kIndicesPerRectangle && try_rectangle(indices + position)) {
                position += kIndicesPerRectangle;
                continue;
            }
            draw_triangle(indices + position);
            position += kIndicesPerTriangle;
        }
    }

    [[nodiscard]] bool in_range(ImDrawIdx index) const { return index < command_vertex_count_; }

    bool try_rectangle(const ImDrawIdx* indices) {
        // Matches ImGui's rectangle index order a, b, c, a, c, d, reading vertices 0, 1, 2 and 5
        // as top-left, top-right, bottom-right and bottom-left.
        if (indices[3] != indices[0] || indices[4] != indices[2]) {
            return false;
        }
        if (!in_range(indices[0]) || !in_range(indices[1]) || !in_range(indices[2]) || !in_range(indices[5])) {
            return false;
        }
        const ImDrawVert& top_left = command_vertices_[indices[0]];
        const ImDrawVert& top_right = command_vertices_[indices[1]];
        const ImDrawVert& bottom_right = command_vertices_[indices[2]];
        const ImDrawVert& bottom_left = command_vertices_[indices[5]];
        const bool one_colour =
            top_left.col == top_right.col && top_left.col == bottom_right.col && top_left.col == bottom_left.col;
        const bool axis_aligned = top_left.pos.y == top_right.pos.y && top_right.pos.x == bottom_right.pos.x &&
                                  bottom_left.pos.y == bottom_right.pos.y && top_left.pos.x == bottom_left.pos.x;
        const bool mapping_aligned = top_left.uv.y == top_right.uv.y && top_right.uv.x == bottom_right.uv.x &&
                                     bottom_left.uv.y == bottom_right.uv.y && top_left.uv.x == bottom_left.uv.x;
        const float width = top_right.pos.x - top_left.pos.x;
        const float height = bottom_left.pos.y - top_left.pos.y;
        // On any failed check the six indices are drawn as two triangles instead. A zero-size
        // rectangle makes both triangles degenerate, so they draw nothing.
        if (!one_colour || !axis_aligned || !mapping_aligned || width == 0.0f || height == 0.0f) {
            return false;
        }
        draw_rectangle(top_left, top_right, bottom_left);
        return true;
    }

    void draw_rectangle(const ImDrawVert& top_left, const ImDrawVert& top_right, const ImDrawVert& bottom_left) {
        // min and max allow a rectangle stored flipped, and ceil(v - 0.5) on both ends keeps the
        // centres in [min, max), as clip_box does.
        const PixelBox box =
            PixelBox{clamp_to_range(std::ceil(std::min(top_left.pos.x, top_right.pos.x) - 0.5f), clip_.x0, clip_.x1),
                     clamp_to_range(std::ceil(std::min(top_left.pos.y, bottom_left.pos.y) - 0.5f), clip_.y0, clip_.y1),
                     clamp_to_range(std::ceil(std::max(top_left.pos.x, top_right.pos.x) - 0.5f), clip_.x0, clip_.x1),
                     clamp_to_range(std::ceil(std::max(top_left.pos.y, bottom_left.pos.y) - 0.5f), clip_.y0, clip_.y1)};
        if (box.empty()) {
            return;
        }
        const Texel colour = unpack_vertex_colour(top_left.col);
        // When the mapping does not vary, or there is no texture, one sample serves the whole box.
        const bool mapping_varies = top_right.uv.x != top_left.uv.x || bottom_left.uv.y != top_left.uv.y;
        if (!mapping_varies || !has_pixels(texture_)) {
            ConstantBlend blend(modulate(colour, sample_or_white(texture_, top_left.uv.x, top_left.uv.y)));
            for (int y = box.y0; y < box.y1; ++y) {
                blend.fill(row_pixels(y) + box.x0, box.x1 - box.x0);
            }
            return;
        }
        // Texture units per pixel on each axis. try_rectangle has ruled out a zero width or
        // height.
        const float u_step = (top_right.uv.x - top_left.uv.x) / (top_right.pos.x - top_left.pos.x);
        const float v_step = (bottom_left.uv.y - top_left.uv.y) / (bottom_left.pos.y - top_left.pos.y);
        // Column sampling depends only on x, so it is computed once here and reused for every row.
        for (int x = box.x0; x < box.x1; ++x) {
            const float u = ((static_cast<float>(x) + 0.5f) - top_left.pos.x) * u_step + top_left.uv.x;
            column_axes_[static_cast<std::size_t>(x)] = sample_axis(u, texture_->width);
        }
        for (int y = box.y0; y < box.y1; ++y) {
            const float v = ((static_cast<float>(y) + 0.5f) - top_left.pos.y) * v_step + top_left.uv.y;
            const SampleAxis row_axis = sample_axis(v, texture_->height);
            std::uint32_t* pixels = row_pixels(y);
            if (texture_->format == TextureFormat::alpha8) {
                draw_alpha8_row(pixels, box.x0, box.x1, row_axis, colour);
            } else {
                for (int x = box.x0; x < box.x1; ++x) {
                    const Texel shaded =
                        modulate(colour, sample_axes(*texture_, column_axes_[static_cast<std::size_t>(x)], row_axis));
                    blend_into(pixels[x], shaded.red, shaded.green, shaded.blue, shaded.alpha);
                }
            }
        }
    }

    // Text: the colour's own channels (times 255 / 255) with the sampled alpha.
    void draw_alpha8_row(std::uint32_t* pixels, int x0, int x1, const SampleAxis& row_axis, const Texel& colour) {
        // Gives the same values as modulate with the sampled white texel, but reads only alpha
        // bytes; the two row pointers are set once per row.
        const auto width = static_cast<std::size_t>(texture_->width);
        const unsigned char* near_row = texture_->pixels + static_cast<std::size_t>(row_axis.near_index) * width;
        const unsigned char* far_row = texture_->pixels + static_cast<std::size_t>(row_axis.far_index) * width;
        for (int x = x0; x < x1; ++x) {
            const float texel_alpha =
                sample_alpha(near_row, far_row, column_axes_[static_cast<std::size_t>(x)], row_axis.fraction);
            blend_into(pixels[x], colour.red, colour.green, colour.blue, colour.alpha * texel_alpha / kChannelMax);
        }
    }

    void draw_triangle(const ImDrawIdx* indices) {
        if (!in_range(indices[0]) || !in_range(indices[1]) || !in_range(indices[2])) {
            return;
        }
        const ImDrawVert* a = &command_vertices_[indices[0]];
        const ImDrawVert* b = &command_vertices_[indices[1]];
        const ImDrawVert* c = &command_vertices_[indices[2]];
        // Twice the signed area. It is negative for the other winding, and the swap makes every
        // triangle's edge values positive inside.
        float area = (b->pos.x - a->pos.x) * (c->pos.y - a->pos.y) - (b->pos.y - a->pos.y) * (c->pos.x - a->pos.x);
        if (std::fabs(area) < kDegenerateTriangleArea) {
            return;
        }
        if (area < 0.0f) {
            std::swap(b, c);
            area = -area;
        }
        // floor and ceil of the vertex extremes give a box that contains every covered centre;
        // narrow trims each row exactly.
        const PixelBox box =
            PixelBox{clamp_to_range(std::floor(std::min({a->pos.x, b->pos.x, c->pos.x})), clip_.x0, clip_.x1),
                     clamp_to_range(std::floor(std::min({a->pos.y, b->pos.y, c->pos.y})), clip_.y0, clip_.y1),
                     clamp_to_range(std::ceil(std::max({a->pos.x, b->pos.x, c->pos.x})), clip_.x0, clip_.x1),
                     clamp_to_range(std::ceil(std::max({a->pos.y, b->pos.y, c->pos.y})), clip_.y0, clip_.y1)};
        if (box.empty()) {
            return;
        }
        // Edge opposite each vertex: its value is that vertex's weight times the area.
        const Edge edges[3] = {Edge(*b, *c), Edge(*c, *a), Edge(*a, *b)};
        const bool one_colour = a->col == b->col && a->col == c->col;
        const bool one_texel = a->uv.x == b->uv.x && a->uv.x == c->uv.x && a->uv.y == b->uv.y && a->uv.y == c->uv.y;
        // Sampled at a's coordinate; used only when the texture coordinates are equal at all three
        // vertices, by the constant fill or by shade.
        const Texel single_texel = sample_or_white(texture_, a->uv.x, a->uv.y);
        const Triangle triangle{a, b, c, area, one_texel, single_texel};
        ConstantBlend constant(modulate(unpack_vertex_colour(a->col), single_texel));

        for (int y = box.y0; y < box.y1; ++y) {
            const float centre_y = static_cast<float>(y) + 0.5f;
            const float rows[3] = {edges[0].row_term(centre_y), edges[1].row_term(centre_y),
                                   edges[2].row_term(centre_y)};
            int start = box.x0;
            int end = box.x1;
            // Stops once an edge has emptied the row.
            for (int edge = 0; edge < 3 && start < end; ++edge) {
                edges[edge].narrow(rows[edge], start, end);
            }
            if (start >= end) {
                continue;
            }
            std::uint32_t* pixels = row_pixels(y);
            // A uniform colour and texel need no per-pixel weights, so the run goes through the
            // cached constant blend.
            if (one_colour && one_texel) {
                constant.fill(pixels + start, end - start);
                continue;
            }
            for (int x = start; x < end; ++x) {
                // Dividing an edge's value by the area gives the weight of the opposite vertex;
                // for a covered pixel the three weights sum to about 1.
                const float weight_a = edges[0].value(rows[0], x) / area;
                const float weight_b = edges[1].value(rows[1], x) / area;
                const float weight_c = edges[2].value(rows[2], x) / area;
                const Texel shaded = shade(triangle, weight_a, weight_b, weight_c);
                blend_into(pixels[x], shaded.red, shaded.green, shaded.blue, shaded.alpha);
            }
        }
    }

    // The per-triangle data that shade reads for each pixel.
    struct Triangle {
        const ImDrawVert* a;
        const ImDrawVert* b;
        const ImDrawVert* c;
        float area;
        bool one_texel;
        Texel single_texel;
    };

    Texel shade(const Triangle& triangle, float weight_a, float weight_b, float weight_c) const {
        const ImDrawVert& a = *triangle.a;
        const ImDrawVert& b = *triangle.b;
        const ImDrawVert& c = *triangle.c;
        Texel texel = triangle.single_texel;
        if (!triangle.one_texel) {
            // Each sum keeps its grouping as written, since floating-point addition is not
            // associative and the pixel rules fix the order.
            const float u = weight_c * c.uv.x + (weight_a * a.uv.x + weight_b * b.uv.x);
            const float v = a.uv.y * weight_a + b.uv.y * weight_b + c.uv.y * weight_c;
            texel = sample_or_white(texture_, u, v);
        }
        const Texel colour_a = unpack_vertex_colour(a.col);
        // The shared colour is used as it is, not as a weighted sum whose weights may not add to
        // exactly 1.
        if (a.col == b.col && a.col == c.col) {
            return modulate(colour_a, texel);
        }
        const Texel colour_b = unpack_vertex_colour(b.col);
        const Texel colour_c = unpack_vertex_colour(c.col);
        const Texel colour{colour_a.red * weight_a + colour_b.red * weight_b + colour_c.red * weight_c,
                           colour_a.green * weight_a + colour_b.green * weight_b + colour_c.green * weight_c,
                           colour_a.blue * weight_a + colour_b.blue * weight_b + colour_c.blue * weight_c,
                           colour_a.alpha * weight_a + colour_b.alpha * weight_b + colour_c.alpha * weight_c};
        return modulate(colour, texel);
    }

    Framebuffer& framebuffer_;
    const ImDrawData& draw_data_;
    std::vector<ImDrawVert> vertices_;     // the current list's vertices in framebuffer pixels
    std::vector<SampleAxis> column_axes_;  // per framebuffer column, for the rectangle in hand
    PixelBox clip_{};
    const SoftwareTexture* texture_ = nullptr;
    const ImDrawVert* command_vertices_ = nullptr;
    unsigned command_vertex_count_ = 0;
};

}  // namespace

void Framebuffer::resize(int new_width, int new_height) {
    // Negative sizes become 0. Every pixel is reset to 0, so the old contents are lost.
    width = std::max(0, new_width);
    height = std::max(0, new_height);
    pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0U);
}

void init_software_renderer() {
    ImGuiIO& io = ImGui::GetIO();
    io.BackendRendererName = kRendererName;
    // Lets ImGui use VtxOffset, which draw_command honours; a list can then hold more vertices
    // than a 16-bit index reaches.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
}

void build_font_texture() {
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    // The record only borrows the atlas's pixel pointer; the pixels stay owned by ImGui's font
    // atlas.
    font_texture = SoftwareTexture{pixels, width, height, TextureFormat::alpha8};
    io.Fonts->SetTexID(&font_texture);
}

void render_draw_data(const ImDrawData* draw_data, Framebuffer& framebuffer, std::uint32_t clear_colour) {
    // A zero-sized buffer is left untouched; a buffer smaller than its stated size is left as it
    // is once the assert is passed.
    if (framebuffer.width <= 0 || framebuffer.height <= 0) {
        return;
    }
    const auto pixel_count = static_cast<std::size_t>(framebuffer.width) * static_cast<std::size_t>(framebuffer.height);
    IM_ASSERT(framebuffer.pixels.size() == pixel_count && "framebuffer not sized by resize");
    if (framebuffer.pixels.size() < pixel_count) {
        return;
    }
    // Clearing comes before the null check, so null draw data still gives a cleared frame.
    std::fill(framebuffer.pixels.begin(), framebuffer.pixels.end(), clear_colour);
    if (draw_data == nullptr) {
        return;
    }
    Rasteriser rasteriser(framebuffer, *draw_data);
    for (int index = 0; index < draw_data->CmdListsCount; ++index) {
        rasteriser.draw_list(*draw_data->CmdLists[index]);
    }
}

void shutdown_software_renderer() {
    ImGuiIO& io = ImGui::GetIO();
    // The atlas id is cleared before the record is emptied, in reverse order of
    // build_font_texture, and the backend settings are then undone in reverse order of
    // init_software_renderer.
    io.Fonts->SetTexID(nullptr);
    font_texture = SoftwareTexture{};
    io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
    io.BackendRendererName = nullptr;
}

// The same blend as the rasteriser's, for callers outside this file.
void blend_pixel(std::uint32_t* pixel, float red, float green, float blue, float alpha) {
    blend_into(*pixel, red, green, blue, alpha);
}

Texel sample_texture(ImTextureID texture, float u, float v) {
    // A null id or a texture with no pixels gives opaque white, as in drawing.
    return sample_or_white(static_cast<const SoftwareTexture*>(texture), u, v);
}

}  // namespace tamrelsafe
