// The local network records and event log as the vault serves them.

#include <filesystem>
#include <functional>

#include "lan/protocol/cluster_records.hpp"
#include "vault/lan_log.hpp"
#include "vault/state_files.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

// A fixed device id, used only as a value to store and compare; the test checks it by equality and
// never reads its parts.
constexpr const char* kOnlineDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Each test starts from a newly made vault. Member records are added through store_entries, the
// same path other entries take.
class LanRecordsTest : public VaultTest {
protected:
    // open_fresh runs before every test, so roster, log and event log begin empty of what other
    // tests wrote.
    void SetUp() override { open_fresh(vault_); }

    // A member device record; its id.
    std::string add_member(const std::string& name, const tamrel_lan::DeviceKey& key) {
        // The record takes its public key from the device key, so a vault holding that key can
        // find this record as its own. The other arguments are fixed values that the tests never
        // inspect.
        const tamrel_lan::DeviceRecord record =
            tamrel_lan::DeviceRecord::make(key.public_key, name, 1, "", std::string(32, '0'), time_point_now());
        // One entry stored, nothing replaced; done is expected, so a failed store shows up in the
        // test that called this.
        EXPECT_EQ(vault_.store_entries({tamrel_lan::device_entry(record)}, {}), VaultEditResult::done);
        return record.id;
    }

    // The event log lives in a sidecar file next to the database. lan_log_location must report
    // exactly this path.
    std::string log_path() const { return sidecar_path(database_path_, kLanLogSuffix); }

    // Built from the base fixture's database_path_. Base subobjects are built before members, so
    // the path is ready here.
    Vault vault_{database_path_};
};

// One device leaving alone writes a removal but makes no secret. Removing another device writes a
// removal and a new secret. An id not in the roster changes nothing, and a vault that was never
// opened fails.
TEST_F(LanRecordsTest, RemovalsWriteRecordsAndANewSecretUnlessADeviceLeavesAlone) {
    const tamrel_lan::DeviceKey own = tamrel_lan::new_device_key();
    const std::string self = add_member("self", own);
    const std::string other = add_member("other", tamrel_lan::new_device_key());
    // Thirty-two 'a' characters, which no record made by add_member has as its id.
    const std::string stranger(32, 'a');

    EXPECT_EQ(vault_.apply_roster_removal({stranger}, self), RemovalStatus::nothing_to_remove);
    EXPECT_EQ(vault_.apply_roster_removal({self}, self), RemovalStatus::removed);
    EXPECT_FALSE(vault_.roster().current_secret().has_value());  // leaving alone makes no secret
    const std::size_t lines_before = vault_.log().size();
    // The same id given twice yields one removal line, which is why the log grows by exactly two
    // lines: one removal and one secret.
    EXPECT_EQ(vault_.apply_roster_removal({other, other}, self), RemovalStatus::removed);
    EXPECT_EQ(vault_.log().size(), lines_before + 2);  // one removal, one secret
    const std::optional<tamrel_lan::SecretRecord> secret = vault_.roster().current_secret();
    ASSERT_TRUE(secret.has_value());
    // This is the first secret in this roster, since leaving alone at the earlier step made none.
    EXPECT_EQ(secret->epoch, 1U);
    EXPECT_EQ(secret->set_by, self);
    EXPECT_TRUE(roster_has_secret(vault_.roster(), *secret));
    // A second Vault on the same path that was never opened or adopted cannot apply the removal.
    EXPECT_EQ(Vault(database_path_).apply_roster_removal({other}, self), RemovalStatus::failed);
}

