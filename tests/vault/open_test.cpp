// Creating and opening database files on a worker, adopting, locking and opening again.

#include <future>
#include <vector>

#include "container.hpp"
#include "vault/state_files.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

using OpenTest = VaultTest;

// A "TSDB" container of exactly the given size under the test key's salt whose body does
// not open (the rest of the file is a hole of zeros).
void write_undecryptable_container(const std::string& path, std::size_t size) {
    // Only the header and the test key's salt are written. Growing the file with resize_file pads
    // it with zeros to the exact size without writing the body.
    write_bytes(path, "TSDB001" + test_key().salt);
    std::filesystem::resize_file(path, size);
}

TEST_F(OpenTest, CreatedDatabaseOpensOnAWorkerAndKeepsWhatWasWritten) {
    {
        // The created salt has 17 bytes whose last byte is 1. salt_needs_newer_version, checked
        // further down in this file, treats a last byte of 2 as needing a newer version.
        OpenedVault created = create_vault(database_path_, SecretString(kPassphrase));
        ASSERT_EQ(created.status, OpenStatus::opened);
        ASSERT_TRUE(created.key.has_value());
        EXPECT_EQ(created.key->salt.size(), 17u);
        EXPECT_EQ(created.key->salt.back(), '\x01');
        EXPECT_EQ(permissions_of(database_path_), 0600u);
        // A second create at a path that holds a file is refused instead of replacing it.
        EXPECT_EQ(create_vault(database_path_, SecretString(kPassphrase)).status, OpenStatus::already_exists);

        Vault vault(database_path_);
        vault.adopt(std::move(created));
        ASSERT_EQ(vault.add_entry(fields("Mail", "me@example.org", "hunter2")), VaultEditResult::done);
        ASSERT_EQ(vault.add_entry(fields("Bank")), VaultEditResult::done);
        EntryFields started = EntryFields::from_entry(*vault.find_entry("Mail"));
        // Two copies of the same entry are taken: only the second is changed, and both go to
        // update_entry, the unchanged one as the baseline.
        EntryFields edited = EntryFields::from_entry(*vault.find_entry("Mail"));
        edited.password.assign("correct");
        ASSERT_EQ(vault.update_entry(edited, started, nullptr), VaultEditResult::done);
        ASSERT_EQ(vault.store_entries({}, {}), VaultEditResult::done);
        // The log is captured while the vault is open, to be compared field by field after the
        // lock and reopen.
        const std::vector<tamrel_data::LogLine> written = vault.log();
        const auto times = [](const std::vector<tamrel_data::LogLine>& log) {
            std::vector<TimeValue> values;
            for (const auto& line : log) {
                values.push_back(line.time);
            }
            return values;
        };
        // Locking empties every view of the data: entries, log and salt all read as empty.
        EXPECT_TRUE(vault.lock().locked);
        EXPECT_FALSE(vault.is_open());
        EXPECT_TRUE(vault.entry_names().empty());
        EXPECT_TRUE(vault.log().empty());
        EXPECT_EQ(vault.current_salt(), "");

        // open_vault runs on a separate thread through std::async. Only adopt, which installs its
        // result, happens on this thread.
        std::future<OpenedVault> worker =
            std::async(std::launch::async, open_vault, database_path_, SecretString(kPassphrase));
        vault.adopt(worker.get());
        ASSERT_TRUE(vault.is_open());
        // Names come back sorted, so "Bank" precedes "Mail" even though "Mail" was added first.
        EXPECT_EQ(vault.entry_names(), (std::vector<std::string>{"Bank", "Mail"}));
        EXPECT_EQ(vault.find_entry("Mail")->properties.at(kPasswordProperty), "correct");
        EXPECT_EQ(vault.find_entry("Mail")->properties.at(kUsernameProperty), "me@example.org");
        ASSERT_EQ(vault.log().size(), written.size());
        EXPECT_EQ(times(vault.log()), times(written));
        for (std::size_t index = 0; index < written.size(); ++index) {
            EXPECT_EQ(vault.log()[index].id, written[index].id);
            EXPECT_EQ(vault.log()[index].created(), written[index].created());
            EXPECT_FALSE(vault.log()[index].differs(written[index]));
        }
        EXPECT_EQ(vault.log()[2].action(), tamrel_data::Action::update);
    }
}

