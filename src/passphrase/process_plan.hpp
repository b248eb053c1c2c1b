#pragma once
// What a passphrase change process is given (ProcessPlan), its steps and their statuses, the
// view the screen copies, and the conversions between a plan and the progress record kept in
// the ".process" state file (vault/process_record.hpp), which lets an interrupted process
// resume at the next unlock. The record never holds a passphrase, the account password or
// the device label.

#include <cstdint>
#include <string>
#include <vector>

#include "secret_string.hpp"
#include "vault/process_record.hpp"

namespace tamrelsafe {

enum class ProcessKind : std::int32_t {
    change_passphrase = 0,
    lost_device = 1,  // any other value behaves as change_passphrase
};

enum class StepKind : std::int32_t {
    remove_device = 0,
    merge = 1,
    sign_out = 2,
    replace_key = 3,
    upload = 4,
};

enum class StepStatus : std::int32_t {
    waiting = 0,  // not started in this run (and not done before)
    running = 1,
    done = 2,
    not_needed = 3,  // no devices to remove, no online sync, nothing to sign out
    pending = 4,     // left for later, to this process or the ordinary sync screens
    failed = 5,
    not_found = 6,  // the device to sign out is not a device of the online sync account
};

struct ProcessStep {
    StepKind kind = StepKind::merge;
    StepStatus status = StepStatus::waiting;
    std::string message;
    // Pending because a request of the step did not reach the UI thread in time: the process
    // itself performs it again when it is resumed at the next unlock.
    bool not_reached = false;

    friend bool operator==(const ProcessStep&, const ProcessStep&) = default;
};

enum class ProcessState : std::int32_t {
    working = 0,
    asking_password = 1,  // a sign-out waits for the online sync account password
    finished = 2,         // every step was tried; the step lines tell the outcome
    ended = 3,            // stopped early; message tells why
};

// What the screen reads, copied as a whole under the process's lock.
struct ProcessView {
    ProcessKind kind = ProcessKind::change_passphrase;
    ProcessState state = ProcessState::working;
    std::vector<ProcessStep> steps;  // one per step of the kind, in step order
    std::string message;             // the final message of ProcessState::ended
    bool wrong_passphrase = false;   // the current passphrase typed was not the database's
    bool password_refused = false;   // the service refused the account password just tried
    bool too_many_attempts = false;
    std::string lost_name;
    std::string sign_out_name;               // the online name when known, else the lost name
    std::vector<std::string> removed_names;  // the local network devices a lost-device process removes
};

struct ProcessPlan {
    ProcessKind kind = ProcessKind::change_passphrase;
    SecretString current_passphrase;  // empty when resuming after the key was replaced
    SecretString new_passphrase;      // likewise
    bool compromised = false;         // the replaced passphrase is recorded with a compromise reason
    std::string device_label;         // names this device in the records it writes
    std::string lost_name;
    std::string lan_id;     // local network id of the lost device; empty when not chosen there
    std::string online_id;  // online sync device id of the lost device; empty when none was chosen
    std::string online_name;
    std::vector<std::string> other_lan_ids;  // further local network devices to remove
    bool members_listed = false;             // the form listed the cluster's devices ...
    std::vector<std::string> shown_lan_ids;  // ... and these are the ones it listed
    SecretString account_password;           // typed in the form; may be empty
    std::vector<std::string> done;           // names of the steps done
    std::vector<std::string> failed;         // names of the done steps that failed
    std::string new_salt;                    // the new key's salt once derived (see ProcessRecord)
};

// The stored name of a step ("remove_device", ...); "" for a value outside the enumeration.
[[nodiscard]] const char* step_name(StepKind step);

// Lost device: remove_device, sign_out, merge, replace_key, upload. Otherwise: merge,
// replace_key, upload.
[[nodiscard]] std::vector<StepKind> steps_for_kind(ProcessKind kind);

// Copies everything but the secrets and the device label.
[[nodiscard]] ProcessRecord process_record_from_plan(const ProcessPlan& plan);
// The secrets and the device label stay empty: the application fills them again.
[[nodiscard]] ProcessPlan process_plan_from_record(const ProcessRecord& record);

// The view of a process that has not run yet: each step waiting, or done or failed as the
// plan's lists say (a name in failed but not in done counts as not done).
[[nodiscard]] ProcessView initial_view(const ProcessPlan& plan);

}  // namespace tamrelsafe
