// Entry edits, re-reading the file before each write, the periodic file check and damaged
// copies.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <limits>

#include "../support/marked_frees_allocator.hpp"
#include "container.hpp"
#include "passkey/passkey.hpp"
#include "vault/state_files.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

using EditTest = VaultTest;

// Returns markers so that an assertion can tell a missing entry, a missing property and a property
// that is present but empty apart.
std::string property(const Vault& vault, const std::string& name, const char* property_name) {
    const tamrel_data::DataEntry* entry = vault.find_entry(name);
    if (entry == nullptr) {
        return "<no entry>";
    }
    const auto found = entry->properties.find(property_name);
    return found == entry->properties.end() ? "<absent>" : found->second;
}

// A second writer of the same file: opens it, runs the change, and is gone.
template <class Change>
void other_writer(const std::string& database_path, Change&& change) {
    // A separate Vault on the same path, holding a freshly opened copy of the file. It is
    // destroyed when the helper returns.
    Vault other(database_path);
    other.adopt(open_vault_with_key(database_path, test_key()));
    // ASSERT in a void helper returns only from this helper, so the change is skipped if the file
    // did not open.
    ASSERT_TRUE(other.is_open());
    change(other);
}

// Reserved prefixes match case-sensitively and include their trailing space. So "TamrelSafe use"
// is a regular name, but "TamrelSafe use " is reserved.
TEST_F(EditTest, HiddenRecordNamesAreRefusedAndNeverListed) {
    struct Case {
        const char* name;
        bool reserved;
    };
    const Case cases[] = {
        {"TamrelSafe use ", true},           {"TamrelSafe use", false},    {"TamrelSafe passkey 0123", true},
        {"TamrelSafe retired key ", true},   {"TamrelSafe event x", true}, {"TamrelSafe local network ", true},
        {"TamrelSafe local network", false}, {"tamrelsafe use x", false},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(is_reserved_record_name(test.name), test.reserved) << test.name;
    }

    Vault vault(database_path_);
    // Refused before anything else, even while locked.
    EXPECT_EQ(vault.add_entry(fields("TamrelSafe passkey 0123")), VaultEditResult::reserved_name);
    open_fresh(vault);
    for (const Case& test : cases) {
        EXPECT_EQ(vault.add_entry(fields(test.name)),
                  test.reserved ? VaultEditResult::reserved_name : VaultEditResult::done)
            << test.name;
    }
    // Hidden records stored by other subsystems stay out of every list and lookup.
    tamrel_data::DataEntry record;
    // store_entries does not refuse reserved names, which is how other subsystems write hidden
    // records.
    record.name = "TamrelSafe local network device 00";
    record.properties["lan record"] = "{}";
    ASSERT_EQ(vault.store_entries({}, {record}), VaultEditResult::done);
    // Listed names are in byte order, so upper case comes before lower case, and every reserved
    // name is left out.
    EXPECT_EQ(vault.entry_names(),
              (std::vector<std::string>{"TamrelSafe local network", "TamrelSafe use", "tamrelsafe use x"}));
    EXPECT_EQ(vault.find_entry(record.name), nullptr);

    // No ordinary edit reaches a hidden record either: the update is refused as missing.
    EntryFields started = fields(record.name);
    EntryFields edited = fields(record.name, "someone else");
    // A hidden record cannot be reached by an update, so the update answers as if the entry did
    // not exist.
    EXPECT_EQ(vault.update_entry(edited, started, nullptr), VaultEditResult::entry_missing);
}

