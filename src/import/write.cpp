// Writing a planned import into a database in memory. Everything is checked before the first
// change, so a plan that no longer fits the database changes nothing.
#include <set>
#include <string_view>
#include <utility>

#include "errors.hpp"
#include "import/passkeys.hpp"
#include "import/plan.hpp"
#include "import/records.hpp"
#include "passkey/passkey.hpp"
#include "passkey/passkey_store.hpp"
#include "time_value.hpp"
#include "wiped_string.hpp"

namespace tamrel_import {
namespace {

using Account = std::pair<std::string_view, std::string_view>;  // rp id, user handle

bool writes(const Planned& planned) { return planned.state == added || planned.state == added_renamed; }

// The planned entries' names, each free in the database and given once.
std::set<std::string_view> check_entries(const Plan& plan, const File& file, const tamrel_data::Database& database) {
    std::set<std::string_view> names;
    for (const Planned& planned : plan.entries) {
        if (!writes(planned)) continue;
        if (planned.index >= file.items.size() || database.entries.contains(planned.name) ||
            !names.insert(planned.name).second) {
            throw tamrel_data::EntryAlreadyExists(planned.name, database.name);
        }
    }
    return names;
}

// The hidden entries of the passkeys the plan adds, each checked against the database, the
// planned entries and the passkeys before it. Throws, wiping what it prepared, when one fails.
std::vector<tamrel_data::DataEntry> prepare_passkeys(const Plan& plan, const File& file,
                                                     const tamrel_data::Database& database,
                                                     std::set<std::string_view>& names, const std::string& at,
                                                     const std::string& by) {
    std::vector<tamrel_passkey::Passkey> stored = tamrel_passkey::list_passkeys_with_secrets(database);
    std::set<Account> accounts;
    for (const tamrel_passkey::Passkey& passkey : stored) accounts.emplace(passkey.rp, passkey.user);

    std::vector<tamrel_data::DataEntry> prepared;
    tamrelsafe::ScopedWipe wipe_prepared_on_throw(prepared);
    for (const PlannedPasskey& planned : plan.passkeys) {
        if (planned.state != passkey_added) continue;
        const bool fits =
            planned.index < file.passkeys.size() &&
            tamrel_passkey::passkey_entry_name(file.passkeys[planned.index].credential_id) == planned.name &&
            !database.entries.contains(planned.name) && names.insert(planned.name).second &&
            accounts.emplace(file.passkeys[planned.index].rp_id, file.passkeys[planned.index].user_handle).second;
        if (!fits) throw tamrel_data::EntryAlreadyExists(planned.name, database.name);
        const tamrel_passkey::Passkey passkey = stored_passkey(file.passkeys[planned.index], at, by);
        std::optional<tamrel_data::DataEntry> entry = tamrel_passkey::to_entry(passkey);
        if (!entry) throw tamrel_data::EntryAlreadyExists(planned.name, database.name);
        prepared.push_back(std::move(*entry));
    }
    std::vector<tamrel_data::DataEntry> result = std::move(prepared);
    prepared.clear();
    return result;
}

}  // namespace

std::size_t File::write(const Plan& plan, tamrel_data::Database& database, std::string_view device_label) const {
    std::set<std::string_view> names = check_entries(plan, *this, database);
    const std::string at = tamrelsafe::time_point_to_text(tamrelsafe::time_point_now());
    const std::string by =
        device_label.empty() ? "Imported from " + source : std::string(device_label) + ", imported from " + source;
    std::vector<tamrel_data::DataEntry> passkey_entries = prepare_passkeys(plan, *this, database, names, at, by);
    tamrelsafe::ScopedWipe wipe_passkey_entries(passkey_entries);

    std::size_t lines = passkey_entries.size();
    for (const Planned& planned : plan.entries) {
        if (writes(planned)) lines += items[planned.index].versions.size() + 1;
    }
    database.log.reserve(database.log.size() + lines);  // once, instead of growing it step by step

    std::size_t count = 0;
    tamrel_data::TimeValue latest = database.latest_line_time();
    std::vector<tamrel_data::DataEntry> contents;  // an entry's, oldest first
    tamrelsafe::ScopedWipe wipe_contents(contents);
    for (const Planned& planned : plan.entries) {
        if (!writes(planned)) continue;
        const Item& item = items[planned.index];
        contents.reserve(item.versions.size() + 1);  // while empty: nothing is moved and left behind
        for (std::size_t version = 0; version <= item.versions.size(); ++version) {
            tamrel_data::DataEntry& content = contents.emplace_back();
            content.name = planned.name;
            content.properties = item.version_properties(version);
        }
        database.add_entry_with_versions(contents, latest);
        tamrelsafe::wipe(contents);
        ++count;
    }
    for (const tamrel_data::DataEntry& passkey_entry : passkey_entries) database.add_entry(passkey_entry, latest);
    return count;
}

}  // namespace tamrel_import
