/*
 * Converts a process plan to and from its stored record, names the steps kept in the done and
 * failed lists, gives each kind its step order and builds the first view from a plan. Record and
 * plan carry the same fields, so a plan saved and read back keeps its kind, ids, lists and new
 * salt; neither conversion copies a passphrase.
 */
#include "passphrase/process_plan.hpp"

#include <algorithm>

namespace tamrelsafe {
namespace {

bool holds(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// These strings are what the record's done and failed lists hold, so a stored record's progress is
// matched against them.
const char* step_name(StepKind step) {
    switch (step) {
        case StepKind::remove_device:
            return "remove_device";
        case StepKind::merge:
            return "merge";
        case StepKind::sign_out:
            return "sign_out";
        case StepKind::replace_key:
            return "replace_key";
        case StepKind::upload:
            return "upload";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

std::vector<StepKind> steps_for_kind(ProcessKind kind) {
    if (kind == ProcessKind::lost_device) {
        // run() performs the steps in this order.
        return {StepKind::remove_device, StepKind::sign_out, StepKind::merge, StepKind::replace_key, StepKind::upload};
    }
    return {StepKind::merge, StepKind::replace_key, StepKind::upload};
}

ProcessRecord process_record_from_plan(const ProcessPlan& plan) {
    ProcessRecord record;
    // Any kind but lost device is stored as a passphrase change, and process_plan_from_record
    // reads any other stored kind back the same way.
    record.kind = plan.kind == ProcessKind::lost_device ? kProcessKindLostDevice : kProcessKindChangePassphrase;
    record.compromised = plan.compromised;
    record.lost_name = plan.lost_name;
    record.lan_id = plan.lan_id;
    record.online_id = plan.online_id;
    record.online_name = plan.online_name;
    record.other_lan_ids = plan.other_lan_ids;
    record.members_listed = plan.members_listed;
    record.shown_lan_ids = plan.shown_lan_ids;
    record.done = plan.done;
    record.failed = plan.failed;
    record.new_salt = plan.new_salt;
    return record;
}

ProcessPlan process_plan_from_record(const ProcessRecord& record) {
    ProcessPlan plan;
    plan.kind = record.kind == kProcessKindLostDevice ? ProcessKind::lost_device : ProcessKind::change_passphrase;
    plan.compromised = record.compromised;
    plan.lost_name = record.lost_name;
    plan.lan_id = record.lan_id;
    plan.online_id = record.online_id;
    plan.online_name = record.online_name;
    plan.other_lan_ids = record.other_lan_ids;
    plan.members_listed = record.members_listed;
    plan.shown_lan_ids = record.shown_lan_ids;
    plan.done = record.done;
    plan.failed = record.failed;
    plan.new_salt = record.new_salt;
    return plan;
}

ProcessView initial_view(const ProcessPlan& plan) {
    ProcessView view;
    view.kind = plan.kind;
    view.lost_name = plan.lost_name;
    // An empty online name falls back to the lost device's name.
    view.sign_out_name = plan.online_name.empty() ? plan.lost_name : plan.online_name;
    for (const StepKind step : steps_for_kind(plan.kind)) {
        StepStatus status = StepStatus::waiting;
        // A step in done shows failed when failed also lists it, else done; every other step shows
        // waiting. Done {"merge"} with failed {} gives merge done and replace_key and upload
        // waiting.
        if (holds(plan.done, step_name(step))) {
            status = holds(plan.failed, step_name(step)) ? StepStatus::failed : StepStatus::done;
        }
        view.steps.push_back({step, status, {}});
    }
    return view;
}

}  // namespace tamrelsafe
