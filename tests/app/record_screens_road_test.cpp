// The screens of the database's records as a user reaches them, in the real program under
// Xvfb: the states of an entry and their old passwords; removing a passkey and marking a
// leaked one as deleted at its website, kept after a restart; held changes accepted and
// discarded one by one and all at once; changes with wrong times dated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../vault/vault_test_support.hpp"
#include "app/app.hpp"
#include "app/passkeys_screen.hpp"
#include "passkey/passkey.hpp"
#include "passkey_records.hpp"
#include "program_driver.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {
namespace {

// The title bands' digests are taken across the content column of the 800 x 600 window at the
// test server's 96 dpi.
constexpr int kBandLeft = 90;
constexpr int kBandRight = 710;
constexpr std::uint64_t kCurrentTitleDigest = 9766222071115910618u;
constexpr std::uint64_t kPasswordChangedDigest = 10878512211454751271u;
constexpr std::uint64_t kCreatedDigest = 7619992208921223653u;
constexpr std::int64_t kHourMicroseconds = 3600LL * 1000000;

class RecordScreensRoad : public testing::ProgramDriver {
protected:
    // A vault on the database file, opened with the cheap test key.
    void open(Vault& vault) const {
        vault.adopt(open_vault_with_key(database_, testing::test_key()));
        ASSERT_TRUE(vault.is_open());
    }
    void write(const tamrel_data::Database& database) const {
        database.save(tamrel_storage::WriteTarget(database_), testing::test_key());
    }
    // The open database's lines of wrong times, as the file now holds them.
    std::size_t wrong_time_count() const {
        Vault vault(database_);
        open(vault);
        return vault.rejected_changes().changes.size();
    }
};

const std::string kLeakedId(16, '\x11');
const std::string kPlainId(16, '\x22');
const std::string kGoneId(16, '\x33');

TEST_F(RecordScreensRoad, PasskeysRemovedAndDeletedAtTheWebsite) {
    {
        // Two passkeys from before a passphrase change that treated the database as
        // compromised, so both count as leaked; another device has removed one of them since.
        tamrel_data::Database database;
        database.add_entry(testing::passkey_entry(kLeakedId, "leaked.example", "jane"));
        database.add_entry(testing::passkey_entry(kGoneId, "gone.example", "jim"));
        testing::mark_compromised(database);
        write(database);
        Vault vault(database_);
        ASSERT_NO_FATAL_FAILURE(open(vault));
        ASSERT_EQ(vault.remove_passkey(kGoneId), VaultEditResult::done);
        // One made after the change: not leaked.
        ASSERT_EQ(vault.store_entries({testing::passkey_entry(kPlainId, "plain.example", "joe")}, {}),
                  VaultEditResult::done);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(unlock(testing::kPassphrase));
    click_item("##menu");
    click_item("##passkeys");
    EXPECT_EQ(state()["route"], "18");
    click_item("Remove...", 1);
    click_item("Remove passkey");
    EXPECT_EQ(state()["notice"], "The passkey is removed.");
    // The leaked one: "Deleted at the website...", then its confirmation.
    click_item("Deleted at the website...", 0);
    click_item("Deleted at the website");
    EXPECT_EQ(state()["notice"], "TamrelSafe no longer lists the passkey as leaked, and synchronizes this.");
    EXPECT_EQ(quit(), 0);

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(unlock(testing::kPassphrase));
    click_item("##menu");
    click_item("##passkeys");
    EXPECT_EQ(state()["route"], "18");
    // After the restart only the gone passkey is left to list; it offers only the mark.
    click_item("Deleted at the website...");
    click_item("Deleted at the website");
    EXPECT_EQ(state()["notice"], "TamrelSafe no longer lists the passkey as leaked, and synchronizes this.");
    EXPECT_EQ(quit(), 0);

    Vault vault(database_);
    ASSERT_NO_FATAL_FAILURE(open(vault));
    EXPECT_TRUE(stored_passkeys(vault.log()).empty());
    const std::map<std::string, LeakedPasskey> leaked = vault.leaked_passkeys();
    ASSERT_EQ(leaked.size(), 2u);
    for (const auto& [name, passkey] : leaked) {
        EXPECT_TRUE(passkey.mark.rolled_over) << passkey.passkey.rp << " is no longer listed as leaked";
        EXPECT_FALSE(passkey.stored) << passkey.passkey.rp;
    }
}

// FNV-1a of the pixels of a band across the content column: a card's title band.
std::uint64_t band_digest(const testing::RgbImage& image, int top, int bottom) {
    std::uint64_t hash = 0xcbf29ce484222325;
    for (int y = top; y < bottom; ++y) {
        for (int x = kBandLeft; x < kBandRight; ++x) {
            hash = (hash ^ image.pixels[static_cast<std::size_t>(y * image.width + x)]) * 0x100000001b3;
        }
    }
    return hash;
}

TEST_F(RecordScreensRoad, EntryHistoryListsEveryStateWithItsPassword) {
    write(tamrel_data::Database());
    {
        Vault vault(database_);
        ASSERT_NO_FATAL_FAILURE(open(vault));
        EntryFields fields;
        fields.name.assign("Bank");
        fields.username.assign("jane");
        fields.password.assign("first-pass");
        ASSERT_EQ(vault.add_entry(fields), VaultEditResult::done);
        const auto edit = [&vault](const auto& change) {
            const EntryFields loaded = EntryFields::from_entry(*vault.find_entry("Bank"));
            EntryFields edited = EntryFields::from_entry(*vault.find_entry("Bank"));
            change(edited);
            return vault.update_entry(edited, loaded, nullptr);
        };
        ASSERT_EQ(edit([](EntryFields& edited) { edited.password.assign("second-pass"); }), VaultEditResult::done);
        ASSERT_EQ(edit([](EntryFields& edited) { edited.domain.assign("bank.example"); }), VaultEditResult::done);
        ASSERT_EQ(edit([](EntryFields& edited) {
                      edited.username.assign("joe");
                      edited.notes.assign("new notes");
                  }),
                  VaultEditResult::done);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(unlock(testing::kPassphrase));
    click_item("##entry");
    click_item("History");
    std::map<std::string, std::string> shown = state();
    EXPECT_EQ(shown["route"], "11");
    EXPECT_EQ(shown["argument"], "Bank");

    // Three cards, newest first; the change of the domain alone makes none. The title bands
    // read "User name and notes changed (as it is now)", "Password changed" and "Created",
    // as drawn by this renderer and font (checked by eye when these digests were taken).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const testing::RgbImage image = screenshot();
    const std::uint64_t digests[] = {band_digest(image, 129, 155), band_digest(image, 261, 287),
                                     band_digest(image, 374, 400)};
    EXPECT_EQ(digests[0], kCurrentTitleDigest);
    EXPECT_EQ(digests[1], kPasswordChangedDigest);
    EXPECT_EQ(digests[2], kCreatedDigest);

    // Each card's Copy gives the password of its state.
    click_item("Copy", 2);
    EXPECT_EQ(clipboard(), "first-pass");
    click_item("Copy", 0);
    EXPECT_EQ(clipboard(), "second-pass");
    EXPECT_EQ(quit(), 0);
}

// Lines that arrived under a replaced passphrase, held by the vault as a merge holds them.
void hold(Vault& vault, const std::vector<std::pair<tamrel_data::Action, std::string>>& changes) {
    std::vector<tamrel_data::LogLine> lines;
    for (const auto& [action, name] : changes) {
        tamrel_data::DataEntry entry;
        entry.name = name;
        entry.properties[kUsernameProperty] = "held";
        entry.properties[kPasswordProperty] = "held-" + name;
        lines.emplace_back(std::string(), action, name, entry);
    }
    ASSERT_EQ(vault.hold_lines(lines, "the lost phone", tamrel_data::Database(), std::string(16, '\x01')),
              HoldResult::held);
}

TEST_F(RecordScreensRoad, HeldChangesAcceptedAndDiscarded) {
    write(tamrel_data::Database());
    {
        Vault vault(database_);
        ASSERT_NO_FATAL_FAILURE(open(vault));
        EntryFields fields;
        fields.name.assign("Bank");
        fields.password.assign("mine");
        ASSERT_EQ(vault.add_entry(fields), VaultEditResult::done);
        ASSERT_NO_FATAL_FAILURE(hold(vault, {{tamrel_data::Action::update, "Bank"},
                                             {tamrel_data::Action::add, "Shop"},
                                             {tamrel_data::Action::add, "Cafe"},
                                             {tamrel_data::Action::add, "Deli"}}));
        ASSERT_EQ(vault.held_changes().size(), 4u);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(unlock(testing::kPassphrase));
    click_item("Review them");
    EXPECT_EQ(state()["route"], "17");
    click_item("Accept", 0);
    std::map<std::string, std::string> shown = state();
    EXPECT_EQ(shown["route"], "17");
    EXPECT_EQ(shown["notice"], "The change is in your database. TamrelSafe synchronizes it.");
    click_item("Discard", 0);
    EXPECT_EQ(state()["route"], "17");
    // Accepting the rest closes the screen; its notice shows on the screen returned to.
    click_item("Accept all");
    shown = state();
    EXPECT_EQ(shown["route"], "4");
    EXPECT_EQ(shown["notice"], "The change is in your database. TamrelSafe synchronizes it.");
    EXPECT_EQ(quit(), 0);
    {
        Vault vault(database_);
        ASSERT_NO_FATAL_FAILURE(open(vault));
        EXPECT_TRUE(vault.held_changes().empty());
        EXPECT_EQ(property_or_empty(*vault.find_entry("Bank"), kPasswordProperty), "held-Bank");
        EXPECT_EQ(vault.find_entry("Shop"), nullptr);
        EXPECT_NE(vault.find_entry("Cafe"), nullptr);
        EXPECT_NE(vault.find_entry("Deli"), nullptr);
        ASSERT_NO_FATAL_FAILURE(hold(vault, {{tamrel_data::Action::add, "Shop"},
                                             {tamrel_data::Action::remove, "Cafe"},
                                             {tamrel_data::Action::add, "Euro"}}));
        EXPECT_EQ(vault.held_changes().size(), 3u);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(unlock(testing::kPassphrase));
    click_item("Review them");
    click_item("Discard all...");
    click_item("Discard all");
    shown = state();
    EXPECT_EQ(shown["route"], "4") << "the last change discarded closes the screen";
    EXPECT_TRUE(shown["notice"].empty());
    EXPECT_EQ(quit(), 0);

    Vault vault(database_);
    ASSERT_NO_FATAL_FAILURE(open(vault));
    EXPECT_TRUE(vault.held_changes().empty());
    EXPECT_EQ(vault.find_entry("Shop"), nullptr);
    EXPECT_EQ(vault.find_entry("Euro"), nullptr);
    EXPECT_NE(vault.find_entry("Cafe"), nullptr);
}

TEST_F(RecordScreensRoad, ChangesWithWrongTimesListedAndDated) {
    {
        // Two lines dated an hour ahead of this device's clock, as a device with a wrong clock
        // writes them.
        tamrel_data::Database database;
        for (const char* name : {"Ahead", "Later"}) {
            database.add_entry(tamrel_data::DataEntry{name, {{kPasswordProperty, "p"}}, 0});
            database.log.back().time = time_now() + kHourMicroseconds;
        }
        write(database);
        Vault vault(database_);
        ASSERT_NO_FATAL_FAILURE(open(vault));
        ASSERT_TRUE(vault.has_wrong_time_changes());
    }
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(unlock(testing::kPassphrase));
    click_item("##menu");
    click_item("##wrong_times");
    EXPECT_EQ(state()["route"], "16");
    // "Set date..." opens the time field filled with the check time. A time before 2021 is
    // refused and leaves the field open; the check time is taken.
    click_item("Set date...", 0);
    click_item("##dating_time");
    key("ctrl+a");
    type("2020-12-31T23:59:59Z");
    key("Return");
    EXPECT_EQ(wrong_time_count(), 2u);
    click_item("##dating_time");
    key("ctrl+a");
    type("2021-06-01T00:00:00Z");
    click_item("Set");
    EXPECT_EQ(state()["route"], "16") << "one change is left";
    EXPECT_EQ(wrong_time_count(), 1u);

    // The rest as the oldest changes: none is left, the screen closes with its notice.
    click_item("Make them the oldest changes");
    std::map<std::string, std::string> shown = state();
    EXPECT_EQ(shown["route"], "5");
    EXPECT_EQ(shown["notice"], "The changes are dated. TamrelSafe synchronizes again.");
    EXPECT_EQ(wrong_time_count(), 0u);
    EXPECT_EQ(quit(), 0);
}

}  // namespace
}  // namespace tamrelsafe
