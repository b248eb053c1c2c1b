#pragma once
// Shared fixture of the vault's tests: a fresh folder per test and a database under a key
// of the cheap 16-byte-salt derivation, derived once per test program.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "atomic_file.hpp"
#include "container.hpp"
#include "database.hpp"
#include "keys.hpp"
#include "secret_string.hpp"
#include "vault/opened_vault.hpp"
#include "vault/state_files.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe::testing {

inline constexpr const char* kPassphrase = "S3cr3t! correct horse battery staple";
inline constexpr std::size_t kContainerOverheadBytes = 7 + 16 + 24 + 16;  // header, 16-byte salt, nonce, tag

// The key of kPassphrase under a fixed 16-byte salt (64 MiB Argon2id), derived once.
inline const tamrel_enc::Key& test_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive(kPassphrase, std::string(16, '\x5a'));
    return key;
}

// Another key under the same salt.
inline const tamrel_enc::Key& other_key() {
    static const tamrel_enc::Key key = [] {
        tamrel_enc::Key copy = test_key();
        copy.key[0] = static_cast<char>(copy.key[0] ^ 1);
        return copy;
    }();
    return key;
}

// The key of a new passphrase under its own cheap 16-byte salt, derived once.
inline const tamrel_enc::Key& new_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive("a new passphrase", std::string(16, '\x33'));
    return key;
}

