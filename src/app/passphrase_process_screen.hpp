// The passphrase change in the application: the form that starts a change of the passphrase
// or the answer to a lost device, the process it starts with its host and executor, the
// resumption of an interrupted process after unlock, and the screen that shows the form and
// then the process step by step. The typed passphrases and account passwords live in the
// form's fields only until the process starts or the form is left; they never reach a file.
// UI thread only; the process's worker reaches the App through the executor drained here.
#pragma once

#include <memory>
#include <string>

#include "app/lost_device_form.hpp"
#include "lan/vault_executor.hpp"
#include "passphrase/passphrase_process.hpp"
#include "passphrase/process_host.hpp"
#include "passphrase/process_plan.hpp"
#include "secret_string.hpp"

namespace tamrelsafe {

class App;

// The label of a step's line on the process screen.
[[nodiscard]] std::string step_label(StepKind step, const ProcessView& view);

class PassphraseProcessScreen {
public:
    explicit PassphraseProcessScreen(App& app) : app_(app), lost_device_(app) {}
    ~PassphraseProcessScreen();
    PassphraseProcessScreen(const PassphraseProcessScreen&) = delete;
    PassphraseProcessScreen& operator=(const PassphraseProcessScreen&) = delete;

    // The menu's "Change Passphrase": a new change form, or the running process.
    void open_change_passphrase();
    // "Lost..." in a device list: a new lost-device form for the device, or the running process.
    void open_lost_device(const std::string& name, const std::string& lan_id, const std::string& online_id);
    // After a new device list of the account: which of its devices the lost one is.
    void refresh_lost_online_choice();
    // Starts a process from the form; nothing while one exists or the vault is locked.
    void start();
    // After unlock: the form of an interrupted process, started at once when the key was
    // already replaced.
    void resume();
    // Once a frame: the process's requests run now.
    void update();
    // The first thing a lock does: the process stops and its requests are refused.
    void cancel_for_lock();
    // A lock refused after cancel_for_lock: the process is taken up again from its record, as
    // after an unlock.
    void restart_after_refused_lock();
    // After the vault is locked: the process, its host and the form's secrets are gone.
    void stop();
    void draw();
    // The navigation title: the lost device's name for a lost-device form, else "Change Passphrase".
    [[nodiscard]] std::string title() const;

    [[nodiscard]] bool has_process() const { return process_ != nullptr; }
    [[nodiscard]] ProcessView process_view() const;
    // The form: its kind, device choices and flags, and its typed fields.
    [[nodiscard]] ProcessPlan& form() { return form_; }
    [[nodiscard]] bool resumed() const { return resumed_; }
    [[nodiscard]] LostDeviceForm& lost_device() { return lost_device_; }
    SecretString& current_passphrase() { return current_passphrase_; }
    SecretString& new_passphrase() { return new_passphrase_; }
    SecretString& confirm_passphrase() { return confirm_passphrase_; }
    SecretString& account_password() { return account_password_; }
    SecretString& process_password() { return process_password_; }
    // Replaces the key derivation of the processes started from now on (tests pass a cheap one).
    void set_key_derivation(KeyDerivation derive) { derive_ = std::move(derive); }

private:
    // The form of the interrupted process that the record describes, started at once when the
    // key was already replaced; false without a record.
    bool take_up_record();
    void clear_form();
    // Wipes the secret fields and their errors.
    void clear_secret_fields();
    void end_process();
    void draw_form(float width);
    void draw_passphrase_fields(float width, bool asks_account_password, bool& entered);
    // Checks the fields; true when the process may start with them.
    [[nodiscard]] bool check_fields(bool asks_account_password);
    // What the user chose on a finished or ended process, carried out after the frame's drawing.
    enum class ProcessAction { none, done, back };
    [[nodiscard]] ProcessAction draw_process(float width);
    void draw_outcome(const ProcessView& view, float width);
    void draw_password_request(const ProcessView& view, float width);

    App& app_;
    ProcessPlan form_;
    bool resumed_ = false;
    LostDeviceForm lost_device_;
    SecretString current_passphrase_;
    SecretString new_passphrase_;
    SecretString confirm_passphrase_;
    SecretString account_password_;
    SecretString process_password_;
    KeyDerivation derive_;
    // Destroyed in reverse order: the process before its host, the host before the executor.
    lan::VaultExecutor executor_;
    std::unique_ptr<ProcessHost> host_;
    std::unique_ptr<PassphraseProcess> process_;
};

}  // namespace tamrelsafe
