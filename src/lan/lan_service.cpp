// The local network sync service: lifecycle, main loop, workers and the event log pipeline.

#include "lan/lan_service.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "base64.hpp"
#include "monotonic_clock.hpp"
#include "stack_wipe.hpp"
#include "time_value.hpp"
#include "wiped_string.hpp"
#include "lan/protocol/beacons.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "vault/lan_state.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe::lan {
namespace {

constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
// Each pass of the main loop waits at most this long for a discovery datagram, or sleeps this long
// when the discovery port did not open, so stop is seen within about one wait.
constexpr int kReceiveWaitMs = 50;
// back_off doubles the delay from this first value up to the longest: 100, 200, 400, 800, 1000,
// 1000 ms.
constexpr std::int64_t kFirstBackOffMs = 100;
constexpr std::int64_t kLongestBackOffMs = 1000;
// The dropped-item count sticks at this value instead of wrapping round.
constexpr std::uint32_t kMostDropped = std::numeric_limits<std::uint32_t>::max();

constexpr const char* kCouldNotStoreState = "Could not store the state of local network sync.";
constexpr const char* kCouldNotOpenPort = "Could not open a port for local network sync.";
constexpr const char* kNoThreadsLeft = "Could not start local network sync, the system has no threads left.";

// kMostDropped - count cannot underflow because count is at most kMostDropped; with count =
// kMostDropped - 3 and more = 5, 5 >= 3 gives kMostDropped.
std::uint32_t saturating_add(std::uint32_t count, std::uint64_t more) {
    return more >= kMostDropped - count ? kMostDropped : count + static_cast<std::uint32_t>(more);
}

// Keeps only the newest items: the new one is pushed at the back and the oldest are popped from
// the front until the list fits the limit.
template <class List>
void append_bounded(List& list, const LogItem& item, std::size_t limit) {
    list.push_back(item);
    while (list.size() > limit) {
        list.pop_front();
    }
}

}  // namespace

// The coalescer groups log items over config_.log_window_ms; both timestamps start at
// construction, so the first timed log write and the first other-cluster report count from here.
LanService::LanService(LanHost* host, LanServiceConfig config)
    : host_(host), config_(std::move(config)), coalescer_(config_.log_window_ms, kCoalescedAddresses) {
    last_log_write_ = monotonic_now();
    other_cluster_reported_at_ = last_log_write_;
}

// Stopping joins every service thread and worker other than the caller, so none runs on a
// destroyed object.
LanService::~LanService() { stop(); }

// Monotonic values are nanoseconds, which is why millisecond settings are multiplied by
// kNanosecondsPerMillisecond; an injected clock replaces the system one.
std::int64_t LanService::monotonic_now() const {
    return config_.monotonic_clock ? config_.monotonic_clock() : monotonic_now_ns();
}

std::int64_t LanService::wall_now() const { return config_.wall_clock ? config_.wall_clock() : time_point_now(); }

// Callers hold mutex_; the main loop takes changed_ and wakes the host, and notify_all wakes every
// wait on cv_ so it can check its condition again.
void LanService::mark_changed() {
    changed_ = true;
    cv_.notify_all();
}

// ---- Lifecycle ----