// Create never writes through a symbolic link at the database path: a link that leads nowhere is
// refused with the missing file's name, one that reaches a file or folder as taken, a loop as
// unreadable, and what the links lead to is left as it was.
TEST_F(OpenTest, CreateRefusesADatabasePathThatIsALink) {
    namespace fs = std::filesystem;
    // These targets are planted so each case can check afterwards that nothing a link points at
    // was created or changed.
    write_bytes((folder_ / "notes.txt").string(), "kept");
    fs::create_directory(folder_ / "folder");
    struct Case {
        const char* target;  // of the link at the database path
        OpenStatus status;
        std::string missing_target;
    };
    // Link targets are relative to the link's folder. "folder/../elsewhere.db" therefore resolves
    // to the same missing file as "elsewhere.db", and the reported missing_target is that resolved
    // path.
    const std::vector<Case> cases = {
        {"elsewhere.db", OpenStatus::link_to_missing_file, (folder_ / "elsewhere.db").string()},
        {"folder/../elsewhere.db", OpenStatus::link_to_missing_file, (folder_ / "elsewhere.db").string()},
        {"notes.txt", OpenStatus::already_exists, ""},
        {"folder", OpenStatus::already_exists, ""},
        {"safe.db", OpenStatus::unreadable, ""},  // the link itself: a loop
    };
    for (const Case& c : cases) {
        fs::create_symlink(c.target, database_path_);
        const OpenedVault created = create_vault(database_path_, SecretString(kPassphrase));
        EXPECT_EQ(created.status, c.status) << c.target;
        EXPECT_EQ(created.missing_target, c.missing_target) << c.target;
        EXPECT_FALSE(created.key.has_value()) << c.target;
        // The link itself is left in place with its target text unchanged.
        EXPECT_EQ(fs::read_symlink(database_path_), c.target);
        EXPECT_FALSE(fs::exists(folder_ / "elsewhere.db")) << c.target;
        EXPECT_EQ(read_bytes((folder_ / "notes.txt").string()), "kept") << c.target;
        EXPECT_TRUE(fs::is_empty(folder_ / "folder")) << c.target;
        fs::remove(database_path_);
    }
}

TEST_F(OpenTest, EachFailureHasItsStatus) {
    write_database(tamrel_data::Database());
    EXPECT_EQ(open_vault(database_path_, SecretString("wrong")).status, OpenStatus::wrong_passphrase);
    EXPECT_EQ(open_vault_with_key(database_path_, other_key()).status, OpenStatus::wrong_passphrase);
    tamrel_enc::Key other_salt = test_key();
    // A key whose bytes match but whose salt differs by one bit is still reported as the wrong
    // passphrase, not as a separate status.
    other_salt.salt[0] ^= 1;
    EXPECT_EQ(open_vault_with_key(database_path_, other_salt).status, OpenStatus::wrong_passphrase);

    const std::string missing = (folder_ / "missing.db").string();
    EXPECT_EQ(open_vault(missing, SecretString(kPassphrase)).status, OpenStatus::missing);
    EXPECT_EQ(open_vault_with_key(missing, test_key()).status, OpenStatus::missing);

    const std::string text_file = (folder_ / "notes.txt").string();
    write_bytes(text_file, "not a database");
    EXPECT_EQ(open_vault(text_file, SecretString(kPassphrase)).status, OpenStatus::unreadable);
    // A folder path with a trailing separator counts as unreadable, not as missing.
    EXPECT_EQ(open_vault((folder_ / "").string(), SecretString(kPassphrase)).status, OpenStatus::unreadable);

    const std::string newer = (folder_ / "newer.db").string();
    // A header of version 002 plus a 17-byte salt ending in 2 gives newer_version rather than
    // unreadable, even though the 40-byte body is all zeros.
    write_bytes(newer, "TSDB002" + std::string(16, '\x07') + '\x02' + std::string(40, '\0'));
    EXPECT_EQ(open_vault(newer, SecretString(kPassphrase)).status, OpenStatus::newer_version);
    // Only a 17-byte salt is judged by its last byte: 2 needs a newer version, 1 does not, and a
    // 16-byte salt never does.
    EXPECT_TRUE(salt_needs_newer_version(std::string(16, '\x07') + '\x02'));
    EXPECT_FALSE(salt_needs_newer_version(std::string(16, '\x07') + '\x01'));
    EXPECT_FALSE(salt_needs_newer_version(std::string(16, '\x07')));

    OpenedVault failed = open_vault(database_path_, SecretString("wrong"));
    EXPECT_FALSE(failed.key.has_value());
    // A failed open carries no key and an empty database.
    EXPECT_TRUE(failed.database.log.empty());
    EXPECT_EQ(clock_wrong_message(), "The clock of this device is before 2021: set its date and time first.");
}

