// Item drafts: one exported item under conversion, and what it becomes in the File: an Item
// with its entry name, properties, notes block and earlier versions, or a Skipped record.
// Also the name cleaning that every name reaching the database or the report goes through, the
// counters of one file and the sentences they add to its notes.
//
// A draft holds exported secrets; its destructor wipes them (names, folder, the five texts,
// address texts, note lines, versions, earlier passwords and its passkeys).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "import/records.hpp"

namespace tamrel_import {

struct Tally {
    std::uint64_t attachments = 0;            // attachments not imported
    std::uint64_t favorites = 0;              // items marked as favorites
    std::uint64_t reprompts = 0;              // items that ask for the master password again
    std::uint64_t nameless = 0;               // items without a usable name
    std::uint64_t references = 0;             // property values holding "{REF:"
    std::uint64_t versions = 0;               // earlier versions kept, in all
    std::uint64_t entries_with_versions = 0;  // items that kept at least one earlier version
    std::uint64_t versions_dropped = 0;       // earlier versions beyond the latest kMaxVersions of an item

    // Adds the other's counts to these.
    void add(const Tally& other);
};

struct ItemDraft {
    // Both wipe their texts when destroyed, moved-from ones included.
    struct Address {
        std::string text;
        std::string label;  // empty when the export names none
        Address(std::string address_text, std::string address_label);
        Address(Address&&) noexcept = default;
        Address& operator=(Address&&) noexcept = default;
        ~Address();
    };
    struct NoteLine {
        std::string name;
        std::string value;
        NoteLine(std::string line_name, std::string line_value);
        NoteLine(std::string_view line_name, std::string_view line_value);  // copies
        NoteLine(NoteLine&&) noexcept = default;
        NoteLine& operator=(NoteLine&&) noexcept = default;
        ~NoteLine();
    };

    std::string name;
    std::string folder;
    std::string kind = "login";
    std::string username;
    std::string password;
    std::string notes;
    std::string totp;
    std::vector<Address> addresses;
    std::vector<NoteLine> note_lines;
    std::vector<std::string> moved_to_notes;
    std::vector<std::string> not_imported;
    std::vector<Properties> versions;            // oldest first
    std::vector<std::string> earlier_passwords;  // oldest first, after `versions`
    // Earlier versions older than all of `versions` that were counted but never built: only the
    // latest kMaxVersions can be kept, so a reader need not build the others. Set only when
    // `versions` and `earlier_passwords` hold at least kMaxVersions between them.
    std::uint64_t versions_not_built = 0;
    bool too_large = false;
    std::vector<Passkey> passkeys;
    std::vector<SkippedPasskey> skipped_passkeys;

    ItemDraft() = default;
    explicit ItemDraft(std::string_view kind_text) : kind(kind_text) {}
    ItemDraft(const ItemDraft&) = delete;
    ItemDraft& operator=(const ItemDraft&) = delete;
    ~ItemDraft();

    // Appends the line {name, value} for the notes block and notes the kind as moved; an empty
    // value adds nothing. A name or value over kMaxValueBytes is kept empty and marks the draft.
    void add_value(std::string_view line_name, std::string_view value, const char* moved_kind);
    void note_moved(const char* moved_kind);           // null adds nothing; each text once
    void note_not_imported(const char* missing_kind);  // each text once

    // The entry's properties. Replaces `name` by the entry name and `folder` by its clean line;
    // counts nameless items and values holding references. Runs once per draft.
    [[nodiscard]] Properties to_properties(std::string_view source, Tally& tally);

    // Appends the draft to the file as an Item (its passkeys with it) or, when a value was too
    // large, as a Skipped record. The draft is spent afterwards.
    void finish(File& file, std::string_view source, Tally& tally);
};

// The copy of an exported value that a draft keeps: a value over kMaxValueBytes is not copied,
// the result is empty and the draft is marked too large.
[[nodiscard]] std::string capped_value(ItemDraft& draft, std::string_view value);

// The host of a web address that becomes the "domain" property; empty when it has none or is
// not an http(s) address.
[[nodiscard]] std::string address_host(std::string_view address);

// One clean line: control bytes (C0, DEL and C1) become spaces, spaces are trimmed at both
// ends, and the text is shortened to kMaxNameBytes.
[[nodiscard]] std::string one_line(std::string_view text);
inline constexpr std::size_t kMaxNameBytes = 256;
// Cuts a text over kMaxNameBytes at a character boundary and drops trailing spaces.
void shorten_name(std::string& text);

// A C text followed by a view, as a new string.
[[nodiscard]] inline std::string concat(const char* head, std::string_view tail) {
    return tamrelsafe::concat_text(head, tail);
}

}  // namespace tamrel_import
