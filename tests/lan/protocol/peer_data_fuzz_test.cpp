// Random and mutated bytes for every reader of data that comes from a peer:
// none may crash, and whatever a reader accepts must write back to exactly
// the bytes it read. Bounded by a count and by time.
#include "lan/protocol/beacons.hpp"
#include "lan/protocol/cluster_records.hpp"
#include "lan/protocol/frames.hpp"
#include "lan/protocol/pairing_messages.hpp"
#include "lan/protocol/roster.hpp"
#include "lan/protocol/session_messages.hpp"
#include "monotonic_clock.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <random>

namespace tamrel_lan {
namespace {

// Each reader gets at most this many rounds, and kTimeBudgetNs can end a reader sooner, so the
// test's run time stays bounded whatever the speed of the readers.
constexpr int kRoundsPerReader = 20000;
// 1.5 seconds in nanoseconds, measured with tamrelsafe::monotonic_now_ns from the start of each
// reader's loop.
constexpr std::int64_t kTimeBudgetNs = 1'500'000'000;

// Turns a seeded std::mt19937_64 into test inputs, so the same seed gives the same sequence of
// inputs and a failing round can be replayed.
class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : random_(seed) {}

    // A mutation of a valid sample: flipped bits, changed bytes, cut or grown.
    std::string mutate(std::string bytes) {
        // Between one and four edits per call, since random_() % 4 is 0 to 3.
        int changes = 1 + static_cast<int>(random_() % 4);
        for (int i = 0; i < changes; ++i) {
            switch (random_() % 5) {
                case 0:
                    // Each edit that indexes the string first checks that it is not empty, because
                    // random_() % bytes.size() would divide by zero on an empty string.
                    if (!bytes.empty()) bytes[random_() % bytes.size()] ^= static_cast<char>(1 << (random_() % 8));
                    break;
                case 1:
                    if (!bytes.empty()) bytes[random_() % bytes.size()] = static_cast<char>(random_());
                    break;
                case 2:
                    // Cuts to a length from 0 to size minus 1, so this edit always shortens the
                    // string and can empty it.
                    if (!bytes.empty()) bytes.resize(random_() % bytes.size());
                    break;
                case 3:
                    // The only edit that still works on an empty string, so a sample cut to
                    // nothing can grow again.
                    bytes.push_back(static_cast<char>(random_()));
                    break;
                default:
                    if (!bytes.empty()) bytes[random_() % bytes.size()] = interesting();
                    break;
            }
        }
        return bytes;
    }
    std::string noise(std::size_t most) {
        // The length runs from 0 to most inclusive, so empty input is among the cases.
        std::string bytes(random_() % (most + 1), '\0');
        for (char& c : bytes) c = static_cast<char>(random_());
        return bytes;
    }
    bool coin() { return random_() % 2 == 0; }

private:
    // Picks from a fixed set of byte values; since the elements are char, sizeof kValues is also
    // their count.
    char interesting() {
        static constexpr char kValues[] = {0,   1,   2,   3,   4,   5,   16,  17,     32,     100,    101,
                                           '0', '9', 'a', '"', '{', '[', ' ', '\x7F', '\x80', '\xC0', '\xFF'};
        return kValues[random_() % sizeof kValues];
    }
    std::mt19937_64 random_;
};

// Feeds samples and their mutations to a reader; `write_back` gives the
// bytes of an accepted value, or nothing when the reader has no writer.
template <typename Read>
void fuzz(const char* name, std::vector<std::string> samples, Read read, std::size_t noise_bytes) {
    // Seeding from the reader's name gives each reader its own stream of inputs, and that stream
    // is the same for every run of one build.
    Mutator mutator(std::hash<std::string>{}(name));
    auto started = tamrelsafe::monotonic_now_ns();
    for (int round = 0; round < kRoundsPerReader; ++round) {
        // Checked before each round, so a reader stops once its time budget is spent even if it
        // has rounds left.
        if (tamrelsafe::monotonic_now_ns() - started > kTimeBudgetNs) break;
        std::string input =
            mutator.coin() ? mutator.mutate(samples[round % samples.size()]) : mutator.noise(noise_bytes);
        auto written = read(input);
        if (written) {
            // ASSERT_EQ returns from fuzz on the first mismatch, so one bad input stops that
            // reader instead of flooding the log.
            ASSERT_EQ(*written, input) << name << " accepted bytes it would not write";
        }
    }
}

template <typename Record>
auto round_trip() {
    // Adapts any type with from_bytes and to_bytes for fuzz: a refused input gives nothing, and an
    // accepted one gives its re-encoding for the exact-bytes check.
    return [](const std::string& input) -> std::optional<std::string> {
        auto record = Record::from_bytes(input);
        if (!record) return std::nullopt;
        return record->to_bytes();
    };
}

TEST(PeerDataFuzz, PairingAndSessionMessages) {
    std::string value(32, 'v');
    fuzz("ListenerHello", {ListenerHello{1, "Desktop"}.to_bytes()}, round_trip<ListenerHello>(), 160);
    fuzz("JoinerHello", {JoinerHello{std::string(16, 'i'), 2, "Phone"}.to_bytes()}, round_trip<JoinerHello>(), 160);
    // Two samples, one with a 16-byte salt and one with a 17th byte of 1 after it, so mutations
    // start from both salt forms.
    fuzz("Accept",
         {Accept{std::string(16, 's'), value}.to_bytes(), Accept{std::string(16, 's') + '\x01', value}.to_bytes()},
         round_trip<Accept>(), 64);
    fuzz("Pass", {Pass{1, value, value}.to_bytes()}, round_trip<Pass>(), 80);
    fuzz("PassResult", {PassResult{true, value}.to_bytes()}, round_trip<PassResult>(), 40);
    fuzz("CodeAttempt", {CodeAttempt{1, "012345"}.to_bytes()}, round_trip<CodeAttempt>(), 10);
    fuzz("CodeResult", {CodeResult{CodeStatus::wrong, 2}.to_bytes()}, round_trip<CodeResult>(), 4);
    fuzz("Welcome", {Welcome{4000, "[]"}.to_bytes()}, round_trip<Welcome>(), 40);
    // Ack is seeded with an empty tail and with a 16-byte tail, the second half of the 32-byte
    // value.
    fuzz("Ack", {Ack{std::string(16, 'd'), ""}.to_bytes(), Ack{std::string(16, 'd'), value.substr(16)}.to_bytes()},
         round_trip<Ack>(), 40);
    fuzz("Hello", {Hello{std::string(16, 'i'), std::string(16, 'd'), 3, "Tablet"}.to_bytes()}, round_trip<Hello>(),
         160);
    fuzz("SessionOpen", {SessionOpen{tai64n(5), std::string(16, 's') + '\x01'}.to_bytes()}, round_trip<SessionOpen>(),
         80);
    // The session reply has no message type, so the lambda pairs session_reply_time with
    // session_reply_bytes to get the same round-trip check.
    fuzz(
        "session reply", {session_reply_bytes(tai64n(5))},
        [](const std::string& input) -> std::optional<std::string> {
            auto time = session_reply_time(input);
            if (!time) return std::nullopt;
            return session_reply_bytes(*time);
        },
        80);
    // These readers have no writer, so the lambda returns nothing and only the absence of a crash
    // is tested. Every reader sees every input, whichever sample it came from.
    fuzz(
        "small readers", {std::string(16, 'd'), std::string(1, '\x02'), std::string(101, '\0')},
        [](const std::string& input) -> std::optional<std::string> {
            (void)read_digest(input);
            (void)read_abort_reason(input);
            (void)read_name_field(input);
            (void)uuid_bytes(input);
            (void)announcement_id(input);
            (void)beacon_tag(input);
            return std::nullopt;
        },
        140);
}

TEST(PeerDataFuzz, BeaconsAndFrames) {
    auto keys = ClusterKeys::derive(std::string(32, '\x01'));
    const std::string member(16, 'm');
    std::string beacon =
        seal_beacon(keys, MemberBeacon{member, 1'765'000'000'000, 4000, std::string(16, 's'), std::string(16, 'd')});
    fuzz(
        "open_beacon", {beacon},
        [&](const std::string& input) -> std::optional<std::string> {
            // Only inputs that differ from the sealed beacon are checked: any change to it must
            // stop it opening for this member, while the unchanged beacon is left unchecked.
            if (input != beacon) {
                EXPECT_FALSE(open_beacon(keys, input, member)) << "a changed beacon opened";
            }
            return std::nullopt;
        },
        200);

    CipherState sender(Secret(std::string(32, 'k')));
    // A 20000-byte message is sealed into records, and only the first record is fed below, either
    // mutated or replaced by noise.
    auto records = *seal_message(sender, 3, std::string(20000, 'p'));
    Mutator mutator(99);
    auto started = tamrelsafe::monotonic_now_ns();
    // This loop has its own cap of 2000 rounds, the same time budget as fuzz and a fixed seed of
    // 99.
    for (int round = 0; round < 2000 && tamrelsafe::monotonic_now_ns() - started < kTimeBudgetNs; ++round) {
        // A fresh receiver and reader each round, so one round's broken state cannot carry into
        // the next.
        CipherState receiver(Secret(std::string(32, 'k')));
        FrameReader reader;
        std::string first = mutator.coin() ? mutator.mutate(records[0]) : mutator.noise(kRecordBytes + 2);
        // A mutation can undo itself and give back the genuine record; such a round proves nothing
        // and is skipped.
        if (first == records[0]) continue;
        EXPECT_EQ(open_frame(reader, receiver, first), FrameResult::broken);
        // After a bad first record, the same reader refuses even the genuine record, so a broken
        // stream cannot resume.
        EXPECT_EQ(open_frame(reader, receiver, records[0]), FrameResult::broken) << "broken stays broken";
    }
}

TEST(PeerDataFuzz, RecordsAndRosters) {
    tamrelsafe::TimePoint now = 1'765'000'000'000'000'000;
    std::string adder(32, 'a');
    Roster roster;
    auto device = DeviceRecord::make(std::string(32, '\x05'), "Laptop", 1, "", adder, now);
    roster.device_records.emplace(device.id, device);
    auto removal = RemovalRecord::make(std::string(32, 'b'), adder, now);
    roster.removed.emplace(removal.id, removal);
    roster.secrets.push_back(SecretRecord::generate(1, adder, now));
    // The roster holds one device, one removal and one secret, so the sample text has every record
    // kind in it.
    std::string text = roster.to_text();
    fuzz(
        "Roster::parse", {text},
        [](const std::string& input) -> std::optional<std::string> {
            auto parsed = Roster::parse(input);
            // A parsed roster is written back only to make sure writing it does not crash; unlike
            // round_trip, the text is not compared with the input.
            if (parsed) (void)parsed->to_text();
            return std::nullopt;
        },
        300);
    fuzz(
        "RemovalRecord::from_text", {removal.to_text()},
        [](const std::string& input) -> std::optional<std::string> {
            (void)RemovalRecord::from_text(input);
            return std::nullopt;
        },
        200);
}

}  // namespace
}  // namespace tamrel_lan
