// The App's lifetime, navigation, frame cycle, messages, layout and open/create task.
#include "app/app.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "app/startup.hpp"
#include "base64.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "monotonic_clock.hpp"
#include "platform/keys.hpp"
#include "stack_wipe.hpp"
#include "sync/account_texts.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "vault/online_copies.hpp"
#include "vault/state_files.hpp"
#include "vault/text_helpers.hpp"
#include "wiped_string.hpp"

namespace tamrelsafe {
namespace {

// Converts the configured idle lock seconds into the clock's nanoseconds.
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
// While the vault is open, update looks at the database file for outside changes at most once per
// 2 s.
constexpr std::int64_t kFileCheckIntervalNs = 2'000'000'000;
// A refused idle or lockout lock is tried again after this long, not at every frame.
constexpr std::int64_t kUnattendedLockRetryNs = 30'000'000'000;
// How long the "Copied" notice stays beside the copied field.
constexpr std::int64_t kCopyNoticeNs = 3'000'000'000;
// While local network sync runs, or a one-time code is shown, the frame loop wakes at least once a
// second.
constexpr double kTimedRefreshSeconds = 1.0;
constexpr const char* kCopiedNotice = "Copied. The clipboard is cleared in 30 seconds.";
// The sample domain of the editor's hint and of the refused-domain text.
constexpr const char* kSampleDomain = "login.example.com";
// The first growth of history_ reserves room for 8 routes; later growths double the room.
constexpr std::size_t kHistoryCapacity = 8;

// The main window covers the viewport and is never brought to the front, so the navigation bar,
// message box and busy overlay stay above it.
constexpr ImGuiWindowFlags kMainWindowFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                              ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                              ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                                              ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
// Shared by the navigation bar, the message box and the busy overlay.
constexpr ImGuiWindowFlags kOverlayFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                           ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                           ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;

// Returns 0 once the deadline has passed. For example, a deadline of 3 500 000 000 ns at now = 1
// 000 000 000 ns gives 2.5 s.
double seconds_until(std::int64_t deadline, std::int64_t now) {
    return std::max(0.0, static_cast<double>(deadline - now) / 1e9);
}

// An empty value takes the candidate; otherwise the earlier of the two wins.
void merge_earliest(std::optional<double>& value, double candidate) {
    value = value ? std::min(*value, candidate) : candidate;
}

// Entry names are private: a route's text is wiped before its storage is reused or released.
void wipe_route(App::Route& route) { wipe(route.argument); }

// The source's text moves over and is wiped where it was.
void move_route(App::Route& destination, App::Route& source) {
    // The screen is copied, and the argument moves with a wipe of its old place.
    destination.screen = source.screen;
    WipedString::move_assign(destination.argument, source.argument);
}

// Locks can run when no ImGui context exists, for example through the destructor's lock at exit.
// ImGui buffers are wiped only when a context is there.
bool has_imgui_context() { return ImGui::GetCurrentContext() != nullptr; }

// These screens belong to the locked state. If one is current while the vault is open, the title
// stays plain and draw_current_screen shows the entry list instead.
bool is_locked_state_screen(Screen shown) {
    return shown == screen::welcome || shown == screen::create_database || shown == screen::online_login ||
           shown == screen::unlock;
}

// The screens whose first text field takes keyboard focus when they are shown. begin_content
// leaves window focus to that field for them.
bool takes_first_field_focus(Screen shown) {
    switch (shown) {
        case screen::create_database:
        case screen::online_login:
        case screen::unlock:
        case screen::online_sync:
        case screen::edit_entry:
        case screen::new_entry:
        case screen::transfer:
            return true;
        default:
            return false;
    }
}

// What follows the name of a file kept aside, up to the name it was kept as.
const char* set_aside_reason(Vault::SetAsideFile::Why why) {
    using Why = Vault::SetAsideFile::Why;
    // cannot_be_used breaks out of the switch to the same text as an unreadable file.
    switch (why) {
        case Why::does_not_open:
            return " did not open with the passphrase of this database and was kept as ";
        case Why::cannot_be_used:
            break;
        case Why::in_the_way:
            return " was in the way of the new passphrase and was kept as ";
        case Why::named_like_ours:
            return " had the name of a file of this program's and was kept as ";
        case Why::arrived_while_saving:
            return " was replaced twice by other copies while it was saved; one of them was kept as ";
        case Why::unfinished_write:
            return " was left by a write that did not finish and was kept as ";
        case Why::unfinished_write_unopened:
            return " was left by a write that did not finish, did not open with the passphrase of this database and "
                   "was kept as ";
        case Why::unfinished_save_not_merged:
            return " was left by a save of the database that did not finish, could not be merged with the unlocked "
                   "database and was kept as ";
        case Why::unfinished_save_too_large:
            return " was left by a save of the database that did not finish; merged with the unlocked database it "
                   "would be larger than 64 MiB, so it was kept as ";
    }
    return " could not be read and was kept as ";
}

}  // namespace

// Returns a reference to a function-local static empty string when the property is absent. The
// result can therefore be held by reference without a copy.
const std::string& property_or_empty(const tamrel_data::DataEntry& entry, std::string_view name) {
    static const std::string empty;
    const auto found = entry.properties.find(name);
    return found == entry.properties.end() ? empty : found->second;
}

// opened gives an empty text, which finish_open_task takes as nothing to show.
std::string open_status_message(OpenStatus status, std::string_view missing_target) {
    switch (status) {
        case OpenStatus::opened:
            return {};
        case OpenStatus::missing:
            return "The database file does not exist anymore.";
        case OpenStatus::already_exists:
            return "A database already exists, unlock it instead.";
        case OpenStatus::wrong_passphrase:
            return "Could not unlock database";
        case OpenStatus::unreadable:
            return "Could not read the database file.";
        case OpenStatus::write_failed:
            return "Could not create the database file.";
        case OpenStatus::newer_version:
            return "This database was made by a newer version of TamrelSafe. Update TamrelSafe to open it.";
        case OpenStatus::derivation_failed:
            return "Could not derive the key of the database, the computer may lack the memory. Close other "
                   "programs and try again.";
        case OpenStatus::clock_wrong:
            return clock_wrong_message();
        case OpenStatus::link_to_missing_file:
            return "The database path is a link to a file that does not exist: " + std::string(missing_target) + ".";
    }
    assert(false && "an open status without a text");
    return {};
}

namespace {

// "5 minutes without activity", the time after which the idle lock falls due.
std::string idle_time_text(std::int64_t idle_lock_seconds) {
    // Integer division truncates: 90 s reads "1 minute", and 150 s reads "2 minutes".
    const std::int64_t minutes = idle_lock_seconds / 60;
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") + " without activity";
}

}  // namespace

std::string idle_lock_message(std::int64_t idle_lock_seconds) {
    return "TamrelSafe was locked after " + idle_time_text(idle_lock_seconds) + ".";
}

// What to do so that a write that failed can succeed, to precede ", then lock again.".
std::string write_failure_advice(const WriteFailure& failure) {
    // The advice names the folder that holds the file that failed, not the file itself.
    const std::string folder = std::filesystem::path(failure.path).parent_path().string();
    // Maps the errno of the failed write to one step the user can take. Any number not listed gets
    // the general advice.
    switch (failure.error_number) {
        case ENOSPC:
        case EDQUOT:
            return "Free some space on its disk";
        case EACCES:
        case EPERM:
        case EROFS:
            return "Make the folder " + folder + " writable";
        case EEXIST:
            return "Stop the program that writes there";
        case ENOENT:
        case ENOTDIR:
            return "Make the folder " + folder + " available again";
        case EFBIG:
            return "Keep very long texts out of the database";
        default:
            return "Make sure the folder " + folder + " can be written";
    }
}

// One sentence ending in ", then lock again.": the file name, write_failure_reason's text for the
// errno, and the advice.
std::string lock_refused_text(const WriteFailure& failure) {
    return "TamrelSafe stays unlocked: the database could not be written to " +
           std::filesystem::path(failure.path).filename().string() + " because " +
           write_failure_reason(failure.error_number) + ". " + write_failure_advice(failure) + ", then lock again.";
}

namespace {

// A lock nobody was there to refuse, which found no place for the database: the lead says which lock.
std::string unattended_lock_refused_text(std::string_view lead, const WriteFailure& failure) {
    return concat_text({lead, ": the database could not be written to ",
                        std::filesystem::path(failure.path).filename().string(), " because ",
                        write_failure_reason(failure.error_number), ", nor a copy of it anywhere else. ",
                        write_failure_advice(failure), "; TamrelSafe tries again every 30 seconds."});
}

}  // namespace

// The count runs from period down to 1. With a period of 30, second 59 gives 30 − 29 = 1 ("1
// second."), and second 60 gives 30.
std::string one_time_code_countdown(std::uint64_t now_seconds, std::uint64_t period) {
    const std::uint64_t left = period - now_seconds % period;
    return "Changes in " + std::to_string(left) + (left == 1 ? " second." : " seconds.");
}

// Lifetime.

App::App(Platform& platform, AppConfig configuration, Clock clock)
    : platform_(platform),
      configuration_(std::move(configuration)),
      clock_(clock != nullptr ? clock : monotonic_now_ns),
      vault_(configuration_.database_path),
      online_sync_(*this, configuration_.server, configuration_.run_inline, [&platform] { platform.wake(); }),
      last_activity_(now()),
      last_file_check_(last_activity_) {
    // The constructor starts on the unlock screen when the database file exists, otherwise on
    // welcome. Only the unlock screen's field takes focus at start.
    vault_.set_keeping_folders(configuration_.keeping_folders);
    route_.screen = vault_.database_exists() ? screen::unlock : screen::welcome;
    focus_first_field_ = route_.screen == screen::unlock;
}

// Waits for a running open or create task before locking at exit. That task's result is never
// adopted.
App::~App() {
    if (task_future_.valid()) task_future_.wait();
    lock_at_exit();
}

// A lock asked for by the user. On failure it shows lock_refused_text and leaves everything
// running.
bool App::lock() { return lock(LockAttendance::user); }

// The result is dropped: at the end, a failed lock is reported through fatal_error inside lock.
void App::lock_at_exit() { (void)lock(LockAttendance::end); }

// Clearing the retry time lets check_idle_lock try the lock at once, rather than waiting out an
// earlier refused attempt.
void App::lock_for_lockout() {
    if (!vault_.is_open()) return;
    lockout_lock_due_ = true;
    unattended_lock_retry_ = 0;
    check_idle_lock();
}

// Two steps. keep_for_lock first makes sure the database can be kept, except at the end, before
// any service stops. After online sync, the local network and the passphrase process stop,
// vault_.lock does the lock itself. On success, every screen's state, the clipboard and the routes
// are wiped.
bool App::lock(LockAttendance attendance) {
    // Nothing else stops before the database is safe: a refused lock leaves everything running.
    if (attendance != LockAttendance::end && vault_.is_open()) {
        if (const LockOutcome ready = vault_.keep_for_lock(attendance); !ready.locked) {
            refuse_lock(attendance, *ready.failure);
            return false;
        }
    }
    // Records what was running, so that a lock refused after the stops restarts exactly these.
    const bool synced = online_sync_.account().has_value();
    const bool lan_ran = local_network_.running();
    const bool process_ran = passphrase_process_.has_process();
    passphrase_process_.cancel_for_lock();
    online_sync_.forget();  // cancels online requests first: no stop below waits for the network
    local_network_.stop();  // while the vault is open, so that its held log records are written
    const LockOutcome outcome = vault_.lock(attendance);
    if (!outcome.locked) {
        // The database changed while the rest stopped, and that could not be kept.
        restart_after_refused_lock(synced, lan_ran, process_ran);
        refuse_lock(attendance, *outcome.failure);
        return false;
    }
    // At the end there is nobody to refuse to. A non-empty report of the lock goes to fatal_error.
    if (attendance == LockAttendance::end) {
        if (const std::string report = lock_at_end_report(outcome, vault_.database_path()); !report.empty()) {
            fatal_error(report);
        }
    }
    leak_marks_.forget();
    import_.clear();
    clear_error();
    notice_text_.clear();
    file_check_text_.clear();
    // Set after clear_error, so the kept-copy text is the one message left on the unlock screen.
    if (outcome.kept_copy) {
        error_text_ = kept_copy_text(*outcome.kept_copy, vault_.database_path(), outcome.failure);
    }
    entry_list_.forget();
    entry_view_.forget();
    passkeys_.forget();
    review_.forget();
    wrong_times_.forget();
    wipe_edit_buffers();
    passphrase_process_.stop();
    platform_.clear_clipboard();
    reset_route_after_lock();
    field_notices_.clear();
    if (has_imgui_context()) wipe_imgui_text_buffers();
    return true;
}

// The text depends on who asked. The user gets advice to lock again. An unattended lock says
// whether the lockout or the idle time caused it and that it is retried.
void App::refuse_lock(LockAttendance attendance, const WriteFailure& failure) {
    std::string text;
    if (attendance == LockAttendance::user) {
        text = lock_refused_text(failure);
    } else if (lockout_lock_due_) {
        text = unattended_lock_refused_text(
            "Onboarding mode ended after too many wrong passphrases or codes, but TamrelSafe could not lock", failure);
    } else {
        text = unattended_lock_refused_text(
            "TamrelSafe could not lock after " + idle_time_text(configuration_.idle_lock_seconds), failure);
    }
    set_error(text);
}

// Only what lock found running is started again. The sync account reloads with no previous login.
void App::restart_after_refused_lock(bool synced, bool lan_ran, bool process_ran) {
    if (synced) online_sync_.load_sync_account(std::nullopt);
    if (lan_ran) local_network_.start();
    if (process_ran) passphrase_process_.restart_after_refused_lock();
}

// Unlock if the file still exists, otherwise welcome. The history is wiped and focus goes only to
// the unlock field.
void App::reset_route_after_lock() {
    replace_routes(vault_.database_exists() ? screen::unlock : screen::welcome);
    scroll_to_top_ = true;
    focus_first_field_ = route_.screen == screen::unlock;
}

// Runs only while locked and with no sync job. If the downloaded file cannot be deleted, nothing
// else changes. Otherwise the screens return to welcome, and with an account the app either
// fetches again, when a server exists and one is asked for, or logs out.
void App::redownload_database(bool download_again) {
    if (vault_.is_open() || sync_job_running()) return;
    locked_screens_.forget_download_check();
    if (!delete_downloaded_database(vault_.database_path())) {
        std::string message = "The downloaded database could not be deleted.";
        set_error(message);
        return;
    }
    locked_screens_.wipe();
    clear_field_errors();
    replace_routes(screen::welcome);
    if (!online_sync_.account()) return;
    if (download_again && online_sync_.server()) {
        notice_text_ = "Downloading your database again.";
        online_sync_.start_fetch();
    } else {
        online_sync_.log_out();
    }
}

// Wipes the passphrase fields, the search text, the editor's typed fields and field errors.
void App::wipe_edit_buffers() {
    locked_screens_.wipe();
    entry_list_.search_text().clear();
    entry_editor_.wipe();
    clear_field_errors();
}

void App::note_local_change() { online_sync_.note_local_change(); }

// Marks the change for online sync and asks the local network to announce it.
void App::share_local_change() {
    note_local_change();
    local_network_.request_beacon();
}

// The account's device name, or the default name when there is none. When local network state
// exists, the device id in hex follows in parentheses.
std::string App::device_label() const {
    const std::optional<SyncAccount>& account = online_sync_.account();
    std::string label = account && !account->device_name.empty() ? account->device_name : default_device_name();
    if (const std::optional<LanState> state = vault_.lan_state()) {
        label += " (" + to_hex(tamrel_lan::device_id(state->device_key.public_key)) + ")";
    }
    return label;
}

// Navigation.

void App::show_route(Route route) {
    const Screen old_screen = route_.screen;
    move_route(route_, route);
    const Screen new_screen = route_.screen;
    clear_error();
    notice_text_.clear();
    clear_field_errors();
    field_notices_.clear();
    entry_view_.hide_read_only_hint();
    show_passwords_ = false;
    scroll_to_top_ = true;
    // Leaving the import screen drops its loaded import.
    if (old_screen == screen::transfer && new_screen != screen::transfer) import_.clear();
    // Moving from one editor route to another keeps what was typed. Leaving the editor wipes its
    // buffers, and entering or leaving a new entry clears that screen's typed fields.
    const bool staying_in_editor = old_screen == screen::edit_entry && new_screen == screen::edit_entry;
    if (!staying_in_editor) {
        if (old_screen == screen::edit_entry) wipe_edit_buffers();
        if (new_screen == screen::new_entry || old_screen == screen::new_entry) entry_editor_.clear_typed();
    }
    if (has_imgui_context()) wipe_imgui_text_buffers();
    focus_first_field_ = takes_first_field_focus(new_screen);
    // Entering the editor loads the entry; moving within the editor keeps what was typed.
    if (new_screen == screen::edit_entry && !staying_in_editor) entry_editor_.load(route_.argument);
    if (new_screen == screen::edit_entry || new_screen == screen::new_entry) entry_editor_.close_generator();
}

// With the history emptied, the navigation bar shows no back button and Escape does nothing.
void App::show_alone(Screen screen_number) {
    for (Route& old : history_) wipe_route(old);
    history_.clear();
    show_route(Route{screen_number, {}});
}

// The current route goes onto history, so go_back returns to it with its argument.
void App::navigate(Screen screen_number, std::string argument) {
    Route route{screen_number, WipedString::move_construct(argument)};
    push_history(route_);
    show_route(std::move(route));
}

// If the target equals the last route in history, that entry is popped. Switching to the screen
// you came from then leaves no duplicate behind, and back goes one step further.
void App::switch_route(Screen screen_number, std::string argument) {
    Route route{screen_number, WipedString::move_construct(argument)};
    if (!history_.empty() && history_.back() == route) pop_history();
    show_route(std::move(route));
}

// With no history there is nowhere to go back to, and it returns unchanged.
void App::go_back() {
    if (history_.empty()) return;
    Route previous;
    move_route(previous, history_.back());
    pop_history();
    show_route(std::move(previous));
}

// Before push_back, capacity is made to exceed size. The push itself therefore never reallocates
// and leaves unwiped copies behind.
void App::push_history(const Route& route) {
    if (history_.size() == history_.capacity()) {
        // Growing moves the routes and frees their old storage: move them by hand, wiping.
        std::vector<Route> larger;
        // At least 8, then double: 8 → 16 → 32 routes.
        larger.reserve(std::max<std::size_t>(kHistoryCapacity, 2 * history_.capacity()));
        for (Route& old : history_) move_route(larger.emplace_back(), old);
        history_.swap(larger);
    }
    history_.push_back(route);
}

// Callers check that history_ is not empty before calling.
void App::pop_history() {
    wipe_route(history_.back());
    history_.pop_back();
}

void App::replace_routes(Screen screen_number) {
    for (Route& old : history_) wipe_route(old);
    history_.clear();
    set_screen(screen_number);
}

// Unlike show_route, this wipes only the route's argument. Messages, editor buffers and focus are
// left as they are.
void App::set_screen(Screen screen_number) {
    wipe_route(route_);
    route_.screen = screen_number;
}

// An open vault on a locked-state screen draws the entry list, so its title is the plain program
// name.
std::string App::route_title() const {
    if (vault_.is_open() && is_locked_state_screen(route_.screen)) return "Tamrelsafe";
    switch (route_.screen) {
        case screen::entry_list:
            return "My passwords";
        case screen::online_sync:
            return "Online Sync";
        case screen::entry_view:
            return route_.argument;
        case screen::edit_entry:
            return "Editing " + route_.argument;
        case screen::new_entry:
            return "Creating new password entry";
        case screen::edit_log:
            return "Database Edit Log";
        case screen::entry_history:
            return "History of " + route_.argument;
        case screen::local_network:
            return "Local Network";
        case screen::onboarding:
            return "Add a Device";
        case screen::join:
            return "Join a Device";
        case screen::passphrase_process:
            return passphrase_process_.title();
        case screen::wrong_times:
            return "Changes of Wrong Times";
        case screen::review:
            return "Changes to Review";
        case screen::passkeys:
            return "Passkeys";
        case screen::transfer:
            return "Import Passwords";
        default:
            return "Tamrelsafe";
    }
}

// Runs each frame while locked. When the file exists and no task runs, unlock is forced, replacing
// welcome or create. Without a file, unlock falls back to welcome.
void App::apply_locked_route_rule() {
    if (vault_.database_exists()) {
        if (task_ == kNoTask) set_screen(screen::unlock);
    } else if (route_.screen == screen::unlock) {
        set_screen(screen::welcome);
    }
}

// Frame cycle.

void App::note_activity() { last_activity_ = now(); }

// A lock is tried when the idle time has passed or a lockout is due, and no refused attempt's 30 s
// wait is still running. A refused lock sets the next try 30 s on. With 300 idle seconds, activity
// at 0 makes the lock due at 300 000 000 000 ns.
void App::check_idle_lock() {
    if (!vault_.is_open()) {
        lockout_lock_due_ = false;
        return;
    }
    const std::int64_t current = now();
    const bool idle = current - last_activity_ >= configuration_.idle_lock_seconds * kNanosecondsPerSecond;
    if ((!idle && !lockout_lock_due_) || current < unattended_lock_retry_) return;
    const bool lockout = lockout_lock_due_;
    if (!lock(LockAttendance::unattended)) {
        unattended_lock_retry_ = current + kUnattendedLockRetryNs;
        return;
    }
    lockout_lock_due_ = false;
    // Any kept-copy text that lock set is appended after the lead.
    const std::string lead = lockout ? LocalNetwork::kLockoutLockMessage : idle_lock_message(configuration_.idle_lock_seconds);
    std::string text = concat_text({lead, error_text_.empty() ? "" : " ", error_text_});
    set_error(text);
}

// The frame loop keeps drawing without waiting while this is true.
bool App::busy() const { return animation_active() || task_ != kNoTask || entry_view_.read_only_hint_shown(); }

// Seconds until the next thing that needs a frame. nullopt means nothing is scheduled.
std::optional<double> App::next_wakeup() {
    std::optional<double> value;
    const std::int64_t current = now();
    if (vault_.is_open()) {
        // With a lockout due, the lock time is the retry time, which lock_for_lockout set to 0, so
        // the wait is 0. Otherwise it is the later of the idle deadline and the retry time.
        const std::int64_t idle_lock =
            lockout_lock_due_ ? unattended_lock_retry_
                              : std::max(last_activity_ + configuration_.idle_lock_seconds * kNanosecondsPerSecond,
                                         unattended_lock_retry_);
        value = std::min(seconds_until(idle_lock, current),
                         seconds_until(last_file_check_ + kFileCheckIntervalNs, current));
        if (lan_running()) value = std::min(*value, kTimedRefreshSeconds);
        if (entry_view_.shows_one_time_code() && route_.screen == screen::entry_view) {
            value = std::min(*value, kTimedRefreshSeconds);
        }
    }
    for (const auto& [key, notice] : field_notices_) merge_earliest(value, seconds_until(notice.until, current));
    if (entry_view_.read_only_hint_shown()) {
        merge_earliest(value, seconds_until(entry_view_.read_only_hint_until(), current));
    }
    if (vault_.is_open() && online_sync_.account() && online_sync_.running_job() == SyncJob::none) {
        merge_earliest(value, seconds_until(online_sync_.next_sync_time(), current));
    }
    return value;
}

// The idle lock is checked first, so a lock that falls due is not followed by work on the vault.
// The open task, sync, the passphrase process and the local network are polled next. The vault's
// file notices then become errors, and the file check runs last, every 2 s.
void App::update() {
    check_idle_lock();
    const std::int64_t current = now();
    if (task_ != kNoTask) finish_open_task();
    online_sync_.poll();
    passphrase_process_.update();
    local_network_.poll();
    // The texts below replace or extend an error that may name an entry: set_error wipes it.
    if (std::optional<std::string> damaged = vault_.take_damaged_copy_path()) {
        std::string text =
            concat_text({"The database file was damaged and was written again from the unlocked "
                         "database. The damaged file was kept as ",
                         std::filesystem::path(*damaged).filename().string(), "."});
        set_error(text);
    }
    if (vault_.take_missing_file_written()) {
        std::string text = concat_text({error_text_, error_text_.empty() ? "" : " ",
                                        "The database file was missing and was written again from the unlocked "
                                        "database."});
        set_error(text);
    }
    for (const Vault::SetAsideFile& file : vault_.take_set_aside_files()) {
        // Local network sync stays off without its state (an unlock does not start it anew).
        const bool lan_off = file.path == sidecar_path(vault_.database_path(), kLanStateSuffix) && !lan_running();
        const char* why = set_aside_reason(file.why);
        std::string text = concat_text({error_text_, error_text_.empty() ? "" : " ", "The file ",
                                        std::filesystem::path(file.path).filename().string(), why,
                                        std::filesystem::path(file.kept_as).filename().string(), ".",
                                        lan_off ? " Local network sync stays off until you turn it on again." : ""});
        set_error(text);
    }
    wrong_times_.check_refused_sync();
    // Notices whose time has come are dropped. next_wakeup has scheduled a frame for the earliest
    // one.
    std::erase_if(field_notices_, [current](const auto& item) { return item.second.until <= current; });
    if (current >= entry_view_.read_only_hint_until()) entry_view_.hide_read_only_hint();
    if (vault_.is_open() && current - last_file_check_ >= kFileCheckIntervalNs) {
        last_file_check_ = current;
        check_database_file();
    }
}

// When a copy of the unlocked database was kept, names it and, for another passphrase, says how to
// continue. Otherwise gives the reason, and the write failure that kept the vault unlocked if
// there was one.
std::string App::file_left_text(KeptCopy::Why why) const {
    if (const std::optional<std::string> kept = vault_.kept_copy_path()) {
        std::string text = kept_copy_text(KeptCopy{*kept, why}, vault_.database_path(), std::nullopt);
        // Safe advice now that memory is kept: the unlock takes the file as it now is.
        if (why == KeptCopy::Why::other_passphrase) {
            text += " Lock TamrelSafe and unlock it with the current passphrase to continue.";
        }
        return text;
    }
    std::string text = kept_copy_reason(why, vault_.database_path(), std::nullopt);
    if (const std::optional<WriteFailure>& failure = vault_.kept_copy_failure()) {
        text += " No copy of the unlocked database could be kept because " +
                write_failure_reason(failure->error_number) + ", so TamrelSafe stays unlocked until one can. " +
                write_failure_advice(*failure) + ", then lock.";
    }
    return text;
}

// merged clears the message only if the current error is still this check's text. The other cases
// set a text once and do not repeat it while unchanged.
void App::check_database_file() {
    const DatabaseFileStatus status = vault_.reload_if_changed();
    std::string text;
    switch (status) {
        case DatabaseFileStatus::merged:
            // The file is the program's again, or was written: what the check said is past.
            if (!file_check_text_.empty() && error_text_ == file_check_text_) clear_error();
            file_check_text_.clear();
            return;
        case DatabaseFileStatus::other_salt:
            text = file_left_text(KeptCopy::Why::other_passphrase);
            break;
        case DatabaseFileStatus::too_large:
            text = file_left_text(KeptCopy::Why::too_large);
            break;
        case DatabaseFileStatus::rewrite_failed: {
            // Without a recorded failure, the database path and errno 0 are used, so the text
            // falls to the general reason and advice.
            const WriteFailure failure = vault_.owed_write_failure().value_or(WriteFailure{vault_.database_path(), 0});
            text = "The database file lacks changes of the unlocked database, and writing them to " +
                   std::filesystem::path(failure.path).filename().string() + " failed because " +
                   write_failure_reason(failure.error_number) + ". " + write_failure_advice(failure) +
                   ": TamrelSafe tries again at its next look at the file and when it locks.";
            break;
        }
        // Every other status is shown as the edit result it maps to, with no entry name.
        default:
            report_vault_result(edit_result_of(status), {});
            return;
    }
    if (text == file_check_text_ && error_text_ == file_check_text_) return;  // already shown
    file_check_text_ = text;
    set_error(text);
}

// update runs before any drawing, so a lock or finished task shows in this frame. A startup error
// replaces every screen.
void App::draw() {
    begin_animation_frame();
    frame_time_ = ImGui::GetTime();
    update();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::Begin("TamrelSafe", nullptr, kMainWindowFlags);
    if (!configuration_.startup_error.empty()) {
        draw_startup_error();
        ImGui::End();
        return;
    }
    // Read before the screens draw: Escape goes back only if no widget was active at the start of
    // the frame, so Escape in a text field does not leave the screen.
    const bool item_was_active = ImGui::IsAnyItemActive();
    const bool task_running = task_ != kNoTask;
    // A running open or create task, or a first download without a database, disables every screen
    // below its overlay.
    ImGui::BeginDisabled(task_running || first_download_waits());
    if (vault_.is_open()) {
        draw_current_screen();
        draw_navigation_bar();
        if (!item_was_active && ImGui::IsKeyPressed(key_index(Key::escape), false)) go_back();
        if (ImGui::GetIO().KeyCtrl && ImGui::IsKeyPressed(letter_key_index('L'), false)) lock();
    } else {
        apply_locked_route_rule();
        draw_current_screen();
    }
    ImGui::EndDisabled();
    online_sync_screens_.draw_account_lock();
    draw_message_box();
    if (task_ != kNoTask) (void)draw_busy(task_ == kCreateTask ? "Creating database..." : "Unlocking...", false);
    draw_first_download_wait();
    ImGui::End();
}

void App::draw_current_screen() {
    if (!vault_.is_open()) {
        switch (route_.screen) {
            case screen::unlock:
                locked_screens_.draw_unlock();
                return;
            case screen::create_database:
                locked_screens_.draw_create_database();
                return;
            case screen::online_login:
                online_sync_screens_.draw_login_screen();
                return;
            case screen::join:
                join_screen_.draw();
                return;
            default:
                locked_screens_.draw_welcome();
                return;
        }
    }
    switch (route_.screen) {
        case screen::menu:
            menu_.draw();
            return;
        case screen::online_sync:
            online_sync_screens_.draw_account_screen();
            return;
        case screen::entry_view:
            entry_view_.draw();
            return;
        case screen::edit_entry:
            entry_editor_.draw(true);
            return;
        case screen::new_entry:
            entry_editor_.draw(false);
            return;
        case screen::edit_log:
            edit_log_.draw();
            return;
        case screen::entry_history:
            entry_history_.draw();
            return;
        case screen::passkeys:
            passkeys_.draw();
            return;
        case screen::transfer:
            import_.draw();
            return;
        case screen::review:
            review_.draw();
            return;
        case screen::wrong_times:
            wrong_times_.draw();
            return;
        case screen::entry_list:
            entry_list_.draw();
            return;
        case screen::passphrase_process:
            passphrase_process_.draw();
            return;
        case screen::local_network:
            local_network_screen_.draw();
            return;
        case screen::onboarding:
            onboarding_screen_.draw();
            return;
        case screen::join:
            join_screen_.draw();
            return;
        // An open vault still on a locked-state screen gets the entry list. Any other unlisted
        // screen gets empty content.
        default:
            if (is_locked_state_screen(route_.screen)) {
                entry_list_.draw();
            } else {
                draw_not_built();
            }
            return;
    }
}

void App::draw_not_built() {
    begin_content(footer_height(), 0);
    end_content();
}

// The title is centred between 60-unit side margins and clipped to the space between them. It is
// wiped after drawing, since it may be an entry's name.
void App::draw_navigation_bar() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float height = footer_height();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(ImVec2(viewport->Size.x, height));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, kColourAccentLight);
    ImGui::Begin("navigation_bar", nullptr, kOverlayFlags | ImGuiWindowFlags_NoFocusOnAppearing);
    ImGui::PopStyleColor();
    const ImVec2 origin = ImGui::GetWindowPos();
    std::string title = route_title();
    const ScopedWipe wipe_title(title);
    const float margin = ui_scale(60);
    const float available = viewport->Size.x - 2 * margin;
    const float title_width = ImGui::CalcTextSize(title.c_str()).x;
    // On a 400-wide viewport at scale 1, 280 is available. A 100-wide title starts 60 + 90 = 150
    // from the left edge, and a title wider than 280 starts at the margin.
    ui_text_clipped(
        ImVec2(origin.x + margin + std::max(std::floor((available - title_width) / 2), 0.0f), origin.y + ui_scale(10)),
        std::min(title_width, available), title, kColourWhite);
    if (!history_.empty()) {
        ImGui::SetCursorScreenPos(origin);
        if (ui_button("<", ImVec2(0, height), 20)) go_back();
    }
    ImGui::End();
}

