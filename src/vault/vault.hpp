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

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database.hpp"
#include "keys.hpp"
#include "retired_keys.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "lan/protocol/roster.hpp"
#include "passkey/autofill_use.hpp"
#include "passkey/passkey.hpp"
#include "vault/display_texts.hpp"
#include "vault/entry_fields.hpp"
#include "vault/held_changes.hpp"
#include "vault/lan_log.hpp"
#include "vault/lan_state.hpp"
#include "vault/leaks.hpp"
#include "vault/online_copies.hpp"
#include "vault/opened_vault.hpp"
#include "vault/packages.hpp"
#include "vault/passphrase_check.hpp"
#include "vault/process_record.hpp"
#include "vault/results.hpp"
#include "vault/saved_text.hpp"
#include "vault/sync_account.hpp"
#include "vault/wrong_times.hpp"

namespace tamrel_storage {
struct WriteTarget;
}  // namespace tamrel_storage

namespace tamrel_import {
struct File;
struct Plan;
struct Passkey;
}  // namespace tamrel_import

namespace tamrelsafe {

struct ImportPreview;
struct SavedFile;  // vault_internal.hpp

// True for the names of hidden records: those beginning "TamrelSafe local network ",
// "TamrelSafe retired key ", "TamrelSafe event ", "TamrelSafe use " or "TamrelSafe passkey "
// (a name equal to a prefix included). No entry list shows them and no ordinary entry may
// take such a name.
[[nodiscard]] bool is_reserved_record_name(std::string_view name);

// Where the local network event log is written, and its key (the log subkey of the vault key).
struct LanLogLocation {
    std::string path;
    tamrel_lan::Secret key;
};

// The label under which the import screen lists a passkey of an export file.
[[nodiscard]] std::string imported_passkey_label(const tamrel_import::Passkey& passkey);

// Result of Vault::apply_roster_removal.
enum class RemovalStatus : std::int32_t {
    removed = 0,
    nothing_to_remove = 1,   // no id given is a member; nothing written
    failed = 2,              // locked, the write failed, or not removed after it
    secret_not_current = 3,  // removed, but the new secret is not the current one
    last_epoch = 4,          // no new cluster secret can be made; nothing written
};

// The roster's current cluster secret is this record (epoch, id and, in constant time, the secret).
[[nodiscard]] bool roster_has_secret(const tamrel_lan::Roster& roster, const tamrel_lan::SecretRecord& record);

// Vault::LogDescriptions. Declared outside the class: an optional member of a type nested in
// its own class, with default member initializers, is refused by clang.
struct VaultLogDescriptions {
    std::vector<std::optional<RecordDescription>> lines;
    std::size_t listed = 0;
};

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
    // The edit log's description of each line of the log (describe_record, nothing for a
    // regular entry) and how many lines the edit log lists; cached until the database or the
    // lock state changes.
    using LogDescriptions = VaultLogDescriptions;
    [[nodiscard]] const LogDescriptions& log_descriptions();
    [[nodiscard]] std::string current_salt() const;  // "" when closed
    [[nodiscard]] std::string check_salt() const;    // "" when closed
    [[nodiscard]] bool key_matches(const tamrel_enc::Key& key) const;
    [[nodiscard]] bool database_exists() const;
    // Last-write stamp of the database file; the smallest int64 when it cannot be read.
    [[nodiscard]] std::int64_t file_stamp() const;
    // The path a damaged database file was moved to; handed out once, and only once the database
    // file was written again from memory.
    [[nodiscard]] std::optional<std::string> take_damaged_copy_path();
    // A lock found no database file and wrote it again from memory; handed out once.
    [[nodiscard]] bool take_missing_file_written();
    // State files that existed but could not be used, each moved to a free name beside it before
    // anything would have replaced or deleted it; handed out once.
    struct SetAsideFile {
        enum class Why {
            does_not_open,         // no container, or not under the vault key
            cannot_be_used,        // larger than its reader takes, or it opened but holds nothing usable
            in_the_way,            // it stood where a key change writes, and is not the change's own
            named_like_ours,       // found at an unlock where a key change writes, and is no change's own
            arrived_while_saving,  // put at the database path while a save wrote, and could not go back
            // Left by a write that did not finish (its temporary file), found at an unlock:
            unfinished_write,            // a copy of an online database, or another file not certainly the program's
            unfinished_write_unopened,   // it does not open with the vault key (cut short, another passphrase)
            unfinished_save_not_merged,  // a database save the merge refused (lines of wrong times)
            unfinished_save_too_large,   // a database save whose union with memory would not fit in the file
        };
        std::string path;
        std::string kept_as;
        Why why = Why::does_not_open;
    };
    [[nodiscard]] std::vector<SetAsideFile> take_set_aside_files();

