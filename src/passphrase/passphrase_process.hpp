#pragma once
// One passphrase change or lost-device process. Its worker thread derives and checks the
// keys, saves its progress record, performs each step of its kind that is not done yet,
// records each outcome and keeps a view for the screen:
//
//   lost device:        remove_device, sign_out, merge, replace_key, upload
//   change passphrase:  merge, replace_key, upload
//
// Every access to the vault, the sync account and the local network service goes through the
// ProcessHost, whose calls run on the UI thread while the worker waits.
//
// Threads: the owner (UI thread) constructs, starts, reads view() and finished(), hands over
// the account password, cancels and destroys. Before destroying a started process the owner
// cancels it and closes the host's executor, so that no host call holds up the join.
// Secrets (passphrases, account passwords, keys) are wiped when the process is destroyed or
// earlier, and never reach a file.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keys.hpp"
#include "secret_string.hpp"
#include "passphrase/process_host.hpp"
#include "passphrase/process_plan.hpp"

namespace tamrelsafe {

// A database key of a passphrase under a salt; an empty salt draws a new one. Nothing when
// the derivation fails.
// What a step or the run shows when the vault, the account or the local network service was
// out of reach (locked, or the UI thread did not take the request in time).
inline constexpr const char* kDatabaseLockedMessage = "The database is locked.";

using KeyDerivation = std::function<std::optional<tamrel_enc::Key>(const SecretString&, const std::string&)>;

class PassphraseProcess {
public:
    // The host is not owned and outlives the process. Starts no thread. derive replaces the
    // vault's key derivation (tests and benchmarks pass a cheaper one).
    PassphraseProcess(ProcessHost& host, ProcessPlan&& plan, KeyDerivation derive = {});
    ~PassphraseProcess();
    PassphraseProcess(const PassphraseProcess&) = delete;
    PassphraseProcess& operator=(const PassphraseProcess&) = delete;

    // Starts the worker; once per process.
    void start();
    [[nodiscard]] ProcessView view() const;
    // The process reached ProcessState::finished or ProcessState::ended.
    [[nodiscard]] bool finished() const;
    // Stops the worker before its next step, ends its online request and wakes a waiting sign-out.
    void cancel();
    // The screen's answers to a sign-out waiting for the account password.
    void give_account_password(const SecretString& password);
    void sign_out_later();

private:
    struct Keys;

    void run();
    // Derives and checks the keys; false when the run ended (the view says why) or was stopped.
    [[nodiscard]] bool derive_keys(Keys& keys);
    [[nodiscard]] StepStatus perform(StepKind step, Keys& keys, std::string& message, bool& replaced);

    // The steps. Each writes its explanation into the message.
    [[nodiscard]] StepStatus remove_device(std::string& message);
    [[nodiscard]] StepStatus sync_online(StepKind step, const tamrel_enc::Key* old_key, std::string& message);
    [[nodiscard]] StepStatus sign_out(std::string& message);  // StepStatus::waiting when cancelled
    [[nodiscard]] StepStatus replace_key(const tamrel_enc::Key& old_key, const tamrel_enc::Key& new_key,
                                         std::string& message, bool& replaced);

    // A lost-device form that listed the cluster is out of date: a device was added since.
    // Ends the process and deletes the record when so.
    [[nodiscard]] bool members_added();
    [[nodiscard]] bool is_done(StepKind step) const;
    // Appends to the plan's lists and saves the record.
    void mark_done(StepKind step, bool failed);
    void note_done(StepKind step, bool failed);
    void save_record();
    void delete_record();
    [[nodiscard]] std::vector<std::string> removal_ids() const;
    [[nodiscard]] bool cancel_requested() const;

    enum class Reach { reached, not_reached };
    void set_step_status(StepKind step, StepStatus status, const std::string& message, Reach reach = Reach::reached);
    void finish_with(const std::string& message);

    // The pending sign-outs of the account. A sign-out left for later that could not be noted
    // in the account is not reached (unreached_).
    [[nodiscard]] StepStatus leave_sign_out_pending();
    void remove_pending_sign_out();

    ProcessHost& host_;
    ProcessPlan plan_;  // the worker's once constructed
    KeyDerivation derive_;
    std::thread worker_;
    std::optional<tamrel_enc::Key> check_key_;  // the current passphrase under this device's check salt
    // The step being performed needed a host request that did not run: it stays pending and
    // unmarked, and the record is kept for the process resumed at the next unlock, which
    // performs it again. Worker only.
    bool unreached_ = false;

    mutable std::mutex mutex_;
    std::condition_variable condition_;
    ProcessView view_;
    bool cancel_requested_ = false;
    std::optional<SecretString> typed_password_;
    bool later_requested_ = false;
    bool is_finished_ = false;
    std::atomic<bool> stop_flag_{false};  // the worker's online requests end when set
};

}  // namespace tamrelsafe
