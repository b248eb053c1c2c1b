// Replacing the key together with every state file, and the recovery of a replacement that
// was killed between the database write and the renames.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "container.hpp"
#include "repeated_edits.hpp"
#include "vault/display_texts.hpp"
#include "vault/state_files.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

constexpr int kEntries = 20;

// Puts the bytes at the path as a sync client puts a file in place: written beside it, renamed over it.
void put_in_place(const std::string& path, const std::string& bytes) {
    write_bytes(path + ".incoming", bytes);
    std::filesystem::rename(path + ".incoming", path);
}
// What a test hook, which captures nothing, puts in place.
std::string appearing_path;
std::string appearing_bytes;

// The bytes of a sync login of someone else's, sealed under the key as a state file; written at
// the scratch path, which is removed again.
std::string sealed_sync_account(const tamrel_enc::Key& key, const std::string& scratch) {
    std::string text = R"({"email":"someone@example.org","token":"token-of-another-login"})";
    EXPECT_TRUE(write_sidecar(scratch, text, key));
    std::string bytes = read_bytes(scratch);
    std::filesystem::remove(scratch);
    return bytes;
}

class KeyReplacementTest : public VaultTest {
protected:
    // A database with entries and every key-encrypted state file.
    void SetUp() override {
        Vault vault(database_path_);
        open_fresh(vault);
        for (int index = 0; index < kEntries; ++index) {
            ASSERT_EQ(vault.add_entry(fields("entry " + std::to_string(index))), VaultEditResult::done);
        }
        save_state_files(vault, test_key());
        ASSERT_TRUE(vault.log_event("before", "database"));
    }

    std::vector<std::string> logged_events(const Vault& vault) const {
        std::vector<std::string> events;
        for (const lan::LogItem& item :
             lan::read_log_file(vault.lan_log_location()->path, vault.lan_log_location()->key.view(), {})) {
            events.push_back(item.event);
        }
        return events;
    }

    // Runs the replacement in a child that dies by SIGKILL, at the hook or after the delay.
    void replace_in_killed_child(bool stop_at_hook, long delay_microseconds) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Vault vault(database_path_);
            vault.adopt(open_vault_with_key(database_path_, test_key()));
            if (stop_at_hook) {
                Vault::after_key_replacement_save = [] { ::raise(SIGKILL); };
            }
            KeyReplacement replacement;
            replacement.by = "child";
            (void)vault.install_new_key(new_key(), replacement);
            ::_exit(0);
        }
        if (!stop_at_hook) {
            const timespec delay{0, delay_microseconds * 1000};
            ::nanosleep(&delay, nullptr);
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (stop_at_hook) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }
    }

    // The link stands as it was made, leading where it led.
    static void expect_link_to(const std::string& path, const std::filesystem::path& target) {
        EXPECT_TRUE(std::filesystem::is_symlink(path)) << path;
        if (std::filesystem::is_symlink(path)) {
            EXPECT_EQ(std::filesystem::read_symlink(path), target) << path;
        }
    }

    // Opens with the key the database file has now and checks that nothing is lost.
    void expect_everything_under_the_files_key(const std::string& context) {
        const bool replaced = tamrel_storage::read_database_salt(database_path_) == new_key().salt;
        const tamrel_enc::Key& key = replaced ? new_key() : test_key();
        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, key));
        ASSERT_TRUE(vault.is_open()) << context;
        EXPECT_EQ(vault.entry_names().size(), static_cast<std::size_t>(kEntries)) << context;
        const std::optional<SyncAccount> account = vault.sync_account();
        ASSERT_TRUE(account.has_value()) << context;
        EXPECT_EQ(account->token.view(), "token-1234") << context;
        EXPECT_TRUE(vault.process_record().has_value()) << context;
        EXPECT_EQ(vault.held_changes().size(), 1U) << context;
        for (const std::string& path : vault.sidecar_paths()) {
            EXPECT_TRUE(read_sidecar(path, key, kNewCompanionReadLimit).has_value()) << context << " " << path;
            EXPECT_FALSE(std::filesystem::exists(sidecar_path(path, kNewCompanionSuffix))) << context << " " << path;
        }
        EXPECT_EQ(vault.retired_salts().contains(test_key().salt), replaced) << context;
        // Only the change's own files stood there. A kill in the middle of a write leaves its
        // temporary file, which the unlock cannot always tell for the change's own (a database
        // save cut short under the new key): such a file is kept aside, never deleted unread.
        for (const Vault::SetAsideFile& file : vault.take_set_aside_files()) {
            const bool unfinished_write =
                tamrel_storage::temporary_file_target(std::filesystem::path(file.path).filename().string()) &&
                (file.why == Vault::SetAsideFile::Why::unfinished_write_unopened ||
                 file.why == Vault::SetAsideFile::Why::unfinished_write);
            EXPECT_TRUE(unfinished_write) << context << ": " << file.path << " kept aside as " << file.kept_as;
            EXPECT_TRUE(std::filesystem::exists(file.kept_as)) << context;
        }
        const std::vector<std::string> events = logged_events(vault);
        ASSERT_FALSE(events.empty()) << context;
        EXPECT_EQ(events.front(), "before") << context;  // the log moved to the key with the rest
    }
};