// With no local network state, setting the device reports done but writes nothing. Once the state
// and its member record exist, the value is written, writing it again writes no line, and an empty
// string clears it.
TEST_F(LanRecordsTest, TheOnlineDeviceIsStoredOnlyWhenItChanges) {
    EXPECT_EQ(vault_.set_lan_online_device(kOnlineDevice), VaultEditResult::done);  // no local network state
    LanState state;
    state.device_key = tamrel_lan::new_device_key();
    // The saved state's key is the one add_member used below, which ties the own record to this
    // vault.
    ASSERT_TRUE(vault_.save_lan_state(state));
    const std::string self = add_member("self", state.device_key);
    const std::size_t lines_before = vault_.log().size();
    EXPECT_EQ(vault_.set_lan_online_device(kOnlineDevice), VaultEditResult::done);
    EXPECT_EQ(vault_.roster().device(self)->online_device, kOnlineDevice);
    EXPECT_EQ(vault_.set_lan_online_device(kOnlineDevice), VaultEditResult::done);
    // Two calls with the same value add a single line, so a repeat writes nothing.
    EXPECT_EQ(vault_.log().size(), lines_before + 1);
    EXPECT_EQ(vault_.set_lan_online_device(""), VaultEditResult::done);
    EXPECT_EQ(vault_.roster().device(self)->online_device, "");
}

// Event log frames are written under the vault's log key. On reading, frames under another key and
// an incomplete tail are skipped, and frames written after them still count. Copying re-seals the
// records under a new key.
TEST_F(LanRecordsTest, TheEventLogIsWrittenUnderTheLogKeyAndReadBack) {
    const std::optional<LanLogLocation> location = vault_.lan_log_location();
    ASSERT_TRUE(location.has_value());
    EXPECT_EQ(location->path, log_path());
    EXPECT_EQ(location->key.size(), 32U);
    // An empty batch succeeds without creating the file.
    EXPECT_TRUE(vault_.append_lan_log({}));
    EXPECT_FALSE(std::filesystem::exists(log_path()));  // nothing to write: no file

    // A log_event with "database" comes back with incident set, as the read below checks.
    ASSERT_TRUE(vault_.log_event("first", "database"));
    // Field order, taken from the JSON check below: time, event, peer, incident, count.
    ASSERT_TRUE(vault_.append_lan_log({lan::LogItem{"t", "second", "10.0.0.5:1", false, 7}}));
    // A frame under another key, then a torn tail: both are passed over.
    const std::string other_key(32, '\x09');
    ASSERT_TRUE(lan::append_log_file(log_path(), other_key, {lan::LogItem{"t", "foreign", "", false, 1}}, {}));
    // The explicit length of 11 keeps the embedded zero bytes, which a plain C-string constructor
    // would cut at the first zero. These bytes form no complete frame.
    write_bytes(log_path(), read_bytes(log_path()) + std::string("\x50\x00\x00\x00partial", 11));
    // Written after the torn tail, and still read back as the third item.
    ASSERT_TRUE(vault_.log_event("third", "database"));
    const std::vector<lan::LogItem> items = lan::read_log_file(log_path(), location->key.view(), {});
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[0].event, "first");
    EXPECT_TRUE(items[0].incident);
    EXPECT_EQ(items[1].count, 7U);
    EXPECT_EQ(items[1].peer, "10.0.0.5:1");
    EXPECT_EQ(items[2].event, "third");
    // The JSON line lists its keys in alphabetical order and ends with a newline.
    EXPECT_EQ(
        items[1].to_json_line(),
        "{\"count\": 7, \"event\": \"second\", \"incident\": false, \"peer\": \"10.0.0.5:1\", \"time\": \"t\"}\n");

    // A copy under a new key holds the records of the old one.
    ASSERT_TRUE(lan::copy_log_file(log_path(), location->key.view(), other_key, log_path() + ".copy"));
    // The copy opens under other_key with all three records. The foreign frame and the torn tail
    // are not carried over.
    EXPECT_EQ(lan::read_log_file(log_path() + ".copy", other_key, {}).size(), 3U);
    // A missing source counts as success, and no destination file is made.
    EXPECT_TRUE(lan::copy_log_file(log_path() + ".missing", other_key, other_key, log_path() + ".none"));
    EXPECT_FALSE(std::filesystem::exists(log_path() + ".none"));

    // Never opened, so there is no log key: no location, no passphrase keys, and no event can be
    // logged.
    Vault locked(database_path_);
    EXPECT_FALSE(locked.lan_log_location().has_value());
    EXPECT_FALSE(locked.lan_passphrase_keys().has_value());
    EXPECT_FALSE(locked.log_event("x", "database"));
}