TEST_F(OpenTest, AReceivedPackageBecomesTheDatabaseOnlyWhenItOpens) {
    tamrel_data::Database sent;
    sent.add_entry(tamrel_data::DataEntry{"Mail", {{kPasswordProperty, "hunter2"}}, 0});
    write_database(sent);
    const std::string package = package_of(database_path_);
    const std::string received = (folder_ / "received.db").string();

    std::string flipped = package;
    // Flipping the last byte alters the encrypted body, so the package no longer opens under the
    // right key.
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    tamrel_enc::Key other_salt = test_key();
    other_salt.salt[0] ^= 1;
    struct Case {
        const char* what;
        std::string package;
        tamrel_enc::Key key;
        OpenStatus status;
    };
    const Case refused[] = {
        {"an altered byte", flipped, test_key(), OpenStatus::wrong_passphrase},
        {"another key", package, other_key(), OpenStatus::wrong_passphrase},
        {"another salt", package, other_salt, OpenStatus::wrong_passphrase},
        {"no package", "TSDB" + package.substr(4), test_key(), OpenStatus::wrong_passphrase},
        {"a database that does not load",
         tamrel_storage::package_bytes(test_key().salt, tamrel_enc::encrypt("not a database", test_key())), test_key(),
         OpenStatus::unreadable},
    };
    for (const Case& failure : refused) {
        const OpenedVault opened = create_vault_from_package(received, failure.package, failure.key);
        EXPECT_EQ(opened.status, failure.status) << failure.what;
        EXPECT_FALSE(opened.key) << failure.what;
        // Every refused package leaves no file at the target path.
        EXPECT_FALSE(std::filesystem::exists(received)) << failure.what;
    }

    OpenedVault opened = create_vault_from_package(received, package, test_key());
    ASSERT_EQ(opened.status, OpenStatus::opened);
    // An accepted package is stored byte for byte as the database file it was made from.
    EXPECT_EQ(read_bytes(received), read_bytes(database_path_));
    Vault vault(received);
    vault.adopt(std::move(opened));
    ASSERT_TRUE(vault.is_open());
    EXPECT_EQ(vault.entry_names(), std::vector<std::string>{"Mail"});
    // Never over a file that is there.
    EXPECT_EQ(create_vault_from_package(received, package, test_key()).status, OpenStatus::already_exists);
}

TEST_F(OpenTest, FilesUpTo64MiBAreReadAndLargerOnesAreNot) {
    // The limit is inclusive. A file of exactly the limit reaches decryption and fails there as
    // the wrong passphrase, while one byte more is refused before decryption as unreadable.
    write_undecryptable_container(database_path_, kDatabaseFileReadLimit);
    EXPECT_EQ(open_vault_with_key(database_path_, test_key()).status, OpenStatus::wrong_passphrase);
    write_undecryptable_container(database_path_, kDatabaseFileReadLimit + 1);
    EXPECT_EQ(open_vault_with_key(database_path_, test_key()).status, OpenStatus::unreadable);
}

TEST_F(OpenTest, StoredEntriesThatNoLineProducesGetAnAddLine) {
    tamrel_data::Database database;
    tamrel_data::DataEntry mail;
    mail.name = "Mail";
    database.add_entry(mail);
    tamrel_data::DataEntry orphan;
    orphan.name = "Orphan";
    orphan.properties["password"] = "kept";
    // Inserting straight into entries skips add_entry, so the log holds only the line for "Mail".
    database.entries.emplace("Orphan", orphan);  // stored, but no log line made it
    write_database(database);

    Vault vault(database_path_);
    vault.adopt(open_vault_with_key(database_path_, test_key()));
    ASSERT_TRUE(vault.is_open());
    // Opening appends one add line for the entry no line produced, giving two lines in all.
    ASSERT_EQ(vault.log().size(), 2u);
    EXPECT_EQ(vault.log().back().action(), tamrel_data::Action::add);
    EXPECT_EQ(vault.log().back().entry_name(), "Orphan");
    // The added line is chained to the last line already present, which here is the first line.
    EXPECT_EQ(vault.log().back().parent_id, vault.log().front().id);
    EXPECT_EQ(vault.find_entry("Orphan")->properties.at("password"), "kept");
}