    // Lifecycle.
    void adopt(OpenedVault&& opened);
    // Where a lock may keep memory when the database file cannot hold it (see lock). Empty until set.
    void set_keeping_folders(KeepingFolders folders) { keeping_folders_ = std::move(folders); }
    // Wipes memory and drops the key once something else holds every line of it. The database
    // file first: one that lacks lines of memory gets the union of both (a copy synced over it),
    // a missing one is written anew (never over a file that appears meanwhile: that one is merged
    // and written in turn; never into a folder that is gone), a regular file that is no readable
    // container of this database is set aside as a damaged copy and the database written in its
    // place. What the lock may not replace or write (a file under another salt, a folder, a link,
    // a union larger than the reader takes, a folder that is gone) stays as it is, and memory is
    // kept in a copy sealed under the key: database name + ".kept-" + UTC stamp, "-2", "-3"... when
    // taken, beside the database file, or in the data folder where the database's own folder is
    // gone and, for a file under another salt, where the data folder is another folder.
    // Who is there decides the rest (LockAttendance). Unless locked, nothing is wiped.
    [[nodiscard]] LockOutcome lock(LockAttendance attendance = LockAttendance::user);
    // What lock does before wiping, without wiping: for a caller that stops other work only once
    // memory is safe. A locked outcome means lock would lock now.
    [[nodiscard]] LockOutcome keep_for_lock(LockAttendance attendance = LockAttendance::user);
    // lock(LockAttendance::end): memory is wiped whatever happened.
    [[nodiscard]] LockOutcome lock_at_end() { return lock(LockAttendance::end); }
    // The copy kept while memory is still what it holds (made when a file under another salt or
    // a union too large was met, or by a lock), or nothing.
    [[nodiscard]] std::optional<std::string> kept_copy_path() const;
    // Why keeping such a copy failed, since memory last changed; nothing when it did not fail.
    [[nodiscard]] const std::optional<WriteFailure>& kept_copy_failure() const { return kept_copy_failure_; }
    // The write of the database file that failed and is still owed (the periodic check and the
    // lock try again); nothing once the file was written.
    [[nodiscard]] std::optional<WriteFailure> owed_write_failure() const;
    void install_database(tamrel_data::Database&& database);
    // install_database with the regular entry names made already; the previous database and
    // names come back in the arguments (a worker can then wipe and free them).
    void swap_in_database(tamrel_data::Database& database, std::vector<std::string>& names);
    // The periodic check: re-reads the file only when its stamp changed.
    [[nodiscard]] DatabaseFileStatus reload_if_changed();
    // The names of the regular entries in map order: a vector that holds other names is wiped
    // and filled anew.
    static void regular_entry_names(const tamrel_data::Database& database, std::vector<std::string>& names);

    // What read_into found of the file's lines, for a caller that asks.
    enum class FileLines {
        none_read,     // no file, or the reading failed
        all_held,      // the file holds every line of the merged database: writing it adds nothing
        some_lacking,  // the merged database holds lines the file lacks
    };
    // Reading the file while open: merges the file's content into the given database. For a
    // caller that asks, mark receives the seal mark of the file merged (empty when none was).
    [[nodiscard]] DatabaseFileStatus read_into(tamrel_data::Database& database, FileLines* lines = nullptr,
                                               std::string* mark = nullptr);
    // read_into, and a file that no longer decrypts is moved aside as a damaged copy
    // (moved_aside is then true; the caller writes the database file again). A file under another
    // salt is left as it is, and the first time memory meets one, memory is kept beside it
    // (kept_copy_path).
    [[nodiscard]] DatabaseFileStatus reload(tamrel_data::Database& database, bool& moved_aside,
                                            FileLines* lines = nullptr, std::string* mark = nullptr);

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