// After each kind of change, the vault's digests must equal those computed from scratch over its
// whole log, under two different keys.
TEST_F(LanRecordsTest, TheLogDigestsFollowTheLog) {
    // The vault goes on from the lines that stayed in place; each step's digests must be those
    // of the whole log hashed anew.
    const std::string key(32, '\x01');
    // Copies only the vault's log into an empty Database and hashes it with the given digest
    // function, giving the reference value.
    const auto anew = [&](auto digest_of) {
        tamrel_data::Database database;
        database.log = vault_.log();
        return digest_of(key, database);
    };
    // Makes count entries named prefix plus index, for example "e0" to "e299", each with the
    // Password "p".
    const auto many_entries = [](const std::string& prefix, int count) {
        std::vector<tamrel_data::DataEntry> entries;
        for (int index = 0; index < count; ++index) {
            entries.push_back(tamrel_data::DataEntry{prefix + std::to_string(index), {{"Password", "p"}}, 0});
        }
        return entries;
    };
    // A package of lines dated before most of this log's, so that they land inside it.
    const auto older_package = [&] {
        tamrel_data::Database other;
        for (const tamrel_data::DataEntry& entry : many_entries("older ", 3)) {
            other.add_entry(entry);
        }
        for (tamrel_data::LogLine& line : other.log) {
            // The time is set one past that of the line a third of the way into the log. For a
            // 301-line log that is index 100, so the merged lines sort inside the log rather than
            // at its end.
            line.time = vault_.log()[vault_.log().size() / 3].time + 1;
        }
        const std::string path = (folder_ / "older.db").string();
        // Sealed under test_key so the vault can read the package made from it.
        other.save(tamrel_storage::WriteTarget(path), test_key());
        return package_of(path);
    };
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"nothing yet", [] {}},
        {"300 lines in one edit",
         [&] { ASSERT_EQ(vault_.store_entries(many_entries("e", 300), {}), VaultEditResult::done); }},
        {"one line more", [&] { ASSERT_EQ(vault_.add_entry(fields("one")), VaultEditResult::done); }},
        {"lines merged into the middle",
         [&] {
             ASSERT_EQ(vault_.merge_package(older_package(), nullptr, Replacement::optional, "test", false).code,
                       MergeCode::done);
         }},
        {"an entry replaced",
         [&] {
             // The second argument replaces the existing "e7" with a new password instead of
             // adding an entry.
             ASSERT_EQ(vault_.store_entries({}, {tamrel_data::DataEntry{"e7", {{"Password", "new"}}, 0}}),
                       VaultEditResult::done);
         }},
        {"locked and opened again",
         [&] {
             EXPECT_TRUE(vault_.lock().locked);
             // After reopening, the digests must still match, however the vault keeps them while
             // it is unlocked.
             vault_.adopt(open_vault_with_key(database_path_, test_key()));
         }},
    };
    std::string digest;
    // Steps run in order against one vault, so each change builds on the log left by the steps
    // before it.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(vault_.log_digest(key), anew(&tamrel_lan::log_digest));
        EXPECT_EQ(vault_.log_id_digest(key), anew(&tamrel_lan::log_id_digest));
        // Sixteen bytes at every step.
        EXPECT_EQ(vault_.log_digest(key).size(), 16U);
        // A different key gives a digest that still matches its own fresh computation, so the
        // result depends on the key passed in.
        EXPECT_EQ(vault_.log_digest(std::string(32, '\x02')), anew([](std::string_view, const auto& database) {
                      return tamrel_lan::log_digest(std::string(32, '\x02'), database);
                  }));
    }
    // Guards that the steps really ran: the 300-line edit alone puts the log past 300 lines.
    EXPECT_GT(vault_.log().size(), 300U);
}

}  // namespace
}  // namespace tamrelsafe::testing
