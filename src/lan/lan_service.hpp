// lan::LanService: the local network sync service of one open database. It runs beside the
// Vault on threads of its own (the main loop and one worker per long job), keeps what it
// learns in one record under one service lock, reaches the application only through
// lan::LanHost, and records its events for the encrypted event log and the screens.
//
// Threads: the UI thread constructs, starts, stops, disables and destroys the service and
// reads view(); the service's threads do the rest. The service lock is never held while a
// host operation runs, while the network is waited on, or while a thread is joined (the UI
// thread takes the lock while it draws, and the vault executor runs only between frames).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database.hpp"
#include "keys.hpp"
#include "secret_string.hpp"
#include "lan/cluster_view.hpp"
#include "lan/join_status.hpp"
#include "lan/log_coalescer.hpp"
#include "lan/protocol/connection.hpp"
#include "lan/protocol/pairing.hpp"
#include "lan/protocol/secret.hpp"
#include "lan/protocol/session.hpp"
#include "vault/lan_log.hpp"
#include "vault/lan_state.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe::lan {

// One configured UDP destination.
struct UdpTarget {
    std::string address;  // IPv4 text
    std::uint16_t port = 0;
};

// The service's settings. The application keeps the defaults; tests shorten the times, move
// the ports and list targets on loopback. Durations are milliseconds.
struct LanServiceConfig {
    std::string device_name;
    std::uint8_t platform = 1;  // 1 Linux, 2 Windows, 3 Android
    // Loopback peers accepted and listed. Set from code only (tests), never from input.
    bool allow_loopback = false;
    std::uint16_t discovery_port = 47431;
    std::uint16_t onboarding_port = 47432;
    std::vector<UdpTarget> beacon_targets;        // empty: 255.255.255.255 at discovery_port
    std::vector<UdpTarget> announcement_targets;  // empty: 255.255.255.255 at onboarding_port
    std::int64_t beacon_interval_ms = 5000;
    std::int64_t announcement_interval_ms = 1000;
    std::int64_t onboarding_ms = 600000;
    std::int64_t listener_expiry_ms = 30000;
    std::int64_t session_gap_ms = 30000;
    std::int64_t retry_gap_ms = 10000;
    std::int64_t notice_gap_ms = 30000;
    std::int64_t leave_ms = 10000;
    PairingTimes pairing;
    SessionTimes session;
    std::uint32_t failure_limit = 10;
    std::uint32_t abuse_attempts = 10;
    std::int64_t attempt_window_ms = 60000;
    std::uint32_t other_offer_limit = 5;
    std::uint32_t pairing_connection_limit = 16;
    std::uint32_t handshake_limit = 32;
    std::uint32_t address_handshake_limit = 4;
    std::uint32_t heard_bonus = 8;
    std::uint32_t member_session_limit = 2;
    std::int64_t log_window_ms = 60000;

    // Settable for tests only; the program keeps these.
    std::int64_t vault_wait_ms = 30000;             // how long the host lets vault work wait to start
    std::int64_t connect_ms = 5000;                 // outgoing connects
    std::int64_t accept_slice_ms = 200;             // one wait of an accept loop
    std::int64_t receive_retry_ms = 2000;           // pause between attempts to receive the database after joining
    std::function<std::int64_t()> monotonic_clock;  // nanoseconds; empty: monotonic_now_ns
    std::function<std::int64_t()> wall_clock;       // nanoseconds since 1970; empty: the system clock
};

// How the service reaches the application. Implemented by the application on its vault
// executor; any thread may call it unless said otherwise.
class LanHost {
public:
    virtual ~LanHost() = default;
    // Runs the function on the open vault on the UI thread (at once when called there) and
    // returns true only when it ran; false when no vault is open, the executor is closed or
    // the function did not start within the host's time limit.
    [[nodiscard]] virtual bool with_vault(const std::function<void(Vault&)>& function) = 0;
    // Asks the application to lock the vault at its next frame.
    virtual void request_lock() = 0;
    // Creates and opens the database from a received package, only while no vault is open.
    [[nodiscard]] virtual bool create_database(const std::string& package, const tamrel_enc::Key& key) = 0;
    // Makes the UI draw a new frame soon.
    virtual void wake() = 0;
    // UI thread: closes the vault executor, so that every with_vault waiting returns false at
    // once, and opens it again. The service brackets a stop on the UI thread with them.
    virtual void suspend_vault() = 0;
    virtual void resume_vault() = 0;
};

