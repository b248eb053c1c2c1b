// The database file never grows beyond what the reader takes (64 MiB): every way the vault writes
// it refuses a larger database before anything is written, and the file, the files beside it and
// the database in memory stay as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container.hpp"
#include "import/plan.hpp"
#include "import/records.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLongNote = "long note";

// The file of near_limit_database under the test key, sealed once per test program.
const std::string& near_limit_file() {
    static const std::string file = [] {
        const tamrel_enc::Key& key = test_key();
        std::string bytes = near_limit_database().to_json_text(tamrel_storage::container_room_before(key),
                                                               tamrel_storage::kContainerRoomAfter);
        tamrel_storage::seal_in_place(tamrel_storage::kDatabaseMagic, bytes, key);
        return bytes;
    }();
    return file;
}

// Every name in the folder with the bytes of its file, but the database file's (its seal mark
// stands for them): a state file rewritten under its own name shows here too.
std::map<std::string, std::string> folder_files(const fs::path& folder, const std::string& database_path) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const bool read = entry.is_regular_file() && entry.path() != database_path;
        files[entry.path().filename().string()] = read ? read_bytes(entry.path().string()) : "";
    }
    return files;
}

// What a refused write must leave as it was: the database file (its seal mark), every other file
// in its folder, and the database in memory and its key.
struct Observed {
    std::string file_mark;
    std::map<std::string, std::string> files;
    std::size_t lines = 0;
    std::string last_line_id;
    std::vector<std::string> entry_names;
    std::string salt;

    bool operator==(const Observed&) const = default;
};

class FileSizeLimit : public VaultTest {
protected:
    FileSizeLimit() {
        put_file(near_limit_file());
        vault_.adopt(open_vault_with_key(database_path_, test_key()));
    }