// While it lives, this thread may not write where file permissions forbid it, also as root
// (whose right to override them, CAP_DAC_OVERRIDE, it gives up for the time), so that a
// read-only folder refuses the write as it would for a user.
class PermissionsBindThisThread {
public:
    PermissionsBindThisThread() {
        (void)::syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~(1U << CAP_DAC_OVERRIDE);
        (void)::syscall(SYS_capset, &header_, lowered);
    }
    PermissionsBindThisThread(const PermissionsBindThisThread&) = delete;
    PermissionsBindThisThread& operator=(const PermissionsBindThisThread&) = delete;
    ~PermissionsBindThisThread() { (void)::syscall(SYS_capset, &header_, saved_); }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

inline constexpr std::size_t kLongNoteBytes = 3 * 1024 * 1024;

// An entry of that name whose note is the letter repeated.
inline tamrel_data::DataEntry entry_with_long_note(const std::string& name, char letter,
                                                   std::size_t bytes = kLongNoteBytes) {
    return tamrel_data::DataEntry{name, {{"notes", std::string(bytes, letter)}, {"password", "pw"}}, 0};
}

// A database whose one entry, "long note" with a 3 MiB note, was edited 19 times: every change
// line carries the whole entry, so its file lies within one more such change of the reader's
// limit (64 MiB). Built once per test program.
inline const tamrel_data::Database& near_limit_database() {
    static const tamrel_data::Database database = [] {
        tamrel_data::Database made;
        made.add_entry(entry_with_long_note("long note", 'a'));
        for (char letter = 'b'; letter <= 't'; ++letter) {
            made.update_entry(entry_with_long_note("long note", letter));
        }
        return made;
    }();
    return database;
}

// While it lives, this thread sees a small file system of its own (a 1 MiB tmpfs) at the folder,
// in a mount namespace that only it and the processes it starts share, so that writes there fail
// with ENOSPC once fill() has run. Needs the right to mount (root); made() tells.
class SmallDiskThisThread {
public:
    explicit SmallDiskThisThread(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        made_ = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("tamrel-test", folder_.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    }
    SmallDiskThisThread(const SmallDiskThisThread&) = delete;
    SmallDiskThisThread& operator=(const SmallDiskThisThread&) = delete;
    ~SmallDiskThisThread() {
        if (made_) (void)::umount2(folder_.c_str(), MNT_DETACH);
    }
    [[nodiscard]] bool made() const { return made_; }
    // Fills the disk with a file of zeros until no more fits.
    void fill() const {
        const int file = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, '\0');
        while (file >= 0 && ::write(file, block.data(), block.size()) > 0) {
        }
        if (file >= 0) ::close(file);
    }

private:
    std::filesystem::path folder_;
    bool made_ = false;
};

// How a test's folder refuses writes: it takes none, or its disk is full.
enum class FailingDisk { read_only_folder, full };

// On a thread of its own, whose the small disk and the dropped right are: the folder made anew,
// then `prepare`, then the folder made to refuse writes as the disk says, then `refused`, then the
// folder taking writes again (the disk no longer full), then `mended`. False when this process may
// not mount a small disk, and nothing ran.
inline bool with_failing_disk(FailingDisk disk, const std::filesystem::path& folder, const std::function<void()>& prepare,
                              const std::function<void()>& refused, const std::function<void()>& mended = {}) {
    bool made = true;
    std::thread([&] {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::optional<SmallDiskThisThread> small_disk;
        if (disk == FailingDisk::full) {
            small_disk.emplace(folder);
            if (!small_disk->made()) {
                made = false;
                return;
            }
        }
        prepare();
        std::optional<PermissionsBindThisThread> bound;
        if (disk == FailingDisk::full) {
            small_disk->fill();
        } else {
            std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
            bound.emplace();
        }
        refused();
        bound.reset();
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        std::filesystem::remove(folder / "filler");
        if (mended) mended();
    }).join();
    return made;
}

inline std::string read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

// Gives the open vault, whose key is given, the state files of a sync login (token
// "token-1234"), a local network state, a process record and a held change.
inline void save_state_files(Vault& vault, const tamrel_enc::Key& key) {
    SyncAccount account;
    account.email = "me@example.org";
    account.token.assign("token-1234");
    ASSERT_TRUE(vault.save_sync_account(account));
    ASSERT_TRUE(vault.save_process(ProcessRecord{kProcessKindChangePassphrase}));
    std::vector<tamrel_data::LogLine> lines(1);
    lines[0] = tamrel_data::LogLine("", tamrel_data::Action::add, "held", tamrel_data::DataEntry{"held", {}, 0});
    ASSERT_EQ(vault.hold_lines(lines, "o", tamrel_data::Database(), ""), HoldResult::held);
    std::string lan = "{}";
    ASSERT_TRUE(write_sidecar(sidecar_path(vault.database_path(), kLanStateSuffix), lan, key));
}

// The package of a database file: its salt, nonce and ciphertext under the "TSPK" header.
inline std::string package_of(const std::string& database_path) {
    const std::optional<tamrel_storage::EncryptedFile> file =
        tamrel_storage::EncryptedFile::parse_database(read_bytes(database_path));
    EXPECT_TRUE(file.has_value());
    return file ? tamrel_storage::package_bytes(file->salt, file->sealed) : std::string();
}

// Holds as many lines as the review file takes, so that nothing more can be held.
inline void fill_review(Vault& vault) {
    std::vector<tamrel_data::LogLine> lines;
    for (std::size_t index = 0; index < kMaximumHeldLines; ++index) {
        const std::string name = "filler " + std::to_string(index);
        lines.emplace_back("", tamrel_data::Action::add, name, tamrel_data::DataEntry{name, {}, 0});
    }
    ASSERT_EQ(vault.hold_lines(lines, "o", tamrel_data::Database(), ""), HoldResult::held);
}

inline unsigned permissions_of(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0;
}

// The folder is made in the constructor, so that members of derived fixtures can be built
// with the database path.
class VaultTest : public ::testing::Test {
protected:
    VaultTest() {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = std::filesystem::temp_directory_path() /
                  ("tamrel-vault-" + std::to_string(::getpid()) + "-" + test->test_suite_name() + "-" + test->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        database_path_ = (folder_ / "safe.db").string();
    }
    ~VaultTest() override { std::filesystem::remove_all(folder_); }

    // Writes the database as the database file under the test key.
    void write_database(const tamrel_data::Database& database) const {
        database.save(tamrel_storage::WriteTarget(database_path_), test_key());
    }

    // A vault opened on a fresh, empty database file.
    void open_fresh(Vault& vault) const {
        write_database(tamrel_data::Database());
        vault.adopt(open_vault_with_key(database_path_, test_key()));
        ASSERT_TRUE(vault.is_open());
    }

    static EntryFields fields(const std::string& name, const std::string& username = "me",
                              const std::string& password = "secret") {
        EntryFields fields;
        fields.name.assign(name);
        fields.username.assign(username);
        fields.password.assign(password);
        return fields;
    }

    std::filesystem::path folder_;
    std::string database_path_;
};

}  // namespace tamrelsafe::testing
