#pragma once
// Merging packages (a whole database of another copy in a "TSPK" container) into the open
// vault, and replacing the vault's key together with every state file. The vault calls are
// Vault::merge_package, Vault::merge_package_for_process and Vault::install_new_key
// (vault.hpp); UI thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database.hpp"
#include "repeated_edits.hpp"
#include "keys.hpp"
#include "lan/protocol/cluster_records.hpp"
#include "vault/process_record.hpp"

namespace tamrelsafe {

enum class MergeCode : std::uint32_t {
    done = 0,
    other_passphrase = 1,  // no key given, the package has another salt
    wrong_key = 2,
    not_a_replacement = 3,   // require_replacement and the key replaced nothing here
    retired_passphrase = 4,  // made under a passphrase this vault replaced
    typed_is_current = 5,    // the package replaced the passphrase that was typed
    damaged = 6,
    file_other_salt = 7,  // the database file took another passphrase
    unavailable = 8,      // locked, or the file did not read
    write_failed = 9,     // state files, held changes or the database not written
    wrong_times = 10,     // kept as the refused sync
    clock_wrong = 11,
    review_full = 12,  // the lines to hold do not fit in the review file
    too_large = 13,    // the merged database file would be larger than the reader takes: nothing merged
};
// What the user is told for MergeCode::review_full: nothing was merged, and reviewing the held
// changes makes room.
inline constexpr const char* kReviewFullMessage =
    "Too many changes wait for review, so this copy was not merged. Review the held changes in Menu > Changes "
    "to Review, then synchronize again.";

// What the user is told for MergeCode::too_large.
inline constexpr const char* kMergeTooLargeMessage =
    "Not merged: this database and the copy together would be larger than 64 MiB, which TamrelSafe cannot open. "
    "Nothing was changed.";

// Result of a package merge. With codes done and write_failed, local_changes tells that this
// device holds lines that the package lacks (the caller then uploads or sends its own copy);
// with every other code it is false.
struct MergeResult {
    MergeCode code = MergeCode::unavailable;
    bool local_changes = false;

    friend bool operator==(const MergeResult&, const MergeResult&) = default;
};

// Origins of packages, shown in held changes and on the wrong-times screen.
inline constexpr const char* kOnlineCopyOrigin = "the online copy";
inline constexpr const char* kKeptOnlineCopyOrigin = "the kept online copy";
inline constexpr const char* kLanDeviceOrigin = "a device of the local network";

// Whether a package under another key is taken only when its change records show that its
// key replaced this vault's key (the local network session's rule).
enum class Replacement { optional, required };

// What the passphrase change process hands over with the new key.
struct KeyReplacement {
    std::string by;  // names this device in the written records
    std::optional<tamrel_lan::SecretRecord> lan_secret;
    std::optional<std::string> compromise_reason;  // present: the database counts as compromised
    std::vector<tamrel_data::DataEntry> entries;   // added, or replacing the entry of that name
    std::optional<tamrel_enc::Key> check_key;      // the old passphrase under the check salt
    // The progress record of the replacing process as it stands once the key is installed:
    // stored under the new key in place of the current record, together with the key, so
    // that no interruption leaves a record saying the passphrase was not replaced.
    std::optional<ProcessRecord> progress;
};

// Result of Vault::install_new_key.
enum class KeyResult : std::int32_t {
    installed = 0,
    salt_in_use = 1,  // the current salt or a retired one
    file_other_salt = 2,
    unavailable = 3,   // locked, or reading the file failed
    write_failed = 4,  // a record, the device file, a ".new" file or the database
    clock_wrong = 5,
    changed = 6,    // the vault or its file changed after prepare_key_replacement: nothing installed
    too_large = 7,  // the database file under the new key would be larger than the reader takes
};

// A key replacement in three parts, so that reading the database file and sealing it under the
// new key never hold up the UI thread: Vault::prepare_key_replacement, on the UI thread, makes the
// replacement's records on the database in memory and takes them back at once, and notes what
// the replacement starts from (the database file this vault saved last, which memory equals);
// seal() on any thread writes those records into the text of that file and writes it under the
// new key beside the database file, together with the state files; then
// Vault::finish_key_replacement, on the UI thread, moves them in place and makes the same records
// in memory when the vault and its files are still what they were (a state file changed
// meanwhile is written again there), and otherwise installs nothing and answers
// KeyResult::changed (the caller prepares again). A file put at the database path just before the
// move goes back there, where the file system can exchange two names, with the same answer.
// Destroying it removes what it wrote and did not install and wipes what it holds; after the
// installation the file replaced is deleted there (freeing its pages takes a while) and the
// folder is flushed, so that the moves reach the disk.
class PreparedKeyReplacement {
public:
    ~PreparedKeyReplacement();
    PreparedKeyReplacement(const PreparedKeyReplacement&) = delete;
    PreparedKeyReplacement& operator=(const PreparedKeyReplacement&) = delete;

    // Any thread, once; Vault::finish_key_replacement answers what it did.
    void seal();

private:
    friend class Vault;
    PreparedKeyReplacement() = default;
    void write_state_files();
    // The state files and their companions are as write_state_files left them.
    [[nodiscard]] bool state_files_current() const;
    void remove_state_files() const;

    std::string database_path_;
    std::string sealed_path_;
    std::string replaced_path_;  // a second name of the database file replaced, while kept_replaced_
    tamrel_enc::Key current_key_;
    tamrel_enc::Key new_key_;
    KeyReplacement replacement_;
    std::string source_mark_;              // seal mark of the database file the replacement starts from
    std::set<std::string> retired_salts_;  // the device file's salts once the key is replaced
    std::string check_salt_;
    std::vector<std::string> state_identities_;  // file_identity of each state file and companion
    bool state_written_ = false;
    tamrel_data::RecordedEdits records_;         // the replacement's records, made on the database in memory
    KeyResult sealed_ = KeyResult::unavailable;  // installed once sealed
    std::string sealed_mark_;
    bool moved_in_ = false;
    bool kept_replaced_ = false;
};

}  // namespace tamrelsafe