void App::begin_content(float top, float bottom) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetCursorScreenPos(ImVec2(viewport->Pos.x, viewport->Pos.y + top));
    // The content's height is kept at least 1 when the top and bottom areas fill the viewport.
    ImGui::BeginChild("content", ImVec2(viewport->Size.x, std::max(viewport->Size.y - top - bottom, 1.0f)), false,
                      ImGuiWindowFlags_NoSavedSettings);
    // Consumed once after a route change. Window focus is set only when no first field will take
    // it.
    if (scroll_to_top_) {
        ImGui::SetScrollY(0);
        if (!focus_first_field_) {
            ImGui::FocusWindow(ImGui::GetCurrentWindow());
            ImGui::NavInitWindow(ImGui::GetCurrentWindow(), true);
        }
        scroll_to_top_ = false;
    }
    ImGui::SetCursorPos(ImVec2(content_column_left(), 0));
    ImGui::BeginGroup();
}

// Messages.

void App::set_error(std::string& text) {
    wipe(error_text_);  // it may name an entry
    error_text_ = std::move(text);
    text.clear();
}

void App::clear_error() { wipe(error_text_); }

void App::clear_field_errors() {
    for (auto& [key, texts] : field_errors_) wipe(texts);  // the name field's may name an entry
    field_errors_.clear();
}

