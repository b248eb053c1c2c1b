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
#include <iostream>
#include <map>
#include <optional>
#include <set>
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

    // Database files as an independent reader of the container format decrypts them, in one run
    // (one key derivation per salt); an empty text for a file that does not open.
    std::vector<std::string> decrypted_databases(const std::vector<std::string>& paths, const char* passphrase) {
        std::vector<std::string> command = {"/usr/bin/python3", kContainerReader, "open", passphrase};
        for (std::size_t index = 0; index < paths.size(); ++index) {
            command.insert(command.end(), {paths[index], (home_ / ("plain-" + std::to_string(index))).string()});
        }
        const Finished read = testing::run_program(command, 120s);
        EXPECT_EQ(read.exit_code, 0) << read.errors;
        std::vector<std::string> plaintexts;
        for (std::size_t index = 0; index < paths.size(); ++index) {
            const fs::path plaintext = home_ / ("plain-" + std::to_string(index));
            plaintexts.push_back(testing::read_bytes(plaintext.string()));
            fs::remove(plaintext);
        }
        return plaintexts;
    }
    std::string decrypted_database(const std::string& path, const char* passphrase) {
        return decrypted_databases({path}, passphrase).front();
    }
};

// Another writer adds a one-time secret to the entry while the program has the database open.
void add_totp_elsewhere(const std::string& database, const std::string& name) {
    Vault vault(database);
    vault.adopt(open_vault(database, SecretString(kPassphrase)));
    ASSERT_TRUE(vault.is_open());
    const tamrel_data::DataEntry* found = vault.find_entry(name);
    ASSERT_NE(found, nullptr) << name;
    tamrel_data::DataEntry entry = *found;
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
    const std::string plaintext = decrypted_database(database_, kPassphrase);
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

// A short passphrase, typed quickly, under the cheap derivation of a 16-byte salt.
constexpr const char* kShortPassphrase = "pw";
const tamrel_enc::Key& short_passphrase_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive(kShortPassphrase, std::string(16, '\x21'));
    return key;
}

// The names of the files in the folder.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& item : fs::directory_iterator(folder))
        names.insert(item.path().filename().string());
    return names;
}

// What stands at a path: its kind, and a regular file's bytes or a link's target.
std::string what_stands_at(const std::string& path) {
    switch (fs::symlink_status(path).type()) {
        case fs::file_type::not_found:
            return "nothing";
        case fs::file_type::directory:
            return "a folder";
        case fs::file_type::symlink:
            return "a link to " + fs::read_symlink(path).string();
        default: {
            const std::string bytes = testing::read_bytes(path);
            return "a file of " + std::to_string(bytes.size()) + " bytes, digest " +
                   std::to_string(std::hash<std::string>{}(bytes));
        }
    }
}

