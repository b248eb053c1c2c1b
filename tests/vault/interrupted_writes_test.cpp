// What a write that did not finish leaves beside the database: the temporary file of an atomic
// write whose rename a kill or a power cut prevented. A save of the database that opens with the
// key is taken in, and goes only once the database file holds it; nothing else goes unless it is
// certainly the program's own: it is kept aside and named, never deleted unread.
#include <sys/wait.h>

#include <functional>
#include <thread>

#include "base64.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "system_call_fakes.hpp"
#include "vault/lan_log.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTemporary = ".tmp.0123456789abcdef0123456789abcdef";
constexpr const char* kOnlineCopy = ".online-copy-20261215T053118Z";

// The entry that only the interrupted save holds.
const tamrel_data::DataEntry kSaved{"Bank", {{"password", "b"}}, 0};

class InterruptedWrites : public VaultTest {
protected:
    InterruptedWrites() {
        earlier_.add_entry(tamrel_data::DataEntry{"Mail", {{"password", "m"}}, 0});
        later_ = earlier_;
        later_.add_entry(kSaved);
    }
    void TearDown() override {
        wall_clock_offset_seconds = 0;
        killing_rename_target.clear();
    }

    // The bytes of the database sealed under the key, as the vault writes them.
    [[nodiscard]] std::string sealed(const tamrel_data::Database& database, const tamrel_enc::Key& key) const {
        const std::string scratch = (folder_ / "scratch").string();
        database.save(tamrel_storage::WriteTarget(scratch), key);
        std::string bytes = read_bytes(scratch);
        fs::remove(scratch);
        return bytes;
    }
    // The bytes of a state file holding the text, sealed under the key.
    [[nodiscard]] std::string sealed_state(std::string text, const tamrel_enc::Key& key) const {
        const std::string scratch = (folder_ / "scratch").string();
        EXPECT_TRUE(write_sidecar(scratch, text, key));
        std::string bytes = read_bytes(scratch);
        fs::remove(scratch);
        return bytes;
    }
    // The bytes of a local network event log of one record, under the log key of the key.
    [[nodiscard]] std::string log_under(const tamrel_enc::Key& key) const {
        const std::string scratch = (folder_ / "scratch").string();
        const tamrel_lan::PassphraseKeys keys = tamrel_lan::PassphraseKeys::derive(key);
        EXPECT_TRUE(lan::append_log_file(scratch, keys.log.view(), {lan::LogItem{"2026-01-01T00:00:00Z", "e", "p"}},
                                         lan::LogLimits{}));
        std::string bytes = read_bytes(scratch);
        fs::remove(scratch);
        return bytes;
    }

    // Names in the folder that begin so.
    [[nodiscard]] std::vector<std::string> named(const std::string& prefix) const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(folder_)) {
            const std::string name = item.path().filename().string();
            if (name.starts_with(prefix)) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The regular entries of the database file as the key opens it (none when it does not).
    [[nodiscard]] std::vector<std::string> entries_of_file() const {
        std::vector<std::string> names;
        for (const auto& [name, entry] : open_vault_with_key(database_path_, test_key()).database.entries) {
            if (!is_reserved_record_name(name)) names.push_back(name);
        }
        return names;
    }
    // Whether what an unlock found at the name went to a free ".kept-" name beside it as it was,
    // and was named for the notice; or, when not kept, that nothing was kept or named.
    void expect_kept_aside(Vault& vault, const std::string& name, const std::string& bytes, bool kept_aside) const {
        const std::vector<std::string> kept = named(name + ".kept-");
        const std::vector<Vault::SetAsideFile> named_in_notice = vault.take_set_aside_files();
        EXPECT_EQ(kept.size(), kept_aside ? 1u : 0u);
        EXPECT_EQ(named_in_notice.size(), kept_aside ? 1u : 0u);
        if (kept_aside && kept.size() == 1 && named_in_notice.size() == 1) {
            EXPECT_TRUE(read_bytes((folder_ / kept[0]).string()) == bytes) << "as it was";
            EXPECT_EQ(named_in_notice[0].path, (folder_ / name).string());
            EXPECT_EQ(named_in_notice[0].kept_as, (folder_ / kept[0]).string());
        }
    }
    // A folder with only the database file, which holds earlier_.
    void start_again() const {
        for (const auto& item : fs::directory_iterator(folder_)) fs::remove_all(item.path());
        write_database(earlier_);
    }
    // Runs the steps in a child process, which a kill must end on their way.
    static void run_killed(const std::function<void()>& steps) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            steps();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed on the way";
    }

    tamrel_data::Database earlier_;  // what the database file holds
    tamrel_data::Database later_;    // and kSaved, as memory held it when its save stopped
};