// The listed names are kept when they are still the regular entries' names, and built anew on
// any difference, including one that leaves their number the same.
TEST(EntryNameList, FollowsTheStoredEntries) {
    // held is the list the caller already has, stored holds the entries in the database, and
    // listed is what regular_entry_names must leave in held.
    struct Case {
        std::vector<std::string> held;
        std::vector<std::string> stored;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {{}, {"A", "B"}, {"A", "B"}},
        {{"A", "B"}, {"A", "B"}, {"A", "B"}},
        {{"A", "B"}, {"A", "C"}, {"A", "C"}},
        {{"A", "B"}, {"B", "C"}, {"B", "C"}},
        {{"A", "B", "C"}, {"A", "B"}, {"A", "B"}},
        {{"A"}, {"A", "B"}, {"A", "B"}},
        {{"A", "B"}, {}, {}},
        {{"A", "B"}, {"A", "B", "TamrelSafe use x"}, {"A", "B"}},
        {{"A", "TamrelSafe use x"}, {"A", "TamrelSafe use x"}, {"A"}},
    };
    for (const Case& test : cases) {
        tamrel_data::Database database;
        // The map is filled directly, without add_entry, because only the entry names matter here.
        for (const std::string& name : test.stored) database.entries[name].name = name;
        std::vector<std::string> names = test.held;
        // Updates the list in place instead of returning a new one.
        Vault::regular_entry_names(database, names);
        EXPECT_EQ(names, test.listed) << ::testing::PrintToString(test.held) << " "
                                      << ::testing::PrintToString(test.stored);
    }
}

TEST_F(EditTest, AddStoresTheFieldsAndTheDomainAsAHost) {
    Vault vault(database_path_);
    EntryFields blank_domain = fields("Shop");
    blank_domain.domain.assign("   ");
    // A domain that is only spaces is refused before the vault is even checked for being open.
    EXPECT_EQ(vault.add_entry(blank_domain), VaultEditResult::domain_refused);  // refused before the lock test
    EXPECT_EQ(vault.add_entry(fields("Shop")), VaultEditResult::locked_or_unreadable);
    open_fresh(vault);

    EntryFields shop = fields("Shop", "");
    // Only the host is stored, in lower case. Scheme, port, path and query are all dropped.
    shop.domain.assign("HTTPS://Shop.Example.ORG:8443/cart?x=1");
    shop.subdomains = true;
    ASSERT_EQ(vault.add_entry(shop), VaultEditResult::done);
    EXPECT_EQ(property(vault, "Shop", kDomainProperty), "shop.example.org");
    // An empty username is stored as an empty property, while a false top-level flag stores
    // nothing.
    EXPECT_EQ(property(vault, "Shop", kUsernameProperty), "");
    EXPECT_EQ(property(vault, "Shop", kNotesProperty), "");
    EXPECT_EQ(property(vault, "Shop", kSubdomainsProperty), "true");
    EXPECT_EQ(property(vault, "Shop", kTopLevelDomainProperty), "<absent>");
    ASSERT_EQ(vault.add_entry(fields("Plain")), VaultEditResult::done);
    // With no domain given, the domain property is absent, not empty.
    EXPECT_EQ(property(vault, "Plain", kDomainProperty), "<absent>");
    // Adding a name that is already taken does not replace the entry.
    EXPECT_EQ(vault.add_entry(fields("Shop")), VaultEditResult::name_taken);
}