    // The import of export files (defined with the import, src/import/vault_import.cpp).
    // Parses the bytes with the P-256 key check; the bytes are wiped and emptied.
    [[nodiscard]] static ImportPreview parse_import(std::string& bytes);
    // The same for bytes that the caller wipes.
    [[nodiscard]] static ImportPreview parse_import(std::string_view bytes);
    // The plan of the file against the database in memory; reads no file.
    [[nodiscard]] tamrel_import::Plan plan_import(const tamrel_import::File& file, bool skip_taken) const;
    // Whether the database file stays within the reader's limit once the plan is written (as the
    // import writes it, with the device label). The plan is written into memory to count the text
    // and taken back at once; nothing is written to disk.
    [[nodiscard]] bool import_fits(const tamrel_import::File& file, const tamrel_import::Plan& plan,
                                   const std::string& device_label);
    // Re-reads the file, plans again and writes the plan in one edit: all of it or, on any
    // failure, nothing. `plan` receives the plan carried out. Writes nothing when it adds nothing.
    [[nodiscard]] VaultEditResult import(const tamrel_import::File& file, bool skip_taken,
                                         const std::string& device_label, tamrel_import::Plan& plan);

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
    // With a new salt: the device file also names the key that the vault moves to next, before
    // anything is sealed under it (see recover_sidecars).
    [[nodiscard]] bool save_device_salts(const std::set<std::string>& retired_salts, const std::string& check_salt,
                                         const std::set<std::string>* own_salts, const std::string& new_salt = {});
    void load_device_salts();
    [[nodiscard]] bool dismiss_compromise(const std::string& compromise_id);
    [[nodiscard]] std::string dismissed_compromise() const;
    // Finishes a key replacement that stopped between the database write and the renames, and
    // removes the companions of one that stopped before. Only a key change's own companion is
    // moved in or removed: one that opens under the key, or is sealed under the salt that the
    // process record or the device file names for the new key of a change under way (the log's:
    // a whole log beside such companions). Another file there is kept aside (keep_aside); a link
    // or a folder stays as it is, and its state file with it.
    void recover_sidecars();

    // Retired keys this device accepts: records of the database whose salt this device
    // retired, the current salt excepted. Empty when locked.
    [[nodiscard]] tamrel_passphrase::RetiredKeys retired_keys() const;
    [[nodiscard]] std::optional<tamrel_passphrase::RetiredKey> retired_key(const std::string& salt) const;
    [[nodiscard]] std::set<std::string> retired_salts() const;
    // A snapshot for testing typed passphrases on a worker (passphrase_check.hpp); empty when locked.
    [[nodiscard]] PassphraseCheck passphrase_check() const;

    [[nodiscard]] bool save_sync_account(const SyncAccount& account);
    [[nodiscard]] std::optional<SyncAccount> sync_account() const;
    // Writes the ".lan" state file; a file there that lan_state cannot read is set aside first.
    [[nodiscard]] bool save_lan_state(const LanState& state);
    // Nothing when the file is absent or cannot be used: it does not open with the key, is larger
    // than kLanStateReadLimit, or holds no JSON or no strict 32-byte device key.
    [[nodiscard]] std::optional<LanState> lan_state() const;
    // Sets a ".lan" state file that lan_state cannot read aside (keep_aside). True when nothing of
    // the kind is left at the path (a state that reads, or none); false when keep_aside failed.
    [[nodiscard]] bool set_aside_unusable_lan_state();

    // Package merges (packages.hpp). The key is null for the vault's own key.
    [[nodiscard]] MergeResult merge_package(const std::string& package_bytes, const tamrel_enc::Key* key,
                                            Replacement replacement, const std::string& origin, bool typed_is_current);
    // A copy made under the old passphrase, opened with the old key: its lines this device lacks
    // are held for review, and the database stays under the vault's key.
    [[nodiscard]] MergeResult merge_package_for_process(const std::string& package_bytes,
                                                        const tamrel_enc::Key* old_key, const std::string& origin);
    // The seal mark (container.hpp) of the last save while memory and the database file are still
    // what it wrote, else empty: a package with this mark holds that save, and merging it would
    // change nothing (or its bytes do not open at all).
    [[nodiscard]] std::string last_save_mark() const;

