// Entries and passkeys marked as leaked by a compromising passphrase change, and the
// rollover records the user writes for them.

#include "vault/leaks.hpp"

#include "change_records.hpp"
#include "retired_keys.hpp"
#include "passkey/passkey.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

// The passkey's credential id. A 65-byte string of the same character stands for an id that
// matches no stored passkey.
const std::string kCredentialId(20, '\x33');
// One label is used as the passkey's label, the compromise's, the retired key's, and the one given
// when leak state changes.
constexpr const char* kLabel = "Laptop";

class LeaksTest : public VaultTest {
protected:
    // A database whose last passphrase change treated it as compromised: the compromise
    // marks the entries "a" and "b" and one passkey; "c" came later.
    void SetUp() override {
        // The compromise names "a", "b" and the passkey entry. It is recorded before "c" is added,
        // so "c" is not marked.
        tamrel_data::Database database;
        for (const char* name : {"a", "b"}) {
            tamrel_data::DataEntry entry;
            entry.name = name;
            entry.properties[kPasswordProperty] = "old";
            database.add_entry(entry);
        }
        tamrel_passkey::Passkey passkey =
            tamrel_passkey::create_passkey("example.org", "Example", "user-handle", "me", "Me",
                                           tamrelsafe::SecretBytes(std::string(32, '\x01')), kLabel, time_point_now());
        // The id is overwritten so the tests can address this passkey by kCredentialId.
        passkey.id = kCredentialId;
        const std::optional<tamrel_data::DataEntry> passkey_entry = tamrel_passkey::to_entry(passkey);
        ASSERT_TRUE(passkey_entry.has_value());
        passkey_name_ = passkey_entry->name;
        database.add_entry(*passkey_entry);

        const tamrel_passphrase::Compromise compromise =
            tamrel_passphrase::new_compromise("Lost phone", kLabel, {"a", "b", passkey_name_}, time_point_now());
        tamrel_enc::Key old_key = test_key();
        // The old key gets a salt different from the current one. The retired key built from it
        // links to the compromise by its id.
        old_key.salt = std::string(16, '\x01');
        tamrel_passphrase::add_retired_key(
            database, tamrel_passphrase::make_retired_key(old_key, test_key().salt, kLabel, time_point_now(),
                                                          compromise.id, nullptr));
        tamrel_passphrase::add_compromise(database, compromise);
        tamrel_data::DataEntry later;
        later.name = "c";
        database.add_entry(later);
        write_database(database);
        // The file is written directly, then opened under test_key, so the vault reads the
        // compromise from its own file.
        vault_.adopt(open_vault_with_key(database_path_, test_key()));
        ASSERT_TRUE(vault_.is_open());
    }

    bool rolled_over(const std::string& name) const { return vault_.leaked_entries().at(name).rolled_over; }

    Vault vault_{database_path_};
    std::string passkey_name_;
};

// Only the plain entries "a" and "b" are listed. The passkey appears only in leaked_passkeys, and
// "c" is unmarked, so setting its state finds no entry. Leak state can be toggled both ways, set
// through an update, and is gone after a lock.
TEST_F(LeaksTest, TheCompromiseMarksItsEntriesUntilRolledOver) {
    const auto leaked = vault_.leaked_entries();
    ASSERT_EQ(leaked.size(), 2u);
    EXPECT_FALSE(leaked.at("a").rolled_over);
    EXPECT_EQ(leaked.at("a").reason, "Lost phone");

    ASSERT_EQ(vault_.set_entry_leak_state("a", LeakState::rolled_over, kLabel), VaultEditResult::done);
    EXPECT_TRUE(rolled_over("a"));
    ASSERT_EQ(vault_.set_entry_leak_state("a", LeakState::leaked, kLabel), VaultEditResult::done);
    EXPECT_FALSE(rolled_over("a"));
    EXPECT_EQ(vault_.set_entry_leak_state("c", LeakState::rolled_over, kLabel), VaultEditResult::entry_missing);

    // Saving a change with "This entry is rolled over" ticked marks it in the same save.
    const EntryFields started = EntryFields::from_entry(*vault_.find_entry("b"));
    EntryFields edited = started;
    edited.password.assign("new");
    const std::string label = kLabel;
    // Passing a label pointer is what ticks the rolled-over box, and the update marks the entry in
    // the same save.
    ASSERT_EQ(vault_.update_entry(edited, started, &label), VaultEditResult::done);
    EXPECT_TRUE(rolled_over("b"));
    // Unchanged fields with the box ticked still mark a leaked entry rolled over.
    const EntryFields a = EntryFields::from_entry(*vault_.find_entry("a"));
    ASSERT_EQ(vault_.update_entry(a, a, &label), VaultEditResult::done);
    EXPECT_TRUE(rolled_over("a"));

    EXPECT_TRUE(vault_.lock().locked);
    // Locked, the vault reports no leaks, and edits to the passkey entry find nothing.
    EXPECT_TRUE(vault_.leaked_entries().empty());
    EXPECT_EQ(vault_.set_entry_leak_state(passkey_name_, LeakState::rolled_over, kLabel),
              VaultEditResult::entry_missing);
}

