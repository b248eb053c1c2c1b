#include "base64.hpp"
#include "base64_encoders.hpp"

#include "wiped_string.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#define TAMREL_BASE64_SSSE3 1
#else
#define TAMREL_BASE64_SSSE3 0
#endif

namespace tamrel_base_64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kPad = '=';
constexpr std::uint8_t kNotBase64 = 0xFF;
constexpr std::size_t kCharactersPerGroup = 4;
constexpr std::size_t kBytesPerGroup = 3;

using DecodingTable = std::array<std::uint8_t, 256>;

constexpr DecodingTable make_decoding_table(std::string_view alphabet) {
    DecodingTable table{};
    table.fill(kNotBase64);
    for (std::size_t value = 0; value < alphabet.size(); ++value) {
        table[static_cast<unsigned char>(alphabet[value])] = static_cast<std::uint8_t>(value);
    }
    return table;
}

constexpr DecodingTable kDecodingTable = make_decoding_table(kAlphabet);
constexpr DecodingTable kUrlDecodingTable = make_decoding_table(kUrlAlphabet);

// GCC vectorizes loops at -O3 only unless asked; clang does at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#define TAMREL_VECTORIZE [[gnu::optimize("tree-vectorize")]]
#else
#define TAMREL_VECTORIZE
#endif

// Turns six-bit values into their characters in place, without a table or a branch that depends
// on a value, so that key material takes the same time whatever its bytes. A plain loop over
// bytes, which the compiler turns into vector instructions.
TAMREL_VECTORIZE void map_to_characters(unsigned char* values, std::size_t count, bool url) {
    const int before_first_symbol = url ? 13 : 15;
    const int after_first_symbol = url ? 49 : 3;
    for (std::size_t index = 0; index < count; ++index) {
        const int value = values[index];
        // (bound - value) >> 8 is all ones when value is above bound, else zero.
        int character = value + 'A';
        character += (25 - value) >> 8 & 6;                    // 'a'..'z'
        character -= (51 - value) >> 8 & 75;                   // '0'..'9'
        character -= (61 - value) >> 8 & before_first_symbol;  // '+' or '-'
        character += (62 - value) >> 8 & after_first_symbol;   // '/' or '_'
        values[index] = static_cast<unsigned char>(character);
    }
}

// Writes the characters of `size` bytes to `output`; the padding is already there.
void encode_scalar(const unsigned char* input, std::size_t size, unsigned char* output, bool url) {
    const std::size_t whole_groups = size / kBytesPerGroup;
    const std::size_t tail = size % kBytesPerGroup;
    // First the six-bit values, then their characters.
    unsigned char* values = output;
    for (std::size_t group = 0; group < whole_groups; ++group) {
        const std::uint32_t value = std::uint32_t{input[0]} << 16 | std::uint32_t{input[1]} << 8 | input[2];
        output[0] = static_cast<unsigned char>(value >> 18);
        output[1] = static_cast<unsigned char>(value >> 12 & 0x3FU);
        output[2] = static_cast<unsigned char>(value >> 6 & 0x3FU);
        output[3] = static_cast<unsigned char>(value & 0x3FU);
        input += kBytesPerGroup;
        output += kCharactersPerGroup;
    }
    if (tail != 0) {
        const std::uint32_t value = std::uint32_t{input[0]} << 16 | (tail == 2 ? std::uint32_t{input[1]} << 8 : 0U);
        output[0] = static_cast<unsigned char>(value >> 18);
        output[1] = static_cast<unsigned char>(value >> 12 & 0x3FU);
        if (tail == 2) {
            output[2] = static_cast<unsigned char>(value >> 6 & 0x3FU);
        }
    }
    map_to_characters(values, whole_groups * kCharactersPerGroup + (tail == 0 ? 0 : tail + 1), url);
}

#if TAMREL_BASE64_SSSE3
constexpr std::size_t kBytesPerBlock = 12;
constexpr std::size_t kBytesLoaded = 16;

