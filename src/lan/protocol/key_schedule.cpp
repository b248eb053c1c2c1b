/*
 * Derives the LAN protocol's keys and identifiers with libsodium BLAKE2b: labelled subkeys from a
 * passphrase key or cluster secret, X25519 device key pairs, device ids and digit fingerprints of
 * public keys, and keyed digests over a database's log lines. The hashing and key functions first
 * call ensure_sodium_initialized, which runs sodium_init once and throws on failure.
 * LogDigestState streams log lines into one keyed BLAKE2b state that log_digest and log_id_digest
 * fill and finish. sanitize_text stands apart: it reduces text to printable, well-formed UTF-8
 * within a byte limit.
 */
#include "lan/protocol/key_schedule.hpp"

#include "lan/protocol/crypto_support.hpp"

#include "base64.hpp"
#include "database.hpp"
#include "errors.hpp"
#include "keys.hpp"
#include "time_value.hpp"
#include "wiped_string.hpp"

#include <sodium.h>

#include <charconv>
#include <cstdio>

namespace tamrel_lan {
namespace {

using support::as_bytes;
using support::WipedHashState;

constexpr std::string_view kDeviceIdPrefix = "TamrelSafe LAN device id";
constexpr std::string_view kFingerprintPrefix = "TamrelSafe LAN fingerprint";
constexpr std::size_t kFingerprintHashBytes = 64;
constexpr std::size_t kFingerprintGroups = 6;
constexpr std::size_t kFingerprintGroupBytes = 5;

// Unkeyed BLAKE2b of prefix || key bytes into `out`.
void prefixed_hash(unsigned char* out, std::size_t output_bytes, std::string_view prefix, std::string_view key) {
    WipedHashState hash;
    // A null key of length 0 makes this plain BLAKE2b, with the prefix keeping device ids apart
    // from fingerprints of the same key.
    crypto_generichash_blake2b_init(&hash.value, nullptr, 0, output_bytes);
    crypto_generichash_blake2b_update(&hash.value, as_bytes(prefix), prefix.size());
    crypto_generichash_blake2b_update(&hash.value, as_bytes(key), key.size());
    crypto_generichash_blake2b_final(&hash.value, out, output_bytes);
}

}  // namespace

void ensure_sodium_initialized() {
    // A function-local static, so sodium_init runs once even across threads and a failed result is
    // kept: every later call throws too.
    static const int result = sodium_init();
    if (result < 0) {
        throw tamrel_enc::InitializationError();
    }
}

std::string keyed_hash(std::size_t output_bytes, std::string_view key, std::string_view message) {
    ensure_sodium_initialized();
    // BLAKE2b itself takes any output of 1 to 64 bytes (libsodium's BYTES_MIN is only advice).
    if (output_bytes < 1 || output_bytes > crypto_generichash_blake2b_BYTES_MAX ||
        key.size() > crypto_generichash_blake2b_KEYBYTES_MAX) {
        throw tamrel_enc::InvalidKeyError();
    }
    std::string out(output_bytes, '\0');
    if (crypto_generichash_blake2b(reinterpret_cast<unsigned char*>(out.data()), output_bytes, as_bytes(message),
                                   message.size(), key.empty() ? nullptr : as_bytes(key), key.size()) != 0) {
        throw tamrel_enc::InvalidKeyError();
    }
    return out;
}

Secret subkey(std::string_view key, std::string_view label) {
    ensure_sodium_initialized();
    // Unlike keyed_hash, an empty or short key is refused; the key must lie within libsodium's
    // BLAKE2b key bounds.
    if (key.size() < crypto_generichash_blake2b_KEYBYTES_MIN || key.size() > crypto_generichash_blake2b_KEYBYTES_MAX) {
        throw tamrel_enc::InvalidKeyError();
    }
    Secret out(kSubkeyBytes);
    // The key is the BLAKE2b key and the label is the message, so each label yields a separate
    // kSubkeyBytes key from the same input.
    crypto_generichash_blake2b(out.bytes(), kSubkeyBytes, as_bytes(label), label.size(), as_bytes(key), key.size());
    return out;
}

PassphraseKeys PassphraseKeys::derive(std::string_view key_bytes) {
    PassphraseKeys keys;
    // Each field comes from its own label; changing a label string changes that key for every
    // device deriving it.
    keys.passphrase = subkey(key_bytes, "TamrelSafe LAN 2 passphrase");
    keys.pairing = subkey(key_bytes, "TamrelSafe LAN 2 pairing");
    keys.log = subkey(key_bytes, "TamrelSafe LAN 1 log");
    return keys;
}

PassphraseKeys PassphraseKeys::derive(const tamrel_enc::Key& key) { return derive(std::string_view(key.key)); }

ClusterKeys ClusterKeys::derive(std::string_view cluster_secret) {
    ClusterKeys keys;
    keys.beacon = subkey(cluster_secret, "TamrelSafe LAN 2 beacon");
    keys.tag = subkey(cluster_secret, "TamrelSafe LAN 2 tag");
    keys.digest = subkey(cluster_secret, "TamrelSafe LAN 2 digest");
    return keys;
}

DeviceKey new_device_key() {
    ensure_sodium_initialized();
    DeviceKey key{Secret(kX25519KeyBytes), std::string(kX25519KeyBytes, '\0')};
    // crypto_box_keypair produces an X25519 pair, which is why public_key below can recompute the
    // public half with crypto_scalarmult_base.
    crypto_box_keypair(reinterpret_cast<unsigned char*>(key.public_key.data()), key.private_key.bytes());
    return key;
}

std::string public_key(std::string_view private_key) {
    ensure_sodium_initialized();
    if (private_key.size() != kX25519KeyBytes) {
        // A private key of the wrong length yields an empty string rather than an exception.
        return {};
    }
    std::string out(kX25519KeyBytes, '\0');
    crypto_scalarmult_base(reinterpret_cast<unsigned char*>(out.data()), as_bytes(private_key));
    return out;
}

std::string device_id(std::string_view public_key) {
    ensure_sodium_initialized();
    std::string out(kDeviceIdBytes, '\0');
    prefixed_hash(reinterpret_cast<unsigned char*>(out.data()), kDeviceIdBytes, kDeviceIdPrefix, public_key);
    return out;
}

std::string fingerprint(std::string_view public_key) {
    ensure_sodium_initialized();
    Secret hash(kFingerprintHashBytes);
    prefixed_hash(hash.bytes(), kFingerprintHashBytes, kFingerprintPrefix, public_key);
    std::string text;
    text.reserve(kFingerprintCharacters);
    // Each of six groups reads five hash bytes as a big-endian 40-bit number and keeps its last
    // five decimal digits. Example: bytes 00 00 00 01 00 give 256, written "00256"; six groups
    // joined by single spaces make 35 characters from hash bytes 0 to 29.
    for (std::size_t group = 0; group < kFingerprintGroups; ++group) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < kFingerprintGroupBytes; ++i) {
            value = (value << 8) | hash.bytes()[group * kFingerprintGroupBytes + i];
        }
        char digits[8];
        // The value is below 100000, so five digits and the terminator fit in digits.
        std::snprintf(digits, sizeof digits, "%05u", static_cast<unsigned>(value % 100000));
        if (group > 0) {
            text.push_back(' ');
        }
        text += digits;
    }
    return text;
}

