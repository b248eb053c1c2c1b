// The App without a window: navigation and its history, messages and vault result texts,
// the open and create task, the entry editor's saving and generator, the idle lock.
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../vault/vault_test_support.hpp"
#include "sync/url.hpp"
#include "time_value.hpp"

namespace tamrelsafe {
namespace {

namespace fs = std::filesystem;
using testing::kPassphrase;

// Stands in for the platform: it keeps the last clipboard text and counts wake calls, so tests can
// check what the App asked for. Clearing empties the string, which is how the idle-lock test sees
// that locking cleared the clipboard.
class FakePlatform final : public Platform {
public:
    void set_clipboard_text(std::string_view text) override { clipboard = std::string(text); }
    void clear_clipboard() override { clipboard.clear(); }
    void wake() override { ++wakes; }  // any thread
    std::string clipboard;
    // Atomic because a worker thread may call wake while the test thread reads the count, as in
    // the worker open-task test.
    std::atomic<int> wakes = 0;
};

// The time the App reads through fake_clock. It is shared by every test in this file and nothing
// here resets it, so each test that depends on elapsed time sets it before making its App.
std::int64_t fake_now = 0;
std::int64_t fake_clock() { return fake_now; }
// One second in the fake clock's units. For example, 299 * kSecond moves the clock 299 seconds
// forward.
constexpr std::int64_t kSecond = 1'000'000'000;

class AppTest : public testing::VaultTest {
protected:
    // With run_inline true, the open task runs on the caller's thread, so a later finish_open_task
    // adopts its result at once. False hands the task to a worker, which the worker test polls
    // for.
    std::unique_ptr<App> make_app(bool run_inline = true) {
        AppConfig configuration;
        configuration.database_path = database_path_;
        configuration.run_inline = run_inline;
        return std::make_unique<App>(platform_, configuration, fake_clock);
    }
    // An App unlocked on an empty database of the cheap test key.
    std::unique_ptr<App> unlocked_app() {
        // A database file must exist before the App is made, because the first screen depends on
        // it: without a file the App starts on welcome, not unlock.
        write_database(tamrel_data::Database());
        auto app = make_app();
        unlock(*app, kPassphrase);
        return app;
    }
    // The order matters. The passphrase goes into the input before start_task, which takes it and
    // leaves the input empty. finish_open_task then adopts the outcome, which is at once when the
    // App runs inline.
    static void unlock(App& app, const char* passphrase) {
        app.passphrase_input().assign(passphrase);
        app.start_task(App::kUnlockTask);
        app.finish_open_task();
    }
    // Whether the entry was saved (the editor then shows the entry).
    static bool add(App& app, const char* name, const char* password) {
        // Navigating to new_entry starts with empty edit buffers, so text from an earlier edit
        // cannot slip into this entry. On success save_entry_edit switches to entry_view; on a
        // refusal the route stays, which is what the return value checks.
        app.navigate(screen::new_entry, {});
        app.edit_fields().name.assign(name);
        app.edit_fields().password.assign(password);
        app.save_entry_edit(false);
        return app.route().screen == screen::entry_view;
    }
    // One platform serves every App a test makes, so its clipboard and wake count reflect all of
    // them.
    FakePlatform platform_;
};

// Each make_app call builds a fresh App, which looks at the file when it is built. The same
// fixture therefore gives welcome before the file is written and unlock after.
TEST_F(AppTest, FirstScreenFollowsTheDatabaseFile) {
    EXPECT_EQ(make_app()->route().screen, screen::welcome);
    write_database(tamrel_data::Database());
    EXPECT_EQ(make_app()->route().screen, screen::unlock);
}

// The task runs on a worker that wakes the UI thread when done; the UI thread polls and adopts.
TEST_F(AppTest, OpenTaskOnAWorkerWakesTheUiThread) {
    // Written before the App exists, so the App starts on the unlock screen.
    write_database(tamrel_data::Database());
    // False selects the worker-thread path.
    auto app = make_app(false);
    app->passphrase_input().assign(kPassphrase);
    app->start_task(App::kUnlockTask);
    // The passphrase is taken from the input as the task starts, before the worker has finished.
    EXPECT_TRUE(app->passphrase_input().empty());
    // The 60-second bound makes a worker that never finishes fail the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app->route().screen != screen::entry_list && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Polling every 5 ms mimics a UI loop. Only finish_open_task adopts the worker's result;
        // the route never changes by itself.
        app->finish_open_task();
    }
    EXPECT_EQ(app->route().screen, screen::entry_list);
    EXPECT_TRUE(app->vault().is_open());
    // Exactly one wake: the worker signals the UI thread once when it is done.
    EXPECT_EQ(platform_.wakes, 1);
}

TEST_F(AppTest, OpenTaskOutcomes) {
    auto app = make_app();
    app->navigate(screen::create_database, {});
    app->passphrase_input().assign("secret one");
    app->confirmation_input().assign("secret one");
    // The file appears between opening the create screen and starting the task, so creating must
    // look again and refuse instead of overwriting.
    write_database(tamrel_data::Database());  // the file appears meanwhile
    app->start_task(App::kCreateTask);
    // Both inputs are taken when the task starts, even though the task then fails.
    EXPECT_TRUE(app->passphrase_input().empty());
    EXPECT_TRUE(app->confirmation_input().empty());
    app->finish_open_task();
    EXPECT_EQ(app->error_text(), "A database already exists, unlock it instead.");
    EXPECT_EQ(app->route().screen, screen::create_database);

    // A second App, started while the file exists, goes through the unlock failures in turn. Each
    // failure leaves the screen and an empty passphrase input for the next try.
    auto unlocking = make_app();
    unlock(*unlocking, "wrong passphrase");
    EXPECT_EQ(unlocking->error_text(), "Could not unlock database");
    EXPECT_EQ(unlocking->route().screen, screen::unlock);
    EXPECT_TRUE(unlocking->passphrase_input().empty());
    EXPECT_FALSE(unlocking->vault().is_open());

    // The file is removed after the App was made, so the task must notice it is gone at unlock
    // time.
    fs::remove(database_path_);
    unlock(*unlocking, kPassphrase);
    EXPECT_EQ(unlocking->error_text(), "The database file does not exist anymore.");

    // Bytes that are not a database: unlocking reports the file unreadable and must leave them
    // untouched.
    testing::write_bytes(database_path_, "TSDB001 damaged beyond reading");
    unlock(*unlocking, kPassphrase);
    EXPECT_EQ(unlocking->error_text(), "Could not read the database file.");
    EXPECT_EQ(testing::read_bytes(database_path_), "TSDB001 damaged beyond reading") << "nothing is written";

    write_database(tamrel_data::Database());
    // Back on the unlock screen before the successful try. A successful unlock must then leave an
    // empty history, so Back cannot return to unlock.
    unlocking->navigate(screen::unlock, {});
    unlock(*unlocking, kPassphrase);
    EXPECT_TRUE(unlocking->vault().is_open());
    EXPECT_EQ(unlocking->route().screen, screen::entry_list);
    EXPECT_TRUE(unlocking->history().empty()) << "Escape does not lead back to the unlock screen";
    EXPECT_TRUE(unlocking->error_text().empty());
}

// A database path that is a symbolic link to a missing file (a drive not mounted, a synchronized
// folder gone) shows the welcome screen; Create names the missing file instead of sending the
// user to an unlock there is nothing for, and writes nothing through the link.
TEST_F(AppTest, CreateThroughALinkToAMissingFileNamesThatFile) {
    // Each case lists the links to create, in order, and the final missing file that the error
    // must name, relative to the test folder.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // link name, its target as written
        std::string missing;                                     // the file the user is told of
    };
    const std::vector<Case> cases = {
        {"a file of an existing folder", {{"safe.db", "elsewhere.db"}}, "elsewhere.db"},
        {"a folder that is gone", {{"safe.db", "gone/safe.db"}}, "gone/safe.db"},
        {"a link to such a link", {{"safe.db", "hop.db"}, {"hop.db", "gone/safe.db"}}, "gone/safe.db"},
    };
    for (const Case& c : cases) {
        // Targets are written relative, so the link's folder resolves them. That is why the
        // expected path is folder_ joined with the missing name.
        for (const auto& [link, target] : c.links) fs::create_symlink(target, folder_ / link);
        auto app = make_app();
        EXPECT_EQ(app->route().screen, screen::welcome) << c.what;
        app->navigate(screen::create_database, {});
        app->passphrase_input().assign("secret one");
        app->confirmation_input().assign("secret one");
        app->start_task(App::kCreateTask);
        app->finish_open_task();
        EXPECT_EQ(app->error_text(),
                  "The database path is a link to a file that does not exist: " + (folder_ / c.missing).string() + ".")
            << c.what;
        EXPECT_EQ(app->route().screen, screen::create_database) << c.what;
        // The link itself survives, and no file is created at its target.
        EXPECT_TRUE(fs::is_symlink(database_path_)) << c.what;
        EXPECT_FALSE(fs::exists(folder_ / c.missing)) << c.what;
        // The links are removed so that the next case starts with no safe.db in the folder.
        for (const auto& [link, target] : c.links) fs::remove(folder_ / link);
    }
}