// name_taken, reserved_name and domain_refused become errors under a field, not in the message
// box. done shows nothing. Every other result replaces the current error.
void App::report_vault_result(VaultEditResult result, std::string_view entry_name) {
    // The texts that name the entry are made in one buffer each: entry names are private.
    const auto naming_entry = [entry_name](std::string_view before, std::string_view after) {
        return concat_text({before, "\"", entry_name, "\"", after});
    };
    std::string error;
    switch (result) {
        case VaultEditResult::done:
            return;
        case VaultEditResult::name_taken: {
            std::vector<std::string>& errors = field_errors_["entry_name"];
            wipe(errors);
            errors.push_back(naming_entry("An entry named ", " already exists."));
            return;
        }
        case VaultEditResult::reserved_name:
            field_errors_["entry_name"] = {"This name is reserved for TamrelSafe's own records."};
            return;
        case VaultEditResult::entry_missing:
            error = naming_entry("The entry ", " no longer exists.");
            break;
        case VaultEditResult::other_passphrase:
            error = "This change was not saved. " + file_left_text(KeptCopy::Why::other_passphrase);
            break;
        case VaultEditResult::undecryptable:
        case VaultEditResult::locked_or_unreadable:
            error = "Could not read the database file.";
            break;
        case VaultEditResult::save_failed:
            error = "Could not save the database, your changes were not stored.";
            break;
        case VaultEditResult::domain_refused:
            field_errors_["domain"] = {std::string("This is not a domain, e.g. ") + kSampleDomain + "."};
            return;
        case VaultEditResult::clock_wrong:
            error = clock_wrong_message() + " Your changes were not stored.";
            break;
        case VaultEditResult::too_large:
            error =
                "Could not save the database: it would be larger than 64 MiB, which TamrelSafe cannot open. Your "
                "changes were not stored. Each change of an entry stores the whole entry again: keep very long texts "
                "out of the database.";
            break;
    }
    assert(!error.empty() && "a vault result without a text");
    set_error(error);
}

