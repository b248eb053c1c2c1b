/*
 * Tests the software renderer's pieces: Framebuffer::resize, blend_pixel, sample_texture and
 * render_draw_data. HandDrawn assembles ImDrawData by hand: vertices and indices are pushed first,
 * then command() closes a draw command over them. render() sizes a framebuffer, clears it to white
 * and runs render_draw_data on it. pixel, coverage and covered_span read the result back.
 * reference_covers is an independent per-pixel coverage rule that the span filler is checked
 * against, and the last test compares a mixed scene with golden PNG frames through
 * expect_matches_golden.
 */
#include "ui/renderer.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "golden_image.hpp"

namespace tamrelsafe {
namespace {

// Framebuffer pixels are 0x00RRGGBB with the top byte clear, so white is 0x00ffffff.
constexpr std::uint32_t kWhite = 0x00ffffff;
constexpr ImU32 kOpaqueBlack = IM_COL32(0, 0, 0, 255);
// Alpha 128 over white yields 0x7f per channel (see the BlendPixel case), a value the shared-edge
// test relies on.
constexpr ImU32 kHalfBlack = IM_COL32(0, 0, 0, 128);
// A default clip box this wide never clips the small frames used here.
constexpr float kNoClip = 1e6f;

// A one-texel white alpha8 texture, like the atlas's white pixel.
const unsigned char kWhiteTexel[1] = {255};
// Default texture of command(); with UVs at (0, 0) it samples as opaque white, so vertex colours
// come through unchanged.
SoftwareTexture white_texture{kWhiteTexel, 1, 1, TextureFormat::alpha8};

// Draw data built by hand: one draw list, commands added in order.
class HandDrawn {
public:
    // data_ points at lists_, which points at list_, so the object must stay where it is built; a
    // copy would still point into the original.
    HandDrawn() {
        lists_[0] = &list_;
        data_.Valid = true;
        data_.CmdListsCount = 1;
        data_.CmdLists = lists_;
        data_.DisplayPos = ImVec2(0, 0);
        data_.FramebufferScale = ImVec2(1, 1);
    }

    // Four vertices and six indices in ImGui's own rectangle order.
    HandDrawn& rectangle(ImVec2 min, ImVec2 max, ImU32 colour, ImVec2 uv_min = {0, 0}, ImVec2 uv_max = {0, 0}) {
        // Indices are relative to the list's start, so a second rectangle with first = 4 adds 4 5
        // 6 4 6 7.
        const auto first = static_cast<ImDrawIdx>(list_.VtxBuffer.Size);
        // Corners go top-left, top-right, bottom-right, bottom-left, with UVs following the same
        // corners.
        vertex({min.x, min.y}, {uv_min.x, uv_min.y}, colour);
        vertex({max.x, min.y}, {uv_max.x, uv_min.y}, colour);
        vertex({max.x, max.y}, {uv_max.x, uv_max.y}, colour);
        vertex({min.x, max.y}, {uv_min.x, uv_max.y}, colour);
        for (int offset : {0, 1, 2, 0, 2, 3}) {
            list_.IdxBuffer.push_back(static_cast<ImDrawIdx>(first + offset));
        }
        return *this;
    }

    HandDrawn& triangle(ImVec2 a, ImVec2 b, ImVec2 c, ImU32 colour_a, ImU32 colour_b, ImU32 colour_c,
                        ImVec2 uv_a = {0, 0}, ImVec2 uv_b = {0, 0}, ImVec2 uv_c = {0, 0}) {
        const auto first = static_cast<ImDrawIdx>(list_.VtxBuffer.Size);
        vertex(a, uv_a, colour_a);
        vertex(b, uv_b, colour_b);
        vertex(c, uv_c, colour_c);
        for (int offset : {0, 1, 2}) {
            list_.IdxBuffer.push_back(static_cast<ImDrawIdx>(first + offset));
        }
        return *this;
    }

    HandDrawn& solid_triangle(ImVec2 a, ImVec2 b, ImVec2 c, ImU32 colour) {
        return triangle(a, b, c, colour, colour, colour);
    }

