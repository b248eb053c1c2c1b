// The vault's entry edits: the user's entries, records stored by other subsystems, passkey
// removal and forgetting autofill uses.

#include "passkey/passkey.hpp"
#include "passkey/passkey_store.hpp"
#include "passkey/site_host.hpp"
#include "time_value.hpp"
#include "vault/vault.hpp"
#include "vault/vault_internal.hpp"

namespace tamrelsafe {
namespace {

// The view points into the entry's stored string and is only valid while the entry is unchanged. A
// missing property gives an empty view.
std::string_view property_value(const tamrel_data::DataEntry& entry, const char* property) {
    const auto found = entry.properties.find(property);
    return found == entry.properties.end() ? std::string_view() : std::string_view(found->second);
}

// True only for a property equal to kFlagSet; any other value reads as unset.
bool flag_is_set(const tamrel_data::DataEntry& entry, const char* property) {
    const auto found = entry.properties.find(property);
    return found != entry.properties.end() && found->second == kFlagSet;
}

// The stored host of a typed domain: "" for an empty text, nothing when it names no host.
std::optional<std::string> domain_host(const SecretString& domain) {
    // An empty domain means "no domain" rather than a refusal. nullopt from site_host is what
    // callers turn into domain_refused.
    if (domain.empty()) {
        return std::string();
    }
    return tamrel_autofill::site_host(domain.view());
}

void erase_property(tamrel_data::DataEntry& entry, const char* property) {
    entry.properties.erase(property);  // wiped
}

// Creates the property if it is absent, and wipes the old value before overwriting so the old
// secret does not stay in the reused buffer.
void replace_property(tamrel_data::DataEntry& entry, const char* property, std::string_view value) {
    std::string& stored = entry.properties[property];
    wipe(stored);
    stored.assign(value);
}

// Clearing removes the property instead of storing a false value, matching how flag_is_set reads
// it.
void set_flag(tamrel_data::DataEntry& entry, const char* property, bool set) {
    if (set) {
        replace_property(entry, property, kFlagSet);
    } else {
        erase_property(entry, property);
    }
}

}  // namespace

// Missing properties become empty fields; a flag is true only when stored as kFlagSet.
EntryFields EntryFields::from_entry(const tamrel_data::DataEntry& entry) {
    EntryFields fields;
    fields.name.assign(entry.name);
    fields.username.assign(property_value(entry, kUsernameProperty));
    fields.password.assign(property_value(entry, kPasswordProperty));
    fields.notes.assign(property_value(entry, kNotesProperty));
    fields.domain.assign(property_value(entry, kDomainProperty));
    fields.subdomains = flag_is_set(entry, kSubdomainsProperty);
    fields.top_level_domain = flag_is_set(entry, kTopLevelDomainProperty);
    return fields;
}

// Reserved record names stay hidden from callers even when the database holds them.
const tamrel_data::DataEntry* Vault::find_entry(const std::string& name) const {
    if (is_reserved_record_name(name)) {
        return nullptr;
    }
    const auto found = database_.entries.find(name);
    return found == database_.entries.end() ? nullptr : &found->second;
}

// A reserved name is refused first, then an unusable domain, both before any edit. The domain is
// stored as its host and left out when empty; flags are stored only when set.
VaultEditResult Vault::add_entry(const EntryFields& fields) {
    if (is_reserved_record_name(fields.name.view())) {
        return VaultEditResult::reserved_name;
    }
    std::optional<std::string> host = domain_host(fields.domain);
    if (!host) {
        return VaultEditResult::domain_refused;
    }
    return edit_entries([&](tamrel_data::Database& database) {
        tamrel_data::DataEntry entry;
        // The local entry is wiped when the edit returns, whether or not add_entry succeeds.
        ScopedWipe wipe_entry_on_exit(entry);
        entry.name.assign(fields.name.view());
        entry.properties[kUsernameProperty].assign(fields.username.view());
        entry.properties[kPasswordProperty].assign(fields.password.view());
        entry.properties[kNotesProperty].assign(fields.notes.view());
        if (!host->empty()) {
            entry.properties[kDomainProperty] = *host;
        }
        if (fields.subdomains) {
            entry.properties[kSubdomainsProperty] = kFlagSet;
        }
        if (fields.top_level_domain) {
            entry.properties[kTopLevelDomainProperty] = kFlagSet;
        }
        entry.edited = 0;
        database.add_entry(entry);
    });
}

// Changes are found by comparing edited with started (what the user began from), not with the
// stored entry, so only changed fields are written. The domain is compared as its host: a typed
// form that gives the stored host counts as unchanged.
VaultEditResult Vault::update_entry(const EntryFields& edited, const EntryFields& started,
                                    const std::string* device_label) {
    const std::optional<std::string> host = domain_host(edited.domain);
    if (!host) {
        return VaultEditResult::domain_refused;
    }
    const bool username_changed = edited.username != started.username;
    const bool password_changed = edited.password != started.password;
    const bool notes_changed = edited.notes != started.notes;
    const bool domain_changed = *host != started.domain.view();
    const bool subdomains_changed = edited.subdomains != started.subdomains;
    const bool top_level_domain_changed = edited.top_level_domain != started.top_level_domain;
    std::string name(edited.name.view());
    ScopedWipe wipe_name(name);

    // With no changes, this still checks that the entry exists. Given a device label, saving an
    // unchanged leaked entry marks its leak as rolled over.
    if (!username_changed && !password_changed && !notes_changed && !domain_changed && !subdomains_changed &&
        !top_level_domain_changed) {
        if (find_entry(name) == nullptr) {
            return VaultEditResult::entry_missing;
        }
        if (device_label != nullptr) {
            const auto leaks = leaked_entries();
            if (const auto mark = leaks.find(name); mark != leaks.end() && !mark->second.rolled_over) {
                return set_entry_leak_state(name, LeakState::rolled_over, *device_label);
            }
        }
        return VaultEditResult::done;
    }
    // Reserved records are reported as missing, the same as find_entry.
    if (is_reserved_record_name(name)) {
        return VaultEditResult::entry_missing;
    }
    return edit_entries([&](tamrel_data::Database& database) {
        const auto stored = database.entries.find(name);
        if (stored == database.entries.end()) {
            // The entry may have been removed since the user started editing.
            throw tamrel_data::EntryDoesNotExist(name, database.name);
        }
        // The edit works on a copy, which is wiped when the edit returns.
        tamrel_data::DataEntry entry = stored->second;
        ScopedWipe wipe_entry_on_exit(entry);
        if (username_changed) {
            replace_property(entry, kUsernameProperty, edited.username.view());
        }
        if (password_changed) {
            replace_property(entry, kPasswordProperty, edited.password.view());
        }
        if (notes_changed) {
            replace_property(entry, kNotesProperty, edited.notes.view());
        }
        if (domain_changed) {
            if (host->empty()) {
                erase_property(entry, kDomainProperty);
            } else {
                replace_property(entry, kDomainProperty, *host);
            }
        }
        if (subdomains_changed) {
            set_flag(entry, kSubdomainsProperty, edited.subdomains);
        }
        if (top_level_domain_changed) {
            set_flag(entry, kTopLevelDomainProperty, edited.top_level_domain);
        }
        database.update_entry(entry);
        if (device_label == nullptr) {
            return;
        }
        // In the same edit, a leak mark on this entry that is not yet rolled over gets a rollover
        // record dated now.
        const auto marks = tamrel_passphrase::read_events(database, key_->salt, nullptr, reads_as_passkey);
        if (const auto mark = marks.find(name); mark != marks.end() && !mark->second.rolled_over) {
            tamrel_passphrase::add_rollover(
                database,
                tamrel_passphrase::rollover_of(mark->second.compromise, name, true, *device_label, time_point_now()));
        }
    });
}

VaultEditResult Vault::store_entries(const std::vector<tamrel_data::DataEntry>& add_when_absent,
                                     const std::vector<tamrel_data::DataEntry>& add_or_replace) {
    return commit_entries(add_when_absent, add_or_replace);
}

// add_when_absent never overwrites an existing entry; add_or_replace adds or replaces. The second
// list runs last, so a name in both lists ends with its add_or_replace version.
VaultEditResult Vault::commit_entries(const std::vector<tamrel_data::DataEntry>& add_when_absent,
                                      const std::vector<tamrel_data::DataEntry>& add_or_replace) {
    return edit_entries([&](tamrel_data::Database& database) {
        for (const tamrel_data::DataEntry& entry : add_when_absent) {
            if (!database.entries.contains(entry.name)) {
                database.add_entry(entry);
            }
        }
        for (const tamrel_data::DataEntry& entry : add_or_replace) {
            if (database.entries.contains(entry.name)) {
                database.update_entry(entry);
            } else {
                database.add_entry(entry);
            }
        }
    });
}

// When nothing matches the credential id, this throws with the name "passkey".
VaultEditResult Vault::remove_passkey(std::string_view credential_id) {
    return edit_entries([&](tamrel_data::Database& database) {
        if (!tamrel_passkey::remove_passkey(database, credential_id)) {
            throw tamrel_data::EntryDoesNotExist("passkey", database.name);
        }
    });
}

// The record name is derived from the use. A use that is already gone throws instead of passing
// silently.
VaultEditResult Vault::forget_autofill_use(const tamrel_autofill::Use& use) {
    return edit_entries([&](tamrel_data::Database& database) {
        const std::string name = tamrel_autofill::use_entry_name(use);
        if (!database.entries.contains(name)) {
            throw tamrel_data::EntryDoesNotExist(name, database.name);
        }
        database.remove_entry(name);
    });
}

}  // namespace tamrelsafe
