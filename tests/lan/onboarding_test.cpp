// Onboarding mode's limits on loopback: a flood of pairing connections raises the abuse warning
// once and the seventeenth is closed; a joiner's reconnect replaces its offer's connection and
// the 65th key is turned away; after an accepted key and five other offers only the accepted
// joiner's address gets in; a full cluster or a port in use refuses onboarding, and the mode
// ends by itself after ten minutes; failed challenges count over 24 hours across restarts of
// the computer, and with nine of them only one challenge is admitted at a time.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "join_device.hpp"
#include "loopback_senders.hpp"
#include "monotonic_clock.hpp"
#include "protocol/pairing_doubles.hpp"
#include "time_value.hpp"
#include "lan/lan_service.hpp"
#include "lan/pairing_controls.hpp"

namespace tamrelsafe::lan {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::free_onboarding_port;
using testing::free_udp_port;
using testing::JoinDevice;
using testing::LoopbackSocket;
using testing::Member;
using testing::start_onboarding_when_ready;
using testing::TestDevice;
using testing::times_logged;

constexpr std::int64_t kNsPerMs = 1000000;
constexpr std::int64_t kHourMs = 3600000;
constexpr std::int64_t kDayMs = 24 * kHourMs;

// A joiner that is no service: the joiner's side of pairing on a thread of its own, with a user
// who keeps looking at the keys until told to give up.
class ScriptedJoiner {
public:
    explicit ScriptedJoiner(std::string name, tamrel_lan::DeviceKey key = tamrel_lan::new_device_key())
        : control_(board_) {
        identity_.key = std::move(key);
        identity_.device_id = tamrel_lan::device_id(identity_.key.public_key);
        identity_.platform = 1;
        identity_.name = std::move(name);
        control_.decide = [this] { return give_up_ ? JoinerDecision::cancelled : JoinerDecision::undecided; };
    }
    ~ScriptedJoiner() { (void)finish(); }
    ScriptedJoiner(const ScriptedJoiner&) = delete;
    ScriptedJoiner& operator=(const ScriptedJoiner&) = delete;

    // Connects from 127.0.0.<from_host>, so that the listener sees devices at several addresses.
    [[nodiscard]] bool start(const JoinDevice& listener, std::uint8_t from_host = 1) {
        connection_ = connect_from(from_host, listener.config.onboarding_port);
        if (!connection_) {
            return false;
        }
        thread_ = std::thread([this, times = listener.config.pairing] {
            outcome_ = static_cast<int>(pair_as_joiner(*connection_, identity_, control_, times).outcome);
        });
        return true;
    }
    // How the pairing ended, once it did.
    [[nodiscard]] std::optional<JoinOutcome> outcome() const {
        const int outcome = outcome_;
        return outcome < 0 ? std::nullopt : std::optional<JoinOutcome>(static_cast<JoinOutcome>(outcome));
    }
    // The user gives up, when the pairing still waits for them; how it ended.
    std::optional<JoinOutcome> finish() {
        give_up_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return outcome();
    }
    [[nodiscard]] const tamrel_lan::DeviceKey& key() const { return identity_.key; }

private:
    static std::unique_ptr<TcpConnection> connect_from(std::uint8_t host, std::uint16_t port) {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl((127U << 24) | host);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (socket < 0 || ::bind(socket, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 ||
            ::connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
            ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK) != 0) {
            if (socket >= 0) {
                ::close(socket);
            }
            return nullptr;
        }
        return std::make_unique<TcpConnection>(socket, "127.0.0.1:" + std::to_string(port), "127.0.0.1");
    }

