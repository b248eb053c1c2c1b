// The files next to the database: names, encryption under the vault key, owner-only
// permissions and read limits.

#include "vault/state_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "base64.hpp"
#include "container.hpp"
#include "vault/process_record.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

using StateFilesTest = VaultTest;

// Empty, and zero over the whole buffer the text had.
bool is_wiped(const std::string& text) {
    return text.empty() && std::string_view(text.data(), text.capacity()) == std::string(text.capacity(), '\0');
}

TEST(SidecarPath, AppendsTheSuffixToTheWholePath) {
    EXPECT_EQ(sidecar_path("/data/safe.db", kSyncAccountSuffix), "/data/safe.db.native-sync");
    EXPECT_EQ(sidecar_path("safe.db", kLanStateSuffix), "safe.db.lan");
    EXPECT_EQ(to_path(sidecar_path("safe.db", kDeviceSuffix)).parent_path(), std::filesystem::path());
}

TEST_F(StateFilesTest, WritesAnOwnerOnlyContainerUnderTheKey) {
    const std::string path = sidecar_path(database_path_, kProcessSuffix);
    std::string text = R"({"kind": "lost device"})";
    ASSERT_TRUE(write_sidecar(path, text, test_key()));

    EXPECT_TRUE(is_wiped(text));
    EXPECT_EQ(permissions_of(path), 0600u);
    const std::string bytes = read_bytes(path);
    EXPECT_EQ(bytes.substr(0, 7), "TSDB001");
    EXPECT_EQ(bytes.find("lost device"), std::string::npos);
    EXPECT_EQ(read_sidecar(path, test_key(), kProcessReadLimit), R"({"kind": "lost device"})");
    EXPECT_EQ(read_sidecar(path, other_key(), kProcessReadLimit), std::nullopt);
}

TEST_F(StateFilesTest, AFailedWriteStillWipesTheTextAndKeepsTheOldFile) {
    const std::string path = sidecar_path(database_path_, kLanStateSuffix);
    std::string first = "{}";
    ASSERT_TRUE(write_sidecar(path, first, test_key()));
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    std::string second = R"({"enabled": true})";
    const bool written = write_sidecar(path, second, test_key());
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    if (::geteuid() != 0) {  // root writes into read-only folders
        EXPECT_FALSE(written);
        EXPECT_EQ(read_sidecar(path, test_key(), kLanStateReadLimit), "{}");
    }
    EXPECT_TRUE(is_wiped(second));
}

TEST_F(StateFilesTest, ReadsEachFileUpToItsLimitAndNotOneByteMore) {
    struct Case {
        const char* suffix;
        std::size_t limit;
    };
    const Case cases[] = {{kSyncAccountSuffix, kSyncAccountReadLimit},
                          {kLanStateSuffix, kLanStateReadLimit},
                          {kProcessSuffix, kProcessReadLimit},
                          {kDeviceSuffix, kDeviceReadLimit},
                          {kReviewSuffix, kReviewReadLimit}};
    for (const Case& test : cases) {
        const std::string path = sidecar_path(database_path_, test.suffix);
        for (const std::size_t size : {test.limit, test.limit + 1}) {
            std::string text(size - kContainerOverheadBytes, 'x');
            ASSERT_TRUE(write_sidecar(path, text, test_key()));
            ASSERT_EQ(std::filesystem::file_size(path), size);
            EXPECT_EQ(read_sidecar(path, test_key(), test.limit).has_value(), size == test.limit)
                << test.suffix << " of " << size << " bytes";
        }
    }
}

TEST_F(StateFilesTest, TheProcessRecordAtItsLimitIsReadAndOneByteMoreIsNot) {
    Vault vault(database_path_);
    open_fresh(vault);
    const std::string path = sidecar_path(database_path_, kProcessSuffix);
    const std::string frame = R"({"kind": "change passphrase", "lost name": ""})";
    for (const std::size_t size : {kProcessReadLimit, kProcessReadLimit + 1}) {
        std::string text = frame;
        text.insert(text.size() - 2, size - kContainerOverheadBytes - frame.size(), 'n');
        ASSERT_TRUE(write_sidecar(path, text, test_key()));
        ASSERT_EQ(std::filesystem::file_size(path), size);
        const std::optional<ProcessRecord> record = vault.process_record();
        EXPECT_EQ(record.has_value(), size == kProcessReadLimit) << size;
    }
}