TEST_F(OpenTest, LockingKeepsThePathStampAndDamagedCopy) {
    Vault vault(database_path_);
    open_fresh(vault);
    EXPECT_EQ(vault.current_salt(), test_key().salt);
    EXPECT_TRUE(vault.key_matches(test_key()));
    // Flipping the salt's last byte with the same key bytes makes key_matches fail, so the salt is
    // part of the comparison.
    tamrel_enc::Key same_bytes_other_salt = test_key();
    same_bytes_other_salt.salt.back() ^= 1;
    EXPECT_FALSE(vault.key_matches(same_bytes_other_salt));
    EXPECT_FALSE(vault.key_matches(other_key()));
    const std::int64_t stamp = vault.file_stamp();

    // After locking, the path and file stamp stay as they were. Key checks, the salt check and
    // edits all report a locked vault, and reload reports merged.
    EXPECT_TRUE(vault.lock().locked);
    EXPECT_EQ(vault.database_path(), database_path_);
    EXPECT_EQ(vault.file_stamp(), stamp);
    EXPECT_FALSE(vault.key_matches(test_key()));
    EXPECT_EQ(vault.check_salt(), "");
    EXPECT_EQ(vault.add_entry(fields("Mail")), VaultEditResult::locked_or_unreadable);
    EXPECT_EQ(vault.reload_if_changed(), DatabaseFileStatus::merged);
    EXPECT_EQ(vault.take_damaged_copy_path(), std::nullopt);
}

TEST_F(OpenTest, AdoptingDeletesTheDownloadedMarkerAndFinishesAnInterruptedKeyChange) {
    write_database(tamrel_data::Database());
    // The downloaded marker holds only its header here. Adoption removes it anyway.
    write_bytes(sidecar_path(database_path_, kDownloadedSuffix), "TSDB001");
    // The database already took the key: its ".new" companion replaces the old-key file.
    const std::string process = sidecar_path(database_path_, kProcessSuffix);
    // The process file under the other key beside a ".new" companion under the test key models a
    // key change stopped partway. Because the database opens with the test key, the companion's
    // record wins.
    std::string old_text = R"({"kind": "lost device"})";
    std::string new_text = R"({"kind": "change passphrase"})";
    ASSERT_TRUE(write_sidecar(process, old_text, other_key()));
    ASSERT_TRUE(write_sidecar(process + kNewCompanionSuffix, new_text, test_key()));
    // A companion next to a file that opens is stale.
    const std::string lan = sidecar_path(database_path_, kLanStateSuffix);
    // Both state files are under the current key, so the companion is stale: it is deleted, and
    // the current text "{}" is kept.
    std::string current = "{}";
    std::string stale = R"({"enabled": true})";
    ASSERT_TRUE(write_sidecar(lan, current, test_key()));
    ASSERT_TRUE(write_sidecar(lan + kNewCompanionSuffix, stale, test_key()));

    Vault vault(database_path_);
    vault.adopt(open_vault_with_key(database_path_, test_key()));
    EXPECT_FALSE(std::filesystem::exists(sidecar_path(database_path_, kDownloadedSuffix)));
    EXPECT_FALSE(std::filesystem::exists(process + kNewCompanionSuffix));
    EXPECT_FALSE(std::filesystem::exists(lan + kNewCompanionSuffix));
    ASSERT_TRUE(vault.process_record().has_value());
    EXPECT_EQ(vault.process_record()->kind, kProcessKindChangePassphrase);
    EXPECT_EQ(read_sidecar(lan, test_key(), kLanStateReadLimit), "{}");
    // Finishing the key change and removing the stale companion set no file aside.
    EXPECT_TRUE(vault.take_set_aside_files().empty());
}

}  // namespace
}  // namespace tamrelsafe::testing