TEST_F(EditTest, UpdateWritesOnlyTheChangedFields) {
    Vault vault(database_path_);
    open_fresh(vault);
    EntryFields mail = fields("Mail", "me", "old");
    mail.domain.assign("mail.example.org");
    mail.subdomains = true;
    ASSERT_EQ(vault.add_entry(mail), VaultEditResult::done);
    // The log length proves below that an update with no differences appends nothing.
    const std::size_t lines = vault.log().size();

    const EntryFields started = EntryFields::from_entry(*vault.find_entry("Mail"));
    EXPECT_EQ(vault.update_entry(started, started, nullptr), VaultEditResult::done);
    EXPECT_EQ(vault.log().size(), lines);  // nothing differs: nothing written

    EntryFields edited = EntryFields::from_entry(*vault.find_entry("Mail"));
    edited.domain.assign("");
    edited.subdomains = false;
    edited.notes.assign("new notes");
    ASSERT_EQ(vault.update_entry(edited, started, nullptr), VaultEditResult::done);
    // Clearing a field removes its property instead of storing an empty value.
    EXPECT_EQ(property(vault, "Mail", kDomainProperty), "<absent>");
    EXPECT_EQ(property(vault, "Mail", kSubdomainsProperty), "<absent>");
    EXPECT_EQ(property(vault, "Mail", kNotesProperty), "new notes");
    // Fields that are equal in edited and started are not written, so the password stays as it
    // was.
    EXPECT_EQ(property(vault, "Mail", kPasswordProperty), "old");

    EXPECT_EQ(vault.update_entry(fields("Nobody"), fields("Nobody"), nullptr), VaultEditResult::entry_missing);

    // Another writer removed the entry from the file by the time the change is saved.
    OpenedVault other = open_vault_with_key(database_path_, test_key());
    other.database.remove_entry("Mail");
    other.database.save(tamrel_storage::WriteTarget(database_path_), test_key());
    EntryFields changed = EntryFields::from_entry(*vault.find_entry("Mail"));
    changed.password.assign("newer");
    // The update re-reads the file before writing and finds the entry gone. Here started is
    // edited, the fields as they were last seen.
    EXPECT_EQ(vault.update_entry(changed, edited, nullptr), VaultEditResult::entry_missing);
    EXPECT_EQ(property(vault, "Mail", kPasswordProperty), "old");  // memory unchanged
}

// An update frees no copy of the entry's name unwiped, on each of its ways out.
TEST_F(EditTest, UpdatesWipeTheNamesTheyCopy) {
    Vault vault(database_path_);
    open_fresh(vault);
    // The marker lets the allocator recognise freed blocks that still hold the name. The text is
    // longer than the small-string buffer, so each copy of it is a heap block.
    const std::string name = std::string("Mail of ") + marked_frees::kMarker + " under a name longer than inline";
    ASSERT_EQ(vault.add_entry(fields(name)), VaultEditResult::done);
    const EntryFields started = EntryFields::from_entry(*vault.find_entry(name));
    EntryFields changed = EntryFields::from_entry(*vault.find_entry(name));
    changed.password.assign("new");
    const EntryFields missing = fields(std::string("Gone ") + marked_frees::kMarker + " under a long name too");
    const std::string label = "this device";
    struct Case {
        const char* what;
        // References to the named field sets above, which outlive the whole cases array.
        const EntryFields& edited;
        const EntryFields& started;
        // A non-null label makes the update a roll-over under that label; null makes it a plain
        // update.
        const std::string* label;
        VaultEditResult result;
    };
    const Case cases[] = {
        {"nothing changed", started, started, nullptr, VaultEditResult::done},
        {"nothing changed, rolled over", started, started, &label, VaultEditResult::done},
        {"the password changed", changed, started, nullptr, VaultEditResult::done},
        {"the password changed back, rolled over", started, changed, &label, VaultEditResult::done},
        {"no such entry", missing, missing, nullptr, VaultEditResult::entry_missing},
    };
    const auto update = [&](const Case& test) {
        SCOPED_TRACE(test.what);
        // Set inside the measured call, so only the update's own frees are counted.
        VaultEditResult result = VaultEditResult::done;
        const int marked = marked_frees::marked_blocks_freed_by(
            [&] { result = vault.update_entry(test.edited, test.started, test.label); });
        EXPECT_EQ(result, test.result);
        // No freed heap block may still contain the marker, on every path through the update.
        EXPECT_EQ(marked, 0);
    };
    for (const Case& test : cases) update(test);
    // Another writer removed the entry from the file by the time the change is saved.
    OpenedVault other = open_vault_with_key(database_path_, test_key());
    other.database.remove_entry(name);
    other.database.save(tamrel_storage::WriteTarget(database_path_), test_key());
    // The entry-missing path is taken only after re-reading the file, which is a different exit
    // from the "no such entry" case above.
    update({"the entry is gone from the file", changed, started, nullptr, VaultEditResult::entry_missing});
}