// Encodes twelve bytes at a time into sixteen characters, as long as sixteen bytes can be read;
// returns how many bytes it took (a multiple of twelve, so the rest starts on a group). The
// same steps as map_to_characters, sixteen characters at once, with no table in memory.
[[gnu::target("ssse3")]] std::size_t encode_blocks_ssse3(const unsigned char* input, std::size_t size,
                                                         unsigned char* output, bool url) {
    // Each 32-bit lane gets the bytes of one group as b1 b0 b2 b1 (little-endian): its two
    // 16-bit halves then hold the bits of characters 0-1 and 2-3.
    const __m128i group_bytes = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // Characters 0 and 2 are moved down by mulhi (x * 2^-10, x * 2^-6), 1 and 3 up by mullo.
    const __m128i high_bits = _mm_set1_epi32(0x0FC0FC00);
    const __m128i high_shifts = _mm_set1_epi32(0x04000040);
    const __m128i low_bits = _mm_set1_epi32(0x003F03F0);
    const __m128i low_shifts = _mm_set1_epi32(0x01000010);
    const __m128i before_first_symbol = _mm_set1_epi8(static_cast<char>(url ? 13 : 15));
    const __m128i after_first_symbol = _mm_set1_epi8(static_cast<char>(url ? 49 : 3));
    const auto above = [](__m128i values, char bound, __m128i amount) {
        return _mm_and_si128(_mm_cmpgt_epi8(values, _mm_set1_epi8(bound)), amount);
    };
    std::size_t done = 0;
    for (; done + kBytesLoaded <= size; done += kBytesPerBlock) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + done));
        block = _mm_shuffle_epi8(block, group_bytes);
        const __m128i values = _mm_or_si128(_mm_mulhi_epu16(_mm_and_si128(block, high_bits), high_shifts),
                                            _mm_mullo_epi16(_mm_and_si128(block, low_bits), low_shifts));
        __m128i characters = _mm_add_epi8(values, _mm_set1_epi8('A'));
        characters = _mm_add_epi8(characters, above(values, 25, _mm_set1_epi8(6)));
        characters = _mm_sub_epi8(characters, above(values, 51, _mm_set1_epi8(75)));
        characters = _mm_sub_epi8(characters, above(values, 61, before_first_symbol));
        characters = _mm_add_epi8(characters, above(values, 62, after_first_symbol));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output), characters);
        output += kBytesLoaded;
    }
    return done;
}
#endif

int sodium_variant(Variant variant) {
    return variant == Variant::standard ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

std::string length_error_message(std::size_t bytes_decoded) {
    return "Invalid base64-encoded string: number of data characters (" + std::to_string(bytes_decoded / 3 * 4 + 1) +
           ") cannot be 1 more than a multiple of 4";
}

}  // namespace

Base64DecodeError::Base64DecodeError(const std::string& message) : std::runtime_error(message) {}

bool runs_here(Encoder encoder) {
    switch (encoder) {
        case Encoder::scalar:
            return true;
        case Encoder::ssse3: {
#if TAMREL_BASE64_SSSE3
            // encode may run in another file's static initialisation, before the processor's
            // features are read at start-up: they are read here first.
            static const bool has_ssse3 = [] {
                __builtin_cpu_init();
                return __builtin_cpu_supports("ssse3") != 0;
            }();
            return has_ssse3;
#else
            return false;
#endif
        }
    }
    return false;
}

std::size_t encoded_size(std::size_t byte_count, Variant variant) {
    const std::size_t whole_groups = byte_count / kBytesPerGroup;
    const std::size_t tail = byte_count % kBytesPerGroup;
    if (tail == 0) {
        return whole_groups * kCharactersPerGroup;
    }
    return whole_groups * kCharactersPerGroup + (variant == Variant::url_unpadded ? tail + 1 : kCharactersPerGroup);
}

void encode_append_with(Encoder encoder, std::string& text, std::string_view bytes, Variant variant) {
    const bool url = variant == Variant::url_unpadded;
    const std::size_t start = text.size();
    text.resize(start + encoded_size(bytes.size(), variant), kPad);
    const auto* input = reinterpret_cast<const unsigned char*>(bytes.data());
    auto* output = reinterpret_cast<unsigned char*>(text.data()) + start;
    std::size_t done = 0;
#if TAMREL_BASE64_SSSE3
    if (encoder == Encoder::ssse3) {
        done = encode_blocks_ssse3(input, bytes.size(), output, url);
    }
#else
    (void)encoder;
#endif
    encode_scalar(input + done, bytes.size() - done, output + done / kBytesPerGroup * kCharactersPerGroup, url);
}