    // Packages of the database file and kept online copies (online_copies.hpp).
    // The package of the database file on disk, only when it opens with the vault's key.
    [[nodiscard]] std::optional<std::string> upload_package() const;
    // Keeps the bytes as a new copy, never replacing one; nothing when the write failed or
    // all 99 names of this second are taken.
    [[nodiscard]] std::optional<KeptPackage> keep_online_copy(std::string_view package_bytes) const;
    [[nodiscard]] std::vector<KeptPackage> kept_copies() const;  // oldest first
    [[nodiscard]] std::optional<std::string> kept_copy_package(const std::string& name) const;
    [[nodiscard]] bool delete_kept_copy(const std::string& name) const;

    // Held changes (held_changes.hpp). The list is cached until the database, the review
    // file or the lock state changes. hold_lines consumes the lines it is given; unless every
    // line is held it writes nothing (a line left out would be lost to the caller).
    [[nodiscard]] HoldResult hold_lines(std::vector<tamrel_data::LogLine>& lines, const std::string& origin,
                                        const tamrel_data::Database& merged, const std::string& salt);
    [[nodiscard]] const std::vector<HeldChange>& held_changes();
    // An empty id discards, or accepts, every held line. by names this device in rollover records.
    // entry_missing: no held line has the id (or none is held).
    [[nodiscard]] VaultEditResult discard_held(const std::string& id);
    [[nodiscard]] VaultEditResult accept_held(const std::string& id, const std::string& by);

    // Changes with wrong times (wrong_times.hpp).
    [[nodiscard]] RejectedChanges rejected_changes() const;
    [[nodiscard]] RejectedChanges refused_sync_changes() const;
    [[nodiscard]] bool has_wrong_time_changes() const;
    [[nodiscard]] bool has_refused_sync() const { return refused_sync_.has_value(); }
    // Grows with every new refusal; the screen opens its notice when the value changes.
    [[nodiscard]] int refused_sync_generation() const { return refused_sync_generation_; }
    void dismiss_refused_sync();
    // of_refused picks the refused copy (true) or the open database (false). With
    // DatingMode::entered_time, the line of that id, or without id the line at line_index
    // (which must have no id), gets entered_time (RFC 3339).
    [[nodiscard]] DatingResult date_rejected_changes(bool of_refused, DatingMode mode, const std::string& id,
                                                     std::uint64_t line_index, std::string_view entered_time);

    // Key replacement (packages.hpp): the database and every state file move to the new key.
    [[nodiscard]] KeyResult install_new_key(const tamrel_enc::Key& new_key, const KeyReplacement& replacement);
    // The same replacement with its heavy part off the UI thread (PreparedKeyReplacement).
    // Nothing when it cannot start from the file (locked, a salt in use, or the file is not this
    // vault's last save): install_new_key then does it all at once and gives the refusal. What
    // stands at the names it writes is kept aside first; when something there cannot be (a folder,
    // a link), it is refused with KeyResult::write_failed before anything is written.
    [[nodiscard]] std::unique_ptr<PreparedKeyReplacement> prepare_key_replacement(const tamrel_enc::Key& new_key,
                                                                                  const KeyReplacement& replacement);
    [[nodiscard]] KeyResult finish_key_replacement(PreparedKeyReplacement& prepared);