// One member of the cluster as the screens show it.
struct MemberStatus {
    std::string id;  // device id text
    std::string name;
    std::uint8_t platform = 0;
    std::string fingerprint;
    std::string added_by;
    std::string added_by_label;
    std::string added_at;
    bool is_self = false;
    bool on_network = false;  // heard within three beacon intervals
    bool in_session = false;
    std::string digest_state;  // "same", "different", or empty when not on the network
    std::string last_seen;
    std::string address;
    bool other_passphrase = false;  // its beacons carry a salt this device neither uses nor retired
    std::string online_device;
    std::string status;  // member passphrase status word, or "newer_version"
    std::string message;
    std::string last_sync;
    std::string clock_text;
};

// A device removed from the cluster.
struct RemovedDevice {
    std::string id;
    std::string name;
    std::string removed_by;
    std::string removed_at;
};

// Runs the change on the vault's LanState and stores it, only when there is one that holds a
// "roster seen" record (so that this device's own roster changes are no news to it). UI thread,
// inside a vault function; a failed store is ignored.
void modify_lan_state(Vault& vault, const std::function<void(LanState&)>& change);

// Wipes the record texts of the entries (cluster secrets among them) and empties the list.
void wipe_entries(std::vector<tamrel_data::DataEntry>& entries);

// "Its clock is 7 minutes ahead of this device's: ..." for a clock offset in milliseconds.
[[nodiscard]] std::string clock_sentence(std::int64_t offset_ms);

class ServiceSessionControl;
class ServiceListenerControl;
class ServiceJoinerControl;

// Onboarding mode: off, on, or on with one joiner's key accepted by the user.
enum class OnboardingState : std::int32_t { off = 0, on = 1, key_accepted = 2 };

class LanService {
public:
    // Phases.
    static constexpr std::int32_t kPhaseOff = 0;
    static constexpr std::int32_t kPhaseEnabled = 1;  // no cluster known
    static constexpr std::int32_t kPhaseMember = 2;
    static constexpr std::int32_t kPhaseStranger = 3;  // the roster names devices, not this one
    static constexpr std::int32_t kPhaseRemoved = 4;
    static constexpr std::int32_t kPhasePreparingToJoin = 5;

    // Bounds of the log lists and of the log file.
    static constexpr std::size_t kPendingLogLimit = 1000;
    static constexpr std::size_t kEventListLimit = 500;
    static constexpr std::size_t kAlertListLimit = 100;
    static constexpr std::size_t kLogWriteBatch = 100;
    static constexpr std::int64_t kLogWriteIntervalMs = 60000;
    static constexpr std::int64_t kLogReleaseIntervalMs = 1000;
    static constexpr std::uint64_t kCoalescedAddresses = 16;
    static constexpr LogLimits kLogLimits{4194304, 16777216};

    // A member heard by beacon.
    struct MemberHeard {
        std::string address;
        std::uint16_t session_port = 0;
        std::string salt;
        std::string digest;
        std::int64_t heard_at = 0;          // monotonic ns of the last accepted beacon
        std::int64_t current_heard_at = 0;  // ... under the current secret
        std::int64_t digest_changed_at = 0;
        std::int64_t attempt_at = 0;
        bool in_session = false;
        std::string last_sync;
        std::string last_seen;  // time text
        std::int64_t clock_offset_ms = 0;
        std::int64_t time_off_at = 0;  // when a beacon was last refused for its time
    };
    // A removed device still beaconing under an older secret.
    struct RemovedHeard {
        std::string address;
        std::uint16_t session_port = 0;
        std::string salt;
        std::int64_t last_time = 0;  // wall-clock ms, replay guard
        std::int64_t heard_at = 0;
        std::int64_t attempt_at = 0;
        bool in_session = false;
    };

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // What the screens show, copied under the service lock in one piece.
    struct View {
        // Whether the service runs: a stopped one keeps how its last join ended.
        bool running = false;
        std::int32_t phase = kPhaseOff;
        std::string device_id;  // 32 lower-case hex characters
        std::string own_name;
        std::string fingerprint;            // empty while the service holds no key
        std::vector<MemberStatus> members;  // by id, this device included
        std::vector<RemovedDevice> removed;
        std::uint32_t secret_epoch = 0;
        std::string secret_set_by;
        std::string secret_set_at;
        bool lockout = false;
        std::string lockout_summary;
        std::vector<LogItem> events;  // oldest first
        std::vector<LogItem> alerts;  // oldest first
        std::int32_t unseen_alerts = 0;
        // Onboarding, only while it is on (but its end text).
        OnboardingState onboarding_state = OnboardingState::off;
        std::string onboarding_label;
        std::vector<std::string> onboarding_addresses;
        std::int32_t onboarding_seconds_left = 0;
        std::vector<OfferStatus> offers;  // undecided, oldest first
        std::optional<OfferStatus> accepted_offer;
        tamrel_lan::Secret pairing_code;
        std::int32_t pairing_code_tries = 0;
        bool abuse_warning = false;
        std::int32_t attempt_count = 0;
        std::vector<OfferStatus> other_offers;
        std::int32_t refused_count = 0;
        std::string onboarding_end_text;
        JoinStatus join;
        std::vector<std::string> roster_changes;
        std::uint64_t database_changes = 0;
        std::string service_text;
    };

