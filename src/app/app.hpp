// The application object of the UI thread, and the coordinator of its screens: it owns the
// open database (Vault), the navigation state, the messages, the idle lock and the open/create
// task, and one object per screen (or group of screens) that holds that screen's state and
// draws it. The operations other parts call are App operations, which hand over to the screen
// concerned. Nothing but the UI thread touches an App; a worker reaches it only through
// Platform::wake and the future of its task.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "app/app_config.hpp"
#include "app/edit_log_screen.hpp"
#include "app/entry_editor_screen.hpp"
#include "app/entry_list_screen.hpp"
#include "app/entry_view_screen.hpp"
#include "app/history_screen.hpp"
#include "app/import_screen.hpp"
#include "app/leak_marks.hpp"
#include "app/join_screen.hpp"
#include "app/local_network.hpp"
#include "app/local_network_screen.hpp"
#include "app/locked_screens.hpp"
#include "app/main_loop.hpp"
#include "app/menu_screen.hpp"
#include "app/online_sync.hpp"
#include "app/onboarding_screen.hpp"
#include "app/online_sync_screens.hpp"
#include "app/passkeys_screen.hpp"
#include "app/passphrase_process_screen.hpp"
#include "app/review_screen.hpp"
#include "app/screen_layout.hpp"
#include "app/wrong_times_screen.hpp"
#include "platform/platform.hpp"
#include "secret_string.hpp"
#include "vault/entry_fields.hpp"
#include "vault/opened_vault.hpp"
#include "vault/results.hpp"
#include "vault/vault.hpp"

namespace tamrel_data {
struct DataEntry;
}

namespace tamrelsafe {

// The screens, by the number a route carries (the test build's dump shows the numbers).
enum class Screen : int {
    welcome = 0,
    create_database = 1,
    online_login = 2,
    unlock = 3,
    entry_list = 4,
    menu = 5,
    online_sync = 6,
    entry_view = 7,
    edit_entry = 8,
    new_entry = 9,
    edit_log = 10,
    entry_history = 11,
    local_network = 12,
    onboarding = 13,
    join = 14,
    passphrase_process = 15,
    wrong_times = 16,
    review = 17,
    passkeys = 18,
    transfer = 19,
};
namespace screen {
using enum Screen;
}  // namespace screen

// A short text shown under the field whose key it is filed under, until a monotonic time.
struct FieldNotice {
    std::string text;
    std::int64_t until = 0;  // monotonic nanoseconds
};

// The value of an entry's property, or a shared empty text.
[[nodiscard]] const std::string& property_or_empty(const tamrel_data::DataEntry& entry, std::string_view name);

// The texts that the user sees for the results of the vault.
// "" for success; missing_target is the file named for link_to_missing_file.
[[nodiscard]] std::string open_status_message(OpenStatus status, std::string_view missing_target = {});
[[nodiscard]] std::string idle_lock_message(std::int64_t idle_lock_seconds);
[[nodiscard]] std::string one_time_code_countdown(std::uint64_t now_seconds, std::uint64_t period);
// "TamrelSafe on " and the host name, or "TamrelSafe for Linux" without one; cleaned for records.
[[nodiscard]] std::string default_device_name();

class App final : public MainLoopClient {
public:
    struct Route {
        Screen screen = screen::welcome;
        std::string argument;
        friend bool operator==(const Route&, const Route&) = default;
    };
    enum class Task { none = 0, unlock = 1, create = 2 };
    static constexpr Task kNoTask = Task::none;
    static constexpr Task kUnlockTask = Task::unlock;
    static constexpr Task kCreateTask = Task::create;

    // The clock of the idle lock, the file check and the notices: monotonic nanoseconds.
    using Clock = std::int64_t (*)();
    // A null clock is monotonic_now_ns.
    App(Platform& platform, AppConfig configuration, Clock clock = nullptr);
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The main loop's calls (main_loop.hpp).
    void check_idle_lock() override;
    void note_activity() override;
    void draw() override;
    [[nodiscard]] bool busy() const override;
    [[nodiscard]] std::optional<double> next_wakeup() override;
    // Locks for the user (Ctrl+L, the menu, a close of the window). A lock whose database file
    // could not be written is refused: the database stays unlocked, the error says why and what
    // to do, and false is returned.
    bool lock() override;
    // The local network service's lock after a pairing lockout: locked like the idle lock, by
    // the next check_idle_lock until it succeeds.
    void lock_for_lockout();
    // Locks at an end that cannot be refused (a signal, the window or the X server gone, the App
    // destroyed): what the database file cannot take goes into a copy beside it, else into the
    // keeping folders; standard error says where it went, or that nothing could hold it.
    void lock_at_exit();
    // The check of the database file that update runs every 2 seconds, and its message: set when
    // the check fails, gone once a later check finds the file the program's again.
    void check_database_file();