// Marking a leaked passkey rolled over removes its entry, as the final remove line shows. It stays
// listed as not stored, with its data taken from the log, and a second call finds nothing to mark.
TEST_F(LeaksTest, ALeakedPasskeyStaysListedUntilDeletedAtTheWebsite) {
    auto passkeys = vault_.leaked_passkeys();
    ASSERT_EQ(passkeys.size(), 1u);
    EXPECT_TRUE(passkeys.at(passkey_name_).stored);
    EXPECT_EQ(passkeys.at(passkey_name_).passkey.rp, "example.org");
    EXPECT_EQ(vault_.set_entry_leak_state(passkey_name_, LeakState::rolled_over, kLabel),
              VaultEditResult::entry_missing);
    EXPECT_EQ(vault_.set_passkey_leak_state(std::string(65, '\x33'), kLabel), VaultEditResult::entry_missing);

    ASSERT_EQ(vault_.set_passkey_leak_state(kCredentialId, kLabel), VaultEditResult::done);
    EXPECT_EQ(vault_.log().back().action(), tamrel_data::Action::remove);
    passkeys = vault_.leaked_passkeys();
    ASSERT_EQ(passkeys.size(), 1u);
    EXPECT_FALSE(passkeys.at(passkey_name_).stored);
    EXPECT_TRUE(passkeys.at(passkey_name_).mark.rolled_over);
    EXPECT_EQ(passkeys.at(passkey_name_).passkey.rp, "example.org");  // from its last record in the log
    EXPECT_EQ(vault_.set_passkey_leak_state(kCredentialId, kLabel), VaultEditResult::entry_missing);
}

TEST(LeakNotice, ShownUntilEverythingIsRolledOverAndDismissed) {
    // Every mark names the compromise "c1". The cases differ only in rolled_over and in which
    // compromise was dismissed.
    const auto mark = [](bool rolled_over) {
        tamrel_passphrase::LeakMark leak;
        leak.compromise = "c1";
        leak.at = "2026-11-08T12:00:00.000000Z";
        leak.rolled_over = rolled_over;
        return leak;
    };
    LeakedPasskey deleted;
    deleted.mark = mark(true);
    const std::map<std::string, LeakedPasskey> passkeys{{"TamrelSafe passkey 01", deleted}};
    struct Case {
        const char* what;
        std::map<std::string, tamrel_passphrase::LeakMark> entries;
        std::map<std::string, LeakedPasskey> passkeys;
        const char* dismissed;
        bool all_rolled_over;
        bool show;
    };
    // The notice is hidden only when every entry is rolled over and "c1" itself was dismissed.
    // Dismissing "c0" does not count, and one entry not rolled over shows the notice even though
    // it was dismissed.
    const Case cases[] = {
        {"nothing marked", {}, {}, "", true, false},
        {"all rolled over and dismissed",
         {{"a", mark(true)}, {"b", mark(true)}, {"c", mark(true)}},
         passkeys,
         "c1",
         true,
         false},
        {"all rolled over, another dismissed", {{"a", mark(true)}}, passkeys, "c0", true, true},
        {"one left, dismissed",
         {{"a", mark(true)}, {"b", mark(false)}, {"c", mark(true)}},
         passkeys,
         "c1",
         false,
         true},
    };
    for (const Case& test : cases) {
        const LeakNotice notice = leaked_passkey_summary(test.entries, test.passkeys, test.dismissed);
        EXPECT_EQ(notice.all_rolled_over, test.all_rolled_over) << test.what;
        EXPECT_EQ(notice.show, test.show) << test.what;
        // passkeys_leaked is the size of the passkey map as given, whether or not those passkeys
        // are rolled over.
        EXPECT_EQ(notice.passkeys_leaked, static_cast<int>(test.passkeys.size())) << test.what;
    }
}

}  // namespace
}  // namespace tamrelsafe::testing