bool LanService::start() {
    // The stop generation seen here is compared once more at the end, so a stop that runs while
    // this start has dropped the lock wins over it.
    std::uint64_t generation = 0;
    std::size_t events_before = 0;
    std::size_t alerts_before = 0;
    {
        const std::lock_guard lock(mutex_);
        if (running_) {
            return true;
        }
        if (stopping_ || starting_) {
            return false;  // one start at a time: a second one is refused, never doubled
        }
        starting_ = true;
        generation = stop_generation_;
        // List sizes before this start: the items past them, recorded while the start runs,
        // survive the rebuild from the log file.
        events_before = events_.size();
        alerts_before = alerts_.size();
        service_text_.clear();
    }
    // A null text leaves service_text_ as it is, for a failure that has already set its own text.
    const auto fail = [this](const char* text) {
        const std::lock_guard lock(mutex_);
        starting_ = false;
        if (text != nullptr) {
            service_text_ = text;
        }
        return false;
    };

    // The state: the stored one, or a first one with a new device key; "enabled" true. A join
    // that the listener may have recorded under the stored key leaves a new key to make here. A
    // file that the service cannot use is kept aside by the save with the notice the App gives
    // for those; a path that holds no file is never replaced.
    std::optional<LanState> state;
    bool stored = false;
    const bool ran = host_->with_vault([&](Vault& vault) {
        state = vault.lan_state();
        // No stored state yet: a fresh one is marked for a new key, which the block below makes.
        if (!state) {
            state.emplace();
            state->new_key_at_start = true;
        }
        // Here the mark that a join leaves before its Ack is taken up: the new key is made and the
        // mark cleared in the same save.
        if (state->new_key_at_start) {
            state->device_key = tamrel_lan::new_device_key();
            state->new_key_at_start = false;
        }
        state->enabled = true;
        stored = vault.save_lan_state(*state);
    });
    if (!ran || !state || !stored) {
        return fail(kCouldNotStoreState);
    }
    {
        const std::lock_guard lock(mutex_);
        // The device id is derived from the key that was taken; the state is dropped once its
        // fields are moved out.
        take_device_key(std::move(state->device_key));
        own_name_ = tamrel_lan::sanitize_text(config_.device_name);
        handshake_times_ = std::move(state->handshake_times);
        failed_challenges_ = std::move(state->failed_challenges);
        failed_challenge_boot_times_ = std::move(state->failed_challenge_boot_times);
        lockout_ = state->lockout;
        lockout_summary_ = std::move(state->lockout_summary);
        alerts_seen_until_ = std::move(state->alerts_seen_until);
    }
    state.reset();

    // Run without mutex_ held; on failure no text is written here.
    if (!refresh_cluster()) {
        return fail(nullptr);
    }

    std::optional<LanLogLocation> location;
    (void)host_->with_vault([&](Vault& vault) { location = vault.lan_log_location(); });
    std::vector<LogItem> file_items;
    if (location) {
        file_items = read_log_file(location->path, location->key.view(), kLogLimits);
        // The location holds the log key, so it is dropped as soon as the file is read.
        location.reset();
    }
    {
        const std::lock_guard lock(mutex_);
        rebuild_log_lists(std::move(file_items), events_before, alerts_before);
    }

    // Port 0 lets the system pick a free port, read back into session_port_.
    if (!session_listener_.open(0)) {
        return fail(kCouldNotOpenPort);
    }
    session_port_ = session_listener_.port();

    std::unique_lock lock(mutex_);
    starting_ = false;
    // A stop that came during the unlocked steps leaves nothing running: the listener, the keys,
    // the view and the phase are undone here.
    if (stopping_ || stop_generation_ != generation) {
        session_listener_.close();
        session_port_ = 0;
        private_key_.clear();
        public_key_.clear();
        cluster_view_ = ClusterView{};
        phase_ = kPhaseOff;
        return false;  // a stop overtook this start
    }
    // running_ is set before the threads exist, so their loops see the service as running from
    // their first pass.
    running_ = true;
    try {
        // Each thread wipes the stack its keys and decrypted messages were handled on before it
        // ends: the C library hands an ended thread's stack to the next thread.
        main_thread_ = std::thread([this] {
            main_loop();
            wipe_used_stack();
        });
        session_thread_ = std::thread([this] {
            session_accept_loop();
            wipe_used_stack();
        });
    } catch (const std::system_error&) {
        // stop takes mutex_ itself, so the lock is released for it; the text is set afterwards
        // because reset_after_stop, which stop ends with, does not touch it.
        lock.unlock();
        stop();
        lock.lock();
        service_text_ = kNoThreadsLeft;
        return false;
    }
    lock.unlock();
    // log takes mutex_, so it runs after the unlock.
    log("", "local_network_sync_started", false);
    return true;
}