TEST_F(EditTest, FlagsReadOnlyTheExactText) {
    tamrel_data::DataEntry entry;
    entry.name = "Site";
    // Only the exact text "true" sets a flag, so "True" reads as false.
    entry.properties[kSubdomainsProperty] = "True";
    entry.properties[kTopLevelDomainProperty] = "true";
    const EntryFields read = EntryFields::from_entry(entry);
    EXPECT_FALSE(read.subdomains);
    EXPECT_TRUE(read.top_level_domain);
    // A missing username property reads as empty.
    EXPECT_EQ(read.username.view(), "");
}

TEST_F(EditTest, TwoProcessesEditingDifferentFieldsKeepBothChanges) {
    Vault vault(database_path_);
    open_fresh(vault);
    ASSERT_EQ(vault.add_entry(fields("Mail", "me", "old")), VaultEditResult::done);
    const EntryFields started = EntryFields::from_entry(*vault.find_entry("Mail"));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child works on its own Vault and exits with the update result as its status code, which
    // the parent compares with done.
    if (child == 0) {
        int code = 1;
        {
            Vault other(database_path_);
            other.adopt(open_vault_with_key(database_path_, test_key()));
            EntryFields edited = EntryFields::from_entry(*other.find_entry("Mail"));
            edited.username.assign("someone");
            const EntryFields other_started = EntryFields::from_entry(*other.find_entry("Mail"));
            code = static_cast<int>(other.update_entry(edited, other_started, nullptr));
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), static_cast<int>(VaultEditResult::done));

    // The parent edits from its own, now outdated started fields. The update re-reads the file and
    // merges the child's username change before saving.
    EntryFields edited = started;
    edited.password.assign("new");
    ASSERT_EQ(vault.update_entry(edited, started, nullptr), VaultEditResult::done);
    EXPECT_EQ(property(vault, "Mail", kUsernameProperty), "someone");
    EXPECT_EQ(property(vault, "Mail", kPasswordProperty), "new");

    // A fresh open of the file shows that both changes reached the disk, not just memory.
    Vault reopened(database_path_);
    reopened.adopt(open_vault_with_key(database_path_, test_key()));
    EXPECT_EQ(property(reopened, "Mail", kUsernameProperty), "someone");
    EXPECT_EQ(property(reopened, "Mail", kPasswordProperty), "new");
}

// The first edit after opening takes the file just opened as the vault's own last save, but a
// file that another writer changed since is still read and merged.
TEST_F(EditTest, TheFirstEditAfterOpeningMergesAFileChangedSince) {
    Vault vault(database_path_);
    open_fresh(vault);
    other_writer(database_path_,
                 [](Vault& other) { ASSERT_EQ(other.add_entry(fields("Theirs")), VaultEditResult::done); });
    // The other writer saved after this vault opened the file, so the add reads and merges
    // "Theirs" before writing.
    ASSERT_EQ(vault.add_entry(fields("Mine")), VaultEditResult::done);
    EXPECT_EQ(vault.entry_names(), (std::vector<std::string>{"Mine", "Theirs"}));
}

TEST_F(EditTest, ThePeriodicCheckMergesAnotherWritersChange) {
    Vault vault(database_path_);
    open_fresh(vault);
    ASSERT_EQ(vault.add_entry(fields("Mine")), VaultEditResult::done);
    // reload_if_changed answers merged even when there was nothing new to read.
    EXPECT_EQ(vault.reload_if_changed(), DatabaseFileStatus::merged);

    // The stamp is taken before the other writer saves, so it can be put back afterwards.
    struct stat before {};
    ASSERT_EQ(::stat(database_path_.c_str(), &before), 0);
    other_writer(database_path_,
                 [](Vault& other) { ASSERT_EQ(other.add_entry(fields("Theirs")), VaultEditResult::done); });
    // Within the stamp's resolution the change is not noticed...
    const timespec same_stamp[2] = {before.st_atim, before.st_mtim};
    // Putting back the old access and modification times makes the file's stamp look unchanged.
    ASSERT_EQ(::utimensat(AT_FDCWD, database_path_.c_str(), same_stamp, 0), 0);
    EXPECT_EQ(vault.reload_if_changed(), DatabaseFileStatus::merged);
    EXPECT_EQ(vault.find_entry("Theirs"), nullptr);
    // ...and with a new stamp it is merged.
    const timespec later[2] = {{before.st_atim.tv_sec, 0}, {before.st_mtim.tv_sec + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, database_path_.c_str(), later, 0), 0);
    EXPECT_EQ(vault.reload_if_changed(), DatabaseFileStatus::merged);
    EXPECT_NE(vault.find_entry("Theirs"), nullptr);
    EXPECT_NE(vault.find_entry("Mine"), nullptr);

    // The next edit also merges first.
    other_writer(database_path_,
                 [](Vault& other) { ASSERT_EQ(other.add_entry(fields("Third")), VaultEditResult::done); });
    // The add merges "Third" from the file before writing. Names come out in byte order.
    ASSERT_EQ(vault.add_entry(fields("Fourth")), VaultEditResult::done);
    EXPECT_EQ(vault.entry_names(), (std::vector<std::string>{"Fourth", "Mine", "Theirs", "Third"}));
}