    // The host is not owned and outlives the service. Opens nothing, starts no thread.
    LanService(LanHost* host, LanServiceConfig config);
    ~LanService();
    LanService(const LanService&) = delete;
    LanService& operator=(const LanService&) = delete;

    // Loads (or first creates) this device's state with "enabled" true, reads the event log
    // and starts the threads. False with service_text set, or empty when a stop overtook it.
    [[nodiscard]] bool start();
    // Ends and joins every thread of the service (but the calling one), writes the held log
    // records and forgets the keys. Harmless when stopped.
    void stop();
    // UI thread: stops without waiting for the vault, then stores "enabled" false.
    void disable();
    [[nodiscard]] bool running() const;
    // Asks for a beacon and a pass of session planning: a member's main loop answers within one
    // cycle; in any other phase the request waits until this device is a member.
    void request_beacon();
    [[nodiscard]] View view() const;
    // UI thread: removes the current members among the ids from the cluster (a new secret of
    // the next epoch unless only this device goes); a RemovalStatus, with service_text set for
    // 2, 3 and 4. Renames any device of the roster.
    [[nodiscard]] RemovalStatus remove_devices(const std::vector<std::string>& ids);
    void remove_device(const std::string& id);
    void rename_device(const std::string& id, const std::string& name);
    // Moves "alerts seen until" to the newest alert and stores it (UI thread).
    void mark_alerts_seen();
    // The status line of a member row, and the sentence about the whole cluster.
    [[nodiscard]] static std::string peer_status_text(const MemberStatus& row);
    [[nodiscard]] static std::string summary_text(const View& view);

    // ---- Onboarding: this device admits a joining one (UI thread, without the lock) ----
    // Ten minutes of onboarding mode, or service_text says why not.
    void start_onboarding();
    void end_onboarding();
    // The user's answer to the offer of the device with that id text.
    void decide_offer(const std::string& id_hex, bool accept);
    void clear_abuse_warning();
    // Ends the pairing lockout and forgets every counted failure.
    void acknowledge_lockout();
    // Counts a wrong passphrase or code of a joiner; at the limit it locks pairing out (ends
    // onboarding, keeping `connection` open for the lockout abort, and asks for the vault lock).
    // True when pairing is locked out. Pairing workers, without the lock.
    [[nodiscard]] bool record_failed_challenge(const PeerDevice& peer, ChallengeKind kind, Connection* connection);

    // ---- Joining a cluster (UI thread, without the lock) ----
    // A device without a database: a new key pair, phase 5, running without threads.
    [[nodiscard]] bool prepare_to_join();
    // Looks for devices in onboarding mode; the search that runs and any join under way end for
    // good first, also one that waits for the user.
    void search_listeners();
    // Port 0: the onboarding port.
    void join(const std::string& address, std::uint16_t port);
    // The address the user typed; a bad one sets the join status's address error.
    void join_address(const std::string& typed);
    void decide_listener(JoinerDecision answer);
    void give_join_passphrase(const SecretString& passphrase);
    void give_join_code(std::string_view code);
    // Ends the search or the join under way, which reports how it ended.
    void cancel_join();

    // Tells the members on the network that this device leaves, records its removal, stops
    // and deletes the local network state file. Blocks up to the leave deadline plus the vault
    // work: a task thread calls it. A stop requested through `give_up` ends the telling at once,
    // as the deadline would; the rest is done as before.
    void leave(std::stop_token give_up = {});

