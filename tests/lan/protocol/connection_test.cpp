#include "lan/protocol/connection.hpp"

#include "loopback.hpp"
#include "monotonic_clock.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamrelsafe::lan {
namespace {

using test_support::in_ms;
using test_support::kMillisecond;
using ConnectedPair = test_support::LoopbackPair;

TEST(TcpConnection, ReadsExactCountsAndKeepsTheStreamInOrder) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.client && pair.server);
    // Each byte depends on its position through i * 7, so a lost, repeated or reordered chunk
    // changes the comparison at the end.
    std::string large(300000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    // The write runs on its own thread so that a write waiting for the reader to drain the socket
    // cannot stall the reads below.
    std::thread writer([&] { EXPECT_TRUE(pair.client->write(large, in_ms(5000))); });
    // Read returns exactly the count asked for or nothing. Here head is 5 bytes and rest is
    // 299995, and only in-order delivery makes their concatenation equal the original.
    auto head = pair.server->read(5, in_ms(5000));
    auto rest = pair.server->read(large.size() - 5, in_ms(5000));
    writer.join();
    ASSERT_TRUE(head && rest);
    EXPECT_EQ(*head + *rest, large);
    // The server end's address names the client's system-chosen port, so only its prefix is fixed;
    // the client end names the listener's port exactly.
    EXPECT_EQ(pair.server->address().rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(pair.client->address(), "127.0.0.1:" + std::to_string(pair.listener.port()));
    EXPECT_EQ(pair.client->peer_ip(), "127.0.0.1");
}

TEST(TcpConnection, EdgesOfReadAndWrite) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.client && pair.server);
    // A zero-byte read succeeds whatever the deadline.
    EXPECT_EQ(pair.server->read(0, in_ms(-10)), std::optional<std::string>(""));
    // A passed deadline reads nothing even when data waits.
    ASSERT_TRUE(pair.client->write("abc", in_ms(1000)));
    // Three bytes are waiting, yet a deadline of one millisecond ago fails at once and leaves
    // those bytes unread.
    EXPECT_FALSE(pair.server->read(3, in_ms(-1)));
    // An empty write succeeds even past its deadline, matching the zero-byte read above.
    EXPECT_TRUE(pair.client->write("", in_ms(-1)));
    // Ten bytes and the end of the stream, sixteen asked for: nothing.
    ASSERT_TRUE(pair.client->write("0123456", in_ms(1000)));
    pair.client->close();
    // Once its own end is closed, a connection refuses further writes.
    EXPECT_FALSE(pair.client->write("x", in_ms(1000)));
    // The three bytes left unread above plus the seven just written make ten, short of sixteen, so
    // the stream's end makes the read fail instead of returning a partial string.
    EXPECT_FALSE(pair.server->read(16, in_ms(2000)));
    pair.client->close();  // a second close changes nothing
    // Closing one's own end also makes peer_gone report true.
    EXPECT_TRUE(pair.client->peer_gone());
}

TEST(TcpConnection, PendingDataAndEndedStream) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.client && pair.server);
    EXPECT_FALSE(pair.server->has_data());
    EXPECT_FALSE(pair.server->peer_gone());
    ASSERT_TRUE(pair.client->write("x", in_ms(1000)));
    pair.client->close();
    auto deadline = in_ms(2000);
    // Bytes reach the server asynchronously, so the test polls every 5 ms, for up to two seconds,
    // before asserting.
    while (!pair.server->has_data() && monotonic_now_ns() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(pair.server->has_data());
    EXPECT_FALSE(pair.server->peer_gone()) << "unread data is still pending";
    EXPECT_EQ(pair.server->read(1, in_ms(1000)), std::optional<std::string>("x"));
    EXPECT_FALSE(pair.server->has_data());
    // Only once the pending byte is drained does the closed stream show as peer_gone.
    EXPECT_TRUE(pair.server->peer_gone());
}

TEST(TcpConnection, CloseFromAnotherThreadEndsAWaitingRead) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.client && pair.server);
    auto started = monotonic_now_ns();
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair.server->close();
    });
    EXPECT_FALSE(pair.server->read(1, in_ms(10000)));
    closer.join();
    EXPECT_LT(monotonic_now_ns() - started, 2000 * kMillisecond);
}