    // Closes a command over the indices added since the last one.
    HandDrawn& command(ImVec4 clip = {-kNoClip, -kNoClip, kNoClip, kNoClip},
                       SoftwareTexture* texture = &white_texture) {
        ImDrawCmd command;
        command.ClipRect = clip;
        command.TextureId = texture;
        // Example: rectangle().command() gives offset 0 and count 6; a second
        // rectangle().command() then gives offset 6 and count 6.
        command.IdxOffset = static_cast<unsigned>(command_start_);
        command.ElemCount = static_cast<unsigned>(list_.IdxBuffer.Size - command_start_);
        list_.CmdBuffer.push_back(command);
        command_start_ = list_.IdxBuffer.Size;
        return *this;
    }

    ImDrawList& list() { return list_; }
    ImDrawData* data() {
        // Totals are recomputed on each call because tests may push indices or commands after
        // construction.
        data_.TotalVtxCount = list_.VtxBuffer.Size;
        data_.TotalIdxCount = list_.IdxBuffer.Size;
        return &data_;
    }

private:
    void vertex(ImVec2 position, ImVec2 uv, ImU32 colour) {
        list_.VtxBuffer.push_back(ImDrawVert{position, uv, colour});
    }

    // ImDrawList takes a shared-data pointer that only its drawing helpers use; these tests push
    // straight into its buffers instead.
    ImDrawList list_{nullptr};
    ImDrawList* lists_[1] = {};
    ImDrawData data_;
    int command_start_ = 0;
};

Framebuffer render(HandDrawn& scene, int width, int height, std::uint32_t clear = kWhite) {
    Framebuffer frame;
    frame.resize(width, height);
    // DisplaySize is set from the framebuffer on every render, so a scene can be rendered again at
    // another size.
    scene.data()->DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
    render_draw_data(scene.data(), frame, clear);
    return frame;
}

std::uint32_t pixel(const Framebuffer& frame, int x, int y) {
    return frame
        .pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.width) + static_cast<std::size_t>(x)];
}

// The covered pixels as text rows, '#' for any change from the white background.
std::string coverage(const Framebuffer& frame) {
    std::string rows;
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            rows += pixel(frame, x, y) == kWhite ? '.' : '#';
        }
        rows += '\n';
    }
    return rows;
}

struct Span {
    int first_x, last_x, first_y, last_y;
};

Span covered_span(const Framebuffer& frame) {
    // Starts inverted (first beyond last), so a frame with no covered pixel returns first_x =
    // width and last_x = -1.
    Span span{frame.width, -1, frame.height, -1};
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            if (pixel(frame, x, y) != kWhite) {
                span = {std::min(span.first_x, x), std::max(span.last_x, x), std::min(span.first_y, y),
                        std::max(span.last_y, y)};
            }
        }
    }
    return span;
}

TEST(Framebuffer, ResizeZeroesEveryPixelAndRefusesNegativeSizes) {
    Framebuffer frame;
    frame.resize(4, 3);
    // Fills with a non-zero value first, so the next same-size resize has to clear it rather than
    // leave it.
    frame.pixels.assign(frame.pixels.size(), 0x123456);
    frame.resize(4, 3);
    EXPECT_EQ(frame.pixels, std::vector<std::uint32_t>(12, 0));
    // A negative width becomes 0 while the height is kept, leaving zero pixels.
    frame.resize(-5, 7);
    EXPECT_EQ(frame.width, 0);
    EXPECT_EQ(frame.height, 7);
    EXPECT_TRUE(frame.pixels.empty());
}

TEST(BlendPixel, FollowsTheAlphaThresholdsAndRounding) {
    struct Case {
        const char* name;
        std::uint32_t before;
        Texel colour;
        std::uint32_t after;
    };
    const Case cases[] = {
        {"opaque writes the colour exactly", 0x00123456, {200, 100, 50, 255}, 0x00c86432},
        {"254.5 counts as opaque", 0x00000000, {10, 20, 30, 254.5f}, 0x000a141e},
        {"alpha 0 leaves the pixel", 0x00abcdef, {0, 0, 0, 0}, 0x00abcdef},
        {"alpha below 0.5 leaves the pixel", 0x00abcdef, {0, 0, 0, 0.49f}, 0x00abcdef},
        {"alpha 128 black over white gives 127", 0x00ffffff, {0, 0, 0, 128}, 0x007f7f7f},
        {"channels above 255 are clamped", 0x00000000, {300, -20, 255, 255}, 0x00ff00ff},
        {"the framebuffer's alpha byte is cleared", 0xff000000, {0, 0, 0, 128}, 0x00000000},
    };
    for (const Case& test : cases) {
        std::uint32_t value = test.before;
        blend_pixel(&value, test.colour.red, test.colour.green, test.colour.blue, test.colour.alpha);
        EXPECT_EQ(value, test.after) << test.name;
    }
}

