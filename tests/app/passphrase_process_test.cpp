// The passphrase change in the App, drawn headless and clicked by label: the form's checks and
// texts, a change run to its end, the running process shown again, a wrong passphrase and
// "Back", the resumption of an interrupted process, locking while it runs, and the lost-device
// form's online choices and local network check boxes. Keys come from the cheap stand-in
// derivation of the process tests (the database's own key excepted).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../passphrase/process_fixture.hpp"
#include "process_key_derivation.hpp"
#include "app/app.hpp"
#include "base64.hpp"
#include "container.hpp"
#include "drawn_text.hpp"
#include "headless_app.hpp"
#include "lan/protocol/cluster_records.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "time_value.hpp"
#include "vault/state_files.hpp"

namespace tamrelsafe {
namespace {

using testing::derive_for_test;
using testing::drawn;
using testing::quick_key;
using Errors = std::map<std::string, std::vector<std::string>>;

// Typed secrets hold the marker of the freed-block search that watches every test here, and
// are longer than a string kept without a heap block, so that a copy freed unwiped is found.
constexpr const char* kNewPassphrase = "S3cr3t! a new passphrase";
constexpr const char* kAccountPassword = "S3cr3t! account password";
constexpr const char* kRequired = "This field is required";

tamrel_data::Database two_entries() {
    tamrel_data::Database database;
    database.add_entry(testing::plain_entry("mail", "first secret"));
    database.add_entry(testing::plain_entry("bank", "second secret"));
    return database;
}

class PassphraseScreenTest : public HeadlessAppTest {
protected:
    PassphraseScreenTest() : HeadlessAppTest(ImVec2(1000, 1000), two_entries()) {
        screen().set_key_derivation(derive_for_test);
        app_->show_entry_list_alone();
    }

    PassphraseProcessScreen& screen() { return app_->passphrase_process(); }