// A database holding a line dated an hour ahead opens with the notice that points to the
// wrong-times screen; one without such a line opens without it.
TEST_F(AppTest, UnlockingADatabaseWithWrongTimesShowsTheNotice) {
    // One entry gives the log a first line whose time can be moved.
    tamrel_data::Database database;
    database.add_entry(tamrel_data::DataEntry{"ahead", {{"password", "p"}}, 0});
    // Adds 3600 * 1,000,000 to the line's time: the hour ahead that the comment above describes.
    database.log[0].time = time_now() + 3600LL * 1000000;
    write_database(database);
    auto app = make_app();
    unlock(*app, kPassphrase);
    ASSERT_TRUE(app->vault().is_open());
    EXPECT_TRUE(app->error_text().empty());
    EXPECT_EQ(app->notice_text(),
              "Some changes of this database have times this device rejects: it synchronizes nothing until they are "
              "dated, see Menu > Changes of Wrong Times.");

    // A fresh empty database has no such line, so no notice appears.
    EXPECT_TRUE(unlocked_app()->notice_text().empty());
}

// Worked trace. After unlocking, the route is entry_list and the history is empty. Going to menu,
// then edit_log, pushes entry_list, then menu. A second identical navigate still pushes, giving 3.
// Two go_back calls return to menu with [entry_list] left.
TEST_F(AppTest, NavigationHistory) {
    auto app = unlocked_app();
    using Route = App::Route;
    app->navigate(screen::menu, {});
    app->navigate(screen::edit_log, {});
    EXPECT_EQ(app->history(), (std::vector<Route>{{screen::entry_list, ""}, {screen::menu, ""}}));
    app->navigate(screen::edit_log, {});  // no test for an equal route
    EXPECT_EQ(app->history().size(), 3u);
    app->go_back();
    app->go_back();
    EXPECT_EQ(app->route(), (Route{screen::menu, ""}));
    // switch_route replaces the current route without pushing. Since its target equals the last
    // history entry, that entry is removed as well, emptying the history.
    app->switch_route(screen::entry_list, {});  // the last history entry: dropped
    EXPECT_TRUE(app->history().empty());
    app->go_back();  // nothing to go back to
    EXPECT_EQ(app->route(), (Route{screen::entry_list, ""}));
    app->navigate(screen::menu, {});
    // When the target differs from the last history entry, switch_route replaces only the current
    // route and the history is unchanged.
    app->switch_route(screen::edit_log, {});  // any other route: the history stays
    EXPECT_EQ(app->history(), (std::vector<Route>{{screen::entry_list, ""}}));
}

