/*
 * Turns export text into key bytes without keeping any state. read_pem strips the PEM armour and
 * hands the body to decode_base64. read_pkcs8 walks the DER with DerReader: it names the key kind
 * from the AlgorithmIdentifier and, for P-256 only, descends into the ECPrivateKey to fill a
 * Pkcs8Key. Every refusal path zeroes what was already decoded through sodium_memzero before
 * returning.
 */
#include "import/key_material.hpp"

#include <algorithm>
#include <array>

#include <sodium.h>

namespace tamrel_import {

namespace {

using tamrelsafe::passkey::kPrivateKeyBytes;

constexpr int kNotBase64 = -1;

// Maps each byte to its 6-bit value or kNotBase64; both alphabets share 62 and 63, so "+" and "-"
// both give 62, and for example 'b' gives 27 and '9' gives 61.
constexpr std::array<int, 256> kBase64Values = [] {
    std::array<int, 256> values{};
    values.fill(kNotBase64);
    for (int index = 0; index < 26; ++index) {
        values['A' + index] = index;
        values['a' + index] = 26 + index;
    }
    for (int index = 0; index < 10; ++index) values['0' + index] = 52 + index;
    values['+'] = values['-'] = 62;
    values['/'] = values['_'] = 63;
    return values;
}();

// Only these four bytes count, so a form feed or vertical tab in a PEM body makes decoding fail.
bool is_pem_whitespace(char byte) { return byte == '\t' || byte == '\n' || byte == '\r' || byte == ' '; }

// Zeroed before clear() so the buffer, which the string may keep or later free, holds no key
// bytes.
void wipe_string(std::string& bytes) {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
}

// Object identifiers, as their DER content bytes.
constexpr std::string_view kRsaEncryption("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01", 9);
constexpr std::string_view kRsassaPss("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0A", 9);
constexpr std::string_view kEd25519("\x2B\x65\x70", 3);
constexpr std::string_view kEd448("\x2B\x65\x71", 3);
constexpr std::string_view kEcPublicKey("\x2A\x86\x48\xCE\x3D\x02\x01", 7);
constexpr std::string_view kPrime256v1("\x2A\x86\x48\xCE\x3D\x03\x01\x07", 8);
constexpr std::string_view kSecp384r1("\x2B\x81\x04\x00\x22", 5);
constexpr std::string_view kSecp521r1("\x2B\x81\x04\x00\x23", 5);
constexpr std::string_view kSecp256k1("\x2B\x81\x04\x00\x0A", 5);

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kObjectIdentifier = 0x06;
constexpr unsigned char kContext0 = 0xA0;
constexpr unsigned char kContext1 = 0xA1;
// A primitive context tag 1, unlike the constructed kContext1 (0xA1) that wraps the public key
// inside ECPrivateKey.
constexpr unsigned char kImplicitPublicKey = 0x81;

// The order n of the P-256 group.
constexpr std::array<unsigned char, 32> kP256Order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                                      0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// An INTEGER of one content byte with one of the given values.
bool read_small_version(DerReader& reader, unsigned char highest) {
    std::string_view version;
    // The one-byte length check refuses a version written with extra leading bytes; with `highest`
    // 1, only 0 and 1 pass.
    return reader.read(kInteger, version) && version.size() == 1 && static_cast<unsigned char>(version[0]) <= highest;
}

// The content of a BIT STRING without unused bits, after its unused-bits byte; none for
// another shape.
std::optional<std::string_view> whole_bytes_of_bit_string(std::string_view content) {
    // The first byte counts unused bits and must be 0; content of "\x00" alone holds no bytes and
    // is refused as well.
    if (content.size() < 2 || content[0] != 0) return std::nullopt;
    return content.substr(1);
}

// The key kind an AlgorithmIdentifier names; p256 only when its curve is prime256v1.
KeyKind kind_of_algorithm(std::string_view algorithm) {
    DerReader reader(algorithm);
    std::string_view identifier;
    if (algorithm.empty() || !reader.read(kObjectIdentifier, identifier)) return KeyKind::unreadable;
    if (identifier == kRsaEncryption || identifier == kRsassaPss) return KeyKind::rsa;
    if (identifier == kEd25519) return KeyKind::ed25519;
    if (identifier == kEd448) return KeyKind::ed448;
    if (identifier != kEcPublicKey) return KeyKind::other_algorithm;
    std::string_view curve;
    // With no parameters, or parameters that are not a named curve OID, the key is other_curve
    // rather than unreadable.
    if (reader.position == reader.size || !reader.read(kObjectIdentifier, curve)) return KeyKind::other_curve;
    // Bytes after the curve OID make the whole identifier unreadable.
    if (reader.position != reader.size) return KeyKind::unreadable;
    if (curve == kPrime256v1) return KeyKind::p256;
    if (curve == kSecp384r1) return KeyKind::p384;
    if (curve == kSecp521r1) return KeyKind::p521;
    if (curve == kSecp256k1) return KeyKind::secp256k1;
    return KeyKind::other_curve;
}

// The ECPrivateKey (RFC 5915) inside the privateKey OCTET STRING of a P-256 key; fills `key`
// and, when it carries one, `public_key`.
bool read_ec_private_key(std::string_view octets, Pkcs8Key& out) {
    DerReader outer(octets);
    std::string_view content;
    if (!outer.read(kSequence, content) || outer.position != outer.size || content.empty()) return false;
    DerReader reader(content);
    std::string_view version;
    std::string_view scalar;
    // The version must be exactly the single byte 1.
    if (!reader.read(kInteger, version) || version != std::string_view("\x01", 1)) return false;
    if (!reader.read(kOctetString, scalar) || scalar.empty()) return false;
    std::string_view parameters;
    // Curve parameters are optional, but when present they must name prime256v1.
    if (reader.read(kContext0, parameters)) {
        DerReader inner(parameters);
        std::string_view curve;
        if (!inner.read(kObjectIdentifier, curve) || inner.position != inner.size || curve != kPrime256v1) return false;
    }
    std::string_view public_key;
    if (reader.read(kContext1, public_key)) {
        DerReader inner(public_key);
        std::string_view bits;
        if (!inner.read(kBitString, bits) || inner.position != inner.size) return false;
        const std::optional<std::string_view> point = whole_bytes_of_bit_string(bits);
        if (!point) return false;
        out.public_key.assign(*point);
    }
    // Any field left over after the optional ones refuses the key.
    if (reader.position != reader.size) return false;
    // A scalar longer than 32 bytes may only carry leading zeros, so 00 followed by 32 bytes
    // becomes those 32; a 31-byte scalar gets one zero byte in front. Its range is not checked
    // here; is_p256_scalar does that.
    while (scalar.size() > kPrivateKeyBytes) {
        if (scalar[0] != 0) return false;
        scalar.remove_prefix(1);
    }
    out.key.assign(kPrivateKeyBytes - scalar.size(), '\0');
    out.key.append(scalar);
    return true;
}

// The P-256 path after the AlgorithmIdentifier: privateKey, then optionally attributes [0]
// and publicKey [1], then the end of the structure.
bool read_p256_key(DerReader& reader, Pkcs8Key& out) {
    std::string_view private_key;
    if (!reader.read(kOctetString, private_key)) return false;
    std::string_view attributes;
    std::string_view outer_public_key;
    (void)reader.read(kContext0, attributes);
    const bool has_outer_public_key = reader.read(kImplicitPublicKey, outer_public_key);
    // The optional fields must come in this order, and nothing may follow them.
    if (reader.position != reader.size) return false;
    if (!read_ec_private_key(private_key, out)) return false;
    // The point inside ECPrivateKey wins; an outer key with unused bits is dropped without failing
    // the read.
    if (out.public_key.empty() && has_outer_public_key) {
        if (const std::optional<std::string_view> point = whole_bytes_of_bit_string(outer_public_key)) {
            out.public_key.assign(*point);
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text, bool allow_whitespace) {
    std::string bytes;
    // The reserve is at least the largest output, 3 bytes per 4 characters plus 2, so the string
    // never reallocates and leaves an unwiped copy behind.
    bytes.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t group = 0;
    int group_characters = 0;
    int padding = 0;
    const auto refuse = [&bytes]() -> std::optional<std::string> {
        wipe_string(bytes);
        return std::nullopt;
    };
    for (const char character : text) {
        // "=" is counted wherever it stands; any data character after it is refused below.
        if (character == '=') {
            ++padding;
            continue;
        }
        if (allow_whitespace && is_pem_whitespace(character)) continue;
        const int value = kBase64Values[static_cast<unsigned char>(character)];
        if (value == kNotBase64 || padding > 0) return refuse();
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++group_characters == 4) {
            bytes.push_back(static_cast<char>(group >> 16));
            bytes.push_back(static_cast<char>(group >> 8));
            bytes.push_back(static_cast<char>(group));
            group = 0;
            group_characters = 0;
        }
    }
    // Examples: "QQ" gives 2 characters and one byte; "QQ=" fails because (1 + 2) % 4 is 3; "QQ=="
    // passes; a lone character carries only 6 bits and is refused.
    if (group_characters == 1 || padding > 2 || (padding > 0 && (padding + group_characters) % 4 != 0)) {
        return refuse();
    }
    // Two characters hold 12 bits and three hold 18; the low 4 or 2 leftover bits are dropped
    // unchecked.
    if (group_characters == 2) bytes.push_back(static_cast<char>(group >> 4));
    if (group_characters == 3) {
        bytes.push_back(static_cast<char>(group >> 10));
        bytes.push_back(static_cast<char>(group >> 2));
    }
    // The group still holds the last decoded bits.
    sodium_memzero(&group, sizeof group);
    return bytes;
}

std::optional<std::string> read_pem(std::string_view text, std::string_view label) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    while (!text.empty() && is_pem_whitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_pem_whitespace(text.back())) text.remove_suffix(1);
    // The size check keeps the body length below from going negative when the markers overlap.
    if (text.size() < begin.size() + end.size() || !text.starts_with(begin) || !text.ends_with(end)) {
        return std::nullopt;
    }
    const std::string_view body = text.substr(begin.size(), text.size() - begin.size() - end.size());
    // This refuses header lines such as "Proc-Type:" before decoding.
    if (body.find_first_of("-:") != std::string_view::npos) return std::nullopt;
    return decode_base64(body, true);
}

DerReader::DerReader(std::string_view bytes)
    : size(bytes.size()), data(reinterpret_cast<const unsigned char*>(bytes.data())) {}

bool DerReader::read(unsigned char tag, std::string_view& value) {
    // Nothing is assigned until the element is known to fit, so a refusal leaves `position` and
    // `value` as they were.
    if (position >= size || data[position] != tag) return false;
    std::uint64_t at = position + 1;
    if (at >= size) return false;
    std::uint64_t length = data[at++];
    // For example, 30 81 90 gives one length byte and a length of 144; 0x80 (indefinite length)
    // and more than 3 length bytes are refused, so lengths stay below 2^24.
    if (length >= 0x80) {
        const std::uint64_t length_bytes = length - 0x80;
        if (length_bytes < 1 || length_bytes > 3 || size - at < length_bytes) return false;
        length = 0;
        for (std::uint64_t index = 0; index < length_bytes; ++index) length = (length << 8) | data[at++];
    }
    // The bound is compared as `size - at` so that adding a large length cannot overflow.
    if (size - at < length) return false;
    value = std::string_view(reinterpret_cast<const char*>(data + at), length);
    position = at + length;
    return true;
}

// The key bytes are wiped on every destruction, not only on refusal.
Pkcs8Key::~Pkcs8Key() { clear(); }

void Pkcs8Key::clear() {
    wipe_string(key);
    wipe_string(public_key);
}

void read_pkcs8(std::string_view der, Pkcs8Key& out) {
    // Set first, so every early return leaves the kind unreadable and both fields empty.
    out.kind = KeyKind::unreadable;
    out.clear();
    DerReader outer(der);
    std::string_view structure;
    if (!outer.read(kSequence, structure) || outer.position != outer.size) return;
    DerReader reader(structure);
    std::string_view algorithm;
    if (!read_small_version(reader, 1) || !reader.read(kSequence, algorithm)) return;
    const KeyKind kind = kind_of_algorithm(algorithm);
    // Kinds other than P-256 are reported without reading the rest of the structure.
    if (kind != KeyKind::p256) {
        out.kind = kind;
        return;
    }
    if (!read_p256_key(reader, out)) {
        // A failed read may already have filled public_key, so it is wiped here.
        out.clear();
        return;
    }
    out.kind = KeyKind::p256;
}

bool is_p256_scalar(std::string_view bytes) {
    if (bytes.size() != kP256Order.size()) return false;
    // Compared without branching on the key's bytes: below the order, and not zero.
    unsigned int below = 0;
    unsigned int decided = 0;
    unsigned int any_set = 0;
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        const unsigned int byte = static_cast<unsigned char>(bytes[index]);
        const unsigned int order_byte = kP256Order[index];
        // Unsigned subtraction wraps when byte < order_byte, which sets bit 8: 0x10 - 0x20 is
        // 0xFFFFFFF0, giving 1.
        const unsigned int less = (byte - order_byte) >> 8 & 1;     // byte < order_byte
        const unsigned int greater = (order_byte - byte) >> 8 & 1;  // byte > order_byte
        // Only the first differing byte decides the result, because `decided` masks every later
        // byte; when the bytes equal n, below stays 0 and the result is false.
        below |= less & ~decided;
        decided |= less | greater;
        // `any_set` stays 0 only for an all-zero scalar, which this excludes.
        any_set |= byte;
    }
    return (below & 1) != 0 && any_set != 0;
}

}  // namespace tamrel_import