TEST_F(KeyReplacementTest, AKillAfterTheDatabaseWriteIsRecoveredAtTheNextOpen) {
    replace_in_killed_child(true, 0);
    ASSERT_EQ(tamrel_storage::read_database_salt(database_path_), new_key().salt);
    // The state files are still under the old key, their companions under the new one.
    EXPECT_TRUE(std::filesystem::exists(sidecar_path(database_path_, kSyncAccountSuffix) + kNewCompanionSuffix));
    expect_everything_under_the_files_key("at the hook");
    Vault vault(database_path_);
    vault.adopt(open_vault_with_key(database_path_, new_key()));
    EXPECT_EQ(logged_events(vault), (std::vector<std::string>{"before", "sidecars_recovered"}));
}

TEST_F(KeyReplacementTest, KillsAtRandomPointsLoseNothing) {
    std::mt19937 random(20261213);
    std::uniform_int_distribution<long> delay(0, 40000);
    for (int round = 0; round < 6; ++round) {
        // Back to the old key for each round when the last one got through.
        if (tamrel_storage::read_database_salt(database_path_) != test_key().salt) {
            break;
        }
        const long microseconds = delay(random);
        replace_in_killed_child(false, microseconds);
        expect_everything_under_the_files_key("killed after " + std::to_string(microseconds) + " us");
    }
}

TEST_F(KeyReplacementTest, RefusalsWriteNothing) {
    Vault vault(database_path_);
    vault.adopt(open_vault_with_key(database_path_, test_key()));
    const std::string file_before = read_bytes(database_path_);
    KeyReplacement replacement;
    EXPECT_EQ(vault.install_new_key(test_key(), replacement), KeyResult::salt_in_use);
    EXPECT_EQ(read_bytes(database_path_), file_before);

    // A state file in the way that is no file at all stops the replacement before anything
    // is deleted.
    const std::string process = sidecar_path(database_path_, kProcessSuffix);
    std::filesystem::remove(process);
    std::filesystem::create_directories(std::filesystem::path(process) / "inside");
    EXPECT_EQ(vault.install_new_key(new_key(), replacement), KeyResult::write_failed);
    EXPECT_EQ(read_bytes(database_path_), file_before);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(process) / "inside"));
    for (const std::string& path : vault.sidecar_paths()) {
        EXPECT_FALSE(std::filesystem::exists(sidecar_path(path, kNewCompanionSuffix))) << path;
    }
    Vault locked(database_path_);
    EXPECT_EQ(locked.install_new_key(new_key(), replacement), KeyResult::unavailable);

    // Sealing off the UI thread starts only from this vault's own last save of the file.
    EXPECT_EQ(vault.prepare_key_replacement(test_key(), replacement), nullptr);
    EXPECT_EQ(locked.prepare_key_replacement(new_key(), replacement), nullptr);
    tamrel_data::Database other = open_vault_with_key(database_path_, test_key()).database;
    other.add_entry(tamrel_data::DataEntry{"saved by another program", {}, 0});
    write_database(other);
    EXPECT_EQ(vault.prepare_key_replacement(new_key(), replacement), nullptr);
}