    // Navigation. Every change of screen passes through show_route, which resets the
    // messages and wipes or prepares the buffers of the screens left and entered.
    void navigate(Screen screen_number, std::string argument);
    void switch_route(Screen screen_number, std::string argument);
    void go_back();
    void show_route(Route route);
    [[nodiscard]] std::string route_title() const;
    [[nodiscard]] const Route& route() const { return route_; }
    [[nodiscard]] const std::vector<Route>& history() const { return history_; }

    // Messages: one error (red) or else one notice at a time, errors and notices per field.
    // Error texts may name entries: what is replaced or cleared is wiped.
    void set_error(std::string& text);
    void clear_error();
    void clear_field_errors();
    void set_notice(std::string text) { notice_text_ = std::move(text); }
    void report_vault_result(VaultEditResult result, std::string_view entry_name);
    void copy_to_clipboard(std::string_view value, std::string key);
    void show_field_notice(std::string key, std::string text, std::int64_t until);
    [[nodiscard]] const std::string& error_text() const { return error_text_; }
    [[nodiscard]] const std::string& notice_text() const { return notice_text_; }
    [[nodiscard]] const std::map<std::string, std::vector<std::string>>& field_errors() const { return field_errors_; }
    [[nodiscard]] std::map<std::string, std::vector<std::string>>& field_errors() { return field_errors_; }
    [[nodiscard]] const std::map<std::string, FieldNotice>& field_notices() const { return field_notices_; }

    // The open/create task: the passphrase field goes to a worker, the fields are wiped.
    void start_task(Task task);
    void finish_open_task();
    // Deletes a downloaded database that was never opened, then downloads it again or logs
    // out of online sync; only while no database is open and no sync job runs.
    void redownload_database(bool download_again);
    [[nodiscard]] Task task() const { return task_; }

    // Typed buffers of the screens (the tests and the screens write them).
    SecretString& passphrase_input() { return locked_screens_.passphrase(); }
    SecretString& confirmation_input() { return locked_screens_.confirmation(); }
    SecretString& search_text() { return entry_list_.search_text(); }
    EntryFields& edit_fields() { return entry_editor_.fields(); }
    SecretString& suggested_password() { return entry_editor_.suggested_password(); }
    SecretString& password_length_text() { return entry_editor_.password_length_text(); }
    [[nodiscard]] PasswordOptions& password_options() { return entry_editor_.password_options(); }

    // Entry editing.
    void load_entry_edit(const std::string& name) { entry_editor_.load(name); }
    void save_entry_edit(bool editing) { entry_editor_.save(editing); }
    void generate_suggestion() { entry_editor_.generate_suggestion(); }
    void wipe_edit_buffers();
    // After every edit of the database: online sync synchronizes at its next poll.
    void note_local_change();
    // After a change that the other devices should get soon (passkeys, held changes, wrong
    // times, an import): note_local_change, and a running local network service beacons at once.
    void share_local_change();

    // The screens of the database's records: passkeys (every way in clears its confirmations).
    void open_passkeys() { passkeys_.open(); }
    // The import screen, opened on the download folder.
    void open_transfer() { import_.open(); }
    [[nodiscard]] ImportScreen& import_screen() { return import_; }
    // Held changes to review and changes with wrong times: whether there are any, and the
    // way in (which starts without a pending confirmation or an open time field).
    [[nodiscard]] bool has_held_changes() { return review_.has_held_changes(); }
    void open_review() { review_.open(); }
    [[nodiscard]] bool has_wrong_times() const { return wrong_times_.has_wrong_times(); }
    void open_wrong_times() { wrong_times_.open(); }

    // The passphrase change: the change form, the lost-device form for a device of a device
    // list (its local network id, or its online id), and the form's refresh after a new list.
    void open_change_passphrase() { passphrase_process_.open_change_passphrase(); }
    void open_lost_device(const std::string& name, const std::string& lan_id, const std::string& online_id) {
        passphrase_process_.open_lost_device(name, lan_id, online_id);
    }
    void refresh_lost_online_choice() { passphrase_process_.refresh_lost_online_choice(); }
    [[nodiscard]] PassphraseProcessScreen& passphrase_process() { return passphrase_process_; }
    // The marks of a compromise: leaked entries and passkeys until rolled over.
    [[nodiscard]] LeakMarks& leak_marks() { return leak_marks_; }
    [[nodiscard]] bool entry_leaked(const std::string& name) { return leak_marks_.entry_leaked(name); }

    [[nodiscard]] Vault& vault() { return vault_; }
    [[nodiscard]] Platform& platform() { return platform_; }
    [[nodiscard]] OnlineSync& online_sync() { return online_sync_; }
    [[nodiscard]] const AppConfig& configuration() const { return configuration_; }

