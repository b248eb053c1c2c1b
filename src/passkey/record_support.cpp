/*
 * Derives the hex names of hidden records and writes their JSON objects. RecordNameDigest puts the
 * label and the length-prefixed fields into a 512-byte buffer and hashes it in one call at the
 * end. It moves to libsodium's streaming BLAKE2b state only when a piece would not fit. name or
 * names then ends it. ObjectWriter appends members to the caller's string, opening the brace with
 * the first key, and close ends the object.
 */
#include "passkey/record_support.hpp"

#include <algorithm>

#include "json.hpp"
#include "passkey/passkey.hpp"

namespace tamrel_passkey {

std::array<char, kFieldLengthBytes> field_length(std::size_t length) {
    std::array<char, kFieldLengthBytes> bytes{};
    // The length is widened to 64 bits so that eight 8-bit shifts stay defined even where size_t
    // is narrower. For example, 300 gives 2C 01 00 00 00 00 00 00.
    std::uint64_t value = length;
    for (char& byte : bytes) {
        byte = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    return bytes;
}

RecordNameDigest::RecordNameDigest(std::string_view label) {
    ensure_sodium();
    add(label);
}

// Only the filled part of the buffer is wiped. After a switch to streaming, it still holds the
// first pieces.
RecordNameDigest::~RecordNameDigest() { sodium_memzero(gathered_.data(), gathered_bytes_); }

void RecordNameDigest::add(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // Once streaming has begun, later pieces never go back to the buffer, even small ones.
    if (!streaming_ && bytes.size() <= gathered_.size() - gathered_bytes_) {
        std::copy(data, data + bytes.size(), gathered_.data() + gathered_bytes_);
        gathered_bytes_ += bytes.size();
        return;
    }
    if (!streaming_) {
        // The unkeyed 16-byte state is fed what was gathered before the new piece, so the input
        // order is kept.
        crypto_generichash_init(&state_, nullptr, 0, kNameDigestBytes);
        crypto_generichash_update(&state_, gathered_.data(), gathered_bytes_);
        streaming_ = true;
    }
    crypto_generichash_update(&state_, data, bytes.size());
}

void RecordNameDigest::add_field(std::string_view field) {
    // Putting the length before each field keeps field boundaries apart. Fields "ab","c" and
    // "a","bc" hash differently.
    const std::array<char, kFieldLengthBytes> length = field_length(field.size());
    add(std::string_view(length.data(), length.size()));
    add(field);
}

std::array<unsigned char, kNameDigestBytes> RecordNameDigest::digest() {
    std::array<unsigned char, kNameDigestBytes> digest{};
    if (streaming_) {
        crypto_generichash_final(&state_, digest.data(), digest.size());
    } else {
        crypto_generichash(digest.data(), digest.size(), gathered_.data(), gathered_bytes_, nullptr, 0);
    }
    return digest;
}

std::array<char, kNameDigitCount + 1> RecordNameDigest::digits() {
    const std::array<unsigned char, kNameDigestBytes> bytes = digest();
    std::array<char, kNameDigitCount + 1> hex{};
    // The hex output has 32 lower-case digits plus a NUL, which is why the array has one extra
    // char.
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    return hex;
}

std::string RecordNameDigest::name(std::string_view prefix) {
    const std::array<char, kNameDigitCount + 1> hex = digits();
    std::string text;
    text.reserve(prefix.size() + kNameDigitCount);
    // Only the 32 digits are appended, not the NUL.
    text.append(prefix).append(hex.data(), kNameDigitCount);
    return text;
}

bool RecordNameDigest::names(std::string_view prefix, std::string_view name) {
    // The length and prefix are checked first, so a name that cannot match never costs a hash.
    // Upper-case hex digits never match.
    if (name.size() != prefix.size() + kNameDigitCount || !name.starts_with(prefix)) return false;
    // Each digit of the name against the digest's byte, without writing the digest out.
    constexpr std::string_view kHexDigits = "0123456789abcdef";
    const std::array<unsigned char, kNameDigestBytes> bytes = digest();
    const std::string_view digits = name.substr(prefix.size());
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        // The high nibble comes first. A byte 0xA5 must appear as "a5".
        if (digits[2 * index] != kHexDigits[bytes[index] >> 4] || digits[2 * index + 1] != kHexDigits[bytes[index] & 0x0F]) {
            return false;
        }
    }
    return true;
}

void ObjectWriter::key(std::string_view key) {
    // The opening brace is written with the first key, so a writer with no members needs close to
    // give "{}".
    out_ += first_ ? "{" : ", ";
    first_ = false;
    tamrel_json::append_quoted(out_, key);
    out_ += ": ";
}

void ObjectWriter::string(std::string_view key, std::string_view value) {
    this->key(key);
    tamrel_json::append_quoted(out_, value);
}

void ObjectWriter::integer(std::string_view key, int value) {
    this->key(key);
    tamrel_json::append_number(out_, value);
}

void ObjectWriter::close() { out_ += first_ ? "{}" : "}"; }

}  // namespace tamrel_passkey