    // The passphrase of a member whose database uses another one: checked and derived on a
    // worker, then used for one session with that member.
    void enter_member_passphrase(const std::string& member, const SecretString& passphrase);

    // Records an event (any thread, without the service lock).
    void log(const std::string& peer, const std::string& event, bool incident);
    // Releases what the coalescer holds and writes every pending record (without the lock).
    void flush_log();

    // Runs the job on a worker thread that the main loop reaps; false when no thread could
    // be started (the job is then dropped unrun).
    [[nodiscard]] bool spawn(std::function<void()> job);
    // Joins the workers whose job has returned; the others keep their order.
    void reap_workers();

    // Connections of sessions, joins and pairing bodies: stop closes them.
    void track_connection(Connection* connection);
    void untrack_connection(Connection* connection);
    // The pause of an accept loop after a failure: 100, 200, ... 1000 ms. False at a stop.
    [[nodiscard]] bool back_off(std::int64_t& delay_ms);

    [[nodiscard]] std::string own_device_id() const;  // 16 bytes
    [[nodiscard]] std::uint16_t session_port() const;

    // Re-reads the cluster through the vault and installs a new view; false ("The database is
    // locked.") when the vault step did not run. Without the service lock; the main loop and
    // the sessions call it.
    [[nodiscard]] bool refresh_cluster();
    // The main loop's beacons: sent in phase 2 under every secret in use (send_beacons);
    // received ones recognised by tag, opened and checked for source, clock and replay.
    // Without the lock; the main loop calls it for every datagram on the discovery port.
    void handle_beacon(const Datagram& datagram);

    // Database sessions. The planner decides, on every main loop pass, which members to open a
    // session with (digests differ, a beacon was requested, a removed device still beacons)
    // and starts one worker for each; `beacon_requested`: the main loop took a beacon request in
    // this pass. Without the lock.
    void schedule_sessions(bool beacon_requested);
    // The session port's accept loop: the body of the session thread until a stop.
    void session_accept_loop();
    // One session over the connection, as initiator (peer id and key from the roster) or as
    // responder (both empty); books its outcome in the service. Without the lock.
    SessionResult run_database_session(const std::shared_ptr<TcpConnection>& connection, SessionRole role,
                                       const std::string& peer_id, const std::string& peer_key,
                                       std::function<void()> on_identified, const std::string& notice);
    // The responder sessions at once with one identified member. Without the lock.
    [[nodiscard]] bool admit_member_session(const std::string& member);
    void release_member_session(const std::string& member);

private:
    friend class ServiceSessionControl;
    friend class ServiceListenerControl;
    friend class ServiceJoinerControl;

    // One joiner's offer in this onboarding period.
    struct Offer {
        PeerDevice peer;
        KeyDecision decision = KeyDecision::undecided;
        std::string offered_at;
        std::uint64_t sequence = 0;
        bool gone = false;
    };
    struct HeardListener {
        ListenerFound found;
        std::uint64_t sequence = 0;
        std::int64_t heard_at = 0;
    };
    // The key of a passphrase the user entered for one member, until a session with that
    // member uses it or it expires.
    struct MemberPassphraseEntry {
        tamrel_enc::Key key;
        std::int64_t set_at = 0;
    };