TEST(SampleTexture, IsBilinearAndClampsAtTheEdges) {
    // 2 x 2 RGBA: red, green / blue, white.
    const unsigned char texels[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    SoftwareTexture texture{texels, 2, 2, TextureFormat::rgba32};
    const unsigned char ramp[] = {0, 255};
    SoftwareTexture alpha{ramp, 2, 1, TextureFormat::alpha8};
    struct Case {
        const char* name;
        SoftwareTexture* texture;
        float u, v;
        Texel expected;
    };
    const Case cases[] = {
        {"texel centre", &texture, 0.25f, 0.25f, {255, 0, 0, 255}},
        {"between two texels", &texture, 0.5f, 0.25f, {127.5f, 127.5f, 0, 255}},
        {"centre of four", &texture, 0.5f, 0.5f, {127.5f, 127.5f, 127.5f, 255}},
        {"beyond the left edge clamps", &texture, -3.0f, 0.75f, {0, 0, 255, 255}},
        {"beyond the right edge clamps, no wrap", &texture, 1.75f, 0.25f, {0, 255, 0, 255}},
        {"alpha8 reads as white with alpha", &alpha, 0.5f, 0.5f, {255, 255, 255, 127.5f}},
        {"no texture is opaque white", nullptr, 0.3f, 0.3f, {255, 255, 255, 255}},
    };
    for (const Case& test : cases) {
        const Texel texel = sample_texture(test.texture, test.u, test.v);
        EXPECT_FLOAT_EQ(texel.red, test.expected.red) << test.name;
        EXPECT_FLOAT_EQ(texel.green, test.expected.green) << test.name;
        EXPECT_FLOAT_EQ(texel.blue, test.expected.blue) << test.name;
        EXPECT_FLOAT_EQ(texel.alpha, test.expected.alpha) << test.name;
    }
}

TEST(RenderDrawData, RectanglesCoverThePixelsWhoseCentresTheyContain) {
    struct Case {
        ImVec2 min, max;
        Span expected;
    };
    const Case cases[] = {
        {{10.0f, 10.0f}, {20.0f, 20.0f}, {10, 19, 10, 19}},
        {{10.5f, 10.5f}, {20.5f, 20.5f}, {10, 19, 10, 19}},
        {{10.6f, 10.6f}, {20.6f, 20.6f}, {11, 20, 11, 20}},
        {{20.0f, 20.0f}, {10.0f, 10.0f}, {10, 19, 10, 19}},  // listed the other way round
    };
    for (const Case& test : cases) {
        HandDrawn scene;
        scene.rectangle(test.min, test.max, kOpaqueBlack).command();
        const Framebuffer frame = render(scene, 32, 32);
        const Span span = covered_span(frame);
        EXPECT_EQ(span.first_x, test.expected.first_x) << test.min.x;
        EXPECT_EQ(span.last_x, test.expected.last_x) << test.min.x;
        EXPECT_EQ(span.first_y, test.expected.first_y) << test.min.y;
        EXPECT_EQ(span.last_y, test.expected.last_y) << test.min.y;
    }
}

TEST(RenderDrawData, TrianglesSharingAnEdgeCoverEachCentreOnItExactlyOnce) {
    // Half-transparent black: one cover gives 127, two covers 63, none leaves white.
    struct Case {
        const char* name;
        ImVec2 a, b, c, d;  // quad a b c d split along a-c
    };
    const Case cases[] = {
        {"diagonal through pixel centres", {0.5f, 0.5f}, {12.5f, 0.5f}, {12.5f, 12.5f}, {0.5f, 12.5f}},
        {"vertical shared edge on centres", {6.5f, 0.0f}, {12.0f, 6.0f}, {6.5f, 12.0f}, {1.0f, 6.0f}},
        {"off-grid coordinates", {0.3f, 1.7f}, {11.2f, 0.1f}, {12.9f, 11.4f}, {1.1f, 12.6f}},
    };
    for (const Case& test : cases) {
        HandDrawn scene;
        scene.solid_triangle(test.a, test.b, test.c, kHalfBlack)
            .solid_triangle(test.a, test.c, test.d, kHalfBlack)
            .command();
        const Framebuffer frame = render(scene, 14, 14);
        for (int y = 0; y < 14; ++y) {
            for (int x = 0; x < 14; ++x) {
                const std::uint32_t value = pixel(frame, x, y);
                // A doubly covered centre would blend to 0x3f and an uncovered one would stay
                // white, so any other value fails.
                EXPECT_TRUE(value == kWhite || value == 0x007f7f7f) << test.name << " at " << x << "," << y;
            }
        }
        // Centre (6.5, 6.5) lies inside every quad, which guards against a scene that draws
        // nothing passing trivially.
        EXPECT_NE(pixel(frame, 6, 6), kWhite) << test.name << ": the middle of the quad is covered";
    }
}

TEST(RenderDrawData, WindingDoesNotChangeCoverage) {
    const ImVec2 triangles[][3] = {
        {{1.2f, 1.0f}, {17.5f, 4.5f}, {6.0f, 15.5f}},
        {{0.5f, 0.5f}, {15.5f, 0.5f}, {0.5f, 15.5f}},
        {{2.0f, 14.0f}, {9.0f, 2.0f}, {15.0f, 14.0f}},
    };
    for (const auto& corners : triangles) {
        HandDrawn forward;
        forward.solid_triangle(corners[0], corners[1], corners[2], kOpaqueBlack).command();
        HandDrawn backward;
        // Swapping two corners reverses the winding; the text coverage maps of both renders must
        // match exactly.
        backward.solid_triangle(corners[0], corners[2], corners[1], kOpaqueBlack).command();
        EXPECT_EQ(coverage(render(forward, 20, 18)), coverage(render(backward, 20, 18))) << corners[0].x;
    }
}

// The coverage rule pixel by pixel: edge values at the pixel centre, top-left rule.
bool reference_covers(ImVec2 a, ImVec2 b, ImVec2 c, int x, int y) {
    // Twice the signed area; the sign gives the winding, and a near-zero value means a degenerate
    // triangle that covers no pixel.
    const float area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    if (std::fabs(area) < 1e-6f) {
        return false;
    }
    // Swapping b and c brings every triangle to one winding, so the tie rule below treats both
    // windings alike.
    if (area < 0.0f) {
        std::swap(b, c);
    }
    const float px = static_cast<float>(x) + 0.5f;
    const float py = static_cast<float>(y) + 0.5f;
    const auto inside = [&](ImVec2 start, ImVec2 end) {
        const float value = (py - start.y) * (end.x - start.x) - (px - start.x) * (end.y - start.y);
        const float dy = end.y - start.y;
        const float dx = end.x - start.x;
        // A centre exactly on an edge counts only when the edge runs downward (dy > 0) or
        // horizontally with dx < 0. Two triangles sharing that edge traverse it in opposite
        // directions, so the centre counts for exactly one of them.
        return value > 0.0f || (value == 0.0f && (dy > 0.0f || (dy == 0.0f && dx < 0.0f)));
    };
    return inside(b, c) && inside(c, a) && inside(a, b);
}

TEST(RenderDrawData, SpanFillingMatchesThePerPixelRuleOnRandomTriangles) {
    constexpr int kSize = 24;
    // A fixed seed makes the 300 triangles the same on every run, so a failing round number can be
    // reproduced.
    std::uint32_t state = 12345;
    const auto next_coordinate = [&state] {
        state = state * 1664525U + 1013904223U;
        // Quarter-pixel steps put many vertices and edges exactly on pixel centres.
        return static_cast<float>(state >> 24) / 256.0f * 32.0f - 4.0f;
    };
    const auto quarter = [](float value) { return std::round(value * 4.0f) / 4.0f; };
    for (int round = 0; round < 300; ++round) {
        ImVec2 corners[3];
        for (ImVec2& corner : corners) {
            // Even rounds use quarter-pixel coordinates to hit the edge-tie cases, and odd rounds
            // keep arbitrary values.
            corner = round % 2 == 0 ? ImVec2(quarter(next_coordinate()), quarter(next_coordinate()))
                                    : ImVec2(next_coordinate(), next_coordinate());
        }
        HandDrawn scene;
        scene.solid_triangle(corners[0], corners[1], corners[2], kOpaqueBlack).command();
        const Framebuffer frame = render(scene, kSize, kSize);
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                // ASSERT stops at the first mismatch instead of reporting thousands of pixels.
                ASSERT_EQ(pixel(frame, x, y) != kWhite, reference_covers(corners[0], corners[1], corners[2], x, y))
                    << "round " << round << " pixel " << x << "," << y;
            }
        }
    }
}

