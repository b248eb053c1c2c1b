#include "platform/frame_changes.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "ui/renderer.hpp"

namespace tamrelsafe {
namespace {

// Each step of a lane (xor, rotate, multiply by an odd number) is a bijection of the lane, so
// one changed word always changes the lane's end value; the rotation brings the high bits of a
// change down, where the multiplication spreads them again. The lanes are independent, so that
// their multiplications overlap: the digest keeps up with reading the frame.
constexpr std::uint64_t kMultiplier = 0x9E3779B185EBCA87;
constexpr int kLanes = 8;

std::uint64_t mix(std::uint64_t lane, std::uint64_t word) { return std::rotl(lane ^ word, 29) * kMultiplier; }

std::uint64_t load_word(const unsigned char* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

}  // namespace

std::uint64_t row_digest(const std::uint32_t* pixels, int count) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(pixels);
    const std::size_t size = static_cast<std::size_t>(count) * sizeof(std::uint32_t);
    std::uint64_t lanes[kLanes] = {1, 2, 3, 4, 5, 6, 7, 8};
    constexpr std::size_t kStride = kLanes * sizeof(std::uint64_t);
    std::size_t at = 0;
    for (; at + kStride <= size; at += kStride) {
        for (int lane = 0; lane < kLanes; ++lane) {
            lanes[lane] = mix(lanes[lane], load_word(bytes + at + static_cast<std::size_t>(lane) * 8));
        }
    }
    for (int lane = 0; at < size; at += sizeof(std::uint64_t), ++lane) {
        std::uint64_t word = 0;  // the last pixel of an odd count is a half word
        std::memcpy(&word, bytes + at, std::min(sizeof word, size - at));
        lanes[lane] = mix(lanes[lane], word);
    }
    std::uint64_t digest = 0;
    for (int lane = 0; lane < kLanes; ++lane) digest += std::rotl(lanes[lane], 7 * lane);
    return digest;
}

const std::vector<RowRun>& FrameChanges::take(const Framebuffer& frame) {
    const bool known = frame.width == width_ && digests_.size() == static_cast<std::size_t>(frame.height);
    width_ = frame.width;
    digests_.resize(static_cast<std::size_t>(frame.height));
    changed_.clear();
    for (int row = 0; row < frame.height; ++row) {
        const std::size_t index = static_cast<std::size_t>(row);
        const std::uint64_t digest = row_digest(frame.pixels.data() + index * static_cast<std::size_t>(width_), width_);
        if (known && digests_[index] == digest) continue;
        digests_[index] = digest;
        if (!changed_.empty() && changed_.back().first + changed_.back().count == row) {
            ++changed_.back().count;
        } else {
            changed_.push_back(RowRun{row, 1});
        }
    }
    return changed_;
}

void FrameChanges::forget() {
    width_ = 0;
    digests_.clear();
}

}  // namespace tamrelsafe