    // Onboarding; the caller holds the lock.
    void end_onboarding_locked(const std::string& reason, const Connection* keep);
    void pairing_accept_loop();
    void serve_pairing(const std::shared_ptr<TcpConnection>& connection);
    void count_attempt(const std::string& source);
    void end_offer_connection(const Connection* connection);
    void replace_offer_connection(const PeerDevice& peer, Connection* connection);
    [[nodiscard]] bool begin_challenge();
    void end_challenge();
    void prune_failures(std::int64_t now_ns, std::int64_t now_ms);
    // Joining. Each search and join runs under the number of its attempt; a thread whose attempt
    // is no longer the current one was given up and leaves the join status to the one that is.
    [[nodiscard]] bool join_given_up(std::uint64_t attempt) const;  // lock held
    // Ends the join under way and its search for good, even while they wait for the user. Lock held.
    void give_up_join();
    void search_loop(std::uint64_t attempt);
    // Whether a found listener's mark "not heard any more" or the flag of too many offering
    // devices changed between the two times. Lock held.
    [[nodiscard]] bool listener_marks_expired(std::int64_t since, std::int64_t now) const;
    void run_joiner_thread(const std::string& address, std::uint16_t port, std::uint64_t attempt,
                           const std::shared_ptr<std::atomic<bool>>& stop);
    // What follows a pairing. marked_new_key: the pairing stored the mark for a new key at the next
    // start (before its Ack), which a join that ended before its Ack went out takes back.
    void finish_join(JoinResult&& result, std::uint64_t attempt, bool marked_new_key);
    // The join status by the pairing's outcome; stored is false when what the join leaves could not
    // be stored. Lock held.
    void write_join_outcome(JoinResult& result, bool stored, bool preparing);
    // A device with its database: what the Welcome carried becomes its pending roster, taken up at
    // the next refresh. False when the state could not be stored.
    [[nodiscard]] bool keep_welcome(const PeerDevice& listener, std::uint64_t attempt);
    void receive_database(const PeerDevice& listener, std::uint64_t attempt);
    // A listener may hold a record of this device that this device never took up, and refuses a
    // device it has a record of: the next try goes under a new device key, stored first when this
    // device has its database (by the next start when the service stopped, as the join marked it
    // before its Ack). False when it could not be stored.
    [[nodiscard]] bool renew_device_key();
    // Changes the stored state through the vault; false when there is none, or it was not saved.
    [[nodiscard]] bool change_stored_state(const std::function<void(LanState&)>& change);
    // Drops the kept Welcome when it is that attempt's, never a newer attempt's. Lock held.
    void drop_welcome(std::uint64_t attempt);
    // Leaving: one member to tell, and the notice thread that tells it.
    struct LeaveTarget {
        std::string id;
        std::string key;
        std::string address;
        std::uint16_t port = 0;
    };
    void tell_leaving(const LeaveTarget& target, std::int64_t deadline, const std::stop_token& give_up);
    // The member passphrase check worker.
    void check_member_passphrase(const std::string& member, const std::string& salt, const SecretString& passphrase);
    // The planner's expiry of the member passphrase entries; lock held.
    void expire_member_passphrases(std::int64_t now, std::int64_t heard_limit);

    // The planner's mark of a peer: its session ended or never started. Lock held.
    void finish_attempt(const std::string& id, bool notice);
    // The worker of one outgoing session. Without the lock.
    struct PlannedSession {
        std::string id;       // device id text
        std::string key;      // its static public key, from the roster
        std::string address;  // from its last beacon
        std::uint16_t port = 0;
        std::string notice;  // a removal record's text for a removal notice, else empty
    };
    void run_planned_session(const PlannedSession& planned);
    // Gives back one accepted connection's handshake admission. Lock held.
    void release_handshake(const std::string& address);

    // Caller holds the lock.
    void mark_changed();
    void add_log_item(LogItem&& item);
    void record_log_item(LogItem&& item);
    [[nodiscard]] LogItem make_log_item(const std::string& peer, const std::string& event, bool incident) const;
    void write_log();
    void rebuild_log_lists(std::vector<LogItem>&& file_items, std::size_t events_before, std::size_t alerts_before);
    void main_loop();
    // The beacon tags of the installed view for the ten-minute window of the wall-clock time
    // and its neighbours. Lock held.
    void rebuild_epoch_keys(std::uint64_t now_seconds);
    void send_beacons(UdpSocket& socket);
    // Sends one onboarding announcement and refreshes the addresses shown for onboarding.
    void announce(UdpSocket& socket, const std::string& announcement, const std::string& onboarding_id,
                  std::uint16_t port);
    [[nodiscard]] std::int64_t monotonic_now() const;
    [[nodiscard]] std::int64_t wall_now() const;
    void reset_after_stop();
    // This device's key pair and the id it makes. Lock held.
    void take_device_key(tamrel_lan::DeviceKey&& key);

    LanHost* host_;
    LanServiceConfig config_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;

    bool running_ = false;
    bool starting_ = false;
    bool stopping_ = false;
    std::uint64_t stop_generation_ = 0;
    std::thread main_thread_;
    std::thread session_thread_;
    std::thread pairing_thread_;
    std::thread search_thread_;
    std::vector<Worker> workers_;
    std::set<Connection*> live_connections_;
    bool changed_ = false;