TEST(RenderDrawData, NothingIsDrawnOutsideTheClipBoxOrTheFramebuffer) {
    constexpr float kHuge = 1e30f;
    const float not_a_number = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    HandDrawn scene;
    // The covering rectangle fills the whole clip box; the other primitives add huge, NaN and
    // infinite coordinates and UVs outside the texture, none of which may write outside it.
    scene.rectangle({-kHuge, -kHuge}, {kHuge, kHuge}, kOpaqueBlack)
        .solid_triangle({-kHuge, 5}, {kHuge, -kHuge}, {kHuge, kHuge}, kOpaqueBlack)
        .solid_triangle({not_a_number, 0}, {10, 10}, {0, 10}, kOpaqueBlack)
        .solid_triangle({-infinity, 0}, {infinity, 10}, {0, infinity}, kOpaqueBlack)
        .triangle({-40, -40}, {60, -30}, {5, 70}, kOpaqueBlack, IM_COL32(255, 0, 0, 200), IM_COL32(0, 0, 255, 90),
                  {-2, -2}, {3, 0}, {0, 3})
        .command({4, 5, 12, 11});
    // A command whose indices point past the vertices is skipped, not read.
    scene.list().IdxBuffer.push_back(0);
    // Index 60000 is far beyond the 16 vertices pushed so far, which is the case that makes this
    // command skipped.
    scene.list().IdxBuffer.push_back(60000);
    scene.list().IdxBuffer.push_back(2);
    scene.command({4, 5, 12, 11});

    const Framebuffer frame = render(scene, 16, 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // A clip box of (4, 5, 12, 11) covers x from 4 to 11 and y from 5 to 10, the upper
            // bounds excluded.
            const bool inside = x >= 4 && x < 12 && y >= 5 && y < 11;
            EXPECT_EQ(pixel(frame, x, y) != kWhite, inside) << x << "," << y;
        }
    }
}