// The lock's write-back of the union over an older copy that a sync client put over the file is
// killed before its rename: the next unlock takes the save in and writes it to the file. When that
// unlock is killed in turn before its own rename, nothing is lost either: the unlock after takes
// both saves in.
TEST_F(InterruptedWrites, ALockKilledBeforeItsRenameLosesNothing) {
    write_database(tamrel_data::Database());
    run_killed([this] {
        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, test_key()));
        (void)vault.add_entry(fields("Mail"));
        const std::string older = read_bytes(database_path_);
        (void)vault.add_entry(fields("Bank"));
        write_bytes(database_path_, older);
        killing_rename_target = database_path_;
        (void)vault.lock();
    });
    ASSERT_EQ(named("safe.db.tmp.").size(), 1u) << "the lock's save, complete";
    ASSERT_EQ(entries_of_file(), std::vector<std::string>{"Mail"});

    run_killed([this] {
        killing_rename_target = database_path_;
        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, test_key()));
    });
    EXPECT_EQ(named("safe.db.tmp.").size(), 2u) << "the save stays, and the unlock's own beside it";
    EXPECT_EQ(entries_of_file(), std::vector<std::string>{"Mail"});

    Vault vault(database_path_);
    vault.adopt(open_vault_with_key(database_path_, test_key()));
    ASSERT_TRUE(vault.is_open());
    EXPECT_EQ(vault.entry_names(), (std::vector<std::string>{"Bank", "Mail"}));
    EXPECT_EQ(entries_of_file(), (std::vector<std::string>{"Bank", "Mail"}));
    EXPECT_EQ(named("safe.db.tmp.").size(), 0u) << "gone once the file holds them";
    EXPECT_TRUE(vault.take_set_aside_files().empty());
}

// A temporary file of the database (or of the database sealed for a key change): one that opens
// with the key is merged into memory and the union written, one that adds nothing goes, and one
// that does not open or that the merge refuses is kept aside, byte for byte, and named.
TEST_F(InterruptedWrites, ADatabaseSaveIsTakenInOrKeptAside) {
    enum class Outcome { taken_in, removed, kept_aside };
    tamrel_data::Database orphan = earlier_;  // an entry without its line: opening it dates a new line
    orphan.entries.emplace("Orphan", tamrel_data::DataEntry{"Orphan", {}, 0});
    const std::string later = sealed(later_, test_key());
    struct Case {
        const char* what;
        const char* target;  // after the database file's name
        std::string bytes;
        Outcome outcome;
        bool clock_before_2021 = false;
    };
    const Case cases[] = {
        {"a whole save holding an entry the file lacks", "", later, Outcome::taken_in},
        {"a whole save of what the file holds", "", sealed(earlier_, test_key()), Outcome::removed},
        {"an empty file", "", "", Outcome::removed},
        {"a save cut short", "", later.substr(0, later.size() / 2), Outcome::kept_aside},
        {"a save under another passphrase", "", sealed(later_, new_key()), Outcome::kept_aside},
        {"a save under another key of the same salt", "", sealed(later_, other_key()), Outcome::kept_aside},
        {"no database", "", "TSDB001 something else", Outcome::kept_aside},
        {"a save with a line the clock before 2021 cannot date", "", sealed(orphan, test_key()), Outcome::kept_aside,
         true},
        {"a database sealed for a key change, under the key", ".new", later, Outcome::taken_in},
        {"a database sealed for a key change, under another passphrase", ".new", sealed(later_, new_key()),
         Outcome::kept_aside},
    };
    const std::string earlier_file = sealed(earlier_, test_key());
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        start_again();
        write_bytes(database_path_, earlier_file);
        const std::string name = std::string("safe.db") + test.target + kTemporary;
        const std::string save = (folder_ / name).string();
        write_bytes(save, test.bytes);

        Vault vault(database_path_);
        if (test.clock_before_2021) set_clock_before_2021();
        vault.adopt(open_vault_with_key(database_path_, test_key()));
        wall_clock_offset_seconds = 0;
        ASSERT_TRUE(vault.is_open());

        const bool taken_in = test.outcome == Outcome::taken_in;
        EXPECT_FALSE(fs::exists(fs::symlink_status(save)));
        EXPECT_EQ(vault.find_entry("Bank") != nullptr, taken_in);
        if (taken_in) {
            EXPECT_EQ(entries_of_file(), (std::vector<std::string>{"Bank", "Mail"}));
        } else {
            EXPECT_EQ(read_bytes(database_path_), earlier_file) << "not written";
        }
        expect_kept_aside(vault, name, test.bytes, test.outcome == Outcome::kept_aside);
    }
}

// A save whose union with the database would be larger than the file may be is not taken in:
// memory and the file stay as they were, and the save is kept aside and named.
TEST_F(InterruptedWrites, ASaveWhoseUnionWouldNotFitIsKeptAside) {
    constexpr std::size_t kNoteBytes = 17 * 1024 * 1024;  // each file about 34 MiB, the union past 64
    tamrel_data::Database in_file;
    in_file.add_entry(entry_with_long_note("File", 'f', kNoteBytes));
    tamrel_data::Database in_save;
    in_save.add_entry(entry_with_long_note("Save", 's', kNoteBytes));
    write_database(in_file);
    const std::string file = read_bytes(database_path_);
    const std::string save = database_path_ + kTemporary;
    const std::string bytes = sealed(in_save, test_key());
    write_bytes(save, bytes);

    Vault vault(database_path_);
    vault.adopt(open_vault_with_key(database_path_, test_key()));
    ASSERT_TRUE(vault.is_open());
    EXPECT_EQ(vault.entry_names(), std::vector<std::string>{"File"});
    EXPECT_TRUE(read_bytes(database_path_) == file) << "not written";
    expect_kept_aside(vault, std::string("safe.db") + kTemporary, bytes, true);
}