TEST_F(AppTest, EveryRouteHasItsTitle) {
    auto app = unlocked_app();
    const std::string long_name(40, 'x');
    struct Case {
        Screen screen;
        std::string argument;
        std::string title;
        // Passphrase-process routes need their process opened first, which navigate alone does not
        // do; these cases supply that step.
        std::function<void()> open;  // reaches the route in its own way; navigate when empty
    };
    // The long device name of 40 characters appears as its first 32 followed by "..." in the
    // title.
    const Case cases[] = {
        {screen::welcome, "", "Tamrelsafe"},
        {screen::create_database, "", "Tamrelsafe"},
        {screen::online_login, "", "Tamrelsafe"},
        {screen::unlock, "", "Tamrelsafe"},
        {screen::entry_list, "", "My passwords"},
        {screen::menu, "", "Tamrelsafe"},
        {screen::online_sync, "", "Online Sync"},
        {screen::entry_view, "Bank", "Bank"},
        {screen::edit_entry, "Bank", "Editing Bank"},
        {screen::new_entry, "", "Creating new password entry"},
        {screen::edit_log, "", "Database Edit Log"},
        {screen::entry_history, "Bank", "History of Bank"},
        {screen::local_network, "", "Local Network"},
        {screen::onboarding, "", "Add a Device"},
        {screen::join, "", "Join a Device"},
        {screen::passphrase_process, "", "Change Passphrase",
         [&] { app->passphrase_process().open_change_passphrase(); }},
        {screen::passphrase_process, "", "Lost \"Old phone\"",
         [&] { app->passphrase_process().open_lost_device("Old phone", "", ""); }},
        {screen::passphrase_process, "", "Lost \"" + std::string(32, 'x') + "...\"",
         [&] { app->passphrase_process().open_lost_device(long_name, "", "dev-1"); }},
        {screen::wrong_times, "", "Changes of Wrong Times"},
        {screen::review, "", "Changes to Review"},
        {screen::passkeys, "", "Passkeys"},
        {screen::transfer, "", "Import Passwords"},
        // Numbers of no screen.
        {static_cast<Screen>(20), "", "Tamrelsafe"},
        {static_cast<Screen>(-1), "", "Tamrelsafe"},
    };
    // Bank must exist before the loop, because the entry routes that name it are checked against a
    // real entry.
    ASSERT_TRUE(add(*app, "Bank", "pw"));
    // The routes are visited one after another on the same App. The out-of-range screen numbers
    // are reached too and fall back to the default title.
    for (const Case& test : cases) {
        if (test.open) {
            test.open();
        } else {
            app->navigate(test.screen, test.argument);
        }
        EXPECT_EQ(app->route().screen, test.screen) << test.title;
        EXPECT_EQ(app->route_title(), test.title) << "route " << static_cast<int>(test.screen);
    }
}

