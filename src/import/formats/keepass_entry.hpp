// One entry of a KeePass XML export as read, and its conversion into an item draft: the five
// standard strings, one-time password settings in the KeePassXC and KeePass 2 layouts, the
// passkey strings, custom fields, tags, expiry date and attachment names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "import/drafts.hpp"
#include "import/records.hpp"

namespace tamrel_import {

// A KeePass time as text: ISO 8601 text is kept (its first 32 bytes), the base64 of an 8-byte
// little-endian count of seconds since 0001-01-01 becomes "YYYY-MM-DDThh:mm:ssZ"; anything
// else gives "".
[[nodiscard]] std::string iso_date(std::string_view text);

}  // namespace tamrel_import

namespace tamrel_import::formats {

// One "Entry" element as read. The keys and values of its strings are views: of the export
// text, or of decoded copies that the reader keeps and wipes once the conversion is done. Its
// destructor wipes its tags, its attachment names and its expiry time.
struct RawEntry {
    struct String {
        std::string_view key;
        std::string_view value;
        bool is_protected = false;  // the value had ProtectInMemory="True"
    };

    std::vector<String> strings;  // in file order, duplicates kept
    std::vector<std::string> attachment_names;
    std::string tags;
    bool expires = false;
    std::string expiry_time;

    RawEntry() = default;
    RawEntry(RawEntry&&) noexcept = default;
    RawEntry& operator=(RawEntry&&) noexcept = default;
    ~RawEntry();
};

// Fills the draft, which the caller started with its kind and possibly a folder. Without a key
// check (history entries and entries in the recycle bin) passkey strings are dropped; without a
// counter attachments are not counted.
void convert_keepass_entry(const RawEntry& entry, ItemDraft& draft, std::uint64_t* attachment_counter,
                           const KeyCheck* key_check);

// "otpauth://totp/TamrelSafe?secret=" and the secret, then "&period=", "&digits=" and
// "&algorithm=" for the texts that are not empty. Every value is percent-encoded, so that no
// exported text can add or change a parameter.
[[nodiscard]] std::string otpauth_uri(std::string_view secret, std::string_view period, std::string_view digits,
                                      std::string_view algorithm);

}  // namespace tamrel_import::formats
