#include "platform/frame_changes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ui/renderer.hpp"

namespace tamrelsafe {
namespace {

Framebuffer patterned_frame(int width, int height) {
    Framebuffer frame;
    frame.resize(width, height);
    for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
        frame.pixels[i] = static_cast<std::uint32_t>(i * 2654435761u) & 0xFFFFFF;
    }
    return frame;
}

constexpr int kWidth = 37;

struct Pixel {
    int x, y;
    std::uint32_t value;
};

// Each case takes a 37 x 8 frame first (odd: a row ends in half a word; over two of the
// digest's 64-byte strides), then the same frame with the pixels changed.
TEST(FrameChanges, RunsOfTheRowsThatDiffer) {
    struct Case {
        const char* name;
        std::vector<Pixel> changed;
        std::vector<RowRun> expected;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"a pixel set to what it was", {{4, 2, patterned_frame(kWidth, 8).pixels[2 * kWidth + 4]}}, {}},
        {"the last pixel of a row", {{kWidth - 1, 5, 0x000001}}, {{5, 1}}},
        {"adjacent rows and one apart", {{0, 1, 0}, {3, 2, 0}, {7, 6, 0}}, {{1, 2}, {6, 1}}},
        // The same high bit of two words of one lane, 64 bytes apart: the changes do not cancel.
        {"one bit in two pixels",
         {{1, 3, patterned_frame(kWidth, 8).pixels[3 * kWidth + 1] ^ 0x800000},
          {17, 3, patterned_frame(kWidth, 8).pixels[3 * kWidth + 17] ^ 0x800000}},
         {{3, 1}}},
        {"first and last rows", {{0, 0, 0xFFFFFF}, {0, 7, 0xFFFFFF}}, {{0, 1}, {7, 1}}},
    };
    for (const Case& c : cases) {
        FrameChanges changes;
        Framebuffer frame = patterned_frame(kWidth, 8);
        EXPECT_EQ(changes.take(frame), (std::vector<RowRun>{{0, 8}})) << c.name << ": the first frame is new";
        for (const Pixel& pixel : c.changed)
            frame.pixels[static_cast<std::size_t>(pixel.y * kWidth + pixel.x)] = pixel.value;
        EXPECT_EQ(changes.take(frame), c.expected) << c.name;
        EXPECT_TRUE(changes.take(frame).empty()) << c.name << ": the changed frame is now the one shown";
    }
}

TEST(FrameChanges, AnotherSizeOrForgettingSendsTheWholeFrame) {
    FrameChanges changes;
    (void)changes.take(patterned_frame(kWidth, 8));
    EXPECT_EQ(changes.take(patterned_frame(kWidth, 9)), (std::vector<RowRun>{{0, 9}})) << "taller";
    EXPECT_EQ(changes.take(patterned_frame(kWidth - 1, 9)), (std::vector<RowRun>{{0, 9}})) << "narrower";
    changes.forget();
    EXPECT_EQ(changes.take(patterned_frame(kWidth - 1, 9)), (std::vector<RowRun>{{0, 9}})) << "forgotten";
}

}  // namespace
}  // namespace tamrelsafe