TEST(RenderDrawData, EmptyClipsAndEmptyFramebuffersDrawNothing) {
    HandDrawn scene;
    // One clip box lies wholly right of and below the 8 by 8 frame and the other wholly at
    // negative coordinates, so neither may touch a pixel.
    scene.rectangle({0, 0}, {8, 8}, kOpaqueBlack)
        .command({20, 20, 40, 40})
        .rectangle({0, 0}, {8, 8}, kOpaqueBlack)
        .command({-9, -9, -1, -1});
    HandDrawn nothing;
    EXPECT_EQ(coverage(render(scene, 8, 8)), coverage(render(nothing, 8, 8)));

    Framebuffer empty;
    // Width 0 with height 5 gives an empty pixel vector, which rendering must leave empty.
    empty.resize(0, 5);
    render_draw_data(scene.data(), empty, kWhite);
    EXPECT_TRUE(empty.pixels.empty());
}

TEST(RenderDrawData, KeepsTheTopByteClearAndCallsUserCallbacks) {
    // Static so the capture-free callback lambda, which converts to a plain function pointer, can
    // count its calls.
    static int callbacks = 0;
    HandDrawn scene;
    scene
        .triangle({0, 0}, {16, 2}, {3, 16}, IM_COL32(255, 0, 0, 100), IM_COL32(0, 255, 0, 255), IM_COL32(0, 0, 255, 30))
        .command();
    ImDrawCmd callback;
    callback.UserCallback = [](const ImDrawList*, const ImDrawCmd*) { ++callbacks; };
    scene.list().CmdBuffer.push_back(callback);
    ImDrawCmd reset;
    // ImDrawCallback_ResetRenderState is a marker value, not a function; the count staying at 1
    // shows it was not called as a callback.
    reset.UserCallback = ImDrawCallback_ResetRenderState;
    scene.list().CmdBuffer.push_back(reset);

    // A grey background makes partly transparent blends write non-trivial values, any of which
    // could disturb the top byte.
    const Framebuffer frame = render(scene, 16, 16, 0x00808080);
    for (const std::uint32_t value : frame.pixels) {
        EXPECT_EQ(value >> 24, 0U);
    }
    EXPECT_EQ(callbacks, 1);
}