TEST_F(AppTest, RouteChangesResetMessagesAndEditBuffers) {
    auto app = unlocked_app();
    ASSERT_TRUE(add(*app, "Bank", "pw"));
    app->navigate(screen::edit_entry, "Bank");
    // Entering edit_entry loads the stored properties into the edit buffers.
    EXPECT_EQ(app->edit_fields().password.view(), "pw") << "entering the editor loads the entry";
    app->edit_fields().password.assign("typed");
    app->search_text().assign("ba");
    // set_error takes the text from its argument and leaves the caller's string empty, which the
    // next check relies on.
    std::string error = "an error";
    app->set_error(error);
    EXPECT_TRUE(error.empty());
    // Navigating to the same route again keeps what was typed but clears the error.
    app->navigate(screen::edit_entry, "Bank");
    EXPECT_EQ(app->edit_fields().password.view(), "typed") << "route 8 to route 8 keeps the buffers";
    EXPECT_TRUE(app->error_text().empty());
    // The two go_back calls undo the editor navigations and land on entry_view. Leaving the editor
    // that way wipes its buffers and the search text.
    app->go_back();
    app->go_back();
    EXPECT_TRUE(app->edit_fields().password.empty()) << "leaving the editor wipes its buffers";
    EXPECT_TRUE(app->search_text().empty());

    app->navigate(screen::new_entry, {});
    app->edit_fields().name.assign("half typed");
    app->suggested_password().assign("proposal");
    // Leaving a half-typed new entry and opening new_entry again starts from empty fields and no
    // proposal.
    app->go_back();
    app->navigate(screen::new_entry, {});
    EXPECT_TRUE(app->edit_fields().name.empty());
    EXPECT_TRUE(app->suggested_password().empty());
}

// The name is passed with a literal backslash and n, and the expected texts contain it unchanged:
// the name is inserted as given.
TEST_F(AppTest, VaultResultTexts) {
    auto app = make_app();
    struct Case {
        VaultEditResult result;
        std::string error, field, field_error;
    };
    // Every result has its row: a result without a text is a programming error.
    const std::vector<Case> cases = {
        {VaultEditResult::done, "", "", ""},
        {VaultEditResult::name_taken, "", "entry_name", "An entry named \"Ba\\nk\" already exists."},
        {VaultEditResult::reserved_name, "", "entry_name", "This name is reserved for TamrelSafe's own records."},
        {VaultEditResult::entry_missing, "The entry \"Ba\\nk\" no longer exists.", "", ""},
        {VaultEditResult::other_passphrase,
         "This change was not saved. The database file was replaced by one under another passphrase and was left as "
         "it is.",
         "", ""},
        {VaultEditResult::undecryptable, "Could not read the database file.", "", ""},
        {VaultEditResult::locked_or_unreadable, "Could not read the database file.", "", ""},
        {VaultEditResult::save_failed, "Could not save the database, your changes were not stored.", "", ""},
        {VaultEditResult::domain_refused, "", "domain", "This is not a domain, e.g. login.example.com."},
        {VaultEditResult::clock_wrong,
         "The clock of this device is before 2021: set its date and time first. Your changes were not stored.", "", ""},
    };
    // Each result is reported on a screen freshly entered, so leftovers from the previous case
    // cannot satisfy the checks.
    for (const Case& c : cases) {
        const int code = static_cast<int>(c.result);
        // Navigating clears the error and field errors before each report.
        app->navigate(screen::welcome, {});  // clears every message
        app->report_vault_result(c.result, "Ba\\nk");
        EXPECT_EQ(app->error_text(), c.error) << code;
        if (c.field.empty()) {
            EXPECT_TRUE(app->field_errors().empty()) << code;
        } else {
            // Field errors are keyed by field name; each failing case expects exactly one message
            // there.
            EXPECT_EQ(app->field_errors().at(c.field), std::vector<std::string>{c.field_error}) << code;
        }
    }
}

TEST(OpenStatusText, EveryFailureHasItsText) {
    const std::vector<OpenStatus> failures = {
        OpenStatus::missing,           OpenStatus::already_exists, OpenStatus::wrong_passphrase,
        OpenStatus::unreadable,        OpenStatus::write_failed,   OpenStatus::newer_version,
        OpenStatus::derivation_failed, OpenStatus::clock_wrong,    OpenStatus::link_to_missing_file,
    };
    // Success maps to an empty text, so callers can show the message unconditionally.
    EXPECT_EQ(open_status_message(OpenStatus::opened), "");
    for (const OpenStatus status : failures) {
        EXPECT_FALSE(open_status_message(status).empty()) << static_cast<int>(status);
    }
    // The wrong-clock open status reuses the shared clock text instead of its own wording.
    EXPECT_EQ(open_status_message(OpenStatus::clock_wrong), clock_wrong_message());
}

