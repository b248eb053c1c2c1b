// The process object and its worker: keys, the record, the steps in order and their outcomes.

#include "passphrase/passphrase_process.hpp"

#include <algorithm>

#include "sync/cancellation.hpp"
#include "vault/opened_vault.hpp"
#include "vault/state_files.hpp"
#include "passphrase/lost_device.hpp"

namespace tamrelsafe {
namespace {

// Shown by derive_keys only when the vault was reached and the derived old key did not match it;
// view_.wrong_passphrase is set just before, so the screen can tell this apart from a locked
// vault.
constexpr const char* kWrongPassphraseMessage = "That is not the current passphrase. Nothing was changed.";
constexpr const char* kNewKeyFailedMessage = "Could not derive the new key. Nothing was changed.";
// Appended to a failed device removal while replace_key is not done yet; the step then reports
// pending instead of failed, and kRemoveAgainSuffix is used once the key is already replaced.
constexpr const char* kTriedAgainSuffix = " It is tried again with the new passphrase.";
constexpr const char* kRemoveAgainSuffix = " Remove them again in Menu > Local Network.";
// Replaces whatever message a step wrote whenever unreached_ was set during it, and the step's
// status is forced to pending.
constexpr const char* kNotReachedMessage =
    "This step could not be reached in time. It is tried again at the next unlock.";
constexpr const char* kSignedOutLaterMessage =
    "Signed out later: Online Sync > Sign out now, with the account password.";
// members_added joins the added devices' names with ", " between prefix and suffix: added devices
// "A" and "B" give "...since the form opened: A, B. The passphrase was not changed...".
constexpr const char* kAddedDevicePrefix = "A device was added to the local network since the form opened: ";
constexpr const char* kAddedDeviceSuffix =
    ". The passphrase was not changed. Start Lost device again, and mark the device if you do not recognize it.";

// Exact, linear match; used for the plan's done list and for the lan ids the form showed.
bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Lives on the worker's stack in run(). A resumed run whose replace_key is done derives nothing,
// so both stay empty: upload then gets a null old key, and replace_key, the only step that
// dereferences both, is skipped as done.
struct PassphraseProcess::Keys {
    std::optional<tamrel_enc::Key> old_key;  // both wiped when the run returns
    std::optional<tamrel_enc::Key> new_key;
};

// plan_ is declared before view_, so initial_view reads the moved-in plan, not the moved-from
// argument. An empty derive falls back to derive_key.
PassphraseProcess::PassphraseProcess(ProcessHost& host, ProcessPlan&& plan, KeyDerivation derive)
    : host_(host),
      plan_(std::move(plan)),
      derive_(derive ? std::move(derive) : KeyDerivation(derive_key)),
      view_(initial_view(plan_)) {}

// Sets both stop signals under the lock, wakes a sign-out waiting on condition_, and only then
// joins, so the worker sees the request before the join blocks on it.
PassphraseProcess::~PassphraseProcess() {
    {
        const std::lock_guard lock(mutex_);
        cancel_requested_ = true;
        stop_flag_.store(true);
    }
    condition_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void PassphraseProcess::start() {
    // A second call would assign over a joinable std::thread, which std::thread answers with
    // std::terminate.
    worker_ = std::thread([this] { run(); });
}

ProcessView PassphraseProcess::view() const {
    const std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the UI never reads a view the worker is halfway
    // through writing.
    return view_;
}

bool PassphraseProcess::finished() const {
    const std::lock_guard lock(mutex_);
    return is_finished_;
}

void PassphraseProcess::cancel() {
    {
        const std::lock_guard lock(mutex_);
        cancel_requested_ = true;
        // Both flags change under one lock: cancel_requested_ stops the step loop and derive_keys,
        // stop_flag_ ends online requests under way; the notify follows once the lock is released.
        stop_flag_.exchange(true);
    }
    condition_.notify_all();
}

void PassphraseProcess::give_account_password(const SecretString& password) {
    {
        const std::lock_guard lock(mutex_);
        // Stored under the lock, then condition_ wakes whatever waits for the password.
        typed_password_ = password;
    }
    condition_.notify_all();
}

void PassphraseProcess::sign_out_later() {
    {
        const std::lock_guard lock(mutex_);
        later_requested_ = true;
    }
    condition_.notify_all();
}

void PassphraseProcess::run() {
    // Lost device only: the removal ids get display names before any key work. When the vault is
    // out of reach the list stays empty and the view names none.
    const CancelFlagScope cancel_scope(stop_flag_);
    if (plan_.kind == ProcessKind::lost_device) {
        const std::vector<std::string> ids = removal_ids();
        std::vector<std::string> names;
        (void)host_.with_vault([&](Vault& vault) {
            const tamrel_lan::Roster roster = vault.roster();
            for (const std::string& id : ids) {
                names.push_back(lan_device_display_name(roster, id));
            }
        });
        const std::lock_guard lock(mutex_);
        view_.removed_names = std::move(names);
    }
    // Once the key is replaced, a device added meanwhile no longer stops the process: what
    // is left (the upload, the removals) has to finish under the new key.
    const bool key_replaced = is_done(StepKind::replace_key);
    // A true result has already ended the view, either because the roster was out of reach or
    // because a device was added.
    if (!key_replaced && members_added()) {
        return;
    }
    Keys keys;
    if (!key_replaced) {
        if (!derive_keys(keys)) {
            return;
        }
        // Saved only after derive_keys, so the record carries plan_.new_salt;
        // process_record_from_plan copies no passphrase.
        save_record();
    }
    // Steps run in steps_for_kind's order; each already in plan_.done is skipped, which is how a
    // resumed run picks up where the record left off.
    for (const StepKind step : steps_for_kind(plan_.kind)) {
        if (is_done(step)) {
            continue;
        }
        if (cancel_requested()) {
            return;
        }
        set_step_status(step, StepStatus::running, {});
        std::string message;
        bool replaced = false;
        // Reset before each step, since only the step itself sets it.
        unreached_ = false;
        StepStatus status = perform(step, keys, message, replaced);
        // Nothing is saved here; the record holds every step marked before this one.
        if (status == StepStatus::waiting) {
            return;  // cancelled, or the run has ended
        }
        if (unreached_) {
            status = StepStatus::pending;
            message = kNotReachedMessage;
        }
        set_step_status(step, status, message, unreached_ ? Reach::not_reached : Reach::reached);
        if (unreached_) {
            continue;  // not marked: a resumed process performs it again
        }
        if (step == StepKind::replace_key) {
            // The key was not replaced: the record is deleted, so the next unlock starts nothing,
            // and the run ends with the step's message.
            if (!replaced) {
                delete_record();
                finish_with(message);
                return;
            }
            continue;  // marked together with the key installation
        }
        if (step == StepKind::remove_device && status == StepStatus::pending) {
            continue;  // the key replacement removes the devices
        }
        // failed and not_found also go to plan_.failed. Any other status is marked done without
        // it: a sign-out left pending is marked, so a resumed run does not ask for it again.
        mark_done(step, status == StepStatus::failed || status == StepStatus::not_found);
    }
    const std::vector<StepKind> steps = steps_for_kind(plan_.kind);
    // The record goes only when every step of the kind is in plan_.done; one unreached step keeps
    // it.
    if (std::all_of(steps.begin(), steps.end(), [&](StepKind step) { return is_done(step); })) {
        delete_record();
    } else {
        save_record();  // a step not reached is left to the process resumed at the next unlock
    }
    {
        const std::lock_guard lock(mutex_);
        // finished is set only on this path; finish_with sets ended instead, and both make
        // finished() true.
        view_.state = ProcessState::finished;
        is_finished_ = true;
    }
    host_.wake();
}

bool PassphraseProcess::derive_keys(Keys& keys) {
    std::string current_salt;
    std::string check_salt;
    if (!host_.with_vault([&](Vault& vault) {
            current_salt = vault.current_salt();
            check_salt = vault.check_salt();
        }) ||
        current_salt.empty()) {
        finish_with(kDatabaseLockedMessage);
        return false;
    }
    // Each derivation takes most of a second: a stop (a lock, the end of the program) waits for
    // the one under way only, and leaves nothing written.
    keys.old_key = derive_(plan_.current_passphrase, current_salt);
    // Returns whether the vault was reached and writes the verdict into matches, false when the
    // derivation gave nothing.
    const auto old_key_matches = [&](bool& matches) {
        matches = false;
        return host_.with_vault([&](Vault& vault) { matches = keys.old_key && vault.key_matches(*keys.old_key); });
    };
    bool matches = false;
    // The check key is derived only for a matching old key, so a wrong passphrase costs one slow
    // derivation instead of two.
    if (!cancel_requested() && old_key_matches(matches) && matches) {
        check_key_ = derive_(plan_.current_passphrase, check_salt);
    }
    plan_.current_passphrase.clear();
    // Tested again after the passphrase is wiped: this verdict decides, and reached separates a
    // locked vault from a wrong passphrase.
    const bool reached = old_key_matches(matches);
    if (!reached || !matches) {
        plan_.new_passphrase.clear();
        if (!reached) {
            // The vault was out of reach: no verdict on the passphrase.
            finish_with(kDatabaseLockedMessage);
            return false;
        }
        {
            const std::lock_guard lock(mutex_);
            view_.wrong_passphrase = true;
        }
        finish_with(kWrongPassphraseMessage);
        return false;
    }
    // A cancel ends the run without finish_with, so the view is not marked ended.
    if (cancel_requested()) {
        plan_.new_passphrase.clear();
        return false;
    }
    // The empty salt draws a fresh salt for the new key.
    keys.new_key = derive_(plan_.new_passphrase, {});
    plan_.new_passphrase.clear();
    if (cancel_requested()) {
        return false;
    }
    if (!keys.new_key) {
        finish_with(kNewKeyFailedMessage);
        return false;
    }
    // Saved with the record before anything is sealed under the key (see ProcessRecord::new_salt).
    plan_.new_salt = keys.new_key->salt;
    return true;
}

StepStatus PassphraseProcess::perform(StepKind step, Keys& keys, std::string& message, bool& replaced) {
    switch (step) {
        case StepKind::remove_device: {
            StepStatus status = remove_device(message);
            // After a removal the local network is asked for a beacon and a merge runs silently:
            // its message is dropped and its unreached_ cleared.
            if (status == StepStatus::done) {
                host_.lan_sync_now();
                std::string merge_message;
                (void)sync_online(StepKind::merge, nullptr, merge_message);
                unreached_ = false;  // the silent merge's outcome is not the step's
                return status;
            }
            if (status == StepStatus::failed) {
                // Before the key is replaced a failed removal stays pending and unmarked; once the
                // key is replaced it is reported as failed.
                if (!is_done(StepKind::replace_key)) {
                    message += kTriedAgainSuffix;
                    return StepStatus::pending;
                }
                message += kRemoveAgainSuffix;
                return StepStatus::failed;
            }
            return StepStatus::not_needed;
        }
        case StepKind::merge:
            host_.lan_sync_now();
            return sync_online(StepKind::merge, nullptr, message);
        case StepKind::sign_out: {
            const StepStatus status = sign_out(message);
            // A pending sign-out that did reach the account gets the sign-out-later message; an
            // unreached one keeps kNotReachedMessage from run().
            if (status == StepStatus::pending && !unreached_) {
                message = kSignedOutLaterMessage;
            }
            return status;
        }
        case StepKind::replace_key:
            // Tested again right before the replacement, since the steps before it take time and a
            // device may join meanwhile; waiting makes run() return, the view already ended by
            // members_added.
            if (members_added()) {
                return StepStatus::waiting;
            }
            return replace_key(*keys.old_key, *keys.new_key, message, replaced);
        case StepKind::upload: {
            const StepStatus status = sync_online(StepKind::upload, keys.old_key ? &*keys.old_key : nullptr, message);
            // Never recorded as failed: the ordinary online sync uploads later.
            return status > StepStatus::pending ? StepStatus::pending : status;
        }
    }
    return StepStatus::failed;
}

bool PassphraseProcess::members_added() {
    // Only a lost-device form that listed the cluster is tested.
    if (plan_.kind != ProcessKind::lost_device || !plan_.members_listed) {
        return false;
    }
    std::vector<std::string> added;
    const bool reached = host_.with_vault([&](Vault& vault) {
        const tamrel_lan::Roster roster = vault.roster();
        const std::string own_id = this_device_lan_id(vault);
        for (const tamrel_lan::DeviceRecord& record : roster.devices()) {
            // A record counts as added unless it is this device, the lost one, or one the form
            // showed; its name is used, or its id when the name is empty.
            if (record.id != own_id && record.id != plan_.lan_id && !holds(plan_.shown_lan_ids, record.id)) {
                added.push_back(record.name.empty() ? record.id : record.name);
            }
        }
    });
    if (!reached) {
        // Without the roster the test cannot be made: stop here and keep the record, so
        // that the next unlock resumes the process and tests again.
        finish_with(kDatabaseLockedMessage);
        return true;
    }
    if (added.empty()) {
        return false;
    }
    std::string names;
    for (const std::string& name : added) {
        names += (names.empty() ? "" : ", ") + name;
    }
    // The record is deleted so the next unlock does not resume; the process must be started again.
    delete_record();
    finish_with(kAddedDevicePrefix + names + kAddedDeviceSuffix);
    return true;
}

bool PassphraseProcess::is_done(StepKind step) const { return holds(plan_.done, step_name(step)); }

void PassphraseProcess::note_done(StepKind step, bool failed) {
    // Appends without checking for duplicates; run() skips steps already done, so a step is
    // normally noted once.
    plan_.done.emplace_back(step_name(step));
    if (failed) {
        plan_.failed.emplace_back(step_name(step));
    }
}

void PassphraseProcess::mark_done(StepKind step, bool failed) {
    note_done(step, failed);
    // Saved after every marked step, so an interruption keeps every outcome so far.
    save_record();
}

void PassphraseProcess::save_record() {
    const ProcessRecord record = process_record_from_plan(plan_);
    (void)host_.with_vault([&](Vault& vault) { (void)vault.save_process(record); });
}

void PassphraseProcess::delete_record() {
    (void)host_.with_vault([](Vault& vault) { delete_process_record(vault.database_path()); });
}

std::vector<std::string> PassphraseProcess::removal_ids() const {
    std::vector<std::string> ids;
    // The lost device comes first, then the other marked devices; an empty lost id is left out.
    if (!plan_.lan_id.empty()) {
        ids.push_back(plan_.lan_id);
    }
    ids.insert(ids.end(), plan_.other_lan_ids.begin(), plan_.other_lan_ids.end());
    return ids;
}

bool PassphraseProcess::cancel_requested() const {
    const std::lock_guard lock(mutex_);
    return cancel_requested_;
}

// Every view line of that kind is updated; the UI is woken only after the lock is released.
void PassphraseProcess::set_step_status(StepKind step, StepStatus status, const std::string& message, Reach reach) {
    {
        const std::lock_guard lock(mutex_);
        for (ProcessStep& line : view_.steps) {
            if (line.kind == step) {
                line.status = status;
                line.message = message;
                line.not_reached = reach == Reach::not_reached;
            }
        }
    }
    host_.wake();
}

void PassphraseProcess::finish_with(const std::string& message) {
    {
        const std::lock_guard lock(mutex_);
        // ended, unlike run()'s finished, marks a run that stopped early with a message.
        view_.state = ProcessState::ended;
        view_.message = message;
        is_finished_ = true;
    }
    host_.wake();
}

}  // namespace tamrelsafe
