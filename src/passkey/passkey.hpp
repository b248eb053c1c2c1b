// Stored passkeys: the in-memory record, its limits, its hidden database entry and the
// versioned JSON record inside it.
//
// A passkey is stored as a hidden entry named "TamrelSafe passkey " followed by 32
// lower-case hex digits derived from its credential id, with one property "record"
// holding the JSON record. Readers give no value for anything that does not check out
// and report nothing. None of these functions keeps state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "database.hpp"
#include "json.hpp"
#include "secret_bytes.hpp"
#include "time_value.hpp"

namespace tamrel_passkey {

inline constexpr std::string_view kEntryNamePrefix = "TamrelSafe passkey ";
inline constexpr std::size_t kEntryNameBytes = kEntryNamePrefix.size() + 32;  // and 32 hex digits
inline constexpr std::string_view kRecordFormat = "TamrelSafe passkey 1";
inline constexpr std::string_view kRecordProperty = "record";

inline constexpr std::size_t kMinimumIdBytes = 16;
inline constexpr std::size_t kMaximumIdBytes = 64;
inline constexpr std::size_t kMinimumUserBytes = 1;
inline constexpr std::size_t kMaximumUserBytes = 64;
inline constexpr std::size_t kMaximumNameBytes = 256;
inline constexpr std::size_t kSecretBytes = 32;
inline constexpr std::int32_t kAlgorithmEs256 = -7;  // COSE: ECDSA with P-256 and SHA-256

// A stored passkey. Its texts come from the database and are wiped like the rest of it when the
// passkey is released or assigned over; `key` and `prf` are secret bytes that wipe themselves.
struct Passkey {
    std::string id;            // credential id, 16 to 64 bytes
    std::string rp;            // relying party id, a canonical host (is_valid_rp_id)
    std::string rp_name;       // at most 256 bytes
    std::string user;          // user handle, 1 to 64 bytes
    std::string user_name;     // at most 256 bytes
    std::string display_name;  // at most 256 bytes
    std::int32_t algorithm = kAlgorithmEs256;
    tamrelsafe::SecretBytes key;  // private P-256 scalar, 32 bytes
    tamrelsafe::SecretBytes prf;  // 32 secret random bytes kept with the key
    std::string at;               // time text of its making
    std::string by;               // the device that made it

    Passkey() = default;
    Passkey(const Passkey&) = default;
    Passkey(Passkey&&) noexcept = default;
    // Copy or move: what this passkey held is wiped.
    Passkey& operator=(Passkey other) noexcept;
    ~Passkey();

    // The limits of every field but the secrets, `at` and `by`.
    [[nodiscard]] bool is_valid_public() const;
    // is_valid_public, and `key` and `prf` of 32 bytes each.
    [[nodiscard]] bool is_valid() const;

private:
    [[nodiscard]] auto texts() { return std::tie(id, rp, rp_name, user, user_name, display_name, at, by); }
};

// Initialises libsodium; throws tamrel_enc::InitializationError when it cannot. Every
// function below that hashes, encodes or draws random bytes calls it first.
void ensure_sodium();

// The text without control, bidirectional and line-separator characters, cut to at
// most 256 bytes at a character boundary. Malformed UTF-8 passes through.
[[nodiscard]] std::string display_text(std::string_view text);

// A canonical host (tamrel_autofill::site_host gives it back unchanged) whose top
// label is not all digits.
[[nodiscard]] bool is_valid_rp_id(std::string_view rp);

// "TamrelSafe passkey " and the hex BLAKE2b-128 of the versioned label and the id.
// The id's length is not checked here.
[[nodiscard]] std::string passkey_entry_name(std::string_view id);
// True for every name that begins with the prefix, the bare prefix included.
[[nodiscard]] bool is_passkey_entry_name(std::string_view name);

// The hidden entry of a valid passkey, edited now; none when the passkey is not valid.
[[nodiscard]] std::optional<tamrel_data::DataEntry> to_entry(const Passkey& passkey);

enum class Secrets : bool { leave_out, include };

// The passkey of a hidden entry, checked against every limit and against the entry's
// name; none for anything else. Read with Secrets::leave_out, `key` and `prf` are only
// checked for form and stay empty.
[[nodiscard]] std::optional<Passkey> read_passkey(const tamrel_data::DataEntry& entry, Secrets secrets);
[[nodiscard]] std::optional<Passkey> read_passkey_with_secrets(const tamrel_data::DataEntry& entry);
[[nodiscard]] std::optional<Passkey> read_passkey_public(const tamrel_data::DataEntry& entry);

// Reader helpers. is_key_text: the member is a canonical base64url text of 32 bytes.
// member_bytes: the decoded bytes of a string member; none for another type or a bad
// text.
[[nodiscard]] bool is_key_text(const tamrel_json::Json& object, std::string_view member);
[[nodiscard]] std::optional<std::string> member_bytes(const tamrel_json::Json& object, std::string_view member);

// A new record with a random 16-byte id and random prf; `rp` is the site host of the
// given text (empty when it has none) and the names are cleaned for display. Not
// validated here: to_entry refuses it when it is not valid.
[[nodiscard]] Passkey create_passkey(std::string_view rp, std::string_view rp_name, std::string user,
                                     std::string_view user_name, std::string_view display_name,
                                     tamrelsafe::SecretBytes key, std::string by, tamrelsafe::TimePoint now);

}  // namespace tamrel_passkey
