// One member of a test cluster on loopback: its own headless host and database holding the
// cluster's records, its own discovery port, short intervals; and the event counts that the
// service tests look at.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster_seed.hpp"
#include "lan/lan_service.hpp"

namespace tamrelsafe::lan::testing {

// A UDP port that no other socket holds, for a service to bind. A socket of the test's own keeps
// it bound: given up at once, the port could go to another socket (of this program or of another
// test program beside it) before the service binds it, and the service would then fail to bind or
// lose the port's datagrams to that socket. That socket, bound to a port the system chose, allows
// reuse from then on (as the service's own sockets on such ports never do), so the service binds
// the port beside it and, bound later, receives what is sent there. The latest kKeptPorts stay.
inline std::uint16_t free_udp_port() {
    constexpr std::size_t kKeptPorts = 256;
    static std::mutex mutex;
    static std::deque<int> kept;
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    const int one = 1;
    const bool bound = probe >= 0 && ::bind(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                       setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                       getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    EXPECT_TRUE(bound);
    const std::lock_guard lock(mutex);
    kept.push_back(probe);
    if (kept.size() > kKeptPorts) {
        ::close(kept.front());
        kept.pop_front();
    }
    return bound ? ntohs(address.sin_port) : 0;
}

// Events of that name in the service's list, only those of that peer when one is given.
inline std::size_t count_events(const LanService& service, const std::string& event, const std::string& peer = "") {
    const LanService::View view = service.view();
    return static_cast<std::size_t>(std::count_if(view.events.begin(), view.events.end(), [&](const LogItem& item) {
        return item.event == event && (peer.empty() || item.peer == peer);
    }));
}

// How often the event was recorded, the repeats that the log coalescing folded in included.
inline std::uint64_t times_logged(LanService& service, const std::string& event) {
    service.flush_log();
    std::uint64_t times = 0;
    for (const LogItem& item : service.view().events) {
        times += item.event == event ? item.count : 0;
    }
    return times;
}

struct Member {
    HeadlessHost host;
    LanServiceConfig config;
    std::unique_ptr<LanService> service;

    Member(const TestDevice& self, const std::vector<tamrel_data::DataEntry>& roster, std::uint16_t port,
           HeadlessHost::Options host_options = {})
        : host(std::move(host_options)) {
        EXPECT_TRUE(store(host, roster));
        EXPECT_TRUE(seed_state(host, self));
        config.device_name = self.name;
        config.allow_loopback = true;
        config.discovery_port = port;
        config.beacon_interval_ms = 200;
    }
    void start() {
        service = std::make_unique<LanService>(&host, config);
        ASSERT_TRUE(service->start());
        ASSERT_EQ(service->view().phase, LanService::kPhaseMember);
    }
};

}  // namespace tamrelsafe::lan::testing
