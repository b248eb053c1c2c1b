// Two hosts in network namespaces joined by a veth pair: a beacon broadcast
// to 255.255.255.255 from one reaches the other, then a pairing and a session
// run across them. Needs root and `ip netns`; skipped otherwise. Traffic
// stays inside the two namespaces.
#include "base64.hpp"
#include "lan/protocol/beacons.hpp"
#include "lan/protocol/connection.hpp"
#include "lan/protocol/pairing.hpp"
#include "lan/protocol/session.hpp"
#include "loopback.hpp"
#include "pairing_doubles.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace tamrelsafe::lan {
namespace {

using test_support::in_ms;

// Addresses of the two namespaces, on one /24 shared over the veth pair.
constexpr const char* kHostA = "10.231.7.1";
constexpr const char* kHostB = "10.231.7.2";
// Fixed UDP port the beacon receiver binds in B, which the sender in A broadcasts to.
constexpr std::uint16_t kBeaconTestPort = 47431;

// True only when the shell command exits with status 0. Its output is discarded, so a failure
// leaves no trace beyond the false result.
bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Two namespaces with one address each on a veth pair, a default route out
// of it, and loopback up. Removed again at the end of the test.
class TwoHosts {
public:
    TwoHosts() {
        // The process id goes into every name, so two runs on one machine do not collide.
        std::string suffix = std::to_string(::getpid());
        a_ = "tamrel-lanwire-a-" + suffix;
        b_ = "tamrel-lanwire-b-" + suffix;
        // The veth names stay short because Linux limits interface names to 15 characters.
        std::string veth_a = "tlwa" + suffix;
        std::string veth_b = "tlwb" + suffix;
        // The chain stops at the first false, so a process not running as root runs no commands at
        // all and ready() reports false.
        ready_ =
            ::geteuid() == 0 && run_quietly("ip netns add " + a_) && run_quietly("ip netns add " + b_) &&
            run_quietly("ip link add " + veth_a + " netns " + a_ + " type veth peer name " + veth_b + " netns " + b_) &&
            set_up(a_, veth_a, kHostA) && set_up(b_, veth_b, kHostB);
    }
    // Both deletes run even when setup failed partway; their results are ignored.
    ~TwoHosts() {
        run_quietly("ip netns del " + a_);
        run_quietly("ip netns del " + b_);
    }
    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] const std::string& a() const { return a_; }
    [[nodiscard]] const std::string& b() const { return b_; }

private:
    static bool set_up(const std::string& host, const std::string& device, const char* address) {
        std::string in = "ip -n " + host + " ";
        return run_quietly(in + "addr add " + address + "/24 dev " + device) &&
               run_quietly(in + "link set " + device + " up") && run_quietly(in + "link set lo up") &&
               run_quietly(in + "route add default dev " + device);
    }

    std::string a_;
    std::string b_;
    bool ready_ = false;
};

// Runs `work` on a thread of its own that lives in the namespace.
std::thread in_namespace(const std::string& name, std::function<void()> work) {
    // The name and the work are copied into the thread, so the caller's arguments may go away
    // before it runs.
    return std::thread([name, work = std::move(work)] {
        int handle = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        // setns with CLONE_NEWNET moves only the calling thread into the namespace that ip netns
        // keeps under /var/run/netns. The handle is closed whether or not the switch worked.
        bool entered = handle >= 0 && ::setns(handle, CLONE_NEWNET) == 0;
        if (handle >= 0) ::close(handle);
        // A failed ASSERT returns from this lambda, so work never runs outside the namespace.
        ASSERT_TRUE(entered) << name;
        work();
    });
}

// Derived once, because key derivation from a passphrase is slow; both ends take their pairing and
// session keys from it.
const tamrel_enc::Key& database_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive("correct horse battery", std::string(16, '\x21'));
    return key;
}

