// Every way out of the key replacement and of the package merges that begins with a damaged
// database file set aside by the re-read: afterwards, and again after a lock and a fresh open,
// the database file exists, opens, and holds every line the device had; the damaged copy is
// kept. Also the merge results of a file under another salt, an unreadable file and a clock
// before 2021, and the merge of a copy made under the replaced passphrase.

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <variant>

#include "system_call_fakes.hpp"
#include "time_value.hpp"
#include "lan/protocol/cluster_records.hpp"
#include "vault/state_files.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

namespace fs = std::filesystem;

constexpr long long kHourMicroseconds = 3600LL * 1000000;

std::set<std::string> line_ids(const std::vector<tamrel_data::LogLine>& log) {
    std::set<std::string> ids;
    for (const tamrel_data::LogLine& line : log) {
        ids.insert(line.id);
    }
    return ids;
}

// Saves the database of the file at from to to, with one more entry whose line is dated the
// given time ahead of now.
void save_with_line(const std::string& from, const tamrel_enc::Key& key, const std::string& to, const char* name,
                    long long ahead_microseconds) {
    OpenedVault opened = open_vault_with_key(from, key);
    ASSERT_EQ(opened.status, OpenStatus::opened);
    opened.database.add_entry(tamrel_data::DataEntry{name, {{kPasswordProperty, "p"}}, 0});
    opened.database.log.back().time = time_now() + ahead_microseconds;
    opened.database.save(tamrel_storage::WriteTarget(to), key);
}

// Devices that start from one shared file. Device A (the fixture's path) replaced its
// passphrase as compromised; each case gets a device of its own, still under the old one.
class DamagedFileExitsTest : public VaultTest {
protected:
    void SetUp() override {
        tamrel_data::Database start;
        start.add_entry(tamrel_data::DataEntry{"shared", {{kPasswordProperty, "old"}}, 0});
        write_database(start);
        fs::copy_file(database_path_, start_path_);
        save_with_line(start_path_, test_key(), path("same-key-ahead.db"), "ahead", kHourMicroseconds);
        same_key_ahead_package_ = package_of(path("same-key-ahead.db"));
        // The start and one more line written under the old passphrase only.
        save_with_line(start_path_, test_key(), path("old-side.db"), "old side", 0);
        old_side_package_ = package_of(path("old-side.db"));

        Vault a(database_path_);
        a.adopt(open_vault_with_key(database_path_, test_key()));
        KeyReplacement replacement;
        replacement.by = "Laptop";
        replacement.compromise_reason = "The passphrase was changed";
        ASSERT_EQ(a.install_new_key(new_key(), replacement), KeyResult::installed);
        replaced_package_ = package_of(database_path_);
        save_with_line(database_path_, new_key(), path("replaced-ahead.db"), "ahead", kHourMicroseconds);
        replaced_ahead_package_ = package_of(path("replaced-ahead.db"));
    }
    void TearDown() override {
        wall_clock_offset_seconds = 0;
        failing_rename_target.clear();
    }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // A device in a folder of its own, from the shared start, with two lines of its own.
    std::unique_ptr<Vault> device(const std::string& name) {
        fs::create_directories(folder_ / name);
        const std::string database = (folder_ / name / "safe.db").string();
        fs::copy_file(start_path_, database);
        auto vault = std::make_unique<Vault>(database);
        vault->adopt(open_vault_with_key(database, test_key()));
        EXPECT_EQ(vault->add_entry(fields("own one")), VaultEditResult::done);
        EXPECT_EQ(vault->add_entry(fields("own two")), VaultEditResult::done);
        return vault;
    }

