// The records in which one export file travels through the import, the status codes with
// their user texts, the format names, the limits, and the wiping of exported values.
//
// Every text that came out of an export file may hold a secret. The records wipe what they
// hold when they are destroyed or assigned over: names, folders, property values and versions
// of items, all texts of passkeys, the names of skipped items, the item names and labels of
// skipped passkeys, and the file's notes. Their kind texts and reasons are the import's own.
// Records are moved from step to step, never copied; they are used on the UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vault/text_helpers.hpp"

namespace tamrel_data {
struct Database;
}

namespace tamrel_import {

inline constexpr std::uint64_t kMaxFileBytes = 67'108'864;  // 64 MiB
inline constexpr std::size_t kMaxItems = 20000;
inline constexpr std::size_t kMaxValueBytes = 1'048'576;  // 1 MiB
inline constexpr std::size_t kMaxVersions = 32;

enum Status : int {
    success = 0,
    empty_file = 1,
    too_large = 2,
    not_utf8 = 3,
    unknown_file = 4,
    keepass_database = 5,
    encrypted_bitwarden = 6,
    encrypted_keepass_values = 7,
    too_many_items = 8,
    nested_too_deeply = 9,
    damaged = 10,
};

enum Format : int { bitwarden_json = 0, bitwarden_csv = 1, keepass_xml = 2, keepassxc_csv = 3 };

using Properties = std::map<std::string, std::string, std::less<>>;  // the form of an entry's properties

// Overwrites the text's bytes (its size, not its capacity) with zeros; size and capacity stay.
void wipe(std::string& text);
// Wipes every value of the map; the keys stay.
void wipe_values(Properties& properties);

// An earlier version of an entry, held as what differs from the entry's own properties: the
// values it has that differ or that the entry lacks, and the names of the entry's properties
// that it lacks. Two versions of one entry are equal when these are.
struct Version {
    Properties changed;
    std::vector<std::string> removed;

    bool operator==(const Version&) const = default;
};

struct Item {
    std::string name;
    std::string folder;
    std::string kind;  // "login", "secure note", "card", "identity" or "SSH key"
    Properties properties;
    std::vector<Version> versions;  // oldest first, at most kMaxVersions
    std::vector<std::string> moved_to_notes;
    std::vector<std::string> not_imported;

    Item() = default;
    Item(Item&&) noexcept = default;
    Item& operator=(Item&& other) noexcept;  // wipes what this record held first
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    ~Item();

    // The whole properties of the earlier version at `index`, a copy the caller wipes;
    // versions.size() gives the entry's own.
    [[nodiscard]] Properties version_properties(std::size_t index) const;
};

struct Skipped {
    std::string name;
    std::string reason;

    Skipped() = default;
    Skipped(Skipped&&) noexcept = default;
    Skipped& operator=(Skipped&& other) noexcept;  // wipes what this record held first
    Skipped(const Skipped&) = delete;
    Skipped& operator=(const Skipped&) = delete;
    ~Skipped();
};

struct Passkey {
    std::string item;
    std::string credential_id;
    std::string rp_id;
    std::string rp_name;
    std::string user_handle;
    std::string user_name;
    std::string display_name;
    std::string private_key;  // the P-256 private scalar, 32 bytes
    std::uint64_t counter = 0;
    bool not_backed_up = false;

    Passkey() = default;
    Passkey(Passkey&&) noexcept = default;
    Passkey& operator=(Passkey&& other) noexcept;  // wipes what this record held first
    Passkey(const Passkey&) = delete;
    Passkey& operator=(const Passkey&) = delete;
    ~Passkey();
};

struct SkippedPasskey {
    std::string item;
    std::string label;
    std::string reason;

    SkippedPasskey() = default;
    SkippedPasskey(SkippedPasskey&&) noexcept = default;
    SkippedPasskey& operator=(SkippedPasskey&& other) noexcept;  // wipes what this record held first
    SkippedPasskey(const SkippedPasskey&) = delete;
    SkippedPasskey& operator=(const SkippedPasskey&) = delete;
    ~SkippedPasskey();
};

struct Tally;
struct Plan;

struct File {
    int format = bitwarden_json;
    std::string source;  // "Bitwarden", "KeePassXC" or "KeePass"
    std::vector<Item> items;
    std::vector<Skipped> skipped;
    std::vector<Passkey> passkeys;
    std::vector<SkippedPasskey> skipped_passkeys;
    std::vector<std::string> notes;

    File() = default;
    File(File&&) noexcept = default;
    File& operator=(File&& other) noexcept;  // wipes what this record held first
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // The sentences of a finished file: its counts, then always the one on times (drafts.cpp).
    void add_notes(const Tally& tally);
    // The sentences on passkeys whose counter or backup state cannot be carried over
    // (passkeys.cpp). Runs once per successful parse.
    void add_passkey_notes();

    // Writes what the plan adds into the database (write.cpp): each entry with its earlier
    // versions as successive changes, then the passkeys as hidden entries made by the device
    // label (empty: none) from `source`. Returns the number of entries added. Throws
    // tamrel_data::EntryAlreadyExists, changing nothing, when the plan no longer fits the
    // database; the database's own edit errors (tamrel_data::ClockWrong) pass, and then the
    // database is partly written: callers write into a copy that they drop on failure.
    std::size_t write(const Plan& plan, tamrel_data::Database& database, std::string_view device_label) const;
};

struct Parsed {
    int status = success;
    std::string detail;
    File file;
};

// Whether the exported private key matches the exported public key. A large export is
// converted on several threads, which may call it at the same time.
using KeyCheck = std::function<bool(std::string_view private_key, std::string_view public_key)>;

// The user text of a status; "" for 0 and for unknown statuses.
[[nodiscard]] std::string message(int status, const std::string& detail);
// The format's name for the report; "export" for unknown values.
[[nodiscard]] std::string format_name(int format);

// A copy in which only A to Z are made a to z.
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] bool equals_ignoring_case(std::string_view left, std::string_view right);
// "1 entry", "0 entries", "2 entries".
using tamrelsafe::count_phrase;

}  // namespace tamrel_import
