/*
 * Converts renderer Framebuffers to and from a minimal PNG form and checks a frame against a
 * stored golden file. encode_png turns each row into a zero filter byte followed by R, G, B bytes,
 * deflates the result with zlib and wraps it in IHDR, IDAT and IEND chunks built by put_chunk.
 * decode_png walks the same chunk layout back and accepts only rows with filter 0.
 * expect_matches_golden either rewrites the golden file or decodes it and compares it pixel by
 * pixel through channel_difference, saving the actual frame when they differ.
 */
#pragma once
// Golden frames for the renderer's tests, stored as 8-bit RGB PNG files beside the tests.
// Run a test with TAMREL_UPDATE_GOLDEN=1 in the environment to write the files anew; a
// mismatching frame is written to the build folder as <name>.actual.png for a look.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "ui/renderer.hpp"

namespace tamrelsafe::test {

namespace png_detail {

constexpr std::array<unsigned char, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Only R, G and B are stored; the framebuffer's top byte is not written to the file.
constexpr int kBytesPerPixel = 3;

// Big-endian, most significant byte first, as PNG requires: 320 is appended as 00 00 01 40.
inline void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xffU));
    }
}

// Reads four bytes big-endian starting at `at`, the inverse of put_u32: bytes 00 00 01 02 give
// 258. The caller must ensure at + 4 <= in.size().
inline std::uint32_t get_u32(const std::string& in, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t index = 0; index < 4; ++index) {
        value = (value << 8) | static_cast<unsigned char>(in[at + index]);
    }
    return value;
}

// A PNG chunk is the body length, the four-letter type, the body, then a CRC-32 over the type and
// body together, never over the length.
inline void put_chunk(std::string& out, const char* type, const std::string& body) {
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    const std::string typed = std::string(type, 4) + body;
    out += typed;
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

}  // namespace png_detail

// PNG bytes of the frame: colour type 2, 8 bits, filter 0 on every row.
inline std::string encode_png(const Framebuffer& frame) {
    using namespace png_detail;
    std::string raw;
    // Each row becomes 1 + 3 * width bytes: a 0 filter byte, then each pixel's 0x00RRGGBB split
    // into R, G, B, so 0x00c86432 gives c8 64 32.
    for (int y = 0; y < frame.height; ++y) {
        raw.push_back('\0');
        for (int x = 0; x < frame.width; ++x) {
            const std::uint32_t pixel = frame.pixels[static_cast<std::size_t>(y) * frame.width + x];
            raw.push_back(static_cast<char>((pixel >> 16) & 0xffU));
            raw.push_back(static_cast<char>((pixel >> 8) & 0xffU));
            raw.push_back(static_cast<char>(pixel & 0xffU));
        }
    }
    // compressBound is zlib's worst-case output size, so one compress2 call always has room;
    // packed_size then shrinks to the bytes actually written.
    std::vector<Bytef> packed(compressBound(static_cast<uLong>(raw.size())));
    uLongf packed_size = packed.size();
    compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);

    std::string out(kSignature.begin(), kSignature.end());
    std::string header;
    put_u32(header, static_cast<std::uint32_t>(frame.width));
    put_u32(header, static_cast<std::uint32_t>(frame.height));
    header += std::string("\x08\x02\x00\x00\x00", 5);
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", std::string(reinterpret_cast<const char*>(packed.data()), packed_size));
    put_chunk(out, "IEND", "");
    return out;
}