    // The file opens with the key and holds every line id of ids.
    static void expect_file_holds(const std::string& database, const tamrel_enc::Key& key,
                                  const std::set<std::string>& ids, const std::string& context) {
        OpenedVault opened = open_vault_with_key(database, key);
        ASSERT_EQ(opened.status, OpenStatus::opened) << context;
        const std::set<std::string> stored = line_ids(opened.database.log);
        for (const std::string& id : ids) {
            EXPECT_TRUE(stored.contains(id)) << context << ": line " << id << " is missing";
        }
        EXPECT_TRUE(opened.database.entries.contains("own one") && opened.database.entries.contains("own two"))
            << context;
    }

    std::string start_path_ = path("start.db");
    std::string same_key_ahead_package_;
    std::string old_side_package_;
    std::string replaced_package_;
    std::string replaced_ahead_package_;
};

TEST_F(DamagedFileExitsTest, EveryExitWritesTheDatabaseBack) {
    using Outcome = std::variant<KeyResult, MergeCode>;
    struct Case {
        const char* name;
        // Run on the device before its file is damaged; may arm a failing rename through call.
        std::function<void(Vault&)> arrange;
        std::function<Outcome(Vault&)> call;
        Outcome code;
        const tamrel_enc::Key* key;  // the device's key throughout the case
    };
    const auto nothing = [](Vault&) {};
    const auto fail_rename_of = [](const std::string& target) { failing_rename_target = target; };
    const auto add_sync_account = [](Vault& vault) {
        SyncAccount account;
        account.token.assign("token-1234");
        ASSERT_TRUE(vault.save_sync_account(account));
    };
    const auto take_new_key = [](Vault& vault) {
        ASSERT_EQ(vault.install_new_key(new_key(), KeyReplacement{}), KeyResult::installed);
    };
    const auto replace_key = [](Vault& vault) { return vault.install_new_key(new_key(), KeyReplacement{}); };
    const auto merge_replaced = [this](Vault& vault) {
        return vault.merge_package(replaced_package_, &new_key(), Replacement::optional, kOnlineCopyOrigin, false).code;
    };
    const auto merge_old_side = [this](Vault& vault) {
        return vault.merge_package_for_process(old_side_package_, &test_key(), kOnlineCopyOrigin).code;
    };
    const tamrel_lan::SecretRecord secret = tamrel_lan::SecretRecord::generate(1, "lan-id", time_point_now());

    const Case cases[] = {
        {"key replacement, clock before 2021", nothing,
         [&](Vault& vault) {
             set_clock_before_2021();
             const KeyResult result = replace_key(vault);
             wall_clock_offset_seconds = 0;
             return result;
         },
         KeyResult::clock_wrong, &test_key()},
        {"key replacement, a record cannot be added",
         [&](Vault& vault) {
             ASSERT_EQ(vault.store_entries({tamrel_lan::secret_entry(secret)}, {}), VaultEditResult::done);
         },
         [&](Vault& vault) {
             KeyReplacement replacement;
             replacement.lan_secret = secret;
             return vault.install_new_key(new_key(), replacement);
         },
         KeyResult::write_failed, &test_key()},
        {"key replacement, device file not written", nothing,
         [&](Vault& vault) {
             fail_rename_of(sidecar_path(vault.database_path(), kDeviceSuffix));
             return replace_key(vault);
         },
         KeyResult::write_failed, &test_key()},
        {"key replacement, a new state file not written", add_sync_account,
         [&](Vault& vault) {
             fail_rename_of(sidecar_path(vault.database_path(), kSyncAccountSuffix) + kNewCompanionSuffix);
             return replace_key(vault);
         },
         KeyResult::write_failed, &test_key()},
        {"key replacement, database not written under the new key", nothing,
         [&](Vault& vault) {
             fail_rename_of(vault.database_path());
             return replace_key(vault);
         },
         KeyResult::write_failed, &test_key()},
        {"merge with own lines held, wrong times", nothing,
         [&](Vault& vault) {
             return vault
                 .merge_package(replaced_ahead_package_, &new_key(), Replacement::optional, kOnlineCopyOrigin, false)
                 .code;
         },
         MergeCode::wrong_times, &test_key()},
        {"merge with own lines held, review file full", fill_review, merge_replaced, MergeCode::review_full,
         &test_key()},
        {"merge with own lines held, review file not written", nothing,
         [&](Vault& vault) {
             fail_rename_of(sidecar_path(vault.database_path(), kReviewSuffix));
             return merge_replaced(vault);
         },
         MergeCode::write_failed, &test_key()},
        {"merge taking the new key, a new state file not written", add_sync_account,
         [&](Vault& vault) {
             fail_rename_of(sidecar_path(vault.database_path(), kSyncAccountSuffix) + kNewCompanionSuffix);
             return merge_replaced(vault);
         },
         MergeCode::write_failed, &test_key()},
        {"merge taking the new key, database not written", nothing,
         [&](Vault& vault) {
             fail_rename_of(vault.database_path());
             return merge_replaced(vault);
         },
         MergeCode::write_failed, &test_key()},
        {"merge under the same key, wrong times", nothing,
         [&](Vault& vault) {
             return vault
                 .merge_package(same_key_ahead_package_, nullptr, Replacement::optional, kOnlineCopyOrigin, false)
                 .code;
         },
         MergeCode::wrong_times, &test_key()},
        {"process merge, review file not written", take_new_key,
         [&](Vault& vault) {
             fail_rename_of(sidecar_path(vault.database_path(), kReviewSuffix));
             return merge_old_side(vault);
         },
         MergeCode::write_failed, &new_key()},
        {"process merge, database not written", take_new_key,
         [&](Vault& vault) {
             fail_rename_of(vault.database_path());
             return merge_old_side(vault);
         },
         MergeCode::write_failed, &new_key()},
    };
    int number = 0;
    for (const Case& test : cases) {
        std::unique_ptr<Vault> vault = device("device " + std::to_string(++number));
        test.arrange(*vault);
        const std::set<std::string> ids = line_ids(vault->log());
        const std::string database = vault->database_path();
        std::string damaged = read_bytes(database);
        damaged.back() ^= 1;  // the tag no longer checks
        write_bytes(database, damaged);

        EXPECT_EQ(test.call(*vault), test.code) << test.name;
        EXPECT_TRUE(failing_rename_target.empty()) << test.name << ": the failing write was not reached";
        failing_rename_target.clear();
        const std::optional<std::string> damaged_copy = vault->take_damaged_copy_path();
        ASSERT_TRUE(damaged_copy.has_value()) << test.name;
        EXPECT_EQ(read_bytes(*damaged_copy), damaged) << test.name << ": the damaged copy is kept";
        EXPECT_TRUE(vault->key_matches(*test.key)) << test.name;
        expect_file_holds(database, *test.key, ids, std::string(test.name) + ", after the call");

        EXPECT_TRUE(vault->lock().locked);
        expect_file_holds(database, *test.key, ids, std::string(test.name) + ", after a lock");
        Vault reopened(database);
        reopened.adopt(open_vault_with_key(database, *test.key));
        ASSERT_TRUE(reopened.is_open()) << test.name;
        EXPECT_NE(reopened.find_entry("own one"), nullptr) << test.name;
    }
}

