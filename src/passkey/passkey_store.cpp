/*
 * Reads, lists, finds, removes and stores passkeys kept as hidden entries of an in-memory
 * database, each under a name derived from its credential id. list_passkeys walks the run of entry
 * names that start with the prefix, reads each record and returns the ones that read, sorted with
 * comes_before. store_passkey uses the public listing to find earlier passkeys of the same account
 * and removes them before adding the new entry. find_passkey and remove_passkey check the id
 * length first and then look up the derived name directly.
 */
#include "passkey/passkey_store.hpp"

#include <algorithm>
#include <iterator>

#include "passkey/record_support.hpp"
#include "wiped_string.hpp"

namespace tamrel_passkey {
namespace {

// An id outside 16 to 64 bytes can never have been stored, so no name is derived and nothing is
// looked up.
bool is_valid_id_length(std::string_view id) { return id.size() >= kMinimumIdBytes && id.size() <= kMaximumIdBytes; }

bool is_same_account(const Passkey& left, const Passkey& right) {
    return left.rp == right.rp && left.user == right.user;
}

}  // namespace

bool comes_before(const Passkey& left, const Passkey& right) {
    // std::string compares its bytes as unsigned char, the shorter of two equal prefixes first.
    if (left.rp != right.rp) return left.rp < right.rp;
    // The id comes last, so two passkeys with the same site and user name still get a fixed order.
    if (left.user_name != right.user_name) return left.user_name < right.user_name;
    return left.id < right.id;
}

// An entry whose record fails to read is left out, so the result can be shorter than the run of
// passkey names.
std::vector<Passkey> list_passkeys(const tamrel_data::Database& database, Secrets secrets) {
    // Passkey entry names stand together in name order, from the bare prefix on.
    const auto first = database.entries.lower_bound(kEntryNamePrefix);
    auto last = first;
    while (last != database.entries.end() && is_passkey_entry_name(last->first)) ++last;
    std::vector<Passkey> read;
    read.reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (auto it = first; it != last; ++it) {
        std::optional<Passkey> passkey = read_passkey(it->second, secrets);
        if (passkey) read.push_back(std::move(*passkey));
    }
    // Sorted by index, so that each passkey (its self-wiping secrets) is moved once, not at every
    // step of the sort.
    std::vector<std::size_t> order(read.size());
    for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
    std::sort(order.begin(), order.end(),
              [&read](std::size_t left, std::size_t right) { return comes_before(read[left], read[right]); });
    std::vector<Passkey> passkeys;
    passkeys.reserve(read.size());
    for (const std::size_t index : order) passkeys.push_back(std::move(read[index]));
    return passkeys;
}

std::vector<Passkey> list_passkeys_with_secrets(const tamrel_data::Database& database) {
    return list_passkeys(database, Secrets::include);
}

std::vector<Passkey> list_passkeys_public(const tamrel_data::Database& database) {
    return list_passkeys(database, Secrets::leave_out);
}

std::optional<Passkey> find_passkey(const tamrel_data::Database& database, std::string_view id) {
    if (!is_valid_id_length(id)) return std::nullopt;
    // The derived name is the only key used, so a record stored under another name is never found
    // here.
    const auto found = database.entries.find(passkey_entry_name(id));
    if (found == database.entries.end()) return std::nullopt;
    // The entry can exist and still give none, when its record fails the limits or does not match
    // its name.
    return read_passkey_with_secrets(found->second);
}

bool remove_passkey(tamrel_data::Database& database, std::string_view id) {
    if (!is_valid_id_length(id)) return false;
    const std::string name = passkey_entry_name(id);
    if (!database.entries.contains(name)) return false;
    // The record is not read first, so an entry that no longer reads can still be removed.
    database.remove_entry(name);
    return true;
}

bool store_passkey(tamrel_data::Database& database, const Passkey& passkey) {
    std::optional<tamrel_data::DataEntry> entry = to_entry(passkey);
    // An invalid passkey is refused here, before the database is touched.
    if (!entry) return false;
    // Whatever happens, this function's copy of the record (it holds the key) is wiped.
    const tamrelsafe::ScopedWipe wipe_record(*entry);
    if (database.entries.contains(entry->name)) return false;

    std::vector<std::string> replaced;
    // Only entries that read are compared, so an unreadable record of the same account stays in
    // place.
    for (const Passkey& stored : list_passkeys_public(database)) {
        if (is_same_account(stored, passkey)) replaced.push_back(passkey_entry_name(stored.id));
    }
    for (const std::string& name : replaced) database.remove_entry(name);
    database.add_entry(std::move(*entry));
    return true;
}

std::string passkey_title(const tamrel_data::DataEntry& entry) {
    const std::optional<Passkey> passkey = read_passkey_public(entry);
    if (!passkey) return "Passkey";
    std::string title = "Passkey for " + passkey->rp;
    // For example, with an empty user name and display name "Ann", the result is "Passkey for
    // example.com (Ann)". When both are empty, no parentheses are added.
    const std::string name = display_text(passkey->user_name.empty() ? passkey->display_name : passkey->user_name);
    if (!name.empty()) title += " (" + name + ")";
    return title;
}

}  // namespace tamrel_passkey