    // The bytes as the database file, written in one call.
    void put_file(const std::string& bytes) const {
        const int file = ::open(database_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        EXPECT_EQ(::write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(file);
    }

    Observed observe() {
        Observed seen;
        seen.file_mark = tamrel_storage::read_seal_mark(tamrel_storage::kDatabaseMagic, database_path_);
        seen.files = folder_files(folder_, database_path_);
        seen.lines = vault_.log().size();
        seen.last_line_id = vault_.log().empty() ? std::string() : vault_.log().back().id;
        seen.entry_names = vault_.entry_names();
        seen.salt = vault_.current_salt();
        return seen;
    }

    // A package of a database of one entry with a 3 MiB note, sealed under the key.
    static std::string package_under(const tamrel_enc::Key& key) {
        tamrel_data::Database database;
        database.add_entry(entry_with_long_note("from elsewhere", 'p'));
        std::string bytes =
            database.to_json_text(tamrel_storage::container_room_before(key), tamrel_storage::kContainerRoomAfter);
        tamrel_storage::seal_in_place(tamrel_storage::kPackageMagic, bytes, key);
        tamrel_data::wipe(database);
        return bytes;
    }

    Vault vault_{database_path_};
};

TEST_F(FileSizeLimit, EveryWriteBeyondTheLimitIsRefusedAndChangesNothing) {
    ASSERT_TRUE(vault_.is_open());
    const std::size_t file_bytes = fs::file_size(database_path_);
    ASSERT_LE(file_bytes, tamrel_storage::kMaximumDatabaseFileBytes);
    ASSERT_GT(file_bytes + kLongNoteBytes, tamrel_storage::kMaximumDatabaseFileBytes);

    EntryFields started = EntryFields::from_entry(*vault_.find_entry(kLongNote));
    EntryFields edited = EntryFields::from_entry(*vault_.find_entry(kLongNote));
    edited.notes.assign(std::string(kLongNoteBytes, 'u'));
    EntryFields added = fields("another long note");
    added.notes.assign(std::string(kLongNoteBytes, 'v'));
    tamrel_import::File export_file;
    export_file.source = "KeePassXC";
    for (int item = 0; item < 4; ++item) {
        export_file.items.emplace_back();
        export_file.items.back().name = "imported " + std::to_string(item);
        export_file.items.back().kind = "login";
        export_file.items.back().properties["notes"] = std::string(tamrel_import::kMaxValueBytes, 'i');
    }
    KeyReplacement replacement;
    replacement.by = "this device";
    replacement.entries.push_back(entry_with_long_note("key change record", 'k'));
    const std::string own_package = package_under(test_key());
    const std::string other_package = package_under(new_key());

    const struct {
        const char* path;
        std::function<int()> write;
        int refused;
    } cases[] = {
        {"an edit of the long note", [&] { return static_cast<int>(vault_.update_entry(edited, started, nullptr)); },
         static_cast<int>(VaultEditResult::too_large)},
        {"a new entry", [&] { return static_cast<int>(vault_.add_entry(added)); },
         static_cast<int>(VaultEditResult::too_large)},
        {"a hidden record stored",
         [&] {
             return static_cast<int>(vault_.store_entries({entry_with_long_note("TamrelSafe use record", 'h')}, {}));
         },
         static_cast<int>(VaultEditResult::too_large)},
        {"an import",
         [&] {
             tamrel_import::Plan plan;
             return static_cast<int>(vault_.import(export_file, false, "this device", plan));
         },
         static_cast<int>(VaultEditResult::too_large)},
        {"a package under the vault's key",
         [&] {
             return static_cast<int>(
                 vault_.merge_package(own_package, nullptr, Replacement::optional, kOnlineCopyOrigin, false).code);
         },
         static_cast<int>(MergeCode::too_large)},
        {"a package whose key the vault takes",
         [&] {
             return static_cast<int>(
                 vault_.merge_package(other_package, &new_key(), Replacement::optional, kLanDeviceOrigin, false).code);
         },
         static_cast<int>(MergeCode::too_large)},
        {"a key change", [&] { return static_cast<int>(vault_.install_new_key(new_key(), replacement)); },
         static_cast<int>(KeyResult::too_large)},
        {"a key change sealed on a worker",
         [&] {
             const std::unique_ptr<PreparedKeyReplacement> prepared =
                 vault_.prepare_key_replacement(new_key(), replacement);
             if (!prepared) return -1;
             prepared->seal();
             return static_cast<int>(vault_.finish_key_replacement(*prepared));
         },
         static_cast<int>(KeyResult::too_large)},
    };
    for (const auto& write : cases) {
        const Observed before = observe();
        EXPECT_EQ(write.write(), write.refused) << write.path;
        EXPECT_EQ(observe(), before) << write.path << ": a file or memory changed";
        EXPECT_EQ(vault_.last_save_mark(), before.file_mark) << write.path << ": memory is still what the file holds";
    }

    // The import's preview tells the same before anything is written. An export whose count from
    // the file alone would not fit, though its text does (an item with an earlier version), is
    // counted exactly and imported.
    const Observed before_preview = observe();
    EXPECT_FALSE(vault_.import_fits(export_file, vault_.plan_import(export_file, false), "this device"));
    tamrel_import::File with_history;
    with_history.source = "KeePassXC";
    with_history.items.emplace_back();
    tamrel_import::Item& item = with_history.items.back();
    item.name = "with history";
    item.kind = "login";
    const std::size_t notes = (tamrel_storage::kMaximumDatabaseFileBytes - file_bytes) * 3 / 10;
    item.properties["notes"] = std::string(notes, 'c');
    item.versions.push_back({{{"notes", std::string(notes, 'o')}}, {}});
    tamrel_import::Plan plan = vault_.plan_import(with_history, false);
    EXPECT_TRUE(vault_.import_fits(with_history, plan, "this device"));
    EXPECT_EQ(observe(), before_preview) << "the preview writes nothing";
    EXPECT_EQ(vault_.import(with_history, false, "this device", plan), VaultEditResult::done);

    // A second fault at the same moment: the file was damaged meanwhile. It is moved aside, the
    // edit is refused, and memory is written back, so that the database file exists again.
    std::string damaged = near_limit_file();
    damaged.back() = static_cast<char>(damaged.back() ^ 1);  // in the tag: no longer the last save
    put_file(damaged);
    const std::size_t lines = vault_.log().size();
    EXPECT_EQ(vault_.add_entry(added), VaultEditResult::too_large);
    EXPECT_TRUE(vault_.take_damaged_copy_path().has_value());
    EXPECT_EQ(vault_.log().size(), lines);

    // Near the limit a change that fits is still saved, and the file opens again.
    EXPECT_EQ(vault_.add_entry(fields("short")), VaultEditResult::done);
    const OpenedVault reopened = open_vault_with_key(database_path_, test_key());
    ASSERT_EQ(reopened.status, OpenStatus::opened);
    EXPECT_EQ(reopened.database.log.size(), lines + 1);
    EXPECT_TRUE(reopened.database.entries.contains("with history"));
    EXPECT_TRUE(reopened.database.entries.contains("short"));
}

// Two copies that each fit, whose union would not: another device's copy put over the file while
// memory holds a change of its own. The periodic check and the lock never put that union in
// memory, where no file could hold it and every copy of memory would then fail; the file stays as
// it is, memory as it was, and memory is kept in a copy that opens, once.
TEST_F(FileSizeLimit, AUnionThatNoFileHoldsLeavesMemoryAsItWas) {
    ASSERT_TRUE(vault_.is_open());
    const std::size_t room = tamrel_storage::kMaximumDatabaseFileBytes - fs::file_size(database_path_);
    EntryFields mine = fields("mine");
    mine.notes.assign(std::string(room * 3 / 10, 'm'));
    ASSERT_EQ(vault_.add_entry(mine), VaultEditResult::done);
    tamrel_data::Database elsewhere = near_limit_database();
    elsewhere.add_entry(entry_with_long_note("elsewhere", 'e', room * 3 / 10));
    elsewhere.save(tamrel_storage::WriteTarget(database_path_ + ".synced"), test_key());
    tamrel_data::wipe(elsewhere);
    fs::rename(database_path_ + ".synced", database_path_);
    const std::string file = tamrel_storage::read_seal_mark(tamrel_storage::kDatabaseMagic, database_path_);
    const std::size_t lines = vault_.log().size();

    for (int check = 0; check < 2; ++check) {
        EXPECT_EQ(vault_.reload_if_changed(), DatabaseFileStatus::too_large);
        EXPECT_EQ(vault_.log().size(), lines) << "memory is as it was";
        EXPECT_EQ(vault_.find_entry("elsewhere"), nullptr);
    }
    const std::optional<std::string> kept = vault_.kept_copy_path();
    ASSERT_TRUE(kept.has_value());
    const OpenedVault copy = open_vault_with_key(*kept, test_key());
    ASSERT_EQ(copy.status, OpenStatus::opened);
    EXPECT_TRUE(copy.database.entries.contains("mine"));
    EXPECT_EQ(vault_.add_entry(fields("refused")), VaultEditResult::too_large);

    const LockOutcome outcome = vault_.lock();
    EXPECT_TRUE(outcome.locked);
    ASSERT_TRUE(outcome.kept_copy.has_value());
    EXPECT_EQ(outcome.kept_copy->path, *kept) << "no second copy of the same memory";
    EXPECT_EQ(outcome.kept_copy->why, KeptCopy::Why::too_large);
    EXPECT_EQ(tamrel_storage::read_seal_mark(tamrel_storage::kDatabaseMagic, database_path_), file)
        << "the file is left as it is";
}

}  // namespace
}  // namespace tamrelsafe::testing
