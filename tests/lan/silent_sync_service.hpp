// A sync service on loopback that takes a request and never answers it: what the online request
// of a join waits for while a lock, a stop or a cancel must not.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "monotonic_clock.hpp"
#include "lan/protocol/connection.hpp"

namespace tamrelsafe::lan::testing {

struct SilentSyncService {
    TcpListener listener;
    std::atomic<bool> asked{false};  // a request arrived
    std::atomic<bool> done{false};
    std::thread thread;

    SilentSyncService() {
        EXPECT_TRUE(listener.open(0));
        thread = std::thread([this] {
            std::unique_ptr<TcpConnection> request;
            while (!done && !request) {
                request = listener.accept(50, Loopback::allowed, nullptr, nullptr);
            }
            while (!done) {
                if (request && !asked && request->read(1, monotonic_now_ns() + 50'000'000)) {
                    asked = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~SilentSyncService() {
        done = true;
        thread.join();
    }
    SilentSyncService(const SilentSyncService&) = delete;
    SilentSyncService& operator=(const SilentSyncService&) = delete;

    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(listener.port()); }
};

}  // namespace tamrelsafe::lan::testing