TEST(TcpConnection, ReadEndsAtItsDeadline) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.client && pair.server);
    auto started = monotonic_now_ns();
    EXPECT_FALSE(pair.server->read(1, in_ms(150)));
    auto elapsed = monotonic_now_ns() - started;
    // The read may not give up before its deadline, and the upper bound allows for scheduling
    // delay without accepting a read that ignores the deadline.
    EXPECT_GE(elapsed, 150 * kMillisecond);
    EXPECT_LT(elapsed, 1500 * kMillisecond);
}

TEST(ConnectTcp, RefusesWhatIsNotALocalIpv4Address) {
    // A public address, a private address with a port appended, a host name, an empty string and
    // IPv6 loopback: connect_tcp accepts none of them.
    for (const char* target : {"8.8.8.8", "192.168.1.20:47432", "printer.local", "", "::1"}) {
        EXPECT_EQ(connect_tcp(target, 47432, in_ms(1000), Loopback::allowed, {}), nullptr) << target;
    }
    TcpListener listener;
    ASSERT_TRUE(listener.open(0));
    // With Loopback::refused even a live local listener is not connected to, so the loopback
    // policy decides before reachability does.
    EXPECT_EQ(connect_tcp("127.0.0.1", listener.port(), in_ms(1000), Loopback::refused, {}), nullptr);
    EXPECT_NE(connect_tcp("127.0.0.1", listener.port(), in_ms(1000), Loopback::allowed, {}), nullptr);
}

TEST(ConnectTcp, PendingConnectEndsAtDeadlineOrStop) {
    // A listener that never accepts, its queue filled: further connects stay
    // pending because their handshakes go unanswered.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // This raw listener never calls accept, and its backlog of zero lets the kernel queue fill
    // after a few connections.
    ASSERT_EQ(::listen(silent, 0), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::uint16_t port = ntohs(address.sin_port);
    std::vector<std::unique_ptr<TcpConnection>> queued;
    // Connects stop at the first one that fails within its 100 ms. Fewer than eight successes
    // proves the queue is full and that later handshakes stay pending.
    for (int i = 0; i < 8; ++i) {
        auto connection = connect_tcp("127.0.0.1", port, in_ms(100), Loopback::allowed, {});
        if (!connection) break;
        queued.push_back(std::move(connection));
    }
    ASSERT_LT(queued.size(), 8u) << "the queue never filled";

    auto started = monotonic_now_ns();
    // This connect can only end by its own 300 ms deadline, so it must take at least that long.
    EXPECT_EQ(connect_tcp("127.0.0.1", port, in_ms(300), Loopback::allowed, {}), nullptr);
    auto elapsed = monotonic_now_ns() - started;
    EXPECT_GE(elapsed, 300 * kMillisecond);
    EXPECT_LT(elapsed, 3000 * kMillisecond);  // unanswered, the system gives up after a minute or more

    started = monotonic_now_ns();
    // The fifth argument, empty elsewhere, is asked whether to stop. Answering true must end a
    // connect that has a minute left within two seconds.
    EXPECT_EQ(connect_tcp("127.0.0.1", port, in_ms(60000), Loopback::allowed, [] { return true; }), nullptr);
    EXPECT_LT(monotonic_now_ns() - started, 2000 * kMillisecond);
    ::close(silent);
}

TEST(TcpListener, RefusesPeersOffTheLocalNetwork) {
    TcpListener listener;
    ASSERT_TRUE(listener.open(0));
    EXPECT_TRUE(listener.is_open());
    EXPECT_NE(listener.port(), 0);
    TcpListener second;
    // Opening a second listener on a port an open listener holds fails.
    EXPECT_FALSE(second.open(listener.port())) << "the port is held by an active listener";

    auto client = connect_tcp("127.0.0.1", listener.port(), in_ms(1000), Loopback::allowed, {});
    ASSERT_NE(client, nullptr);
    std::string refused;
    // failed starts true so the check below proves accept wrote false: a refused peer is not an
    // accept failure.
    bool failed = true;
    EXPECT_EQ(listener.accept(2000, Loopback::refused, &refused, &failed), nullptr);
    EXPECT_FALSE(failed);
    // The refused peer's address is reported as ip:port, with the port chosen by the system.
    EXPECT_EQ(refused.rfind("127.0.0.1:", 0), 0u) << refused;
    // The refused connection is closed on the listener's side, so the client's read fails instead
    // of waiting two seconds.
    EXPECT_FALSE(client->read(1, in_ms(2000))) << "the refused connection was closed";

    // With nothing pending, accept returns nullptr after 20 ms and still reports no failure; a
    // timeout is not a failure.
    EXPECT_EQ(listener.accept(20, Loopback::allowed, nullptr, &failed), nullptr);
    EXPECT_FALSE(failed);
    listener.close();
    EXPECT_FALSE(listener.is_open());
    // After close, accept returns nullptr, and both out-pointers may be null.
    EXPECT_EQ(listener.accept(20, Loopback::allowed, nullptr, nullptr), nullptr);
}

TEST(UdpSocket, DatagramsUpToTheLimitArriveWhole) {
    UdpSocket receiver;
    UdpSocket sender;
    ASSERT_TRUE(receiver.open(0));
    ASSERT_TRUE(sender.open(0));
    std::string largest(UdpSocket::kMaximumDatagram, 'a');
    // One byte over kMaximumDatagram is sent first and still accepted by send_to; only the
    // receiving side discards it.
    ASSERT_TRUE(sender.send_to(std::string(UdpSocket::kMaximumDatagram + 1, 'b'), "127.0.0.1", receiver.port()));
    ASSERT_TRUE(sender.send_to(largest, "127.0.0.1", receiver.port()));
    EXPECT_FALSE(receiver.receive(1000, Loopback::allowed)) << "an oversized datagram yields nothing";
    auto datagram = receiver.receive(1000, Loopback::allowed);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, largest);
    EXPECT_EQ(datagram->sender, "127.0.0.1");
    EXPECT_EQ(datagram->sender_port, sender.port());
    EXPECT_TRUE(datagram->sender_on_local_network);

    ASSERT_TRUE(sender.send_to("", "127.0.0.1", receiver.port()));
    // Under Loopback::refused the datagram is still returned, with sender_on_local_network
    // cleared.
    datagram = receiver.receive(1000, Loopback::refused);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, "");
    EXPECT_FALSE(datagram->sender_on_local_network) << "returned flagged, not dropped";

    EXPECT_FALSE(receiver.receive(20, Loopback::allowed));
    // An unparsable destination and a closed socket both make send_to fail.
    EXPECT_FALSE(sender.send_to("x", "not an address", receiver.port()));
    sender.close();
    EXPECT_FALSE(sender.send_to("x", "127.0.0.1", receiver.port()));
}

