// Package merges across a passphrase change between two devices that share only files: held
// own lines, leak marks, accepting and discarding held changes, refused copies with wrong
// times, and holds that fail.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "../support/marked_frees_allocator.hpp"
#include "container.hpp"
#include "passkey/passkey.hpp"
#include "passkey/passkey_store.hpp"
#include "vault/state_files.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

constexpr const char* kDeviceA = "Laptop";

// Device A in the fixture's folder, device B in a folder of its own; both start from one file.
class TwoDevicesTest : public VaultTest {
protected:
    void SetUp() override {
        tamrel_data::Database database;
        tamrel_data::DataEntry shared;
        shared.name = "shared";
        shared.properties[kPasswordProperty] = "old";
        database.add_entry(shared);
        write_database(database);
        std::filesystem::create_directories(folder_ / "b");
        std::filesystem::copy_file(database_path_, path_b_);
        a_.adopt(open_vault_with_key(database_path_, test_key()));
        b_.adopt(open_vault_with_key(path_b_, test_key()));
        ASSERT_TRUE(a_.is_open() && b_.is_open());
    }

    // A replaces its passphrase as compromised; B, still under the old one, adds "b-own".
    void replace_on_a_and_write_on_b() {
        KeyReplacement replacement;
        replacement.by = kDeviceA;
        replacement.compromise_reason = "The passphrase was changed";
        ASSERT_EQ(a_.install_new_key(new_key(), replacement), KeyResult::installed);
        ASSERT_EQ(b_.add_entry(fields("b-own", "me", "typed on b")), VaultEditResult::done);
        ASSERT_EQ(b_.add_entry(fields("b-two")), VaultEditResult::done);
    }

    MergeResult merge_a_into_b() {
        return b_.merge_package(package_of(database_path_), &new_key(), Replacement::optional, kOnlineCopyOrigin,
                                false);
    }

    std::string path_b_ = (folder_ / "b" / "safe.db").string();
    Vault a_{database_path_};
    Vault b_{path_b_};
};

TEST_F(TwoDevicesTest, ANewPassphraseIsAdoptedAndOwnLinesWaitForReview) {
    replace_on_a_and_write_on_b();
    ASSERT_EQ(b_.save_process(ProcessRecord{kProcessKindChangePassphrase}), true);

    const MergeResult result = merge_a_into_b();
    EXPECT_EQ(result.code, MergeCode::done);
    EXPECT_FALSE(result.local_changes);  // B's own lines are held, not merged
    EXPECT_TRUE(b_.key_matches(new_key()));
    EXPECT_EQ(b_.retired_salts(), std::set<std::string>{test_key().salt});
    // The database file and every state file moved to the new key; no companion is left.
    EXPECT_EQ(tamrel_storage::read_database_salt(path_b_), new_key().salt);
    EXPECT_TRUE(b_.process_record().has_value());
    for (const std::string& path : b_.sidecar_paths()) {
        EXPECT_FALSE(std::filesystem::exists(sidecar_path(path, kNewCompanionSuffix))) << path;
    }
    // Not merged yet: held, with the origin and the effect.
    EXPECT_EQ(b_.find_entry("b-own"), nullptr);
    const std::vector<HeldChange>& held = b_.held_changes();
    ASSERT_EQ(held.size(), 2U);
    EXPECT_EQ(held[0].title, "b-own");
    EXPECT_EQ(held[0].action, "ADD");
    EXPECT_EQ(held[0].origin, kOwnLinesBeforeNewPassphrase);
    EXPECT_EQ(held_change_effect_text(held[0]), "Accepting it adds the entry: notes, password, username.");
    // The compromise that A wrote marks the entry both devices had.
    EXPECT_EQ(b_.leaked_entries().count("shared"), 1U);
    EXPECT_EQ(b_.leaked_entries().count("b-own"), 0U);

    // One by one: accept the first, discard the second; each leaves the list.
    const std::string first = held[0].id;
    const std::string second = held[1].id;
    EXPECT_EQ(b_.accept_held(first, "B"), VaultEditResult::done);
    ASSERT_NE(b_.find_entry("b-own"), nullptr);
    EXPECT_EQ(b_.find_entry("b-own")->properties.at(kPasswordProperty), "typed on b");
    ASSERT_EQ(b_.held_changes().size(), 1U);
    EXPECT_EQ(b_.held_changes()[0].id, second);
    EXPECT_EQ(b_.discard_held(first), VaultEditResult::entry_missing);  // no longer held
    EXPECT_EQ(b_.discard_held(second), VaultEditResult::done);
    EXPECT_TRUE(b_.held_changes().empty());
    EXPECT_EQ(b_.accept_held("", "B"), VaultEditResult::entry_missing);

    // A discarded line is never held again.
    std::vector<tamrel_data::LogLine> again;
    for (const tamrel_data::LogLine& line : b_.log()) {
        if (line.entry_name() == "b-own") {
            again.push_back(line);
        }
    }
    tamrel_data::Database empty;
    EXPECT_EQ(b_.hold_lines(again, "x", empty, ""), HoldResult::held);
    EXPECT_TRUE(b_.held_changes().empty());  // b-own is in the database, b-two was discarded
}