// The notice is keyed by field, so it shows next to the copied field for 3 s.
void App::copy_to_clipboard(std::string_view value, std::string key) {
    platform_.set_clipboard_text(value);
    show_field_notice(std::move(key), kCopiedNotice, now() + kCopyNoticeNs);
}

void App::show_field_notice(std::string key, std::string text, std::int64_t until) {
    field_notices_[std::move(key)] = FieldNotice{std::move(text), until};
}

// An error wins over a notice. The height is the banner plus the wrapped text plus 20 units of
// padding, or the banner alone when both texts are empty.
float App::bottom_area_height() const {
    const float banner = online_sync_screens_.account_lock_banner_height();
    const std::string& text = error_text_.empty() ? notice_text_ : error_text_;
    if (text.empty()) return banner;
    const float wrap = content_column_width() - ui_scale(20);
    return banner + ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap).y + ui_scale(20);
}

// Anchored by its bottom edge, using pivot (0, 1). In the editors it is lifted above their bottom
// row of one frame height plus one unit.
void App::draw_message_box() {
    if (error_text_.empty() && notice_text_.empty()) return;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float width = content_column_width();
    float bottom = viewport->Size.y;
    if (vault_.is_open() && (route_.screen == screen::edit_entry || route_.screen == screen::new_entry)) {
        bottom -= ImGui::GetFrameHeight() + ui_scale(1);
    }
    ImGui::SetNextWindowPos(
        ImVec2(viewport->Pos.x + std::floor((viewport->Size.x - width) / 2), viewport->Pos.y + bottom),
        ImGuiCond_Always, ImVec2(0, 1));
    ImGui::SetNextWindowSize(ImVec2(width, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(ui_scale(10), ui_scale(10)));
    ImGui::Begin("error", nullptr,
                 kOverlayFlags | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing);
    const bool is_error = !error_text_.empty();
    const ImVec2 corner = ImGui::GetWindowPos();
    ImGui::GetWindowDrawList()->AddRectFilled(corner, ImVec2(corner.x + width, corner.y + ui_scale(1)),
                                              is_error ? kColourRed : kColourAccent);
    ui_text_colored(is_error ? error_text_ : notice_text_, is_error ? kColourRed : kColourBlack);
    ImGui::End();
    ImGui::PopStyleVar();
}

// Covers the viewport and takes focus every frame, so nothing beneath can be used. Returns true in
// the frame the Cancel button, shown only with with_cancel, is clicked.
bool App::draw_busy(const char* text, bool with_cancel) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, 0xc0ffffff);
    ImGui::Begin("busy", nullptr, kOverlayFlags | ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus);
    ImGui::PopStyleColor();
    ImGui::FocusWindow(ImGui::GetCurrentWindow());
    const ImVec2 centre = viewport->GetCenter();
    ui_spinner(centre, ui_scale(20), frame_time_);
    const float text_width = ImGui::CalcTextSize(text).x;
    ImGui::GetWindowDrawList()->AddText(ImVec2(std::floor(centre.x - text_width / 2), centre.y + ui_scale(35)),
                                        kColourBlack, text);
    bool cancelled = false;
    if (with_cancel) {
        const float width = ImGui::CalcTextSize("Cancel").x + ui_scale(40);
        ImGui::SetCursorScreenPos(ImVec2(std::floor(centre.x - width / 2), centre.y + ui_scale(65)));
        cancelled = ui_button("Cancel", ImVec2(width, 0), 20);
    }
    ImGui::End();
    return cancelled;
}