void LanService::stop() {
    std::vector<Worker> workers;
    {
        const std::lock_guard lock(mutex_);
        // A new generation tells a start or key renewal that is in progress that a stop came in
        // between.
        ++stop_generation_;
        running_ = false;
        stopping_ = true;
        onboarding_state_ = OnboardingState::off;
        join_stop_->store(true);  // a join's online request ends too
        // Closing every live connection unblocks threads waiting on one, so the joins below can
        // return.
        for (Connection* connection : live_connections_) {
            connection->close();
        }
        cv_.notify_all();
    }
    const std::thread::id self = std::this_thread::get_id();
    // A thread that calls stop cannot join itself: std::thread::join on the calling thread throws.
    for (std::thread* thread : {&main_thread_, &session_thread_, &pairing_thread_, &search_thread_}) {
        if (thread->joinable() && thread->get_id() != self) {
            thread->join();
        }
    }
    {
        const std::lock_guard lock(mutex_);
        workers = std::move(workers_);
        workers_.clear();
    }
    // The calling worker is kept in workers_, so a later reap or stop joins it.
    std::vector<Worker> still_running;  // the worker that called stop runs on
    for (Worker& worker : workers) {
        if (worker.thread.get_id() == self) {
            still_running.push_back(std::move(worker));
        } else if (worker.thread.joinable()) {
            worker.thread.join();
        }
    }
    // Sockets close only after the threads that use them are joined.
    session_listener_.close();
    session_port_ = 0;
    onboarding_listener_.close();
    // Flushed before reset_after_stop, which clears the pending items and the coalescer.
    flush_log();
    const std::lock_guard lock(mutex_);
    // stopping_ goes back to false inside the reset, the last step, so a start is refused until
    // everything has been cleared.
    reset_after_stop();
    for (Worker& worker : still_running) {
        workers_.push_back(std::move(worker));
    }
}

// Callers hold mutex_; the id always follows the public key that was taken.
void LanService::take_device_key(tamrel_lan::DeviceKey&& key) {
    private_key_ = std::move(key.private_key);
    public_key_ = std::move(key.public_key);
    device_id_ = tamrel_lan::device_id(public_key_);
}

// Callers hold mutex_. Drops the keys and every per-run list, counter and join or onboarding
// status, and leaves the service in kPhaseOff.
void LanService::reset_after_stop() {
    private_key_.clear();
    public_key_.clear();
    cluster_view_ = ClusterView{};
    reported_invalid_records_.clear();
    held_passphrase_key_.reset();
    heard_.clear();
    removed_heard_.clear();
    beacon_replay_ = tamrel_lan::BeaconReplay{};
    pending_log_.clear();
    dropped_items_ = 0;
    coalescer_ = LogCoalescer(config_.log_window_ms, kCoalescedAddresses);
    member_passphrase_entries_.clear();
    member_passphrase_status_.clear();
    member_passphrase_message_.clear();
    // welcome_attempt_ always matches itself, so any held Welcome is dropped.
    drop_welcome(welcome_attempt_);
    join_passphrase_.reset();
    join_code_.reset();
    pairing_code_.clear();
    offers_.clear();
    offer_connections_.clear();
    challenges_in_progress_ = 0;
    join_ = JoinStatus{};
    found_listeners_.clear();
    found_overflow_ = false;
    found_overflow_logged_ = false;
    join_decision_ = JoinerDecision::undecided;
    join_cancelled_ = false;
    join_connection_ = nullptr;
    onboarding_addresses_.clear();
    wipe_entries(pending_records_);
    phase_ = kPhaseOff;
    stopping_ = false;
}

void LanService::disable() {
    // Flushed before the vault is suspended, because writing the log goes through with_vault;
    // stop's own flush then finds little or nothing left.
    flush_log();  // while the vault still answers
    host_->suspend_vault();
    stop();
    host_->resume_vault();
    (void)host_->with_vault([](Vault& vault) {
        if (std::optional<LanState> state = vault.lan_state()) {
            // Only the enabled flag changes; a missing state is left missing.
            state->enabled = false;
            (void)vault.save_lan_state(*state);
        }
    });
}

bool LanService::running() const {
    const std::lock_guard lock(mutex_);
    return running_;
}

void LanService::request_beacon() {
    const std::lock_guard lock(mutex_);
    beacon_requested_ = true;
}

std::string LanService::own_device_id() const {
    const std::lock_guard lock(mutex_);
    return device_id_;
}

std::uint16_t LanService::session_port() const { return session_port_; }

// ---- Workers and connections ----

