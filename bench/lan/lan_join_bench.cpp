// Joining a cluster. A pairing from the joiner's offer to joined, every user's answer given
// before it is asked, timed in turns with its parts: the Argon2id derivation of the passphrase
// under the listener's salt, CPace on both sides, and the pairing handshake on both sides; the
// time beyond Argon2id is each turn's difference. Arguments: the pairing's poll step in ms (50
// is the program's) and the salt's version (1: 64 MiB, 2 passes, whose smaller cost leaves the
// rest clearer on a loaded machine; 2: 256 MiB, 3 passes, what the program makes). And receiving a 20 MiB database
// after joining: a database session over loopback in which the listener's package becomes the joiner's database file
// (opened and checked first), against the same bytes sent raw over loopback.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <filesystem>
#include <thread>

#include "../../tests/lan/protocol/pairing_doubles.hpp"
#include "../paired_timing.hpp"
#include "atomic_file.hpp"
#include "base64.hpp"
#include "container.hpp"
#include "database.hpp"
#include "monotonic_clock.hpp"
#include "lan/protocol/cpace.hpp"
#include "lan/protocol/handshake_state.hpp"
#include "lan/protocol/pairing.hpp"
#include "lan/protocol/pairing_messages.hpp"
#include "lan/protocol/roster.hpp"
#include "lan/protocol/session.hpp"
#include "time_value.hpp"
#include "vault/opened_vault.hpp"

namespace tamrelsafe::lan {
namespace {

using test_support::CodeBoard;
using test_support::FakeJoinerControl;
using test_support::FakeListenerControl;
using test_support::FakeSessionControl;

// The listener derives its key from this passphrase, and the same passphrase is the joiner's
// answer, so the two keys agree.
constexpr const char* kPassphrase = "correct horse battery";
// Each benchmark iteration runs five turns, and each part is timed once per turn. With
// Iterations(1) this gives five samples per part.
constexpr int kTurns = 5;
// ReceivedDatabase keeps adding notes until its estimate of the stored size reaches this value.
constexpr std::size_t kDatabaseBytes = 20 * 1024 * 1024;
// Converts seconds to the nanoseconds of monotonic_now_ns for the connect and write deadlines.
constexpr std::int64_t kSecondNs = 1000000000;

// Two connected ends of a TCP connection on loopback.
struct LoopbackPair {
    TcpListener listener;
    std::unique_ptr<TcpConnection> client;
    std::unique_ptr<TcpConnection> server;

