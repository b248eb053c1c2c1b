// Network namespaces for the tests that run the service with the program's own ports and
// broadcasts: each host namespace has one address on a veth pair whose other end is a port of
// a bridge in a namespace of its own, a default route (so broadcasts to 255.255.255.255 leave)
// and loopback up. Nothing reaches the test machine's own network. Needs root; removed at the end.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace tamrelsafe::lan::testing {

inline bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class BridgedHosts {
public:
    static constexpr std::size_t kHosts = 3;

    BridgedHosts() : suffix_(std::to_string(::getpid())), bridge_("tamrel-lanbr-" + suffix_) {
        ready_ = ::geteuid() == 0 && run_quietly("ip netns add " + bridge_) &&
                 run_quietly("ip -n " + bridge_ + " link add br0 type bridge") &&
                 run_quietly("ip -n " + bridge_ + " link set br0 up");
        for (std::size_t index = 0; ready_ && index < kHosts; ++index) {
            const std::string number = std::to_string(index + 1);
            hosts_[index] = "tamrel-lanhost" + number + "-" + suffix_;
            const std::string in = "ip -n " + hosts_[index] + " ";
            const std::string port = "tlbp" + number + "-" + suffix_.substr(0, 6);
            ready_ = run_quietly("ip netns add " + hosts_[index]) &&
                     run_quietly("ip link add " + device(index) + " netns " + hosts_[index] + " type veth peer name " +
                                 port + " netns " + bridge_) &&
                     run_quietly("ip -n " + bridge_ + " link set " + port + " master br0 up") &&
                     run_quietly(in + "addr add " + address(index) + "/24 dev " + device(index)) &&
                     run_quietly(in + "link set " + device(index) + " up") && run_quietly(in + "link set lo up") &&
                     run_quietly(in + "route add default dev " + device(index));
        }
    }
    ~BridgedHosts() {
        for (const std::string& host : hosts_) {
            if (!host.empty()) {
                run_quietly("ip netns del " + host);
            }
        }
        run_quietly("ip netns del " + bridge_);
    }
    [[nodiscard]] bool ready() const { return ready_; }
    // The host's namespace, as `ip netns exec` names it, and its address.
    [[nodiscard]] const std::string& name(std::size_t index) const { return hosts_[index]; }
    [[nodiscard]] static std::string address(std::size_t index) { return "10.231.9." + std::to_string(index + 1); }

    // Runs the work on a thread that lives in the host's namespace; threads it starts live there too.
    void in_host(std::size_t index, const std::function<void()>& work) const {
        std::thread thread([&] {
            const int handle = ::open(("/var/run/netns/" + hosts_[index]).c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = handle >= 0 && ::setns(handle, CLONE_NEWNET) == 0;
            if (handle >= 0) {
                ::close(handle);
            }
            ASSERT_TRUE(entered) << hosts_[index];
            work();
        });
        thread.join();
    }
    // Bytes the hosts have sent, all three together, from the interfaces' counters.
    [[nodiscard]] std::uint64_t bytes_sent() const {
        std::uint64_t bytes = 0;
        for (std::size_t index = 0; index < kHosts; ++index) {
            const std::string command = "ip -n " + hosts_[index] + " -s -j link show dev " + device(index);
            FILE* pipe = ::popen(command.c_str(), "r");
            if (pipe == nullptr) {
                continue;
            }
            std::string text;
            char buffer[4096];
            for (std::size_t read = 0; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
                text.append(buffer, read);
            }
            (void)::pclose(pipe);
            const std::string counter = "\"tx\":{\"bytes\":";
            if (const std::size_t tx = text.find(counter); tx != std::string::npos) {
                bytes += std::strtoull(text.c_str() + tx + counter.size(), nullptr, 10);
            }
        }
        return bytes;
    }

private:
    [[nodiscard]] std::string device(std::size_t index) const {
        return "tlbh" + std::to_string(index + 1) + "-" + suffix_.substr(0, 6);
    }

    std::string suffix_;
    std::string bridge_;
    std::array<std::string, kHosts> hosts_;
    bool ready_ = false;
};

}  // namespace tamrelsafe::lan::testing