// A passkey that B made under the old passphrase after A's compromising change is held; once
// accepted it is stored and listed as leaked (made under a replaced passphrase), not rolled over.
// The vault knows its last save by its seal mark, which a package of the same sealing shares:
// merges that write nothing keep it, a merge that writes gives the new one, and a file changed
// behind the vault's back has none.
// An adoption of the package's key stopped once the state files were written beside the current
// ones under the new key, before the database: the device file named that key first, and the next
// unlock with the old passphrase removes those files as the adoption's own, telling nothing.
TEST_F(TwoDevicesTest, AnAdoptionStoppedBeforeTheDatabaseWriteLeavesNothingAtTheNextUnlock) {
    replace_on_a_and_write_on_b();
    SyncAccount account;
    account.email = "b@example.org";
    account.token.assign("token-1234");
    ASSERT_TRUE(b_.save_sync_account(account));
    ASSERT_TRUE(b_.log_event("before", "database"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Vault::after_new_files_written = [] { ::raise(SIGKILL); };
        (void)merge_a_into_b();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::vector<std::string> companions = b_.sidecar_paths();
    companions.push_back(sidecar_path(path_b_, kLanLogSuffix));
    for (std::string& path : companions) path += kNewCompanionSuffix;
    ASSERT_TRUE(std::filesystem::exists(companions.back())) << "the log's companion is written last";

    EXPECT_TRUE(b_.lock().locked);
    b_.adopt(open_vault_with_key(path_b_, test_key()));
    ASSERT_TRUE(b_.is_open());
    for (const std::string& path : companions) {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
    }
    EXPECT_TRUE(b_.take_set_aside_files().empty());
    ASSERT_TRUE(b_.sync_account().has_value());
    EXPECT_EQ(b_.sync_account()->email, "b@example.org");
    EXPECT_NE(b_.find_entry("b-own"), nullptr);
    EXPECT_EQ(merge_a_into_b().code, MergeCode::done) << "the adoption goes through again";
    EXPECT_TRUE(b_.key_matches(new_key()));
    EXPECT_TRUE(b_.take_set_aside_files().empty());
}

TEST_F(TwoDevicesTest, TheLastSaveMarkFollowsTheDatabaseFile) {
    const std::string original = package_of(database_path_);
    const auto package_mark = [this] {
        return tamrel_storage::seal_mark(tamrel_storage::kPackageMagic, package_of(database_path_));
    };
    EXPECT_EQ(a_.last_save_mark(), package_mark()) << "as opened";
    ASSERT_EQ(b_.add_entry(fields("b-own")), VaultEditResult::done);
    const std::string from_b = package_of(path_b_);
    const auto merge = [this](const std::string& package) {
        return a_.merge_package(package, nullptr, Replacement::optional, kOnlineCopyOrigin, false);
    };
    ASSERT_EQ(merge(from_b), (MergeResult{MergeCode::done, false}));
    const std::string written = a_.last_save_mark();
    EXPECT_EQ(written, package_mark()) << "the merge wrote the file";
    const struct {
        const char* name;
        std::string package;
        bool local_changes;
    } nothing_written[] = {
        {"its own file", package_of(database_path_), false},
        {"a copy merged before", from_b, false},
        {"an older copy", original, true},
    };
    for (const auto& c : nothing_written) {
        EXPECT_EQ(merge(c.package), (MergeResult{MergeCode::done, c.local_changes})) << c.name;
        EXPECT_EQ(a_.last_save_mark(), written) << c.name;
    }
    std::filesystem::copy_file(path_b_, database_path_, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(a_.last_save_mark(), "");
}

TEST_F(TwoDevicesTest, AHeldPasskeyIsAcceptedAsLeaked) {
    replace_on_a_and_write_on_b();
    tamrel_passkey::Passkey passkey =
        tamrel_passkey::create_passkey("example.org", "Example", "user-handle", "me", "Me",
                                       tamrelsafe::SecretBytes(std::string(32, '\x01')), "B", time_point_now());
    passkey.id = std::string(20, '\x33');
    const std::optional<tamrel_data::DataEntry> entry = tamrel_passkey::to_entry(passkey);
    ASSERT_TRUE(entry.has_value());
    ASSERT_EQ(b_.store_entries({*entry}, {}), VaultEditResult::done);
    ASSERT_EQ(merge_a_into_b().code, MergeCode::done);
    EXPECT_TRUE(b_.leaked_passkeys().empty());

    const auto held = std::find_if(b_.held_changes().begin(), b_.held_changes().end(), [](const HeldChange& change) {
        return change.changed == std::vector<std::string>{"passkey"};
    });
    ASSERT_NE(held, b_.held_changes().end());
    EXPECT_EQ(held->title, tamrel_passkey::passkey_title(*entry));
    ASSERT_EQ(b_.accept_held(held->id, "B"), VaultEditResult::done);
    const std::map<std::string, LeakedPasskey> leaked = b_.leaked_passkeys();
    ASSERT_EQ(leaked.size(), 1U);
    EXPECT_TRUE(leaked.begin()->second.stored);
    EXPECT_FALSE(leaked.begin()->second.mark.rolled_over);
    EXPECT_TRUE(leaked.begin()->second.mark.from_rollover);
    EXPECT_EQ(leaked.begin()->second.passkey.rp, "example.org");
}

TEST_F(TwoDevicesTest, AllHeldChangesAreAcceptedOrDiscardedAtOnce) {
    replace_on_a_and_write_on_b();
    ASSERT_EQ(merge_a_into_b().code, MergeCode::done);
    ASSERT_EQ(b_.held_changes().size(), 2U);
    EXPECT_EQ(b_.accept_held("", "B"), VaultEditResult::done);
    EXPECT_NE(b_.find_entry("b-own"), nullptr);
    EXPECT_NE(b_.find_entry("b-two"), nullptr);
    EXPECT_TRUE(b_.held_changes().empty());

    // Discard all: a fresh hold of two lines, then one call.
    std::vector<tamrel_data::LogLine> lines(2);
    lines[0] = tamrel_data::LogLine("", tamrel_data::Action::add, "x", tamrel_data::DataEntry{"x", {}, 0});
    lines[1] = tamrel_data::LogLine("", tamrel_data::Action::add, "y", tamrel_data::DataEntry{"y", {}, 0});
    ASSERT_EQ(b_.hold_lines(lines, "o", tamrel_data::Database(), ""), HoldResult::held);
    ASSERT_EQ(b_.held_changes().size(), 2U);
    EXPECT_EQ(b_.discard_held(""), VaultEditResult::done);
    EXPECT_TRUE(b_.held_changes().empty());
    EXPECT_EQ(b_.discard_held(""), VaultEditResult::entry_missing);
}

// Held lines carry another device's names and passwords: holding them, listing them, and
// discarding or accepting them frees no copy of either unwiped.
TEST_F(TwoDevicesTest, HeldSecretsAreNeverFreedUnwiped) {
    std::vector<tamrel_data::LogLine> lines;
    for (const char* name : {"first", "second", "third"}) {
        const std::string entry_name = std::string(name) + " entry of " + marked_frees::kMarker;
        const std::string password = std::string("password of ") + marked_frees::kMarker + " for " + name;
        lines.emplace_back("", tamrel_data::Action::add, entry_name,
                           tamrel_data::DataEntry{entry_name, {{kPasswordProperty, password}}, 0});
    }
    std::string first_id;
    const struct {
        const char* what;
        std::function<void()> step;
    } steps[] = {
        {"holding them",
         [&] { ASSERT_EQ(b_.hold_lines(lines, "the other device", tamrel_data::Database(), ""), HoldResult::held); }},
        {"listing them",
         [&] {
             ASSERT_EQ(b_.held_changes().size(), 3U);
             first_id = b_.held_changes()[0].id;
         }},
        {"discarding one", [&] { EXPECT_EQ(b_.discard_held(first_id), VaultEditResult::done); }},
        {"listing the rest", [&] { EXPECT_EQ(b_.held_changes().size(), 2U); }},
        {"accepting the rest", [&] { EXPECT_EQ(b_.accept_held("", "B"), VaultEditResult::done); }},
        {"listing none", [&] { EXPECT_TRUE(b_.held_changes().empty()); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(marked_frees::marked_blocks_freed_by(step.step), 0);
    }
    EXPECT_EQ(b_.entry_names().size(), 3U) << "shared and the two accepted";
}

TEST_F(TwoDevicesTest, TheTypedCurrentPassphraseOrAMissingReplacementRefusesTheMerge) {
    replace_on_a_and_write_on_b();
    const std::string package = package_of(database_path_);
    struct Case {
        const char* name;
        const tamrel_enc::Key* key;
        Replacement replacement;
        bool typed_is_current;
        MergeCode code;
    };
    const Case cases[] = {
        {"no key, other salt", nullptr, Replacement::optional, false, MergeCode::other_passphrase},
        {"typed is current", &new_key(), Replacement::optional, true, MergeCode::typed_is_current},
        {"wrong key of the vault's salt", &other_key(), Replacement::optional, false, MergeCode::wrong_key},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(b_.merge_package(package, test.key, test.replacement, kOnlineCopyOrigin, test.typed_is_current),
                  MergeResult{test.code})
            << test.name;
        EXPECT_TRUE(b_.key_matches(test_key())) << test.name;
    }
    EXPECT_EQ(b_.merge_package(read_bytes(database_path_), nullptr, Replacement::optional, kOnlineCopyOrigin, false),
              MergeResult{MergeCode::damaged});  // a database file is no package

    // B's package under the old key offered to A: its salt is retired there.
    EXPECT_EQ(a_.merge_package(package_of(path_b_), nullptr, Replacement::optional, kOnlineCopyOrigin, false),
              MergeResult{MergeCode::retired_passphrase});
    // From a local network session that requires a replacement, A's old copy of B is refused.
    Vault c((folder_ / "c.db").string());
    std::filesystem::copy_file(path_b_, folder_ / "c.db");
    c.adopt(open_vault_with_key((folder_ / "c.db").string(), test_key()));
    tamrel_data::Database unrelated;
    unrelated.save(tamrel_storage::WriteTarget((folder_ / "d.db").string()), new_key());
    EXPECT_EQ(c.merge_package(package_of((folder_ / "d.db").string()), &new_key(), Replacement::required,
                              kLanDeviceOrigin, false),
              MergeResult{MergeCode::not_a_replacement});
}

// A hold that cannot take every own line fails the merge, and B keeps its lines and key.
TEST_F(TwoDevicesTest, AFailedHoldFailsTheMergeAndKeepsOwnLines) {
    struct Case {
        const char* name;
        void (*break_hold)(Vault& vault);
        MergeCode code;
    };
    const Case cases[] = {
        {"limit reached", fill_review, MergeCode::review_full},
        {"write error",
         [](Vault& vault) {
             const std::filesystem::path review = sidecar_path(vault.database_path(), kReviewSuffix);
             std::filesystem::create_directories(review / "in");
         },
         MergeCode::write_failed},
    };
    replace_on_a_and_write_on_b();
    for (const Case& test : cases) {
        std::filesystem::remove_all(sidecar_path(path_b_, kReviewSuffix));
        test.break_hold(b_);
        const MergeResult result = merge_a_into_b();
        EXPECT_EQ(result.code, test.code) << test.name;
        EXPECT_TRUE(b_.key_matches(test_key())) << test.name;
        EXPECT_EQ(tamrel_storage::read_database_salt(path_b_), test_key().salt) << test.name;
        EXPECT_NE(b_.find_entry("b-own"), nullptr) << test.name;
        Vault reopened(path_b_);
        reopened.adopt(open_vault_with_key(path_b_, test_key()));
        EXPECT_NE(reopened.find_entry("b-own"), nullptr) << test.name;
        for (const std::string& path : b_.sidecar_paths()) {
            EXPECT_FALSE(std::filesystem::exists(sidecar_path(path, kNewCompanionSuffix))) << path;
        }
    }
}

class WrongTimesTest : public VaultTest {};

TEST_F(WrongTimesTest, APackageWithFutureTimesIsRefusedUntilDated) {
    Vault vault(database_path_);
    open_fresh(vault);
    ASSERT_EQ(vault.add_entry(fields("mine")), VaultEditResult::done);

    // Another copy with a line dated an hour ahead.
    const std::string other_path = (folder_ / "other.db").string();
    tamrel_data::Database other;
    other.add_entry(tamrel_data::DataEntry{"ahead", {{kPasswordProperty, "p"}}, 0});
    other.log[0].time = time_now() + 3600LL * 1000000;
    other.save(tamrel_storage::WriteTarget(other_path), test_key());
    const std::string package = package_of(other_path);
    const std::string file_before = read_bytes(database_path_);

    EXPECT_EQ(vault.merge_package(package, nullptr, Replacement::optional, kOnlineCopyOrigin, false),
              MergeResult{MergeCode::wrong_times});
    EXPECT_EQ(read_bytes(database_path_), file_before);
    EXPECT_EQ(vault.find_entry("ahead"), nullptr);
    ASSERT_TRUE(vault.has_refused_sync());
    EXPECT_EQ(vault.refused_sync_generation(), 1);
    // The same refusal again raises nothing; another origin does.
    EXPECT_EQ(vault.merge_package(package, nullptr, Replacement::optional, kOnlineCopyOrigin, false),
              MergeResult{MergeCode::wrong_times});
    EXPECT_EQ(vault.refused_sync_generation(), 1);

    const RejectedChanges refused = vault.refused_sync_changes();
    EXPECT_EQ(refused.origin, kOnlineCopyOrigin);
    ASSERT_EQ(refused.changes.size(), 1U);
    EXPECT_EQ(refused.changes[0].title, "ahead");
    EXPECT_EQ(refused.changes[0].origin, kOnlineCopyOrigin);
    EXPECT_EQ(wrong_time_reason(refused.changes[0].reason),
              "it is dated more than 5 minutes ahead of this device's clock");

    // Entered times that are refused change nothing.
    EXPECT_EQ(vault
                  .date_rejected_changes(true, DatingMode::entered_time, refused.changes[0].id, 0,
                                         "2020-12-31T23:59:59.999999Z")
                  .code,
              DatingCode::time_refused);
    EXPECT_EQ(vault.date_rejected_changes(true, DatingMode::entered_time, "no such id", 0, "2022-01-01T00:00:00Z").code,
              DatingCode::nothing_to_date);
    // Dating the refused copy merges it.
    EXPECT_EQ(vault.date_rejected_changes(true, DatingMode::after_latest, "", 0, "").code, DatingCode::all_dated);
    EXPECT_FALSE(vault.has_refused_sync());
    ASSERT_NE(vault.find_entry("ahead"), nullptr);
    Vault reopened(database_path_);
    reopened.adopt(open_vault_with_key(database_path_, test_key()));
    EXPECT_NE(reopened.find_entry("ahead"), nullptr);
    EXPECT_FALSE(reopened.has_wrong_time_changes());

    EXPECT_EQ(wrong_time_reason(static_cast<tamrel_data::RejectedLine::Reason>(3)), "its time is wrong");
    EXPECT_TRUE(Vault(database_path_).refused_sync_changes().checked_at.empty());
}

TEST_F(WrongTimesTest, TheOpenDatabasesOwnLinesAreDated) {
    tamrel_data::Database database;
    database.add_entry(tamrel_data::DataEntry{"old", {}, 0});
    database.log[0].time = 1000;  // 1970
    write_database(database);
    Vault vault(database_path_);
    vault.adopt(open_vault_with_key(database_path_, test_key()));
    ASSERT_TRUE(vault.has_wrong_time_changes());
    const RejectedChanges changes = vault.rejected_changes();
    ASSERT_EQ(changes.changes.size(), 1U);
    EXPECT_EQ(changes.changes[0].origin, kThisDatabaseOrigin);
    EXPECT_EQ(changes.changes[0].reason, tamrel_data::RejectedLine::Reason::before_2021);
    EXPECT_EQ(vault.date_rejected_changes(false, DatingMode::entered_time, changes.changes[0].id, 0, "not a time").code,
              DatingCode::time_refused);
    EXPECT_EQ(
        vault.date_rejected_changes(false, DatingMode::entered_time, changes.changes[0].id, 0, "2022-05-01T10:00:00Z")
            .code,
        DatingCode::all_dated);
    EXPECT_FALSE(vault.has_wrong_time_changes());
    EXPECT_EQ(vault.date_rejected_changes(false, DatingMode::in_2021, "", 0, "").code, DatingCode::nothing_to_date);
}

}  // namespace
}  // namespace tamrelsafe::testing

namespace tamrelsafe::testing {
namespace {

using ReviewFileTest = VaultTest;

// A line of an unknown action (the core's own error family) is skipped like any line that
// does not read; a salt that is no hex reads as empty; the effect names the domain.
TEST_F(ReviewFileTest, LinesThatDoNotReadAreSkippedAndTheRestIsListed) {
    Vault vault(database_path_);
    open_fresh(vault);
    const tamrel_data::LogLine line("", tamrel_data::Action::add, "site",
                                    tamrel_data::DataEntry{"site", {{"domain", "example.org"}, {"password", "p"}}, 0});
    const std::string good = line.to_json().dump();
    std::string bad = good;
    bad.replace(bad.find("\"ADD\""), 5, "\"BOGUS\"");
    std::string review = R"({"discarded": [], "held": [{"line": )" + bad + R"(, "origin": "o"}, {"line": )" + good +
                         R"(, "origin": "o", "held at": "h", "salt": "xyz"}]})";
    ASSERT_TRUE(write_sidecar(sidecar_path(database_path_, kReviewSuffix), review, test_key()));
    const std::vector<HeldChange>& held = vault.held_changes();
    ASSERT_EQ(held.size(), 1U);
    EXPECT_EQ(held[0].title, "site");
    EXPECT_TRUE(held[0].decides);
    EXPECT_EQ(held_change_effect_text(held[0]),
              "Accepting it adds the entry: domain, password. Its domain would be example.org, where autofill "
              "offers the entry.");
    EXPECT_EQ(held_change_effect_text(HeldChange{"", "", "REMOVE", "", "", "", true, {}, ""}),
              "Accepting it deletes the entry.");
    EXPECT_EQ(held_change_effect_text(HeldChange{"", "", "UPDATE", "", "", "", false, {"password"}, ""}),
              "Accepting it changes nothing now: a later change of the entry decides it.");
    EXPECT_EQ(Vault(database_path_).accept_held("", "B"), VaultEditResult::locked_or_unreadable);
}

}  // namespace
}  // namespace tamrelsafe::testing
