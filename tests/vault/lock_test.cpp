// Locking: before memory is wiped, the database file holds every line of the unlocked database,
// or a copy sealed under its key is kept beside what the lock may not replace; a lock whose write
// fails does not lock, and an end that cannot be refused puts the database where it can. A file
// that a sync client puts over the database file while a save writes is never replaced unseen.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "system_call_fakes.hpp"
#include "vault/state_files.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

namespace fs = std::filesystem;

// The names of the regular entries the file opens with under the key; nothing when it does not open.
std::optional<std::set<std::string>> entries_of(const std::string& path, const tamrel_enc::Key& key = test_key()) {
    const OpenedVault opened = open_vault_with_key(path, key);
    if (opened.status != OpenStatus::opened) return std::nullopt;
    std::set<std::string> names;
    for (const auto& [name, entry] : opened.database.entries) {
        if (!is_reserved_record_name(name)) names.insert(name);
    }
    return names;
}

// The paths in the folder whose names begin with the prefix.
std::vector<std::string> named(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> paths;
    for (const fs::directory_entry& item : fs::directory_iterator(folder)) {
        if (item.path().filename().string().starts_with(prefix)) paths.push_back(item.path().string());
    }
    return paths;
}

// What stands at a path, to tell whether anything changed it: its kind, its bytes, a link's target.
struct Snapshot {
    fs::file_type type = fs::file_type::not_found;
    std::string bytes;
    std::string target;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot_of(const std::string& path) {
    Snapshot taken;
    taken.type = fs::symlink_status(path).type();
    if (taken.type == fs::file_type::regular) taken.bytes = read_bytes(path);
    if (taken.type == fs::file_type::symlink) taken.target = fs::read_symlink(path).string();
    return taken;
}

const std::set<std::string> kMemory = {"Bank", "B"};  // the file held "Bank"; memory added "B"

class LockTest : public VaultTest {
public:  // the cases' changes reach the paths
    // A vault in the folder whose file held "Bank" when it was opened; memory then added "B" and
    // saved it. older_ holds the file as it was opened, elsewhere_ another device's copy with "C".
    void open_in(const fs::path& folder) {
        path_ = (folder / "safe.db").string();
        older_ = (folder / "older.db").string();
        elsewhere_ = (folder / "elsewhere.db").string();
        tamrel_data::Database database;
        database.add_entry(tamrel_data::DataEntry{"Bank", {{kPasswordProperty, "kept"}}, 0});
        database.save(tamrel_storage::WriteTarget(path_), test_key());
        fs::copy_file(path_, older_);
        OpenedVault other = open_vault_with_key(path_, test_key());
        other.database.add_entry(tamrel_data::DataEntry{"C", {{kPasswordProperty, "c"}}, 0});
        other.database.save(tamrel_storage::WriteTarget(elsewhere_), test_key());
        vault_ = std::make_unique<Vault>(path_);
        vault_->adopt(open_vault_with_key(path_, test_key()));
        ASSERT_EQ(vault_->add_entry(fields("B")), VaultEditResult::done);
    }
    // open_in the fixture's folder, emptied first.
    void open_afresh() {
        vault_.reset();  // a vault still open writes its file on the way out
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        open_in(folder_);
    }