    // Local network records and log. Views read the in-memory database at every call; the
    // digests throw tamrel_enc::InvalidKeyError for a key that is not 32 bytes.
    [[nodiscard]] tamrel_lan::Roster roster() const;
    [[nodiscard]] std::string log_digest(std::string_view key) const;
    [[nodiscard]] std::string log_id_digest(std::string_view key) const;
    [[nodiscard]] std::optional<tamrel_lan::PassphraseKeys> lan_passphrase_keys() const;
    [[nodiscard]] std::map<std::string, std::vector<tamrel_autofill::Use>> autofill_uses() const;
    [[nodiscard]] std::vector<tamrel_passkey::Passkey> passkeys() const;  // without secrets
    [[nodiscard]] std::optional<LanLogLocation> lan_log_location() const;
    // False when locked or the log file could not be written.
    bool append_lan_log(const std::vector<lan::LogItem>& items);
    // Appends one incident item to the local network event log.
    bool log_event(const std::string& event, const std::string& peer);
    // Removal records for the ids that are members (each once) and, unless this device only
    // removes itself, a cluster secret of the next epoch set by the remover.
    [[nodiscard]] RemovalStatus apply_roster_removal(const std::vector<std::string>& ids, const std::string& remover);
    // Stores this device's online sync device id in its device record when it differs.
    [[nodiscard]] VaultEditResult set_lan_online_device(const std::string& online_device);

    // Test hook: runs when the database file is to be written where none was, between the look
    // and the write (a test puts a file there, as a sync client would). Null in the program.
    static inline void (*before_missing_file_written)() = nullptr;
    // Test hook: runs before each look of a lock at the database file (a test changes the file
    // between a lock's first look and the one after the services stopped). Null in the program.
    static inline void (*before_lock_looks)() = nullptr;
    // Test hook: runs between the database save of a key replacement and the renames of the
    // state files (a test kills the process there). Null in the program.
    static inline void (*after_key_replacement_save)() = nullptr;
    // Test hook: runs on the UI thread once the ".new" companions of a key change are written,
    // before the database is written and they are moved in (a test lets the sealing worker run
    // there). Null in the program.
    static inline void (*after_new_files_written)() = nullptr;

private:
    struct RefusedSync {
        tamrel_data::Database database;
        std::string origin;
        std::set<std::string> local_ids;  // non-empty ids of this device's lines at the refusal
    };

    class WriteBackOnExit;