namespace {

std::string log_digest_of(LogDigestKind kind, std::string_view key, const tamrel_data::Database& database) {
    // Lines are added in database order, so the same lines in another order give another digest.
    LogDigestState state(kind, key);
    for (const auto& line : database.log) {
        state.add(line);
    }
    return state.digest();
}

}  // namespace

std::string log_digest(std::string_view key, const tamrel_data::Database& database) {
    return log_digest_of(LogDigestKind::content, key, database);
}

std::string log_id_digest(std::string_view key, const tamrel_data::Database& database) {
    return log_digest_of(LogDigestKind::ids, key, database);
}

LogDigestState::LogDigestState(LogDigestKind kind, std::string_view key) : kind_(kind) {
    ensure_sodium_initialized();
    // Only a key of exactly kLogDigestKeyBytes is accepted.
    if (key.size() != kLogDigestKeyBytes) {
        throw tamrel_enc::InvalidKeyError();
    }
    crypto_generichash_blake2b_init(&state_, as_bytes(key), key.size(), kLogDigestBytes);
}

LogDigestState::~LogDigestState() { sodium_memzero(&state_, sizeof state_); }

// The content digest takes each line's text without its parent id (wiped after use); the id
// digest takes its id and time fields, tab-separated. Each line ends with a newline.
void LogDigestState::add(const tamrel_data::LogLine& line) {
    const auto update = [this](std::string_view bytes) {
        // Fields are hashed one after another; the tab and newline bytes keep adjacent fields and
        // lines apart. Example for the id digest: id "a7" with time 42 adds "a7\t42\n".
        crypto_generichash_blake2b_update(&state_, as_bytes(bytes), bytes.size());
    };
    if (kind_ == LogDigestKind::content) {
        std::string text = line.to_text_without_parent();
        const tamrelsafe::ScopedWipe wipe_text(text);
        update(text);
    } else {
        update(line.id);
        update("\t");
        // When the time could not be read, its two raw fields are dumped instead, joined by a tab,
        // so the line still contributes.
        if (line.time_unreadable) {
            std::string raw;
            line.raw_t.dump(raw);
            raw.push_back('\t');
            line.raw_time.dump(raw);
            update(raw);
        } else {
            char digits[24];
            // to_chars writes decimal digits without a terminator; the view ends at the pointer it
            // returns.
            update({digits, std::to_chars(digits, digits + sizeof digits, line.time).ptr});
        }
    }
    update("\n");
}