TEST_F(AppTest, SavingEntries) {
    auto app = unlocked_app();
    app->navigate(screen::new_entry, {});
    // Saving a new entry with no name sets a field error and stores nothing.
    app->save_entry_edit(false);
    EXPECT_EQ(app->field_errors().at("entry_name"), std::vector<std::string>{"This field is required"});
    EXPECT_TRUE(app->vault().entry_names().empty());
    app->go_back();

    // After a successful add, Back leads to the list, not to the new_entry form.
    ASSERT_TRUE(add(*app, "Bank", "first"));
    EXPECT_EQ(app->route(), (App::Route{screen::entry_view, "Bank"}));
    app->go_back();
    EXPECT_EQ(app->route().screen, screen::entry_list) << "Back from the new entry's view leads to the list";

    // A second entry named Bank is refused. The form keeps what was typed, so the user can change
    // the name instead of retyping.
    EXPECT_FALSE(add(*app, "Bank", "second"));
    EXPECT_EQ(app->field_errors().at("entry_name"),
              std::vector<std::string>{"An entry named \"Bank\" already exists."});
    EXPECT_EQ(app->edit_fields().password.view(), "second") << "the buffers stay for correction";

    app->navigate(screen::edit_entry, "Bank");
    app->edit_fields().username.assign("jane");
    // Only the username changes in this edit; the stored password stays, as the final check shows.
    app->save_entry_edit(true);
    EXPECT_EQ(app->route(), (App::Route{screen::entry_view, "Bank"}));
    const tamrel_data::DataEntry* entry = app->vault().find_entry("Bank");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(property_or_empty(*entry, "username"), "jane");
    EXPECT_EQ(property_or_empty(*entry, "password"), "first");
}

TEST_F(AppTest, GeneratorLengthChecks) {
    auto app = make_app();
    struct Case {
        const char* length;
        bool any_class;
        std::string error;
    };
    // The table gives the text each length input gets. "0", "-5", "1.5" and "123456" share the
    // lower-bound text, "2049" gets the upper bound, and an empty input gets the required text.
    const Case cases[] = {
        {"0", true, "This field can't be less than 1."},
        {"-5", true, "This field can't be less than 1."},
        {"1.5", true, "This field can't be less than 1."},
        {"123456", true, "This field can't be less than 1."},
        {"2049", true, "This field can't be more than 2048."},
        {"2048", false, "Select at least one kind of character."},
        {"", true, "This field is required"},
        {"12", true, ""},
    };
    for (const Case& c : cases) {
        // The proposal is reset before each case, so a refused case shows that the proposal was
        // left alone.
        app->suggested_password().assign("unchanged");
        app->password_length_text().assign(c.length);
        PasswordOptions& options = app->password_options();
        // The chained assignment turns all four character classes on or off together.
        options.lowercase = options.uppercase = options.digits = options.symbols = c.any_class;
        app->generate_suggestion();
        if (c.error.empty()) {
            EXPECT_FALSE(app->field_errors().contains("size")) << c.length;
            // "12" is accepted and yields a 12-character proposal.
            EXPECT_EQ(app->suggested_password().size(), 12u);
        } else {
            EXPECT_EQ(app->field_errors().at("size"), std::vector<std::string>{c.error}) << c.length;
            EXPECT_EQ(app->suggested_password().view(), "unchanged") << "errors never change the proposal";
        }
    }
}

TEST_F(AppTest, IdleLockAndWakeUps) {
    // The clock starts at 1000 s; the unlock happens at that time.
    fake_now = 1000 * kSecond;
    auto app = unlocked_app();
    // Right after unlocking, the nearest timer is the periodic file check, two seconds away.
    EXPECT_EQ(app->next_wakeup(), 2.0) << "the file check is the next event";
    app->copy_to_clipboard("pw", "password");
    EXPECT_EQ(platform_.clipboard, "pw");
    // A copy schedules clearing the clipboard 30 seconds later and puts a notice on the copied
    // field.
    EXPECT_EQ(app->field_notices().at("password").text, "Copied. The clipboard is cleared in 30 seconds.");
    // At 1299 s, 299 seconds after unlocking, the idle lock has not yet fired. The clipboard clear
    // and the file check are both past due, so next_wakeup returns zero.
    fake_now += 299 * kSecond;
    app->check_idle_lock();
    EXPECT_TRUE(app->vault().is_open());
    EXPECT_EQ(app->next_wakeup(), 0.0) << "a due event wakes at once";
    // Input at 1299 s restarts the idle count from there.
    app->note_activity();
    fake_now += 299 * kSecond;
    app->check_idle_lock();
    EXPECT_TRUE(app->vault().is_open()) << "input restarts the idle clock";
    // At 1599 s, 300 seconds after the last input, the lock fires with the 5-minute text.
    fake_now += 1 * kSecond;
    app->check_idle_lock();
    EXPECT_FALSE(app->vault().is_open());
    EXPECT_EQ(app->route(), (App::Route{screen::unlock, ""}));
    EXPECT_EQ(app->error_text(), "TamrelSafe was locked after 5 minutes without activity.");
    EXPECT_TRUE(platform_.clipboard.empty()) << "locking clears the program's clipboard content";
    // Locked and with nothing pending, the App asks for no timed wake and waits for input.
    EXPECT_EQ(app->next_wakeup(), std::nullopt) << "locked with nothing due: sleep until input";
}