TEST_F(EditTest, AFileThatDisappearsIsWrittenAgainByTheNextEdit) {
    Vault vault(database_path_);
    open_fresh(vault);
    ASSERT_EQ(vault.add_entry(fields("Mine")), VaultEditResult::done);
    std::filesystem::remove(database_path_);
    // A missing file shows as the lowest int64 stamp.
    EXPECT_EQ(vault.file_stamp(), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(vault.database_exists());
    // With no file to read, the check still keeps memory as it is.
    EXPECT_EQ(vault.reload_if_changed(), DatabaseFileStatus::merged);
    EXPECT_EQ(vault.entry_names(), std::vector<std::string>{"Mine"});

    // This edit finds no file, writes memory out again, and then adds its entry, so the reopened
    // file holds both entries.
    ASSERT_EQ(vault.add_entry(fields("Second")), VaultEditResult::done);
    Vault reopened(database_path_);
    reopened.adopt(open_vault_with_key(database_path_, test_key()));
    EXPECT_EQ(reopened.entry_names(), (std::vector<std::string>{"Mine", "Second"}));
}

TEST_F(EditTest, AFileUnderAnotherPassphraseOrUnreadableStopsTheEdit) {
    Vault vault(database_path_);
    open_fresh(vault);
    ASSERT_EQ(vault.add_entry(fields("Mine")), VaultEditResult::done);
    const std::string good = read_bytes(database_path_);

    tamrel_enc::Key other_salt = test_key();
    // Flipping one bit of the salt gives a valid file under a different key.
    other_salt.salt[0] ^= 1;
    tamrel_data::Database().save(tamrel_storage::WriteTarget(database_path_), other_salt);
    EXPECT_EQ(vault.add_entry(fields("Second")), VaultEditResult::other_passphrase);
    // The periodic check reports the same case with its own status value.
    EXPECT_EQ(vault.reload_if_changed(), DatabaseFileStatus::other_salt);

    write_bytes(database_path_, "garbage");
    // Unreadable bytes stop the edit, and memory keeps only what it already had.
    EXPECT_EQ(vault.add_entry(fields("Second")), VaultEditResult::locked_or_unreadable);
    EXPECT_EQ(vault.entry_names(), std::vector<std::string>{"Mine"});

    // Putting the vault's own last save back lets edits go through again.
    write_bytes(database_path_, good);
    EXPECT_EQ(vault.add_entry(fields("Second")), VaultEditResult::done);
}

// Damaged copies are named from the sidecar path plus the UTC second, with "-2", "-3" and so on
// added when a name is taken.
TEST_F(EditTest, AnUndecryptableFileIsSetAsideAndNothingIsLost) {
    Vault vault(database_path_);
    open_fresh(vault);
    ASSERT_EQ(vault.add_entry(fields("Mine", "me", "kept")), VaultEditResult::done);

    // Earlier damaged copies under every name of this second and the next two: none is replaced.
    std::vector<std::string> earlier;
    // Both the base name and "-2" are taken for this second and the next two, so whichever second
    // the move falls in, the copy must end in "-3" and replace nothing.
    const std::time_t now = std::time(nullptr);
    for (std::time_t second = now; second <= now + 2; ++second) {
        std::tm fields_utc{};
        gmtime_r(&second, &fields_utc);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &fields_utc);
        const std::string base = sidecar_path(database_path_, kDamagedSuffix) + stamp;
        for (const std::string& name : {base, base + "-2"}) {
            write_bytes(name, "earlier copy " + name);
            earlier.push_back(name);
        }
    }
    std::string damaged = read_bytes(database_path_);
    // The last byte lies in the tag.
    damaged.back() ^= 1;  // the tag no longer checks
    write_bytes(database_path_, damaged);

    // The failure is name_taken because memory already holds "Mine". Before that, the damaged file
    // was moved aside and memory was written back.
    ASSERT_EQ(vault.add_entry(fields("Mine")), VaultEditResult::name_taken);  // the edit fails, the file is rewritten
    const std::optional<std::string> moved = vault.take_damaged_copy_path();
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->substr(moved->size() - 2), "-3");
    EXPECT_EQ(read_bytes(*moved), damaged);
    // The path is handed out once and cleared by taking it.
    EXPECT_EQ(vault.take_damaged_copy_path(), std::nullopt);
    for (const std::string& name : earlier) {
        EXPECT_EQ(read_bytes(name), "earlier copy " + name);
    }

    Vault reopened(database_path_);
    reopened.adopt(open_vault_with_key(database_path_, test_key()));
    ASSERT_TRUE(reopened.is_open());
    // The rewritten file holds the entry's data from before the damage.
    EXPECT_EQ(property(reopened, "Mine", kPasswordProperty), "kept");

    // The periodic check does the same and writes the file back at once.
    write_bytes(database_path_, damaged);
    // Access time is set to now and modification time to 100 seconds ahead, so the check sees a
    // new stamp.
    const timespec later[2] = {{0, UTIME_NOW}, {now + 100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, database_path_.c_str(), later, 0), 0);
    EXPECT_EQ(reopened.reload_if_changed(), DatabaseFileStatus::merged);
    EXPECT_TRUE(reopened.take_damaged_copy_path().has_value());
    // The check wrote a readable file back straight away.
    EXPECT_EQ(open_vault_with_key(database_path_, test_key()).status, OpenStatus::opened);
}

