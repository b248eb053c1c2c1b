// The application object of the UI thread: it owns the open database (Vault), the navigation
// state, every buffer a screen types into, the messages, the idle lock and the open/create
// task. Every screen is an App operation. Nothing but the UI thread touches an App; a worker
// reaches it only through Platform::wake and the future of its task.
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
#include "app/main_loop.hpp"
#include "app/online_sync.hpp"
#include "app/passkeys_screen.hpp"
#include "app/review_screens.hpp"
#include "app/password_generator.hpp"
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

// The screens, by the number a route carries.
namespace screen {
inline constexpr int welcome = 0;
inline constexpr int create_database = 1;
inline constexpr int online_login = 2;
inline constexpr int unlock = 3;
inline constexpr int entry_list = 4;
inline constexpr int menu = 5;
inline constexpr int online_sync = 6;
inline constexpr int entry_view = 7;
inline constexpr int edit_entry = 8;
inline constexpr int new_entry = 9;
inline constexpr int edit_log = 10;
inline constexpr int entry_history = 11;
inline constexpr int local_network = 12;
inline constexpr int onboarding = 13;
inline constexpr int join = 14;
inline constexpr int passphrase_process = 15;
inline constexpr int wrong_times = 16;
inline constexpr int review = 17;
inline constexpr int passkeys = 18;
inline constexpr int transfer = 19;
}  // namespace screen

// A short text shown under the field whose key it is filed under, until a monotonic time.
struct FieldNotice {
    std::string text;
    std::int64_t until = 0;  // monotonic nanoseconds
};

// Layout shared by every screen: a centred column at most 900 px wide.
[[nodiscard]] float content_column_width();
[[nodiscard]] float content_column_left();
[[nodiscard]] float footer_height();  // the navigation bar's height and the bottom bars' margin
void end_content();
// Vertical space of some logical pixels.
void vertical_gap(float logical_pixels);

// The value of an entry's property, or a shared empty text.
[[nodiscard]] const std::string& property_or_empty(const tamrel_data::DataEntry& entry, std::string_view name);

// The texts that the user sees for the results of the vault.
[[nodiscard]] std::string open_status_message(OpenStatus status);  // "" for success
[[nodiscard]] std::string idle_lock_message(std::int64_t idle_lock_seconds);
[[nodiscard]] std::string one_time_code_countdown(std::uint64_t now_seconds, std::uint64_t period);
// Whether a passkey of the relying party belongs to an entry of the domain: the same host, the
// entry on a host under the passkey's site, or (with subdomains) the passkey on a host under
// the entry's domain. Bytes compared; a dot must stand before the shorter name.
[[nodiscard]] bool passkey_belongs_to_entry(std::string_view relying_party, std::string_view domain,
                                            bool subdomains);

class App final : public MainLoopClient {
public:
    struct Route {
        int screen = screen::welcome;
        std::string argument;
        friend bool operator==(const Route&, const Route&) = default;
    };
    using Task = int;  // 0 none, 1 unlock, 2 create
    static constexpr Task kNoTask = 0;
    static constexpr Task kUnlockTask = 1;
    static constexpr Task kCreateTask = 2;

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
    void lock() override;

    // Navigation. Every change of screen passes through show_route, which resets the
    // messages and wipes or prepares the buffers of the screens left and entered.
    void navigate(int screen_number, std::string argument);
    void switch_route(int screen_number, std::string argument);
    void go_back();
    void show_route(Route route);
    [[nodiscard]] std::string route_title() const;
    [[nodiscard]] const Route& route() const { return route_; }
    [[nodiscard]] const std::vector<Route>& history() const { return history_; }

    // Messages: one error (red) or else one notice at a time, errors and notices per field.
    void set_error(std::string& text);
    void clear_error() { error_text_.clear(); }
    void report_vault_result(VaultEditResult result, std::string_view entry_name);
    void copy_to_clipboard(std::string_view value, std::string key);
    [[nodiscard]] const std::string& error_text() const { return error_text_; }
    [[nodiscard]] const std::string& notice_text() const { return notice_text_; }
    [[nodiscard]] const std::map<std::string, std::vector<std::string>>& field_errors() const {
        return field_errors_;
    }
    [[nodiscard]] const std::map<std::string, FieldNotice>& field_notices() const { return field_notices_; }

    // The open/create task: the passphrase field goes to a worker, the fields are wiped.
    void start_task(Task task);
    void finish_open_task();
    [[nodiscard]] Task task() const { return task_; }

    // Typed buffers of the screens (the tests and the screens write them).
    SecretString& passphrase_input() { return passphrase_input_; }
    SecretString& confirmation_input() { return confirmation_input_; }
    SecretString& search_text() { return search_text_; }
    EntryFields& edit_fields() { return edit_fields_; }
    SecretString& suggested_password() { return suggested_password_; }
    SecretString& password_length_text() { return password_length_text_; }
    [[nodiscard]] const PasswordOptions& password_options() const { return password_options_; }
    PasswordOptions& password_options() { return password_options_; }