// The database sealed under the new key off the UI thread goes in only while the vault and its
// file are what it was made from. Otherwise nothing moves, and preparing again takes the change.
TEST_F(KeyReplacementTest, ASealedReplacementGoesInOnlyOverWhatItWasMadeFrom) {
    const std::string sealed_path = sidecar_path(database_path_, kNewCompanionSuffix);
    const auto nothing = [](Vault&) {};
    const auto edit = [](Vault& vault) { ASSERT_EQ(vault.add_entry(fields("meanwhile")), VaultEditResult::done); };
    const struct {
        const char* what;
        std::function<void(Vault&)> before_seal;
        std::function<void(Vault&)> before_finish;
        KeyResult result;
        bool adds_entry;
        const char* email = "me@example.org";
        const char* put_at_sealed_name = nullptr;  // stays there until preparing again keeps it aside
    } cases[] = {
        {"nothing between", nothing, nothing, KeyResult::installed, false},
        {"a state file saved after sealing", nothing,
         [](Vault& vault) {
             SyncAccount account = *vault.sync_account();
             account.email = "changed@example.org";
             ASSERT_TRUE(vault.save_sync_account(account));
         },
         KeyResult::installed, false, "changed@example.org"},
        // The unlock removes the sealed file as left by an interrupted replacement.
        {"locked and opened again", nothing,
         [this](Vault& vault) {
             EXPECT_TRUE(vault.lock().locked);
             vault.adopt(open_vault_with_key(database_path_, test_key()));
         },
         KeyResult::changed, false},
        {"an edit before sealing", edit, nothing, KeyResult::changed, true},
        {"an edit after sealing", nothing, edit, KeyResult::changed, true},
        {"another program saved the file", nothing,
         [this](Vault&) {
             tamrel_data::Database other = open_vault_with_key(database_path_, test_key()).database;
             other.add_entry(tamrel_data::DataEntry{"meanwhile", {}, 0});
             write_database(other);
         },
         KeyResult::changed, true},
        {"the sealed file replaced", nothing, [&](Vault&) { write_bytes(sealed_path, "other bytes"); },
         KeyResult::changed, false, "me@example.org", "other bytes"},
        {"locked", nothing, [](Vault& vault) { EXPECT_TRUE(vault.lock().locked); }, KeyResult::unavailable, false},
    };
    for (const auto& test : cases) {
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        SetUp();
        // The second name that a replacement killed before its rename left to the database file.
        const std::string replaced_path = sidecar_path(database_path_, kReplacedSuffix);
        ASSERT_EQ(::link(database_path_.c_str(), replaced_path.c_str()), 0);
        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, test_key()));
        EXPECT_FALSE(std::filesystem::exists(replaced_path)) << test.what;
        KeyReplacement replacement;
        replacement.by = "Laptop";
        replacement.progress = ProcessRecord{kProcessKindLostDevice};
        replacement.progress->new_salt = new_key().salt;
        // As the process does: its record names the new key's salt before anything is sealed.
        ASSERT_TRUE(vault.save_process(*replacement.progress));
        std::unique_ptr<PreparedKeyReplacement> prepared = vault.prepare_key_replacement(new_key(), replacement);
        ASSERT_NE(prepared, nullptr) << test.what;
        test.before_seal(vault);
        prepared->seal();
        test.before_finish(vault);
        EXPECT_EQ(vault.finish_key_replacement(*prepared), test.result) << test.what;
        prepared.reset();
        if (test.put_at_sealed_name != nullptr) {
            EXPECT_EQ(read_bytes(sealed_path), test.put_at_sealed_name) << test.what;
        } else {
            EXPECT_FALSE(std::filesystem::exists(sealed_path)) << test.what;
        }
        EXPECT_FALSE(std::filesystem::exists(replaced_path)) << test.what;
        if (test.result == KeyResult::installed) {
            EXPECT_TRUE(vault.key_matches(new_key())) << test.what;
            expect_everything_under_the_files_key(test.what);
            EXPECT_EQ(vault.process_record()->kind, kProcessKindLostDevice) << test.what;
            EXPECT_EQ(vault.retired_key(test_key().salt)->retired_by, "Laptop") << test.what;
            EXPECT_EQ(vault.sync_account()->email, test.email) << test.what;
            continue;
        }
        EXPECT_EQ(tamrel_storage::read_database_salt(database_path_), test_key().salt) << test.what;
        for (const std::string& path : vault.sidecar_paths()) {
            EXPECT_FALSE(std::filesystem::exists(sidecar_path(path, kNewCompanionSuffix))) << test.what << path;
        }
        if (!vault.is_open()) {
            continue;
        }
        // Made again (sealed, or all at once from a file this vault did not save last), the
        // replacement carries what changed meanwhile.
        prepared = vault.prepare_key_replacement(new_key(), replacement);
        KeyResult again = KeyResult::unavailable;
        if (prepared) {
            prepared->seal();
            again = vault.finish_key_replacement(*prepared);
        } else {
            again = vault.install_new_key(new_key(), replacement);
        }
        ASSERT_EQ(again, KeyResult::installed) << test.what;
        EXPECT_EQ(open_vault_with_key(database_path_, new_key()).database.entries.contains("meanwhile"),
                  test.adds_entry)
            << test.what;
        const std::vector<Vault::SetAsideFile> set_aside = vault.take_set_aside_files();
        EXPECT_EQ(set_aside.size(), test.put_at_sealed_name != nullptr ? 1U : 0U) << test.what;
        if (test.put_at_sealed_name != nullptr && !set_aside.empty()) {
            EXPECT_EQ(read_bytes(set_aside[0].kept_as), test.put_at_sealed_name) << test.what;
        }
    }
}

// The file sealed off the UI thread is the database written whole with the replacement's
// records, whether the file was opened or saved by the vault last, and memory holds the same.
TEST_F(KeyReplacementTest, TheSealedFileIsTheWholeDatabaseWithTheRecords) {
    const struct {
        const char* what;
        bool saved_by_vault;
        bool compromise;
        std::vector<std::string> replaced;  // entries the replacement adds or replaces
        bool other_form = false;            // the file's text written by another program
    } cases[] = {
        {"opened, a plain change", false, false, {}},
        {"saved, a plain change", true, false, {}},
        {"opened, a lost device", false, true, {"entry 7", "\"new\" entry"}},
        {"saved, a lost device", true, true, {"entry 7", "\"new\" entry"}},
        {"opened, another program's text", false, true, {"entry 7"}, true},
    };
    for (const auto& test : cases) {
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        SetUp();
        tamrel_data::Database database;
        for (int index = 0; index < 300; ++index) {
            database.add_entry(tamrel_data::DataEntry{"entry " + std::to_string(index), {{"password", "pw"}}, 0});
        }
        database.add_entry(tamrel_data::DataEntry{"quote \" and \\ backslash", {{"password", "pw"}}, 0});
        write_database(database);
        if (test.other_form) {
            std::string text = database.to_json_text();
            text.replace(0, std::string_view("{\"edited\": ").size(), "{\"edited\":");
            tamrel_storage::encrypt_and_write_database(tamrel_storage::WriteTarget(database_path_), text, test_key());
        }
        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, test_key()));
        if (test.saved_by_vault) {
            ASSERT_EQ(vault.add_entry(fields("\x7f saved by the vault")), VaultEditResult::done) << test.what;
        }
        tamrel_data::Database before = load_database(tamrel_storage::open_database(database_path_, test_key()));

        KeyReplacement replacement;
        replacement.by = "Laptop";
        if (test.compromise) {
            replacement.compromise_reason = "Phone was lost";
            replacement.check_key = test_key();
        }
        for (const std::string& name : test.replaced) {
            replacement.entries.push_back(tamrel_data::DataEntry{name, {{"password", "replaced"}}, 0});
        }
        std::unique_ptr<PreparedKeyReplacement> prepared = vault.prepare_key_replacement(new_key(), replacement);
        ASSERT_NE(prepared, nullptr) << test.what;
        prepared->seal();
        ASSERT_EQ(vault.finish_key_replacement(*prepared), KeyResult::installed) << test.what;
        prepared.reset();

        const std::string sealed = tamrel_storage::open_database(database_path_, new_key());
        const tamrel_data::Database after = tamrel_data::Database::from_json_text(sealed);
        tamrel_data::RecordedEdits records = tamrel_data::recorded_edits(after, before.log.size());
        EXPECT_FALSE(records.lines.empty()) << test.what;
        tamrel_data::repeat_edits(before, records);
        EXPECT_EQ(before.to_json_text(), sealed) << test.what;

        EXPECT_TRUE(vault.retired_key(test_key().salt).has_value()) << test.what;
        EXPECT_EQ(vault.leaked_entries().empty(), !test.compromise) << test.what;
        for (const std::string& name : test.replaced) {
            EXPECT_EQ(after.entries.at(name).properties.at("password"), "replaced") << test.what;
        }
        ASSERT_EQ(vault.log().size(), after.log.size()) << test.what;
        for (std::size_t index = 0; index < after.log.size(); ++index) {
            EXPECT_FALSE(vault.log()[index].differs(after.log[index])) << test.what << " line " << index;
        }
        std::vector<std::string> regular;
        for (const auto& [name, entry] : after.entries) {
            if (!is_reserved_record_name(name)) regular.push_back(name);
        }
        EXPECT_EQ(vault.entry_names(), regular) << test.what;
    }
}

