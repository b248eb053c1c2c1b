/*
 * Implements the wiping records of the import and the text helpers around them. Each record's
 * destructor zeroes the exported texts it holds. Its move assignment goes through replace, which
 * runs that destructor before moving the other record in, so assigning over a record wipes its old
 * content. The rest turns status and format codes into user texts and lowers or compares text by
 * ASCII bytes only.
 */
#include "import/records.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include <sodium.h>

#include "wiped_string.hpp"

namespace tamrel_import {

namespace {

using tamrelsafe::WipedString;

void destroy_all(std::vector<std::string>& texts) {
    for (std::string& text : texts) tamrelsafe::wipe(text);
}

void destroy_values(Properties& properties) {
    // Only the values are zeroed; the map's keys are const and stay as they are.
    for (auto& [name, value] : properties) tamrelsafe::wipe(value);
}

// Move assignment of a wiping record: the old content is destroyed (wiped), then the other's
// content moves in.
template <typename Record>
Record& replace(Record& record, Record& other) {
    // The self check matters: destroying this record first would wipe the very content that is
    // about to move in.
    if (&record != &other) {
        record.~Record();
        new (&record) Record(std::move(other));
    }
    return record;
}

// Bytes outside A to Z, including every byte of a multi-byte UTF-8 sequence, are returned
// unchanged.
char lower_byte(char byte) { return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte; }

}  // namespace

void wipe(std::string& text) {
    // sodium_memzero keeps the zeroing from being removed as a dead store; an empty string is
    // skipped.
    if (!text.empty()) sodium_memzero(text.data(), text.size());
}

void wipe_values(Properties& properties) {
    for (auto& [name, value] : properties) wipe(value);
}

Item::~Item() {
    tamrelsafe::wipe(name);
    tamrelsafe::wipe(folder);
    destroy_values(properties);
    // The values of every version are wiped as well, as each holds an earlier exported value.
    for (Version& version : versions) destroy_values(version.changed);
}
Item& Item::operator=(Item&& other) noexcept { return replace(*this, other); }

Properties Item::version_properties(std::size_t index) const {
    // An index equal to versions.size() gives a copy of the current properties; a larger index
    // makes at throw std::out_of_range.
    if (index == versions.size()) return properties;
    const Version& version = versions.at(index);
    // The version's changed values come first, then every current property not named in removed is
    // added, and try_emplace leaves a changed value in place. With properties {user: a, url: x}
    // and a version with changed {user: b} and removed {url}, the result is {user: b}.
    Properties whole = version.changed;
    for (const auto& [name, value] : properties) {
        if (std::find(version.removed.begin(), version.removed.end(), name) == version.removed.end()) {
            whole.try_emplace(name, value);  // a changed value stays
        }
    }
    return whole;
}

Skipped::~Skipped() { tamrelsafe::wipe(name); }
Skipped& Skipped::operator=(Skipped&& other) noexcept { return replace(*this, other); }

Passkey::~Passkey() {
    for (std::string* text :
         {&item, &credential_id, &rp_id, &rp_name, &user_handle, &user_name, &display_name, &private_key}) {
        tamrelsafe::wipe(*text);
    }
}
Passkey& Passkey::operator=(Passkey&& other) noexcept { return replace(*this, other); }

SkippedPasskey::~SkippedPasskey() {
    tamrelsafe::wipe(item);
    tamrelsafe::wipe(label);
}
SkippedPasskey& SkippedPasskey::operator=(SkippedPasskey&& other) noexcept { return replace(*this, other); }

// Items, passkeys and skipped records wipe themselves; the notes quote exported texts.
File::~File() { destroy_all(notes); }
// Assigning over a File destroys it first, which wipes its notes here and, through the vectors'
// element destructors, every item, passkey and skipped record.
File& File::operator=(File&& other) noexcept { return replace(*this, other); }

// Only damaged uses detail, quoting it after a colon; success and any unknown code fall to the
// default and give an empty text.
std::string message(int status, const std::string& detail) {
    switch (status) {
        case empty_file:
            return "The file is empty.";
        case too_large:
            return "The file is larger than 64 MiB, TamrelSafe does not import it.";
        case not_utf8:
            return "The file is not UTF-8 text, so it is no export TamrelSafe imports.";
        case unknown_file:
            return "TamrelSafe does not know this file. It imports Bitwarden's JSON and CSV exports, not encrypted, "
                   "and "
                   "KeePassXC's XML and CSV exports.";
        case keepass_database:
            return "This is a KeePass database. Export it in KeePassXC first, with Database > Export > XML File, and "
                   "import that file.";
        case encrypted_bitwarden:
            return "This Bitwarden export is encrypted. Export again with the file format .json, not .json "
                   "(Encrypted), "
                   "and import that file.";
        case encrypted_keepass_values:
            return "The values of this KeePass XML file are encrypted, as inside a database. Export the database in "
                   "KeePassXC with Database > Export > XML File and import that file.";
        case too_many_items:
            return "The file has more than " + std::to_string(kMaxItems) + " items, TamrelSafe does not import it.";
        case nested_too_deeply:
            return "The file is nested too deeply to be an export, TamrelSafe does not import it.";
        case damaged:
            return detail.empty() ? "The file is damaged or not an export."
                                  : "The file is damaged or not an export: " + detail + ".";
        default:
            return "";
    }
}

std::string format_name(int format) {
    switch (format) {
        case bitwarden_json:
            return "Bitwarden JSON export";
        case bitwarden_csv:
            return "Bitwarden CSV export";
        case keepass_xml:
            return "KeePass XML export";
        case keepassxc_csv:
            return "KeePassXC CSV export";
        default:
            return "export";
    }
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& byte : lower) byte = lower_byte(byte);
    return lower;
}

// Sizes are compared first, then bytes after lower_byte, so only ASCII letters fold and the
// non-ASCII bytes of UTF-8 must match exactly.
bool equals_ignoring_case(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
        if (lower_byte(left[index]) != lower_byte(right[index])) return false;
    }
    return true;
}

}  // namespace tamrel_import