// A lock whose database cannot be written (here a folder that takes no writes, with a file that
// lacks the entry memory holds) is refused for the user with the reason and what to do. The idle
// lock and the pairing lockout's lock, which nobody is there to refuse, keep the database in a
// private folder on another path and lock; while no such folder takes it they stay unlocked, say
// so, and try again only after a while, not at every frame.
TEST_F(AppTest, ALockThatCannotWriteIsRefusedAndTheIdleLockTriesAgainLater) {
    fake_now = 1000 * kSecond;
    write_database(tamrel_data::Database());
    // A sibling folder named after the data folder with "-state" appended. It is removed first, so
    // a leftover cannot take the database.
    const fs::path state = folder_.parent_path() / (folder_.filename().string() + "-state");
    fs::remove_all(state);
    AppConfig configuration;
    configuration.database_path = database_path_;
    configuration.run_inline = true;
    // The data folder comes first, then the state folder that the fallback lock may write into.
    configuration.keeping_folders = KeepingFolders{folder_.string(), {state.string()}};  // the database in the data folder
    auto app = std::make_unique<App>(platform_, configuration, fake_clock);
    const std::string refused =
        "TamrelSafe stays unlocked: the database could not be written to safe.db because "
        "its folder cannot be written. Make the folder " +
        folder_.string() + " writable, then lock again.";
    // Cuts the path that follows "--database " in the error text, up to the next quote. It opens
    // that file with the test key and requires the full expected message plus entry B in the kept
    // database.
    const auto kept_in_state = [&](const std::string& lead) {
        const std::string text = app->error_text();
        const std::string named = "open it with \"tamrelsafe --database ";
        const std::size_t at = text.find(named);
        if (at == std::string::npos) return false;
        const std::string kept = text.substr(at + named.size(), text.find('"', at + named.size()) - at - named.size());
        const OpenedVault opened = open_vault_with_key(kept, testing::test_key());
        return text == lead + " The database could not be written to " + database_path_ +
                           " because its folder cannot be written. The unlocked database was kept in " +
                           state.string() + ": open it with \"tamrelsafe --database " + kept +
                           "\" and the passphrase you unlocked it with." &&
               opened.database.entries.contains("B");
    };
    const struct {
        const char* name;
        std::function<void()> ask;
        std::string lead;
        std::string refused_lead;
    } locks[] = {
        {"the idle lock", [&] { fake_now += 300 * kSecond; app->check_idle_lock(); },
         "TamrelSafe was locked after 5 minutes without activity.",
         "TamrelSafe could not lock after 5 minutes without activity"},
        {"the lockout's lock", [&] { app->lock_for_lockout(); }, LocalNetwork::kLockoutLockMessage,
         "Onboarding mode ended after too many wrong passphrases or codes, but TamrelSafe could not lock"},
    };
    for (const auto& lock : locks) {
        SCOPED_TRACE(lock.name);
        // A copy taken before B is added, renamed back over the file afterwards. The file on disk
        // then lacks B, so locking has to write.
        fs::copy_file(database_path_, folder_ / "older.db", fs::copy_options::overwrite_existing);
        unlock(*app, kPassphrase);
        ASSERT_TRUE(add(*app, "B", "b"));
        app->note_activity();
        fs::rename(folder_ / "older.db", database_path_);
        {
            // Read and execute only: the folder accepts no new or replaced files, so the lock's
            // write fails.
            fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
            const testing::PermissionsBindThisThread bound;
            // A lock the user asked for is refused with the reason. The vault stays open and the
            // screen does not change.
            EXPECT_FALSE(app->lock());
            EXPECT_TRUE(app->vault().is_open());
            EXPECT_EQ(app->error_text(), refused);
            EXPECT_EQ(app->route().screen, screen::entry_view) << "the screen stays";

            // The idle lock or the lockout's lock then tries the fallback. The state folder does
            // not exist yet, so nothing takes the database and it stays open.
            lock.ask();
            EXPECT_TRUE(app->vault().is_open()) << "no place takes the database";
            EXPECT_EQ(app->error_text(), lock.refused_lead +
                                             ": the database could not be written to safe.db because its folder "
                                             "cannot be written, nor a copy of it anywhere else. Make the folder " +
                                             folder_.string() + " writable; TamrelSafe tries again every 30 seconds.");
            EXPECT_FALSE(fs::exists(state)) << "no folder is made but the data folder";
            // The folder now exists, but the retry waits 30 seconds. At 29 s nothing happens and
            // the next wake is at most one second away; at 30 s the retry writes into the state
            // folder and locks.
            fs::create_directory(state);
            fake_now += 29 * kSecond;
            app->check_idle_lock();
            EXPECT_TRUE(app->vault().is_open()) << "not tried again at once";
            EXPECT_LE(app->next_wakeup().value_or(100), 1.0) << "the wait ends when it is tried again";
            fake_now += 1 * kSecond;
            app->check_idle_lock();
            EXPECT_FALSE(app->vault().is_open()) << "tried again, and the state folder takes the database";
        }
        // Permissions are restored before the kept file is checked and before the next case copies
        // into the folder.
        fs::permissions(folder_, fs::perms::owner_all);
        EXPECT_TRUE(kept_in_state(lock.lead)) << app->error_text();
        // The state folder is removed so the next case starts where this one did.
        fs::remove_all(state);
    }
    fs::remove_all(state);

    // A file under another passphrase is left as it is; the edit says nothing was saved, and the
    // notice names the copy and how to go on.
    unlock(*app, kPassphrase);
    // Overwrites the file with an empty database under a new key. The open vault's next edit finds
    // another passphrase, leaves the file alone and keeps a copy beside it.
    tamrel_data::Database().save(tamrel_storage::WriteTarget(database_path_), testing::new_key());
    EXPECT_EQ(app->vault().add_entry(fields("C")), VaultEditResult::other_passphrase);
    app->report_vault_result(VaultEditResult::other_passphrase, {});
    const std::optional<std::string> kept = app->vault().kept_copy_path();
    ASSERT_TRUE(kept.has_value());
    const std::string kept_text =
        "The database file was replaced by one under another passphrase and was left as "
        "it is. The unlocked database was kept beside it: open it with \"tamrelsafe "
        "--database " +
        *kept + "\" and the passphrase you unlocked it with.";
    EXPECT_EQ(app->error_text(), "This change was not saved. " + kept_text +
                                     " Lock TamrelSafe and unlock it with the current passphrase to continue.");
    // Locking then succeeds, and the unlock screen keeps only the part that says where the kept
    // database is.
    EXPECT_TRUE(app->lock());
    EXPECT_EQ(app->error_text(), kept_text) << "the unlock screen says where the database is";
}