// A state file that exists but does not open with the key (here: one left by another
// passphrase, one damaged) blocks nothing: each is kept aside under a new name, listed once
// for the notice, and the rest moves to the new key.
TEST_F(KeyReplacementTest, UnreadableStateFilesAreKeptAsideAndDoNotBlock) {
    const std::string lan = sidecar_path(database_path_, kLanStateSuffix);
    const std::string process = sidecar_path(database_path_, kProcessSuffix);
    std::string other_key_text = "{}";
    ASSERT_TRUE(write_sidecar(lan, other_key_text, new_key()));
    const std::string lan_bytes = read_bytes(lan);
    write_bytes(process, "not a container");
    Vault vault(database_path_);
    vault.adopt(open_vault_with_key(database_path_, test_key()));
    EXPECT_TRUE(vault.take_set_aside_files().empty());  // reading alone moves nothing

    KeyReplacement replacement;
    ASSERT_EQ(vault.install_new_key(new_key(), replacement), KeyResult::installed);
    const std::vector<Vault::SetAsideFile> set_aside = vault.take_set_aside_files();
    ASSERT_EQ(set_aside.size(), 2U);
    EXPECT_EQ(set_aside[0].path, lan);
    EXPECT_EQ(set_aside[1].path, process);
    EXPECT_EQ(read_bytes(set_aside[0].kept_as), lan_bytes);
    EXPECT_EQ(read_bytes(set_aside[1].kept_as), "not a container");
    EXPECT_EQ(set_aside[1].kept_as.rfind(process + ".unreadable-", 0), 0U) << set_aside[1].kept_as;
    EXPECT_TRUE(vault.take_set_aside_files().empty());
    EXPECT_FALSE(std::filesystem::exists(lan));
    EXPECT_FALSE(std::filesystem::exists(process));
    EXPECT_TRUE(vault.sync_account().has_value());

    // A later replacement and a rewrite of an unreadable device file go through as well.
    const std::string device = sidecar_path(database_path_, kDeviceSuffix);
    write_bytes(device, "damaged");
    const tamrel_enc::Key third = tamrel_enc::Key::derive("a third passphrase", std::string(16, '\x44'));
    ASSERT_EQ(vault.install_new_key(third, replacement), KeyResult::installed);
    const std::vector<Vault::SetAsideFile> device_aside = vault.take_set_aside_files();
    ASSERT_EQ(device_aside.size(), 1U);
    EXPECT_EQ(read_bytes(device_aside[0].kept_as), "damaged");
    EXPECT_TRUE(vault.retired_salts().contains(new_key().salt));
}