    // Entry editing.
    void load_entry_edit(const std::string& name);
    void save_entry_edit(bool editing);
    void generate_suggestion();
    void wipe_edit_buffers();
    void note_local_change();

    // The screens of the database's records: passkeys (every way in clears its confirmations).
    void open_passkeys();
    // Held changes to review and changes with wrong times: whether there are any, and the
    // way in (which starts without a pending confirmation or an open time field).
    [[nodiscard]] bool has_held_changes();
    void open_review();
    [[nodiscard]] bool has_wrong_times() const;
    void open_wrong_times();

    [[nodiscard]] Vault& vault() { return vault_; }
    [[nodiscard]] OnlineSync& online_sync() { return online_sync_; }
    [[nodiscard]] const AppConfig& configuration() const { return configuration_; }

    [[nodiscard]] bool sync_busy() const { return online_sync_.running_job() != SyncJob::none; }
    // Hooks of the subsystems that join later: the local network service, the passphrase
    // change process and the import. None of them exists in this build, so they report that
    // the database is not synchronised and do nothing.
    [[nodiscard]] bool lan_running() const { return false; }
    [[nodiscard]] bool entry_leaked(std::string_view) const { return false; }
    [[nodiscard]] std::string device_label() const;

private:
    friend class OnlineSync;  // online sync is a part of the App: it reports and navigates through it

    [[nodiscard]] std::int64_t now() const { return clock_(); }
    void update();
    void reset_route_after_lock();
    void push_history(const Route& route);
    void pop_history();
    // The history is emptied and the current route becomes the screen with an empty argument.
    void replace_routes(int screen_number);
    // The current route becomes the screen with an empty argument; the history stays.
    void set_screen(int screen_number);
    void apply_locked_route_rule();
    void draw_current_screen();
    void draw_navigation_bar();
    void begin_content(float top, float bottom);
    void draw_message_box();
    [[nodiscard]] float bottom_area_height() const;
    bool draw_busy(const char* text, bool with_cancel);
    void draw_first_download_wait();
    void draw_login_screen();
    void draw_online_sync();
    void draw_login(bool back_link);
    void draw_sync_account();
    [[nodiscard]] float account_lock_banner_height() const;
    void draw_account_lock();
    void draw_startup_error();
    void report_not_available(const char* what);

    // Screens.
    void draw_welcome();
    void draw_create_database();
    void draw_unlock();
    void draw_entry_list();
    void draw_search_row(float top, float height);
    void draw_entry_view();
    ImVec2 draw_value_row(const char* label, const char* key, std::string_view value, bool copy, bool hideable,
                          bool multiline);
    void draw_entry_uses(const std::string& name, float width);
    void draw_entry_passkeys(const std::string& domain, bool subdomains, float width);
    void draw_entry_editor(bool editing);
    void draw_edit_field(const char* label, const char* key, SecretString& buffer, const char* tooltip,
                         const char* hint, int kind);
    void draw_password_generator(float width);
    void draw_menu();
    void draw_edit_log();
    void draw_entry_history();
    void draw_passkeys();
    void draw_review_banner(float wrap_width);
    // A review screen with nothing to list: the text and "Back"; closes the content column.
    void draw_nothing_listed(std::string_view text);
    void draw_review();
    void draw_wrong_times();
    void refresh_wrong_times();
    void check_refused_sync();
    void date_wrong_times(DatingMode mode, const RejectedChange* change);
    void recheck_wrong_times();
    void draw_not_built();
    bool take_focus(bool& flag);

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
    SecretString passphrase_input_;
    SecretString confirmation_input_;
    SecretString search_text_;
    EntryFields edit_fields_;
    EntryFields edit_loaded_;
    PasswordOptions password_options_;
    SecretString password_length_text_;
    SecretString suggested_password_;
    bool generator_open_ = false;
    bool show_passwords_ = false;
    bool focus_first_field_ = false;
    bool focus_second_field_ = false;
    bool scroll_to_top_ = true;
    std::map<std::string, std::vector<std::string>> field_errors_;
    std::map<std::string, FieldNotice> field_notices_;
    std::int64_t read_only_hint_until_ = 0;
    bool read_only_hint_shown_ = false;
    bool totp_shown_ = false;
    std::string error_text_;
    std::string notice_text_;
    std::int64_t last_activity_ = 0;
    std::int64_t last_file_check_ = 0;
    double frame_time_ = 0;
    bool entry_rolled_over_ = false;
    bool rolled_over_chosen_ = false;
    bool leaked_entries_only_ = false;
    // The autofill uses by entry name as last read, and the log they were read from.
    bool autofill_uses_cached_ = false;
    std::uint64_t autofill_uses_log_ = 0;
    std::map<std::string, std::vector<tamrel_autofill::Use>> autofill_uses_;
    PasskeysScreenState passkeys_screen_;
    ReviewScreensState review_screens_;
    std::vector<const std::string*> filtered_names_;  // rebuilt every frame, kept for its storage
};

}  // namespace tamrelsafe