    JoinerIdentity identity_;
    test_support::CodeBoard board_;
    test_support::FakeJoinerControl control_;
    std::atomic<bool> give_up_{false};
    std::atomic<int> outcome_{-1};
    std::unique_ptr<TcpConnection> connection_;
    std::thread thread_;
};

// A listener with a database whose service runs, in onboarding mode or not.
struct Listener : JoinDevice {
    explicit Listener(const std::function<void(LanServiceConfig&)>& configure = {})
        : JoinDevice("A", true, free_onboarding_port()) {
        if (configure) {
            configure(config);
        }
        create();
        EXPECT_TRUE(service->start());
    }
};

// The events of that name after the held ones were released.
std::vector<LogItem> logged(LanService& service, const std::string& event) {
    service.flush_log();
    std::vector<LogItem> items;
    for (const LogItem& item : service.view().events) {
        if (item.event == event) {
            items.push_back(item);
        }
    }
    return items;
}

std::uint64_t all_logged(LanService& service) {
    service.flush_log();
    std::uint64_t times = 0;
    for (const LogItem& item : service.view().events) {
        times += item.count;
    }
    return times;
}

TEST(Onboarding, AFloodOfConnectionsWarnsOnceAndTheSeventeenthIsClosed) {
    Listener a;
    ASSERT_TRUE(start_onboarding_when_ready(a));
    std::vector<std::unique_ptr<LoopbackSocket>> flood;
    const auto connect_from = [&](std::uint8_t host) {
        flood.push_back(std::make_unique<LoopbackSocket>(SOCK_STREAM, host));
        ASSERT_TRUE(flood.back()->connect_to(a.config.onboarding_port));
        const auto attempts = static_cast<std::int32_t>(flood.size());
        ASSERT_TRUE(eventually([&] { return a.view().attempt_count == attempts; }));
    };
    for (std::uint8_t host = 1; host <= 10; ++host) {
        connect_from(host);
    }
    EXPECT_TRUE(a.view().abuse_warning);
    std::vector<LogItem> warnings = logged(*a.service, "pairing_abusive_network");
    ASSERT_EQ(warnings.size(), 1U);
    // Addresses in byte order, eight of them named.
    EXPECT_EQ(warnings.front().peer,
              "10 attempts from 127.0.0.1, 127.0.0.10, 127.0.0.2, 127.0.0.3, 127.0.0.4, 127.0.0.5, 127.0.0.6, "
              "127.0.0.7 and 2 more");
    EXPECT_TRUE(warnings.front().incident);

    // Sixteen connections are served (each waits for its joiner's first message); the
    // seventeenth is closed at once, without an event.
    for (int more = 0; more < 7; ++more) {
        connect_from(1);
    }
    EXPECT_TRUE(flood.back()->closed_by_peer(2000));
    EXPECT_FALSE(flood[15]->closed_by_peer(200));
    EXPECT_EQ(times_logged(*a.service, "pairing_abusive_network"), 1U);
    EXPECT_EQ(a.view().refused_count, 0);

    // Once the flood is gone a joiner gets in; taking its key under the warning is an incident.
    flood.clear();
    ScriptedJoiner joiner("J");
    ASSERT_TRUE(joiner.start(a));
    ASSERT_TRUE(eventually([&] { return a.view().offers.size() == 1; }));
    a.service->decide_offer(a.view().offers.front().id, true);
    warnings = logged(*a.service, "pairing_key_accepted_despite_warning");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_TRUE(warnings.front().incident);
    EXPECT_TRUE(logged(*a.service, "pairing_key_accepted").empty());
    a.service->clear_abuse_warning();
    EXPECT_FALSE(a.view().abuse_warning);
    EXPECT_EQ(a.view().attempt_count, 0);
}

TEST(Onboarding, PeersOffTheLocalNetworksAreRefusedAndCountTowardsTheWarning) {
    Listener a([](LanServiceConfig& config) { config.allow_loopback = false; });
    ASSERT_TRUE(start_onboarding_when_ready(a));
    for (int attempt = 0; attempt < 10; ++attempt) {
        LoopbackSocket peer(SOCK_STREAM, 1);
        ASSERT_TRUE(peer.connect_to(a.config.onboarding_port));
        EXPECT_TRUE(peer.closed_by_peer(2000)) << attempt;
    }
    ASSERT_TRUE(eventually([&] { return a.view().attempt_count == 10; }));
    EXPECT_EQ(times_logged(*a.service, "bad_source_address"), 10U);
    const std::vector<LogItem> warnings = logged(*a.service, "pairing_abusive_network");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings.front().peer, "10 attempts from 127.0.0.1");
}

