// Helpers shared by the passkey and autofill use records: hidden entry names and the
// writer of their fixed-shape JSON objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

namespace tamrel_passkey {

inline constexpr std::size_t kNameDigestBytes = 16;
inline constexpr std::size_t kNameDigitCount = 2 * kNameDigestBytes;
inline constexpr std::size_t kFieldLengthBytes = sizeof(std::uint64_t);

// A field's length as it precedes the field in a digest input: 8 bytes little-endian.
[[nodiscard]] std::array<char, kFieldLengthBytes> field_length(std::size_t length);

// The digest behind a hidden record name: unkeyed 16-byte BLAKE2b over a versioned
// label followed by length-prefixed fields, fed piece by piece.
class RecordNameDigest {
public:
    // Ensures libsodium first.
    explicit RecordNameDigest(std::string_view label);
    void add_field(std::string_view field);
    // The prefix followed by the digest's lower-case hex digits. Ends the digest.
    [[nodiscard]] std::string name(std::string_view prefix);
    // Whether `name` is that text, compared without building it. Ends the digest.
    [[nodiscard]] bool names(std::string_view prefix, std::string_view name);

    ~RecordNameDigest();

private:
    // The input is gathered and hashed in one call (most are a few fields); a longer one goes
    // on through the hash state. What was gathered is wiped once hashed.
    static constexpr std::size_t kGatheredBytes = 512;

    void add(std::string_view bytes);
    [[nodiscard]] std::array<unsigned char, kNameDigestBytes> digest();
    [[nodiscard]] std::array<char, kNameDigitCount + 1> digits();  // NUL-terminated

    std::array<unsigned char, kGatheredBytes> gathered_;
    std::size_t gathered_bytes_ = 0;
    bool streaming_ = false;
    crypto_generichash_state state_;
};

// Writes one JSON object member by member, exactly as the JSON codec dumps it. The
// caller gives the members in ascending byte order of their keys.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) {}
    void string(std::string_view key, std::string_view value);
    void integer(std::string_view key, int value);
    // The next member's key, for a value the caller appends itself.
    void key(std::string_view key);
    void close();

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace tamrel_passkey