std::string LogDigestState::digest() const {
    // Finishing a copy leaves state_ open, so digest can be called between adds and again later.
    WipedHashState copy;
    copy.value = state_;
    std::string digest(kLogDigestBytes, '\0');
    crypto_generichash_blake2b_final(&copy.value, reinterpret_cast<unsigned char*>(digest.data()), kLogDigestBytes);
    return digest;
}

namespace {

// Code points dropped although they are well-formed: C1 controls, invisible
// and bidirectional format characters.
bool is_unwanted(std::uint32_t code_point) {
    return (code_point >= 0x80 && code_point <= 0x9F) || code_point == 0x061C || code_point == 0x180E ||
           code_point == 0x200B || code_point == 0x200E || code_point == 0x200F ||
           (code_point >= 0x2028 && code_point <= 0x202E) || (code_point >= 0x2060 && code_point <= 0x2064) ||
           (code_point >= 0x2066 && code_point <= 0x206F) || code_point == 0xFEFF ||
           (code_point >= 0xFFF9 && code_point <= 0xFFFB);
}

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// Length of the well-formed sequence at text[at] and its code point; 0 when
// the lead byte starts no well-formed sequence.
std::size_t decode_sequence(std::string_view text, std::size_t at, std::uint32_t& code_point) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    // Bytes 0x80 to 0xBF and 0xF8 upwards start no sequence; leads 0xF5 to 0xF7 pass here but fail
    // the range check below.
    if (lead >= 0xC0 && lead <= 0xDF) {
        length = 2, minimum = 0x80, code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, code_point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        length = 4, minimum = 0x10000, code_point = lead & 0x07u;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if (!is_continuation(byte)) {
            return 0;
        }
        code_point = (code_point << 6) | (byte & 0x3Fu);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. Example: C0 80 decodes to 0,
    // below the two-byte minimum 0x80, so the result is 0.
    if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return 0;
    }
    return length;
}

void trim_blanks(std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    // The tail is cut first so that `first` still indexes the same byte when the front is erased;
    // only spaces count as blanks.
    text.erase(text.find_last_not_of(' ') + 1);
    text.erase(0, first);
}

}  // namespace

std::string sanitize_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            // Keeps printable ASCII only: C0 controls, tab and newline among them, and DEL are
            // dropped.
            if (byte > 0x1F && byte != 0x7F) {
                out.push_back(static_cast<char>(byte));
            }
            ++at;
            continue;
        }
        std::uint32_t code_point = 0;
        const std::size_t length = decode_sequence(text, at, code_point);
        if (length == 0) {
            ++at;  // only the lead byte goes; the walk resumes at the next byte
            continue;
        }
        // A kept character is copied as its original bytes.
        if (!is_unwanted(code_point)) {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    // Trimming before the length check keeps leading and trailing spaces from counting against the
    // limit.
    trim_blanks(out);
    if (out.size() > kSanitizedTextMaxBytes) {
        std::size_t cut = kSanitizedTextMaxBytes;
        // Steps back over continuation bytes so the cut falls on a lead byte, dropping a character
        // the limit would split; if the limit lands inside a three-byte character, all three bytes
        // go. The second trim removes a space left at the new end.
        while (cut > 0 && is_continuation(static_cast<unsigned char>(out[cut]))) {
            --cut;
        }
        out.resize(cut);
        trim_blanks(out);
    }
    return out;
}

}  // namespace tamrel_lan