TEST(TwoHosts, BeaconThenPairingThenSession) {
    TwoHosts hosts;
    if (!hosts.ready()) GTEST_SKIP() << "needs root and network namespaces (ip netns)";

    // A beacon broadcast from A is heard on B.
    auto cluster = tamrel_lan::ClusterKeys::derive(std::string(32, '\x0C'));
    const std::string member(16, 'A');
    std::optional<tamrel_lan::MemberBeacon> heard;
    std::string heard_from;
    // receiver_ready holds the sender back until B's socket is bound, so early broadcasts are not
    // lost. crossed lets the sender stop once B has heard one.
    std::atomic<bool> receiver_ready{false};
    std::atomic<bool> crossed{false};  // the sender's view of `heard`
    std::thread receiver = in_namespace(hosts.b(), [&] {
        UdpSocket socket;
        ASSERT_TRUE(socket.open(kBeaconTestPort));
        receiver_ready = true;
        auto deadline = in_ms(3000);
        // Polls in 100 ms slices until a beacon opens or three seconds pass.
        while (!heard && monotonic_now_ns() < deadline) {
            auto datagram = socket.receive(100, Loopback::refused);
            // Skips empty reads and any datagram not flagged as coming from the local network.
            if (!datagram || !datagram->sender_on_local_network) continue;
            // open_beacon gives an empty optional for anything that does not open under the
            // cluster keys for this member, so the loop keeps waiting.
            heard = tamrel_lan::open_beacon(cluster, datagram->bytes, member);
            heard_from = datagram->sender;
        }
        // Published only after the loop, so the sender's view of heard changes once, at the end.
        crossed = heard.has_value();
    });
    std::thread sender = in_namespace(hosts.a(), [&] {
        UdpSocket socket;
        ASSERT_TRUE(socket.open(0));
        // The beacon advertises port 4321 for member; the receiver later checks that port and A's
        // address as sender.
        std::string beacon = tamrel_lan::seal_beacon(
            cluster, {member, 1'765'000'000'000, 4321, std::string(16, 's'), std::string(16, 'd')});
        // At most 20 rounds of 100 ms, about two seconds, which is inside the receiver's
        // three-second window.
        for (int i = 0; i < 20 && !crossed; ++i) {
            if (receiver_ready) {
                EXPECT_TRUE(socket.broadcast(beacon, kBeaconTestPort));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    sender.join();
    receiver.join();
    ASSERT_TRUE(heard) << "no beacon crossed";
    EXPECT_EQ(heard->port, 4321);
    // The sender address must be A's veth address, which shows the datagram crossed between the
    // namespaces.
    EXPECT_EQ(heard_from, kHostA);

    // B onboards A.
    test_support::CodeBoard board;
    test_support::FakeListenerControl listener_control(board);
    test_support::FakeJoinerControl joiner_control(board);
    joiner_control.passphrases = {"correct horse battery"};
    // The listener's pairing secret and salt come from the same database key the joiner's
    // passphrase derives, so the passphrase check can succeed.
    ListenerIdentity listener{tamrel_lan::new_device_key(), 1, "Host B",
                              tamrel_lan::PassphraseKeys::derive(database_key().key).pairing, database_key().salt};
    auto joiner_key = tamrel_lan::new_device_key();
    JoinerIdentity joiner{joiner_key, tamrel_lan::device_id(joiner_key.public_key), 1, "Host A"};
    std::uint16_t session_port = 0;
    // The roster sent in the Welcome holds B's own record, a record for the joining peer and one
    // generated secret, all made by B's device id.
    listener_control.roster = [&](const PeerDevice& peer) {
        tamrel_lan::Roster roster;
        std::string listener_id = to_hex(tamrel_lan::device_id(listener.key.public_key));
        auto own = tamrel_lan::DeviceRecord::make(listener.key.public_key, "Host B", 1, "", listener_id, 0);
        auto added = tamrel_lan::DeviceRecord::make(peer.key, peer.name, peer.platform, "", listener_id, 0);
        roster.device_records.emplace(own.id, own);
        roster.device_records.emplace(added.id, added);
        roster.secrets.push_back(tamrel_lan::SecretRecord::generate(1, listener_id, 0));
        return roster.to_text();
    };
    ListenerResult listener_result = ListenerResult::connection_failure;
    JoinResult join;
    // Atomic because the joining thread polls it while the listening thread sets it.
    std::atomic<std::uint16_t> pairing_port{0};
    std::thread listening = in_namespace(hosts.b(), [&] {
        TcpListener onboarding;
        TcpListener sessions;
        ASSERT_TRUE(onboarding.open(0));
        ASSERT_TRUE(sessions.open(0));
        // listener_control.port is what session_port() hands to the joiner in the Welcome, so the
        // joiner connects to this second listener for its session.
        session_port = sessions.port();
        listener_control.port = sessions.port();
        // Stored last, after both listeners are open, so a joiner that sees a non-zero port can
        // connect at once.
        pairing_port = onboarding.port();
        auto connection = onboarding.accept(5000, Loopback::refused, nullptr, nullptr);
        ASSERT_NE(connection, nullptr);
        listener_result = pair_as_listener(*connection, listener, listener_control, PairingTimes{5000, 5000, 5});

        // Then A's first session arrives on the session port.
        test_support::FakeSessionControl control;
        // Maps the joiner's public key to its hex device id, so the session side treats A as a
        // member.
        control.members[joiner.key.public_key] = to_hex(joiner.device_id);
        control.digest = std::string(16, 'b');
        control.own_package = "database of host B";
        // Waits for A's first session only after pairing has returned.
        auto session = sessions.accept(5000, Loopback::refused, nullptr, nullptr);
        ASSERT_NE(session, nullptr);
        SessionIdentity identity{listener.key, tamrel_lan::PassphraseKeys::derive(database_key().key).passphrase,
                                 database_key().salt, 1, "Host B"};
        EXPECT_EQ(accept_session(*session, identity, control, SessionTimes{5000, 5000, 10000, 16384}),
                  SessionResult::synchronised);
        // B's merge must receive exactly the package A sent.
        EXPECT_EQ(control.merged, std::vector<std::string>{"database of host A"});
    });
    std::thread joining = in_namespace(hosts.a(), [&] {
        auto deadline = in_ms(3000);
        // Polls every 5 ms for up to three seconds until B publishes its pairing port.
        while (pairing_port == 0 && monotonic_now_ns() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto connection = connect_tcp(kHostB, pairing_port, in_ms(3000), Loopback::refused, {});
        ASSERT_NE(connection, nullptr);
        join = pair_as_joiner(*connection, joiner, joiner_control, PairingTimes{5000, 5000, 5});
        ASSERT_EQ(join.outcome, JoinOutcome::joined);

        test_support::FakeSessionControl control;
        control.digest = std::string(16, 'a');
        control.own_package = "database of host A";
        // The port and the database key stored from the Welcome are what open the session, so a
        // pairing that stored nothing fails here.
        auto session = connect_tcp(kHostB, joiner_control.stored_port, in_ms(3000), Loopback::refused, {});
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(joiner_control.stored_key);
        // The session secret comes from the key received in the Welcome, not from the test's own
        // database_key, so this also checks the key that crossed.
        SessionIdentity identity{joiner.key,
                                 tamrel_lan::PassphraseKeys::derive(joiner_control.stored_key->key).passphrase,
                                 joiner_control.stored_key->salt, 1, "Host A"};
        // The listener key shown during pairing is what A expects B to present in the session.
        EXPECT_EQ(open_session(*session, identity, joiner_control.listener.key, control,
                               SessionTimes{5000, 5000, 10000, 16384}, std::nullopt),
                  SessionResult::synchronised);
    });
    joining.join();
    listening.join();
    EXPECT_EQ(listener_result, ListenerResult::added);
    EXPECT_EQ(join.outcome, JoinOutcome::joined);
    EXPECT_NE(session_port, 0);
}

}  // namespace
}  // namespace tamrelsafe::lan
