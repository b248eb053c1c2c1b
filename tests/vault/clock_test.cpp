// A device clock before 2021: opening a file that needs a new log line and every edit are
// refused with their clock status, and nothing is written.

#include "system_call_fakes.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

class ClockTest : public VaultTest {
protected:
    void TearDown() override { wall_clock_offset_seconds = 0; }
};

TEST_F(ClockTest, EditsAreRefusedAndNothingIsWritten) {
    Vault vault(database_path_);
    open_fresh(vault);
    ASSERT_EQ(vault.add_entry(fields("Mail")), VaultEditResult::done);
    const std::string before = read_bytes(database_path_);

    set_clock_before_2021();
    EXPECT_EQ(vault.add_entry(fields("Bank")), VaultEditResult::clock_wrong);
    EntryFields started = EntryFields::from_entry(*vault.find_entry("Mail"));
    EntryFields edited = started;
    edited.password.assign("new");
    EXPECT_EQ(vault.update_entry(edited, started, nullptr), VaultEditResult::clock_wrong);
    EXPECT_EQ(read_bytes(database_path_), before);
    EXPECT_EQ(vault.entry_names(), std::vector<std::string>{"Mail"});
}

TEST_F(ClockTest, OpeningAFileThatNeedsANewLineIsRefused) {
    tamrel_data::Database database;
    tamrel_data::DataEntry orphan;
    orphan.name = "Orphan";
    database.entries.emplace("Orphan", orphan);  // stored without a log line
    write_database(database);

    set_clock_before_2021();
    EXPECT_EQ(open_vault(database_path_, SecretString(kPassphrase)).status, OpenStatus::clock_wrong);
    EXPECT_EQ(open_vault_with_key(database_path_, test_key()).status, OpenStatus::clock_wrong);
}

}  // namespace
}  // namespace tamrelsafe::testing
