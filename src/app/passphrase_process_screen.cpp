// The passphrase change form, the process it starts and the screen of both.
#include "app/passphrase_process_screen.hpp"

#include <imgui.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "app/app.hpp"
#include "lan/device_names.hpp"
#include "sync/account_texts.hpp"
#include "sync/cancellation.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"

namespace tamrelsafe {
namespace {

// Each key names one field's entry in the App's field_errors map, so errors stay tied to a field
// across frames.
constexpr const char* kCurrentKey = "change_current";
constexpr const char* kNewKey = "change_new";
constexpr const char* kConfirmKey = "change_confirm";
constexpr const char* kAccountPasswordKey = "change_account_password";
// All four keys in one list, so that clearing and checking the errors can cover every field,
// including the account password field when it is hidden.
constexpr const char* kFieldKeys[] = {kCurrentKey, kNewKey, kConfirmKey, kAccountPasswordKey};
constexpr const char* kRequired = "This field is required";
constexpr const char* kInterrupted =
    "This was interrupted before the passphrase was replaced. Enter the passphrases again to finish it.";
constexpr const char* kOtherDevicesAsk =
    "Your other devices ask for the new passphrase on their next synchronization, online or over the local "
    "network: entering it there completes the change.";

// How a step's status looks on its row: the colour of the status text and the text itself.
struct StatusLook {
    ImU32 colour;
    const char* text;
};

// Waiting and running steps show no status text; a running step is drawn as a spinner line in
// draw_process, so its text is never used. The return after the switch covers a value outside the
// enum.
StatusLook look_of(StepStatus status) {
    switch (status) {
        case StepStatus::waiting:
        case StepStatus::running:
            return {kColourBlack, ""};
        case StepStatus::done:
            return {kColourBlack, "Done"};
        case StepStatus::not_needed:
            return {kColourBlack, "Not needed"};
        case StepStatus::pending:
            return {kColourOrange, "Pending"};
        case StepStatus::failed:
            return {kColourRed, "Failed"};
        case StepStatus::not_found:
            return {kColourRed, "Not found"};
    }
    return {kColourBlack, ""};
}

// True when at least one of the view's steps satisfies the predicate; false when there are no
// steps.
bool any_step(const ProcessView& view, const std::function<bool(const ProcessStep&)>& holds) {
    return std::any_of(view.steps.begin(), view.steps.end(), holds);
}

// True when some step's status is one of the listed statuses, for example {failed, not_found}.
bool any_step(const ProcessView& view, std::initializer_list<StepStatus> statuses) {
    return any_step(view, [&](const ProcessStep& step) {
        return std::find(statuses.begin(), statuses.end(), step.status) != statuses.end();
    });
}

// Joins the quoted names with commas and a final "and". For three names A, B, C: index 1 of 3 adds
// ", " and index 2 adds " and ", which gives A, B and C, each quoted. With no removed names, the
// lost device's name stands alone.
std::string removed_names_text(const ProcessView& view) {
    if (view.removed_names.empty()) return lan::quote_name(view.lost_name);
    std::string text;
    const std::size_t count = view.removed_names.size();
    for (std::size_t index = 0; index < count; ++index) {
        if (index > 0) text += index + 1 == count ? " and " : ", ";
        text += lan::quote_name(view.removed_names[index]);
    }
    return text;
}

// Builds the sentence under a finished process. The opening depends on the steps: any step not
// reached gives "Not done yet", else any failed or not found step gives "Finished, but…", else
// "Done.".
std::string outcome_summary(const ProcessView& view) {
    // A view with no steps has nothing to report beyond the note about the other devices.
    if (view.steps.empty()) return std::string("Done. ") + kOtherDevicesAsk;
    const bool unreached = any_step(view, [](const ProcessStep& step) { return step.not_reached; });
    // While a step not reached waits for the next unlock the change is not done, whether other steps
    // failed or not.
    std::string text = "Done. ";
    if (unreached) {
        text = "Not done yet: see above. ";
    } else if (any_step(view, {StepStatus::failed, StepStatus::not_found})) {
        text = "Finished, but not every step was done: see above. ";
    }
    text += kOtherDevicesAsk;
    // A step left pending for the online sync (an upload, a sign-out later) is retried there; one
    // whose requests were not reached in time is left to this process, resumed at the next unlock.
    if (any_step(view,
                 [](const ProcessStep& step) { return step.status == StepStatus::pending && !step.not_reached; })) {
        text += " Pending steps are retried, see Menu > Online Sync.";
    }
    if (unreached) {
        text += " The change goes on at the next unlock, with the steps that could not be reached in time.";
    }
    return text;
}

// The input is called before the `|| entered`, so it is drawn even when an earlier field already
// set entered. Once Enter is pressed in any field during the frame, entered stays true.
void draw_secret_field(const char* label, const char* id, SecretString& field, float width, bool& entered) {
    ui_text(label);
    entered = ui_secret_input(id, field, width, kPassphraseFieldFlags, nullptr) || entered;
}

}  // namespace

// For sign_out, the name given for signing out is used, and the lost device's name when that is
// empty.
std::string step_label(StepKind step, const ProcessView& view) {
    switch (step) {
        case StepKind::remove_device:
            return "Remove " + removed_names_text(view) + " from your local network devices";
        case StepKind::merge:
            return "Synchronize with your other devices";
        case StepKind::sign_out:
            return "Sign " + lan::quote_name(view.sign_out_name.empty() ? view.lost_name : view.sign_out_name) +
                   " out of the online sync";
        case StepKind::replace_key:
            return "Replace the passphrase";
        case StepKind::upload:
            return "Upload the database with the new passphrase";
    }
    return {};
}

// Cancels and releases the process before the members are destroyed, so the worker is not left
// with a host or executor that is gone.
PassphraseProcessScreen::~PassphraseProcessScreen() { stop(); }

// Without a process, returns a default view.
ProcessView PassphraseProcessScreen::process_view() const { return process_ ? process_->view() : ProcessView{}; }

// While a process exists, the form and its fields are kept as they are, and navigation shows the
// running process.
void PassphraseProcessScreen::open_change_passphrase() {
    if (!process_) {
        form_ = ProcessPlan{};
        resumed_ = false;
        clear_secret_fields();
    }
    app_.navigate(screen::passphrase_process, {});
}

// A fresh form starts with compromised set, and the device's ids are given to the lost-device
// form, which fills in its own choices.
void PassphraseProcessScreen::open_lost_device(const std::string& name, const std::string& lan_id,
                                               const std::string& online_id) {
    if (!process_) {
        form_ = ProcessPlan{};
        form_.kind = ProcessKind::lost_device;
        form_.lost_name = name;
        form_.compromised = true;
        form_.lan_id = lan_id;
        form_.online_id = online_id;
        lost_device_.open(form_);
        resumed_ = false;
        clear_secret_fields();
    }
    app_.navigate(screen::passphrase_process, {});
}

// Acts only on a fresh lost-device form that is on screen; a resumed form keeps the choices its
// record gave.
void PassphraseProcessScreen::refresh_lost_online_choice() {
    if (app_.route().screen != screen::passphrase_process || process_ || form_.kind != ProcessKind::lost_device ||
        resumed_) {
        return;
    }
    lost_device_.refresh_online_choice(form_);
}

// Works in this order: copy the form into a plan, move the typed secrets into it, wipe the fields,
// then open the executor and build the host and the process. A second call while a process exists,
// or any call while the vault is locked, does nothing.
void PassphraseProcessScreen::start() {
    if (process_ || !app_.vault().is_open()) return;
    ProcessPlan plan = form_;
    // Only a fresh lost-device form is completed by the lost-device form; a resumed plan is used
    // as the record gave it.
    if (plan.kind == ProcessKind::lost_device && !resumed_) lost_device_.complete_plan(plan);
    plan.current_passphrase = current_passphrase_;
    plan.new_passphrase = new_passphrase_;
    plan.account_password = account_password_;
    plan.device_label = app_.device_label();
    clear_secret_fields();
    // Tests may run without an ImGui context, so the widget buffers are wiped only when one
    // exists.
    if (ImGui::GetCurrentContext() != nullptr) wipe_imgui_text_buffers();
    executor_.open();
    OnlineSync& sync = app_.online_sync();
    ProcessHostTargets targets;
    targets.vault = &app_.vault();
    targets.executor = &executor_;
    targets.account = &sync.account_slot();
    // The lambdas hold references to objects owned by the App, which the host then reaches through
    // these targets.
    targets.wake = [&platform = app_.platform()] { platform.wake(); };
    targets.save_account = [&sync] { sync.save_sync_account(); };
    // The service as it stands when a step asks: it may be started or stopped meanwhile.
    targets.lan_service = [&network = app_.local_network()] { return network.service(); };
    targets.on_logged_out = [&sync](SyncError error) { sync.drop_sync_account(logged_out_message(error)); };
    // The process keeps a reference to the host, so the host is built first and must outlive it,
    // as the member order guarantees.
    host_ = std::make_unique<ExecutorProcessHost>(std::move(targets));
    process_ = std::make_unique<PassphraseProcess>(*host_, std::move(plan), derive_);
    process_->start();
}

// Navigates only when the vault holds a process record.
void PassphraseProcessScreen::resume() {
    if (take_up_record()) app_.navigate(screen::passphrase_process, {});
}

// The cancelled process is dropped before the record is taken up again. Navigation happens only
// when the screen is not already showing.
void PassphraseProcessScreen::restart_after_refused_lock() {
    stop();
    if (take_up_record() && app_.route().screen != screen::passphrase_process) {
        app_.navigate(screen::passphrase_process, {});
    }
}

// When the record lists replace_key as done, start follows at once; it succeeds only because no
// process exists at this point.
bool PassphraseProcessScreen::take_up_record() {
    std::optional<ProcessRecord> record = app_.vault().process_record();
    if (!record) return false;
    form_ = process_plan_from_record(*record);
    resumed_ = true;
    if (std::find(form_.done.begin(), form_.done.end(), step_name(StepKind::replace_key)) != form_.done.end()) {
        start();  // nothing left that needs the passphrases
    }
    return true;
}

// Draining runs the worker's queued requests on this thread. While the process stays finished, the
// leak marks are invalidated on each frame.
void PassphraseProcessScreen::update() {
    executor_.drain();
    if (process_ && process_->finished() && process_->view().state == ProcessState::finished) {
        app_.leak_marks().invalidate();
    }
}

// Keeps the process and host objects, so either restart_after_refused_lock or stop can follow.
void PassphraseProcessScreen::cancel_for_lock() {
    if (!process_) return;
    process_->cancel();
    executor_.close();
}

// Closes the executor even when there is no process, then resets the host only after the process
// is gone.
void PassphraseProcessScreen::stop() {
    if (process_) {
        process_->cancel();
        cancel_online_requests();
        executor_.close();
        process_.reset();
    }
    executor_.close();
    host_.reset();
    clear_secret_fields();
}

// Expects a process; draw calls this only when a Done or Back action was returned, and that needs
// a process. The secret fields were already wiped by start.
void PassphraseProcessScreen::end_process() {
    process_->cancel();
    executor_.close();
    process_.reset();
    host_.reset();
}

// Also removes the fields' errors, so an emptied form shows no stale messages.
void PassphraseProcessScreen::clear_secret_fields() {
    current_passphrase_.clear();
    new_passphrase_.clear();
    confirm_passphrase_.clear();
    account_password_.clear();
    process_password_.clear();
    for (const char* key : kFieldKeys) app_.field_errors().erase(key);
}

// The screen.

std::string PassphraseProcessScreen::title() const {
    if (form_.kind == ProcessKind::lost_device) return "Lost " + lan::quote_name(form_.lost_name);
    return "Change Passphrase";
}

// The chosen action is carried out after end_content, so the process is not destroyed while its
// view is still being drawn.
void PassphraseProcessScreen::draw() {
    app_.begin_content(footer_height(), 0);
    vertical_gap(15);
    const float width = content_column_width();
    ProcessAction action = ProcessAction::none;
    if (process_) {
        action = draw_process(width);
    } else {
        draw_form(width);
    }
    end_content();
    if (action == ProcessAction::none) return;
    end_process();
    if (action == ProcessAction::done) {
        app_.leak_marks().invalidate();
        app_.show_entry_list_alone();
    }  // after Back the form shows again, its secret fields empty
}

void PassphraseProcessScreen::draw_form(float width) {
    const bool lost_device = form_.kind == ProcessKind::lost_device;
    if (lost_device) {
        wrapped_text(lan::quote_name(form_.lost_name) +
                         " was lost or stolen. TamrelSafe will remove it from your local network devices, sign it out "
                         "of the online sync and change your passphrase, in this order. The device keeps its copy "
                         "of your passwords, protected by the old passphrase.",
                     width, kColourBlack);
    } else {
        wrapped_text(
            "The new passphrase encrypts your database from now on. Your other devices ask for it on their next "
            "synchronization.",
            width, kColourBlack);
    }
    if (resumed_) {
        vertical_gap(5);
        wrapped_text(kInterrupted, width, kColourOrange);
    } else if (lost_device) {
        lost_device_.draw(form_, width);
    }
    vertical_gap(15);
    const OnlineSync& sync = app_.online_sync();
    const bool has_account = sync.account().has_value();
    // A change-passphrase form may always start; a lost-device form depends on the account and on
    // whether its device list has loaded.
    const bool asks_account_password = lost_device && form_asks_account_password(form_, has_account);
    const bool may_start = !lost_device || form_may_start(resumed_, has_account, sync.devices_loaded());
    bool entered = false;
    draw_passphrase_fields(width, asks_account_password, entered);
    (void)ui_checkbox("Treat the database as compromised", &form_.compromised);
    wrapped_text(lost_device ? "The device holds a copy of your passwords, protected by your passphrase. Treat them "
                               "as leaked if the device was unlocked, if the passphrase is short or used elsewhere, "
                               "or if you are not sure."
                             : "Mark every entry as leaked, because someone may have had a copy of the database and "
                               "the passphrase.",
                 width, kColourBlack);
    vertical_gap(15);
    // Pressing Enter in a field bypasses the disabled button, so may_start is checked again below.
    ImGui::BeginDisabled(!may_start);
    const bool pressed = ui_button(lost_device ? "Start" : "Change passphrase", ImVec2(0, 0), 20);
    ImGui::EndDisabled();
    // The fields are checked only on a press or Enter, so errors appear only after an attempt.
    if ((pressed || entered) && may_start && check_fields(asks_account_password)) start();
}

void PassphraseProcessScreen::draw_passphrase_fields(float width, bool asks_account_password, bool& entered) {
    struct Field {
        const char* label;
        const char* id;
        SecretString& value;
        const char* key;
        bool shown;
    };
    // Without an account, the label ends with an empty email.
    const std::string account_label =
        "Password of the online sync account " +
        (app_.online_sync().account() ? app_.online_sync().account()->email : std::string());
    // The label pointer comes from account_label, which lives until the loop ends.
    const Field fields[] = {
        {"Current passphrase", "##change_current", current_passphrase_, kCurrentKey, true},
        {"New passphrase", "##change_new", new_passphrase_, kNewKey, true},
        {"Repeat the new passphrase", "##change_confirm", confirm_passphrase_, kConfirmKey, true},
        {account_label.c_str(), "##change_account_password", account_password_, kAccountPasswordKey,
         asks_account_password},
    };
    for (const Field& field : fields) {
        if (!field.shown) continue;
        draw_secret_field(field.label, field.id, field.value, width, entered);
        if (const auto errors = app_.field_errors().find(field.key); errors != app_.field_errors().end()) {
            ui_error_list(errors->second);
        }
        vertical_gap(10);
    }
}

// Clears the old errors first, then adds one per failing rule. For example, current "a" and new
// "a" give the "must differ" error. An empty new passphrase with an empty repeat gives no mismatch
// error, because both are equal.
bool PassphraseProcessScreen::check_fields(bool asks_account_password) {
    auto& errors = app_.field_errors();
    for (const char* key : kFieldKeys) errors.erase(key);
    if (current_passphrase_.empty()) errors[kCurrentKey] = {kRequired};
    if (new_passphrase_.empty()) {
        errors[kNewKey] = {kRequired};
    } else if (new_passphrase_ == current_passphrase_) {
        errors[kNewKey] = {"The new passphrase must differ from the current one."};
    }
    if (!(new_passphrase_ == confirm_passphrase_)) errors[kConfirmKey] = {"The passphrases do not match."};
    if (asks_account_password && account_password_.empty()) errors[kAccountPasswordKey] = {kRequired};
    // True only when none of the four keys got an error.
    return std::none_of(std::begin(kFieldKeys), std::end(kFieldKeys),
                        [&](const char* key) { return errors.contains(key); });
}

// Draws one row per step, then the part that fits the process state. Returns Done or Back only in
// the frame the button is pressed.
PassphraseProcessScreen::ProcessAction PassphraseProcessScreen::draw_process(float width) {
    const ProcessView view = process_->view();
    for (const ProcessStep& step : view.steps) {
        // Each step's kind scopes its widget IDs, so rows with the same label do not clash.
        ImGui::PushID(static_cast<int>(step.kind));
        const StatusLook look = look_of(step.status);
        const std::string label = step_label(step.kind, view);
        if (step.status == StepStatus::running) {
            spinner_line(label.c_str(), app_.frame_time());
        } else {
            ui_value_row(label.c_str(), look.text, width, look.colour);
        }
        if (!step.message.empty()) wrapped_text(step.message, width, look.colour);
        ImGui::PopID();
    }
    vertical_gap(15);
    switch (view.state) {
        case ProcessState::working:
            return ProcessAction::none;
        case ProcessState::finished:
            draw_outcome(view, width);
            vertical_gap(10);
            return ui_button("Done", ImVec2(0, 0), 20) ? ProcessAction::done : ProcessAction::none;
        case ProcessState::ended:
            wrapped_text(view.message, width, kColourRed);
            vertical_gap(10);
            return ui_button("Back", ImVec2(0, 0), 20) ? ProcessAction::back : ProcessAction::none;
        // The process waits here until a password or Later is given; neither action ends the
        // process.
        case ProcessState::asking_password:
            draw_password_request(view, width);
            return ProcessAction::none;
    }
    return ProcessAction::none;
}

void PassphraseProcessScreen::draw_outcome(const ProcessView& view, float width) {
    wrapped_text(outcome_summary(view), width, kColourBlack);
    // Only a lost-device process adds the note about the copy the device keeps.
    if (view.kind == ProcessKind::lost_device) {
        vertical_gap(5);
        wrapped_text(lan::quote_name(view.lost_name) +
                         " keeps its copy of your passwords, protected by the old passphrase. If someone may know "
                         "the password of the online sync account, change it on the website.",
                     width, kColourBlack);
    }
}

// A too-many-attempts notice is shown in place of the refusal notice.
void PassphraseProcessScreen::draw_password_request(const ProcessView& view, float width) {
    if (view.too_many_attempts) {
        wrapped_text("Too many attempts. Try again in a few minutes, or later.", width, kColourRed);
    } else if (view.password_refused) {
        wrapped_text("The online sync refused that password.", width, kColourRed);
    }
    const std::optional<SyncAccount>& account = app_.online_sync().account();
    wrapped_text("The password of the online sync account " + (account ? account->email : std::string()) +
                     ", to sign " + lan::quote_name(view.lost_name) + " out:",
                 width, kColourBlack);
    const bool entered =
        ui_secret_input("##process_password", process_password_, width, kPassphraseFieldFlags, nullptr);
    const bool try_again = ui_button("Try again", ImVec2(0, 0), 20);
    ImGui::SameLine();
    const bool later = ui_button("Later", ImVec2(0, 0), 20);
    // Later wins over a password entered in the same frame. Either way the typed password is
    // cleared and the widget buffers wiped right after use.
    if (later) {
        process_password_.clear();
        wipe_imgui_text_buffers();
        process_->sign_out_later();
    } else if ((entered || try_again) && !process_password_.empty()) {
        process_->give_account_password(process_password_);
        process_password_.clear();
        wipe_imgui_text_buffers();
    }
}

}  // namespace tamrelsafe