bool LanService::spawn(std::function<void()> job) {
    // Set only once the job has returned and its stack is wiped; reap_workers joins only threads
    // that have set it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    try {
        thread = std::thread([job = std::move(job), done] {
            job();
            wipe_used_stack();
            done->exchange(true);
        });
    } catch (const std::system_error&) {
        // No thread could be made: nothing is added to workers_, and the caller reports the
        // failure.
        return false;
    }
    const std::lock_guard lock(mutex_);
    workers_.push_back(Worker{std::move(thread), std::move(done)});
    return true;
}

void LanService::reap_workers() {
    std::vector<Worker> finished;
    {
        const std::lock_guard lock(mutex_);
        // stable_partition moves running workers to the front, so the finished ones form the tail
        // that is moved out.
        const auto first_finished = std::stable_partition(workers_.begin(), workers_.end(),
                                                          [](const Worker& worker) { return !worker.done->load(); });
        finished.assign(std::make_move_iterator(first_finished), std::make_move_iterator(workers_.end()));
        workers_.erase(first_finished, workers_.end());
    }
    // Joined outside mutex_; each of these has already set done, so the join returns once its
    // thread exits.
    for (Worker& worker : finished) {
        worker.thread.join();
    }
}

void LanService::track_connection(Connection* connection) {
    const std::lock_guard lock(mutex_);
    live_connections_.insert(connection);
    // A connection tracked after stop has closed the others is closed at once, so it cannot keep a
    // thread blocked that stop is waiting for.
    if (stopping_) {
        connection->close();
    }
}

void LanService::untrack_connection(Connection* connection) {
    const std::lock_guard lock(mutex_);
    live_connections_.erase(connection);
    pairing_connections_.erase(connection);
    // Cleared so that cancel_join and give_up_join never close a connection that is gone.
    if (join_connection_ == connection) {
        join_connection_ = nullptr;
    }
}

bool LanService::back_off(std::int64_t& delay_ms) {
    // Zero starts the sequence at 100 ms; returns false when stopping_ became true during the
    // wait, and true when the delay ran out.
    delay_ms = delay_ms == 0 ? kFirstBackOffMs : std::min(delay_ms * 2, kLongestBackOffMs);
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, std::chrono::milliseconds(delay_ms), [this] { return stopping_; });
}

// ---- The main loop ----