// Edits whose save fails in a read-only folder give the save-failed result; the open database
// stays as it was, and the file too, until an edit can save again. So does a discarded held
// change, which stays held.
TEST_F(EditTest, AFailedSaveLeavesTheOpenDatabaseAsItWas) {
    Vault vault(database_path_);
    open_fresh(vault);
    ASSERT_EQ(vault.add_entry(fields("Mine", "me", "kept")), VaultEditResult::done);
    std::vector<tamrel_data::LogLine> arrived = {
        tamrel_data::LogLine("", tamrel_data::Action::add, "Held", tamrel_data::DataEntry{"Held", {}, 0})};
    ASSERT_EQ(vault.hold_lines(arrived, "the lost phone", tamrel_data::Database(), ""), HoldResult::held);
    const std::string held_id = vault.held_changes().at(0).id;
    const std::string file_before = read_bytes(database_path_);
    const std::vector<tamrel_data::LogLine> log_before = vault.log();
    const EntryFields started = EntryFields::from_entry(*vault.find_entry("Mine"));
    EntryFields edited = EntryFields::from_entry(*vault.find_entry("Mine"));
    edited.password.assign("changed");
    {
        const PermissionsBindThisThread permissions_bind;
        // The folder can be read and entered but not written, so every save below fails.
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_EQ(vault.add_entry(fields("Other")), VaultEditResult::save_failed);
        EXPECT_EQ(vault.update_entry(edited, started, nullptr), VaultEditResult::save_failed);
        EXPECT_EQ(vault.discard_held(held_id), VaultEditResult::save_failed);
        EXPECT_EQ(vault.discard_held(""), VaultEditResult::save_failed);
        // Full rights are restored inside the block, before the checks that follow.
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    }
    // The failed discards left the held change in place.
    EXPECT_EQ(vault.held_changes().size(), 1u);
    // With the folder writable again, the same discard now succeeds.
    EXPECT_EQ(vault.discard_held(held_id), VaultEditResult::done);
    EXPECT_EQ(vault.entry_names(), std::vector<std::string>{"Mine"});
    EXPECT_EQ(property(vault, "Mine", kPasswordProperty), "kept");
    // The log and the file still match their state before the failed attempts, even after the
    // successful discard.
    EXPECT_EQ(vault.log(), log_before);
    EXPECT_EQ(read_bytes(database_path_), file_before);

    // The same edit that failed before succeeds once saving works.
    EXPECT_EQ(vault.update_entry(edited, started, nullptr), VaultEditResult::done);
    EXPECT_EQ(property(vault, "Mine", kPasswordProperty), "changed");
}