// When the union cannot be written at the unlock (a folder that takes no writes, a full disk), the
// save stays where it is, as it was: memory holds its entry, the lock writes it once the folder
// takes writes, and the next unlock removes it.
TEST_F(InterruptedWrites, ASaveStaysUntilTheFileHoldsIt) {
    const fs::path disk_folder = folder_ / "disk";
    const std::string path = (disk_folder / "safe.db").string();
    const std::string save = path + kTemporary;
    const std::string later = sealed(later_, test_key());
    const std::string earlier_file = sealed(earlier_, test_key());
    for (const FailingDisk disk : {FailingDisk::read_only_folder, FailingDisk::full}) {
        SCOPED_TRACE(disk == FailingDisk::full ? "a full disk" : "a read-only folder");
        Vault vault(path);
        const auto prepare = [&] {
            write_bytes(path, earlier_file);
            write_bytes(save, later);
        };
        const auto refused = [&] {
            vault.adopt(open_vault_with_key(path, test_key()));
            ASSERT_TRUE(vault.is_open());
            EXPECT_NE(vault.find_entry("Bank"), nullptr);
            EXPECT_TRUE(read_bytes(save) == later) << "it stays, as it was";
            EXPECT_TRUE(read_bytes(path) == earlier_file);
            EXPECT_TRUE(vault.take_set_aside_files().empty());
        };
        const auto mended = [&] {
            ASSERT_TRUE(vault.lock().locked);
            EXPECT_TRUE(open_vault_with_key(path, test_key()).database.entries.contains("Bank"));
            vault.adopt(open_vault_with_key(path, test_key()));
            EXPECT_FALSE(fs::exists(save)) << "the file holds it now";
            EXPECT_NE(vault.find_entry("Bank"), nullptr);
            ASSERT_TRUE(vault.lock().locked);
        };
        if (!with_failing_disk(disk, disk_folder, prepare, refused, mended)) {
            GTEST_SKIP() << "no small disk: this process may not mount one";
        }
    }
}

// A temporary file of a state file, of the log, of a companion, of the downloaded marker or of a
// sealed database goes without a word when it is certainly the program's: sealed under the key,
// or under the salt that a key change under way named for its new key (the log's: a whole log under
// the log key, or any while such a change is under way), a whole marker. Anything else is kept
// aside, byte for byte, and named; a copy of an online database always is.
TEST_F(InterruptedWrites, AStateFileSaveGoesOnlyWhenItIsCertainlyOurs) {
    const std::string sealed_review = sealed_state("{}", test_key());
    const std::string marker = std::string("TSDB001") + std::string(64, 'e') + "\n";
    struct Case {
        const char* what;
        const char* target;  // after the database file's name
        std::string bytes;
        bool change_under_way;  // the process record names new_key's salt for the new key
        bool removed;
    };
    const Case cases[] = {
        {"a state file under the key", ".review", sealed_review, false, true},
        {"a companion under the new key of a change under way", ".device.new", sealed_state("{}", new_key()), true,
         true},
        {"a state file under another passphrase", ".lan", sealed_state("{}", new_key()), false, false},
        {"a state file cut short", ".process", sealed_review.substr(0, sealed_review.size() - 1), false, false},
        {"no state file", ".native-sync", "something else", false, false},
        {"the log under the log key", ".lan-log", log_under(test_key()), false, true},
        {"the log's companion under another key while a change is under way", ".lan-log.new", log_under(new_key()),
         true, true},
        {"a log under another key", ".lan-log", log_under(new_key()), false, false},
        {"a whole downloaded marker", ".downloaded", marker, false, true},
        {"something else at the marker's name", ".downloaded", marker.substr(1), false, false},
        {"a copy of an online database", kOnlineCopy, sealed(later_, test_key()), false, false},
        {"a database sealed under the new key of a change under way", ".new", sealed(later_, new_key()), true, true},
    };
    const std::string names_new_salt =
        R"({"kind": "change passphrase", "new salt": ")" + to_hex(new_key().salt) + R"("})";
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        start_again();
        if (test.change_under_way) {
            std::string record = names_new_salt;
            ASSERT_TRUE(write_sidecar(sidecar_path(database_path_, kProcessSuffix), record, test_key()));
        }
        const std::string name = std::string("safe.db") + test.target + kTemporary;
        const std::string save = (folder_ / name).string();
        write_bytes(save, test.bytes);

        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, test_key()));
        ASSERT_TRUE(vault.is_open());
        EXPECT_FALSE(fs::exists(fs::symlink_status(save)));
        EXPECT_EQ(vault.find_entry("Bank"), nullptr) << "nothing merged";
        expect_kept_aside(vault, name, test.bytes, !test.removed);
    }
}

}  // namespace
}  // namespace tamrelsafe::testing
