#include "passkey/record_support.hpp"

#include "json.hpp"
#include "passkey/passkey.hpp"

namespace tamrel_passkey {

std::array<char, kFieldLengthBytes> field_length(std::size_t length) {
    std::array<char, kFieldLengthBytes> bytes{};
    std::uint64_t value = length;
    for (char& byte : bytes) {
        byte = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    return bytes;
}

RecordNameDigest::RecordNameDigest(std::string_view label) {
    ensure_sodium();
    crypto_generichash_init(&state_, nullptr, 0, kNameDigestBytes);
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(label.data()), label.size());
}

void RecordNameDigest::add_field(std::string_view field) {
    const std::array<char, kFieldLengthBytes> length = field_length(field.size());
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(length.data()), length.size());
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(field.data()), field.size());
}

std::array<char, kNameDigitCount + 1> RecordNameDigest::digits() {
    std::array<unsigned char, kNameDigestBytes> digest{};
    crypto_generichash_final(&state_, digest.data(), digest.size());
    std::array<char, kNameDigitCount + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    return hex;
}

std::string RecordNameDigest::name(std::string_view prefix) {
    const std::array<char, kNameDigitCount + 1> hex = digits();
    std::string text;
    text.reserve(prefix.size() + kNameDigitCount);
    text.append(prefix).append(hex.data(), kNameDigitCount);
    return text;
}

bool RecordNameDigest::names(std::string_view prefix, std::string_view name) {
    const std::array<char, kNameDigitCount + 1> hex = digits();
    return name.size() == prefix.size() + kNameDigitCount && name.starts_with(prefix) &&
           name.substr(prefix.size()) == std::string_view(hex.data(), kNameDigitCount);
}

void ObjectWriter::key(std::string_view key) {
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
