// Local network wire: transport records, a largest message over loopback,
// beacon opening under a flood of foreign datagrams, and the roster load.
#include "lan/protocol/beacons.hpp"
#include "lan/protocol/connection.hpp"
#include "lan/protocol/frames.hpp"
#include "lan/protocol/message_channel.hpp"
#include "lan/protocol/roster.hpp"
#include "lan/protocol/session_messages.hpp"
#include "monotonic_clock.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tamrel_lan::CipherState;
using tamrel_lan::Secret;

// Nanoseconds in one second; deadlines below are built as monotonic_now_ns() plus a multiple of
// it, so 5 * kSecondNs lies five seconds ahead.
constexpr std::int64_t kSecondNs = 1'000'000'000;

// Every call builds a fresh CipherState from the same 32-byte secret, so a sender and a receiver
// made here share their secret and the receiver can open what the sender sealed.
CipherState keyed() { return CipherState(Secret(std::string(32, '\x42'))); }

// Times sealing one payload of range(0) bytes (1 MiB as registered) into records; the one sender
// is reused across all rounds.
void BM_SealRecords(benchmark::State& state) {
    std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
    CipherState sender = keyed();
    for (auto _ : state) {
        auto records = tamrel_lan::seal_message(sender, 3, payload);
        benchmark::DoNotOptimize(records);
    }
    // Throughput counts payload bytes only, not the larger sealed records: with 1 MiB and 100
    // rounds, 104857600 bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealRecords)->Arg(1 << 20);

void BM_OpenRecords(benchmark::State& state) {
    std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
    for (auto _ : state) {
        // Both ends are rebuilt and the message sealed with timing paused each round, so only
        // opening is measured and each receiver meets records from a sender made the same way.
        state.PauseTiming();
        CipherState sender = keyed();
        CipherState receiver = keyed();
        auto records = *tamrel_lan::seal_message(sender, 3, payload);
        state.ResumeTiming();
        // A fresh reader each round collects the opened frames; take_message runs only after every
        // record has gone through open_frame.
        tamrel_lan::FrameReader reader;
        for (const auto& record : records) benchmark::DoNotOptimize(tamrel_lan::open_frame(reader, receiver, record));
        benchmark::DoNotOptimize(tamrel_lan::take_message(reader));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenRecords)->Arg(1 << 20);

// Sends `payload` from a forked child over loopback; the parent receives it.
// Returns the child's peak resident memory in KiB (0 on failure).
long send_from_child(tamrelsafe::lan::TcpListener& listener, std::size_t size, bool sealed) {
    // The child sends while this process accepts and receives, so the two run at once, and wait4's
    // rusage then holds the sender's memory alone.
    pid_t child = ::fork();
    // The child builds its own payload and leaves through _exit, which skips this program's exit
    // handlers and static destructors; its status is 0 only when the send succeeded.
    if (child == 0) {
        std::string payload(size, 'm');
        auto connection =
            tamrelsafe::lan::connect_tcp("127.0.0.1", listener.port(), tamrelsafe::monotonic_now_ns() + 5 * kSecondNs,
                                         tamrelsafe::lan::Loopback::allowed, {});
        bool sent = false;
        if (connection) {
            CipherState sender = keyed();
            auto deadline = tamrelsafe::monotonic_now_ns() + 60 * kSecondNs;
            // The sealed case seals with its own keyed() state through send_message; the raw case
            // writes the same bytes unchanged, giving the cost that sealing adds.
            sent = sealed ? tamrelsafe::lan::send_message(*connection, sender, 3, payload, deadline)
                          : connection->write(payload, deadline);
        }
        ::_exit(sent ? 0 : 1);
    }
    // If no connection arrives within the bound, nothing is received, but the child is still
    // reaped below.
    auto connection = listener.accept(5000, tamrelsafe::lan::Loopback::allowed, nullptr, nullptr);
    if (connection) {
        auto deadline = tamrelsafe::monotonic_now_ns() + 60 * kSecondNs;
        if (sealed) {
            CipherState receiver = keyed();
            benchmark::DoNotOptimize(tamrelsafe::lan::receive_message(*connection, receiver, deadline));
        } else {
            benchmark::DoNotOptimize(connection->read(size, deadline));
        }
    }
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and fills its usage; a different pid, an abnormal end or a non-zero
    // status makes the result 0.
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    return usage.ru_maxrss;
}

// A largest message (21 MiB) over loopback, sealed, against the same bytes
// written raw; the counter is the sending process's peak memory.
void BM_LargestMessageOverLoopback(benchmark::State& state) {
    bool sealed = state.range(0) != 0;
    tamrelsafe::lan::TcpListener listener;
    // Without a listener no child is forked and the benchmark is skipped.
    if (!listener.open(0)) {
        state.SkipWithError("no listener");
        return;
    }
    long peak = 0;
    // Keeps the largest peak over the rounds; a failed round returns 0 and so leaves it unchanged.
    for (auto _ : state) peak = std::max(peak, send_from_child(listener, tamrel_lan::kMaximumPayloadBytes, sealed));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(tamrel_lan::kMaximumPayloadBytes));
    // ru_maxrss is in KiB, so dividing by 1024 gives MiB: 45056 KiB reports 44.0.
    state.counters["sender_peak_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_LargestMessageOverLoopback)
    ->ArgName("sealed")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A flood of datagrams from other clusters with one member beacon in every
// hundred: the tag table turns foreign datagrams away without decrypting.
// Argument 0 measures the same flood opened by trying every held secret.
void BM_BeaconFlood(benchmark::State& state) {
    bool use_tags = state.range(0) != 0;
    constexpr int kMembers = 32;
    std::vector<tamrel_lan::ClusterKeys> secrets;
    // Two secrets are held; the third, foreign, is never given to the tag table, so its beacons
    // must be turned away.
    secrets.push_back(tamrel_lan::ClusterKeys::derive(std::string(32, '\x01')));
    secrets.push_back(tamrel_lan::ClusterKeys::derive(std::string(32, '\x02')));
    auto foreign = tamrel_lan::ClusterKeys::derive(std::string(32, '\x03'));
    std::vector<std::string> members;
    // Each member id is 15 'm' bytes plus one byte 0 to 31, so the ids differ only in their last
    // byte.
    for (int i = 0; i < kMembers; ++i) members.push_back(std::string(15, 'm') + static_cast<char>(i));
    // One fixed time for both sealing and the tag table; the table gets it in seconds,
    // 1'765'000'000.
    const std::int64_t now_ms = 1'765'000'000'000;
    std::vector<std::string> datagrams;
    for (int i = 0; i < 1000; ++i) {
        // Only i = 0, 100, ..., 900 use the held secret: 10 member beacons in 1000 datagrams, for
        // members 0, 4, 8 and so on (i % 32).
        const auto& keys = i % 100 == 0 ? secrets[0] : foreign;
        datagrams.push_back(tamrel_lan::seal_beacon(keys, {members[static_cast<std::size_t>(i) % kMembers], now_ms,
                                                           4000, std::string(16, 's'), std::string(16, 'd')}));
    }
    tamrel_lan::BeaconTags tags;
    tags.rebuild(members, {&secrets[0], &secrets[1]}, static_cast<std::uint64_t>(now_ms / 1000));
    std::int64_t opened = 0;
    for (auto _ : state) {
        for (const auto& datagram : datagrams) {
            if (use_tags) {
                // find returns null for datagrams matching no tag; a hit names the secret index
                // and member, so at most one open_beacon runs per datagram.
                if (const auto* sender = tags.find(datagram)) {
                    opened += tamrel_lan::open_beacon(secrets[sender->secret], datagram, sender->member_id).has_value();
                }
                continue;
            }
            // Without tags each datagram may cost 2 × 32 = 64 open attempts; done stops further
            // opens after the first success, but a foreign datagram always costs all 64.
            bool done = false;
            for (const auto& keys : secrets) {
                for (const auto& member : members) {
                    if (!done && tamrel_lan::open_beacon(keys, datagram, member)) {
                        ++opened;
                        done = true;
                    }
                }
            }
        }
    }
    benchmark::DoNotOptimize(opened);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(datagrams.size()));
}
BENCHMARK(BM_BeaconFlood)->ArgName("tags")->Arg(1)->Arg(0);

// Roster::load over an edit log of 100k lines, of which every hundredth is
// a cluster record (argument 1) or all are (argument 0).
void BM_RosterLoad(benchmark::State& state) {
    bool mostly_entries = state.range(0) != 0;
    tamrel_data::Database database;
    const std::string adder(32, 'a');
    for (int i = 0; i < 100000; ++i) {
        tamrel_data::LogLine line;
        line.id = std::to_string(i);
        line.edit_content().action = tamrel_data::Action::update;
        // With argument 0 every line is a device record; with argument 1 only i % 100 == 0 is,
        // 1000 of 100000 lines.
        if (!mostly_entries || i % 100 == 0) {
            std::string key(32, '\0');
            // The key's first four bytes hold i % 500 in little-endian order: i = 600 gives 100 in
            // byte 0. Argument 1 thus yields just 5 distinct keys (0, 100, 200, 300, 400),
            // argument 0 yields 500.
            for (int b = 0; b < 4; ++b) key[b] = static_cast<char>((i % 500) >> (8 * b));
            line.edit_content().entry =
                tamrel_lan::device_entry(tamrel_lan::DeviceRecord::make(key, "Device", 1, "", adder, 0));
        } else {
            line.edit_content().entry.name = "Entry " + std::to_string(i);
            line.edit_content().entry.properties.emplace("password", "hunter2");
        }
        // The edit's entry_name is copied from the entry only after either branch has set the
        // name.
        line.edit_content().entry_name = line.entry().name;
        database.log.push_back(std::move(line));
    }
    for (auto _ : state) benchmark::DoNotOptimize(tamrel_lan::Roster::load(database));
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_RosterLoad)->ArgName("mostly_entries")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
