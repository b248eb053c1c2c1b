// Which rows of a frame differ from the frame presented before it, so that the presentation
// sends the X server only those. A row is remembered as a 64-bit digest, never as pixels:
// nothing of what the window showed stays behind. UI thread only.
#pragma once

#include <cstdint>
#include <vector>

namespace tamrelsafe {

struct Framebuffer;

// Rows first to first + count - 1 of a frame.
struct RowRun {
    int first = 0;
    int count = 0;
    bool operator==(const RowRun&) const = default;
};

class FrameChanges {
public:
    // Compares the frame's rows with those of the frame taken before, then remembers this
    // frame as the one the window shows. Returns the runs of rows that differ, in order: every
    // row as one run when the size changed or after forget(); none for an identical frame.
    // Valid until the next call.
    const std::vector<RowRun>& take(const Framebuffer& frame);

    // What the window shows is no longer known (a frame was not presented, or only in part):
    // the next frame is taken as wholly changed.
    void forget();

private:
    int width_ = 0;
    std::vector<std::uint64_t> digests_;  // one per row; empty when nothing is known
    std::vector<RowRun> changed_;
};

// A digest of `count` pixels. Two rows that differ in a single 8-byte word never have the same
// digest; rows that differ more collide only by chance.
[[nodiscard]] std::uint64_t row_digest(const std::uint32_t* pixels, int count);

}  // namespace tamrelsafe