// The periodic check of the file says what it could not do and why, and its message goes once a
// later check finds the file the program's again: a write back that failed (a copy synced over
// the file on a full disk or in a folder that takes no writes) is tried again, and a file under
// another passphrase is left as it is until the program's own comes back.
TEST_F(AppTest, TheFileCheckSaysWhatFailedAndClearsOnceMended) {
    fake_now = 1000 * kSecond;
    write_database(tamrel_data::Database());
    // A copy of the file from before B; renamed back later, it makes the file lack B.
    fs::copy_file(database_path_, folder_ / "older.db");
    auto app = make_app();
    unlock(*app, kPassphrase);
    ASSERT_TRUE(add(*app, "B", "b"));
    // The program's own file with B, kept so it can be written back at the end.
    const std::string own = testing::read_bytes(database_path_);
    const auto check = [&] { app->check_database_file(); };
    fs::rename(folder_ / "older.db", database_path_);
    {
        fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
        const testing::PermissionsBindThisThread bound;
        check();
        EXPECT_EQ(app->error_text(),
                  "The database file lacks changes of the unlocked database, and writing them to safe.db failed "
                  "because its folder cannot be written. Make the folder " +
                      folder_.string() +
                      " writable: TamrelSafe tries again at its next look at the file and when it locks.");
        // A second check while the folder is still read-only keeps the message instead of clearing
        // it.
        check();
        EXPECT_NE(app->error_text(), "") << "still so";
    }
    fs::permissions(folder_, fs::perms::owner_all);
    // With write access back, the check writes the missing change and clears the message; the file
    // then holds B.
    check();
    EXPECT_EQ(app->error_text(), "") << "written at the next check";
    EXPECT_TRUE(open_vault_with_key(database_path_, testing::test_key()).database.entries.contains("B"));

    // A file under another key makes the check keep a copy and leave the file as it is.
    tamrel_data::Database().save(tamrel_storage::WriteTarget(database_path_), testing::new_key());
    check();
    const std::optional<std::string> kept = app->vault().kept_copy_path();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(app->error_text(),
              "The database file was replaced by one under another passphrase and was left as it is. The unlocked "
              "database was kept beside it: open it with \"tamrelsafe --database " +
                  *kept +
                  "\" and the passphrase you unlocked it with. Lock TamrelSafe and unlock it with the current "
                  "passphrase to continue.");
    // Putting the program's own bytes back makes the next check clear the message.
    testing::write_bytes(database_path_, own);
    check();
    EXPECT_EQ(app->error_text(), "") << "the program's own file is back";
}