    tamrel_lan::Secret private_key_;
    std::string public_key_;
    std::string device_id_;
    std::string own_name_;
    std::int32_t phase_ = kPhaseOff;
    ClusterView cluster_view_;
    std::set<std::string> reported_invalid_records_;
    std::map<std::string, MemberHeard> heard_;
    std::map<std::string, RemovedHeard> removed_heard_;
    tamrel_lan::BeaconReplay beacon_replay_;  // per member and secret
    std::uint64_t other_cluster_datagrams_ = 0;
    std::int64_t other_cluster_reported_at_ = 0;
    std::optional<tamrel_enc::Key> held_passphrase_key_;  // a cluster key received with a Welcome
    // By member id text: each member's entry waits for that member's own session.
    std::map<std::string, MemberPassphraseEntry> member_passphrase_entries_;
    std::map<std::string, std::string> member_passphrase_status_;  // by member id text
    std::map<std::string, std::string> member_passphrase_message_;
    std::uint64_t database_changes_ = 0;
    std::map<std::string, std::string> handshake_times_;
    std::vector<std::string> failed_challenges_;
    std::vector<std::int64_t> failed_challenge_boot_times_;
    bool lockout_ = false;
    std::string lockout_summary_;
    TcpListener session_listener_;
    std::uint32_t handshakes_in_progress_ = 0;
    std::map<std::string, std::uint32_t> handshakes_per_address_;  // by peer IPv4 text
    std::map<std::string, std::uint32_t> member_sessions_;         // responder sessions by member id text
    std::atomic<std::uint16_t> session_port_{0};
    std::vector<std::string> roster_changes_;
    std::string service_text_;
    bool beacon_requested_ = false;

    // Onboarding mode and the offers of joining devices.
    OnboardingState onboarding_state_ = OnboardingState::off;
    std::string onboarding_id_;
    std::int64_t onboarding_deadline_ = 0;
    TcpListener onboarding_listener_;  // used by the pairing thread only while it runs
    std::uint16_t onboarding_bound_port_ = 0;
    std::vector<std::string> onboarding_addresses_;
    std::string onboarding_end_text_;
    std::set<Connection*> pairing_connections_;
    std::uint32_t pairing_connection_count_ = 0;
    std::deque<std::int64_t> attempt_times_;
    std::deque<std::string> attempt_addresses_;
    bool abuse_warning_ = false;
    std::uint32_t refused_count_ = 0;
    std::map<std::string, Offer> offers_;  // by the joiner's public key
    std::uint64_t offer_sequence_ = 0;
    std::map<std::string, Connection*> offer_connections_;
    std::set<std::string> rejected_keys_;
    std::string accepted_key_;
    std::string accepted_address_;
    std::vector<OfferStatus> other_offers_;
    tamrel_lan::Secret pairing_code_;
    std::int32_t pairing_code_tries_ = 0;
    std::uint32_t challenges_in_progress_ = 0;
    std::vector<tamrel_data::DataEntry> pending_records_;  // this device's first records, for commit

    // Searching and joining.
    JoinStatus join_;
    std::map<std::string, HeardListener> found_listeners_;  // by sender address
    std::uint64_t found_sequence_ = 0;
    bool found_overflow_ = false;
    std::int64_t found_overflow_at_ = 0;
    bool found_overflow_logged_ = false;
    JoinerDecision join_decision_ = JoinerDecision::undecided;
    std::optional<SecretString> join_passphrase_;
    std::optional<tamrel_lan::Secret> join_code_;
    bool join_cancelled_ = false;  // the user cancelled the current attempt, which ends as it may
    std::uint64_t join_attempt_ = 0;
    // Set once the current join was given up or the service stops: ends the join thread's online
    // request.
    std::shared_ptr<std::atomic<bool>> join_stop_ = std::make_shared<std::atomic<bool>>(false);
    Connection* join_connection_ = nullptr;
    // What the Welcome of a join carried, until that join is done, and the join's attempt.
    tamrel_lan::Secret welcome_roster_;
    std::optional<tamrel_enc::Key> join_key_;
    std::uint16_t welcome_session_port_ = 0;
    std::uint64_t welcome_attempt_ = 0;

    // The event log pipeline.
    std::deque<LogItem> events_;
    std::deque<LogItem> alerts_;
    std::string alerts_seen_until_;
    std::vector<LogItem> pending_log_;
    std::int64_t last_log_write_ = 0;
    LogCoalescer coalescer_;
    std::uint32_t dropped_items_ = 0;
};

}  // namespace tamrelsafe::lan