// A frame with every kind of primitive: gradients, a scaled RGBA texture, text-like alpha8
// quads, half-transparent overlaps and clipping, at a display offset and a framebuffer scale.
HandDrawn& mixed_scene(HandDrawn& scene) {
    static const unsigned char checker[] = {255, 0,   0,   255, 255, 255, 255, 255, 0,   0,   255, 255,
                                            255, 255, 255, 255, 0,   160, 0,   255, 255, 255, 255, 0,
                                            255, 255, 255, 255, 40,  40,  40,  128, 255, 200, 0,   255};
    // Static because the commands keep pointers to these textures after mixed_scene returns.
    static SoftwareTexture checker_texture{checker, 3, 3, TextureFormat::rgba32};
    static const unsigned char glyph[] = {0, 80, 255, 80, 0, 80, 255, 255, 255, 80, 0, 80, 255, 80, 0, 0, 0, 255, 0, 0};
    static SoftwareTexture glyph_texture{glyph, 5, 4, TextureFormat::alpha8};

    scene.rectangle({5, 5}, {70, 40}, IM_COL32(64, 64, 208, 255))
        .triangle({10, 50}, {90, 45}, {40, 95}, IM_COL32(255, 0, 0, 255), IM_COL32(0, 255, 0, 255),
                  IM_COL32(0, 0, 255, 255))
        .solid_triangle({60, 10}, {95, 30}, {70, 60}, IM_COL32(0, 0, 0, 128))
        .command();
    // UVs 0 to 1 stretch the 3 by 3 texture over a 45-pixel square, and the clip box cuts it on
    // both sides.
    scene.rectangle({50, 50}, {95, 95}, IM_COL32(255, 255, 255, 255), {0, 0}, {1, 1})
        .command({52, 48, 90, 98}, &checker_texture);
    // These quads and the two primitives after the loop all fall into the single command closed at
    // the end, which uses the alpha8 texture.
    for (int index = 0; index < 4; ++index) {
        const float left = 8.0f + 11.0f * static_cast<float>(index);
        scene.rectangle({left, 70}, {left + 10, 78}, IM_COL32(0, 0, 0, 255), {0, 0}, {1, 1});
    }
    scene.rectangle({8, 82}, {48, 98}, IM_COL32(176, 44, 44, 200), {0, 0}, {1, 1})
        .triangle({20, 20}, {45, 25}, {25, 45}, IM_COL32(255, 255, 255, 255), IM_COL32(255, 255, 255, 255),
                  IM_COL32(255, 255, 255, 255), {0, 0}, {1, 0.2f}, {0.3f, 1})
        .command({-kNoClip, -kNoClip, kNoClip, kNoClip}, &glyph_texture);
    return scene;
}

TEST(RenderDrawData, MixedSceneMatchesItsGoldenFrameAndRepeatsExactly) {
    HandDrawn scene;
    mixed_scene(scene);
    const Framebuffer first = render(scene, 100, 100);
    const Framebuffer second = render(scene, 100, 100);
    // Two renders of the same scene must agree bit for bit, which rules out leftover state between
    // calls.
    EXPECT_EQ(first.pixels, second.pixels);
    test::expect_matches_golden(first, "mixed_scene");

    // The same scene seen from a display offset at twice the pixel density.
    scene.data()->DisplayPos = ImVec2(20, 10);
    scene.data()->FramebufferScale = ImVec2(2, 2);
    // render() sets DisplaySize to 160 by 180 here; DisplayPos and FramebufferScale stay as set
    // above, and the comparison again allows no channel difference.
    test::expect_matches_golden(render(scene, 160, 180), "mixed_scene_offset_scaled");
}

}  // namespace
}  // namespace tamrelsafe