void encode_append(std::string& text, std::string_view bytes, Variant variant) {
    encode_append_with(runs_here(Encoder::ssse3) ? Encoder::ssse3 : Encoder::scalar, text, bytes, variant);
}

std::string encode(std::string_view bytes, Variant variant) {
    std::string text;
    encode_append(text, bytes, variant);
    return text;
}

std::string decode(std::string_view text) {
    std::string bytes;
    const auto fail = [&bytes](const std::string& message) {
        tamrelsafe::wipe(bytes);
        throw Base64DecodeError(message);
    };
    if (text.empty()) {
        return bytes;
    }
    if (text.front() == kPad) {
        fail("Leading padding not allowed");
    }
    bytes.reserve(text.size() / kCharactersPerGroup * kBytesPerGroup + 2);
    // The bulk of a long text, whole groups of four data characters, is decoded a group at a
    // time; the loop below takes over at the first group holding padding or another byte.
    std::size_t index = 0;
    std::size_t written = 0;
    bytes.resize(text.size() / kCharactersPerGroup * kBytesPerGroup);
    const auto* characters = reinterpret_cast<const unsigned char*>(text.data());
    for (; index + kCharactersPerGroup <= text.size(); index += kCharactersPerGroup) {
        const std::uint32_t first = kDecodingTable[characters[index]];
        const std::uint32_t second = kDecodingTable[characters[index + 1]];
        const std::uint32_t third = kDecodingTable[characters[index + 2]];
        const std::uint32_t fourth = kDecodingTable[characters[index + 3]];
        if (((first | second | third | fourth) & 0xC0U) != 0) {
            break;  // kNotBase64 (padding among them) has the top bits set, a value never does
        }
        const std::uint32_t group = first << 18 | second << 12 | third << 6 | fourth;
        bytes[written] = static_cast<char>(group >> 16);
        bytes[written + 1] = static_cast<char>(group >> 8);
        bytes[written + 2] = static_cast<char>(group);
        written += kBytesPerGroup;
    }
    bytes.resize(written);
    std::size_t quad_position = 0;
    bool padding_started = false;
    std::size_t pads_in_a_row = 0;
    std::uint8_t carried_bits = 0;
    for (; index < text.size(); ++index) {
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

bool is_canonical(std::string_view text, Variant variant) {
    std::size_t data_characters = text.size();
    if (variant == Variant::standard) {
        if (text.size() % kCharactersPerGroup != 0) {
            return false;
        }
        const std::size_t pads = text.size() - (text.find_last_not_of(kPad) + 1);
        data_characters -= pads;
        if (pads > 2) {
            return false;
        }
    } else if (text.size() % kCharactersPerGroup == 1) {
        return false;
    }
    const DecodingTable& table = variant == Variant::standard ? kDecodingTable : kUrlDecodingTable;
    const std::string_view data = text.substr(0, data_characters);
    if (!std::all_of(data.begin(), data.end(),
                     [&table](char character) { return table[static_cast<unsigned char>(character)] != kNotBase64; })) {
        return false;
    }
    // The last character of a short group carries bits past the end of the bytes: they are zero.
    switch (data_characters % kCharactersPerGroup) {
        case 2:
            return (table[static_cast<unsigned char>(data.back())] & 0x0F) == 0;
        case 3:
            return (table[static_cast<unsigned char>(data.back())] & 0x03) == 0;
        default:
            return true;
    }
}

std::optional<std::string> decode_canonical(std::string_view text, Variant variant) {
    // The text may carry key material: every temporary copy is wiped, and the decoded bytes too
    // unless they are handed to the caller.
    std::string decoded(text.size() / kCharactersPerGroup * kBytesPerGroup + kBytesPerGroup, '\0');
    std::size_t decoded_size = 0;
    const bool decodes =
        sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text.data(), text.size(),
                          nullptr, &decoded_size, nullptr, sodium_variant(variant)) == 0;
    decoded.resize(decodes ? decoded_size : 0);
    std::string encoded_again = decodes ? encode(decoded, variant) : std::string();
    const tamrelsafe::ScopedWipe wipe_encoded(encoded_again);
    if (!decodes || encoded_again != text) {
        tamrelsafe::wipe(decoded);
        return std::nullopt;
    }
    return decoded;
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

}  // namespace tamrelsafe
