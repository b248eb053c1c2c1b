// What each item and passkey of an export file becomes in the open database, decided before
// anything is written: the preview shows the plan, and File::write (write.cpp) writes exactly it.
// Planning reads the file and the database and changes neither; the same inputs give the same plan.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "database.hpp"
#include "import/records.hpp"

namespace tamrel_import {

// What an item becomes.
enum EntryState : int {
    added = 0,               // under its own name
    added_renamed = 1,       // under another name, as its own is taken
    in_database = 2,         // the database holds an identical entry
    same_as_earlier = 3,     // identical to an earlier item of the file with the same name
    not_imported_taken = 4,  // its name is taken and the skip option is on, or no free name was found
};

// What a passkey becomes.
enum PasskeyState : int {
    passkey_added = 0,
    passkey_in_database = 1,          // the identical passkey is stored under its entry name
    passkey_same_as_earlier = 2,      // identical to an earlier passkey of the file with its credential id
    passkey_account_taken = 3,        // one passkey per account (rp id and user handle) is kept
    passkey_credential_conflict = 4,  // another passkey of its credential id exists, or the stored one does not read
};

// What one item or passkey becomes. The name is the export's (or derives from it), so it is
// wiped when the record is destroyed or assigned, moved-from records included.
struct PlannedRecord {
    std::size_t index = 0;
    int state = 0;
    std::string name;

    PlannedRecord() = default;
    PlannedRecord(std::size_t record_index, int record_state, std::string record_name)
        : index(record_index), state(record_state), name(std::move(record_name)) {}
    PlannedRecord(PlannedRecord&&) noexcept = default;
    PlannedRecord& operator=(PlannedRecord&& other) noexcept;
    PlannedRecord(const PlannedRecord&) = delete;
    PlannedRecord& operator=(const PlannedRecord&) = delete;
    ~PlannedRecord();
};

// index: the position in File::items; state: an EntryState; name: the entry name the state refers to.
struct Planned : PlannedRecord {
    using PlannedRecord::PlannedRecord;
};

// index: the position in File::passkeys; state: a PasskeyState; name: always the passkey's hidden entry name.
struct PlannedPasskey : PlannedRecord {
    using PlannedRecord::PlannedRecord;
};

struct Plan {
    std::vector<Planned> entries;          // one per item, in item order
    std::vector<PlannedPasskey> passkeys;  // one per passkey, in order

    // Entries in state added or added_renamed: the entries that will be written.
    [[nodiscard]] std::size_t count_added() const;
    // Passkeys in state passkey_added.
    [[nodiscard]] std::size_t count_passkeys_added() const;
};

// The plan of the file against the database. With skip_taken an item whose name is taken is
// left out instead of being given another name. Costs about (items + passkeys) times the
// logarithm of the sizes plus one pass over the database's entries.
[[nodiscard]] Plan plan(const File& file, const tamrel_data::Database& database, bool skip_taken);

// The names no imported entry may take: the vault's internal records and passkey entries.
[[nodiscard]] bool is_hidden_record_name(std::string_view name);

// The text cut to at most `limit` bytes, before the start of a character and without the
// spaces before the cut.
[[nodiscard]] std::string cut_text(std::string_view text, std::size_t limit);

}  // namespace tamrel_import