// Whatever stands at a name that a key change writes is not the change's own. A file of the user's
// is kept aside under a free name beside it and named in the notice, whether the change then goes
// in or its write fails; a folder or a link stops the change before anything is written. A file
// that appears there while the change runs is never replaced or removed: the change prepares again
// and keeps it aside then. Just before the moves, a companion goes in only over the state file it
// was made from, and only as it was written: a file put in either place, even one that opens
// under a key, is not the change's. Nothing found at those names is lost.
TEST_F(KeyReplacementTest, WhatStandsAtANewNameIsKeptAsideOrStopsTheChange) {
    enum class Standing {
        nothing,
        users_file,
        folder,
        link,
        appears_before_seal,
        appears_after_seal,
        replaces_state_file,   // a file of the user's takes a state file's place just before the moves
        appears_at_free_name,  // one appears where no state file was, just before the moves
        // Just before the moves, a state file that opens under the key (another sync login, restored
        // from a backup) takes a state file's place, or one under the new key (another device's
        // change, synced) takes a companion's: neither is the file the change read or wrote.
        sealed_replaces_state_file,
        sealed_replaces_companion,
    };
    const struct {
        const char* what;
        const char* suffix;  // after the database path
        Standing standing;
        bool sealed;       // else installed all at once
        bool write_fails;  // the folder takes no writes: after the preparation, or all along
        KeyResult result;
        bool kept_aside;
    } cases[] = {
        {"nothing, sealed", ".new", Standing::nothing, true, false, KeyResult::installed, false},
        {"nothing, sealed, the write fails", ".new", Standing::nothing, true, true, KeyResult::write_failed, false},
        {"a file of the user's, sealed", ".new", Standing::users_file, true, false, KeyResult::installed, true},
        {"a file of the user's, sealed, the write fails", ".new", Standing::users_file, true, true,
         KeyResult::write_failed, true},
        {"a folder, sealed", ".new", Standing::folder, true, false, KeyResult::write_failed, false},
        {"a link to a file, sealed", ".new", Standing::link, true, false, KeyResult::write_failed, false},
        {"a file appearing before the seal", ".new", Standing::appears_before_seal, true, false, KeyResult::installed,
         true},
        {"a file appearing between the seal and the move", ".new", Standing::appears_after_seal, true, false,
         KeyResult::installed, true},
        {"a state file's companion of the user's, sealed", ".native-sync.new", Standing::users_file, true, false,
         KeyResult::installed, true},
        {"a state file's companion of the user's, all at once", ".native-sync.new", Standing::users_file, false, false,
         KeyResult::installed, true},
        {"a state file's companion of the user's, all at once, no writes", ".native-sync.new", Standing::users_file,
         false, true, KeyResult::write_failed, false},
        {"a link at a state file's companion, all at once", ".lan.new", Standing::link, false, false,
         KeyResult::write_failed, false},
        {"a folder at the log's companion, sealed", ".lan-log.new", Standing::folder, true, false,
         KeyResult::write_failed, false},
        {"a file of the user's in a state file's place before the moves", ".native-sync", Standing::replaces_state_file,
         true, false, KeyResult::installed, true},
        {"a file of the user's in the log's place before the moves", ".lan-log", Standing::replaces_state_file, true,
         false, KeyResult::installed, true},
        {"a file of the user's where no state file was, before the moves", ".lan", Standing::appears_at_free_name, true,
         false, KeyResult::installed, true},
        {"another sync login under the key in a state file's place before the moves", ".native-sync",
         Standing::sealed_replaces_state_file, true, false, KeyResult::installed, true},
        {"another sync login under the new key in a companion's place before the moves", ".native-sync.new",
         Standing::sealed_replaces_companion, false, false, KeyResult::installed, false},
    };
    const std::string users_bytes = "the user's own file, which happens to have this name";
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        SetUp();
        const std::string path = database_path_ + test.suffix;
        const std::string elsewhere = (folder_ / "elsewhere").string();
        write_bytes(elsewhere, "the file the link leads to");
        const auto put_users_file = [&] { put_in_place(path, users_bytes); };
        if (test.standing == Standing::appears_at_free_name) std::filesystem::remove(path);
        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, test_key()));
        ASSERT_TRUE(vault.is_open());
        appearing_path = path;
        appearing_bytes = users_bytes;
        if (test.standing == Standing::sealed_replaces_state_file ||
            test.standing == Standing::sealed_replaces_companion) {
            const tamrel_enc::Key& key = test.standing == Standing::sealed_replaces_state_file ? test_key() : new_key();
            appearing_bytes = sealed_sync_account(key, (folder_ / "another login").string());
        }
        Vault::after_key_replacement_save = nullptr;
        if (test.standing == Standing::replaces_state_file || test.standing == Standing::appears_at_free_name ||
            test.standing == Standing::sealed_replaces_state_file ||
            test.standing == Standing::sealed_replaces_companion) {
            Vault::after_key_replacement_save = [] { put_in_place(appearing_path, appearing_bytes); };
        }
        // Put there while the database is open: the key change is the first to meet it.
        switch (test.standing) {
            case Standing::users_file:
                put_users_file();
                break;
            case Standing::folder:
                std::filesystem::create_directories(std::filesystem::path(path) / "inside");
                break;
            case Standing::link:
                std::filesystem::create_symlink(elsewhere, path);
                break;
            default:
                break;
        }
        // The state file whose companion's place a file takes, as it was before the change.
        const std::string companions_state = path.substr(0, path.rfind(kNewCompanionSuffix));
        const std::string companions_state_bytes =
            test.standing == Standing::sealed_replaces_companion ? read_bytes(companions_state) : std::string();
        KeyReplacement replacement;
        replacement.by = "Laptop";
        const auto no_writes = [&](const std::function<void()>& work) {
            std::filesystem::permissions(folder_,
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
            {
                const PermissionsBindThisThread permissions_bind;
                work();
            }
            std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
        };
        const auto change_key = [&](bool first) {
            KeyResult result = KeyResult::unavailable;
            if (!test.sealed) {
                const auto install = [&] { result = vault.install_new_key(new_key(), replacement); };
                test.write_fails ? no_writes(install) : install();
                return result;
            }
            std::unique_ptr<PreparedKeyReplacement> prepared = vault.prepare_key_replacement(new_key(), replacement);
            EXPECT_NE(prepared, nullptr);
            if (!prepared) return result;
            if (first && test.standing == Standing::appears_before_seal) put_users_file();
            test.write_fails ? no_writes([&] { prepared->seal(); }) : prepared->seal();
            if (first && test.standing == Standing::appears_after_seal) put_users_file();
            return vault.finish_key_replacement(*prepared);
        };
        if (test.standing == Standing::appears_before_seal || test.standing == Standing::appears_after_seal) {
            // The file is left where it appeared, and the change prepared again keeps it aside.
            EXPECT_EQ(change_key(true), KeyResult::changed);
            EXPECT_EQ(read_bytes(path), users_bytes);
            EXPECT_TRUE(vault.take_set_aside_files().empty());
            EXPECT_TRUE(vault.key_matches(test_key()));
        }
        EXPECT_EQ(change_key(false), test.result);
        Vault::after_key_replacement_save = nullptr;

        const std::vector<Vault::SetAsideFile> set_aside = vault.take_set_aside_files();
        if (test.kept_aside) {
            EXPECT_EQ(set_aside.size(), 1U);
        }
        if (test.kept_aside && !set_aside.empty()) {
            EXPECT_EQ(set_aside[0].path, path);
            EXPECT_EQ(std::filesystem::path(set_aside[0].kept_as).parent_path(), folder_);
            EXPECT_TRUE(set_aside[0].kept_as.starts_with(path + ".")) << set_aside[0].kept_as;
            EXPECT_EQ(read_bytes(set_aside[0].kept_as), appearing_bytes);
        } else if (!test.kept_aside) {
            EXPECT_TRUE(set_aside.empty());
        }
        switch (test.standing) {
            case Standing::users_file:
                if (!test.kept_aside) {
                    EXPECT_EQ(read_bytes(path), users_bytes);
                }
                break;
            case Standing::folder:
                EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(path) / "inside"));
                break;
            case Standing::link:
                expect_link_to(path, elsewhere);
                break;
            case Standing::replaces_state_file:
            case Standing::sealed_replaces_state_file:
                // The change's own file under the new key took its place.
                if (path.ends_with(kLanLogSuffix)) {
                    EXPECT_FALSE(lan::read_log_file(path, vault.lan_log_location()->key.view(), {}).empty());
                } else {
                    EXPECT_TRUE(read_sidecar(path, new_key(), kNewCompanionReadLimit).has_value());
                }
                break;
            case Standing::appears_at_free_name:
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
                break;
            case Standing::sealed_replaces_companion:
                // It stays where it came, and the state file stays as it was, under the old key.
                EXPECT_EQ(read_bytes(path), appearing_bytes);
                EXPECT_EQ(read_bytes(companions_state), companions_state_bytes);
                break;
            default:
                break;
        }
        EXPECT_EQ(read_bytes(elsewhere), "the file the link leads to");
        // Nothing of the change is left at any name it writes, other than what stood there.
        std::vector<std::string> new_names = vault.sidecar_paths();
        new_names.push_back(sidecar_path(database_path_, kLanLogSuffix));
        for (std::string& name : new_names) name += kNewCompanionSuffix;
        new_names.push_back(database_path_ + kNewCompanionSuffix);
        for (const std::string& name : new_names) {
            const bool stands = std::filesystem::exists(std::filesystem::symlink_status(name));
            EXPECT_EQ(stands, name == path && (test.standing == Standing::folder || test.standing == Standing::link ||
                                               test.standing == Standing::sealed_replaces_companion ||
                                               (test.standing == Standing::users_file && !test.kept_aside)))
                << name;
        }
        // The database is whole, under the key the result tells.
        const tamrel_enc::Key& key = test.result == KeyResult::installed ? new_key() : test_key();
        EXPECT_TRUE(vault.key_matches(key));
        EXPECT_EQ(tamrel_storage::read_database_salt(database_path_), key.salt);
        try {
            const tamrel_data::Database on_disk = load_database(tamrel_storage::open_database(database_path_, key));
            EXPECT_EQ(std::count_if(on_disk.entries.begin(), on_disk.entries.end(),
                                    [](const auto& entry) { return !is_reserved_record_name(entry.first); }),
                      kEntries);
        } catch (...) {
            ADD_FAILURE() << "the database file does not open under the key";
        }
        EXPECT_EQ(vault.entry_names().size(), static_cast<std::size_t>(kEntries));
    }
}