    // Port 0 lets the listener pick any free port. The client connects before accept is called,
    // which the listening socket's backlog allows. If open fails, both ends stay null.
    LoopbackPair() {
        if (listener.open(0)) {
            client =
                connect_tcp("127.0.0.1", listener.port(), monotonic_now_ns() + 2 * kSecondNs, Loopback::allowed, {});
            server = listener.accept(2000, Loopback::allowed, nullptr, nullptr);
        }
    }
    // Callers must check this before using either end, because a failed open or connect leaves one
    // or both ends null.
    [[nodiscard]] bool connected() const { return client && server; }
};

// The roster the listener gives the joiner holds two device records, its own and the joiner's,
// both made under the listener's id, plus one generated secret.
std::string welcome_roster(const std::string& listener_key, const PeerDevice& joiner) {
    tamrel_lan::Roster roster;
    const std::string listener_id = to_hex(tamrel_lan::device_id(listener_key));
    auto own = tamrel_lan::DeviceRecord::make(listener_key, "Desktop", 1, "", listener_id, time_point_now());
    auto added =
        tamrel_lan::DeviceRecord::make(joiner.key, joiner.name, joiner.platform, "", listener_id, time_point_now());
    roster.device_records.emplace(own.id, own);
    roster.device_records.emplace(added.id, added);
    roster.secrets.push_back(tamrel_lan::SecretRecord::generate(1, listener_id, time_point_now()));
    return roster.to_text();
}

// One whole pairing over loopback; false when the joiner did not join.
bool pair_once(const tamrel_enc::Key& listener_key, std::int64_t poll_ms) {
    // The listener's pairing key comes from a key derived before the call, so none of the
    // listener's derivation falls inside the timed pairing.
    ListenerIdentity listener;
    listener.key = tamrel_lan::new_device_key();
    listener.platform = 1;
    listener.name = "Desktop";
    listener.pairing_key = tamrel_lan::PassphraseKeys::derive(listener_key.key).pairing;
    listener.salt = listener_key.salt;
    JoinerIdentity joiner;
    joiner.key = tamrel_lan::new_device_key();
    joiner.device_id = tamrel_lan::device_id(joiner.key.public_key);
    joiner.platform = 1;
    joiner.name = "Laptop";
    // Both fake controls share one board, which is how the listener's side and the joiner's side
    // exchange what they show and are given.
    CodeBoard board;
    FakeListenerControl listener_control(board);
    FakeJoinerControl joiner_control(board);
    joiner_control.passphrases = {kPassphrase};
    // The roster is built for whichever peer the listener admits, using the listener's own public
    // key.
    listener_control.roster = [&](const PeerDevice& peer) { return welcome_roster(listener.key.public_key, peer); };
    // Of the three times, only the poll step comes from the benchmark's argument.
    const PairingTimes times{30000, 300000, poll_ms};

    LoopbackPair pair;
    // A failed loopback connection counts as a pairing that did not join.
    if (!pair.connected()) {
        return false;
    }
    // The listener runs on its own thread while the joiner runs on this one. The listener's result
    // is discarded, so only the joiner's outcome decides success. The thread must be joined before
    // pair and the identities go out of scope.
    std::thread listening([&] { (void)pair_as_listener(*pair.server, listener, listener_control, times); });
    const JoinResult result = pair_as_joiner(*pair.client, joiner, joiner_control, times);
    listening.join();
    return result.outcome == JoinOutcome::joined;
}

// CPace on both sides of one passphrase attempt.
void cpace_both_sides(const tamrel_lan::Secret& pairing_key) {
    // A fixed session id and the same pairing key on both sides mean the two finishes should
    // agree, so only the computation is measured.
    const std::string sid = tamrel_lan::cpace_sid(std::string(32, 'h'), 1);
    auto listener = tamrel_lan::cpace_start(pairing_key.view(), tamrel_lan::kPairingPrologue, sid);
    auto joiner = tamrel_lan::cpace_start(pairing_key.view(), tamrel_lan::kPairingPrologue, sid);
    // Each side finishes with both points in the same order, the listener as party a and the
    // joiner as party b.
    benchmark::DoNotOptimize(tamrel_lan::cpace_finish(listener, sid, listener.point, "listener", joiner.point, "joiner",
                                                      tamrel_lan::CpaceParty::a));
    benchmark::DoNotOptimize(tamrel_lan::cpace_finish(joiner, sid, listener.point, "listener", joiner.point, "joiner",
                                                      tamrel_lan::CpaceParty::b));
}

// The three messages of the pairing handshake, both sides.
bool handshake_both_sides() {
    // Fresh device keys are made on each call, so key generation is counted in the handshake time.
    const tamrel_lan::DeviceKey joiner_key = tamrel_lan::new_device_key();
    const tamrel_lan::DeviceKey listener_key = tamrel_lan::new_device_key();
    tamrel_lan::HandshakeState joiner(tamrel_lan::HandshakeType::pairing, tamrel_lan::HandshakeRole::initiator,
                                      tamrel_lan::kPairingPrologue, joiner_key);
    tamrel_lan::HandshakeState listener(tamrel_lan::HandshakeType::pairing, tamrel_lan::HandshakeRole::responder,
                                        tamrel_lan::kPairingPrologue, listener_key);
    // The three messages go joiner, listener, joiner, with payloads of 0, 64 and 64 bytes. Any
    // failed write or read ends the handshake with false.
    const auto first = joiner.write_message({});
    if (!first || !listener.read_message(*first)) {
        return false;
    }
    const auto second = listener.write_message(std::string(64, 'l'));
    if (!second || !joiner.read_message(*second)) {
        return false;
    }
    const auto third = joiner.write_message(std::string(64, 'j'));
    return third && listener.read_message(*third);
}

void BM_PairingOfferToJoined(benchmark::State& state) {
    // A salt_version of 2 uses a new salt from tamrel_enc::new_salt. Any other value uses a fixed
    // 16-byte salt.
    const std::string salt = state.range(1) == 2 ? tamrel_enc::new_salt() : std::string(16, '\x21');
    // Derived once before the loop, so only the pairing, the explicit argon2id part and the other
    // parts are timed.
    const tamrel_enc::Key listener_key = tamrel_enc::Key::derive(kPassphrase, salt);
    const tamrel_lan::Secret pairing_key = tamrel_lan::PassphraseKeys::derive(listener_key.key).pairing;
    tamrel_bench::Paired paired;
    std::vector<double> beyond;  // each turn's pairing less its Argon2id
    for (auto _ : state) {
        for (int turn = 0; turn < kTurns; ++turn) {
            bool joined = false;
            // The pairing's outcome is reported through joined, because the timed lambda returns
            // nothing.
            paired.time("pairing", [&] { joined = pair_once(listener_key, state.range(0)); });
            if (!joined) {
                state.SkipWithError("the pairing failed");
                return;
            }
            // Argon2id is timed alone right after the pairing in the same turn, so both samples
            // see similar machine load.
            paired.time("argon2id", [&] { benchmark::DoNotOptimize(tamrel_enc::Key::derive(kPassphrase, salt)); });
            // For example, a 900 ms pairing and a 700 ms Argon2id give 200 ms beyond Argon2id.
            beyond.push_back(paired.last_ms("pairing") - paired.last_ms("argon2id"));
            paired.time("cpace", [&] { cpace_both_sides(pairing_key); });
            paired.time("handshake", [&] { benchmark::DoNotOptimize(handshake_both_sides()); });
        }
    }
    paired.report(state, "pairing", {"argon2id", "cpace", "handshake"});
    // Sorting and taking index size / 2 gives the median. With five turns that is index 2, the
    // third value.
    std::sort(beyond.begin(), beyond.end());
    state.counters["beyond_argon2id_ms"] = beyond[beyond.size() / 2];
}
// The first two argument sets differ only in the poll step, and the first and third only in the
// salt. One iteration suffices because each iteration already runs kTurns turns, and real time is
// used because the work spans threads and waits.
BENCHMARK(BM_PairingOfferToJoined)
    ->ArgNames({"poll_ms", "salt_version"})
    ->Args({50, 1})
    ->Args({1, 1})
    ->Args({50, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A database of random notes whose package has about 20 MiB, and that package.
struct ReceivedDatabase {
    // Naming the folder after the process id keeps concurrent runs apart, and the destructor
    // removes the folder again.
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tamrel-join-bench-" + std::to_string(::getpid()));
    // The key is derived once with a fixed salt. The same key saves the database and later opens
    // each received copy.
    tamrel_enc::Key key = tamrel_enc::Key::derive(kPassphrase, std::string(16, '\x21'));
    std::string package;

    ReceivedDatabase() {
        std::filesystem::create_directories(folder);
        tamrel_data::Database database;
        constexpr std::size_t kNoteBytes = 5 * 1024;
        // Each note is written twice in hex: in its entry and in the edit log's line.
        for (std::size_t index = 0; index * kNoteBytes * 4 < kDatabaseBytes; ++index) {
            std::string note(kNoteBytes, '\0');
            randombytes_buf(note.data(), note.size());
            database.add_entry(tamrel_data::DataEntry{"entry " + std::to_string(index), {{"notes", to_hex(note)}}, 0});
        }
        // The database is saved and read back so that the package is built from the salt and
        // sealed bytes of the file as actually written.
        const std::string path = (folder / "sent.db").string();
        database.save(tamrel_storage::WriteTarget(path), key);
        const auto file = tamrel_storage::EncryptedFile::parse_database(tamrel_storage::read_whole_file(path));
        package = tamrel_storage::package_bytes(file->salt, file->sealed);
    }
    ~ReceivedDatabase() { std::filesystem::remove_all(folder); }
};

// One session: the responder sends its package on request; the initiator installs it.
bool receive_once(const ReceivedDatabase& sent, const std::string& path) {
    const tamrel_lan::DeviceKey listener_key = tamrel_lan::new_device_key();
    const tamrel_lan::DeviceKey joiner_key = tamrel_lan::new_device_key();
    // Both sides take the same passphrase secret and salt from the database key and use fresh
    // device keys.
    const tamrel_lan::Secret psk = tamrel_lan::PassphraseKeys::derive(sent.key.key).passphrase;
    SessionIdentity listener{listener_key, psk, sent.key.salt, 1, "Desktop"};
    SessionIdentity joiner{joiner_key, psk, sent.key.salt, 1, "Laptop"};
    FakeSessionControl listener_control;
    // Registers the joiner's public key, with its hex device id, as a member on the listener's
    // side.
    listener_control.members[joiner_key.public_key] = to_hex(tamrel_lan::device_id(joiner_key.public_key));
    listener_control.own_package = sent.package;
    FakeSessionControl joiner_control;
    joiner_control.offers = false;
    joiner_control.keep_merged = false;
    bool installed = false;
    // Installs the received package as a new vault at path. Only a vault that opens counts as
    // merged, and installed records that result for receive_once.
    joiner_control.merge_result = [&](const std::string& package) {
        installed = create_vault_from_package(path, package, sent.key).status == OpenStatus::opened;
        return installed ? SessionMerge::merged : SessionMerge::refused;
    };
    LoopbackPair pair;
    if (!pair.connected()) {
        return false;
    }
    // The responder runs on a second thread and its result is ignored. Success needs both the
    // installed vault and a synchronised result on the initiator's side.
    std::thread responding([&] { (void)accept_session(*pair.server, listener, listener_control, SessionTimes{}); });
    const SessionResult result =
        open_session(*pair.client, joiner, listener_key.public_key, joiner_control, SessionTimes{}, std::nullopt);
    responding.join();
    return installed && result == SessionResult::synchronised;
}

void BM_ReceiveDatabaseAfterJoining(benchmark::State& state) {
    // Generating and saving the database happens once, before the timed turns.
    const ReceivedDatabase sent;
    const std::string path = (sent.folder / "received.db").string();
    tamrel_bench::Paired paired;
    for (auto _ : state) {
        for (int turn = 0; turn < kTurns; ++turn) {
            // The received file is removed before each session so that every install creates a new
            // vault.
            std::filesystem::remove(path);
            bool received = false;
            paired.time("session", [&] { received = receive_once(sent, path); });
            if (!received) {
                state.SkipWithError("the database was not installed");
                return;
            }
            std::filesystem::remove(path);
            // Times the installation of the same package with no network involved, to separate
            // installing from transferring.
            paired.time("install_only",
                        [&] { benchmark::DoNotOptimize(create_vault_from_package(path, sent.package, sent.key)); });
            // Sends the same bytes over a fresh loopback connection with no protocol, so
            // connection setup is included in the time. The write and the read each get a
            // 60-second deadline.
            paired.time("raw_loopback", [&] {
                LoopbackPair pair;
                std::thread sending(
                    [&] { (void)pair.server->write(sent.package, monotonic_now_ns() + 60 * kSecondNs); });
                benchmark::DoNotOptimize(pair.client->read(sent.package.size(), monotonic_now_ns() + 60 * kSecondNs));
                sending.join();
            });
        }
    }
    paired.report(state, "session", {"raw_loopback", "install_only"});
    // Rates are given in decimal megabytes. For example, a 20,000,000-byte package with a 400 ms
    // median session gives 20 MB and 50 MB/s.
    const double megabytes = static_cast<double>(sent.package.size()) / 1e6;
    state.counters["package_MB"] = megabytes;
    state.counters["session_MB_per_s"] = megabytes / (paired.median_ms("session") / 1000);
    state.counters["raw_MB_per_s"] = megabytes / (paired.median_ms("raw_loopback") / 1000);
}
// One iteration suffices because each iteration already runs kTurns sessions, and real time counts
// the work done on both threads.
BENCHMARK(BM_ReceiveDatabaseAfterJoining)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tamrelsafe::lan
