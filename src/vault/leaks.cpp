// Leaked entries and passkeys, and the rollover records the user writes for them.

#include "vault/leaks.hpp"

#include "errors.hpp"
#include "time_value.hpp"
#include "vault/vault.hpp"
#include "vault/vault_internal.hpp"

namespace tamrelsafe {
namespace {

// Credential ids outside 16 to 64 bytes are refused as entry_missing before any edit.
constexpr std::size_t kCredentialIdMinimumBytes = 16;
constexpr std::size_t kCredentialIdMaximumBytes = 64;

bool credential_id_is_valid(std::string_view credential_id) {
    return credential_id.size() >= kCredentialIdMinimumBytes && credential_id.size() <= kCredentialIdMaximumBytes;
}

// The latest readable record of a passkey: its entry now, else the newest log line that reads.
std::optional<tamrel_passkey::Passkey> last_readable_passkey(const tamrel_data::Database& database,
                                                             const std::string& name) {
    // Newest line first; a line for the name that does not read as a passkey is skipped, not
    // returned.
    for (auto line = database.log.rbegin(); line != database.log.rend(); ++line) {
        if (line->entry_name() == name) {
            if (std::optional<tamrel_passkey::Passkey> passkey = tamrel_passkey::read_passkey_public(line->entry())) {
                return passkey;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::map<std::string, tamrel_passphrase::LeakMark> Vault::leaked_entries() const {
    if (!key_) {
        return {};
    }
    // Marks come from the edit log under the current salt and the retired ones; passkey entry
    // names are dropped here and served by leaked_passkeys. Empty while locked.
    std::map<std::string, tamrel_passphrase::LeakMark> marks =
        tamrel_passphrase::read_events(database_, key_->salt, &retired_salts_, reads_as_passkey);
    std::erase_if(marks, [](const auto& mark) { return tamrel_passkey::is_passkey_entry_name(mark.first); });
    return marks;
}

std::map<std::string, LeakedPasskey> Vault::leaked_passkeys() const {
    if (!key_) {
        return {};
    }
    // Each marked passkey name keeps its mark; its passkey comes from the stored entry first, then
    // from the newest readable log line, or else stays default.
    std::map<std::string, LeakedPasskey> passkeys;
    for (auto& [name, mark] :
         tamrel_passphrase::read_events(database_, key_->salt, &retired_salts_, reads_as_passkey)) {
        if (!tamrel_passkey::is_passkey_entry_name(name)) {
            continue;
        }
        LeakedPasskey leaked;
        leaked.mark = mark;
        std::optional<tamrel_passkey::Passkey> passkey;
        if (const auto entry = database_.entries.find(name); entry != database_.entries.end()) {
            leaked.stored = true;
            passkey = tamrel_passkey::read_passkey_public(entry->second);
        }
        if (!passkey) {
            passkey = last_readable_passkey(database_, name);
        }
        if (passkey) {
            leaked.passkey = std::move(*passkey);
        }
        passkeys.emplace(name, std::move(leaked));
    }
    return passkeys;
}

LeakNotice leaked_passkey_summary(const std::map<std::string, tamrel_passphrase::LeakMark>& entries,
                                  const std::map<std::string, LeakedPasskey>& passkeys,
                                  const std::string& dismissed_compromise) {
    LeakNotice notice;
    const tamrel_passphrase::LeakSummary entry_summary = tamrel_passphrase::latest_compromise(entries);
    notice.entries_marked = entry_summary.marked;
    notice.entries_rolled_over = entry_summary.rolled_over;
    // Entry counts come from the entries alone; combined adds every passkey mark, replacing an
    // entry mark of the same name, and decides the compromise shown.
    std::map<std::string, tamrel_passphrase::LeakMark> combined = entries;
    for (const auto& [name, passkey] : passkeys) {
        combined[name] = passkey.mark;
        ++notice.passkeys_leaked;
        if (passkey.mark.rolled_over) {
            ++notice.passkeys_deleted;
        }
    }
    const tamrel_passphrase::LeakSummary summary = tamrel_passphrase::latest_compromise(combined);
    notice.compromise = summary.compromise;
    notice.reason = summary.reason;
    notice.at = summary.at;
    notice.all_rolled_over =
        notice.entries_marked == notice.entries_rolled_over && notice.passkeys_leaked == notice.passkeys_deleted;
    // Shown when anything is marked and either something is not rolled over or the latest
    // compromise differs from the dismissed one: with everything rolled over and that compromise
    // dismissed it hides, and a newer compromise shows it again.
    notice.show = summary.marked > 0 && (!notice.all_rolled_over || summary.compromise != dismissed_compromise);
    return notice;
}

VaultEditResult Vault::set_entry_leak_state(const std::string& name, LeakState state, const std::string& device_label) {
    // Passkey names are refused here; their rollover goes through set_passkey_leak_state, which
    // also deletes the entry.
    if (tamrel_passkey::is_passkey_entry_name(name)) {
        return VaultEditResult::entry_missing;
    }
    return edit_entries([&](tamrel_data::Database& database) {
        const auto marks = tamrel_passphrase::read_events(database, key_->salt, &retired_salts_, reads_as_passkey);
        const auto mark = marks.find(name);
        if (mark == marks.end()) {
            // A name without a mark throws inside the edit, so add_rollover is not reached.
            throw tamrel_data::EntryDoesNotExist(name, database.name);
        }
        // The rollover names the mark's compromise; its rolled-over flag is true only for
        // LeakState::rolled_over, so "leaked" writes a record that is not rolled over.
        tamrel_passphrase::add_rollover(
            database, tamrel_passphrase::rollover_of(mark->second.compromise, name, state == LeakState::rolled_over,
                                                     device_label, time_point_now()));
    });
}

VaultEditResult Vault::set_passkey_leak_state(std::string_view credential_id, const std::string& device_label) {
    if (!credential_id_is_valid(credential_id)) {
        return VaultEditResult::entry_missing;
    }
    const std::string name = tamrel_passkey::passkey_entry_name(credential_id);
    return edit_entries([&](tamrel_data::Database& database) {
        const auto marks = tamrel_passphrase::read_events(database, key_->salt, &retired_salts_, reads_as_passkey);
        const auto mark = marks.find(name);
        // A passkey already rolled over counts as missing too, so it is not rolled over twice.
        if (mark == marks.end() || mark->second.rolled_over) {
            throw tamrel_data::EntryDoesNotExist(name, database.name);
        }
        tamrel_passphrase::add_rollover(database, tamrel_passphrase::rollover_of(mark->second.compromise, name, true,
                                                                                 device_label, time_point_now()));
        // The hidden entry is removed in the same edit as the rollover record, and only if it is
        // still stored.
        if (database.entries.contains(name)) {
            database.remove_entry(name);
        }
    });
}

}  // namespace tamrelsafe