void LanService::main_loop() {
    UdpSocket discovery;
    if (!discovery.open(config_.discovery_port)) {
        // The loop goes on without discovery: no beacons are sent or heard, and the pace comes
        // from the sleep below.
        log("", "discovery_port_unavailable", false);
    }
    UdpSocket announcer;
    (void)announcer.open(0);
    const Loopback loopback = config_.allow_loopback ? Loopback::allowed : Loopback::refused;
    // The first announcement and beacon go out on the first pass; the first cluster refresh waits
    // one beacon interval.
    std::int64_t next_announcement = monotonic_now();
    std::int64_t next_beacon = monotonic_now();
    std::int64_t next_refresh = monotonic_now() + config_.beacon_interval_ms * kNanosecondsPerMillisecond;
    std::int64_t next_log_release = monotonic_now();
    for (;;) {
        bool changed = false;
        std::string announcement;
        std::string announced_id;
        std::uint16_t announced_port = 0;
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            // changed_ is taken under the lock but the host is woken outside it, so the host can
            // call back into the service.
            changed = std::exchange(changed_, false);
            if (onboarding_state_ != OnboardingState::off) {
                if (onboarding_deadline_ < monotonic_now()) {
                    // Ends onboarding while mutex_ is held.
                    end_onboarding_locked("Onboarding mode ended after 10 minutes.", nullptr);
                } else if (monotonic_now() >= next_announcement) {
                    // The announcement is built under the lock and sent outside it, together with
                    // the id and port it was made for.
                    announcement = tamrel_lan::make_announcement(onboarding_id_);
                    next_announcement = monotonic_now() + config_.announcement_interval_ms * kNanosecondsPerMillisecond;
                    announced_id = onboarding_id_;
                    announced_port = onboarding_bound_port_;
                }
            }
        }
        if (changed) {
            host_->wake();
        }
        if (!announcement.empty()) {
            announce(announcer, announcement, announced_id, announced_port);
        }

        bool beacon_requested = false;
        {
            const std::lock_guard lock(mutex_);
            // A member's pass takes the request: its beacons go out now and its sessions are planned
            // below. Before this device is a member the request waits.
            beacon_requested = phase_ == kPhaseMember && std::exchange(beacon_requested_, false);
        }
        if (discovery.is_open() && (beacon_requested || monotonic_now() >= next_beacon)) {
            send_beacons(discovery);
            // The interval gets 0 to 999 ms of random jitter: with 5000 ms the next beacon is due
            // 5000 to 5999 ms from now.
            next_beacon =
                monotonic_now() + (config_.beacon_interval_ms + static_cast<std::int64_t>(randombytes_uniform(1000))) *
                                      kNanosecondsPerMillisecond;
        }

        // The loop's pace: one wait for a datagram on the discovery port.
        if (discovery.is_open()) {
            if (const std::optional<Datagram> datagram = discovery.receive(kReceiveWaitMs, loopback)) {
                handle_beacon(*datagram);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(kReceiveWaitMs));
        }

        if (monotonic_now() >= next_refresh) {
            (void)refresh_cluster();
            next_refresh = monotonic_now() + config_.beacon_interval_ms * kNanosecondsPerMillisecond;
        }
        // schedule_sessions receives the same flag that sent the beacons early above.
        schedule_sessions(beacon_requested);
        reap_workers();

        bool write = false;
        {
            const std::lock_guard lock(mutex_);
            // Items the coalescer has held for their window are released into the lists at most
            // once per kLogReleaseIntervalMs.
            if (monotonic_now() >= next_log_release) {
                for (LogItem& item : coalescer_.expire(monotonic_now())) {
                    record_log_item(std::move(item));
                }
                next_log_release = monotonic_now() + kLogReleaseIntervalMs * kNanosecondsPerMillisecond;
            }
            // A write is due for a full batch, for any dropped items, or when items have waited
            // longer than kLogWriteIntervalMs.
            write = pending_log_.size() >= kLogWriteBatch || dropped_items_ > 0 ||
                    (!pending_log_.empty() &&
                     monotonic_now() - last_log_write_ > kLogWriteIntervalMs * kNanosecondsPerMillisecond);
        }
        if (write) {
            write_log();
        }
    }
}

void LanService::announce(UdpSocket& socket, const std::string& announcement, const std::string& onboarding_id,
                          std::uint16_t port) {
    // Without configured targets the announcement is broadcast to the onboarding port; with
    // targets only those are sent to.
    if (config_.announcement_targets.empty()) {
        (void)socket.broadcast(announcement, config_.onboarding_port);
    }
    for (const UdpTarget& target : config_.announcement_targets) {
        (void)socket.send_to(announcement, target.address, target.port);
    }
    // The addresses shown while the user waits for a first offer follow the network.
    std::vector<std::string> addresses =
        local_addresses(port, config_.allow_loopback ? Loopback::allowed : Loopback::refused);
    const std::lock_guard lock(mutex_);
    // Shown addresses change only while the same onboarding period is on and no offer has come in,
    // so the screen is not redrawn after an offer arrives.
    if (onboarding_state_ == OnboardingState::on && onboarding_id_ == onboarding_id && offers_.empty() &&
        addresses != onboarding_addresses_) {
        onboarding_addresses_ = std::move(addresses);
        mark_changed();
    }
}

// ---- The event log pipeline ----

LogItem LanService::make_log_item(const std::string& peer, const std::string& event, bool incident) const {
    // Stamped with the wall clock, which may be injected, and a count of one; the coalescer may
    // merge it into a larger count.
    return LogItem{time_point_to_text(wall_now()), event, peer, incident, 1};
}

void LanService::log(const std::string& peer, const std::string& event, bool incident) {
    const std::lock_guard lock(mutex_);
    add_log_item(make_log_item(peer, event, incident));
    mark_changed();
}

// Callers hold mutex_. The coalescer may hold the item and release others it held before; only
// released items are recorded.
void LanService::add_log_item(LogItem&& item) {
    for (LogItem& released : coalescer_.add(item, monotonic_now())) {
        record_log_item(std::move(released));
    }
}