TEST(Onboarding, AReconnectReplacesItsOffersConnectionAndThe65thKeyIsTurnedAway) {
    Listener a;
    ASSERT_TRUE(start_onboarding_when_ready(a));
    const auto offers = [&] { return a.view().offers; };

    ScriptedJoiner first("J0");
    ASSERT_TRUE(first.start(a));
    ASSERT_TRUE(eventually([&] { return offers().size() == 1; }));
    const OfferStatus offered = offers().front();
    // The same key again while the first still waits: its connection is closed, and the offer
    // stays one entry with its time and place.
    ScriptedJoiner again("J0 again", first.key());
    ASSERT_TRUE(again.start(a));
    ASSERT_TRUE(eventually([&] { return first.outcome().has_value(); }));
    EXPECT_EQ(*first.outcome(), JoinOutcome::closed);
    EXPECT_EQ(times_logged(*a.service, "pairing_connection_replaced"), 1U);
    ASSERT_EQ(offers().size(), 1U);
    EXPECT_EQ(offers().front().offered_at, offered.offered_at);
    EXPECT_EQ(offers().front().name, "J0 again");
    EXPECT_FALSE(offers().front().gone);
    EXPECT_EQ(again.finish(), JoinOutcome::cancelled);

    // 63 more keys, one after the other; each offer stays listed after its joiner gave up.
    for (std::size_t count = 2; count <= 64; ++count) {
        ScriptedJoiner joiner("J" + std::to_string(count));
        ASSERT_TRUE(joiner.start(a));
        ASSERT_TRUE(eventually([&] { return offers().size() == count; })) << count;
    }
    ASSERT_TRUE(eventually([&] {
        const std::vector<OfferStatus> listed = offers();
        return std::all_of(listed.begin(), listed.end(), [](const OfferStatus& offer) { return offer.gone; });
    }));
    const std::uint64_t before = all_logged(*a.service);

    ScriptedJoiner last("J65");
    ASSERT_TRUE(last.start(a));
    ASSERT_TRUE(eventually([&] { return a.view().refused_count == 1; }));
    ASSERT_TRUE(eventually([&] { return last.outcome().has_value(); }));
    EXPECT_EQ(*last.outcome(), JoinOutcome::closed);
    EXPECT_EQ(offers().size(), 64U);
    EXPECT_EQ(all_logged(*a.service), before);
    EXPECT_EQ(times_logged(*a.service, "pairing_offer"), 64U);
}