// What an unlock finds at the names a key change writes beside the database (the ".new"
// companions of the state files and of the log, and the second name of the database file it
// replaces), after a change stopped once the database went to the new key, or before: only the
// change's own leftovers are moved in or removed, as they are when nothing else stands there.
// A file of anyone else's is kept aside under a free name beside it and named in the notice; a
// link or a folder stays as it is; the rest is recovered around them and nothing is lost.
TEST_F(KeyReplacementTest, AnUnlockTakesOnlyAnInterruptedChangesOwnFiles) {
    enum class Standing { own, users_file, link, folder, other_database, exchanged_out };
    const std::string replaced = database_path_ + kReplacedSuffix;
    const std::filesystem::path templates = folder_ / "templates";
    const std::filesystem::path elsewhere = templates / "elsewhere";
    const std::string users_bytes = "the user's own file, which happens to have this name";
    // The database's folder holds what the folder given held, and nothing else.
    const auto restore = [&](const std::filesystem::path& from) {
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            if (entry.path() != templates) std::filesystem::remove_all(entry.path());
        }
        for (const auto& entry : std::filesystem::directory_iterator(from)) {
            std::filesystem::copy_file(entry.path(), folder_ / entry.path().filename());
        }
    };
    const auto keep = [&](const std::filesystem::path& to) {
        std::filesystem::create_directories(to);
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            if (entry.path() != templates) std::filesystem::copy_file(entry.path(), to / entry.path().filename());
        }
    };
    keep(templates / "before");
    write_bytes(elsewhere.string(), "the file the link leads to");
    // The files of a change killed there, kept for every row: killed once its companions were
    // written, the database still under the old key; or killed once the database went to the new
    // key, before the companions were moved in and while the file it replaced keeps its second name.
    for (const bool went_through : {false, true}) {
        restore(templates / "before");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Vault vault(database_path_);
            vault.adopt(open_vault_with_key(database_path_, test_key()));
            KeyReplacement replacement;
            replacement.by = "child";
            if (went_through) {
                Vault::after_key_replacement_save = [] { ::raise(SIGKILL); };
                replacement.progress = ProcessRecord{kProcessKindChangePassphrase};
                replacement.progress->new_salt = new_key().salt;
                (void)vault.save_process(*replacement.progress);  // as the process does
                std::unique_ptr<PreparedKeyReplacement> prepared =
                    vault.prepare_key_replacement(new_key(), replacement);
                if (prepared) {
                    prepared->seal();
                    (void)vault.finish_key_replacement(*prepared);
                }
            } else {
                Vault::after_new_files_written = [] { ::raise(SIGKILL); };
                (void)vault.install_new_key(new_key(), replacement);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ASSERT_EQ(tamrel_storage::read_database_salt(database_path_), (went_through ? new_key() : test_key()).salt);
        ASSERT_EQ(std::filesystem::exists(replaced), went_through);
        for (const std::string& name : {std::string(".native-sync.new"), std::string(".lan-log.new")}) {
            ASSERT_TRUE(std::filesystem::exists(database_path_ + name)) << name;
        }
        keep(templates / (went_through ? "through" : "not through"));
    }

    const std::vector<std::string> names = {".native-sync.new", ".lan.new",     ".process.new", ".device.new",
                                            ".review.new",      ".lan-log.new", ".replaced"};
    struct Row {
        bool went_through;
        std::string name;  // where something else stands; every other name holds the change's own
        Standing standing;
    };
    std::vector<Row> rows;
    for (const bool went_through : {false, true}) {
        rows.push_back({went_through, "", Standing::own});
        for (const std::string& name : names) {
            for (const Standing standing : {Standing::users_file, Standing::link, Standing::folder}) {
                rows.push_back({went_through, name, standing});
            }
        }
    }
    // Something else in the place of a state file whose companion the change made, once the
    // database went to the new key: the companion goes in only over the program's own file. (A
    // link in the log's place is the log writer's to keep aside, at its first write.)
    rows.push_back({true, kSyncAccountSuffix, Standing::users_file});
    rows.push_back({true, kSyncAccountSuffix, Standing::link});
    rows.push_back({true, kLanLogSuffix, Standing::users_file});
    // A sealed file, but another database's: not the one the change re-sealed.
    rows.push_back({true, kSyncAccountSuffix, Standing::other_database});
    rows.push_back({true, kDeviceSuffix, Standing::other_database});
    // The file replaced, which the exchange that moved the new file in put at its name (the sealed
    // file's, or a save's temporary name), still there: the change stopped just before removing it.
    rows.push_back({true, kNewCompanionSuffix, Standing::exchanged_out});
    rows.push_back({true, ".tmp." + std::string(32, 'a'), Standing::exchanged_out});
    for (const Row& row : rows) {
        const char* standing_names[] = {"own", "a file of the user's", "a link to a file", "a folder",
                                        "another database's state file", "the file replaced"};
        SCOPED_TRACE(std::string(row.went_through ? "went through, " : "did not go through, ") +
                     standing_names[static_cast<int>(row.standing)] + " at " + row.name);
        restore(templates / (row.went_through ? "through" : "not through"));
        if (!row.went_through) {
            // The database file's second name, as the finishing of a sealed change makes it just
            // before the rename that puts the sealed file in its place.
            ASSERT_EQ(::link(database_path_.c_str(), replaced.c_str()), 0);
        }
        const std::string path = database_path_ + row.name;
        const bool at_state_file =
            row.name.starts_with(".") && !row.name.ends_with(kNewCompanionSuffix) && row.name != kReplacedSuffix;
        // A link in a state file's place keeps the companion beside it, and the state file with it.
        const bool companion_stays = at_state_file && row.standing == Standing::link;
        const bool file_put = row.standing == Standing::users_file || row.standing == Standing::other_database;
        switch (row.standing) {
            case Standing::own:
                break;
            case Standing::users_file:
                std::filesystem::remove(path);
                write_bytes(path, users_bytes);
                break;
            case Standing::other_database: {
                std::filesystem::remove(path);
                std::string text = "{}";
                static const tamrel_enc::Key another_database =
                    tamrel_enc::Key::derive("another database's passphrase", std::string(16, '\x77'));
                ASSERT_TRUE(write_sidecar(path, text, another_database));
                break;
            }
            case Standing::link:
                std::filesystem::remove(path);
                std::filesystem::create_symlink(elsewhere, path);
                break;
            case Standing::folder:
                std::filesystem::remove(path);
                std::filesystem::create_directory(path);
                break;
            case Standing::exchanged_out:
                ASSERT_EQ(::link(replaced.c_str(), path.c_str()), 0);
                break;
        }
        // The state file whose companion something else displaced keeps the old key when the
        // database went to the new one: it stays as it was (the log with this unlock's event
        // after it), or is kept aside as a file that does not open.
        const std::string displaced =
            row.went_through && row.standing != Standing::own && row.name.ends_with(kNewCompanionSuffix)
                ? path.substr(0, path.size() - std::string_view(kNewCompanionSuffix).size())
                : std::string();
        const std::string displaced_bytes = displaced.empty() ? std::string() : read_bytes(displaced);
        const std::string put_bytes = file_put ? read_bytes(path) : std::string();
        const tamrel_enc::Key& key = row.went_through ? new_key() : test_key();
        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, key));
        ASSERT_TRUE(vault.is_open());
        EXPECT_EQ(vault.entry_names().size(), static_cast<std::size_t>(kEntries));

        std::optional<Vault::SetAsideFile> kept_aside;
        bool displaced_kept = !displaced.empty() && read_bytes(displaced).starts_with(displaced_bytes);
        for (const Vault::SetAsideFile& file : vault.take_set_aside_files()) {
            if (file.path == path && file_put && !kept_aside) {
                kept_aside = file;
            } else if (file.path == displaced && read_bytes(file.kept_as) == displaced_bytes) {
                displaced_kept = true;
            } else {
                ADD_FAILURE() << file.path << " kept aside as " << file.kept_as;
            }
        }
        EXPECT_TRUE(displaced.empty() || displaced_kept);
        switch (row.standing) {
            case Standing::own:
                break;
            case Standing::users_file:
            case Standing::other_database:
                EXPECT_TRUE(kept_aside.has_value()) << "no notice";
                if (kept_aside) {
                    EXPECT_EQ(kept_aside->why, Vault::SetAsideFile::Why::named_like_ours);
                    EXPECT_TRUE(kept_aside->kept_as.starts_with(path + ".kept-")) << kept_aside->kept_as;
                    EXPECT_EQ(std::filesystem::path(kept_aside->kept_as).parent_path(), folder_);
                    EXPECT_EQ(read_bytes(kept_aside->kept_as), put_bytes);
                }
                // Where a state file stood, the change's own file took its place.
                EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)), at_state_file);
                break;
            case Standing::link:
                expect_link_to(path, elsewhere);
                break;
            case Standing::folder:
                EXPECT_TRUE(std::filesystem::is_directory(path));
                break;
            case Standing::exchanged_out:
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
                break;
        }
        EXPECT_EQ(read_bytes(elsewhere.string()), "the file the link leads to");
        // Every leftover of the change's own is gone: moved in, or removed.
        std::vector<std::string> leftovers = names;
        leftovers.push_back(kNewCompanionSuffix);
        for (const std::string& name : leftovers) {
            if (name != row.name && !(companion_stays && name == row.name + kNewCompanionSuffix)) {
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(database_path_ + name))) << name;
            }
        }
        for (const std::string& state : vault.sidecar_paths()) {
            if (state != displaced && !(companion_stays && state == path)) {
                EXPECT_TRUE(read_sidecar(state, key, kNewCompanionReadLimit).has_value()) << state;
            }
        }
        EXPECT_EQ(vault.retired_salts().contains(test_key().salt), row.went_through);
        if (displaced != sidecar_path(database_path_, kLanLogSuffix)) {
            const std::vector<std::string> events = logged_events(vault);
            EXPECT_FALSE(events.empty() || events.front() != "before");
        }
    }
}