TEST_F(StateFilesTest, AnythingButAContainerUnderTheKeyReadsAsAbsent) {
    const std::string path = sidecar_path(database_path_, kDeviceSuffix);
    EXPECT_EQ(read_sidecar(path, test_key(), kDeviceReadLimit), std::nullopt);  // missing
    std::filesystem::create_directory(path);
    EXPECT_EQ(read_sidecar(path, test_key(), kDeviceReadLimit), std::nullopt);  // a folder
    std::filesystem::remove(path);
    write_bytes(path, "{\"own salts\": []}");
    EXPECT_EQ(read_sidecar(path, test_key(), kDeviceReadLimit), std::nullopt);  // plain text
    std::string text = "{}";
    ASSERT_TRUE(write_sidecar(path, text, other_key()));
    EXPECT_EQ(read_sidecar(path, test_key(), kDeviceReadLimit), std::nullopt);  // another key
}

TEST_F(StateFilesTest, DeletingIgnoresMissingFiles) {
    const std::string path = sidecar_path(database_path_, kProcessSuffix);
    std::string text = "{}";
    ASSERT_TRUE(write_sidecar(path, text, test_key()));
    delete_process_record(database_path_);
    EXPECT_FALSE(std::filesystem::exists(path));
    delete_process_record(database_path_);
    delete_lan_state(database_path_);
    Vault vault(database_path_);
    vault.delete_sync_account();
}

// An unlock removes what interrupted writes of this database's own files left beside it: the
// temporary files of its atomic writes (here empty: what else of theirs goes, and what is kept
// aside, is told with the interrupted writes). Nothing else goes: other names, other databases'
// files, links (nor what they point to), folders and pipes, and the files of a database of such a
// name that another instance has open.
TEST_F(StateFilesTest, AnUnlockRemovesWhatInterruptedWritesLeft) {
    write_database(tamrel_data::Database());
    const std::string hex = "0123456789abcdef0123456789abcdef";
    const std::string temporary = ".tmp." + hex;
    const std::string& db = database_path_;
    const std::string copy = std::string(kOnlineCopySuffix) + "20261215T053118Z";
    const std::vector<std::string> removed = {
        db + temporary,
        db + ".new" + temporary,
        db + ".native-sync" + temporary,
        db + ".lan.new" + temporary,
        db + ".process" + temporary,
        db + ".device.new" + temporary,
        db + ".review" + temporary,
        db + ".lan-log" + temporary,
        db + ".lan-log.new" + temporary,
        db + ".downloaded" + temporary,
        db + copy + temporary,
        db + copy + "-2" + temporary,
    };
    const std::vector<std::string> kept = {
        db + ".tmp." + hex.substr(1),
        db + ".tmp.0123456789ABCDEF0123456789ABCDEF",
        db + temporary + "0",
        db + ".notes" + temporary,
        db + ".process.new.new" + temporary,
        db + std::string(kOnlineCopySuffix) + "2026" + temporary,
        db + copy,
        db + "x" + temporary,
        (folder_ / ("other.db" + temporary)).string(),
        (folder_ / "target").string(),
        db + ".lan" + temporary,  // a database of that name, which another instance writes
    };
    const int lock = ::open((db + ".lan" + kInstanceLockSuffix).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    for (const std::string& path : removed) write_bytes(path, "");
    for (const std::string& path : kept) write_bytes(path, "kept");
    const std::string link = db + ".native-sync.new" + temporary;
    std::filesystem::create_symlink(folder_ / "target", link);
    const std::string folder = db + ".device" + temporary;
    std::filesystem::create_directory(folder);
    const std::string pipe = db + ".review.new" + temporary;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    Vault vault(database_path_);
    vault.adopt(open_vault_with_key(database_path_, test_key()));
    ASSERT_TRUE(vault.is_open());
    for (const std::string& path : removed) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    for (const std::string& path : kept) EXPECT_EQ(read_bytes(path), "kept") << path;
    for (const std::string& path : {link, folder, pipe}) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
    }
    ::close(lock);
}

// The marker of a downloaded database goes at the unlock when it is a regular file. A folder or a
// link of that name stays, and so does what a link points to. (What stands at the second name of
// a database file replaced by a new key: with the key change's tests.)
TEST_F(StateFilesTest, AnUnlockRemovesTheMarkerOnlyAsARegularFile) {
    write_database(tamrel_data::Database());
    const std::filesystem::path target = folder_ / "target";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        bool removed;
    };
    const Case cases[] = {
        {"a regular file", [](const std::string& path) { write_bytes(path, "left"); }, true},
        {"a folder", [](const std::string& path) { std::filesystem::create_directory(path); }, false},
        {"a link to a file", [&](const std::string& path) { std::filesystem::create_symlink(target, path); }, false},
        {"a link to a folder", [&](const std::string& path) { std::filesystem::create_symlink(folder_, path); }, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const std::string path = sidecar_path(database_path_, kDownloadedSuffix);
        std::filesystem::remove(path);
        write_bytes(target.string(), "kept");
        test.make(path);

        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, test_key()));
        ASSERT_TRUE(vault.is_open());
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)), !test.removed);
        EXPECT_EQ(read_bytes(target.string()), "kept");
    }
}