// Once the user accepted a key and five other devices offered theirs, only connections from the
// accepted joiner's address are served: a reconnect of that joiner, or another device behind the
// same address. The rest are closed before they are read, counted and not logged.
TEST(Onboarding, AfterAnAcceptedKeyAndFiveOtherOffersOnlyTheAcceptedAddressGetsIn) {
    // Times long enough that the accepted joiner's first pairing is still open at its reconnect.
    Listener a([](LanServiceConfig& config) { config.pairing = PairingTimes{30000, 30000, 10}; });
    ASSERT_TRUE(start_onboarding_when_ready(a));
    ScriptedJoiner accepted("J");
    ASSERT_TRUE(accepted.start(a, 1));
    ASSERT_TRUE(eventually([&] { return a.view().offers.size() == 1; }));
    a.service->decide_offer(a.view().offers.front().id, true);
    ASSERT_EQ(a.view().onboarding_state, OnboardingState::key_accepted);

    // Each other device offers from an address of its own and is told no; with four of them
    // listed, a fifth address is still served (it waits for its joiner's first message).
    const auto other_offers = [&] { return a.view().other_offers.size(); };
    std::vector<std::unique_ptr<ScriptedJoiner>> others;
    const auto offer_from = [&](std::uint8_t host) {
        others.push_back(std::make_unique<ScriptedJoiner>("O" + std::to_string(host)));
        ASSERT_TRUE(others.back()->start(a, host));
        ASSERT_TRUE(eventually([&] { return other_offers() == others.size(); })) << static_cast<int>(host);
    };
    for (std::uint8_t host = 2; host <= 5; ++host) {
        offer_from(host);
    }
    {
        LoopbackSocket fifth(SOCK_STREAM, 20);
        ASSERT_TRUE(fifth.connect_to(a.config.onboarding_port));
        EXPECT_FALSE(fifth.closed_by_peer(300)) << "served with four other offers";
    }
    offer_from(6);
    EXPECT_EQ(a.view().refused_count, 0);
    EXPECT_EQ(times_logged(*a.service, "pairing_other_offer"), 5U);
    const std::uint64_t before = all_logged(*a.service);

    // Any other address: a bare connection and a device with a key of its own.
    LoopbackSocket bare(SOCK_STREAM, 20);
    ASSERT_TRUE(bare.connect_to(a.config.onboarding_port));
    EXPECT_TRUE(bare.closed_by_peer(2000));
    ScriptedJoiner late("Late");
    ASSERT_TRUE(late.start(a, 21));
    ASSERT_TRUE(eventually([&] { return late.outcome().has_value(); }));
    EXPECT_EQ(*late.outcome(), JoinOutcome::closed);
    EXPECT_EQ(a.view().refused_count, 2);
    EXPECT_EQ(other_offers(), 5U);
    EXPECT_EQ(all_logged(*a.service), before);

    // The accepted joiner reconnects: its new connection carries the offer, the old one is closed.
    ScriptedJoiner reconnected("J", accepted.key());
    ASSERT_TRUE(reconnected.start(a, 1));
    ASSERT_TRUE(eventually([&] { return accepted.outcome().has_value(); }));
    EXPECT_EQ(*accepted.outcome(), JoinOutcome::closed);
    EXPECT_EQ(times_logged(*a.service, "pairing_connection_replaced"), 1U);
    // Another device at the accepted joiner's address is served as far as its offer.
    ScriptedJoiner beside("Beside");
    ASSERT_TRUE(beside.start(a, 1));
    ASSERT_TRUE(eventually([&] { return other_offers() == 6U; }));
    EXPECT_EQ(a.view().refused_count, 2);
}

TEST(Onboarding, AFullClusterOrAPortInUseRefusesToStart) {
    struct Case {
        const char* what;
        std::size_t devices;
        bool port_taken;
        const char* text;  // null: onboarding starts
    };
    const Case cases[] = {
        {"32 devices", 32, false,
         "This database has 32 devices, the most local network sync takes. Remove one before adding another."},
        {"31 devices", 31, false, nullptr},
        {"the port held by another program", 2, true,
         "Could not open the port for onboarding, another TamrelSafe may be in onboarding mode."},
    };
    for (const Case& refusal : cases) {
        SCOPED_TRACE(refusal.what);
        std::vector<std::unique_ptr<TestDevice>> devices;
        std::vector<const TestDevice*> roster;
        for (std::size_t index = 0; index < refusal.devices; ++index) {
            devices.push_back(std::make_unique<TestDevice>(std::string("D").append(std::to_string(index))));
            roster.push_back(devices.back().get());
        }
        Member member(*roster.front(),
                      testing::roster_entries(
                          roster, tamrel_lan::SecretRecord::generate(1, roster.front()->id, time_point_now())),
                      free_udp_port());
        member.config.onboarding_port = free_onboarding_port();
        TcpListener other_program;
        if (refusal.port_taken) {
            ASSERT_TRUE(other_program.open(member.config.onboarding_port));
        }
        member.start();
        member.service->start_onboarding();
        const LanService::View view = member.service->view();
        if (refusal.text == nullptr) {
            EXPECT_EQ(view.onboarding_state, OnboardingState::on);
            EXPECT_TRUE(view.service_text.empty());
        } else {
            EXPECT_EQ(view.onboarding_state, OnboardingState::off);
            EXPECT_EQ(view.service_text, refusal.text);
            EXPECT_EQ(times_logged(*member.service, "onboarding_started"), 0U);
        }
    }
}