    std::string path_, older_, elsewhere_;
    std::unique_ptr<Vault> vault_;
};

// The changes that a lock and the changed-file check both meet. A sync client puts another copy
// over the file by rename.
void put_older_copy_over(LockTest& t) { fs::rename(t.older_, t.path_); }
void put_other_devices_copy_over(LockTest& t) { fs::rename(t.elsewhere_, t.path_); }
void write_same_lines_anew(LockTest& t) {
    open_vault_with_key(t.path_, test_key()).database.save(tamrel_storage::WriteTarget(t.path_), test_key());
}
void seal_under_another_salt(LockTest& t) {
    tamrel_data::Database().save(tamrel_storage::WriteTarget(t.path_), new_key());
}
const std::set<std::string> kWithOtherDevices = {"Bank", "B", "C"};

// Every way the database file can change while unlocked, and what a lock leaves: the file holds
// every line of memory (the union with a copy put over it), a broken file is kept as a damaged copy,
// and what the lock may not replace (another salt, a folder, a link) stays exactly as it was, with
// the unlocked database kept beside it in a copy that opens under its key. A file that holds every
// line already is not written.
TEST_F(LockTest, TheFileHoldsEveryLineOrACopyIsKeptBesideIt) {
    enum class Kept { nothing, damaged_copy, copy_beside };
    struct Case {
        const char* name;
        std::function<void(LockTest&)> change;
        std::optional<std::set<std::string>> file_holds;  // nothing: left exactly as it was
        Kept kept;
    };
    const std::vector<Case> cases = {
        {"an older copy put over it", put_older_copy_over, kMemory, Kept::nothing},
        {"another device's copy put over it", put_other_devices_copy_over, kWithOtherDevices, Kept::nothing},
        {"the same lines written anew", write_same_lines_anew, std::nullopt, Kept::nothing},
        {"deleted", [](LockTest& t) { fs::remove(t.path_); }, kMemory, Kept::nothing},
        {"emptied", [](LockTest& t) { write_bytes(t.path_, ""); }, kMemory, Kept::damaged_copy},
        {"header overwritten",
         [](LockTest& t) { write_bytes(t.path_, std::string(16, '\0') + read_bytes(t.path_).substr(16)); }, kMemory,
         Kept::damaged_copy},
        {"sealed under another key of the same salt",
         [](LockTest& t) { tamrel_data::Database().save(tamrel_storage::WriteTarget(t.path_), other_key()); }, kMemory,
         Kept::damaged_copy},
        {"sealed under another salt", seal_under_another_salt, std::nullopt, Kept::copy_beside},
        {"a folder",
         [](LockTest& t) {
             fs::remove(t.path_);
             fs::create_directory(t.path_);
         },
         std::nullopt, Kept::copy_beside},
        {"a link whose target went away",
         [](LockTest& t) {
             fs::remove(t.path_);
             fs::create_symlink("gone.db", t.path_);
         },
         std::nullopt, Kept::copy_beside},
        {"a link to a copy that holds every line",
         [](LockTest& t) {
             fs::rename(t.path_, t.path_ + ".real");
             fs::create_symlink("safe.db.real", t.path_);
         },
         std::nullopt, Kept::nothing},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_NO_FATAL_FAILURE(open_afresh());
        test.change(*this);
        const Snapshot before = snapshot_of(path_);

        const LockOutcome outcome = vault_->lock();
        ASSERT_TRUE(outcome.locked);
        EXPECT_FALSE(vault_->is_open());
        EXPECT_FALSE(outcome.failure.has_value());
        if (test.file_holds) {
            EXPECT_EQ(entries_of(path_), test.file_holds);
        } else {
            EXPECT_TRUE(snapshot_of(path_) == before) << "left exactly as it was";
        }
        const std::vector<std::string> damaged = named(folder_, "safe.db.damaged-");
        const std::vector<std::string> kept = named(folder_, "safe.db.kept-");
        EXPECT_EQ(damaged.size(), test.kept == Kept::damaged_copy ? 1u : 0u);
        if (test.kept == Kept::damaged_copy && damaged.size() == 1) {
            EXPECT_EQ(read_bytes(damaged[0]), before.bytes) << "kept as it was";
            EXPECT_EQ(vault_->take_damaged_copy_path(), damaged[0]);
        }
        EXPECT_EQ(vault_->take_missing_file_written(), before.type == fs::file_type::not_found);
        EXPECT_EQ(kept.size(), test.kept == Kept::copy_beside ? 1u : 0u);
        EXPECT_EQ(outcome.kept_copy.has_value(), !kept.empty());
        if (!kept.empty()) {
            EXPECT_EQ(outcome.kept_copy->path, kept[0]);
            EXPECT_EQ(entries_of(kept[0]), kMemory) << "sealed under the key it was unlocked with";
            EXPECT_EQ(permissions_of(kept[0]), 0600u);
        }
    }
}

// A sync client, or the user, puts a link to a damaged copy in the file's place: the target's tag
// no longer checks. Its time is set apart from the last save's, so that the periodic check looks.
void link_to_damaged_copy(LockTest& t) {
    const std::string target = (fs::path(t.path_).parent_path() / "broken.db").string();
    std::string damaged = read_bytes(t.path_);
    damaged.back() ^= 1;
    write_bytes(target, damaged);
    fs::last_write_time(target, fs::last_write_time(target) - std::chrono::hours(1));
    fs::remove(t.path_);
    fs::create_symlink("broken.db", t.path_);
}

// The periodic check writes the union back as soon as a copy put over the file lacks lines of
// memory, and writes nothing when the file holds them all. A file under another salt is left as
// it is: the first check that meets it keeps memory beside it, once, and the lock needs no second
// copy while memory is unchanged. What is not a regular file is never set aside as damaged, even
// where it leads to a file that does not open: the check and an edit leave it as it is.
TEST_F(LockTest, TheChangedFileCheckWritesBackWhatTheFileLacks) {
    struct Case {
        const char* name;
        std::function<void(LockTest&)> change;
        DatabaseFileStatus status;
        std::optional<std::set<std::string>> file_holds;  // nothing: left exactly as it was
    };
    const std::vector<Case> cases = {
        {"an older copy put over it", put_older_copy_over, DatabaseFileStatus::merged, kMemory},
        {"another device's copy put over it", put_other_devices_copy_over, DatabaseFileStatus::merged,
         kWithOtherDevices},
        {"the same lines written anew", write_same_lines_anew, DatabaseFileStatus::merged, std::nullopt},
        {"sealed under another salt", seal_under_another_salt, DatabaseFileStatus::other_salt, std::nullopt},
        {"a link to a damaged copy", link_to_damaged_copy, DatabaseFileStatus::unreadable, std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_NO_FATAL_FAILURE(open_afresh());
        test.change(*this);
        const Snapshot before = snapshot_of(path_);
        const bool other_salt = test.status == DatabaseFileStatus::other_salt;

        EXPECT_EQ(vault_->reload_if_changed(), test.status);
        if (test.file_holds) {
            EXPECT_EQ(entries_of(path_), test.file_holds) << "written back at the check";
            EXPECT_TRUE(vault_->find_entry("C") != nullptr || !test.file_holds->contains("C"));
        } else {
            EXPECT_TRUE(snapshot_of(path_) == before) << "not written";
        }
        EXPECT_NE(vault_->find_entry("B"), nullptr) << "memory stays";
        if (test.status != DatabaseFileStatus::merged) {
            EXPECT_EQ(vault_->add_entry(fields("refused")), edit_result_of(test.status));
            EXPECT_TRUE(snapshot_of(path_) == before) << "not written at the edit";
        }
        EXPECT_TRUE(named(folder_, "safe.db.damaged-").empty());
        const std::vector<std::string> kept = named(folder_, "safe.db.kept-");
        EXPECT_EQ(kept.size(), other_salt ? 1u : 0u);
        if (kept.size() != 1) {
            EXPECT_TRUE(vault_->lock().locked);
            continue;
        }
        EXPECT_EQ(vault_->kept_copy_path(), kept[0]);
        EXPECT_EQ(entries_of(kept[0]), kMemory);
        const LockOutcome outcome = vault_->lock();
        EXPECT_TRUE(outcome.locked);
        EXPECT_EQ(named(folder_, "safe.db.kept-"), kept) << "memory did not change since the copy";
        EXPECT_EQ(outcome.kept_copy.has_value() ? outcome.kept_copy->path : "", kept[0]);
        EXPECT_TRUE(outcome.kept_copy && outcome.kept_copy->why == KeptCopy::Why::other_passphrase);
        EXPECT_TRUE(snapshot_of(path_) == before);
    }
}

std::string appearing_copy;  // renamed to appearing_at by the hook below
std::string appearing_at;

// A missing file written again never replaces a file that a sync client puts there between the
// look and the write: what appeared is merged, and the union written.
TEST_F(LockTest, AFileThatAppearsJustBeforeTheWriteIsMergedNotReplaced) {
    ASSERT_NO_FATAL_FAILURE(open_afresh());
    fs::remove(path_);
    appearing_copy = elsewhere_;
    appearing_at = path_;
    Vault::before_missing_file_written = [] {
        if (!appearing_copy.empty()) fs::rename(std::exchange(appearing_copy, ""), appearing_at);
    };
    const LockOutcome outcome = vault_->lock();
    Vault::before_missing_file_written = nullptr;
    EXPECT_TRUE(outcome.locked);
    EXPECT_FALSE(outcome.kept_copy.has_value());
    EXPECT_EQ(entries_of(path_), kWithOtherDevices);
    EXPECT_TRUE(named(folder_, "safe.db.damaged-").empty());
}

// A lock whose write fails (a folder that takes no writes, a full disk) does not lock for the user:
// memory and the key stay, nothing at the path or beside it is deleted, and no notice says that a
// file was written. A lock nobody is there to refuse (the idle lock) then keeps memory in a
// private folder on another path, here where the database lives in the data folder itself, as it
// does by default; it stays unlocked only while no such folder can take it, and makes none.
TEST_F(LockTest, ALockWhoseWriteFailsDoesNotLock) {
    struct Situation {
        const char* name;
        std::function<void(LockTest&)> change;
        // Set when the lock may not replace what stands there: the copy beside it, and why it was kept.
        std::optional<KeptCopy::Why> kept_beside;
    };
    const std::vector<Situation> situations = {
        {"an older copy put over the file", put_older_copy_over},
        {"the file deleted", [](LockTest& t) { fs::remove(t.path_); }},
        {"the file emptied", [](LockTest& t) { write_bytes(t.path_, ""); }},
        {"a file under another passphrase", seal_under_another_salt, KeptCopy::Why::other_passphrase},
        {"a folder in the file's place",
         [](LockTest& t) {
             fs::remove(t.path_);
             fs::create_directory(t.path_);
         },
         KeptCopy::Why::not_a_file},
    };
    const fs::path disk_folder = folder_ / "disk";
    const fs::path state = folder_ / "state";
    for (const FailingDisk disk : {FailingDisk::read_only_folder, FailingDisk::full}) {
        for (const Situation& situation : situations) {
            SCOPED_TRACE(std::string(disk == FailingDisk::full ? "a full disk, " : "a read-only folder, ") +
                         situation.name);
            // The bytes of every file in the folder, and what stands at the path.
            const auto files_in_folder = [&] {
                std::multiset<std::string> bytes;
                for (const fs::directory_entry& item : fs::directory_iterator(disk_folder)) {
                    if (item.path().filename() != "filler" && item.is_regular_file()) {
                        bytes.insert(read_bytes(item.path().string()));
                    }
                }
                return bytes;
            };
            const auto prepare = [&] {
                fs::remove_all(state);
                ASSERT_NO_FATAL_FAILURE(open_in(disk_folder));
                vault_->set_keeping_folders(KeepingFolders{disk_folder.string(), {state.string()}});
                situation.change(*this);
            };
            const auto refused = [&] {
                const std::multiset<std::string> held = files_in_folder();
                const Snapshot standing = snapshot_of(path_);
                const auto check_left_as_it_was = [&](const char* lock) {
                    EXPECT_TRUE(vault_->is_open()) << lock;
                    EXPECT_NE(vault_->find_entry("B"), nullptr) << lock;
                    EXPECT_EQ(files_in_folder(), held) << lock << ": every file is still there, as it was";
                    if (situation.kept_beside) {
                        EXPECT_EQ(snapshot_of(path_), standing) << lock << ": it stays as it was";
                    }
                    EXPECT_EQ(vault_->take_damaged_copy_path(), std::nullopt) << lock << ": nothing was written again";
                    EXPECT_FALSE(vault_->take_missing_file_written()) << lock;
                };

                const LockOutcome user = vault_->lock();
                EXPECT_FALSE(user.locked);
                ASSERT_TRUE(user.failure.has_value());
                if (situation.kept_beside) {
                    EXPECT_TRUE(user.failure->path.starts_with(path_ + ".kept-")) << user.failure->path;
                } else {
                    EXPECT_EQ(user.failure->path, path_);
                }
                EXPECT_EQ(user.failure->error_number, disk == FailingDisk::full ? ENOSPC : EACCES);
                check_left_as_it_was("the user's lock");

                // No private folder on another path: the state folder is not there, and is not made.
                const LockOutcome waiting = vault_->lock(LockAttendance::unattended);
                EXPECT_FALSE(waiting.locked);
                EXPECT_TRUE(waiting.failure.has_value());
                EXPECT_FALSE(fs::exists(state)) << "no folder is made but the data folder";
                check_left_as_it_was("the idle lock without a place");

                fs::create_directory(state);
                const LockOutcome idle = vault_->lock(LockAttendance::unattended);
                EXPECT_TRUE(idle.locked);
                EXPECT_FALSE(vault_->is_open());
                ASSERT_TRUE(idle.kept_copy.has_value());
                EXPECT_EQ(fs::path(idle.kept_copy->path).parent_path(), state);
                EXPECT_EQ(idle.kept_copy->why, situation.kept_beside.value_or(KeptCopy::Why::not_written));
                EXPECT_EQ(entries_of(idle.kept_copy->path), kMemory);
                EXPECT_EQ(permissions_of(idle.kept_copy->path), 0600u);
                if (situation.kept_beside) {
                    EXPECT_EQ(snapshot_of(path_), standing) << situation.name << ": it stays as it was";
                }
            };
            if (!with_failing_disk(disk, disk_folder, prepare, refused)) {
                GTEST_SKIP() << "no small disk: this process may not mount one";
            }
        }
    }
}

// An end that cannot be refused puts memory where it can, in the order the lock tries: the
// database file, a copy beside it, the data folder, then the other keeping folders; with no place
// at all, memory is wiped and the outcome says what is lost.
TEST_F(LockTest, AnEndThatCannotBeRefusedKeepsMemoryWhereItCan) {
    const fs::path data = folder_ / "data";
    const fs::path state = folder_ / "state";
    struct Case {
        const char* name;
        KeepingFolders folders;
        std::optional<fs::path> kept_in;  // nothing: lost
    };
    const std::vector<Case> cases = {
        {"a data folder apart (made when missing)", {data.string(), {state.string()}}, data},
        {"the data folder is the database's", {(folder_ / "disk").string(), {state.string()}}, state},
        {"no keeping folder", {}, std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::thread([&] {
            fs::remove_all(folder_);
            fs::create_directories(folder_ / "disk");
            fs::create_directories(state);
            ASSERT_NO_FATAL_FAILURE(open_in(folder_ / "disk"));
            vault_->set_keeping_folders(test.folders);
            put_older_copy_over(*this);
            fs::permissions(folder_ / "disk", fs::perms::owner_read | fs::perms::owner_exec);
            std::optional<PermissionsBindThisThread> bound(std::in_place);
            const LockOutcome ended = vault_->lock_at_end();
            bound.reset();
            fs::permissions(folder_ / "disk", fs::perms::owner_all);
            EXPECT_TRUE(ended.locked);
            EXPECT_FALSE(vault_->is_open());
            EXPECT_EQ(ended.lost(), !test.kept_in.has_value());
            if (test.kept_in) {
                ASSERT_TRUE(ended.kept_copy.has_value());
                EXPECT_EQ(fs::path(ended.kept_copy->path).parent_path(), *test.kept_in);
                EXPECT_EQ(entries_of(ended.kept_copy->path), kMemory);
            }
        }).join();
    }
}

// The folder of the database file went away (a drive removed, its mount point gone): no lock, edit
// or check makes it again, which would put the database on another disk where the drive's next
// mount would not find it. The lock keeps memory in the data folder and says so; without a data
// folder the user's lock is refused.
TEST_F(LockTest, AFolderThatIsGoneIsNotMadeAgain) {
    const fs::path drive = folder_ / "drive";
    const fs::path data = folder_ / "data";
    for (const bool with_data_folder : {true, false}) {
        SCOPED_TRACE(with_data_folder ? "with a data folder" : "without a data folder");
        fs::remove_all(folder_);
        fs::create_directories(drive);
        ASSERT_NO_FATAL_FAILURE(open_in(drive));
        vault_->set_keeping_folders(with_data_folder ? KeepingFolders{data.string(), {}} : KeepingFolders{});
        fs::rename(drive, folder_ / "unmounted");

        EXPECT_EQ(vault_->add_entry(fields("while it is gone")), VaultEditResult::save_failed);
        EXPECT_EQ(vault_->reload_if_changed(), DatabaseFileStatus::merged);
        EXPECT_FALSE(fs::exists(drive)) << "not made again by an edit or the check";

        const LockOutcome outcome = vault_->lock();
        EXPECT_FALSE(fs::exists(drive)) << "not made again by the lock";
        EXPECT_EQ(outcome.locked, with_data_folder);
        if (with_data_folder) {
            ASSERT_TRUE(outcome.kept_copy.has_value());
            EXPECT_EQ(outcome.kept_copy->why, KeptCopy::Why::folder_gone);
            EXPECT_EQ(fs::path(outcome.kept_copy->path).parent_path(), data);
            EXPECT_EQ(entries_of(outcome.kept_copy->path), kMemory);
            EXPECT_EQ(kept_copy_text(*outcome.kept_copy, path_, outcome.failure),
                      "The folder of the database file, " + drive.string() +
                          ", is gone and was not made again. The unlocked database was kept in " + data.string() +
                          ": open it with \"tamrelsafe --database " + outcome.kept_copy->path +
                          "\" and the passphrase you unlocked it with.");
        } else {
            EXPECT_TRUE(vault_->is_open());
            ASSERT_TRUE(outcome.failure.has_value());
            EXPECT_EQ(outcome.failure->error_number, ENOENT);
            EXPECT_TRUE(vault_->lock_at_end().lost());
        }
    }
}

// A kept copy counts only while it is still there as written: one that was deleted (by the user,
// or a sync client carrying a deletion), replaced or written over since is written again before
// memory goes. A file that flips between one under another passphrase and the program's own makes
// no second copy while memory holds the same lines, and a copy under a key that the file no longer
// uses stays out of the database's folder where the data folder is another folder.
TEST_F(LockTest, AKeptCopyCountsOnlyWhileItStandsAsWritten) {
    struct Case {
        const char* name;
        std::function<void(const std::string& kept)> befall;  // what befalls the copy once kept
    };
    const std::vector<Case> cases = {
        {"left alone", [](const std::string&) {}},
        {"deleted", [](const std::string& kept) { fs::remove(kept); }},
        {"replaced by another file", [](const std::string& kept) {
             write_bytes(kept + ".other", "not a database");
             fs::rename(kept + ".other", kept);
         }},
        {"written over in place", [](const std::string& kept) {
             std::string bytes = read_bytes(kept);
             bytes.back() = static_cast<char>(bytes.back() ^ 1);
             std::fstream file(kept, std::ios::binary | std::ios::in | std::ios::out);
             file.seekp(static_cast<std::streamoff>(bytes.size() - 1));
             file.put(bytes.back());
         }},
        {"a link put in its place", [](const std::string& kept) {
             fs::rename(kept, kept + ".moved");
             fs::create_symlink(fs::path(kept + ".moved").filename(), kept);
         }},
    };
    const fs::path data = folder_ / "data";
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_NO_FATAL_FAILURE(open_afresh());
        vault_->set_keeping_folders(KeepingFolders{data.string(), {}});
        const std::string own = read_bytes(path_);
        seal_under_another_salt(*this);
        const std::string foreign = read_bytes(path_);
        EXPECT_EQ(vault_->reload_if_changed(), DatabaseFileStatus::other_salt);
        const std::optional<std::string> kept = vault_->kept_copy_path();
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(fs::path(*kept).parent_path(), data) << "not beside a file that travels";
        EXPECT_TRUE(named(folder_, "safe.db.kept-").empty());
        // The program's own file comes back, then the foreign one again.
        write_bytes(path_, own);
        EXPECT_EQ(vault_->reload_if_changed(), DatabaseFileStatus::merged);
        write_bytes(path_, foreign);
        EXPECT_EQ(vault_->reload_if_changed(), DatabaseFileStatus::other_salt);
        EXPECT_EQ(named(data, "safe.db.kept-").size(), 1u) << "memory did not change: one copy";

        test.befall(*kept);
        const LockOutcome outcome = vault_->lock();
        EXPECT_TRUE(outcome.locked);
        ASSERT_TRUE(outcome.kept_copy.has_value());
        EXPECT_EQ(entries_of(outcome.kept_copy->path), kMemory) << "a copy that holds memory stands";
        EXPECT_EQ(fs::symlink_status(outcome.kept_copy->path).type(), fs::file_type::regular);
        EXPECT_EQ(read_bytes(path_), foreign) << "the file is left as it is";
        fs::remove_all(data);
    }
}

// The saves that write over the database file. Each case is set up so that it writes: the file
// as the vault last saved it (an edit writes its own lines into that, and so does the merge of a
// package that adds lines to memory), the same lines written anew (an edit reads the file first),
// an older copy put over it (the lock and the changed-file check write back the lines it lacks).
enum class Save { edit_of_last_save, edit_after_reading, package_merge, lock, changed_file_check };
constexpr Save kSaves[] = {Save::edit_of_last_save, Save::edit_after_reading, Save::package_merge, Save::lock,
                           Save::changed_file_check};
const char* name_of(Save save) {
    constexpr const char* kNames[] = {"an edit of the last save", "an edit after reading the file",
                                      "the merge of another device's package", "a lock", "the changed-file check"};
    return kNames[static_cast<int>(save)];
}
// The edits and the merge add the entry "D"; the others add nothing.
bool adds_entry(Save save) { return save < Save::lock; }

// What a sync client puts over the database file while a save writes.
enum class Arriving { other_devices_copy, other_salt, damaged };

class ArrivingFileTest : public LockTest {
public:
    // The file that arrives, made in the vault's folder; its path.
    std::string make_arriving(Arriving arriving) const {
        const std::string arriving_path = (fs::path(path_).parent_path() / "arriving.db").string();
        switch (arriving) {
            case Arriving::other_devices_copy:
                fs::rename(elsewhere_, arriving_path);
                break;
            case Arriving::other_salt:
                tamrel_data::Database().save(tamrel_storage::WriteTarget(arriving_path), new_key());
                break;
            case Arriving::damaged:  // same salt, another key: it does not open
                tamrel_data::Database().save(tamrel_storage::WriteTarget(arriving_path), other_key());
                break;
        }
        return arriving_path;
    }
    // Sets the file up so that the save writes, and has `arrive` change the path just before the
    // save's own rename.
    void arm(Save save, std::function<void()> arrive) {
        if (save == Save::package_merge) {
            const std::string made = path_ + ".package";
            OpenedVault theirs = open_vault_with_key(path_, test_key());
            theirs.database.add_entry(tamrel_data::DataEntry{"D", {}, 0});
            theirs.database.save(tamrel_storage::WriteTarget(made), test_key());
            package_ = package_of(made);
            fs::remove(made);
        }
        if (save == Save::edit_after_reading) write_same_lines_anew(*this);
        if (save == Save::lock || save == Save::changed_file_check) put_older_copy_over(*this);
        before_rename_target = path_;
        before_rename = std::move(arrive);
    }
    // The arriving file renamed over the database file, as a sync client puts its copy there.
    [[nodiscard]] std::function<void()> renamed_over(const std::string& arriving_path) const {
        return [this, arriving_path] { fs::rename(arriving_path, path_); };
    }
    // Runs the save; whether it gave the result expected (an edit's result is given; a merge's is
    // the merge code of the same meaning).
    bool run(Save save, VaultEditResult edit_result = VaultEditResult::done) {
        switch (save) {
            case Save::edit_of_last_save:
            case Save::edit_after_reading:
                return vault_->add_entry(fields("D")) == edit_result;
            case Save::package_merge:
                return vault_->merge_package(package_, nullptr, Replacement::optional, "another device", false).code ==
                       (edit_result == VaultEditResult::done ? MergeCode::done : MergeCode::file_other_salt);
            case Save::lock:
                return vault_->lock().locked;
            case Save::changed_file_check:
                return vault_->reload_if_changed() == DatabaseFileStatus::merged;
        }
        return false;
    }
    std::string package_;  // what a package merge merges
    // Whether the save reached its rename; the hook is disarmed either way.
    static bool reached_rename() {
        const bool reached = before_rename_target.empty();
        before_rename_target.clear();
        before_rename = nullptr;
        return reached;
    }
};

// A sync client puts a file over the database file just between a save's look at it and its
// rename. Nothing of that file is lost: another device's copy is merged and the union written
// (an edit or a merge is made on it as if it had stood there at the look), a file under another
// passphrase stays at the path with memory kept beside it (an edit or a merge is refused, as at
// its look), and a damaged one is kept as a damaged copy. No temporary file is left.
TEST_F(ArrivingFileTest, AFileThatArrivesWhileASaveWritesIsNeverReplacedUnseen) {
    for (const Save save : kSaves) {
        for (const Arriving arriving : {Arriving::other_devices_copy, Arriving::other_salt, Arriving::damaged}) {
            SCOPED_TRACE(std::string(name_of(save)) + ", arriving: " +
                         (arriving == Arriving::other_devices_copy ? "another device's copy"
                          : arriving == Arriving::other_salt       ? "a file under another passphrase"
                                                                   : "a damaged file"));
            ASSERT_NO_FATAL_FAILURE(open_afresh());
            const std::string arriving_path = make_arriving(arriving);
            const std::string arriving_bytes = read_bytes(arriving_path);
            arm(save, renamed_over(arriving_path));
            // An edit or a merge meets a file under another passphrase as at its look: refused.
            const bool refused = adds_entry(save) && arriving == Arriving::other_salt;
            EXPECT_TRUE(run(save, refused ? VaultEditResult::other_passphrase : VaultEditResult::done));
            EXPECT_TRUE(reached_rename());
            std::set<std::string> memory = kMemory;
            if (adds_entry(save) && !refused) memory.insert("D");
            if (arriving == Arriving::other_devices_copy) memory.insert("C");
            if (adds_entry(save)) {
                EXPECT_EQ(vault_->find_entry("C") != nullptr, memory.contains("C")) << "merged into memory";
                EXPECT_EQ(vault_->find_entry("D") != nullptr, memory.contains("D"));
            }

            EXPECT_TRUE(vault_->lock().locked);
            EXPECT_TRUE(named(folder_, "safe.db.tmp.").empty()) << "no temporary file left";
            const std::vector<std::string> kept = named(folder_, "safe.db.kept-");
            const std::vector<std::string> damaged = named(folder_, "safe.db.damaged-");
            if (arriving == Arriving::other_salt) {
                EXPECT_TRUE(read_bytes(path_) == arriving_bytes) << "it stays at the path";
                EXPECT_EQ(kept.size(), 1u);
                if (kept.size() == 1) {
                    EXPECT_EQ(entries_of(kept[0]), memory) << "memory kept beside it";
                }
            } else {
                EXPECT_EQ(entries_of(path_), memory);
                EXPECT_TRUE(kept.empty());
            }
            EXPECT_EQ(damaged.size(), arriving == Arriving::damaged ? 1u : 0u);
            if (arriving == Arriving::damaged && damaged.size() == 1) {
                EXPECT_TRUE(read_bytes(damaged[0]) == arriving_bytes) << "kept as it arrived";
            }
        }
    }
}

// The same arrivals while a passphrase change moves the database under the new key in, the
// change made at once or sealed beforehand (where a change that finds the file changed since its
// sealing is made at once, as the passphrase process does). Another device's copy is merged into
// the database under the new key, a file under yet another passphrase stays at the path and the
// change is refused, a damaged file is kept as a damaged copy.
TEST_F(ArrivingFileTest, AFileThatArrivesWhileAPassphraseChangeWritesIsNeverReplacedUnseen) {
    const tamrel_enc::Key third_key = [] {
        tamrel_enc::Key key = new_key();
        key.salt[0] = static_cast<char>(key.salt[0] ^ 1);
        return key;
    }();
    for (const bool sealed : {false, true}) {
        for (const Arriving arriving : {Arriving::other_devices_copy, Arriving::other_salt, Arriving::damaged}) {
            SCOPED_TRACE(std::string(sealed ? "sealed beforehand" : "at once") + ", arriving: " +
                         (arriving == Arriving::other_devices_copy ? "another device's copy"
                          : arriving == Arriving::other_salt       ? "a file under another passphrase"
                                                                   : "a damaged file"));
            ASSERT_NO_FATAL_FAILURE(open_afresh());
            std::string arriving_path = make_arriving(arriving);
            if (arriving == Arriving::other_salt) {
                tamrel_data::Database().save(tamrel_storage::WriteTarget(arriving_path), third_key);
            }
            const std::string arriving_bytes = read_bytes(arriving_path);
            before_rename_target = path_;
            before_rename = renamed_over(arriving_path);
            KeyResult result = KeyResult::changed;
            if (sealed) {
                std::unique_ptr<PreparedKeyReplacement> prepared =
                    vault_->prepare_key_replacement(new_key(), KeyReplacement{});
                ASSERT_NE(prepared, nullptr);
                prepared->seal();
                result = vault_->finish_key_replacement(*prepared);
                if (result == KeyResult::changed) {
                    EXPECT_EQ(vault_->prepare_key_replacement(new_key(), KeyReplacement{}), nullptr);
                }
            }
            if (result == KeyResult::changed) {
                result = vault_->install_new_key(new_key(), KeyReplacement{});
            }
            EXPECT_TRUE(reached_rename());
            const std::vector<std::string> damaged = named(folder_, "safe.db.damaged-");
            EXPECT_EQ(damaged.size(), arriving == Arriving::damaged ? 1u : 0u);
            if (arriving == Arriving::damaged && damaged.size() == 1) {
                EXPECT_TRUE(read_bytes(damaged[0]) == arriving_bytes) << "kept as it arrived";
            }
            if (arriving == Arriving::other_salt) {
                EXPECT_EQ(result, KeyResult::file_other_salt);
                EXPECT_TRUE(read_bytes(path_) == arriving_bytes) << "it stays at the path";
                EXPECT_TRUE(vault_->key_matches(test_key()));
            } else {
                EXPECT_EQ(result, KeyResult::installed);
                std::set<std::string> memory = kMemory;
                if (arriving == Arriving::other_devices_copy) memory.insert("C");
                EXPECT_EQ(entries_of(path_, new_key()), memory);
            }
            EXPECT_TRUE(named(folder_, "safe.db.tmp.").empty()) << "no temporary file left";
            EXPECT_EQ(named(folder_, "safe.db.kept-").size(), arriving == Arriving::other_salt ? 1u : 0u);
            const LockOutcome outcome = vault_->lock();
            EXPECT_TRUE(outcome.locked);
            if (arriving == Arriving::other_salt) {
                ASSERT_TRUE(outcome.kept_copy.has_value());
                EXPECT_EQ(entries_of(outcome.kept_copy->path), kMemory) << "memory kept beside it";
            }
            EXPECT_TRUE(named(folder_, "safe.db.new").empty());
            EXPECT_TRUE(named(folder_, "safe.db.replaced").empty());
        }
    }
}

// A passphrase change keeps a second name of the file it replaces while it saves, and removes that
// name afterwards: a file put there by someone else meanwhile is not the change's to remove.
TEST_F(ArrivingFileTest, WhatIsPutAtTheReplacedFilesNameDuringAPassphraseChangeStays) {
    ASSERT_NO_FATAL_FAILURE(open_afresh());
    const std::string replaced = path_ + ".replaced";
    before_rename_target = path_;
    before_rename = [replaced] {
        fs::remove(replaced);
        write_bytes(replaced, "the user's");
    };
    EXPECT_EQ(vault_->install_new_key(new_key(), KeyReplacement{}), KeyResult::installed);
    EXPECT_TRUE(reached_rename());
    EXPECT_EQ(read_bytes(replaced), "the user's");
    EXPECT_EQ(entries_of(path_, new_key()), kMemory);
}

// Two copies arrive during one save, the second just as the first goes back to the path: the first
// is merged as above, the second, which took the save's place, is kept beside the database file
// and named, never deleted.
TEST_F(ArrivingFileTest, ASecondCopyArrivingDuringTheSameSaveIsKeptAndNamed) {
    ASSERT_NO_FATAL_FAILURE(open_afresh());
    const std::string first = make_arriving(Arriving::other_devices_copy);
    const std::string second = path_ + ".second";
    tamrel_data::Database theirs = open_vault_with_key(older_, test_key()).database;
    theirs.add_entry(tamrel_data::DataEntry{"E", {}, 0});
    theirs.save(tamrel_storage::WriteTarget(second), test_key());
    arm(Save::edit_of_last_save, [this, first, second] {
        fs::rename(first, path_);
        before_rename_target = path_;  // the next rename onto the path puts the first copy back
        before_rename = renamed_over(second);
    });
    EXPECT_EQ(vault_->add_entry(fields("D")), VaultEditResult::done);
    EXPECT_TRUE(reached_rename());
    EXPECT_EQ(entries_of(path_), (std::set<std::string>{"Bank", "B", "C", "D"}));
    const std::vector<Vault::SetAsideFile> set_aside = vault_->take_set_aside_files();
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_EQ(set_aside[0].path, path_);
    EXPECT_EQ(set_aside[0].why, Vault::SetAsideFile::Why::arrived_while_saving);
    EXPECT_EQ(named(folder_, "safe.db.kept-"), std::vector<std::string>{set_aside[0].kept_as});
    EXPECT_EQ(entries_of(set_aside[0].kept_as), (std::set<std::string>{"Bank", "E"}));
    EXPECT_TRUE(named(folder_, "safe.db.tmp.").empty());
}

// A folder that the user puts in the file's place just before a save's exchange is not taken out
// of the path, nor anything in it removed: the edit fails, the lock refuses (as a rename over a
// folder always did), and the next lock keeps memory beside the folder.
TEST_F(ArrivingFileTest, AFolderPutInTheFilesPlaceStaysAsItIs) {
    for (const Save save : {Save::edit_of_last_save, Save::lock}) {
        SCOPED_TRACE(name_of(save));
        ASSERT_NO_FATAL_FAILURE(open_afresh());
        arm(save, [this] {
            fs::remove(path_);
            fs::create_directory(path_);
            write_bytes(path_ + "/inside", "the user's");
        });
        if (save == Save::lock) {
            EXPECT_FALSE(vault_->lock().locked);
        } else {
            EXPECT_EQ(vault_->add_entry(fields("D")), VaultEditResult::save_failed);
            EXPECT_EQ(vault_->find_entry("D"), nullptr);
        }
        EXPECT_TRUE(reached_rename());
        EXPECT_EQ(read_bytes(path_ + "/inside"), "the user's");
        EXPECT_TRUE(named(folder_, "safe.db.tmp.").empty());
        const LockOutcome outcome = vault_->lock();
        EXPECT_TRUE(outcome.locked);
        ASSERT_TRUE(outcome.kept_copy.has_value());
        EXPECT_EQ(outcome.kept_copy->why, KeptCopy::Why::not_a_file);
        EXPECT_EQ(entries_of(outcome.kept_copy->path), kMemory);
    }
}

// On a file system that cannot exchange two names, a save replaces the file as it always did.
TEST_F(ArrivingFileTest, WithoutTheExchangeASaveReplacesTheFile) {
    exchange_unsupported = true;
    for (const Save save : kSaves) {
        SCOPED_TRACE(name_of(save));
        ASSERT_NO_FATAL_FAILURE(open_afresh());
        arm(save, renamed_over(make_arriving(Arriving::other_devices_copy)));
        EXPECT_TRUE(run(save));
        EXPECT_TRUE(reached_rename());
        std::set<std::string> memory = kMemory;
        if (adds_entry(save)) memory.insert("D");
        const std::optional<std::set<std::string>> file = entries_of(path_);
        ASSERT_TRUE(file.has_value());
        EXPECT_TRUE(std::includes(file->begin(), file->end(), memory.begin(), memory.end()));
        EXPECT_TRUE(named(folder_, "safe.db.tmp.").empty());
    }
    exchange_unsupported = false;
}

// The disk fills up just as another device's copy arrives: the second write, of the union with
// the copy's large entry, fails. The edit reports it and changes nothing, the lock refuses; the
// arrived copy stands at the path as it came, no temporary file is left, and once there is room
// the lock writes the union.
TEST_F(ArrivingFileTest, AFullDiskAtTheSecondWriteLosesNothing) {
    const fs::path disk_folder = folder_ / "disk";
    bool skipped = false;
    for (const Save save : {Save::edit_of_last_save, Save::lock}) {
        SCOPED_TRACE(name_of(save));
        std::thread([&] {
            fs::remove_all(folder_);
            fs::create_directories(disk_folder);
            SmallDiskThisThread small_disk(disk_folder);
            if (!small_disk.made()) {
                skipped = true;
                return;
            }
            ASSERT_NO_FATAL_FAILURE(open_in(disk_folder));
            // Larger than what the removal of the first write's file frees.
            const std::string arriving_path = (disk_folder / "arriving.db").string();
            tamrel_data::Database theirs = open_vault_with_key(older_, test_key()).database;
            theirs.add_entry(tamrel_data::DataEntry{"C", {{kNotesProperty, std::string(64 * 1024, 'c')}}, 0});
            theirs.save(tamrel_storage::WriteTarget(arriving_path), test_key());
            const std::string arriving_bytes = read_bytes(arriving_path);
            arm(save, [&, arrive = renamed_over(arriving_path)] {
                arrive();
                small_disk.fill();
            });
            if (save == Save::lock) {
                const LockOutcome refused = vault_->lock();
                EXPECT_FALSE(refused.locked);
                EXPECT_TRUE(refused.failure && refused.failure->error_number == ENOSPC);
            } else {
                EXPECT_EQ(vault_->add_entry(fields("D")), VaultEditResult::save_failed);
                EXPECT_EQ(vault_->find_entry("D"), nullptr);
            }
            EXPECT_TRUE(reached_rename());
            EXPECT_TRUE(read_bytes(path_) == arriving_bytes) << "the arrived copy stands as it came";
            EXPECT_TRUE(named(disk_folder, "safe.db.tmp.").empty());
            fs::remove(disk_folder / "filler");
            EXPECT_TRUE(vault_->lock().locked);
            EXPECT_EQ(entries_of(path_), kWithOtherDevices);
            EXPECT_TRUE(named(disk_folder, "safe.db.tmp.").empty());
        }).join();
        if (skipped) GTEST_SKIP() << "no small disk: this process may not mount one";
    }
}

}  // namespace
}  // namespace tamrelsafe::testing
