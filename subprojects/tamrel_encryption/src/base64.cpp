#include "base64.hpp"

#include "wiped_string.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace tamrel_base_64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::uint8_t kNotBase64 = 0xFF;
constexpr int kCharactersPerGroup = 4;

constexpr std::array<std::uint8_t, 256> make_decoding_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kNotBase64);
    for (std::size_t value = 0; value < kAlphabet.size(); ++value) {
        table[static_cast<unsigned char>(kAlphabet[value])] = static_cast<std::uint8_t>(value);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecodingTable = make_decoding_table();

std::string length_error_message(std::size_t bytes_decoded) {
    return "Invalid base64-encoded string: number of data characters (" + std::to_string(bytes_decoded / 3 * 4 + 1) +
           ") cannot be 1 more than a multiple of 4";
}

}  // namespace

Base64DecodeError::Base64DecodeError(const std::string& message) : std::runtime_error(message) {}

std::string encode(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t index = 0;
    for (; index + 3 <= bytes.size(); index += 3) {
        const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index])) << 16 |
                                    static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index + 1])) << 8 |
                                    static_cast<unsigned char>(bytes[index + 2]);
        text += kAlphabet[group >> 18];
        text += kAlphabet[(group >> 12) & 0x3F];
        text += kAlphabet[(group >> 6) & 0x3F];
        text += kAlphabet[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - index;
    if (rest > 0) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index])) << 16;
        if (rest == 2) {
            group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index + 1])) << 8;
        }
        text += kAlphabet[group >> 18];
        text += kAlphabet[(group >> 12) & 0x3F];
        text += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : kPad;
        text += kPad;
    }
    return text;
}

std::string decode(std::string_view text) {
    std::string bytes;
    const auto fail = [&bytes](const std::string& message) {
        tamrelsafe::WipedString::destroy(bytes);
        throw Base64DecodeError(message);
    };
    if (text.empty()) {
        return bytes;
    }
    if (text.front() == kPad) {
        fail("Leading padding not allowed");
    }
    bytes.reserve(text.size() / kCharactersPerGroup * 3 + 2);
    int quad_position = 0;
    bool padding_started = false;
    int pads_in_a_row = 0;
    std::uint8_t carried_bits = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char character = text[index];
        if (character == kPad) {
            padding_started = true;
            ++pads_in_a_row;
            if (quad_position >= 2 && quad_position + pads_in_a_row >= kCharactersPerGroup) {
                if (index + 1 < text.size()) {
                    fail("Excess data after padding");
                }
                return bytes;
            }
            continue;
        }
        const std::uint8_t value = kDecodingTable[static_cast<unsigned char>(character)];
        if (value == kNotBase64) {
            fail("Only base64 data is allowed");
        }
        if (padding_started) {
            fail("Discontinuous padding not allowed");
        }
        pads_in_a_row = 0;
        switch (quad_position) {
            case 0:
                carried_bits = value;
                break;
            case 1:
                bytes += static_cast<char>((carried_bits << 2) | (value >> 4));
                carried_bits = value & 0x0F;
                break;
            case 2:
                bytes += static_cast<char>((carried_bits << 4) | (value >> 2));
                carried_bits = value & 0x03;
                break;
            default:
                bytes += static_cast<char>((carried_bits << 6) | value);
                break;
        }
        quad_position = (quad_position + 1) % kCharactersPerGroup;
    }
    if (quad_position == 1) {
        fail(length_error_message(bytes.size()));
    }
    if (quad_position != 0) {
        fail("Incorrect padding");
    }
    return bytes;
}

}  // namespace tamrel_base_64

namespace tamrelsafe {

std::string to_hex(std::string_view bytes) {
    std::string text(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    text.pop_back();
    return text;
}

std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes(text.size() / 2, '\0');
    std::size_t decoded = 0;
    const char* end = nullptr;
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                       &decoded, &end) != 0 ||
        end != text.data() + text.size() || decoded != bytes.size()) {
        return std::nullopt;
    }
    return bytes;
}

std::string to_base64(std::string_view bytes) {
    constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      kVariant);
    text.pop_back();
    return text;
}

}  // namespace tamrelsafe