TEST(Onboarding, EndsAfterTenMinutesAndClosesTheWaitingJoinersConnection) {
    std::atomic<std::int64_t> skipped{0};
    Listener a([&](LanServiceConfig& config) {
        config.monotonic_clock = [&skipped] { return monotonic_now_ns() + skipped.load(); };
    });
    ASSERT_TRUE(start_onboarding_when_ready(a));
    const std::string label = a.view().onboarding_label;
    ScriptedJoiner joiner("J");
    ASSERT_TRUE(joiner.start(a));
    ASSERT_TRUE(eventually([&] { return a.view().offers.size() == 1; }));

    skipped = 9 * 60000 * kNsPerMs;
    std::this_thread::sleep_for(300ms);  // several passes of the main loop
    EXPECT_EQ(a.view().onboarding_state, OnboardingState::on);
    EXPECT_LE(a.view().onboarding_seconds_left, 60);
    EXPECT_FALSE(joiner.outcome().has_value());

    skipped = 10 * 60000 * kNsPerMs;
    ASSERT_TRUE(eventually([&] { return a.view().onboarding_state == OnboardingState::off; }));
    EXPECT_EQ(a.view().onboarding_end_text, "Onboarding mode ended after 10 minutes.");
    EXPECT_EQ(times_logged(*a.service, "onboarding_ended"), 1U);
    ASSERT_TRUE(eventually([&] { return joiner.outcome().has_value(); }));
    EXPECT_EQ(*joiner.outcome(), JoinOutcome::closed);

    // A new period: another onboarding id and the whole ten minutes.
    ASSERT_TRUE(start_onboarding_when_ready(a));
    EXPECT_NE(a.view().onboarding_label, label);
    EXPECT_GT(a.view().onboarding_seconds_left, 590);
}

// A connection that carries nothing: the controls below are driven directly.
class NoConnection final : public Connection {
public:
    std::optional<std::string> read(std::size_t /*n*/, std::int64_t /*deadline*/) override { return std::nullopt; }
    bool write(std::string_view /*bytes*/, std::int64_t /*deadline*/) override { return false; }
    bool has_data() override { return false; }
    bool peer_gone() override { return false; }
    void close() override {}
    std::string address() const override { return "127.0.0.1:40000"; }
};

PeerDevice mallory() {
    PeerDevice peer;
    peer.key = tamrel_lan::new_device_key().public_key;
    peer.id = tamrel_lan::device_id(peer.key);
    peer.name = "Mallory";
    peer.platform = 1;
    peer.address = "127.0.0.1:40000";
    return peer;
}

// Stores this device's state with the failures, before the service reads it at start.
bool store_failures(JoinDevice& device, const std::vector<std::string>& texts, const std::vector<std::int64_t>& boots) {
    bool saved = false;
    return device.host.with_vault([&](Vault& vault) {
        LanState state;
        state.device_key = tamrel_lan::new_device_key();
        state.enabled = true;
        state.failed_challenges = texts;
        state.failed_challenge_boot_times = boots;
        saved = vault.save_lan_state(state);
    }) && saved;
}

TEST(FailedChallenges, NineFailuresAdmitOneChallengeAtATimeAndTheTenthLocksOut) {
    JoinDevice a("A", true, free_onboarding_port());
    const std::int64_t hour_ago_ms = monotonic_now_ns() / kNsPerMs - kHourMs;
    ASSERT_TRUE(store_failures(a,
                               std::vector<std::string>(9, time_point_to_text(time_point_now() - kHourMs * kNsPerMs)),
                               std::vector<std::int64_t>(9, hour_ago_ms)));
    a.create();
    ASSERT_TRUE(a.service->start());
    ASSERT_TRUE(start_onboarding_when_ready(a));

    NoConnection connection;
    ServiceListenerControl control(*a.service, connection);
    const PeerDevice peer = mallory();
    EXPECT_TRUE(control.begin_challenge(peer));
    EXPECT_FALSE(control.begin_challenge(peer));  // a second one while the first is open
    control.end_challenge();
    EXPECT_TRUE(control.begin_challenge(peer));

    // The tenth: the summary names the kind of this last failure only.
    EXPECT_TRUE(control.record_failed_challenge(peer, ChallengeKind::passphrase));
    const LanService::View view = a.view();
    EXPECT_TRUE(view.lockout);
    EXPECT_EQ(view.lockout_summary, "10 wrong passphrases in 24 hours, the last from \"Mallory\" at 127.0.0.1:40000.");
    EXPECT_EQ(view.onboarding_state, OnboardingState::off);
    EXPECT_EQ(a.host.lock_requests.load(), 1);
    EXPECT_FALSE(control.begin_challenge(peer));
}

