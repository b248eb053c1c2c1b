// A session control for tests: answers from its fields, records every event.
#pragma once

#include "lan/protocol/controls.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tamrelsafe::lan::test_support {

// One call to log, kept as it was made.
struct LoggedEvent {
    std::string peer;
    std::string event;
    bool incident = false;
    bool operator==(const LoggedEvent&) const = default;
};

class FakeSessionControl : public SessionControl {
public:
    // Answers.
    std::map<std::string, std::string> members;  // public key -> device id text
    // Salts that is_retired_salt reports as retired, matched by exact string.
    std::vector<std::string> retired_salts;
    // Keyed by device id; accept_handshake_time overwrites the entry, so a test reads back the
    // last time accepted.
    std::map<std::string, std::string> handshake_times;
    std::string digest;
    std::string id_digest;
    bool offers = true;
    std::optional<std::string> own_package;
    // By default every package merges; a test replaces this to answer per package.
    std::function<SessionMerge(const std::string&)> merge_result = [](const std::string&) {
        return SessionMerge::merged;
    };
    bool is_removed = false;
    // Answers removal_notice for a device id and payload; by default every notice is refused.
    std::function<bool(const std::string&, const std::string&)> notice_answer =
        [](const std::string&, const std::string&) { return false; };
    bool identify = true;
    // Returned by now() on every call, so a test controls the wall clock.
    std::int64_t wall_clock = 1'700'000'000'000'000'000;

    // What happened.
    std::vector<LoggedEvent> events;
    std::vector<std::string> merged;  // the packages given to merge, unless keep_merged is false
    bool keep_merged = true;          // false: not copied (benchmarks of large packages)
    std::vector<std::string> notices;

    std::optional<std::string> member_id(const std::string& public_key) override {
        auto found = members.find(public_key);
        // A key not in members is not a member.
        if (found == members.end()) return std::nullopt;
        return found->second;
    }
    bool is_retired_salt(const std::string& salt) override {
        for (const auto& retired : retired_salts) {
            if (retired == salt) return true;
        }
        return false;
    }
    std::string handshake_time(const std::string& device_id) override {
        auto found = handshake_times.find(device_id);
        // An unknown device id gets an empty string, not an error.
        return found == handshake_times.end() ? std::string() : found->second;
    }
    void accept_handshake_time(const std::string& device_id, const std::string& label) override {
        handshake_times[device_id] = label;
    }
    std::string log_digest() override { return digest; }
    std::string log_id_digest() override { return id_digest; }
    bool offers_package() override { return offers; }
    std::optional<std::string> package() override { return own_package; }
    SessionMerge merge(const std::string& package) override {
        // The package is recorded before merge_result runs, so it is kept even when the merge is
        // refused.
        if (keep_merged) merged.push_back(package);
        return merge_result(package);
    }
    bool removed() override { return is_removed; }
    bool removal_notice(const std::string& device_id, const std::string& payload) override {
        // Every payload is kept, whatever notice_answer returns.
        notices.push_back(payload);
        return notice_answer(device_id, payload);
    }
    void log(const std::string& device_id, const std::string& event, bool incident) override {
        events.push_back({device_id, event, incident});
    }
    // The device id is ignored: identify is the answer for every device.
    bool identified(const std::string& /*device_id*/) override { return identify; }
    std::int64_t now() override { return wall_clock; }
};

}  // namespace tamrelsafe::lan::test_support