// True while a login or fetch runs on a device that has no database file and no open vault.
bool App::first_download_waits() const {
    const SyncJob job = online_sync_.running_job();
    return (job == SyncJob::login || job == SyncJob::fetch) && !vault_.is_open() && !vault_.database_exists();
}

// The first login and download of a device without a database can be cancelled.
void App::draw_first_download_wait() {
    if (!first_download_waits()) return;
    const bool login = online_sync_.running_job() == SyncJob::login;
    if (draw_busy(login ? "Logging in..." : "Downloading your database...", true)) online_sync_.cancel_sync_wait();
}

void App::draw_startup_error() {
    ImGui::SetCursorPos(ImVec2(content_column_left(), ui_scale(100)));
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(content_column_left() + content_column_width());
    ui_text_colored(configuration_.startup_error, kColourRed);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
}

// The open/create task.

void App::start_task(Task task) {
    clear_error();
    SecretString passphrase = locked_screens_.passphrase();
    locked_screens_.wipe();
    if (has_imgui_context()) wipe_imgui_text_buffers();
    task_ = task;
    std::string path = vault_.database_path();
    const auto run = [task](std::string database_path, SecretString typed) {
        OpenedVault opened = task == kCreateTask ? create_vault(std::move(database_path), std::move(typed))
                                                 : open_vault(std::move(database_path), std::move(typed));
        // Decrypting and reading the database left pieces of it on this thread's stack.
        wipe_used_stack();
        return opened;
    };
    if (configuration_.run_inline) {
        task_result_ = run(std::move(path), std::move(passphrase));
        platform_.wake();
        task_result_ready_ = true;
        return;
    }
    task_future_ = std::async(
        std::launch::async,
        [run, &platform = platform_](std::string database_path, SecretString typed) {
            OpenedVault result = run(std::move(database_path), std::move(typed));
            platform.wake();
            return result;
        },
        std::move(path), std::move(passphrase));
}

