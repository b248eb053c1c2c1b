/*
 * Stores passkeys as hidden entries and reads them back. to_entry serializes a valid Passkey into
 * a JSON record under kRecordProperty, in an entry named from a digest of the passkey's id.
 * read_passkey parses such a record, checks every member and checks that the entry name matches
 * the id, then rebuilds the Passkey with or without its two secrets. create_passkey makes a new
 * passkey with a random id and a random prf secret, and cleans the names it is given with
 * display_text. ensure_sodium must run before any libsodium random call, and create_passkey calls
 * it first.
 */
#include "passkey/passkey.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <sodium.h>

#include "base64.hpp"
#include "errors.hpp"
#include "wiped_string.hpp"
#include "passkey/record_support.hpp"
#include "passkey/site_host.hpp"

namespace tamrel_passkey {
namespace {

// Ids, users, keys and prf secrets are all stored as unpadded base64url.
constexpr auto kBase64Variant = tamrel_base_64::Variant::url_unpadded;
// 32 bytes are 256 bits; at 6 bits per character that is 42 full characters plus one more for the
// last 4 bits, so 43.
constexpr std::size_t kKeyTextCharacters = 43;  // unpadded base64url of 32 bytes
constexpr std::size_t kCreatedIdBytes = 16;

bool is_within(std::size_t size, std::size_t minimum, std::size_t maximum) {
    return size >= minimum && size <= maximum;
}

// How many bytes at the end of `text` form a sequence that display texts leave out; 0 when
// the last byte stays.
std::size_t hidden_tail_length(std::string_view text) {
    // Precondition: text is not empty; display_text calls this only right after pushing a byte.
    const auto from_end = [&text](std::size_t back) { return static_cast<unsigned char>(text[text.size() - back]); };
    const unsigned char last = from_end(1);
    if (last <= 0x1F || last == 0x7F) return 1;  // C0 controls and DEL
    if (text.size() >= 2) {
        const unsigned char first = from_end(2);
        if (first == 0xC2 && last >= 0x80 && last <= 0x9F) return 2;  // C1 controls
        if (first == 0xD8 && last == 0x9C) return 2;                  // U+061C
    }
    // Three-byte sequences that begin with 0xE2 cover the marks listed below; for example, a text
    // ending in E2 80 AE gives 3.
    if (text.size() >= 3 && from_end(3) == 0xE2) {
        const unsigned char second = from_end(2);
        if (second == 0x80 && (last == 0x8E || last == 0x8F)) return 3;  // U+200E, U+200F
        if (second == 0x80 && last >= 0xA8 && last <= 0xAE) return 3;    // U+2028 to U+202E
        if (second == 0x81 && last >= 0xA6 && last <= 0xA9) return 3;    // U+2066 to U+2069
    }
    return 0;
}

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The sum of the free-text sizes, which to_entry uses to size its buffer.
std::size_t free_text_bytes(const Passkey& passkey) {
    return passkey.rp_name.size() + passkey.rp.size() + passkey.user_name.size() + passkey.display_name.size() +
           passkey.at.size() + passkey.by.size();
}

// randombytes_buf needs libsodium to be started, which ensure_sodium does; create_passkey calls
// that first.
std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

// The decoded bytes of a secret member; none as member_bytes.
std::optional<tamrelsafe::SecretBytes> secret_member(const tamrel_json::Json& object, std::string_view member) {
    // Fails for a member that is missing, is not a string or is not canonical base64url.
    std::optional<std::string> bytes = member_bytes(object, member);
    if (!bytes) return std::nullopt;
    // The temporary decoded string is wiped when this function returns.
    const tamrelsafe::ScopedWipe wipe_bytes(*bytes);
    return tamrelsafe::SecretBytes(*bytes);
}

// The digest that names a passkey's entry: the versioned label and the id.
RecordNameDigest id_digest(std::string_view id) {
    // The label goes in before the id; passkey_entry_name and read_passkey's final check must both
    // build the digest this way.
    RecordNameDigest digest(kRecordFormat);
    digest.add_field(id);
    return digest;
}

}  // namespace

Passkey& Passkey::operator=(Passkey other) noexcept {
    auto own = texts();
    auto others = other.texts();
    own.swap(others);  // the texts held so far go with `other`, which wipes them
    std::swap(algorithm, other.algorithm);
    std::swap(key, other.key);
    std::swap(prf, other.prf);
    return *this;
}

Passkey::~Passkey() {
    std::apply([](auto&... text) { (tamrelsafe::wipe(text), ...); }, texts());
}

bool Passkey::is_valid_public() const {
    // The rules for the public members: id and user lengths within range, rp a valid relying-party
    // id, names capped at kMaximumNameBytes and the algorithm ES256; at and by are not checked.
    return is_within(id.size(), kMinimumIdBytes, kMaximumIdBytes) && is_valid_rp_id(rp) &&
           is_within(user.size(), kMinimumUserBytes, kMaximumUserBytes) && rp_name.size() <= kMaximumNameBytes &&
           user_name.size() <= kMaximumNameBytes && display_name.size() <= kMaximumNameBytes &&
           algorithm == kAlgorithmEs256;
}

// Adds the two secrets, each exactly kSecretBytes long.
bool Passkey::is_valid() const { return is_valid_public() && key.size() == kSecretBytes && prf.size() == kSecretBytes; }

void ensure_sodium() {
    // sodium_init returns a negative value only on failure, and calling it again is harmless, so
    // each creator can call it.
    if (sodium_init() < 0) throw tamrel_enc::InitializationError();
}

std::string display_text(std::string_view text) {
    std::string shown;
    shown.reserve(std::min(text.size(), kMaximumNameBytes + 1));
    // A sequence is taken out as soon as its last byte arrives, so that the bytes around a
    // removed one cannot join into a sequence that stays (e2 80 00 ae would otherwise leave
    // U+202E behind).
    for (const char byte : text) {
        shown.push_back(byte);
        shown.erase(shown.size() - hidden_tail_length(shown));
    }
    if (shown.size() <= kMaximumNameBytes) return shown;
    // Cuts at the last character start at or before byte kMaximumNameBytes, so that no UTF-8
    // sequence is split; if a two-byte character sits at max-1 and max, the text is cut to max-1
    // bytes.
    for (std::size_t end = kMaximumNameBytes; end >= 1; --end) {
        if (!is_continuation_byte(shown[end])) {
            shown.resize(end);
            return shown;
        }
    }
    // Reached only when every byte from 1 up to the cap is a continuation byte.
    return {};
}

bool is_valid_rp_id(std::string_view rp) {
    // rp must already be in site_host's canonical form; a host that differs from rp, or no host at
    // all, fails.
    const std::optional<std::string> host = tamrel_autofill::site_host(rp);
    if (!host || host->empty() || *host != rp) return false;
    const std::string_view top_label = rp.substr(rp.rfind('.') + 1);  // npos + 1 is 0: all of rp
    return !top_label.empty() &&
           std::any_of(top_label.begin(), top_label.end(), [](char byte) { return byte < '0' || byte > '9'; });
}

std::string passkey_entry_name(std::string_view id) { return id_digest(id).name(kEntryNamePrefix); }

// Any name with the prefix counts, even one whose digest part is wrong; read_passkey checks the
// digest last.
bool is_passkey_entry_name(std::string_view name) { return name.starts_with(kEntryNamePrefix); }

std::optional<tamrel_data::DataEntry> to_entry(const Passkey& passkey) {
    // Only a valid passkey is written.
    if (!passkey.is_valid()) return std::nullopt;
    std::string key_text;
    std::string prf_text;
    const tamrelsafe::ScopedWipe wipe_texts(key_text, prf_text);
    key_text = tamrel_base_64::encode(passkey.key.view(), kBase64Variant);
    prf_text = tamrel_base_64::encode(passkey.prf.view(), kBase64Variant);

    // Reserved up front so that the text holding the key is written into one buffer.
    // It moves into the entry; the guard wipes it when anything fails before that.
    std::string record;
    const tamrelsafe::ScopedWipe wipe_record(record);
    // The reserve allows six characters for each free-text byte, the length of a backslash-u
    // escape, plus 1024 for the other members.
    record.reserve(6 * free_text_bytes(passkey) + 1024);
    ObjectWriter writer(record);
    // Members are written in ascending byte order of their names.
    writer.integer("algorithm", passkey.algorithm);
    writer.string("at", passkey.at);
    writer.string("by", passkey.by);
    writer.string("display name", passkey.display_name);
    writer.string("format", kRecordFormat);
    writer.string("id", tamrel_base_64::encode(passkey.id, kBase64Variant));
    writer.string("key", key_text);
    writer.string("prf", prf_text);
    writer.string("rp", passkey.rp);
    writer.string("rp name", passkey.rp_name);
    writer.string("user", tamrel_base_64::encode(passkey.user, kBase64Variant));
    writer.string("user name", passkey.user_name);
    writer.close();

    tamrel_data::DataEntry entry;
    // The name comes from the id alone, so the entry name does not change when other members
    // change.
    entry.name = passkey_entry_name(passkey.id);
    entry.properties.emplace(kRecordProperty, std::move(record));
    entry.touch();
    return entry;
}

std::optional<Passkey> read_passkey(const tamrel_data::DataEntry& entry, Secrets secrets) {
    if (!is_passkey_entry_name(entry.name)) return std::nullopt;
    const auto property = entry.properties.find(kRecordProperty);
    if (property == entry.properties.end()) return std::nullopt;
    std::string parse_error;
    tamrel_json::Json record = tamrel_json::Json::parse(property->second, parse_error);
    const tamrelsafe::ScopedWipe wipe_record(record);  // it may hold "key" and "prf"
    // A record that is not an object, or that has another format, is refused before any secret is
    // decoded.
    if (!record.is_object() || record["format"].string_value() != kRecordFormat) return std::nullopt;
    // All six free texts must be strings; empty ones pass.
    for (const std::string_view member : {"rp", "rp name", "user name", "display name", "at", "by"}) {
        if (!record[member].is_string()) return std::nullopt;
    }
    const tamrel_json::Json& algorithm = record["algorithm"];
    if (!algorithm.is_number() || algorithm.number_value() != kAlgorithmEs256) return std::nullopt;
    std::optional<std::string> id = member_bytes(record, "id");
    std::optional<std::string> user = member_bytes(record, "user");

    Passkey passkey;
    // With secrets, key and prf are decoded into SecretBytes; without them they are only checked
    // to be 43-character canonical base64url, so a public read never decodes the secrets.
    if (secrets == Secrets::include) {
        std::optional<tamrelsafe::SecretBytes> key = secret_member(record, "key");
        std::optional<tamrelsafe::SecretBytes> prf = secret_member(record, "prf");
        if (!key || !prf) return std::nullopt;
        passkey.key = std::move(*key);
        passkey.prf = std::move(*prf);
    } else if (!is_key_text(record, "key") || !is_key_text(record, "prf")) {
        return std::nullopt;
    }
    if (!id || !user) return std::nullopt;

    passkey.id = std::move(*id);
    passkey.user = std::move(*user);
    passkey.rp = record["rp"].string_value();
    passkey.rp_name = record["rp name"].string_value();
    passkey.user_name = record["user name"].string_value();
    passkey.display_name = record["display name"].string_value();
    passkey.at = record["at"].string_value();
    passkey.by = record["by"].string_value();
    if (!passkey.is_valid_public()) return std::nullopt;
    // Only reached with secrets: the two sizes are checked again here, since a text of another
    // length could decode to a different size.
    if (secrets == Secrets::include && (passkey.key.size() != kSecretBytes || passkey.prf.size() != kSecretBytes)) {
        return std::nullopt;
    }
    // Last, the entry name must equal the one derived from the id, so a record copied into an
    // entry with another name is refused.
    if (!id_digest(passkey.id).names(kEntryNamePrefix, entry.name)) return std::nullopt;
    return passkey;
}

std::optional<Passkey> read_passkey_with_secrets(const tamrel_data::DataEntry& entry) {
    return read_passkey(entry, Secrets::include);
}

std::optional<Passkey> read_passkey_public(const tamrel_data::DataEntry& entry) {
    return read_passkey(entry, Secrets::leave_out);
}

bool is_key_text(const tamrel_json::Json& object, std::string_view member) {
    const tamrel_json::Json& value = object[member];
    if (!value.is_string()) return false;
    const std::string& text = value.string_value();
    // 43 characters in canonical form decode to exactly 32 bytes.
    return text.size() == kKeyTextCharacters && tamrel_base_64::is_canonical(text, kBase64Variant);
}

std::optional<std::string> member_bytes(const tamrel_json::Json& object, std::string_view member) {
    const tamrel_json::Json& value = object[member];
    if (!value.is_string()) return std::nullopt;
    return tamrel_base_64::decode_canonical(value.string_value(), kBase64Variant);
}

Passkey create_passkey(std::string_view rp, std::string_view rp_name, std::string user, std::string_view user_name,
                       std::string_view display_name, tamrelsafe::SecretBytes key, std::string by,
                       tamrelsafe::TimePoint now) {
    ensure_sodium();
    Passkey passkey;
    passkey.id = random_bytes(kCreatedIdBytes);
    // An rp with no site host leaves rp empty, which is_valid_public refuses; the result is not
    // checked here, so callers must check it.
    passkey.rp = tamrel_autofill::site_host(rp).value_or(std::string());
    passkey.rp_name = display_text(rp_name);
    passkey.user = std::move(user);
    passkey.user_name = display_text(user_name);
    passkey.display_name = display_text(display_name);
    passkey.key = std::move(key);
    // The prf secret is random and is drawn after ensure_sodium has run.
    passkey.prf = tamrelsafe::SecretBytes(kSecretBytes);
    randombytes_buf(passkey.prf.bytes(), passkey.prf.size());
    passkey.at = tamrelsafe::time_point_to_text(now);
    passkey.by = std::move(by);
    passkey.algorithm = kAlgorithmEs256;
    return passkey;
}

}  // namespace tamrel_passkey
