// The process record and device state files.

#include "vault/device_file.hpp"

#include "base64.hpp"
#include "vault/state_files.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

using tamrel_json::Json;

// Every test starts from vault_ opened fresh by SetUp, while write_state and device_file reach the
// state files directly under test_key, so a test can plant text the vault must read and inspect
// what the vault wrote.
class DeviceFileTest : public VaultTest {
protected:
    void SetUp() override { open_fresh(vault_); }

    // Replaces the state file's plaintext with the given JSON text.
    void write_state(const char* suffix, std::string text) const {
        // The text is sealed as it stands, with no check that it is JSON, which lets cases plant
        // truncated or ill-typed records.
        ASSERT_TRUE(write_sidecar(sidecar_path(database_path_, suffix), text, test_key()));
    }

    Json device_file() const { return Json(read_device_file(database_path_, test_key())); }

    Vault vault_{database_path_};
};

// Every field gets a value unlike its default, so a member dropped on writing or on reading shows
// up as a mismatch below.
TEST_F(DeviceFileTest, AProcessRecordRoundTrips) {
    ProcessRecord record;
    record.kind = kProcessKindLostDevice;
    record.compromised = true;
    record.lost_name = "Old laptop";
    record.lan_id = "0123";
    record.online_id = "uuid";
    record.online_name = "Phone";
    record.other_lan_ids = {"a", "b"};
    record.members_listed = true;
    record.shown_lan_ids = {"c"};
    record.done = {"sign out"};
    record.failed = {"merge"};
    ASSERT_TRUE(vault_.save_process(record));

    const std::optional<ProcessRecord> read = vault_.process_record();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->kind, record.kind);
    EXPECT_TRUE(read->compromised);
    EXPECT_EQ(read->lost_name, record.lost_name);
    EXPECT_EQ(read->lan_id, record.lan_id);
    EXPECT_EQ(read->online_id, record.online_id);
    EXPECT_EQ(read->online_name, record.online_name);
    EXPECT_EQ(read->other_lan_ids, record.other_lan_ids);
    EXPECT_TRUE(read->members_listed);
    EXPECT_EQ(read->shown_lan_ids, record.shown_lan_ids);
    EXPECT_EQ(read->done, record.done);
    EXPECT_EQ(read->failed, record.failed);
}

// The cases, traced: a non-string item in "done" reads as "" and keeps its place, a "done" that is
// no array reads as empty, "kind" is matched with its case, a record without "kind" is refused,
// and text that does not parse is refused.
TEST_F(DeviceFileTest, ProcessRecordsAreReadByTheirRules) {
    struct Case {
        const char* text;
        bool read;
        std::vector<std::string> done;
    };
    const Case cases[] = {
        {R"({"kind": "change passphrase", "done": ["merge", 3]})", true, {"merge", ""}},
        {R"({"kind": "lost device", "done": "merge"})", true, {}},
        {R"({"kind": "Change passphrase"})", false, {}},
        {R"({"done": []})", false, {}},
        {R"({"kind": "lost device")", false, {}},
    };
    // Each case overwrites the same process file, so no case depends on the one before it.
    for (const Case& test : cases) {
        write_state(kProcessSuffix, test.text);
        const std::optional<ProcessRecord> record = vault_.process_record();
        ASSERT_EQ(record.has_value(), test.read) << test.text;
        if (record) {
            EXPECT_EQ(record->done, test.done) << test.text;
            // None of the texts names "compromised", so it must read as false.
            EXPECT_FALSE(record->compromised);
        }
    }
}

TEST_F(DeviceFileTest, TheFirstUnlockWritesTheSaltsAndKeepsOtherMembers) {
    // open_fresh adopted an empty database: no retired salts, no check salt.
    EXPECT_EQ(device_file()[kRetiredSaltsMember], Json(Json::array{}));
    EXPECT_EQ(device_file()[kCheckSaltMember], Json(""));

    // The dismissal is written first to show that the later salt save keeps members it does not
    // set.
    ASSERT_TRUE(vault_.dismiss_compromise("c0ffee"));
    const std::string own(16, '\x01');
    const std::set<std::string> own_salts{own};
    // own_salts is passed by pointer; nullptr, as in the next save, leaves the file's own salts as
    // they were.
    ASSERT_TRUE(vault_.save_device_salts({std::string(16, '\x02')}, std::string(16, '\x03'), &own_salts));
    EXPECT_EQ(vault_.dismissed_compromise(), "c0ffee");
    EXPECT_EQ(device_file()[kOwnSaltsMember], Json(Json::array{Json(to_hex(own))}));

    // Without own salts the file keeps its own.
    ASSERT_TRUE(vault_.save_device_salts({}, "", nullptr));
    EXPECT_EQ(device_file()[kOwnSaltsMember], Json(Json::array{Json(to_hex(own))}));
    ASSERT_TRUE(vault_.dismiss_compromise("later"));
    EXPECT_EQ(device_file()[kOwnSaltsMember], Json(Json::array{Json(to_hex(own))}));
    EXPECT_EQ(device_file()[kRetiredSaltsMember], Json(Json::array{}));
}

TEST_F(DeviceFileTest, OnlyValidSaltsAreLoaded) {
    const std::string sixteen = to_hex(std::string(16, '\x11'));
    const std::string seventeen_ending_in_zero = to_hex(std::string(16, '\x22') + '\0');
    const std::string seventeen = to_hex(std::string(16, '\x33') + '\x01');
    std::string upper_case = "ABCD";
    // The retired list mixes a valid 16-byte salt with odd lengths, upper-case hex, a short string
    // and a number.
    write_state(
        kDeviceSuffix,
        Json(Json::object{
                 {kRetiredSaltsMember, Json::array{sixteen, seventeen_ending_in_zero, seventeen, upper_case, "abc", 5}},
                 {kCheckSaltMember, sixteen},
             })
            .dump());
    vault_.load_device_salts();
    // The 16-byte check salt is accepted and decoded from hex back to its bytes.
    EXPECT_EQ(vault_.check_salt(), std::string(16, '\x11'));
    // The retired salts are loaded from the file as they are, not derived from the database.
    EXPECT_EQ(device_file()[kRetiredSaltsMember].array_items().size(), 6u);

    // A check salt of 34 hex digits ending in 00 is skipped.
    write_state(
        kDeviceSuffix,
        Json(Json::object{{kRetiredSaltsMember, Json::array{}}, {kCheckSaltMember, seventeen_ending_in_zero}}).dump());
    vault_.load_device_salts();
    // 17 bytes with a trailing zero byte are refused as a check salt, leaving it empty.
    EXPECT_EQ(vault_.check_salt(), "");
}

TEST_F(DeviceFileTest, AnUnreadableDeviceFileIsReplacedByDerivedSalts) {
    std::string text = R"({"own salts": ["00"], "dismissed compromise": "x"})";
    // Sealed under other_key, the file cannot be read with the vault's key.
    ASSERT_TRUE(write_sidecar(sidecar_path(database_path_, kDeviceSuffix), text, other_key()));
    vault_.load_device_salts();
    const Json file = device_file();
    EXPECT_TRUE(file[kRetiredSaltsMember].is_array());
    // The replacement drops the unreadable file's own salts and dismissal rather than carrying
    // them over.
    EXPECT_TRUE(file[kOwnSaltsMember].is_null());
    EXPECT_TRUE(file[kDismissedCompromiseMember].is_null());
}

}  // namespace
}  // namespace tamrelsafe::testing