TEST(FailedChallenges, StoredFailuresCountForADayOnTheClockOfTheirBoot) {
    struct Case {
        const char* what;
        std::int64_t uptime_ms;                  // the monotonic clock now
        std::vector<std::int64_t> text_ages_ms;  // each failure's time text is now less this
        std::vector<std::int64_t> boot_times_ms;
        std::vector<std::size_t> kept;  // failures that still count
    };
    const Case cases[] = {
        {"this boot: the last millisecond of the day counts, the day's end does not",
         2 * kDayMs,
         {kDayMs - 1, kDayMs},
         {kDayMs + 1, kDayMs},
         {0}},
        {"this boot after the wall clock moved: the monotonic clock decides",
         2 * kDayMs,
         {30 * kHourMs, kHourMs},
         {2 * kDayMs - kHourMs, 2 * kDayMs - 30 * kHourMs},
         {0}},
        {"an earlier boot that ran longer than this one: the time text decides",
         kHourMs,
         {2 * kHourMs, 25 * kHourMs},
         {30 * kHourMs, 40 * kHourMs},
         {0}},
        {"an earlier boot whose monotonic time lies below now: the time text decides",
         10 * kHourMs,
         {30 * kHourMs, 11 * kHourMs},
         {5000, 9 * kHourMs},
         {1}},
        {"boot times not recorded", 10 * kHourMs, {23 * kHourMs, 25 * kHourMs}, {0, 0}, {0}},
        {"fewer boot times than failures: all count as not recorded",
         2 * kDayMs,
         {25 * kHourMs, kHourMs, 2 * kHourMs},
         {2 * kDayMs - 1000, 2 * kDayMs - 100},
         {1, 2}},
    };
    const TimePoint now = time_point_now();
    for (const Case& stored : cases) {
        SCOPED_TRACE(stored.what);
        JoinDevice a("A", true, free_onboarding_port());
        a.config.wall_clock = [now] { return now; };
        a.config.monotonic_clock = [&stored] { return stored.uptime_ms * kNsPerMs; };
        std::vector<std::string> texts;
        for (const std::int64_t age : stored.text_ages_ms) {
            texts.push_back(time_point_to_text(now - age * kNsPerMs));
        }
        ASSERT_TRUE(store_failures(a, texts, stored.boot_times_ms));
        a.create();
        ASSERT_TRUE(a.service->start());

        // One more failure prunes the stored ones and writes what is left, itself last.
        NoConnection connection;
        ServiceListenerControl control(*a.service, connection);
        EXPECT_FALSE(control.record_failed_challenge(mallory(), ChallengeKind::code));
        const bool recorded = stored.boot_times_ms.size() == stored.text_ages_ms.size();
        std::vector<std::string> expected_texts;
        std::vector<std::int64_t> expected_boots;
        for (const std::size_t index : stored.kept) {
            expected_texts.push_back(texts[index]);
            expected_boots.push_back(recorded ? stored.boot_times_ms[index] : 0);
        }
        expected_texts.push_back(time_point_to_text(now));
        expected_boots.push_back(stored.uptime_ms);
        std::optional<LanState> state;
        ASSERT_TRUE(a.host.with_vault([&](Vault& vault) { state = vault.lan_state(); }));
        ASSERT_TRUE(state);
        EXPECT_EQ(state->failed_challenges, expected_texts);
        EXPECT_EQ(state->failed_challenge_boot_times, expected_boots);
        a.service->stop();
    }
}

}  // namespace
}  // namespace tamrelsafe::lan
