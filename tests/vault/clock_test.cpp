// A device clock before 2021: opening a file that needs a new log line and every edit are
// refused with their clock status, and nothing is written.

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "vault_test_support.hpp"

namespace {

// Seconds subtracted from the wall clock while a test sets it back; 0 leaves it alone.
std::atomic<long long> wall_clock_offset_seconds{0};

}  // namespace

// This program's own wall clock: the system's, moved back by the offset. The core reads the
// time through this call, so the vault sees the moved clock.
extern "C" int clock_gettime(clockid_t clock, struct timespec* time) {
    const long result = ::syscall(SYS_clock_gettime, clock, time);
    if (result == 0 && clock == CLOCK_REALTIME) {
        time->tv_sec -= static_cast<time_t>(wall_clock_offset_seconds.load());
    }
    return static_cast<int>(result);
}

namespace tamrelsafe::testing {
namespace {

// 2020-12-31T00:00:00Z: a day before 2021, so that the clock does not reach 2021 during a test.
constexpr long long kLastDayOf2020 = 1609372800;

class ClockTest : public VaultTest {
protected:
    // Moves the wall clock back to the last day of 2020 until the test ends.
    void set_clock_before_2021() {
        timespec now{};
        ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
        wall_clock_offset_seconds = now.tv_sec - kLastDayOf2020;
    }
    void TearDown() override { wall_clock_offset_seconds = 0; }
};

TEST_F(ClockTest, EditsAreRefusedAndNothingIsWritten) {
    Vault vault(database_path_);
    open_fresh(vault);
    ASSERT_EQ(vault.add_entry(fields("Mail")), edit_result::done);
    const std::string before = read_bytes(database_path_);

    set_clock_before_2021();
    EXPECT_EQ(vault.add_entry(fields("Bank")), edit_result::clock_wrong);
    EntryFields started = EntryFields::from_entry(*vault.find_entry("Mail"));
    EntryFields edited = started;
    edited.password.assign("new");
    EXPECT_EQ(vault.update_entry(edited, started, nullptr), edit_result::clock_wrong);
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
    EXPECT_EQ(open_vault(database_path_, SecretString(kPassphrase)).status, open_status::clock_wrong);
    EXPECT_EQ(open_vault_with_key(database_path_, test_key()).status, open_status::clock_wrong);
}

}  // namespace
}  // namespace tamrelsafe::testing
