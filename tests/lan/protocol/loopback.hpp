// Test helpers: deadlines and two connected ends of a TCP connection on loopback.
#pragma once

#include "lan/protocol/connection.hpp"
#include "monotonic_clock.hpp"

#include <gtest/gtest.h>
#include <memory>

namespace tamrelsafe::lan::test_support {

// Nanoseconds in one millisecond, because every deadline in these tests is an absolute reading of
// monotonic_now_ns.
constexpr std::int64_t kMillisecond = 1'000'000;

// Absolute deadline that many milliseconds from now: in_ms(2000) is the current monotonic reading
// plus 2 000 000 000 ns.
inline std::int64_t in_ms(std::int64_t milliseconds) { return monotonic_now_ns() + milliseconds * kMillisecond; }

struct LoopbackPair {
    TcpListener listener;
    std::unique_ptr<TcpConnection> client;
    std::unique_ptr<TcpConnection> server;

    // Port 0 lets the system pick a free port, which port() reads back. connect_tcp takes an
    // absolute deadline, while accept is given a plain 2000. Failures are EXPECTs, not ASSERTs, so
    // the constructor always finishes and callers must test connected() before using either end.
    LoopbackPair() {
        EXPECT_TRUE(listener.open(0));
        client = connect_tcp("127.0.0.1", listener.port(), in_ms(2000), Loopback::allowed, {});
        EXPECT_NE(client, nullptr);
        server = listener.accept(2000, Loopback::allowed, nullptr, nullptr);
        EXPECT_NE(server, nullptr);
    }
    [[nodiscard]] bool connected() const { return client && server; }
};

}  // namespace tamrelsafe::lan::test_support