// A socket on a port the system chooses keeps that port to itself. Handed a port that another
// socket allowing reuse holds (a member's discovery port, say), it would take that socket's
// datagrams from it; and a socket allowing reuse that binds its number later (the discovery and
// onboarding ports lie inside the system's range for chosen ports) would take its own.
TEST(UdpSocket, PortZeroSharesItsPortWithNoOtherSocket) {
    // 256 sockets hold system-chosen ports for the whole test.
    std::vector<std::unique_ptr<UdpSocket>> held(256);
    std::set<std::uint16_t> held_ports;
    for (std::unique_ptr<UdpSocket>& socket : held) {
        socket = std::make_unique<UdpSocket>();
        ASSERT_TRUE(socket->open(0));
        held_ports.insert(socket->port());
    }
    // Each of these would come upon a held port about 36 times if the system could hand it out.
    for (int opened = 0; opened < 4000; ++opened) {
        UdpSocket socket;
        ASSERT_TRUE(socket.open(0));
        ASSERT_FALSE(held_ports.contains(socket.port())) << "port " << socket.port() << " was in use";
    }

    UdpSocket& chosen = *held.front();
    const struct {
        const char* reuse;
        std::vector<int> options;
    } cases[] = {
        {"SO_REUSEADDR", {SO_REUSEADDR}},
        {"SO_REUSEPORT", {SO_REUSEPORT}},
        {"SO_REUSEADDR and SO_REUSEPORT", {SO_REUSEADDR, SO_REUSEPORT}},
    };
    std::vector<int> later;  // open until the datagram below has arrived
    for (const auto& c : cases) {
        const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        ASSERT_GE(socket, 0);
        later.push_back(socket);
        const int one = 1;
        for (const int option : c.options) ASSERT_EQ(setsockopt(socket, SOL_SOCKET, option, &one, sizeof one), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(chosen.port());
        // Every combination of reuse options must fail to bind the port already chosen for
        // held.front().
        EXPECT_NE(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << c.reuse;
    }
    UdpSocket sender;
    ASSERT_TRUE(sender.open(0));
    ASSERT_TRUE(sender.send_to("x", "127.0.0.1", chosen.port()));
    EXPECT_TRUE(chosen.receive(1000, Loopback::allowed)) << "the socket that was given the port takes its datagrams";
    for (const int socket : later) ::close(socket);
}

}  // namespace
}  // namespace tamrelsafe::lan