// However the unlocked program ends (Ctrl+L, SIGTERM as the session ends, the window closed),
// nothing it holds is left only in memory. A database file emptied, overwritten at its header or
// deleted meanwhile is written again (a broken file kept as a damaged copy, and after Ctrl+L the
// unlock screen says so); an older copy or another device's copy that a sync client put over the
// file gets the union written back; what the program may not replace (a file under another salt, a
// folder, a link to nothing) stays exactly as it is, and the database is kept beside it in a copy
// that opens with the passphrase. Every file is read back by an independent reader. The Ctrl+L rows
// share one program.
TEST_F(UserRoad, NoLockOrQuitLeavesTheUnlockedDatabaseTheOnlyCopy) {
    enum class End { ctrl_l, sigterm, window_closed };
    enum class Change {
        emptied,
        header_overwritten,
        deleted,
        older_copy,
        other_device_copy,
        other_salt,
        folder,
        link_to_nothing
    };
    const std::vector<std::pair<End, const char*>> ends = {
        {End::ctrl_l, "Ctrl+L"}, {End::sigterm, "SIGTERM"}, {End::window_closed, "window closed"}};
    const std::vector<std::pair<Change, const char*>> changes = {
        {Change::emptied, "emptied"},
        {Change::header_overwritten, "header overwritten"},
        {Change::deleted, "deleted"},
        {Change::older_copy, "an older copy put over it"},
        {Change::other_device_copy, "another device's copy put over it"},
        {Change::other_salt, "a key change made elsewhere"},
        {Change::folder, "a folder in its place"},
        {Change::link_to_nothing, "a link to nothing in its place"}};
    const char* const kAdded = "Bee";
    const char* const kElsewhere = "Cee";
    tamrel_data::Database database;
    database.add_entry(tamrel_data::DataEntry{"Bank", {{"password", "kept"}}, 0});
    const std::string older = (home_ / "older.db").string();
    const std::string elsewhere = (home_ / "elsewhere.db").string();
    struct ReadBack {
        std::string trace;
        std::string path;                // a copy of what holds the database after the row
        std::vector<std::string> holds;  // entries it must hold
    };
    std::vector<ReadBack> read_back;  // read at the end, in one run of the reader
    int row = 0;
    for (const auto& [end, end_name] : ends) {
        for (const auto& [change, change_name] : changes) {
            SCOPED_TRACE(std::string(change_name) + ", " + end_name);
            const fs::path folder = home_ / (end == End::ctrl_l ? "ctrl-l" : "row-" + std::to_string(++row));
            fs::create_directories(folder);
            database_ = (folder / "safe.db").string();
            fs::remove_all(database_);  // what the row before left in its place
            database.save(tamrel_storage::WriteTarget(database_), short_passphrase_key());
            if (end != End::ctrl_l || change == Change::emptied) {
                ASSERT_NO_FATAL_FAILURE(start());
            } else {
                ASSERT_EQ(wait_for_route(screen::unlock)["route"], testing::route_number(screen::unlock));
                click_item("##unlock_passphrase");  // the focus given after the lock may be gone
            }
            ASSERT_NO_FATAL_FAILURE(unlock(kShortPassphrase));
            const bool copy_put_over = change == Change::older_copy || change == Change::other_device_copy;
            if (copy_put_over) {
                fs::copy_file(database_, older, fs::copy_options::overwrite_existing);
                OpenedVault other = open_vault_with_key(database_, short_passphrase_key());
                other.database.add_entry(tamrel_data::DataEntry{kElsewhere, {{"password", "e"}}, 0});
                other.database.save(tamrel_storage::WriteTarget(elsewhere), short_passphrase_key());
                click_item("##create_entry");
                type(kAdded);
                key("ctrl+s");
                ASSERT_EQ(state()["argument"], kAdded) << "saved";
            }
            const std::set<std::string> files_before = names_in(folder);
            // A copy under a key that the file no longer uses goes to the data folder, off the
            // database's folder, which a sync client may carry to every device.
            const fs::path kept_in = change == Change::other_salt ? home_ : folder;
            const std::set<std::string> kept_before = names_in(kept_in);

            std::string broken = testing::read_bytes(database_);
            switch (change) {
                case Change::emptied:
                    testing::write_bytes(database_, "");
                    break;
                case Change::header_overwritten:
                    testing::write_bytes(database_, std::string(16, '\0') + broken.substr(16));
                    break;
                case Change::deleted:
                    fs::remove(database_);
                    break;
                case Change::older_copy:
                    fs::rename(older, database_);
                    break;
                case Change::other_device_copy:
                    fs::rename(elsewhere, database_);
                    break;
                case Change::other_salt:
                    tamrel_data::Database().save(tamrel_storage::WriteTarget(database_), testing::new_key());
                    break;
                case Change::folder:
                    fs::remove(database_);
                    fs::create_directory(database_);
                    break;
                case Change::link_to_nothing:
                    fs::remove(database_);
                    fs::create_symlink("gone.db", database_);
                    break;
            }
            broken = fs::is_regular_file(fs::symlink_status(database_)) ? testing::read_bytes(database_) : "";
            const std::string standing = what_stands_at(database_);
            const bool set_aside = change == Change::emptied || change == Change::header_overwritten;
            const bool left_as_it_is =
                change == Change::other_salt || change == Change::folder || change == Change::link_to_nothing;

            switch (end) {
                case End::ctrl_l: {
                    key("ctrl+l");
                    const std::map<std::string, std::string> shown = wait_for("route", [](const std::string& value) {
                        return value == testing::route_number(screen::unlock) ||
                               value == testing::route_number(screen::welcome);
                    });
                    std::string expected;  // the start of what the screen says
                    if (change == Change::deleted) {
                        expected = "The database file was missing and was written again from the unlocked database.";
                    } else if (set_aside) {
                        expected =
                            "The database file was damaged and was written again from the unlocked database. "
                            "The damaged file was kept as safe.db.damaged-";
                    } else if (change == Change::other_salt) {
                        expected =
                            "The database file was replaced by one under another passphrase and was left as "
                            "it is. The unlocked database was kept in " +
                            home_.string() + ": open it with \"tamrelsafe --database " + (home_ / "safe.db.kept-").string();
                    } else if (left_as_it_is) {
                        expected =
                            "A folder or a link stands where the database file was and was left as it is. "
                            "The unlocked database was kept beside it";
                    }
                    EXPECT_EQ(shown.at("error").substr(0, expected.size()), expected);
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

            std::vector<std::string> damaged, kept;
            for (const std::string& name : names_in(folder)) {
                if (!files_before.contains(name) && name.starts_with("safe.db.damaged-")) {
                    damaged.push_back((folder / name).string());
                }
            }
            for (const std::string& name : names_in(kept_in)) {
                if (!kept_before.contains(name) && name.starts_with("safe.db.kept-")) {
                    kept.push_back((kept_in / name).string());
                }
            }
            EXPECT_EQ(damaged.size(), set_aside ? 1u : 0u);
            if (set_aside && damaged.size() == 1) {
                EXPECT_EQ(testing::read_bytes(damaged[0]), broken) << "kept as it was";
            }
            EXPECT_EQ(kept.size(), left_as_it_is ? 1u : 0u);
            if (left_as_it_is) {
                EXPECT_EQ(what_stands_at(database_), standing) << "left exactly as it is";
            }
            ReadBack read{std::string(change_name) + ", " + end_name,
                          (home_ / ("read-" + std::to_string(read_back.size()))).string(),
                          {"\"Bank\""}};
            // What holds the database is copied for the reader: the next Ctrl+L row uses the path again.
            std::error_code missing;
            fs::copy_file(left_as_it_is ? (kept.empty() ? "" : kept[0]) : database_, read.path, missing);
            if (copy_put_over) read.holds.push_back("\"Bee\"");  // this program's entry is on disk
            if (change == Change::other_device_copy) read.holds.push_back("\"Cee\"");  // and the other device's
            read_back.push_back(std::move(read));
        }
        if (end == End::ctrl_l) {
            EXPECT_EQ(quit(), 0);
        }
    }
    std::vector<std::string> paths;
    for (const ReadBack& read : read_back) paths.push_back(read.path);
    const std::vector<std::string> plaintexts = decrypted_databases(paths, kShortPassphrase);
    for (std::size_t index = 0; index < read_back.size(); ++index) {
        for (const std::string& name : read_back[index].holds) {
            EXPECT_NE(plaintexts[index].find(name), std::string::npos) << read_back[index].trace << ": " << name;
        }
    }
}

// A lock whose database cannot be written (the folder takes no writes, the disk is full) does not
// lock: the program stays unlocked and says why and what to do, for Ctrl+L and for a window close,
// which leaves the window open. A quit that cannot be refused (SIGTERM) then keeps the database in
// the data folder and names it on standard error; that file opens with every entry.
TEST_F(UserRoad, AFolderThatTakesNoWritesOrAFullDiskKeepsTheDatabaseUnlocked) {
    enum class Disk { read_only_folder, full };
    const char* const kAdded = "Bee";
    for (const Disk disk : {Disk::read_only_folder, Disk::full}) {
        SCOPED_TRACE(disk == Disk::full ? "a full disk" : "a folder that takes no writes");
        const fs::path folder = home_ / (disk == Disk::full ? "full" : "read-only");
        std::optional<testing::SmallDiskThisThread> small_disk;  // this thread and the program it starts
        if (disk == Disk::full) {
            small_disk.emplace(folder);
            if (!small_disk->made()) {
                std::cout << "[  SKIPPED ] a full disk: this process may not mount a small one\n";
                continue;
            }
        } else {
            fs::create_directories(folder);
        }
        database_ = (folder / "safe.db").string();
        const std::string older = (folder / "older.db").string();
        tamrel_data::Database database;
        database.add_entry(tamrel_data::DataEntry{"Bank", {{"password", "kept"}}, 0});
        database.save(tamrel_storage::WriteTarget(database_), short_passphrase_key());
        fs::copy_file(database_, older);
        const std::string errors = (home_ / "errors").string();
        // As root the program would write through the folder's permissions: it goes without that right.
        launcher_ = ::geteuid() == 0
                        ? std::vector<std::string>{"setpriv", "--bounding-set=-dac_override", "--inh-caps=-all"}
                        : std::vector<std::string>{};
        launcher_.insert(launcher_.end(), {"sh", "-c", "exec \"$0\" \"$@\" 2>" + errors});
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(unlock(kShortPassphrase));
        click_item("##create_entry");
        type(kAdded);
        key("ctrl+s");
        ASSERT_EQ(state()["argument"], kAdded) << "saved";
        fs::rename(older, database_);  // the file lacks the entry: the lock must write
        const std::string standing = testing::read_bytes(database_);
        if (disk == Disk::full) {
            small_disk->fill();
        } else {
            fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        }
        const std::string refused =
            std::string(
                "TamrelSafe stays unlocked: the database could not be written to "
                "safe.db because ") +
            (disk == Disk::full ? "the disk is full. Free some space on its disk"
                                : "its folder cannot be written. Make the folder " + folder.string() + " writable") +
            ", then lock again.";

        key("ctrl+l");
        std::map<std::string, std::string> shown =
            wait_for("error", [&](const std::string& value) { return value == refused; });
        EXPECT_EQ(shown["error"], refused);
        EXPECT_EQ(shown["route"], testing::route_number(screen::entry_view)) << "still unlocked";
        testing::close_window(std::stoul(window_));
        std::this_thread::sleep_for(500ms);
        const bool ended = waitpid(child_.pid, nullptr, WNOHANG) == child_.pid;
        EXPECT_FALSE(ended) << "the window stays";
        if (!ended) {
            shown = state();
            EXPECT_EQ(shown["route"], testing::route_number(screen::entry_view));
            EXPECT_EQ(shown["error"], refused);
            EXPECT_EQ(testing::read_bytes(database_), standing) << "the file is left as it was";
            EXPECT_EQ(quit(), 0);
        }
        child_ = testing::Child{};
        const std::string said = testing::read_bytes(errors);
        const std::string named = "open it with \"tamrelsafe --database ";
        const std::size_t at = said.find(named);
        EXPECT_EQ(said.rfind("tamrelsafe: The database could not be written to " + database_ + " because ", 0), 0u)
            << said;
        EXPECT_NE(at, std::string::npos) << "a copy was kept: " << said;
        if (at != std::string::npos) {
            const std::size_t from = at + named.size();
            const std::string kept = said.substr(from, said.find('"', from) - from);
            EXPECT_EQ(fs::path(kept).parent_path(), home_) << "in the data folder";
            const std::string plaintext = decrypted_database(kept, kShortPassphrase);
            EXPECT_NE(plaintext.find("\"Bank\""), std::string::npos);
            EXPECT_NE(plaintext.find("\"Bee\""), std::string::npos);
        }
        fs::permissions(folder, fs::perms::owner_all);
        launcher_.clear();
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