// Returns at once if the result is not ready, checked with a zero wait, so frames never block on
// the derivation.
void App::finish_open_task() {
    OpenedVault result;
    if (configuration_.run_inline) {
        if (!task_result_ready_) return;
        result = std::move(task_result_);
        task_result_ready_ = false;
    } else {
        if (!task_future_.valid() || task_future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return;
        }
        result = task_future_.get();
    }
    task_ = kNoTask;
    focus_first_field_ = result.status != OpenStatus::opened;
    if (result.status != OpenStatus::opened) {
        std::string message = open_status_message(result.status, result.missing_target);
        if (!message.empty()) set_error(message);
        return;
    }
    // Taken out before adopt, which consumes the result.
    std::optional<PreviousClientLogin> previous_login = std::move(result.login);
    vault_.adopt(std::move(result));
    wrong_times_.note_opened();
    replace_routes(screen::entry_list);
    scroll_to_top_ = true;
    clear_error();
    notice_text_.clear();
    online_sync_.load_sync_account(std::move(previous_login));
    local_network_.resume();  // before the process, whose steps may reach the service
    passphrase_process_.resume();
    // Last, so that neither the screen of a resumed process nor another notice hides it.
    if (vault_.has_wrong_time_changes()) {
        notice_text_ =
            "Some changes of this database have times this device rejects: it synchronizes nothing until "
            "they are dated, see Menu > Changes of Wrong Times.";
    }
    note_activity();
    last_file_check_ = now();
}

// The received database is not yet unlocked: the join screen follows with a fresh history, and the
// sync account loads with no previous login.
void App::on_database_received() {
    replace_routes(screen::join);
    scroll_to_top_ = true;
    clear_error();
    notice_text_.clear();
    note_activity();
    last_file_check_ = now();
    online_sync_.load_sync_account(std::nullopt);
}

}  // namespace tamrelsafe
