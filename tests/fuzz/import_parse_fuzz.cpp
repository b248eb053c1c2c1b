// Recognising and converting an export file: any bytes give a status of 0 to 10, a refused file
// holds no items, and what is converted keeps the limits the database relies on (clean names of
// at most 256 bytes, the three standard properties, at most 32 earlier versions, passkeys that
// passed every check).
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "import/recognise.hpp"
#include "passkey/p256.hpp"

namespace {

// Accepts at most 256 bytes with no leading or trailing space and no byte below 0x20 or 0x7F;
// bytes above 0x7F pass, and so does the empty string, which is why entry names are checked for
// being non-empty as well.
bool is_one_line(const std::string& text) {
    if (text.size() > 256 || text.starts_with(' ') || text.ends_with(' ')) return false;
    for (const char byte : text) {
        if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The parser is handed the P-256 pair check, so a passkey whose private and public key do not
    // match can be refused.
    const tamrel_import::KeyCheck key_check = [](std::string_view private_key, std::string_view public_key) {
        return tamrelsafe::passkey::key_pair_matches(private_key, public_key);
    };
    const tamrel_import::Parsed parsed = tamrel_import::parse(tamrel_fuzz::text_of(data, size), key_check);
    const tamrel_import::File& file = parsed.file;
    // Status 0 is a converted file; every other value from 1 to 10 is a refusal.
    tamrel_fuzz::check(parsed.status >= 0 && parsed.status <= 10, "a known status");
    // Status 0 is exempt, so only refusals must have a non-empty message.
    tamrel_fuzz::check(!tamrel_import::message(parsed.status, parsed.detail).empty() || parsed.status == 0,
                       "every refusal has a message");
    // The detail starts with "not valid " exactly when the status is damaged or nested_too_deeply,
    // and never for any other status.
    tamrel_fuzz::check((parsed.status == tamrel_import::damaged || parsed.status == tamrel_import::nested_too_deeply) ==
                           parsed.detail.starts_with("not valid "),
                       "a detail exactly for the readers' refusals");
    // Any refusal must leave all five lists of the file empty, not just the items.
    if (parsed.status != 0) {
        tamrel_fuzz::check(file.items.empty() && file.skipped.empty() && file.passkeys.empty() &&
                               file.skipped_passkeys.empty() && file.notes.empty(),
                           "a refused file holds nothing");
        return 0;
    }
    // Items and skipped entries count together against kMaxItems.
    tamrel_fuzz::check(file.items.size() + file.skipped.size() <= tamrel_import::kMaxItems, "at most the item limit");
    tamrel_fuzz::check(!file.notes.empty(), "a read file has its notes");
    for (const tamrel_import::Item& item : file.items) {
        tamrel_fuzz::check(!item.name.empty() && is_one_line(item.name), "entry names are clean lines");
        // A folder may be empty, but when present it follows the same line rules as a name.
        tamrel_fuzz::check(is_one_line(item.folder), "folders are clean lines");
        // Only the presence of the three keys is checked; their values may be empty.
        tamrel_fuzz::check(item.properties.contains("username") && item.properties.contains("password") &&
                               item.properties.contains("notes"),
                           "the three standard properties");
        tamrel_fuzz::check(item.versions.size() <= tamrel_import::kMaxVersions, "at most 32 earlier versions");
    }
    for (const tamrel_import::Skipped& skipped : file.skipped) {
        // A skipped entry's name may be empty, but its reason may not.
        tamrel_fuzz::check(is_one_line(skipped.name) && !skipped.reason.empty(), "skips name their reason");
    }
    for (const tamrel_import::Passkey& passkey : file.passkeys) {
        // Credential ids are 16 to 64 bytes, user handles 1 to 64, private keys exactly 32, and
        // the relying party id is non-empty; the public key's size is not checked here.
        tamrel_fuzz::check(passkey.credential_id.size() >= 16 && passkey.credential_id.size() <= 64 &&
                               !passkey.user_handle.empty() && passkey.user_handle.size() <= 64 &&
                               passkey.private_key.size() == 32 && !passkey.rp_id.empty(),
                           "passkeys within the stored record's limits");
    }
    return 0;
}