// A database sealed under a new key that was never moved in goes at the unlock, but only when it
// is one: the process record of this database's key change names the salt it derived for the new
// key, and the file is a database under exactly that salt. A file of that name can also be the
// user's own database, under any other salt; a record of an earlier version names no salt, and
// then nothing goes. It also stays while a state file does not open with the key of the unlock:
// the state files may already have moved to that new key, and the sealed file is then the
// database they belong to.
TEST_F(StateFilesTest, AnUnlockRemovesASealedDatabaseOnlyWhenAKeyChangeLeftIt) {
    const std::string names_new_salt =
        R"({"kind": "change passphrase", "new salt": ")" + to_hex(new_key().salt) + R"("})";
    const std::string names_no_salt = R"({"kind": "change passphrase", "done": ["merge"]})";
    tamrel_enc::Key users_own = new_key();  // the user's own database, under a salt of its own
    users_own.salt = std::string(16, '\x77');
    struct Case {
        const char* what;
        const std::string* process_record;    // none: no record
        const tamrel_enc::Key* sealed_under;  // none: not a database
        bool open_elsewhere;
        const tamrel_enc::Key* lan_state_under;  // none: no state file
        bool removed;
    };
    const Case cases[] = {
        {"left by the key change under way", &names_new_salt, &new_key(), false, nullptr, true},
        {"no key change under way", nullptr, &new_key(), false, nullptr, false},
        {"the user's own database under another salt", &names_new_salt, &users_own, false, nullptr, false},
        {"a record of an earlier version names no salt", &names_no_salt, &new_key(), false, nullptr, false},
        {"not a database", &names_new_salt, nullptr, false, nullptr, false},
        {"under the database's own key", &names_new_salt, &test_key(), false, nullptr, false},
        {"open in another instance", &names_new_salt, &new_key(), true, nullptr, false},
        {"a state file under another key", &names_new_salt, &new_key(), false, &other_key(), false},
    };
    const std::string sealed = sidecar_path(database_path_, kNewCompanionSuffix);
    const std::string lan_state = sidecar_path(database_path_, kLanStateSuffix);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        write_database(tamrel_data::Database());
        const std::string record = sidecar_path(database_path_, kProcessSuffix);
        std::filesystem::remove(record);
        if (test.process_record != nullptr) {
            std::string text = *test.process_record;
            ASSERT_TRUE(write_sidecar(record, text, test_key()));
        }
        std::filesystem::remove(lan_state);
        if (test.lan_state_under != nullptr) {
            std::string text = "{}";
            ASSERT_TRUE(write_sidecar(lan_state, text, *test.lan_state_under));
        }
        std::filesystem::remove(sealed);
        if (test.sealed_under != nullptr) {
            tamrel_storage::encrypt_and_write_database(sealed, "{}", *test.sealed_under);
        } else {
            write_bytes(sealed, "notes of mine");
        }
        const std::string bytes = read_bytes(sealed);
        const int lock = ::open((sealed + kInstanceLockSuffix).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        if (test.open_elsewhere) {
            ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        }

        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, test_key()));
        ASSERT_TRUE(vault.is_open());
        EXPECT_EQ(std::filesystem::exists(sealed), !test.removed);
        if (!test.removed) {
            EXPECT_EQ(read_bytes(sealed), bytes);
        }
        ::close(lock);
    }
}

TEST_F(StateFilesTest, WritersAndReadersOfALockedVaultDoNothing) {
    Vault vault(database_path_);
    ProcessRecord record;
    record.kind = kProcessKindLostDevice;
    EXPECT_FALSE(vault.save_process(record));
    EXPECT_FALSE(vault.dismiss_compromise("abc"));
    EXPECT_EQ(vault.process_record(), std::nullopt);
    EXPECT_EQ(vault.dismissed_compromise(), "");
    const std::vector<std::string> paths = vault.sidecar_paths();
    EXPECT_EQ(paths.size(), 5u);
    EXPECT_TRUE(std::none_of(paths.begin(), paths.end(),
                             [](const std::string& path) { return std::filesystem::exists(path); }));
}

}  // namespace
}  // namespace tamrelsafe::testing
