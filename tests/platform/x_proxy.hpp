// Test support: a relay between X clients and a server, on a display of its own, that hands what
// the two sides write on as a slow or stopping link would.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamrelsafe::testing {

// Stands between X clients and the server, on a display of its own, and relays what each side
// writes. It can pass each longer write of the server on in two parts, its first 40 bytes and a
// moment later the rest, as a loaded machine can at any time; and it can hold the clients'
// requests from the first of one kind on, as a server that stopped just before it would.
class XProxy {
public:
    enum class Replies { whole, split };

    explicit XProxy(const std::string& server_display, Replies replies = Replies::whole)
        : server_path_("/tmp/.X11-unix/X" + server_display.substr(1)), split_(replies == Replies::split) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        for (int number = 700; number < 1000 && display_.empty(); ++number) {
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
            const sockaddr_un address = address_of(path);
            if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                path_ = path;
                display_ = std::string(":").append(std::to_string(number));
            }
        }
        if (display_.empty() || listen(listener_, 4) != 0) throw std::runtime_error("no display for the proxy");
        accepting_ = std::thread([this] { accept_connections(); });
    }
    ~XProxy() {
        {
            const std::lock_guard lock(mutex_);
            held_opcode_.reset();
        }
        released_.notify_all();
        shutdown(listener_, SHUT_RDWR);
        accepting_.join();
        {
            const std::lock_guard lock(mutex_);
            for (int fd : sockets_) shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& pump : pumps_) pump.join();
        for (int fd : sockets_) close(fd);
        close(listener_);
        unlink(path_.c_str());
    }
    XProxy(const XProxy&) = delete;
    XProxy& operator=(const XProxy&) = delete;

    [[nodiscard]] const std::string& display() const { return display_; }

    // From now on the clients' requests are relayed up to the first of this major opcode, which
    // waits with all that follows until `limit` has passed: a client that waits for its answer
    // for good then fails its test on time instead of hanging it.
    void hold_requests_from(std::uint8_t opcode, std::chrono::milliseconds limit) {
        const std::lock_guard lock(mutex_);
        held_opcode_ = opcode;
        hold_until_ = std::chrono::steady_clock::now() + limit;
    }

private:
    static constexpr ssize_t kFirstPart = 40;

    static sockaddr_un address_of(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
        return address;
    }

    void accept_connections() {
        while (true) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_un address = address_of(server_path_);
            if (connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                close(client);
                close(server);
                continue;
            }
            const std::lock_guard lock(mutex_);
            sockets_.insert(sockets_.end(), {client, server});
            pumps_.emplace_back([this, client, server] { relay_requests(client, server); });
            pumps_.emplace_back([this, client, server] { relay(server, client, split_); });
        }
    }

    // A side that has closed ends the relay (the program closes without waiting for the server's
    // last events).
    static bool write_all(int fd, const char* bytes, std::size_t size) {
        while (size > 0) {
            const ssize_t written = send(fd, bytes, size, MSG_NOSIGNAL);
            if (written <= 0) return false;
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    static void relay(int from, int to, bool split) {
        std::vector<char> buffer(1 << 16);
        while (true) {
            const ssize_t got = read(from, buffer.data(), buffer.size());
            if (got <= 0) break;
            const ssize_t first = split && got > kFirstPart ? kFirstPart : got;
            if (!write_all(to, buffer.data(), static_cast<std::size_t>(first))) break;
            if (first == got) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!write_all(to, buffer.data() + first, static_cast<std::size_t>(got - first))) break;
        }
        shutdown(to, SHUT_WR);
    }

    // The bytes of the connection's setup, or of the request, that begins at `at`; none while its
    // first bytes have not all come. The setup names the lengths of the authorization's name and
    // data; a request gives its length in 4-byte units in its third and fourth bytes, or, when
    // those are zero (BIG-REQUESTS), in the four bytes after them. Little-endian, as clients on
    // this machine write.
    static std::optional<std::size_t> unit_size(const std::string& bytes, std::size_t at, bool set_up) {
        const auto byte = [&](std::size_t index) {
            return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + index]));
        };
        const auto card16 = [&](std::size_t index) { return byte(index) | byte(index + 1) << 8; };
        const auto padded = [](std::size_t size) { return (size + 3) / 4 * 4; };
        const std::size_t available = bytes.size() - at;
        if (!set_up) {
            if (available < 12) return std::nullopt;
            return 12 + padded(card16(6)) + padded(card16(8));
        }
        if (available < 4) return std::nullopt;
        if (card16(2) != 0) return card16(2) * 4;
        if (available < 8) return std::nullopt;
        return (card16(4) | card16(6) << 16) * 4;
    }

    [[nodiscard]] bool held(char opcode) {
        const std::lock_guard lock(mutex_);
        return held_opcode_ && *held_opcode_ == static_cast<unsigned char>(opcode);
    }
    void wait_for_release() {
        std::unique_lock lock(mutex_);
        released_.wait_until(lock, hold_until_, [this] { return !held_opcode_; });
        held_opcode_.reset();
    }

    void relay_requests(int client, int server) {
        std::vector<char> buffer(1 << 16);
        std::string unsent;         // read from the client, not relayed yet
        std::size_t unit_left = 0;  // of the setup or request begun, not read yet
        bool set_up = false;
        while (true) {
            const ssize_t got = read(client, buffer.data(), buffer.size());
            if (got <= 0) break;
            unsent.append(buffer.data(), static_cast<std::size_t>(got));
            std::size_t relayable = 0;  // the bytes before the first request held
            bool holding = false;
            while (relayable < unsent.size()) {
                if (unit_left == 0) {
                    const std::optional<std::size_t> size = unit_size(unsent, relayable, set_up);
                    if (!size) break;
                    holding = set_up && held(unsent[relayable]);
                    if (holding) break;
                    set_up = true;
                    unit_left = *size;
                }
                const std::size_t taken = std::min(unit_left, unsent.size() - relayable);
                relayable += taken;
                unit_left -= taken;
            }
            if (!write_all(server, unsent.data(), relayable)) break;
            unsent.erase(0, relayable);
            if (holding) {
                wait_for_release();
                if (!write_all(server, unsent.data(), unsent.size())) break;
                return relay(client, server, false);
            }
        }
        shutdown(server, SHUT_WR);
    }

    std::string server_path_;
    bool split_;
    std::string path_;
    std::string display_;
    int listener_ = -1;
    std::thread accepting_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::optional<unsigned char> held_opcode_;
    std::chrono::steady_clock::time_point hold_until_;
    std::vector<int> sockets_;
    std::vector<std::thread> pumps_;
};

}  // namespace tamrelsafe::testing