// When writing the database back fails too, the file stays owed: the periodic check writes it
// as soon as it can, and so does locking.
TEST_F(DamagedFileExitsTest, AFailedWriteBackIsTriedAgain) {
    for (const bool by_lock : {false, true}) {
        std::unique_ptr<Vault> vault = device(by_lock ? "by lock" : "by check");
        const std::set<std::string> ids = line_ids(vault->log());
        const std::string database = vault->database_path();
        std::string damaged = read_bytes(database);
        damaged.back() ^= 1;
        write_bytes(database, damaged);
        failing_rename_target = database;  // the write back fails once
        EXPECT_EQ(vault->add_entry(fields("own one")), VaultEditResult::save_failed);
        EXPECT_FALSE(fs::exists(database));
        if (by_lock) {
            EXPECT_TRUE(vault->lock().locked);
        } else {
            EXPECT_EQ(vault->reload_if_changed(), DatabaseFileStatus::merged);
        }
        expect_file_holds(database, test_key(), ids, by_lock ? "by lock" : "by check");
    }
}

TEST_F(DamagedFileExitsTest, MergeResultsOfTheFileAndTheClock) {
    std::unique_ptr<Vault> vault = device("device");
    const std::string database = vault->database_path();
    const std::string own_package = package_of(database);
    const auto merge_own = [&] {
        return vault->merge_package(own_package, nullptr, Replacement::optional, kOnlineCopyOrigin, false).code;
    };
    const std::string file = read_bytes(database);

    // The file re-encrypted elsewhere under another salt.
    tamrel_data::Database other;
    other.save(tamrel_storage::WriteTarget(database), new_key());
    EXPECT_EQ(merge_own(), MergeCode::file_other_salt);
    // A file that is no container at all is not set aside.
    write_bytes(database, "not a container");
    EXPECT_EQ(merge_own(), MergeCode::unavailable);
    EXPECT_EQ(vault->take_damaged_copy_path(), std::nullopt);
    EXPECT_EQ(read_bytes(database), "not a container");
    // A file that needs a new log line while the clock is before 2021.
    tamrel_data::Database orphan;
    orphan.entries.emplace("orphan", tamrel_data::DataEntry{"orphan", {}, 0});
    orphan.save(tamrel_storage::WriteTarget(database), test_key());
    set_clock_before_2021();
    EXPECT_EQ(merge_own(), MergeCode::clock_wrong);
    // A package that needs a new log line while the clock is before 2021.
    write_bytes(database, file);
    orphan.save(tamrel_storage::WriteTarget(path("orphan.db")), test_key());
    EXPECT_EQ(
        vault->merge_package(package_of(path("orphan.db")), nullptr, Replacement::optional, kOnlineCopyOrigin, false)
            .code,
        MergeCode::clock_wrong);
    wall_clock_offset_seconds = 0;
    EXPECT_EQ(read_bytes(database), file);
    EXPECT_NE(vault->find_entry("own one"), nullptr);

    EXPECT_TRUE(vault->lock().locked);
    EXPECT_EQ(merge_own(), MergeCode::unavailable);
}