// A lock refused at its second look, after the services stopped (the file changed meanwhile and
// cannot be written), leaves them running again as before it.
TEST_F(AppTest, ALockRefusedAfterTheServicesStoppedStartsThemAgain) {
    std::string ignored;
    // The parse error, if any, goes to ignored; the test uses only the normalized text of the
    // server URL.
    const std::string server = Url::parse("http://127.0.0.1:9", ignored)->to_string();
    write_database(tamrel_data::Database());
    {
        // A separate Vault stores a sync account in the file and locks, so the App below unlocks a
        // database with online sync set up.
        Vault vault(database_path_);
        vault.adopt(open_vault_with_key(database_path_, testing::test_key()));
        SyncAccount account;
        account.server = server;
        account.email = "me@example.org";
        account.token.assign("token-1234");
        ASSERT_TRUE(vault.save_sync_account(account));
        ASSERT_TRUE(vault.lock().locked);
    }
    fs::copy_file(database_path_, folder_ / "older.db");
    AppConfig configuration;
    configuration.database_path = database_path_;
    configuration.run_inline = true;
    configuration.server = server;
    auto app = std::make_unique<App>(platform_, configuration, fake_clock);
    unlock(*app, kPassphrase);
    ASSERT_TRUE(add(*app, "B", "b"));
    ASSERT_TRUE(app->online_sync().account().has_value());
    // The hook assigned below captures nothing, so it reaches the folder and the counter through
    // these statics. The counter is reset because statics outlive a single test run.
    static fs::path* changing = nullptr;
    fs::path folder = folder_;
    changing = &folder;
    static int looks = 0;
    looks = 0;
    // On the second look of the lock, after the services have stopped, the hook swaps the older
    // file in and makes the folder read-only. The lock is then refused at that point.
    Vault::before_lock_looks = [] {
        if (++looks != 2) return;
        fs::rename(*changing / "older.db", *changing / "safe.db");
        fs::permissions(*changing, fs::perms::owner_read | fs::perms::owner_exec);
    };
    {
        const testing::PermissionsBindThisThread bound;
        EXPECT_FALSE(app->lock());
    }
    Vault::before_lock_looks = nullptr;
    fs::permissions(folder_, fs::perms::owner_all);
    // Two looks confirm the refusal came at the second one.
    EXPECT_EQ(looks, 2);
    EXPECT_TRUE(app->vault().is_open());
    // After the refused lock, the sync account is loaded again, as it was before the lock started.
    EXPECT_TRUE(app->online_sync().account().has_value()) << "online sync runs again";
    EXPECT_NE(app->error_text().find("TamrelSafe stays unlocked"), std::string::npos) << app->error_text();
    // With the hook removed and write access back, the lock succeeds.
    EXPECT_TRUE(app->lock());
}

TEST(EntryPasskeys, RelyingPartiesThatBelongToTheDomain) {
    struct Case {
        const char* relying_party;
        const char* domain;
        bool subdomains;
        bool belongs;
    };
    const Case cases[] = {
        {"example.com", "example.com", false, true},
        {"login.example.com", "example.com", false, false},  // a host under the entry's domain
        {"login.example.com", "example.com", true, true},    // only with subdomains
        {"myexample.com", "example.com", true, false},       // no dot before the shorter name
        {"example.com", "login.example.com", false, true},   // the passkey's site above the entry's host
        {"Example.com", "example.com", false, false},        // bytes, not letters
        {".com", "com", true, false},                        // longer by more than the dot
    };
    // Compares bytes, not letters. A relying party above the entry's host belongs to it, while a
    // host under the entry's domain belongs only with subdomains.
    for (const Case& c : cases) {
        EXPECT_EQ(passkey_belongs_to_entry(c.relying_party, c.domain, c.subdomains), c.belongs)
            << c.relying_party << " / " << c.domain << " / " << c.subdomains;
    }
}

// One minute is singular. The countdown subtracts the position within the period from the period.
// For example, 20 of 30 gives 10 and 29 of 30 gives 1 in the singular; 30 of 30 wraps to position
// 0 and gives 30, not 0.
TEST(IdleLockText, MinutesAndCountdown) {
    EXPECT_EQ(idle_lock_message(60), "TamrelSafe was locked after 1 minute without activity.");
    EXPECT_EQ(idle_lock_message(300), "TamrelSafe was locked after 5 minutes without activity.");
    EXPECT_EQ(one_time_code_countdown(20, 30), "Changes in 10 seconds.");
    EXPECT_EQ(one_time_code_countdown(29, 30), "Changes in 1 second.");
    EXPECT_EQ(one_time_code_countdown(30, 30), "Changes in 30 seconds.");
}

}  // namespace
}  // namespace tamrelsafe
