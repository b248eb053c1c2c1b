// Test support: 8-bit RGB PNG files for golden screenshots, written and read with zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tamrelsafe::testing {

// Pixels are 0x00RRGGBB, rows top to bottom.
struct RgbImage {
    // Filled from IHDR by read_png. pixels holds width × height entries, row by row.
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    // The defaulted comparison checks both sizes and every pixel, which golden screenshots rely
    // on.
    bool operator==(const RgbImage&) const = default;
};

namespace png_detail {

// Every file starts with this fixed signature, and read_png compares it first.
inline constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// PNG stores integers most significant byte first. For example, 800 (0x320) becomes the bytes 00
// 00 03 20.
inline void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The inverse of put_u32. The four bytes starting at `at` must lie within `in`.
inline std::uint32_t get_u32(const std::string& in, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
    return value;
}

// A chunk is the length of its data alone, then the type and the data, then a CRC-32 over type
// plus data. The length is not covered by the CRC.
inline void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace png_detail

inline bool write_png(const std::string& path, const RgbImage& image) {
    using namespace png_detail;
    std::string raw;
    // Each scanline is one filter byte and three bytes per pixel, so a row 2 pixels wide takes 7
    // bytes.
    raw.reserve(static_cast<std::size_t>(image.height) * (1 + 3 * static_cast<std::size_t>(image.width)));
    for (int y = 0; y < image.height; ++y) {
        raw += '\0';  // filter: none
        for (int x = 0; x < image.width; ++x) {
            const std::uint32_t p = image.pixels[static_cast<std::size_t>(y * image.width + x)];
            raw += static_cast<char>(p >> 16);
            raw += static_cast<char>(p >> 8);
            raw += static_cast<char>(p);
        }
    }
    // compressBound gives the worst case. compress2 sets packed_size to the real length, and the
    // resize trims to it.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 9) != Z_OK) {
        return false;
    }
    packed.resize(packed_size);
    std::string header;
    put_u32(header, static_cast<std::uint32_t>(image.width));
    put_u32(header, static_cast<std::uint32_t>(image.height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    std::string file(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
    put_chunk(file, "IHDR", header);
    // All pixel data goes into a single IDAT chunk.
    put_chunk(file, "IDAT", packed);
    put_chunk(file, "IEND", "");
    std::ofstream out(path, std::ios::binary);
    out << file;
    // The stream's state reports a file that could not be opened or written.
    return static_cast<bool>(out);
}

// Reads the PNG files write_png makes (8-bit RGB, filter type none on every row).
inline std::optional<RgbImage> read_png(const std::string& path) {
    using namespace png_detail;
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 8 bytes of signature plus a 25-byte IHDR chunk (4 length, 4 type, 13 data, 4 CRC) is the
    // shortest valid start.
    if (file.size() < 8 + 25 || file.compare(0, 8, reinterpret_cast<const char*>(kSignature), 8) != 0) return {};
    RgbImage image;
    std::string packed;
    // Each chunk is 12 bytes of framing around its data. CRCs are not checked, unknown types are
    // skipped, and IDAT data is joined because a file may split it.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = get_u32(file, at);
        const std::string type = file.substr(at + 4, 4);
        if (type == "IHDR") {
            image.width = static_cast<int>(get_u32(file, at + 8));
            image.height = static_cast<int>(get_u32(file, at + 12));
        } else if (type == "IDAT") {
            packed += file.substr(at + 8, length);
        }
        at += 12 + length;
    }
    // The header fixes the raw size, and uncompress must fill exactly that many bytes or the file
    // is refused.
    const std::size_t row_bytes = 1 + 3 * static_cast<std::size_t>(image.width);
    std::string raw(row_bytes * static_cast<std::size_t>(image.height), '\0');
    uLongf raw_size = static_cast<uLongf>(raw.size());
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size, reinterpret_cast<const Bytef*>(packed.data()),
                   static_cast<uLong>(packed.size())) != Z_OK ||
        raw_size != raw.size()) {
        return {};
    }
    image.pixels.reserve(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        const unsigned char* row =
            reinterpret_cast<const unsigned char*>(raw.data()) + static_cast<std::size_t>(y) * row_bytes;
        // Only filter type none is undone. Any other filter byte refuses the whole image.
        if (row[0] != 0) return {};
        for (int x = 0; x < image.width; ++x) {
            const unsigned char* p = row + 1 + 3 * x;
            // Packs the R, G and B bytes back into 0x00RRGGBB.
            image.pixels.push_back((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
        }
    }
    return image;
}

}  // namespace tamrelsafe::testing