    void fill(const char* current, const char* replacement, const char* confirmation) {
        screen().current_passphrase().assign(current);
        screen().new_passphrase().assign(replacement);
        screen().confirm_passphrase().assign(confirmation);
    }
    // Frames until the condition holds (at most 10 s).
    void frames_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        frame();
        ASSERT_TRUE(condition()) << "not reached in time";
    }
    // Until the process has tried every step or stopped early; a password given while it asks
    // is taken by its thread a moment later.
    void run_to_end() {
        frames_until([&] {
            if (!screen().has_process()) return false;
            const ProcessState state = screen().process_view().state;
            return state == ProcessState::finished || state == ProcessState::ended;
        });
    }
    // The salt the database file is under now.
    [[nodiscard]] std::string file_salt() const {
        return tamrel_storage::salt_from_header("TSDB", testing::read_bytes(database_path_));
    }
    [[nodiscard]] bool file_opens_with(const tamrel_enc::Key& key) const {
        return open_vault_with_key(database_path_, key).status == OpenStatus::opened;
    }
};

TEST_F(PassphraseScreenTest, FormErrorsHaveTheirTextsAndNothingStartsUntilTheyAreGone) {
    struct Case {
        const char* what;
        const char* current;
        const char* replacement;
        const char* confirmation;
        Errors expected;
    };
    const Case cases[] = {
        {"all empty: no error under the repetition",
         "",
         "",
         "",
         {{"change_current", {kRequired}}, {"change_new", {kRequired}}}},
        {"the same passphrase again",
         testing::kPassphrase,
         testing::kPassphrase,
         testing::kPassphrase,
         {{"change_new", {"The new passphrase must differ from the current one."}}}},
        {"repetition differs in one byte",
         testing::kPassphrase,
         kNewPassphrase,
         "S3cr3t! a new passphrasf",
         {{"change_confirm", {"The passphrases do not match."}}}},
        {"repetition longer",
         testing::kPassphrase,
         kNewPassphrase,
         "S3cr3t! a new passphrase ",
         {{"change_confirm", {"The passphrases do not match."}}}},
        {"new one missing, repetition typed",
         testing::kPassphrase,
         "",
         kNewPassphrase,
         {{"change_new", {kRequired}}, {"change_confirm", {"The passphrases do not match."}}}},
        {"current one missing", "", kNewPassphrase, kNewPassphrase, {{"change_current", {kRequired}}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        app_->open_change_passphrase();
        fill(test.current, test.replacement, test.confirmation);
        frame();
        click_item("Change passphrase");
        EXPECT_EQ(app_->field_errors(), test.expected);
        EXPECT_FALSE(screen().has_process()) << "a form that failed its checks never starts";
        EXPECT_EQ(app_->route().screen, screen::passphrase_process);
        app_->go_back();
    }
}

TEST_F(PassphraseScreenTest, EnterInTheRepetitionSubmitsTheForm) {
    app_->open_change_passphrase();
    fill(testing::kPassphrase, kNewPassphrase, "something else");
    frame();
    click_item("##change_confirm");
    ImGui::GetIO().KeysDown[test::kKeyEnter] = true;
    frame();
    ImGui::GetIO().KeysDown[test::kKeyEnter] = false;
    frame();
    EXPECT_EQ(app_->field_errors(), (Errors{{"change_confirm", {"The passphrases do not match."}}}));
}

TEST_F(PassphraseScreenTest, ChangesThePassphraseAndEndsOnTheEntryList) {
    app_->open_change_passphrase();
    frame();
    EXPECT_TRUE(drawn("The new passphrase encrypts your database from now on."));
    fill(testing::kPassphrase, kNewPassphrase, kNewPassphrase);
    click_item("Change passphrase");
    ASSERT_TRUE(screen().has_process());
    EXPECT_TRUE(screen().current_passphrase().empty() && screen().new_passphrase().empty() &&
                screen().confirm_passphrase().empty())
        << "the fields are wiped when the process starts";

    // The menu's way in shows the running process and keeps its form.
    app_->go_back();
    app_->open_change_passphrase();
    EXPECT_TRUE(screen().has_process());
    EXPECT_EQ(app_->route().screen, screen::passphrase_process);

    run_to_end();
    const ProcessView view = screen().process_view();
    ASSERT_EQ(view.state, ProcessState::finished) << view.message;
    EXPECT_EQ(testing::statuses(view),
              (std::vector<StepStatus>{StepStatus::not_needed, StepStatus::done, StepStatus::not_needed}));
    // Value rows clip their text, which drops the descenders from what can be read back.
    EXPECT_EQ(testing::places_of(testing::drawn_glyphs(), "Not needed").size(), 2u);
    EXPECT_TRUE(drawn("Done. Your other devices ask for the new passphrase on their next synchronization"));

    click_item("Done");
    EXPECT_FALSE(screen().has_process());
    EXPECT_EQ(app_->route().screen, screen::entry_list);
    EXPECT_TRUE(app_->history().empty());
    EXPECT_TRUE(file_opens_with(quick_key(kNewPassphrase, file_salt())));
    EXPECT_FALSE(file_opens_with(testing::test_key()));
    EXPECT_FALSE(std::filesystem::exists(sidecar_path(database_path_, kProcessSuffix)));
}

// A file of the user's at the name the change seals the database to first is no file of the
// change's: it is kept aside, the change goes through, and the notice says where the file is.
TEST_F(PassphraseScreenTest, AFileInTheWayOfTheChangeIsKeptAsideAndNamed) {
    const std::string in_the_way = database_path_ + ".new";
    testing::write_bytes(in_the_way, "the user's own file");
    app_->open_change_passphrase();
    frame();
    fill(testing::kPassphrase, kNewPassphrase, kNewPassphrase);
    click_item("Change passphrase");
    run_to_end();
    ASSERT_EQ(screen().process_view().state, ProcessState::finished) << screen().process_view().message;
    EXPECT_TRUE(file_opens_with(quick_key(kNewPassphrase, file_salt())));

    const std::string name = std::filesystem::path(database_path_).filename().string();
    const std::string told = "The file " + name + ".new was in the way of the new passphrase and was kept as " +
                             name + ".new.kept-";
    EXPECT_NE(app_->error_text().find(told), std::string::npos) << app_->error_text();
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(database_path_).parent_path())) {
        if (entry.path().filename().string().starts_with(name + ".new.kept-")) kept.push_back(entry.path().string());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(testing::read_bytes(kept.front()), "the user's own file");
    EXPECT_FALSE(std::filesystem::exists(in_the_way));
}

// A file of the user's found at the next unlock under a name that only a change writes (here the
// second name of the database file it replaces) is no leftover of a change: it is kept aside, and
// the notice says where the file is.
TEST_F(PassphraseScreenTest, AFileNamedLikeAChangesFoundAtTheUnlockIsKeptAsideAndNamed) {
    ASSERT_TRUE(app_->vault().lock().locked);
    const std::string path = database_path_ + kReplacedSuffix;
    testing::write_bytes(path, "the user's own file");
    app_->vault().adopt(open_vault_with_key(database_path_, testing::test_key()));
    frame();

    const std::string name = std::filesystem::path(database_path_).filename().string();
    const std::string told = "The file " + name +
                             ".replaced had the name of a file of this program's and was kept as " + name +
                             ".replaced.kept-";
    EXPECT_NE(app_->error_text().find(told), std::string::npos) << app_->error_text();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// What a write that did not finish left is named at the unlock when it is kept aside: a save of
// the database that does not open (cut short by a power cut), a copy of an online database. A save
// that opens is taken in without a word.
TEST_F(PassphraseScreenTest, WhatAnUnfinishedWriteLeftIsNamedWhenKeptAside) {
    ASSERT_TRUE(app_->vault().lock().locked);
    const std::string temporary = ".tmp.0123456789abcdef0123456789abcdef";
    const std::string whole = testing::read_bytes(database_path_);
    const std::string scratch = database_path_ + ".scratch";
    tamrel_data::Database later = open_vault_with_key(database_path_, testing::test_key()).database;
    later.add_entry(tamrel_data::DataEntry{"Bank", {{"password", "b"}}, 0});
    later.save(tamrel_storage::WriteTarget(scratch), testing::test_key());
    std::filesystem::rename(scratch, database_path_ + ".tmp.00000000000000000000000000000001");
    testing::write_bytes(database_path_ + temporary, whole.substr(0, whole.size() / 2));
    testing::write_bytes(database_path_ + ".online-copy-20261215T053118Z" + temporary, whole);
    app_->vault().adopt(open_vault_with_key(database_path_, testing::test_key()));
    frame();

    EXPECT_NE(app_->vault().find_entry("Bank"), nullptr);
    const std::string name = std::filesystem::path(database_path_).filename().string();
    for (const std::string& told :
         {"The file " + name + temporary +
              " was left by a write that did not finish, did not open with the passphrase of this database and was "
              "kept as " +
              name + temporary + ".kept-",
          "The file " + name + ".online-copy-20261215T053118Z" + temporary +
              " was left by a write that did not finish and was kept as " + name + ".online-copy-20261215T053118Z" +
              temporary + ".kept-"}) {
        EXPECT_NE(app_->error_text().find(told), std::string::npos) << app_->error_text();
    }
    EXPECT_EQ(app_->error_text().find("tmp.00000000000000000000000000000001"), std::string::npos) << app_->error_text();
}

TEST_F(PassphraseScreenTest, WrongCurrentPassphraseEndsAndBackShowsTheFormAgain) {
    app_->open_change_passphrase();
    screen().form().compromised = true;
    fill("not the passphrase", kNewPassphrase, kNewPassphrase);
    frame();
    click_item("Change passphrase");
    run_to_end();
    EXPECT_EQ(screen().process_view().state, ProcessState::ended);
    EXPECT_TRUE(drawn("That is not the current passphrase. Nothing was changed."));
    click_item("Back");
    EXPECT_FALSE(screen().has_process());
    EXPECT_EQ(app_->route().screen, screen::passphrase_process);
    EXPECT_TRUE(screen().form().compromised) << "the form's choices stay";
    EXPECT_TRUE(screen().current_passphrase().empty());
    EXPECT_TRUE(drawn("Repeat the new passphrase"));
    EXPECT_TRUE(file_opens_with(testing::test_key()));
}

TEST_F(PassphraseScreenTest, LockingWhileItRunsEndsTheProcessAndKeepsTheDatabaseUsable) {
    app_->open_change_passphrase();
    fill(testing::kPassphrase, kNewPassphrase, kNewPassphrase);
    frame();
    click_item("Change passphrase");
    ASSERT_TRUE(screen().has_process());
    app_->lock();
    EXPECT_FALSE(screen().has_process());
    EXPECT_FALSE(app_->vault().is_open());
    // Whatever step it reached, the file opens with one of the two passphrases and says which.
    const bool replaced = !file_opens_with(testing::test_key());
    if (replaced) {
        EXPECT_TRUE(file_opens_with(quick_key(kNewPassphrase, file_salt())));
    }
}

TEST_F(PassphraseScreenTest, ResumesAProcessThatReplacedTheKeyWithoutAskingAnything) {
    ProcessRecord record;
    record.kind = kProcessKindChangePassphrase;
    record.done = {"merge", "replace_key"};
    ASSERT_TRUE(app_->vault().save_process(record));
    screen().resume();
    EXPECT_TRUE(screen().has_process()) << "started at once, with no passphrase";
    EXPECT_EQ(app_->route().screen, screen::passphrase_process);
    EXPECT_EQ(app_->history().size(), 1u) << "shown over the entry list";
    run_to_end();
    const ProcessView view = screen().process_view();
    EXPECT_EQ(view.state, ProcessState::finished);
    EXPECT_EQ(testing::statuses(view),
              (std::vector<StepStatus>{StepStatus::done, StepStatus::done, StepStatus::not_needed}));
}

// The summary of a finished process adds a sentence for failed steps and one for pending ones.
// An account whose address does not parse fails the merge and leaves the upload pending.
TEST_F(PassphraseScreenTest, SummaryTellsFailedAndPendingSteps) {
    SyncAccount account;
    account.server = "ftp://example.org";
    account.email = "me@example.org";
    account.token.assign("token");
    app_->online_sync().account_slot() = std::move(account);
    const std::string others =
        "Your other devices ask for the new passphrase on their next synchronization, online or over the local "
        "network: entering it there completes the change.";
    const std::string not_every_step = "Finished, but not every step was done: see above. ";
    const std::string retried = " Pending steps are retried, see Menu > Online Sync.";
    const struct {
        std::vector<std::string> done;
        std::vector<StepStatus> statuses;
        std::string summary;
    } cases[] = {
        {{"replace_key", "upload"}, {StepStatus::failed, StepStatus::done, StepStatus::done}, not_every_step + others},
        {{"merge", "replace_key"},
         {StepStatus::done, StepStatus::done, StepStatus::pending},
         "Done. " + others + retried},
        {{"replace_key"},
         {StepStatus::failed, StepStatus::done, StepStatus::pending},
         not_every_step + others + retried},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.summary);
        ProcessRecord record;
        record.kind = kProcessKindChangePassphrase;
        record.done = test.done;
        ASSERT_TRUE(app_->vault().save_process(record));
        screen().resume();
        run_to_end();
        const ProcessView view = screen().process_view();
        EXPECT_EQ(view.state, ProcessState::finished);
        EXPECT_EQ(testing::statuses(view), test.statuses);
        EXPECT_TRUE(drawn(test.summary));
        EXPECT_EQ(drawn(retried), test.summary.ends_with(retried));
        click_item("Done");
        EXPECT_FALSE(screen().has_process());
    }
}

// A step whose requests could not be reached in time is left to the process itself, resumed from
// its record at the next unlock; Online Sync lists nothing of it. The summary says that the change
// is not done but goes on then, and does not send the user to Online Sync. Here the vault is out
// of the process's reach while it runs, so that the removal of the lost device is not reached.
TEST_F(PassphraseScreenTest, SummaryTellsThatAStepNotReachedGoesOnAtTheNextUnlock) {
    ProcessRecord record;
    record.kind = kProcessKindLostDevice;
    record.lost_name = "Old phone";
    record.lan_id = std::string(32, 'a');
    record.done = {"sign_out", "merge", "replace_key", "upload"};
    ASSERT_TRUE(app_->vault().save_process(record));
    screen().resume();
    ASSERT_TRUE(screen().has_process()) << "started at once, with no passphrase";
    EXPECT_TRUE(app_->vault().lock().locked);
    run_to_end();
    app_->vault().adopt(open_vault_with_key(database_path_, testing::test_key()));
    screen().open_change_passphrase();  // shows the process
    frame();
    const ProcessView view = screen().process_view();
    EXPECT_EQ(view.state, ProcessState::finished);
    ASSERT_EQ(view.steps.front().kind, StepKind::remove_device);
    EXPECT_EQ(view.steps.front().status, StepStatus::pending);
    EXPECT_TRUE(drawn(
        "Not done yet: see above. Your other devices ask for the new passphrase on their next synchronization, online "
        "or over the local network: entering it there completes the change. The change goes on at the next unlock, "
        "with the steps that could not be reached in time."));
    EXPECT_FALSE(drawn("Pending steps are retried, see Menu > Online Sync."));
}

TEST_F(PassphraseScreenTest, ResumedFormAsksThePassphrasesAgainAndKeepsItsRecordedDevices) {
    ProcessRecord record;
    record.kind = kProcessKindLostDevice;
    record.lost_name = "Old phone";
    record.lan_id = std::string(32, 'a');
    record.other_lan_ids = {std::string(32, 'b')};
    record.members_listed = true;
    record.shown_lan_ids = {std::string(32, 'b')};
    record.compromised = true;
    ASSERT_TRUE(app_->vault().save_process(record));
    screen().resume();
    EXPECT_FALSE(screen().has_process());
    frame();
    EXPECT_TRUE(drawn("This was interrupted before the passphrase was replaced. Enter the passphrases again"));
    EXPECT_FALSE(drawn("Local network devices")) << "a resumed form does not offer the choices again";
    fill(testing::kPassphrase, kNewPassphrase, kNewPassphrase);
    click_item("Start");
    ASSERT_TRUE(screen().has_process());
    run_to_end();
    const ProcessView view = screen().process_view();
    EXPECT_EQ(view.removed_names, (std::vector<std::string>{std::string(32, 'a'), std::string(32, 'b')}))
        << "the recorded devices, not a new choice";
    EXPECT_EQ(view.state, ProcessState::finished) << view.message;
}

TEST(StepLabels, NameTheDevicesOfTheView) {
    struct Case {
        StepKind step;
        std::vector<std::string> removed;
        std::string sign_out_name;
        std::string expected;
    };
    const Case cases[] = {
        {StepKind::remove_device, {}, "", "Remove \"Old phone\" from your local network devices"},
        {StepKind::remove_device, {"A"}, "", "Remove \"A\" from your local network devices"},
        {StepKind::remove_device, {"A", "B"}, "", "Remove \"A\" and \"B\" from your local network devices"},
        {StepKind::remove_device, {"A", "B", "C"}, "", "Remove \"A\", \"B\" and \"C\" from your local network devices"},
        {StepKind::sign_out, {}, "", "Sign \"Old phone\" out of the online sync"},
        {StepKind::sign_out, {}, "Phone 2", "Sign \"Phone 2\" out of the online sync"},
        {StepKind::merge, {}, "", "Synchronize with your other devices"},
        {StepKind::replace_key, {}, "", "Replace the passphrase"},
        {StepKind::upload, {}, "", "Upload the database with the new passphrase"},
        {static_cast<StepKind>(9), {}, "", ""},
    };
    for (const Case& test : cases) {
        ProcessView view;
        view.lost_name = "Old phone";
        view.removed_names = test.removed;
        view.sign_out_name = test.sign_out_name;
        EXPECT_EQ(step_label(test.step, view), test.expected);
    }
}

// The lost-device form: the account's devices as the online part lists them, and the cluster's
// devices as the local network part offers them.
class LostDeviceFormTest : public PassphraseScreenTest {
protected:
    LostDeviceFormTest() {
        own_id_ = to_hex(tamrel_lan::device_id(own_.public_key));
        LanState state;
        state.device_key.private_key = own_.private_key;
        state.device_key.public_key = own_.public_key;
        EXPECT_TRUE(app_->vault().save_lan_state(state));
    }
    std::string add_device(const std::string& name, const std::string& added_by,
                           const std::string& public_key = tamrel_lan::new_device_key().public_key) {
        const tamrel_lan::DeviceRecord record =
            tamrel_lan::DeviceRecord::make(public_key, name, 1, "", added_by, time_point_now());
        EXPECT_EQ(app_->vault().store_entries({}, {tamrel_lan::device_entry(record)}), VaultEditResult::done);
        return record.id;
    }
    void log_in() {
        SyncAccount account;
        account.email = "me@example.org";
        account.device_name = "Desk";
        account.token.assign("token");
        app_->online_sync().account_slot() = std::move(account);
    }
    // The device list job's result, as the poll hands it over.
    void list_devices(std::vector<OnlineDevice> devices, SyncError error = SyncError::ok) {
        SyncResult result;
        result.device_list.error = error;
        result.device_list.message = error == SyncError::ok ? "" : "Could not reach the online sync.";
        result.device_list.devices = std::move(devices);
        app_->online_sync().finish_sync_job(SyncJob::list_devices, std::move(result));
        frame();
    }
    [[nodiscard]] std::vector<std::string> drawn_labels_with(std::string_view part) const {
        std::vector<std::string> labels;
        for (const testing::DrawnItem& item : testing::drawn_items) {
            if (item.label.find(part) != std::string::npos) labels.push_back(item.label);
        }
        return labels;
    }
    [[nodiscard]] bool item_drawn(std::string_view label) const {
        return testing::drawn_item_centre(label).has_value();
    }

    const tamrel_lan::DeviceKey own_ = tamrel_lan::new_device_key();
    std::string own_id_;
};

TEST_F(LostDeviceFormTest, OnlineChoicesFollowTheDeviceList) {
    log_in();
    app_->open_lost_device("Old phone", "", "dev-2");
    frame();
    EXPECT_TRUE(drawn("Listing the account's devices..."));
    EXPECT_TRUE(item_drawn("##change_account_password")) << "a device to sign out asks for the password";
    click_item("Start");
    EXPECT_FALSE(screen().has_process()) << "no start while the list loads";

    const std::vector<OnlineDevice> devices = {
        {"dev-1", "Desk", "2025-01-02T00:00:00.000000Z", "", true, false},
        {"dev-w", "Browser", "2025-01-02T00:00:00.000000Z", "", false, true},
        {"dev-2", "Old phone", "2025-01-03T00:00:00.000000Z", "", false, false},
        {"dev-3", "Tablet", "2025-01-04T00:00:00.000000Z", "", false, false},
    };
    list_devices(devices);
    EXPECT_EQ(screen().form().online_id, "dev-2") << "the device chosen in the online list stays chosen";
    EXPECT_TRUE(drawn("Which of the account's devices is \"Old phone\"?"));
    EXPECT_EQ(drawn_labels_with("\""), (std::vector<std::string>{"This device \"Desk\"", "Website session \"Browser\"",
                                                                 "App device \"Old phone\"", "App device \"Tablet\""}));
    EXPECT_TRUE(item_drawn("None of these"));

    struct Click {
        const char* label;
        const char* online_id_after;
        bool asks_password;
    };
    const Click clicks[] = {
        {"This device \"Desk\"", "dev-2", true},  // disabled
        {"Website session \"Browser\"", "dev-2", true},
        {"App device \"Tablet\"", "dev-3", true},
        {"None of these", "", false},
        {"App device \"Old phone\"", "dev-2", true},
    };
    for (const Click& click : clicks) {
        SCOPED_TRACE(click.label);
        click_item(click.label);
        EXPECT_EQ(screen().form().online_id, click.online_id_after);
        EXPECT_EQ(item_drawn("##change_account_password"), click.asks_password);
        EXPECT_EQ(drawn("No device is signed out. If \"Old phone\" is signed in to the online sync"),
                  std::string(click.online_id_after).empty());
    }

    // The password field is checked like the others.
    fill(testing::kPassphrase, kNewPassphrase, kNewPassphrase);
    click_item("Start");
    EXPECT_EQ(app_->field_errors(), (Errors{{"change_account_password", {kRequired}}}));
    EXPECT_FALSE(screen().has_process());
}

// The account password typed in the form, and typed again when the process asks for it, goes
// to the service and is wiped on the way: the service here cannot be reached, so the sign-out
// ends pending each time. One typed and then put off with "Later" is wiped too, also from the
// field's state in the user interface.
TEST_F(LostDeviceFormTest, AccountPasswordsTypedInTheFormAndAtTheRequest) {
    const std::string lost_online_id = "00000000-0000-4000-8000-000000000002";  // the service's form of an id
    log_in();
    app_->online_sync().account_slot()->server = "https://127.0.0.1:1";
    app_->online_sync().account_slot()->token.assign(std::string(40, 't'));  // one the client sends
    app_->open_lost_device("Old phone", "", lost_online_id);
    list_devices({{lost_online_id, "Old phone", "2025-01-03T00:00:00.000000Z", "", false, false}});
    fill(testing::kPassphrase, kNewPassphrase, kNewPassphrase);
    screen().account_password().assign(kAccountPassword);
    click_item("Start");
    ASSERT_TRUE(screen().has_process());
    run_to_end();
    EXPECT_EQ(screen().process_view().steps[1].status, StepStatus::pending);
    click_item("Done");

    ProcessRecord record;
    record.kind = kProcessKindLostDevice;
    record.lost_name = "Old phone";
    record.online_id = lost_online_id;
    record.done = {"remove_device", "merge", "replace_key", "upload"};
    ASSERT_TRUE(app_->vault().save_process(record));
    screen().resume();
    frames_until([&] { return screen().process_view().state == ProcessState::asking_password; });
    click_item("##process_password");
    test::HeadlessUi::type(kAccountPassword);
    frame();
    ASSERT_TRUE(testing::imgui_holds(kAccountPassword)) << "typed into the field";
    click_item("Later");
    EXPECT_TRUE(screen().process_password().empty());
    EXPECT_FALSE(testing::imgui_holds(kAccountPassword));
    run_to_end();
    click_item("Done");

    ASSERT_TRUE(app_->vault().save_process(record));
    screen().resume();
    frames_until([&] { return screen().process_view().state == ProcessState::asking_password; });
    EXPECT_TRUE(drawn("The password of the online sync account me@example.org, to sign \"Old phone\" out:"));
    screen().process_password().assign(kAccountPassword);
    click_item("Try again");
    EXPECT_TRUE(screen().process_password().empty());
    run_to_end();
    EXPECT_EQ(screen().process_view().steps[1].status, StepStatus::pending);
    click_item("Done");
}

TEST_F(LostDeviceFormTest, AFailedListKeepsTheDeviceChosenOnlineAndOffersToListAgain) {
    log_in();
    app_->open_lost_device("Old phone", "", "dev-9");
    list_devices({}, SyncError::network);
    EXPECT_EQ(screen().form().online_id, "dev-9");
    EXPECT_TRUE(drawn("Could not reach the online sync."));
    EXPECT_TRUE(item_drawn("List them again"));
    EXPECT_TRUE(item_drawn("\"Old phone\" (chosen in the Online Sync list)"));
    EXPECT_TRUE(item_drawn("Start"));
}

TEST_F(LostDeviceFormTest, WithoutAnAccountNothingIsSignedOutOrAsked) {
    const std::string lost = add_device("Phone", own_id_);
    app_->open_lost_device("Phone", lost, "");
    frame();
    EXPECT_FALSE(drawn("Online sync"));
    EXPECT_FALSE(item_drawn("##change_account_password"));
    EXPECT_TRUE(item_drawn("Start"));
}

TEST_F(LostDeviceFormTest, LocalNetworkRowsMarkTheDevicesRemovedWithTheLostOne) {
    add_device("Desk", own_id_, own_.public_key);  // this device's own record is never offered
    const std::string lost = add_device("Phone", own_id_);
    add_device("Laptop", lost);
    add_device("Tablet", std::string(32, 'c'));  // added by a device the roster does not know
    app_->open_lost_device("Phone", lost, "");
    frame();
    EXPECT_EQ(drawn_labels_with("##"),
              (std::vector<std::string>{"\"Phone\" (lost)##lost_member", "\"Laptop\"##remove", "\"Tablet\"##remove",
                                        "##change_current", "##change_new", "##change_confirm"}));
    EXPECT_TRUE(drawn("Mark every device you do not recognize: it is removed with \"Phone\""));
    EXPECT_TRUE(drawn("by \"Phone\"")) << "Laptop was added by the lost phone";
    EXPECT_TRUE(drawn("by \"" + std::string(32, 'c') + "\"")) << "an adder without a record goes by its id";

    click_item("\"Phone\" (lost)##lost_member");  // disabled: always removed
    click_item("\"Laptop\"##remove");
    ASSERT_EQ(screen().lost_device().choices().size(), 2u);
    EXPECT_TRUE(screen().lost_device().choices()[0].marked);
    EXPECT_FALSE(screen().lost_device().choices()[1].marked);

    fill(testing::kPassphrase, kNewPassphrase, kNewPassphrase);
    click_item("Start");
    ASSERT_TRUE(screen().has_process());
    run_to_end();
    const ProcessView view = screen().process_view();
    EXPECT_EQ(view.removed_names, (std::vector<std::string>{"Phone", "Laptop"}));
    EXPECT_TRUE(drawn("\"Phone\" keeps its copy of your passwords, protected by the old passphrase."));
}

}  // namespace
}  // namespace tamrelsafe