// Reads back a file written by encode_png; nullopt for anything else.
inline std::optional<Framebuffer> decode_png(const std::string& bytes) {
    using namespace png_detail;
    if (bytes.size() < kSignature.size() ||
        bytes.compare(0, 8, std::string(kSignature.begin(), kSignature.end())) != 0) {
        return std::nullopt;
    }
    Framebuffer frame;
    std::string packed;
    // Every chunk needs at least 12 bytes of framing (length, type, CRC), so trailing bytes
    // shorter than that end the walk.
    for (std::size_t at = kSignature.size(); at + 12 <= bytes.size();) {
        const std::uint32_t length = get_u32(bytes, at);
        const std::string type = bytes.substr(at + 4, 4);
        // Rejects a chunk whose declared length runs past the end of the file before any of its
        // body is read.
        if (at + 12 + length > bytes.size()) {
            return std::nullopt;
        }
        if (type == "IHDR") {
            frame.resize(static_cast<int>(get_u32(bytes, at + 8)), static_cast<int>(get_u32(bytes, at + 12)));
        } else if (type == "IDAT") {
            // IDAT bodies are concatenated in order, because PNG lets the compressed stream be
            // split over several IDAT chunks; other chunk types, IEND included, are skipped.
            packed += bytes.substr(at + 8, length);
        }
        at += 12 + length;
    }
    // The output buffer is sized exactly from the IHDR dimensions, so a stream that inflates to
    // more or fewer bytes is rejected.
    const std::size_t row_bytes = 1 + static_cast<std::size_t>(frame.width) * kBytesPerPixel;
    std::vector<Bytef> raw(row_bytes * static_cast<std::size_t>(frame.height));
    uLongf raw_size = raw.size();
    if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK ||
        raw_size != raw.size()) {
        return std::nullopt;
    }
    for (int y = 0; y < frame.height; ++y) {
        const Bytef* row = raw.data() + static_cast<std::size_t>(y) * row_bytes;
        // Only filter 0 is handled, which is all that encode_png writes.
        if (row[0] != 0) {
            return std::nullopt;
        }
        for (int x = 0; x < frame.width; ++x) {
            const Bytef* texel = row + 1 + static_cast<std::size_t>(x) * kBytesPerPixel;
            frame.pixels[static_cast<std::size_t>(y) * frame.width + x] =
                (std::uint32_t{texel[0]} << 16) | (std::uint32_t{texel[1]} << 8) | texel[2];
        }
    }
    return frame;
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Largest absolute difference over the three low bytes; the top byte is ignored. For 0x00102030
// against 0x00152010 the channel differences are 5, 0 and 32, giving 32.
inline int channel_difference(std::uint32_t a, std::uint32_t b) {
    int largest = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int difference = static_cast<int>((a >> shift) & 0xffU) - static_cast<int>((b >> shift) & 0xffU);
        largest = std::max(largest, difference < 0 ? -difference : difference);
    }
    return largest;
}

// Compares the frame with tests/ui/golden/<name>.png (or rewrites it, see above). Each colour
// channel may differ from the stored one by at most `tolerance` levels.
inline void expect_matches_golden(const Framebuffer& frame, const std::string& name, int tolerance = 0) {
    const std::string path = std::string(TAMREL_TEST_DATA_DIR) + "/golden/" + name + ".png";
    // Any value, even an empty one, switches to update mode, and the frame is then written without
    // any comparison.
    if (std::getenv("TAMREL_UPDATE_GOLDEN") != nullptr) {
        write_file(path, encode_png(frame));
        return;
    }
    std::ifstream file(path, std::ios::binary);
    // A missing file reads as an empty string, which decode_png rejects, so both cases end in the
    // assertion below.
    const std::string stored{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::optional<Framebuffer> golden = decode_png(stored);
    // ASSERT_TRUE returns from this function on failure, so golden is never dereferenced when
    // empty.
    ASSERT_TRUE(golden.has_value()) << "missing or unreadable golden image " << path;
    // A size mismatch sets same to false before the loop, so pixels of differently sized frames
    // are never indexed.
    bool same = golden->width == frame.width && golden->height == frame.height;
    for (std::size_t index = 0; same && index < frame.pixels.size(); ++index) {
        same = channel_difference(golden->pixels[index], frame.pixels[index]) <= tolerance;
    }
    if (!same) {
        write_file(std::string(TAMREL_BINARY_DIR) + "/" + name + ".actual.png", encode_png(frame));
    }
    EXPECT_TRUE(same) << name << " differs from its golden image; the frame is in the build folder as " << name
                      << ".actual.png";
}

}  // namespace tamrelsafe::test