    // Whether an online sync job runs.
    [[nodiscard]] bool sync_job_running() const { return online_sync_.running_job() != SyncJob::none; }
    // Whether this database synchronizes: an online sync account is held or local network sync runs.
    [[nodiscard]] bool sync_busy() const { return online_sync_.account().has_value() || lan_running(); }
    // Local network sync: its service, whether it runs, the way in from the welcome screen, the
    // entry list's status line, and the database that arrived by joining (the host calls it on
    // this thread; the join screen stays on show with an empty history).
    [[nodiscard]] LocalNetwork& local_network() { return local_network_; }
    [[nodiscard]] bool lan_running() const { return local_network_.running(); }
    void prepare_join() { local_network_.prepare_join(); }
    void draw_lan_status(float width) { local_network_screen_.draw_status_line(width); }
    void on_database_received();
    // The name this device writes into records: the online sync device name (else the default
    // name), and the local network device id in parentheses when this device has one.
    [[nodiscard]] std::string device_label() const;

    // What the screens draw with. The content column of a screen lies between a top and a
    // bottom margin and is closed by end_content().
    void begin_content(float top, float bottom);
    // The content area scrolls to the top in the next frame.
    void request_scroll_to_top() { scroll_to_top_ = true; }
    // The screen with an empty history.
    void show_alone(Screen screen_number);
    void show_entry_list_alone() { show_alone(screen::entry_list); }
    // Gives the keyboard focus to the next field when the route was just entered.
    bool take_first_field_focus() { return take_focus(focus_first_field_); }
    void set_first_field_focus(bool focus) { focus_first_field_ = focus; }
    // The height of the message box at the bottom, 0 without a message.
    [[nodiscard]] float bottom_area_height() const;
    // Whether the screen shows passwords in the clear; every change of route hides them.
    [[nodiscard]] bool passwords_shown() const { return show_passwords_; }
    void toggle_passwords_shown() { show_passwords_ = !show_passwords_; }
    [[nodiscard]] std::int64_t now() const { return clock_(); }
    // ImGui's time of the frame, which animations follow.
    [[nodiscard]] double frame_time() const { return frame_time_; }

private:
    void update();
    bool lock(LockAttendance attendance);
    void refuse_lock(LockAttendance attendance, const WriteFailure& failure);
    // After a lock refused once the services had stopped: they run again as before it.
    void restart_after_refused_lock(bool synced, bool lan_ran, bool process_ran);
    // What to say of a database file left as it is (why: another passphrase, a union too large):
    // where memory was kept and how to go on, or why no copy could be kept.
    [[nodiscard]] std::string file_left_text(KeptCopy::Why why) const;
    void reset_route_after_lock();
    void push_history(const Route& route);
    void pop_history();
    // The history is emptied and the current route becomes the screen with an empty argument.
    void replace_routes(Screen screen_number);
    // The current route becomes the screen with an empty argument; the history stays.
    void set_screen(Screen screen_number);
    void apply_locked_route_rule();
    void draw_current_screen();
    void draw_navigation_bar();
    void draw_message_box();
    bool draw_busy(const char* text, bool with_cancel);
    // The first login or download of a device without a database runs: its wait box shows
    // over the screen, which is drawn disabled.
    [[nodiscard]] bool first_download_waits() const;
    void draw_first_download_wait();
    void draw_startup_error();
    void draw_not_built();

    Platform& platform_;
    AppConfig configuration_;
    Clock clock_;
    Vault vault_;
    OnlineSync online_sync_;
    std::vector<Route> history_;
    Route route_;
    Task task_ = kNoTask;
    std::future<OpenedVault> task_future_;
    OpenedVault task_result_;
    bool task_result_ready_ = false;
    // State of the current route, reset by every change of route.
    bool show_passwords_ = false;
    bool focus_first_field_ = false;
    bool scroll_to_top_ = true;
    std::map<std::string, std::vector<std::string>> field_errors_;
    std::map<std::string, FieldNotice> field_notices_;
    std::string error_text_;
    std::string notice_text_;
    std::int64_t last_activity_ = 0;
    std::int64_t last_file_check_ = 0;
    // A refused idle or lockout lock is not tried again before this.
    std::int64_t unattended_lock_retry_ = 0;
    bool lockout_lock_due_ = false;  // the local network service asked for a lock not yet done
    std::string file_check_text_;    // the error the last failed file check showed
    double frame_time_ = 0;
    // The screens.
    LockedScreens locked_screens_{*this};
    EntryListScreen entry_list_{*this};
    EntryViewScreen entry_view_{*this};
    EntryEditorScreen entry_editor_{*this};
    EntryHistoryScreen entry_history_{*this};
    MenuScreen menu_{*this};
    EditLogScreen edit_log_{*this};
    PasskeysScreen passkeys_{*this};
    ImportScreen import_{*this};
    ReviewScreen review_{*this};
    WrongTimesScreen wrong_times_{*this};
    OnlineSyncScreens online_sync_screens_{*this};
    LeakMarks leak_marks_{*this};
    PassphraseProcessScreen passphrase_process_{*this};
    // Local network sync (after the vault, which it uses until it is destroyed).
    LocalNetwork local_network_{*this, vault_, platform_};
    LocalNetworkScreen local_network_screen_{*this};
    OnboardingScreen onboarding_screen_{*this};
    JoinScreen join_screen_{*this};
};

}  // namespace tamrelsafe