// The passphrase change process merges a copy made under the old passphrase with the old key:
// the lines this device lacks are held, nothing of them is merged, and the file keeps the
// vault's key.
TEST_F(DamagedFileExitsTest, TheProcessMergeHoldsTheOldCopysLines) {
    std::unique_ptr<Vault> vault = device("device");
    ASSERT_EQ(vault->install_new_key(new_key(), KeyReplacement{}), KeyResult::installed);
    EXPECT_EQ(vault->merge_package(old_side_package_, nullptr, Replacement::optional, kOnlineCopyOrigin, false).code,
              MergeCode::retired_passphrase);
    EXPECT_EQ(vault->merge_package_for_process(replaced_package_, &new_key(), kOnlineCopyOrigin).code,
              MergeCode::wrong_key);  // not a retired salt

    const MergeResult result = vault->merge_package_for_process(old_side_package_, &test_key(), kOnlineCopyOrigin);
    EXPECT_EQ(result.code, MergeCode::done);
    EXPECT_TRUE(result.local_changes);  // the own lines are not in the old copy
    EXPECT_EQ(vault->find_entry("old side"), nullptr);
    const std::vector<HeldChange>& held = vault->held_changes();
    ASSERT_EQ(held.size(), 1U);
    EXPECT_EQ(held[0].title, "old side");
    EXPECT_EQ(held[0].origin, std::string(kOnlineCopyOrigin) + kUnderReplacedPassphrase);
    EXPECT_TRUE(vault->key_matches(new_key()));
    EXPECT_EQ(tamrel_storage::read_database_salt(vault->database_path()), new_key().salt);
}

}  // namespace
}  // namespace tamrelsafe::testing
