// The program as a new user runs it, in a real window under Xvfb, driven with xdotool: first
// start, creating the database, adding, viewing, copying, searching and editing an entry, the
// edit log, locking, unlocking again, the idle lock and a damaged database file. What the
// screen shows is read through the test build's state dump (SIGUSR1), the clipboard and the
// files the program writes; SIGUSR2 moves the program's clock 31 seconds ahead.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../vault/vault_test_support.hpp"
#include "program_driver.hpp"
#include "totp.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {
namespace {

using namespace std::chrono_literals;
using testing::Finished;
namespace fs = std::filesystem;

const std::string kContainerReader = std::string(TAMREL_TEST_DATA_DIR) + "/../tamrel_encryption/container_reader.py";
constexpr const char* kPassphrase = "correct horse battery";
constexpr const char* kTotpSecret = "JBSWY3DPEHPK3PXP";
constexpr int kClockStepsToIdleLock = 10;  // ten steps of 31 s pass the 300 s

class UserRoad : public testing::ProgramDriver {
protected:
    void replace_text(const std::string& text) {
        key("ctrl+a");
        key("BackSpace");
        type(text);
    }
    void step_clock() {
        kill(child_.pid, SIGUSR2);
        std::this_thread::sleep_for(100ms);
    }

    // The database as an independent reader of the container format decrypts it.
    std::string decrypted_database() {
        const std::string plaintext = (home_ / "plain.json").string();
        const Finished read = testing::run_program(
            {"/usr/bin/python3", kContainerReader, "open", kPassphrase, database_, plaintext}, 60s);
        EXPECT_EQ(read.exit_code, 0) << read.errors;
        return testing::read_bytes(plaintext);
    }
};

// Another writer adds a one-time secret to the entry while the program has the database open.
void add_totp_elsewhere(const std::string& database, const std::string& name) {
    Vault vault(database);
    vault.adopt(open_vault(database, SecretString(kPassphrase)));
    ASSERT_TRUE(vault.is_open());
    tamrel_data::DataEntry entry = *vault.find_entry(name);
    entry.properties["totp"] = std::string("otpauth://totp/Bank:jane?secret=") + kTotpSecret + "&issuer=Bank";
    ASSERT_EQ(vault.store_entries({}, {entry}), VaultEditResult::done);
}

TEST_F(UserRoad, FromFirstStartToUnlockingAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(state()["route"], "0") << "a new database path starts on the welcome screen";

    // Creating the database: the form's checks, then the key derivation under the busy box.
    click_item("This is my first time using TamrelSafe!");
    EXPECT_EQ(state()["route"], "1");
    type("abc");
    key("Return");  // the focus moves to the confirmation
    type("abd");
    key("Return");
    EXPECT_EQ(state()["field passphrase_confirmation"], "The passphrases do not match.");
    click_item("##passphrase");
    replace_text("");
    click_item("Create");
    std::map<std::string, std::string> shown = state();
    EXPECT_EQ(shown["field passphrase"], "This field is required");
    EXPECT_FALSE(shown.contains("field passphrase_confirmation"));
    click_item("##passphrase");
    replace_text(kPassphrase);
    key("Tab");
    replace_text(kPassphrase);
    key("Return");
    shown = state();
    EXPECT_EQ(shown["task"], "2") << "\"Creating database...\" while the key is derived";
    shown = wait_for_route(screen::entry_list);
    EXPECT_EQ(shown["route"], "4");
    EXPECT_EQ(shown["task"], "0");
    EXPECT_TRUE(fs::exists(database_));

    // A second entry first, so that the search below has something to leave out.
    click_item("Click here to create your first password entry!");
    EXPECT_EQ(state()["route"], "9");
    type("Aardvark");
    key("ctrl+s");
    EXPECT_EQ(state()["argument"], "Aardvark");
    key("Escape");

    // The entry: name, username, a generated password, notes and domain; saved with Ctrl+S.
    click_item("##create_entry");
    EXPECT_EQ(state()["route"], "9");
    key("shift+Adiaeresis");
    type("rger Bank");
    key("Tab");
    type("jane@example.com");
    click_item("##notes");
    type("my notes");
    click_item("##domain");
    type("login.example.com");
    click_item("Suggest");
    click_item("Apply");
    key("ctrl+s");
    shown = state();
    const std::string name = "\xC3\x84rger Bank";
    EXPECT_EQ(shown["route"], "7");
    EXPECT_EQ(shown["argument"], name);

    // The one-time secret arrives from another writer; the file check merges it.
    ASSERT_NO_FATAL_FAILURE(add_totp_elsewhere(database_, name));
    std::this_thread::sleep_for(2500ms);
    click_item("Copy##totp");
    const std::string code = clipboard();
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    EXPECT_TRUE(code == tamrel_totp::generate(std::string_view(kTotpSecret), now, 30, 6, tamrel_totp::kSha1) ||
                code == tamrel_totp::generate(std::string_view(kTotpSecret), now - 30, 30, 6, tamrel_totp::kSha1))
        << code;

    // Show reveals the password; Copy puts it on the clipboard, cleared 30 seconds later.
    const testing::RgbImage masked = screenshot();
    click_item("Show");
    EXPECT_TRUE(screenshot() != masked) << "the password is shown";
    click_item("Copy##password");
    const std::string password = clipboard();
    EXPECT_EQ(password.size(), 32u) << "the generator's proposal of 32 characters";
    EXPECT_EQ(state()["route"], "7");
    step_clock();
    EXPECT_TRUE(clipboard().empty()) << "cleared after 30 seconds";

    // The search ignores case, also of non-ASCII letters; only the name is searched.
    key("Escape");
    EXPECT_EQ(state()["route"], "4");
    click_item("##filter");
    key("adiaeresis");
    type("RGER");
    click_item("##entry");
    shown = state();
    EXPECT_EQ(shown["route"], "7");
    EXPECT_EQ(shown["argument"], name) << "the search left Aardvark out";

    // Editing the username.
    click_item("Edit");
    EXPECT_EQ(state()["route"], "8");
    click_item("##username");
    key("Escape");
    EXPECT_EQ(state()["route"], "8") << "Escape in an active text field only ends the editing";
    click_item("##username");
    replace_text("jane.doe@example.com");
    key("ctrl+s");
    EXPECT_EQ(state()["route"], "7");

    // The edit log, reached through the menu; Escape leads back.
    key("Escape");
    click_item("##menu");
    EXPECT_EQ(state()["route"], "5");
    click_item("##edit_log");
    EXPECT_EQ(state()["route"], "10");
    key("Escape");
    key("Escape");
    EXPECT_EQ(state()["route"], "4");
    key("Escape");
    EXPECT_EQ(state()["route"], "4") << "Escape with an empty history does nothing";

    // Ctrl+L locks; quitting ends cleanly.
    key("ctrl+l");
    EXPECT_EQ(state()["route"], "3");
    EXPECT_EQ(quit(), 0);

    // Starting again: a wrong passphrase, then the right one.
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(state()["route"], "3");
    type("wrong passphrase");
    key("Return");
    shown = wait_for("error", [](const std::string& value) { return !value.empty(); });
    EXPECT_EQ(shown["error"], "Could not unlock database");
    type(kPassphrase);  // the field has the focus again
    key("Return");
    shown = wait_for_route(screen::entry_list);
    EXPECT_EQ(shown["route"], "4");
    EXPECT_TRUE(shown["error"].empty());
    EXPECT_EQ(quit(), 0);

    // The file on disk, read without the project's code.
    const std::string plaintext = decrypted_database();
    EXPECT_NE(plaintext.find(name), std::string::npos);
    EXPECT_NE(plaintext.find("jane.doe@example.com"), std::string::npos);
    EXPECT_NE(plaintext.find(password), std::string::npos);
    EXPECT_NE(plaintext.find("my notes"), std::string::npos);
    EXPECT_NE(plaintext.find("login.example.com"), std::string::npos);
    EXPECT_NE(plaintext.find(kTotpSecret), std::string::npos) << "the edit kept the one-time secret";
}

TEST_F(UserRoad, IdleLockAndDamagedFile) {
    // A database of the cheap test key; its passphrase is the vault tests' one.
    tamrel_data::Database().save(tamrel_storage::WriteTarget(database_), testing::test_key());
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(unlock(testing::kPassphrase));
    for (int step = 0; step < kClockStepsToIdleLock; ++step) step_clock();
    std::map<std::string, std::string> shown = wait_for_route(screen::unlock);
    EXPECT_EQ(shown["route"], "3") << "locked without input";
    EXPECT_EQ(shown["error"], "TamrelSafe was locked after 5 minutes without activity.");

    const std::string damaged = testing::read_bytes(database_).substr(0, 30);
    testing::write_bytes(database_, damaged);
    type(testing::kPassphrase);
    key("Return");
    shown = wait_for("error", [](const std::string& value) { return !value.empty(); });
    EXPECT_EQ(shown["error"], "Could not read the database file.");
    EXPECT_EQ(shown["route"], "3");
    EXPECT_EQ(quit(), 0);
    EXPECT_EQ(testing::read_bytes(database_), damaged) << "the damaged file is left as it was";
}

// However the unlocked program ends (Ctrl+L, SIGTERM as the session ends, the window closed),
// a database file that was emptied, whose header was overwritten or that was deleted meanwhile
// is first written again from memory: afterwards the file opens under the passphrase with every
// entry, a broken file is kept as a damaged copy, and after Ctrl+L the unlock screen says so. A
// file under another salt (a key change made elsewhere) is left as it is.
TEST_F(UserRoad, NoLockOrQuitLeavesTheUnlockedDatabaseTheOnlyCopy) {
    enum class End { ctrl_l, sigterm, window_closed };
    enum class Damage { emptied, header_overwritten, deleted, other_salt };
    const std::vector<std::pair<End, const char*>> ends = {
        {End::ctrl_l, "Ctrl+L"}, {End::sigterm, "SIGTERM"}, {End::window_closed, "window closed"}};
    const std::vector<std::pair<Damage, const char*>> damages = {{Damage::emptied, "emptied"},
                                                                 {Damage::header_overwritten, "header overwritten"},
                                                                 {Damage::deleted, "deleted"},
                                                                 {Damage::other_salt, "a key change made elsewhere"}};
    tamrel_data::Database database;
    database.add_entry(tamrel_data::DataEntry{"Bank", {{"password", "kept"}}, 0});
    int case_number = 0;
    for (const auto& [damage, damage_name] : damages) {
        for (const auto& [end, end_name] : ends) {
            SCOPED_TRACE(std::string(damage_name) + ", " + end_name);
            const std::string file_name = "case-" + std::to_string(++case_number) + ".db";
            database_ = (home_ / file_name).string();
            database.save(tamrel_storage::WriteTarget(database_), testing::test_key());
            ASSERT_NO_FATAL_FAILURE(start());
            ASSERT_NO_FATAL_FAILURE(unlock(testing::kPassphrase));

            std::string broken = testing::read_bytes(database_);
            switch (damage) {
                case Damage::emptied:
                    broken.clear();
                    break;
                case Damage::header_overwritten:
                    broken.replace(0, 16, std::string(16, '\0'));
                    break;
                case Damage::deleted:
                    break;
                case Damage::other_salt:
                    tamrel_data::Database().save(tamrel_storage::WriteTarget(database_), testing::new_key());
                    broken = testing::read_bytes(database_);
                    break;
            }
            if (damage == Damage::deleted) {
                fs::remove(database_);
            } else {
                testing::write_bytes(database_, broken);
            }

            switch (end) {
                case End::ctrl_l: {
                    key("ctrl+l");
                    const std::map<std::string, std::string> shown = wait_for_route(screen::unlock);
                    std::string expected;  // the start of what the unlock screen says
                    if (damage == Damage::deleted) {
                        expected = "The database file was missing and was written again from the unlocked database.";
                    } else if (damage != Damage::other_salt) {
                        expected =
                            "The database file was damaged and was written again from the unlocked database. "
                            "The damaged file was kept as " +
                            file_name + ".damaged-";
                    }
                    EXPECT_EQ(shown.at("error").substr(0, expected.size()), expected);
                    EXPECT_EQ(quit(), 0);
                    break;
                }
                case End::sigterm:
                    EXPECT_EQ(quit(), 0);
                    break;
                case End::window_closed:
                    testing::close_window(std::stoul(window_));
                    EXPECT_EQ(wait_for_exit(), 0);
                    break;
            }

            std::vector<std::string> kept;
            for (const fs::directory_entry& item : fs::directory_iterator(home_)) {
                const std::string name = item.path().filename().string();
                if (name.starts_with(file_name + ".damaged-"))
                    kept.push_back(testing::read_bytes(item.path().string()));
            }
            if (damage == Damage::other_salt) {
                EXPECT_EQ(testing::read_bytes(database_), broken) << "another key's file is left as it is";
                EXPECT_TRUE(kept.empty());
                continue;
            }
            const OpenedVault opened = open_vault(database_, SecretString(testing::kPassphrase));
            EXPECT_EQ(opened.status, OpenStatus::opened) << "the file opens under the passphrase";
            const auto entry = opened.database.entries.find("Bank");
            EXPECT_TRUE(entry != opened.database.entries.end() && entry->second.properties.at("password") == "kept");
            if (damage == Damage::deleted) {
                EXPECT_TRUE(kept.empty());
            } else {
                EXPECT_TRUE(kept.size() == 1 && kept[0] == broken)
                    << kept.size() << " damaged copies; the broken file is kept as it was";
            }
        }
    }
}

// A database whose file is within a few bytes of the reader's limit (64 MiB): a new entry would
// take it beyond. The save is refused with a message, and after Ctrl+L the unlock opens the
// database as it was.
TEST_F(UserRoad, ASaveBeyondTheFileLimitIsRefusedAndTheDatabaseStillOpens) {
    tamrel_data::Database database = testing::near_limit_database();
    const tamrel_enc::Key& test_key = testing::test_key();
    const auto room_left = [&] {
        return static_cast<std::ptrdiff_t>(tamrel_storage::kMaximumDatabaseFileBytes) -
               static_cast<std::ptrdiff_t>(tamrel_storage::database_file_bytes(database.text_size(), test_key));
    };
    // A filler entry takes all but about 50 bytes: its note is written twice (the entry and its
    // line), around its text without a note and the separators before its entry and its line.
    tamrel_data::Database probe;
    probe.add_entry(testing::entry_with_long_note("filler", 'f', 0));
    const std::ptrdiff_t without_note =
        static_cast<std::ptrdiff_t>(probe.text_size() - tamrel_data::Database().text_size()) + 4;
    database.add_entry(testing::entry_with_long_note("filler", 'f', (room_left() - without_note - 50) / 2));
    ASSERT_GT(room_left(), 0);
    ASSERT_LT(room_left(), 100) << "less than any new entry takes";
    database.save(tamrel_storage::WriteTarget(database_), test_key);
    const std::string mark = tamrel_storage::read_seal_mark(tamrel_storage::kDatabaseMagic, database_);

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(unlock(testing::kPassphrase));
    click_item("##create_entry");
    EXPECT_EQ(state()["route"], "9");
    type("one more");
    key("ctrl+s");
    std::map<std::string, std::string> shown = state();
    EXPECT_EQ(shown["route"], "9") << "the editor stays open";
    EXPECT_EQ(shown["error"],
              "Could not save the database: it would be larger than 64 MiB, which TamrelSafe cannot open. Your "
              "changes were not stored. Each change of an entry stores the whole entry again: keep very long texts "
              "out of the database.");
    EXPECT_EQ(tamrel_storage::read_seal_mark(tamrel_storage::kDatabaseMagic, database_), mark);

    key("ctrl+l");
    EXPECT_EQ(wait_for_route(screen::unlock)["route"], "3");
    ASSERT_NO_FATAL_FAILURE(unlock(testing::kPassphrase));
    EXPECT_TRUE(state()["error"].empty());
    EXPECT_EQ(quit(), 0);
    EXPECT_EQ(tamrel_storage::read_seal_mark(tamrel_storage::kDatabaseMagic, database_), mark);
    const OpenedVault opened = open_vault_with_key(database_, test_key);
    ASSERT_EQ(opened.status, OpenStatus::opened);
    EXPECT_TRUE(opened.database.entries.contains("filler"));
    EXPECT_FALSE(opened.database.entries.contains("one more"));
}

}  // namespace
}  // namespace tamrelsafe
