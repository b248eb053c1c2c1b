#pragma once
// The unlocked database together with its key and what the vault keeps in memory about
// the state files next to the database file.
//
// UI thread only: the Vault has no lock. Workers open and create databases with the free
// functions of opened_vault.hpp and hand the OpenedVault to Vault::adopt; other threads post
// closures that the UI thread runs.
//
// Every edit runs one order: refuse when locked; copy the in-memory database; re-read the
// file into the copy (Vault::reload); change the copy; save it atomically under the vault
// key; install it. Nothing is written before the save (a damaged file moved aside apart),
// and a refused edit leaves memory unchanged. Every copy that is not installed is wiped.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database.hpp"
#include "keys.hpp"
#include "passkey/autofill_use.hpp"
#include "vault/entry_fields.hpp"
#include "vault/leaks.hpp"
#include "vault/opened_vault.hpp"
#include "vault/process_record.hpp"
#include "vault/results.hpp"

namespace tamrelsafe {

// True for the names of hidden records: those beginning "TamrelSafe local network ",
// "TamrelSafe retired key ", "TamrelSafe event ", "TamrelSafe use " or "TamrelSafe passkey "
// (a name equal to a prefix included). No entry list shows them and no ordinary entry may
// take such a name.
[[nodiscard]] bool is_reserved_record_name(std::string_view name);

// Overwrite every entry name, property value and log line of the database with zeros
// before its memory is released; the database is left without entries and log.
void wipe_database(tamrel_data::Database& database);
// Overwrite the entry's name and property values with zeros (sizes kept).
void wipe_entry(tamrel_data::DataEntry& entry);

class Vault {
public:
    explicit Vault(std::string database_path);
    ~Vault();
    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;

    // State and accessors.
    [[nodiscard]] const std::string& database_path() const { return database_path_; }
    [[nodiscard]] bool is_open() const { return key_.has_value(); }
    [[nodiscard]] const std::vector<std::string>& entry_names() const { return entry_names_; }
    [[nodiscard]] const std::vector<tamrel_data::LogLine>& log() const;
    [[nodiscard]] std::string current_salt() const;  // "" when closed
    [[nodiscard]] std::string check_salt() const;    // "" when closed
    [[nodiscard]] bool key_matches(const tamrel_enc::Key& key) const;
    [[nodiscard]] bool database_exists() const;
    // Last-write stamp of the database file; the smallest int64 when it cannot be read.
    [[nodiscard]] std::int64_t file_stamp() const;
    // The path a damaged database file was moved to; handed out once.
    [[nodiscard]] std::optional<std::string> take_damaged_copy_path();

    // Lifecycle.
    void adopt(OpenedVault&& opened);
    void lock();
    void install_database(tamrel_data::Database&& database);
    // The periodic check: re-reads the file only when its stamp changed.
    [[nodiscard]] DatabaseFileStatus reload_if_changed();
    // Wipes and clears the vector, then appends the names of the regular entries in map order.
    static void regular_entry_names(const tamrel_data::Database& database, std::vector<std::string>& names);

    // Reading the file while open: merges the file's content into the given database.
    [[nodiscard]] DatabaseFileStatus read_into(tamrel_data::Database& database);
    // read_into, and a file that no longer decrypts is moved aside as a damaged copy
    // (moved_aside is then true; the caller writes the database file again).
    [[nodiscard]] DatabaseFileStatus reload(tamrel_data::Database& database, bool& moved_aside);

    // Entries.
    // The entry in memory (valid until the next install or lock); null for hidden records.
    [[nodiscard]] const tamrel_data::DataEntry* find_entry(const std::string& name) const;
    [[nodiscard]] VaultEditResult add_entry(const EntryFields& fields);
    // Writes only the fields that differ between started and edited onto the entry as the
    // re-read file has it. With a device label a leaked entry is marked rolled over.
    [[nodiscard]] VaultEditResult update_entry(const EntryFields& edited, const EntryFields& started,
                                               const std::string* device_label);
    // Adds the first list's entries when absent; adds or replaces the second list's. No name
    // test: the callers store hidden records this way.
    [[nodiscard]] VaultEditResult store_entries(const std::vector<tamrel_data::DataEntry>& add_when_absent,
                                                const std::vector<tamrel_data::DataEntry>& add_or_replace);
    [[nodiscard]] VaultEditResult commit_entries(const std::vector<tamrel_data::DataEntry>& add_when_absent,
                                                 const std::vector<tamrel_data::DataEntry>& add_or_replace);
    [[nodiscard]] VaultEditResult remove_passkey(std::string_view credential_id);
    // Deletes the use record of an autofill use (the user's "Forget").
    [[nodiscard]] VaultEditResult forget_autofill_use(const tamrel_autofill::Use& use);

    // Leaked entries and passkeys, rebuilt from the log at every call; empty when locked.
    [[nodiscard]] std::map<std::string, tamrel_passphrase::LeakMark> leaked_entries() const;
    [[nodiscard]] std::map<std::string, LeakedPasskey> leaked_passkeys() const;
    [[nodiscard]] VaultEditResult set_entry_leak_state(const std::string& name, LeakState state,
                                                       const std::string& device_label);
    // "Deleted at the website": the passkey is marked rolled over and removed in one save.
    [[nodiscard]] VaultEditResult set_passkey_leak_state(std::string_view credential_id,
                                                         const std::string& device_label);

    // State files. Writers return false when closed or the write failed (the old file
    // stays); readers give nothing when closed or the file does not read.
    [[nodiscard]] std::vector<std::string> sidecar_paths() const;
    void delete_sync_account();
    [[nodiscard]] bool save_process(const ProcessRecord& record);
    [[nodiscard]] std::optional<ProcessRecord> process_record() const;
    [[nodiscard]] bool save_device_salts(const std::set<std::string>& retired_salts, const std::string& check_salt,
                                         const std::set<std::string>* own_salts);
    void load_device_salts();
    [[nodiscard]] bool dismiss_compromise(const std::string& compromise_id);
    [[nodiscard]] std::string dismissed_compromise() const;
    // Finishes a key replacement that stopped between the database write and the renames.
    void recover_sidecars();

    // Appends one incident item to the local network event log; false while no log writer
    // is available or the write failed.
    bool log_event(const std::string& event, const std::string& peer);

private:
    template <class Operation>
    VaultEditResult edit(Operation&& operation);
    [[nodiscard]] std::optional<std::string> move_aside_as_damaged();
    // The database file is byte for byte what this vault last saved from its memory, so an
    // edit need not merge it again.
    [[nodiscard]] bool file_is_last_save() const;

    std::string database_path_;
    std::optional<tamrel_enc::Key> key_;
    tamrel_data::Database database_;
    std::vector<std::string> entry_names_;
    std::string last_ignored_retired_salt_;
    std::set<std::string> retired_salts_;
    std::string check_salt_;
    std::set<std::string> own_salts_;
    std::int64_t stored_file_stamp_ = 0;
    std::optional<std::string> damaged_copy_path_;
    // Digest of the bytes of the last save while memory still equals what was saved.
    std::optional<std::string> saved_file_digest_;
};

}  // namespace tamrelsafe
