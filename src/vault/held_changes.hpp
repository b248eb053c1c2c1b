#pragma once
// Held changes: edit-log lines that a package merge across a passphrase change did not apply
// (lines of a copy made under a replaced passphrase, and this device's own lines written
// before it took a newer passphrase). They wait in the ".review" state file until the user
// accepts (merges) or discards each one. The vault calls are Vault::held_changes,
// Vault::accept_held and Vault::discard_held (vault.hpp); UI thread only.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "database.hpp"

namespace tamrel_enc {
class Key;
}

namespace tamrelsafe {

// Limits of the review file: held lines, their texts without parent together, discarded ids.
inline constexpr std::size_t kMaximumHeldLines = 2000;
inline constexpr std::size_t kMaximumHeldTextBytes = 8388608;
inline constexpr std::size_t kMaximumDiscardedIds = 2000;

// Origins of held lines written by the package merge.
inline constexpr const char* kOwnLinesBeforeNewPassphrase = "this device, before it took the new passphrase";
inline constexpr const char* kUnderReplacedPassphrase = " under the replaced passphrase";

// Result of Vault::hold_lines.
enum class HoldResult {
    held,         // every line is held, or needs no holding
    review_full,  // a limit of the review file kept a line out: nothing was written
    not_written,  // writing the review file failed
};

// The review file in memory.
struct Review {
    struct Held {
        tamrel_data::LogLine line;
        std::string origin;
        std::string held_at;  // time text
        std::string salt;     // raw salt the line was written under; empty when not recorded
    };
    std::vector<Held> held;              // in the order held
    std::vector<std::string> discarded;  // held ids, oldest first
};

// One row of the review screen.
struct HeldChange {
    std::string id;      // the held id: the line's id, or its content digest when it has none
    std::string title;   // entry name, or the passkey's title
    std::string action;  // "ADD", "REMOVE" or "UPDATE"
    std::string created;
    std::string held_at;
    std::string origin;
    bool decides = false;              // accepting it would decide the entry's state
    std::vector<std::string> changed;  // property names accepting would change, ascending
    std::string domain;                // the "domain" the entry would get, when that changes
};

// Overwrites the row's texts taken from the entry with zeros. The vault wipes its own list; a
// caller that copies rows wipes its copies.
void wipe(HeldChange& change) noexcept;

// The held id of a line: its id, or its content digest when the id is empty.
[[nodiscard]] std::string held_id(const tamrel_data::LogLine& line);

// Every log line of the database by its id as stored (empty ids included).
[[nodiscard]] std::multimap<std::string, const tamrel_data::LogLine*> lines_by_id(
    const tamrel_data::Database& database);

// The review file at the database path decrypted with the key; empty when absent or unreadable.
// Elements that do not read are skipped.
[[nodiscard]] Review read_review(const std::string& database_path, const tamrel_enc::Key& key);
// Overwrites the entries of the held lines with zeros.
void wipe_review(Review& review);

// The sentence the review screen shows under a held change.
[[nodiscard]] std::string held_change_effect_text(const HeldChange& change);

}  // namespace tamrelsafe
