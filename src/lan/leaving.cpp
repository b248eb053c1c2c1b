// Leaving the cluster: the device records its own removal, tells every member on the network
// in one session each (all within one deadline), stops, and forgets its local network state.

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "base64.hpp"
#include "monotonic_clock.hpp"
#include "stack_wipe.hpp"
#include "lan/lan_service.hpp"
#include "vault/state_files.hpp"

namespace tamrelsafe::lan {
namespace {

constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
constexpr std::int64_t kWatchdogStepMs = 50;

}  // namespace

// Gathers targets under mutex_, then records the removal, runs one notice thread per target
// against one shared deadline, joins them all, stops, and deletes the local network state.
void LanService::leave(std::stop_token give_up) {
    std::string own_id;
    std::vector<LeaveTarget> targets;
    {
        const std::lock_guard lock(mutex_);
        own_id = to_hex(device_id_);
        // Only a running member collects targets. Otherwise targets stays empty, and the device
        // still removes itself, stops and deletes its state.
        if (phase_ == kPhaseMember && running_) {
            const std::int64_t now = monotonic_now();
            // The recency limit is three beacon intervals. For example, beacon_interval_ms 1000
            // gives 3,000,000,000 ns, so only members heard in the last 3 s are told.
            const std::int64_t recent = 3 * config_.beacon_interval_ms * kNanosecondsPerMillisecond;
            for (const auto& [id, heard] : heard_) {
                // A target must be on the roster, carry the current session salt, and be recent.
                // Its fields are copied while mutex_ is held, so later beacon updates cannot
                // change them.
                if (cluster_view_.roster.is_member(id) && heard.salt == cluster_view_.session_salt &&
                    now - heard.heard_at < recent) {
                    targets.push_back({id, cluster_view_.roster.device(id)->key, heard.address, heard.session_port});
                }
            }
        }
    }
    // Recorded before any session starts; the lock above is already released at this point.
    remove_device(own_id);
    // The deadline is shared by every notice. With leave_ms 5000, all sessions end about 5 s from
    // here, however many targets there are.
    const std::int64_t deadline = monotonic_now_ns() + config_.leave_ms * kNanosecondsPerMillisecond;
    std::vector<std::thread> notices;
    for (const LeaveTarget& target : targets) {
        try {
            // Each thread copies its target, the deadline and the stop token. It captures this,
            // which stays valid because every thread is joined below.
            notices.emplace_back([this, target, deadline, give_up] {
                tell_leaving(target, deadline, give_up);
                wipe_used_stack();
            });
        } catch (const std::system_error&) {
            break;  // the members not told yet learn it from the others
        }
    }
    // Every notice ends before stop() and the state deletion, so no session runs against a stopped
    // service.
    for (std::thread& notice : notices) {
        notice.join();
    }
    // The result of with_vault is discarded.
    stop();
    (void)host_->with_vault([](Vault& vault) { delete_lan_state(vault.database_path()); });
}

void LanService::tell_leaving(const LeaveTarget& target, std::int64_t deadline, const std::stop_token& give_up) {
    // The connect deadline is the earlier of connect_ms from now and the leave deadline. For
    // example, connect_ms 2000 with 500 ms left allows 500 ms. The predicate is checked under
    // mutex_ and cancels on stopping, give-up or a passed deadline.
    const std::shared_ptr<TcpConnection> connection =
        connect_tcp(target.address, target.port,
                    std::min(monotonic_now_ns() + config_.connect_ms * kNanosecondsPerMillisecond, deadline),
                    config_.allow_loopback ? Loopback::allowed : Loopback::refused, [this, deadline, &give_up] {
                        const std::lock_guard lock(mutex_);
                        return stopping_ || give_up.stop_requested() || monotonic_now_ns() > deadline;
                    });
    // A failed connection leaves no log item; only connected sessions are logged.
    if (!connection) {
        return;
    }
    // The watchdog cuts a session that runs past the deadline, or that the leave gives up, off by
    // closing its connection.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread watchdog;
    try {
        // The watchdog holds its own copy of the connection pointer and of done. It checks every
        // kWatchdogStepMs, so a session can overrun the deadline by up to about one step.
        watchdog = std::thread([connection, deadline, done, give_up] {
            while (!done->load()) {
                if (monotonic_now_ns() >= deadline || give_up.stop_requested()) {
                    connection->close();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(kWatchdogStepMs));
            }
        });
    } catch (const std::system_error&) {
        // If the watchdog thread cannot start, no session runs and nothing is logged.
        return;
    }
    const SessionResult result =
        run_database_session(connection, SessionRole::initiator, target.id, target.key, {}, {});
    // Setting done before join lets the watchdog leave within one sleep step.
    done->store(true);
    watchdog.join();
    // Only these two results count as told; every other result is logged as leave_not_told.
    const bool told = result == SessionResult::synchronised || result == SessionResult::this_device_removed;
    const std::lock_guard lock(mutex_);
    add_log_item(
        make_log_item(connection->address() + ", member " + target.id, told ? "leave_told" : "leave_not_told", false));
    mark_changed();
}

}  // namespace tamrelsafe::lan