    template <class Operation>
    VaultEditResult edit(Operation&& operation);
    // edit for an operation made only of the database's add_entry, update_entry and
    // remove_entry: while the file is still this vault's last save it changes memory in place
    // and takes the change back when the operation or the save fails, instead of copying the
    // whole database first.
    template <class Operation>
    VaultEditResult edit_entries(Operation&& operation);
    // What follows a change of the in-memory database once its entry names are current: the
    // caches and the retired key check.
    void database_changed();
    // Saves the in-memory database to the database file under the vault key. After a reload
    // moved a damaged file aside, memory holds everything merged before and every line of this
    // device, so this is what every way out of an operation writes back. It replaces only a
    // regular file, the one whose seal mark is `expected` (save_over): where nothing is, it never
    // replaces a file that appears meanwhile. Unless written, the file stays owed (the periodic
    // check and locking try again).
    enum class WriteBack {
        written,
        not_ours,  // something else than a regular file stands at the path, or a file appeared there
        failed,    // last_write_error_ says why
    };
    WriteBack write_back_database(std::string_view expected = {});
    // Saves the database under the vault key and keeps the text written in saved_text_ (the
    // caller marks it current once the database is the in-memory one). With first_line, the
    // database is the in-memory one as saved_text_ holds it with lines appended from there on (an
    // operation of edit_entries, or a merge that only adds lines): only those lines and their
    // entries are written into that text (saved_text.hpp). The file is sealed from the text a block
    // at a time. On any failure saved_text_ is wiped; last_write_error_ says why a write failed.
    [[nodiscard]] SavedFile save_keeping_text(tamrel_data::Database& database, std::optional<std::size_t> first_line,
                                              const tamrel_storage::WriteTarget& target);
    // save_keeping_text to the database file in place of the file whose seal mark is `expected`
    // (the file the database was read from, or its last save; empty: none): see save_in_place.
    [[nodiscard]] SavedFile save_over(std::string_view expected, tamrel_data::Database& database,
                                      std::optional<std::size_t> first_line);
    // A save of the database file by `write`, which is given the target to write. Where the file
    // system can, the save's file changes names with the file at the path instead of replacing
    // it: the expected file that comes out is removed; any other file put there while the save
    // wrote goes back to the path, and the save's own file is removed (SavedFile::newcomer: the
    // caller reads the path again, as if the file had stood there when it looked).
    [[nodiscard]] SavedFile save_in_place(std::string_view expected,
                                          const std::function<SavedFile(const tamrel_storage::WriteTarget&)>& write);
    // save_in_place's judgement of what its exchange took out of the path (swapped_out: its name
    // then, empty for nothing). False when another file than the expected one stands at the path
    // again, and nothing of the save's file (own_mark) is left.
    [[nodiscard]] bool settle_swapped_out(const std::string& swapped_out, std::string_view expected,
                                          const std::string& own_mark);
    // A file put at the database path while a save wrote that could not go back there: moved to a
    // free ".kept-" name beside the database file and listed (take_set_aside_files); never deleted.
    // A folder or a link stays where it is.
    void keep_arrived_file(const std::string& path);
    // Writes a state file under the vault key. A file at the path that does not open with the
    // key is first set aside (never replaced); false when that move or the write failed.
    [[nodiscard]] bool write_state_file(const std::string& path, std::string& json_text);
    // Sets a state file that does not open with the vault key aside (keep_aside). True when
    // nothing is left at the path that does not open; false when keep_aside failed.
    [[nodiscard]] bool set_aside_unreadable(const std::string& path);
    // Moves the file to path + ".unreadable-" (".kept-" for a file not the program's) + UTC stamp
    // (the first free name) and lists it for take_set_aside_files. False for an object that is no
    // regular file, or a failed move.
    [[nodiscard]] bool keep_aside(const std::string& path, SetAsideFile::Why why);
    [[nodiscard]] bool save_review(const Review& review);
    // Drops the cached held list, its entry texts wiped.
    void forget_held_changes();
    // Moves a regular file at the database path to a free damaged-copy name; nothing for anything
    // else, or when the move failed (errno says why).
    [[nodiscard]] std::optional<std::string> move_aside_as_damaged();
    // What the database file's part of a lock came to.
    struct FileKeeping {
        enum class Result {
            held,         // the file holds every line of memory
            keep_elsewhere,  // the path holds what the lock may not replace or write: see why
            failed,       // see failure
        };
        Result result = Result::held;
        KeptCopy::Why why = KeptCopy::Why::other_passphrase;
        WriteFailure failure;
    };
    // The database file's part of lock: see lock.
    [[nodiscard]] FileKeeping keep_database_file();
    // keep_database_file, then a copy where needed; with a user there, nothing after a failed write.
    [[nodiscard]] LockOutcome keep_memory(LockAttendance attendance);
    // Where a copy of memory may go, in the order tried: the first name of each (write_kept_copy),
    // and whether its folder may be made.
    struct KeepingPlace {
        std::string first_name;
        bool create_folders = false;
    };
    [[nodiscard]] std::vector<KeepingPlace> keeping_places(KeptCopy::Why why, LockAttendance attendance) const;
    // Memory sealed under the key at the first free name of the place ("-2", "-3"...), never
    // replacing anything; true once written (kept_copy_), false when not (last_write_error_ says why).
    [[nodiscard]] bool write_kept_copy(const KeepingPlace& place);
    // The copy that holds memory as it is: the one made since memory last changed while it still
    // stands as written, else a new one in the first place that takes it. Nothing when none did
    // (kept_copy_failure_ says why).
    [[nodiscard]] std::optional<std::string> keep_copy(KeptCopy::Why why, LockAttendance attendance);
    // The kept copy is still at its name, the very file written, with the seal it was written with.
    [[nodiscard]] bool kept_copy_stands() const;
    // The part of lock after memory is safe.
    void wipe_memory();
    // read_into of the file at the path given instead of the database file.
    [[nodiscard]] DatabaseFileStatus read_file_into(const std::string& path, tamrel_data::Database& database,
                                                    FileLines* lines = nullptr, std::string* mark = nullptr);
    // The database file is byte for byte what this vault last saved from its memory, so an
    // edit need not merge it again.
    [[nodiscard]] bool file_is_last_save() const;
    // Runs the merge again, kSaveAttempts times in all, while its save met a file put at the path
    // meanwhile (save_in_place): that file stands there again, and the next attempt merges it too.
    [[nodiscard]] MergeResult merge_until_saved(const std::function<MergeResult()>& merge);
    [[nodiscard]] MergeResult merge_package_impl(const std::string& package_bytes, const tamrel_enc::Key* key,
                                                 Replacement replacement, bool for_process, const std::string& origin,
                                                 bool typed_is_current);
    // A package merge into memory as it is (the file is its last save, under the vault's own key)
    // whose package holds memory's lines and then others (appended_lines_start): the merged log is
    // memory's log followed by those, which merge_appended applies; nothing when that is not sure.
    [[nodiscard]] std::optional<MergeResult> merge_pulled(tamrel_data::Database& package, const std::string& origin);
    // The end of a package merge whose joined log is memory's log followed by the appended lines
    // (linked), memory's entries standing for every name they leave alone (entries_stand): the
    // lines are moved onto memory's log with the entries they change and saved into the text of
    // the last save, instead of replacing memory by the replayed log.
    [[nodiscard]] MergeResult merge_appended(std::span<tamrel_data::LogLine> appended, bool local_changes);
    void keep_refused_sync(tamrel_data::Database&& merged, const tamrel_data::Database& own_copy,
                           const std::string& origin);
    // The state files re-encrypted under the new key beside the current ones (".new"), never over
    // anything that stands there (clear_new_files makes way first); with a progress record, that
    // record stands in for the current ".process" file.
    [[nodiscard]] bool write_new_files(const tamrel_enc::Key& new_key, const ProcessRecord* progress = nullptr);
    // Removes the ".new" companions that this process wrote and did not move in, as it wrote them;
    // nothing else.
    void remove_new_files();
    // Makes the path free for a file of a key change: a companion that this process wrote there
    // goes, anything else is kept aside (keep_aside). False when something stays: a folder, a
    // link, a failed move. The caller holds new_files_lock.
    [[nodiscard]] bool make_way_for_new_file(const std::string& path);
    // make_way_for_new_file for every ".new" companion of the state files and the log.
    [[nodiscard]] bool clear_new_files();
    // Before an unlock moves an interrupted change's companion in: what stands at the state file's
    // or the log's name is replaced only when `ours` says it is the program's; another regular
    // file is kept aside (keep_aside). False when something stays: a link, a folder, a failed move.
    [[nodiscard]] bool make_way_for_recovered(const std::string& path, const std::function<bool()>& ours);
    // The device file's retired salts and check salt once the replacement's key is in place.
    void salts_after_key_change(const KeyReplacement& replacement, std::set<std::string>& retired_salts,
                                std::string& check_salt) const;
    // The key replacement's writes before the database, once the companions' names are clear: the
    // device file's salts under the current key, then every state file under the new key beside
    // the current one.
    [[nodiscard]] bool write_state_for_key(const tamrel_enc::Key& new_key, const KeyReplacement& replacement,
                                           std::set<std::string>& retired_salts, std::string& check_salt);
    // After the database file went to the new key: the key and the state files. The caller then
    // brings the database in memory to what the file holds and notes the file's mark.
    void take_new_key(const tamrel_enc::Key& new_key, std::set<std::string>&& retired_salts, std::string&& check_salt);
    // The five state files and the local network event log.
    [[nodiscard]] std::vector<std::string> sidecar_paths_with_log() const;
    // Moves each companion this process wrote over the state file it was made from. A state file
    // that changed since it was read, or a file where none was, is kept aside first, never
    // replaced or deleted; a link or a folder there stays. False when a companion stayed.
    [[nodiscard]] bool install_new_files();
    // The salts that the process record and the device file name for the new key of a key change
    // under way, the current salt excepted.
    [[nodiscard]] std::set<std::string> recorded_new_salts() const;
    // At unlock, after recover_sidecars and load_device_salts: removes what interrupted writes of
    // this database's own files left beside it (temporary files of atomic writes, the downloaded
    // marker, a database sealed under the new key of the process record that was never moved in)
    // and the second name that a key change gave the database file it replaced: the database file
    // itself, or a database under a salt this device retired. Regular files only, never through a
    // link; another regular file of that second name is kept aside (keep_aside). A temporary file
    // is removed only when it is empty or certainly the program's: a state file's or a companion's
    // sealed under the vault key or under a salt that a key change under way named, the log's a
    // whole log under the log key (or any, while such a change is under way), the downloaded
    // marker's a whole marker, the sealed database's under such a salt. A database save is taken
    // in (take_in_interrupted_saves); anything else is kept aside and named.
    void remove_leftovers();
    // remove_leftovers' part for the temporary files of interrupted writes (the names given, in the
    // folder open as folder): the names of those to remove, empty or certainly the program's; the
    // paths of the database saves to take in are added to saves; any other file is kept aside.
    [[nodiscard]] std::vector<std::string> sort_interrupted_writes(int folder, const std::string& database_name,
                                                                   std::vector<std::string> names,
                                                                   std::vector<std::string>& saves);
    // Merges the database saves that interrupted writes left (temporary files of the database file,
    // or of the database sealed for a key change) into memory, as the periodic check merges the
    // file, writes the union to the database file and only then removes them; after a failed write
    // they stay, to be taken in again at the next unlock. One that does not open with the key, one
    // the merge refuses, and one whose union would not fit in the file are kept aside and named.
    void take_in_interrupted_saves(const std::vector<std::string>& paths);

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
    std::vector<SetAsideFile> set_aside_files_;
    bool missing_file_written_ = false;
    // A damaged file was moved aside and writing the database back failed.
    bool database_file_owed_ = false;
    int last_write_error_ = 0;                   // errno of the last database write that failed, 0 when unknown
    KeepingFolders keeping_folders_;
    // The last copy of memory kept (keep_copy): its path, seal mark and identity.
    struct KeptCopyFile {
        std::string path;
        std::string mark;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    std::optional<KeptCopyFile> kept_copy_;
    bool kept_copy_current_ = false;  // memory is still what that copy holds
    // The stamp of a file whose union with memory would be larger than the reader takes; the
    // periodic check does not merge it again while it stands.
    std::optional<std::int64_t> too_large_union_stamp_;
    bool save_met_newcomer_ = false;  // a save_in_place met a file put at the path (merge_until_saved)
    std::optional<WriteFailure> kept_copy_failure_;
    // Seal mark of the last save (container.hpp) while memory still equals what was saved.
    std::optional<std::string> saved_file_mark_;
    std::string save_buffer_;  // the last sealed file of a package merge: its storage serves the next one
    // The database writer's text of the in-memory database (Database::to_json_text) while
    // saved_text_current_, kept at the unlock and by every save of memory, so that an edit writes
    // its own lines and entries into it instead of the whole text.
    SavedText saved_text_;
    bool saved_text_current_ = false;
    std::optional<RefusedSync> refused_sync_;
    int refused_sync_generation_ = 0;
    std::optional<std::vector<HeldChange>> held_changes_cache_;
    std::optional<LogDescriptions> log_descriptions_cache_;
    // Keyed log digests of the database in memory (the local network asks for them every few
    // seconds), by the kind of digest and an unkeyed digest of the key. Each keeps the hash state
    // after every kDigestStride lines and a mark of each line hashed, so that after a change only
    // the lines from the last state before the first line that changed are hashed again.
    struct LogDigestProgress {
        std::vector<tamrel_lan::LogDigestState> states;  // [k]: after k * kDigestStride lines
        std::vector<std::uint64_t> marks;                // one per line hashed; 0 is never matched
        std::string digest;                              // of the whole log; empty after a change
    };
    static constexpr std::size_t kDigestStride = 128;
    [[nodiscard]] std::string cached_log_digest(tamrel_lan::LogDigestKind kind, std::string_view key) const;
    [[nodiscard]] std::uint64_t line_mark(const tamrel_data::LogLine& line) const;
    mutable std::map<std::string, LogDigestProgress> log_digest_cache_;
    // What autofill_uses read from each use record, kept until its text changes.
    mutable tamrel_autofill::UseReader use_reader_;
    mutable std::array<unsigned char, crypto_shorthash_KEYBYTES> line_mark_key_{};  // random: no peer can aim at a mark
};

}  // namespace tamrelsafe