TEST_F(KeyReplacementTest, TheNewKeyCarriesTheRecordsAndEveryStateFile) {
    Vault vault(database_path_);
    vault.adopt(open_vault_with_key(database_path_, test_key()));
    KeyReplacement replacement;
    replacement.by = "Laptop";
    replacement.compromise_reason = "Lost phone";
    ASSERT_EQ(vault.install_new_key(new_key(), replacement), KeyResult::installed);
    EXPECT_TRUE(vault.key_matches(new_key()));
    EXPECT_EQ(vault.leaked_entries().size(), static_cast<std::size_t>(kEntries));
    const std::optional<tamrel_passphrase::RetiredKey> retired = vault.retired_key(test_key().salt);
    ASSERT_TRUE(retired.has_value());
    EXPECT_EQ(retired->retired_by, "Laptop");
    EXPECT_EQ(retired->new_salt, new_key().salt);
    expect_everything_under_the_files_key("installed");

    // The old passphrase is recognised as replaced, the new one as current.
    const PassphraseCheck check = vault.passphrase_check();
    const PassphraseCheckResult old_result = retired_key_for_passphrase(check, SecretString(kPassphrase));
    ASSERT_TRUE(old_result.retired_key.has_value());
    EXPECT_FALSE(old_result.current);
    EXPECT_EQ(replaced_passphrase_message(*old_result.retired_key),
              "This is the passphrase replaced on " + format_local_date(retired->retired_at) + " by Laptop.");
    const PassphraseCheckResult new_result = retired_key_for_passphrase(check, SecretString("a new passphrase"));
    EXPECT_FALSE(new_result.retired_key.has_value());
    EXPECT_TRUE(new_result.current);
    const PassphraseCheckResult locked =
        retired_key_for_passphrase(Vault(database_path_).passphrase_check(), SecretString(kPassphrase));
    EXPECT_FALSE(locked.retired_key.has_value() || locked.current);
    EXPECT_EQ(replaced_passphrase_message(tamrel_passphrase::RetiredKey{}).substr(0, 38),
              "TamrelSafe could not check whether thi");
}

}  // namespace
}  // namespace tamrelsafe::testing
