// The local network key schedule and device identity.
//
// Every subkey is BLAKE2b-256 of a fixed ASCII label keyed with its parent
// key; device ids and fingerprints are unkeyed BLAKE2b of a prefix and the
// public key. Nothing here holds shared state except libsodium's one-time
// initialisation, so everything may run on any thread.
//
// Failures: tamrel_enc::InitializationError when libsodium cannot be
// initialised; tamrel_enc::InvalidKeyError for a key or output length that
// the operation refuses. Bad outside input (base64, peer texts) never throws.
#pragma once

#include "lan/protocol/secret.hpp"

#include <sodium.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel_enc {
class Key;
}
namespace tamrel_data {
struct Database;
struct LogLine;
}  // namespace tamrel_data

namespace tamrel_lan {

inline constexpr std::size_t kSubkeyBytes = 32;
inline constexpr std::size_t kX25519KeyBytes = 32;
inline constexpr std::size_t kDeviceIdBytes = 16;
inline constexpr std::size_t kFingerprintCharacters = 35;
inline constexpr std::size_t kLogDigestBytes = 16;
inline constexpr std::size_t kLogDigestKeyBytes = 32;
inline constexpr std::size_t kSanitizedTextMaxBytes = 100;

// Runs sodium_init once per process; throws tamrel_enc::InitializationError
// (now and on every later call) when it failed.
void ensure_sodium_initialized();

// BLAKE2b with an n-byte output (1 to 64), keyed when `key` is not empty
// (at most 64 bytes); otherwise tamrel_enc::InvalidKeyError.
[[nodiscard]] std::string keyed_hash(std::size_t output_bytes, std::string_view key, std::string_view message);

// BLAKE2b-256 of `label` keyed with `key` (16 to 64 bytes, else
// tamrel_enc::InvalidKeyError).
[[nodiscard]] Secret subkey(std::string_view key, std::string_view label);

// Subkeys of the open database's key.
struct PassphraseKeys {
    Secret passphrase;  // pre-shared key of database sessions
    Secret pairing;     // CPace password of pairing
    Secret log;         // key of the local network event log file

    // From the database key's 32 key bytes (its salt is not used).
    [[nodiscard]] static PassphraseKeys derive(const tamrel_enc::Key& key);
    [[nodiscard]] static PassphraseKeys derive(std::string_view key_bytes);
};

// Subkeys of a 32-byte cluster secret.
struct ClusterKeys {
    Secret beacon;  // AEAD key of beacons
    Secret tag;     // key of the beacon window tag
    Secret digest;  // key of both log digests compared in sessions

    [[nodiscard]] static ClusterKeys derive(std::string_view cluster_secret);
};

// An X25519 key pair: the device's own key, or a handshake's ephemeral key.
struct DeviceKey {
    Secret private_key;      // 32 bytes
    std::string public_key;  // 32 bytes
};

// A fresh random key pair.
[[nodiscard]] DeviceKey new_device_key();
// The public key of a 32-byte private key; empty for any other length.
[[nodiscard]] std::string public_key(std::string_view private_key);

// 16 bytes: BLAKE2b-128 of "TamrelSafe LAN device id" || public key. Its text
// form is the 32-character lower-case hex.
[[nodiscard]] std::string device_id(std::string_view public_key);
// Six groups of five decimal digits separated by blanks (35 characters).
[[nodiscard]] std::string fingerprint(std::string_view public_key);

// Keyed digests (16 bytes) of a database's edit log, compared between
// devices. The key must be 32 bytes (tamrel_enc::InvalidKeyError otherwise).
// log_digest covers each line's content without its parent id; it is
// streamed, one wiped line text at a time. log_id_digest covers only line ids
// and times.
[[nodiscard]] std::string log_digest(std::string_view key, const tamrel_data::Database& database);
[[nodiscard]] std::string log_id_digest(std::string_view key, const tamrel_data::Database& database);

// One of those digests fed line by line. A copy taken after some lines goes
// on from there, so a caller that keeps copies along a log hashes only the
// lines after the last one that still holds when the log changes. The state
// (keyed) is wiped when released.
enum class LogDigestKind { content, ids };
class LogDigestState {
public:
    LogDigestState(LogDigestKind kind, std::string_view key);  // InvalidKeyError unless 32 bytes
    LogDigestState(const LogDigestState& other) = default;
    LogDigestState& operator=(const LogDigestState& other) = default;
    ~LogDigestState();

    void add(const tamrel_data::LogLine& line);
    // The digest of the lines added so far; adding may go on.
    [[nodiscard]] std::string digest() const;

private:
    LogDigestKind kind_;
    crypto_generichash_blake2b_state state_{};
};

// The cleaned form of a text from another device: control characters,
// invisible and bidirectional format characters and malformed UTF-8 dropped,
// blanks trimmed at both ends, at most 100 bytes (cut between characters).
[[nodiscard]] std::string sanitize_text(std::string_view text);

}  // namespace tamrel_lan