void LanService::record_log_item(LogItem&& item) {
    // A full pending queue counts the item as dropped, but the event and alert lists on screen
    // still receive it.
    if (pending_log_.size() >= kPendingLogLimit) {
        dropped_items_ = saturating_add(dropped_items_, 1);
    } else {
        pending_log_.push_back(item);
    }
    if (is_alert_event(item)) {
        append_bounded(alerts_, item, kAlertListLimit);
    }
    append_bounded(events_, item, kEventListLimit);
}

void LanService::rebuild_log_lists(std::vector<LogItem>&& file_items, std::size_t events_before,
                                   std::size_t alerts_before) {
    // The file already holds what the lists held before this start (stop wrote it): the lists
    // are the file's newest items and what was recorded during this start.
    std::deque<LogItem> alerts;
    for (const LogItem& item : file_items) {
        if (is_alert_event(item)) {
            append_bounded(alerts, item, kAlertListLimit);
        }
    }
    std::deque<LogItem> events;  // the alerts are copied first: this takes the items
    // The newest kEventListLimit file items: with 1200 items and a limit of 1000, first is 200.
    const std::size_t first = file_items.size() > kEventListLimit ? file_items.size() - kEventListLimit : 0;
    events.assign(std::make_move_iterator(file_items.begin() + static_cast<std::ptrdiff_t>(first)),
                  std::make_move_iterator(file_items.end()));
    // min guards the offset in case the list was shortened while this start ran.
    for (auto item = events_.begin() + static_cast<std::ptrdiff_t>(std::min(events_before, events_.size()));
         item != events_.end(); ++item) {
        append_bounded(events, *item, kEventListLimit);
    }
    for (auto item = alerts_.begin() + static_cast<std::ptrdiff_t>(std::min(alerts_before, alerts_.size()));
         item != alerts_.end(); ++item) {
        append_bounded(alerts, *item, kAlertListLimit);
    }
    events_ = std::move(events);
    alerts_ = std::move(alerts);
    // The coalescer and the dropped count start fresh with the rebuilt lists.
    coalescer_ = LogCoalescer(config_.log_window_ms, kCoalescedAddresses);
    dropped_items_ = 0;
}

void LanService::write_log() {
    std::vector<LogItem> batch;
    {
        const std::lock_guard lock(mutex_);
        // While preparing to join there is no database to write to, so pending items stay queued.
        if (phase_ == kPhasePreparingToJoin) {
            return;  // no database yet: the items wait
        }
        if (dropped_items_ > 0) {
            // Dropped items become one incident item carrying their count, written with the batch
            // and shown in both lists.
            LogItem dropped = make_log_item("", "log_records_dropped", true);
            dropped.count = std::exchange(dropped_items_, 0);
            pending_log_.push_back(dropped);
            append_bounded(alerts_, dropped, kAlertListLimit);
            append_bounded(events_, dropped, kEventListLimit);
        }
        if (pending_log_.empty()) {
            return;
        }
        batch = std::move(pending_log_);
        pending_log_.clear();
        // The write interval counts from this attempt even when the write fails.
        last_log_write_ = monotonic_now();
    }
    std::optional<LanLogLocation> location;
    (void)host_->with_vault([&](Vault& vault) { location = vault.lan_log_location(); });
    bool written = false;
    if (location) {
        try {
            written = append_log_file(location->path, location->key.view(), batch, kLogLimits);
        } catch (const std::exception&) {
            written = false;  // the atomic writer's error: the batch waits for the next write
        }
    }
    if (written) {
        return;
    }
    const std::lock_guard lock(mutex_);
    // On failure the batch goes back ahead of the items recorded meanwhile; past kPendingLogLimit
    // the oldest items are kept and the rest are counted as dropped.
    batch.insert(batch.end(), std::make_move_iterator(pending_log_.begin()),
                 std::make_move_iterator(pending_log_.end()));
    if (batch.size() > kPendingLogLimit) {
        dropped_items_ = saturating_add(dropped_items_, batch.size() - kPendingLogLimit);
        batch.resize(kPendingLogLimit);
    }
    pending_log_ = std::move(batch);
}

void LanService::flush_log() {
    {
        const std::lock_guard lock(mutex_);
        // Items still held in the coalescer are released so that this write includes them.
        for (LogItem& item : coalescer_.flush()) {
            record_log_item(std::move(item));
        }
    }
    write_log();
}

}  // namespace tamrelsafe::lan
