/*
 * Converts one entry read from a KeePass XML export into an ItemDraft, and formats KeePass times
 * as ISO 8601 text. convert_keepass_entry walks the entry's strings once. Title, UserName,
 * Password, Notes and URL fill the draft, one-time password keys gather in a WipedTable, passkey
 * keys gather in a map of views, and every other string becomes a custom field. Only after the
 * walk are the table turned into one otpauth URI and the passkey handed to add_passkey, because
 * each of these needs all of its strings. Tags, the expiry date and attachment names come last.
 * Secrets built along the way are wiped once they have been used.
 */
#include "import/formats/keepass_entry.hpp"

#include <cstdio>
#include <map>
#include <optional>
#include <span>

#include "base64.hpp"
#include "import/parsers/text.hpp"
#include "import/passkeys.hpp"
#include "totp.hpp"
#include "wiped_string.hpp"

namespace tamrel_import {

namespace {

constexpr std::uint64_t kLastSecond = 315'537'897'599;           // 9999-12-31T23:59:59
constexpr std::int64_t kSecondsBeforeUnixTime = 62'135'596'800;  // 0001-01-01 to 1970-01-01
constexpr std::int64_t kSecondsPerDay = 86'400;

struct CivilDate {
    long long year;
    unsigned month;
    unsigned day;
};

// The proleptic Gregorian date of a day count from 1970-01-01.
CivilDate civil_from_days(std::int64_t days) {
    // Years are counted from March, which puts the leap day last; months 1 and 2 then belong to
    // the next civil year. Example: days 0 gives day_of_era 135080, year_of_era 369, day_of_year
    // 306 and shifted_month 10, so the result is day 1, month 1 and year 369 + 4 × 400 + 1 = 1970.
    days += 719'468;
    // Rounds toward minus infinity for negative counts, which keeps day_of_era within 0 to 146096
    // before the unsigned cast.
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const long long year = static_cast<long long>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

}  // namespace

std::string iso_date(std::string_view text) {
    // Text with '-' at offsets 4 and 7 is taken as a date already and passed on cut to 32 bytes;
    // nothing else in it is checked.
    if (text.size() >= 10 && text[4] == '-' && text[7] == '-') return std::string(text.substr(0, 32));
    std::string bytes;
    try {
        bytes = tamrel_base_64::decode(text);
    } catch (const tamrel_base_64::Base64DecodeError&) {
        return {};
    }
    // Only an 8-byte value is a time; other lengths, like base64 that fails to decode, give "".
    if (bytes.size() != 8) return {};
    std::uint64_t seconds = 0;
    // bytes[0] is the least significant byte, as in a little-endian count.
    for (int index = 7; index >= 0; --index) seconds = seconds << 8 | static_cast<unsigned char>(bytes[index]);
    // Refusing anything later keeps the year at four digits. Since seconds is unsigned, the
    // earliest year is 1, so the text is always 20 bytes and fits in out.
    if (seconds > kLastSecond) return {};
    const std::int64_t unix_seconds = static_cast<std::int64_t>(seconds) - kSecondsBeforeUnixTime;
    // Division truncates toward zero, so times before 1970 leave a negative remainder, which is
    // moved into the previous day. Example: unix_seconds -1 gives days 0 and remainder -1,
    // adjusted to days -1 and 86399, so the result is "1969-12-31T23:59:59Z".
    std::int64_t days = unix_seconds / kSecondsPerDay;
    std::int64_t second_of_day = unix_seconds % kSecondsPerDay;
    if (second_of_day < 0) {
        second_of_day += kSecondsPerDay;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    char out[40];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", date.year, date.month, date.day,
                  static_cast<long long>(second_of_day / 3600), static_cast<long long>(second_of_day / 60 % 60),
                  static_cast<long long>(second_of_day % 60));
    return out;
}

}  // namespace tamrel_import

namespace tamrel_import::formats {

namespace {

using tamrelsafe::WipedString;

constexpr const char* kUnusableOtp = "one-time password settings TamrelSafe cannot use";

// Keys to values, both owned and wiped when the table is released.
class WipedTable {
public:
    ~WipedTable() {
        for (auto& [key, value] : entries_) tamrelsafe::wipe(value);
    }
    void set(std::string_view key, std::string value) {
        // A repeated key keeps the later value, which replaces the earlier one through
        // move_assign; std::less<> lets the lookup take a string_view without building a key.
        auto found = entries_.find(key);
        if (found == entries_.end()) found = entries_.emplace(std::string(key), std::string()).first;
        WipedString::move_assign(found->second, value);
    }
    [[nodiscard]] const std::string* find(std::string_view key) const {
        const auto found = entries_.find(key);
        return found == entries_.end() ? nullptr : &found->second;
    }
    [[nodiscard]] std::string_view get(std::string_view key) const {
        const std::string* value = find(key);
        return value != nullptr ? std::string_view(*value) : std::string_view();
    }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] const std::map<std::string, std::string, std::less<>>& entries() const { return entries_; }

private:
    std::map<std::string, std::string, std::less<>> entries_;
};

// Keys gathered into the one-time password table instead of becoming custom fields: "otp", the
// "TOTP Seed" and "TOTP Settings" pair, and every "TimeOtp-" key.
bool is_otp_key(std::string_view key) {
    return key == "otp" || key == "TOTP Seed" || key == "TOTP Settings" || key.starts_with("TimeOtp-");
}

// Only these exact keys count as passkey strings; other keys with the same prefixes fall through
// to custom fields.
bool is_passkey_key(std::string_view key) {
    for (std::string_view known :
         {"KPEX_PASSKEY_USERNAME", "KPEX_PASSKEY_RELYING_PARTY", "KPEX_PASSKEY_CREDENTIAL_ID",
          "KPEX_PASSKEY_PRIVATE_KEY_PEM", "KPEX_PASSKEY_USER_HANDLE", "KPEX_PASSKEY_GENERATED_USER_ID",
          "KPEX_PASSKEY_FLAG_BE", "KPEX_PASSKEY_FLAG_BS", "KPXC_PASSKEY_USERNAME"}) {
        if (key == known) return true;
    }
    return false;
}

// The unreserved characters of RFC 3986, the only bytes copied as they are.
bool is_unreserved(char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

void append_encoded(std::string& uri, std::string_view value) {
    constexpr char kHex[] = "0123456789ABCDEF";
    for (char byte : value) {
        if (is_unreserved(byte)) {
            uri.push_back(byte);
        } else {
            // Every other byte becomes '%' and two upper-case hex digits, high nibble first.
            // Example: "a b&c" gives "a%20b%26c", so a value cannot start another parameter.
            const auto code = static_cast<unsigned char>(byte);
            uri.push_back('%');
            uri.push_back(kHex[code >> 4]);
            uri.push_back(kHex[code & 0x0F]);
        }
    }
}

// Takes the raw secret by reference and wipes it after encoding; empty bytes give "", which
// callers read as no secret.
std::string base32_of(std::string& bytes) {
    std::string text;
    if (!bytes.empty()) {
        text =
            tamrel_totp::base32_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    }
    tamrelsafe::wipe(bytes);
    return text;
}

// "key=SECRET&step=30&size=6&otpHashMode=SHA256".
std::string uri_of_parameters(std::string_view parameters) {
    std::string_view secret, period, digits, algorithm;
    std::size_t start = 0;
    while (start <= parameters.size()) {
        const std::size_t amp = parameters.find('&', start);
        const std::string_view part =
            parameters.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (const std::size_t equals = part.find('='); equals != std::string_view::npos) {
            const std::string_view name = part.substr(0, equals);
            const std::string_view value = part.substr(equals + 1);
            if (name == "key") secret = value;
            if (name == "step") period = value;
            if (name == "size") digits = value;
            if (name == "otpHashMode") {
                algorithm = equals_ignoring_case(value, "sha256")   ? "SHA256"
                            : equals_ignoring_case(value, "sha512") ? "SHA512"
                                                                    : "SHA1";
            }
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    // Without a key there is no URI, so convert_otp keeps the raw settings instead.
    return secret.empty() ? std::string() : otpauth_uri(secret, period, digits, algorithm);
}

std::string uri_of_time_otp(const WipedTable& table) {
    std::string secret;
    // One secret is taken, in this order: Base32 as it is; else Hex or Base64, decoded and
    // re-encoded as base32; else the raw key text, treated as bytes. Undecodable hex or base64
    // leaves no secret and so no URI, with no fallback to the next form.
    if (const std::string* base32 = table.find("TimeOtp-Secret-Base32")) {
        secret = *base32;
    } else if (const std::string* hex = table.find("TimeOtp-Secret-Hex")) {
        if (std::optional<std::string> bytes = tamrelsafe::from_hex(*hex)) secret = base32_of(*bytes);
    } else if (const std::string* base64 = table.find("TimeOtp-Secret-Base64")) {
        try {
            std::string bytes = tamrel_base_64::decode(*base64);
            secret = base32_of(bytes);
        } catch (const tamrel_base_64::Base64DecodeError&) {
        }
    } else if (const std::string* raw = table.find("TimeOtp-Secret")) {
        std::string bytes = *raw;
        secret = base32_of(bytes);
    }
    if (secret.empty()) return {};
    const std::string_view named = table.get("TimeOtp-Algorithm");
    // Any other algorithm name, or none, leaves the algorithm parameter out of the URI.
    const std::string_view algorithm = named == "HMAC-SHA-256" ? "SHA256" : named == "HMAC-SHA-512" ? "SHA512" : "";
    std::string uri = otpauth_uri(secret, table.get("TimeOtp-Period"), table.get("TimeOtp-Length"), algorithm);
    // The base32 copy holds the secret and is wiped once the URI is built.
    tamrelsafe::wipe(secret);
    return uri;
}

std::string uri_of_table(const WipedTable& table) {
    // "otp" wins over every other layout. Its value is either a "key=" parameter list or taken to
    // be a URI already, which convert_otp still checks.
    if (const std::string* otp = table.find("otp")) {
        if (otp->starts_with("key=")) return uri_of_parameters(*otp);
        return *otp;
    }
    if (const std::string* seed = table.find("TOTP Seed")) {
        const std::string_view settings = table.get("TOTP Settings");
        // Example: the settings "30;6" give period "30" and digits "6"; with no semicolon, the
        // whole text is the period and digits are left out.
        const std::size_t semicolon = settings.find(';');
        const std::string_view period = settings.substr(0, semicolon);
        const std::string_view digits =
            semicolon == std::string_view::npos ? std::string_view() : settings.substr(semicolon + 1);
        return otpauth_uri(*seed, period, digits, "");
    }
    return uri_of_time_otp(table);
}

void convert_otp(const WipedTable& table, ItemDraft& draft) {
    if (table.empty()) return;
    std::string uri = uri_of_table(table);
    // The URI is kept only if tamrel_totp::parse accepts it, and the raw settings are then not
    // repeated as values.
    if (!uri.empty() && tamrel_totp::parse(uri).has_value()) {
        WipedString::move_assign(draft.totp, uri);
        return;
    }
    tamrelsafe::wipe(uri);
    // Otherwise every table entry is kept as a value under kUnusableOtp, in key order because the
    // table is a std::map.
    for (const auto& [key, value] : table.entries()) draft.add_value(key, value, kUnusableOtp);
}

using PasskeyStrings = std::map<std::string_view, std::string_view>;

void convert_passkey(const PasskeyStrings& strings, ItemDraft& draft, const KeyCheck& key_check) {
    const auto get = [&](std::string_view key) {
        const auto found = strings.find(key);
        return found == strings.end() ? std::string_view() : found->second;
    };
    const auto has = [&](std::string_view key) { return strings.contains(key); };
    ExportedPasskey exported;
    // Whenever its key is present, even with an empty value, the generated user ID is preferred
    // over the credential ID, and the KPXC username over the KPEX one.
    exported.credential_id =
        get(has("KPEX_PASSKEY_GENERATED_USER_ID") ? "KPEX_PASSKEY_GENERATED_USER_ID" : "KPEX_PASSKEY_CREDENTIAL_ID");
    exported.user_name = get(has("KPXC_PASSKEY_USERNAME") ? "KPXC_PASSKEY_USERNAME" : "KPEX_PASSKEY_USERNAME");
    exported.rp_id = get("KPEX_PASSKEY_RELYING_PARTY");
    exported.user_handle = get("KPEX_PASSKEY_USER_HANDLE");
    exported.key = get("KPEX_PASSKEY_PRIVATE_KEY_PEM");
    exported.key_is_pem = true;
    // Only a present BE flag whose value is neither "1" nor "true" marks the key as not backed up;
    // an absent flag does not.
    exported.not_backed_up =
        has("KPEX_PASSKEY_FLAG_BE") && get("KPEX_PASSKEY_FLAG_BE") != "1" && get("KPEX_PASSKEY_FLAG_BE") != "true";
    // add_passkey returns refusal text, which is recorded under "Passkey not imported" and then
    // wiped.
    std::string refusal = add_passkey(exported, key_check, draft);
    draft.add_value("Passkey not imported", refusal, nullptr);
    tamrelsafe::wipe(refusal);
}

void add_tags(std::string_view tags, ItemDraft& draft) {
    if (tags.empty()) return;
    std::string joined;
    std::size_t start = 0;
    // Splits at ',' and ';', trims spaces and drops empty pieces. Example: "a; b,,c " gives "a, b,
    // c". The bound includes size so that the last piece is read.
    while (start <= tags.size()) {
        const std::size_t end = std::min(tags.find_first_of(",;", start), tags.size());
        std::string_view piece = tags.substr(start, end - start);
        while (piece.starts_with(' ')) piece.remove_prefix(1);
        while (piece.ends_with(' ')) piece.remove_suffix(1);
        if (!piece.empty()) {
            if (!joined.empty()) joined += ", ";
            joined.append(piece);
        }
        start = end + 1;
    }
    draft.add_value("Tags", joined, "tags");
    tamrelsafe::wipe(joined);
}

}  // namespace

// Only the owned strings are wiped; strings holds views whose texts are kept elsewhere.
RawEntry::~RawEntry() {
    for (std::string& name : attachment_names) tamrelsafe::wipe(name);
    tamrelsafe::wipe(tags);
    tamrelsafe::wipe(expiry_time);
}

std::string otpauth_uri(std::string_view secret, std::string_view period, std::string_view digits,
                        std::string_view algorithm) {
    std::string uri = "otpauth://totp/TamrelSafe?secret=";
    // Each encoded byte takes at most three characters, and the three parameter names take 27
    // bytes, within the 32 extra.
    uri.reserve(uri.size() + 3 * (secret.size() + period.size() + digits.size() + algorithm.size()) + 32);
    append_encoded(uri, secret);
    for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"&period=", period},
                                      {"&digits=", digits},
                                      {"&algorithm=", algorithm}}) {
        if (value.empty()) continue;
        uri.append(name);
        append_encoded(uri, value);
    }
    return uri;
}

void convert_keepass_entry(const RawEntry& entry, ItemDraft& draft, std::uint64_t* attachment_counter,
                           const KeyCheck* key_check) {
    WipedTable otp;
    PasskeyStrings passkey;
    // Strings are walked in file order, so a repeated Title, UserName, Password or Notes keeps its
    // last value, while each repeated URL adds another address.
    for (const RawEntry::String& string : entry.strings) {
        const std::string_view key = string.key;
        std::string* field = key == "Title"      ? &draft.name
                             : key == "UserName" ? &draft.username
                             : key == "Password" ? &draft.password
                             : key == "Notes"    ? &draft.notes
                                                 : nullptr;
        // The standard fields go through capped_value before replacing the draft's value.
        if (field != nullptr) {
            std::string value = capped_value(draft, string.value);
            WipedString::move_assign(*field, value);
        } else if (key == "URL") {
            if (!string.value.empty()) draft.addresses.emplace_back(capped_value(draft, string.value), std::string());
        } else if (is_otp_key(key)) {
            otp.set(key, capped_value(draft, string.value));
        } else if (is_passkey_key(key)) {
            // Passkey strings stay views into the entry, and a repeated key keeps its last value.
            passkey[key] = string.value;
        } else {
            // Any other string becomes a custom field. An empty key is named "Custom field", an
            // empty value shows "(empty)", and a ProtectInMemory value goes to the hidden custom
            // fields.
            draft.add_value(key.empty() ? std::string_view("Custom field") : std::string_view(key),
                            string.value.empty() ? std::string_view("(empty)") : string.value,
                            string.is_protected ? "hidden custom fields" : "custom fields");
        }
    }

    // Runs after the walk because each one-time password layout spans several keys.
    convert_otp(otp, draft);

    if (!passkey.empty() && key_check != nullptr) convert_passkey(passkey, draft, *key_check);

    add_tags(entry.tags, draft);

    if (entry.expires) {
        // An expiry time that iso_date cannot read is kept as its raw text.
        std::string date = iso_date(entry.expiry_time);
        draft.add_value("Expires", date.empty() ? std::string_view(entry.expiry_time) : std::string_view(date),
                        "expiry date");
    }

    // Each attachment is listed by name and noted as not imported; the counter, when given, grows
    // once per attachment.
    for (const std::string& name : entry.attachment_names) {
        draft.add_value("Attachment not imported",
                        name.empty() ? std::string_view("(no name)") : std::string_view(name), nullptr);
        draft.note_not_imported("attachments");
        if (attachment_counter != nullptr) ++*attachment_counter;
    }
}

}  // namespace tamrel_import::formats
