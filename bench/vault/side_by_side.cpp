// One step of the side-by-side comparison as a whole process (bench/side_by_side.py runs it):
// the passphrase is the first line of standard input.
//
//   tamrel_side_by_side make PATH ENTRIES VERSIONS NOTES_BYTES   a database like the other program's
//   tamrel_side_by_side grow PATH OTHER COUNT                    OTHER: PATH with COUNT more entries
//   tamrel_side_by_side derive PATH                              the key derivation alone
//   tamrel_side_by_side open PATH                                open and list the entries
//   tamrel_side_by_side edit PATH NAME                           open, change NAME's password, save
//   tamrel_side_by_side merge PATH OTHER                         open, merge OTHER's content, save

#include <cstdio>
#include <iostream>
#include <string>

#include "atomic_file.hpp"
#include "container.hpp"
#include "database.hpp"
#include "keys.hpp"
#include "secret_string.hpp"
#include "vault/opened_vault.hpp"
#include "vault/packages.hpp"
#include "vault/vault.hpp"

namespace {

using namespace tamrelsafe;

// Reads only the first line; std::getline leaves out the newline but keeps any carriage return
// before it, and gives an empty string when the input is empty.
std::string passphrase_from_input() {
    std::string line;
    std::getline(std::cin, line);
    return line;
}

// The content depends only on index and version, so two versions of one entry differ only in the
// password text; the notes repeat one letter chosen by index modulo 26, e.g. index 27 gives 'b'.
tamrel_data::DataEntry entry_of(std::size_t index, std::size_t version, std::size_t notes_bytes) {
    tamrel_data::DataEntry entry;
    entry.name = "Entry " + std::to_string(index);
    entry.properties["username"] = "user" + std::to_string(index) + "@example.org";
    entry.properties["password"] = "password " + std::to_string(index) + " version " + std::to_string(version);
    entry.properties["notes"] = std::string(notes_bytes, static_cast<char>('a' + index % 26));
    entry.properties["domain"] = "site" + std::to_string(index) + ".example.org";
    return entry;
}

// The first pass adds every entry and each later pass updates all of them, so VERSIONS 3 leaves
// one add and two updates per entry in the log; the passphrase is read, and a new salt made, only
// when saving.
int make(const std::string& path, std::size_t entries, std::size_t versions, std::size_t notes_bytes) {
    tamrel_data::Database database;
    for (std::size_t version = 0; version < versions; ++version) {
        for (std::size_t index = 0; index < entries; ++index) {
            if (version == 0) {
                database.add_entry(entry_of(index, version, notes_bytes));
            } else {
                database.update_entry(entry_of(index, version, notes_bytes));
            }
        }
    }
    database.save(tamrel_storage::WriteTarget(path),
                  tamrel_enc::Key::derive(passphrase_from_input(), tamrel_enc::new_salt()));
    return 0;
}

// Adds COUNT entries named "Other 0" upward, which cannot clash with the "Entry" names from make,
// and saves to OTHER under the same key, leaving PATH unchanged.
int grow(const std::string& path, const std::string& other, std::size_t count) {
    OpenedVault opened = open_vault(path, SecretString(passphrase_from_input()));
    // A failed open exits with 1 and prints nothing.
    if (opened.status != OpenStatus::opened) {
        return 1;
    }
    for (std::size_t index = 0; index < count; ++index) {
        tamrel_data::DataEntry entry = entry_of(index, 0, 0);
        entry.name = "Other " + std::to_string(index);
        opened.database.add_entry(entry);
    }
    opened.database.save(tamrel_storage::WriteTarget(other), *opened.key);
    return 0;
}

// Looking up each listed name puts the entry lookups into the measured time; the count goes to
// standard output for the calling script.
int open_and_list(Vault& vault, const std::string& path) {
    OpenedVault opened = open_vault(path, SecretString(passphrase_from_input()));
    if (opened.status != OpenStatus::opened) {
        std::cerr << "the database did not open\n";
        return 1;
    }
    vault.adopt(std::move(opened));
    std::size_t listed = 0;
    for (const std::string& name : vault.entry_names()) {
        listed += vault.find_entry(name) != nullptr ? 1 : 0;
    }
    std::printf("%zu entries\n", listed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // With fewer than two arguments both stay empty and no branch matches, so the run ends at the
    // usage message.
    const std::string command = argc > 2 ? argv[1] : "";
    const std::string path = argc > 2 ? argv[2] : "";
    if (command == "make" && argc == 6) {
        // std::stoul throws on a non-numeric argument, and since nothing catches it the process
        // terminates.
        return make(path, std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]));
    }
    if (command == "grow" && argc == 5) {
        return grow(path, argv[3], std::stoul(argv[4]));
    }
    // Needs no vault: only the salt is read from the file; an empty key gives exit code 1.
    if (command == "derive" && argc == 3) {
        const tamrel_enc::Key key =
            tamrel_enc::Key::derive(passphrase_from_input(), tamrel_storage::read_database_salt(path));
        return key.key.empty() ? 1 : 0;
    }
    Vault vault(path);
    if (command == "open" && argc == 3) {
        return open_and_list(vault, path);
    }
    if (command == "edit" && argc == 4) {
        if (open_and_list(vault, path) != 0) return 1;
        const tamrel_data::DataEntry* entry = vault.find_entry(argv[3]);
        if (entry == nullptr) return 1;
        // The fields as found are kept alongside the edited copy, and both are passed to
        // update_entry.
        const EntryFields started = EntryFields::from_entry(*entry);
        EntryFields edited = started;
        edited.password.assign("changed by the side-by-side edit");
        return vault.update_entry(edited, started, nullptr) == VaultEditResult::done ? 0 : 1;
    }
    if (command == "merge" && argc == 4) {
        if (open_and_list(vault, path) != 0) return 1;
        // OTHER is parsed as a database file and repackaged from its salt and ciphertext, so
        // merge_package receives it in package form with the online-copy origin.
        const auto other = tamrel_storage::EncryptedFile::parse_database(tamrel_storage::read_whole_file(argv[3]));
        if (!other) return 1;
        const MergeResult result = vault.merge_package(tamrel_storage::package_bytes(other->salt, other->sealed),
                                                       nullptr, Replacement::optional, kOnlineCopyOrigin, false);
        return result.code == MergeCode::done ? 0 : 1;
    }
    // Exit code 2 sets a usage error apart from the 1 of a failed open, edit or merge.
    std::cerr << "usage: see the head of bench/vault/side_by_side.cpp\n";
    return 2;
}
