// Devices for the onboarding and joining tests: each with its own headless host (with or
// without a database), short pairing times, one onboarding port shared by all (the listener's
// TCP port and the searcher's UDP port), and a scripted user on each side of a pairing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base64.hpp"
#include "headless_host.hpp"
#include "service_member.hpp"

namespace tamrelsafe::lan::testing {

// The passphrase of every test database (host_key derives from it).
inline constexpr const char* kHostPassphrase = "lan service host";

// A passphrase that holds the marker of the freed-block search, and the key of a database under it.
inline constexpr const char* kMarkedPassphrase = "S3cr3t! passphrase of a listener's database";
inline const tamrel_enc::Key& marked_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive(kMarkedPassphrase, std::string(16, '\x2d'));
    return key;
}

// A cluster secret whose text form (base64, as a Welcome's roster, the cluster records and the
// state file write it) holds the marker of the freed-block search.
inline tamrel_lan::Secret marked_cluster_secret() {
    std::string text;
    text.reserve(44);  // one buffer, wiped below
    text.append("S3cr3t").append(37, 'A').append("=");
    std::optional<std::string> bytes = tamrel_base_64::decode_canonical(text, tamrel_base_64::Variant::standard);
    wipe(text);
    EXPECT_TRUE(bytes.has_value());
    tamrel_lan::Secret secret(bytes.value_or(std::string()));
    if (bytes) wipe(*bytes);
    return secret;
}

struct JoinDevice {
    HeadlessHost host;
    LanServiceConfig config;
    std::unique_ptr<LanService> service;

    // A database under `key` when one is given, else under host_key().
    JoinDevice(const std::string& name, bool with_database, std::uint16_t onboarding_port,
               const tamrel_enc::Key* key = nullptr)
        : host(HeadlessHost::Options{.folder_name = name, .no_database = !with_database, .key = key}) {
        config.device_name = name;
        config.allow_loopback = true;
        config.discovery_port = free_udp_port();
        config.onboarding_port = onboarding_port;
        config.announcement_targets = {{"127.0.0.1", onboarding_port}};
        config.announcement_interval_ms = 100;
        config.beacon_interval_ms = 200;
        config.session_gap_ms = 500;
        config.retry_gap_ms = 200;
        config.receive_retry_ms = 100;
        config.connect_ms = 2000;
        config.leave_ms = 2000;
        config.pairing = PairingTimes{5000, 10000, 10};
    }
    void create() { service = std::make_unique<LanService>(&host, config); }
    LanService::View view() const { return service->view(); }
    // The others' discovery ports as beacon targets.
    void hear(const std::vector<const JoinDevice*>& others) {
        for (const JoinDevice* other : others) {
            config.beacon_targets.push_back({"127.0.0.1", other->config.discovery_port});
        }
    }
};

inline bool join_state_is(const JoinDevice& device, JoinState state,
                          std::chrono::milliseconds within = std::chrono::milliseconds(20000)) {
    return eventually([&] { return device.view().join.state == state; }, within);
}

// A port free for UDP and for a TCP listener alike, as the onboarding port is both: a port the
// system gave out for UDP may be in use by some TCP connection of another test.
inline std::uint16_t free_onboarding_port() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::uint16_t port = free_udp_port();
        TcpListener probe;
        if (probe.open(port)) {
            return port;
        }
    }
    ADD_FAILURE() << "no port is free for both UDP and TCP";
    return 0;
}

// Three devices on one onboarding port: A with a database, B and C without; all start
// stopped.
struct Trio {
    std::uint16_t port = free_onboarding_port();
    JoinDevice a{"A", true, port};
    JoinDevice b{"B", false, port};
    JoinDevice c{"C", false, port};

    Trio() {
        a.hear({&b, &c});
        b.hear({&a, &c});
        c.hear({&a, &b});
        for (JoinDevice* device : {&a, &b, &c}) {
            device->create();
        }
    }
};

// The listener's user: takes the one offer shown, once it is there.
inline OfferStatus accept_offer(JoinDevice& listener) {
    EXPECT_TRUE(eventually([&] { return listener.view().offers.size() == 1; }));
    const std::vector<OfferStatus> offers = listener.view().offers;
    if (offers.empty()) {
        return {};
    }
    listener.service->decide_offer(offers.front().id, true);
    return offers.front();
}

// The joiner's user up to the passphrase: the keys shown match.
inline void confirm_listener(JoinDevice& joiner) {
    ASSERT_TRUE(join_state_is(joiner, JoinState::listener_shown));
    joiner.service->decide_listener(JoinerDecision::keys_match);
}

// Onboarding on at the listener, once the service has reached its enabled or member phase after
// start() and the port is free (the last period's loop lets go of it within one accept wait).
inline bool start_onboarding_when_ready(JoinDevice& listener) {
    return eventually([&] {
        listener.service->start_onboarding();
        return listener.view().onboarding_state == OnboardingState::on;
    });
}

// Onboarding on at the listener, and a fresh joiner connected to it by address; returns once the
// listener was shown.
inline void start_pairing(JoinDevice& listener, JoinDevice& joiner) {
    ASSERT_TRUE(start_onboarding_when_ready(listener));
    ASSERT_TRUE(joiner.service->prepare_to_join());
    joiner.service->search_listeners();
    joiner.service->join_address("127.0.0.1");
    ASSERT_TRUE(join_state_is(joiner, JoinState::listener_shown));
}

// The code the listener shows, as the joiner's user reads it.
inline std::string shown_code(const JoinDevice& listener) {
    std::string code;
    EXPECT_TRUE(eventually([&] {
        code = listener.view().pairing_code.view();
        return !code.empty();
    }));
    return code;
}

// The joiner's user from the key comparison on: the keys match, then the database's passphrase
// and the code the listener shows, each once asked for.
inline void answer_listener(const JoinDevice& listener, JoinDevice& joiner) {
    confirm_listener(joiner);
    ASSERT_TRUE(join_state_is(joiner, JoinState::waiting_for_passphrase));
    joiner.service->give_join_passphrase(SecretString(kHostPassphrase));
    ASSERT_TRUE(join_state_is(joiner, JoinState::waiting_for_code));
    joiner.service->give_join_code(shown_code(listener));
}

// A joiner that has paired before (its join failed, or its cluster is gone) joins by address
// again, both users answering as before, with onboarding on at the listener; returns once joined.
inline void join_again(JoinDevice& listener, JoinDevice& joiner) {
    joiner.service->search_listeners();
    joiner.service->join_address("127.0.0.1");
    accept_offer(listener);
    answer_listener(listener, joiner);
    ASSERT_TRUE(join_state_is(joiner, JoinState::joined)) << joiner.view().join.failure_text;
}

}  // namespace tamrelsafe::lan::testing