TEST_F(EditTest, DecryptableTextThatDoesNotLoadIsNotSetAside) {
    Vault vault(database_path_);
    open_fresh(vault);
    // The text decrypts under the key but does not load as a database.
    tamrel_storage::encrypt_and_write_database(tamrel_storage::WriteTarget(database_path_),
                                               R"({"log": [{"action": "add"}]})", test_key());
    EXPECT_EQ(vault.add_entry(fields("Mine")), VaultEditResult::locked_or_unreadable);
    // Only a file that fails to decrypt is moved aside; this one is left where it is.
    EXPECT_EQ(vault.take_damaged_copy_path(), std::nullopt);
}

TEST_F(EditTest, StoreEntriesAddsWhenAbsentAndReplacesWhenAsked) {
    Vault vault(database_path_);
    open_fresh(vault);
    ASSERT_EQ(vault.add_entry(fields("Kept", "me", "original")), VaultEditResult::done);
    tamrel_data::DataEntry kept;
    kept.name = "Kept";
    kept.properties[kPasswordProperty] = "other";
    tamrel_data::DataEntry fresh;
    fresh.name = "Fresh";
    // Names in the first list are added only if absent, so "Kept" keeps its password.
    ASSERT_EQ(vault.store_entries({kept, fresh}, {}), VaultEditResult::done);
    EXPECT_EQ(property(vault, "Kept", kPasswordProperty), "original");
    EXPECT_NE(vault.find_entry("Fresh"), nullptr);
    // Names in the second list replace the stored entry.
    ASSERT_EQ(vault.store_entries({}, {kept}), VaultEditResult::done);
    EXPECT_EQ(property(vault, "Kept", kPasswordProperty), "other");
}

TEST_F(EditTest, RemovingPasskeysChecksTheCredentialId) {
    Vault vault(database_path_);
    open_fresh(vault);
    const std::string id(20, '\x07');
    tamrel_data::DataEntry passkey;
    passkey.name = tamrel_passkey::passkey_entry_name(id);
    passkey.properties["record"] = "{}";
    ASSERT_EQ(vault.store_entries({passkey}, {}), VaultEditResult::done);
    // Ids of other lengths, or of the right length with other bytes, match no entry.
    EXPECT_EQ(vault.remove_passkey(std::string(15, '\x07')), VaultEditResult::entry_missing);
    EXPECT_EQ(vault.remove_passkey(std::string(65, '\x07')), VaultEditResult::entry_missing);
    EXPECT_EQ(vault.remove_passkey(std::string(20, '\x08')), VaultEditResult::entry_missing);
    const std::size_t lines = vault.log().size();
    ASSERT_EQ(vault.remove_passkey(id), VaultEditResult::done);
    // Removing the passkey appends exactly one remove line.
    EXPECT_EQ(vault.log().size(), lines + 1);
    EXPECT_EQ(vault.log().back().action(), tamrel_data::Action::remove);
    // After it has been removed, the same id finds nothing.
    EXPECT_EQ(vault.remove_passkey(id), VaultEditResult::entry_missing);
}

}  // namespace
}  // namespace tamrelsafe::testing
