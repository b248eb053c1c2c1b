// The plan, its steps and views, and the ".process" record: conversions, what a resumed view
// shows, and the records that are refused without harming the database.
#include <gtest/gtest.h>

#include <fstream>

#include "process_fixture.hpp"

namespace tamrelsafe {
namespace {

using testing::ProcessTest;

// steps_for_kind gives the lost-device kind two steps of its own, remove_device and sign_out,
// ahead of the three steps it shares with a passphrase change. step_name gives an empty string for
// a step value that has no name.
TEST(ProcessSteps, KindsListTheirStepsInOrder) {
    EXPECT_EQ(steps_for_kind(ProcessKind::lost_device),
              (std::vector{StepKind::remove_device, StepKind::sign_out, StepKind::merge, StepKind::replace_key,
                           StepKind::upload}));
    const std::vector change{StepKind::merge, StepKind::replace_key, StepKind::upload};
    EXPECT_EQ(steps_for_kind(ProcessKind::change_passphrase), change);
    EXPECT_EQ(steps_for_kind(static_cast<ProcessKind>(2)), change) << "an unknown kind behaves as a change";
    EXPECT_STREQ(step_name(StepKind::remove_device), "remove_device");
    EXPECT_STREQ(step_name(StepKind::upload), "upload");
    EXPECT_STREQ(step_name(static_cast<StepKind>(5)), "");
}

// initial_view counts a step as done when its name is in plan.done. It counts the step as failed
// only when the name is also in plan.failed. Names that match no step change nothing.
TEST(ProcessSteps, ResumedViewShowsDoneFailedAndWaitingSteps) {
    struct Case {
        std::vector<std::string> done;
        std::vector<std::string> failed;
        std::vector<StepStatus> expected;  // merge, replace_key, upload
    };
    const Case cases[] = {
        {{}, {}, {StepStatus::waiting, StepStatus::waiting, StepStatus::waiting}},
        {{"merge"}, {"merge"}, {StepStatus::failed, StepStatus::waiting, StepStatus::waiting}},
        {{"merge", "replace_key"}, {}, {StepStatus::done, StepStatus::done, StepStatus::waiting}},
        {{}, {"upload"}, {StepStatus::waiting, StepStatus::waiting, StepStatus::waiting}},  // failed alone: not done
        {{"bogus"}, {}, {StepStatus::waiting, StepStatus::waiting, StepStatus::waiting}},
    };
    for (const Case& test : cases) {
        ProcessPlan plan;
        plan.done = test.done;
        plan.failed = test.failed;
        // Printing the case's done list tells which case failed.
        EXPECT_EQ(testing::statuses(initial_view(plan)), test.expected) << ::testing::PrintToString(test.done);
    }
}

// sign_out_name takes online_name when it is set and falls back to lost_name otherwise.
TEST(ProcessSteps, SignOutNameIsTheOnlineNameWhenKnown) {
    ProcessPlan plan;
    plan.kind = ProcessKind::lost_device;
    plan.lost_name = "Office laptop";
    EXPECT_EQ(initial_view(plan).sign_out_name, "Office laptop");
    plan.online_name = "TamrelSafe on office";
    EXPECT_EQ(initial_view(plan).sign_out_name, "TamrelSafe on office");
}

// The round trip through ProcessRecord keeps the kind (stored as text), the ids, the names, both
// step lists and the salt. It drops the three secrets and the device label.
TEST(ProcessSteps, RecordCarriesEverythingButSecretsAndLabel) {
    ProcessPlan plan;
    plan.kind = ProcessKind::lost_device;
    plan.current_passphrase.assign("current");
    plan.new_passphrase.assign("new");
    plan.account_password.assign("account");
    plan.device_label = "Desk";
    plan.compromised = true;
    plan.lost_name = "Phone";
    plan.lan_id = "aa";
    plan.online_id = "bb";
    plan.online_name = "Phone online";
    plan.other_lan_ids = {"cc", "dd"};
    plan.members_listed = true;
    plan.shown_lan_ids = {"cc", "dd", "ee"};
    // "bogus" names no step, yet it must survive the round trip unchanged.
    plan.done = {"remove_device", "bogus"};
    plan.failed = {"remove_device"};
    plan.new_salt = std::string(17, '\x11');
    const ProcessRecord record = process_record_from_plan(plan);
    EXPECT_EQ(record.kind, "lost device");
    const ProcessPlan back = process_plan_from_record(record);
    EXPECT_EQ(back.kind, ProcessKind::lost_device);
    EXPECT_TRUE(back.compromised);
    EXPECT_EQ(back.lost_name, "Phone");
    EXPECT_EQ(back.online_name, "Phone online");
    EXPECT_EQ(back.other_lan_ids, plan.other_lan_ids);
    EXPECT_EQ(back.shown_lan_ids, plan.shown_lan_ids);
    EXPECT_EQ(back.done, plan.done) << "unknown names are kept and written back";
    EXPECT_EQ(back.failed, plan.failed);
    EXPECT_EQ(back.new_salt, plan.new_salt);
    EXPECT_TRUE(back.current_passphrase.empty());
    EXPECT_TRUE(back.new_passphrase.empty());
    EXPECT_TRUE(back.account_password.empty());
    EXPECT_TRUE(back.device_label.empty());
    // A kind value with no name is written as a passphrase change, which matches how
    // steps_for_kind treats it.
    plan.kind = static_cast<ProcessKind>(7);
    EXPECT_EQ(process_record_from_plan(plan).kind, "change passphrase");
}

// Writes the ".process" sidecar directly under the vault's key. This lets process_record be fed
// text the vault would never save itself.
class ProcessRecordFileTest : public ProcessTest {
protected:
    [[nodiscard]] std::string record_path() const { return sidecar_path(database_path_, kProcessSuffix); }
    // A ".process" file holding the text sealed under the vault's key.
    void write_record_text(const std::string& text) const {
        std::string copy = text;
        ASSERT_TRUE(write_sidecar(record_path(), copy, old_key_));
    }
};

// change_plan fills in both passphrases and the label. The plaintext checks below show that none
// of them reaches the sealed file.
TEST_F(ProcessRecordFileTest, SavedRecordReadsBackWithoutSecrets) {
    ProcessPlan plan = change_plan();
    plan.compromised = true;
    plan.done = {"merge"};
    plan.new_salt = std::string(17, '\x11');
    ASSERT_TRUE(vault_->save_process(process_record_from_plan(plan)));
    const std::optional<ProcessRecord> record = vault_->process_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, "change passphrase");
    EXPECT_TRUE(record->compromised);
    EXPECT_EQ(record->done, std::vector<std::string>{"merge"});
    EXPECT_EQ(record->new_salt, plan.new_salt);
    // Decrypts the file as it sits on disk, bounded by kProcessReadLimit, instead of going through
    // the vault.
    const std::optional<std::string> stored = read_sidecar(record_path(), old_key_, kProcessReadLimit);
    ASSERT_TRUE(stored);
    const std::string& plaintext = *stored;
    EXPECT_EQ(plaintext.find(testing::kOldPassphrase), std::string::npos);
    EXPECT_EQ(plaintext.find(testing::kNewPassphrase), std::string::npos);
    EXPECT_EQ(plaintext.find(testing::kDeviceLabel), std::string::npos);
}

// A refused record reads as no record: the application sees no process to resume, and the
// database goes on working.
TEST_F(ProcessRecordFileTest, RefusedRecordsLeaveTheDatabaseUsable) {
    // The baseline record. The first case and the corrupt-bytes case both start from it.
    const std::string good = R"({"kind": "change passphrase", "done": ["merge"]})";
    struct Case {
        const char* what;
        std::function<void()> write;
        // Whether process_record returns a value for the file the case leaves behind.
        bool readable;
    };
    // Wrong types and missing keys still read as a record, but the kind must match a known kind
    // exactly. Other letter case and a trailing blank are both refused.
    const Case cases[] = {
        {"a good record", [&] { write_record_text(good); }, true},
        {"missing keys and odd types read as empty",
         [&] { write_record_text(R"({"kind": "lost device", "done": [1, "merge"], "compromised": "yes"})"); }, true},
        {"kind in other letter case", [&] { write_record_text(R"({"kind": "Change passphrase"})"); }, false},
        {"kind with a trailing blank", [&] { write_record_text(R"({"kind": "lost device "})"); }, false},
        {"an unknown kind", [&] { write_record_text(R"({"kind": "rename database"})"); }, false},
        {"no kind", [&] { write_record_text(R"({"done": []})"); }, false},
        {"not JSON", [&] { write_record_text("{\"kind\": \"change passphrase\""); }, false},
        {"corrupt bytes",
         [&] {
             write_record_text(good);
             // One bit of the sealed text flipped: setting a byte to a fixed value left it unchanged
             // when it already held that value, once in 256 runs.
             std::fstream file(record_path(), std::ios::in | std::ios::out | std::ios::binary);
             // Flips the lowest bit of the third byte from the end. The sealed file then differs
             // from what was written by exactly one bit.
             file.seekg(-3, std::ios::end);
             const char byte = static_cast<char>(file.get());
             file.seekp(-3, std::ios::end);
             file.put(static_cast<char>(byte ^ 0x01));
         },
         false},
        {"over 1048576 bytes",
         [&] {
             // A lost name of 1048576 letters makes the plaintext larger than 1048576 bytes, and
             // the case expects the read to be refused.
             write_record_text(R"({"kind": "change passphrase", "lost name": ")" + std::string(1048576, 'a') + "\"}");
         },
         false},
        {"a folder in its place", [&] { std::filesystem::create_directory(record_path()); }, false},
    };
    // remove_all also clears the folder that the last case puts in the file's place, so each case
    // starts with no record file.
    for (const Case& test : cases) {
        std::filesystem::remove_all(record_path());
        test.write();
        EXPECT_EQ(vault_->process_record().has_value(), test.readable) << test.what;
        // After every case an entry with a name unique to that case is added. This shows the
        // database still takes edits whatever the record file held.
        EntryFields fields;
        fields.name.assign(std::string("after ") + test.what);
        fields.password.assign("secret");
        EXPECT_EQ(vault_->add_entry(fields), VaultEditResult::done) << test.what;
    }
    std::filesystem::remove_all(record_path());
    // The odd record is read once more to check the field values. A number in "done" becomes an
    // empty string, a non-boolean "compromised" reads as false, and "zz" as the new salt reads as
    // empty.
    const std::optional<ProcessRecord> odd = [&] {
        write_record_text(R"({"kind": "lost device", "done": [1, "merge"], "compromised": "yes", "new salt": "zz"})");
        return vault_->process_record();
    }();
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->done, (std::vector<std::string>{"", "merge"}));
    EXPECT_FALSE(odd->compromised);
    EXPECT_EQ(odd->new_salt, "") << "a new salt that is no salt names none";
}

}  // namespace
}  // namespace tamrelsafe
