// Cost of the local network protocol's cryptography: ML-KEM-768, a complete
// session handshake (type 3, both sides), CPace and transport sealing.
// X25519 runs alongside as the baseline the KEM figures compare with.
#include "lan/protocol/cipher_state.hpp"
#include "lan/protocol/cpace.hpp"
#include "lan/protocol/handshake_state.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "lan/protocol/mlkem768.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <string>

namespace {

using Bytes = std::string;

// Views the string's buffer as the unsigned char pointer the libsodium calls take; the pointer
// stays valid only while the string is neither resized nor destroyed.
unsigned char* bytes(Bytes& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Buffers are sized from the library's ML-KEM-768 constants, so every call below writes within
// bounds.
struct KemFixture {
    Bytes public_key = Bytes(crypto_kem_mlkem768_PUBLICKEYBYTES, '\0');
    Bytes secret_key = Bytes(crypto_kem_mlkem768_SECRETKEYBYTES, '\0');
    Bytes ciphertext = Bytes(crypto_kem_mlkem768_CIPHERTEXTBYTES, '\0');
    Bytes shared = Bytes(crypto_kem_mlkem768_BYTES, '\0');
    std::array<unsigned char, crypto_kem_mlkem768_SEEDBYTES> seed{};
    std::array<unsigned char, 32> message{};

    // Builds one valid keypair from a random seed and one ciphertext with its shared secret from a
    // random message, so that decapsulation has real input and the timed loops below start from
    // the same state they reproduce.
    KemFixture() {
        randombytes_buf(seed.data(), seed.size());
        randombytes_buf(message.data(), message.size());
        crypto_kem_mlkem768_seed_keypair(bytes(public_key), bytes(secret_key), seed.data());
        crypto_kem_mlkem768_enc_deterministic(bytes(ciphertext), bytes(shared), bytes(public_key), message.data());
    }
};

// The public point is derived from the same scalar, so each iteration multiplies the scalar by its
// own public key; only the multiplication is timed.
void BM_X25519Baseline(benchmark::State& state) {
    std::array<unsigned char, 32> scalar{};
    std::array<unsigned char, 32> point{};
    std::array<unsigned char, 32> out{};
    randombytes_buf(scalar.data(), scalar.size());
    crypto_scalarmult_base(point.data(), scalar.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto_scalarmult(out.data(), scalar.data(), point.data()));
    }
}
BENCHMARK(BM_X25519Baseline);

void BM_MlKem768KeyGeneration(benchmark::State& state) {
    KemFixture fixture;
    for (auto _ : state) {
        // Same seed every iteration, so each run rewrites the same keypair and the fixture stays
        // consistent for nothing else to break.
        crypto_kem_mlkem768_seed_keypair(bytes(fixture.public_key), bytes(fixture.secret_key), fixture.seed.data());
        benchmark::DoNotOptimize(fixture.secret_key.data());
    }
}
BENCHMARK(BM_MlKem768KeyGeneration);

void BM_MlKem768Encapsulation(benchmark::State& state) {
    KemFixture fixture;
    for (auto _ : state) {
        // Deterministic encapsulation with the fixed message gives the same ciphertext each time,
        // keeping the cost free of random-number generation.
        crypto_kem_mlkem768_enc_deterministic(bytes(fixture.ciphertext), bytes(fixture.shared),
                                              bytes(fixture.public_key), fixture.message.data());
        benchmark::DoNotOptimize(fixture.ciphertext.data());
    }
}
BENCHMARK(BM_MlKem768Encapsulation);

void BM_MlKem768Decapsulation(benchmark::State& state) {
    KemFixture fixture;
    for (auto _ : state) {
        // Uses the ciphertext made in the constructor, so this times decapsulation of a
        // well-formed input.
        crypto_kem_mlkem768_dec(bytes(fixture.shared), bytes(fixture.ciphertext), bytes(fixture.secret_key));
        benchmark::DoNotOptimize(fixture.shared.data());
    }
}
BENCHMARK(BM_MlKem768Decapsulation);

// Both sides of a database session handshake with 64-byte payloads, then split.
void BM_SessionHandshakeBothSides(benchmark::State& state) {
    const auto initiator_static = tamrel_lan::new_device_key();
    const auto responder_static = tamrel_lan::new_device_key();
    const Bytes psk(32, 'k');
    const Bytes payload(64, 'p');
    for (auto _ : state) {
        // Fresh states each iteration because a handshake state advances with every message and
        // cannot be replayed; the initiator gets the responder's public key, the responder
        // std::nullopt, both the same 32-byte pre-shared key.
        tamrel_lan::HandshakeState initiator(tamrel_lan::HandshakeType::session, tamrel_lan::HandshakeRole::initiator,
                                             tamrel_lan::kSessionPrologue, initiator_static,
                                             responder_static.public_key, tamrel_lan::Secret(psk));
        tamrel_lan::HandshakeState responder(tamrel_lan::HandshakeType::session, tamrel_lan::HandshakeRole::responder,
                                             tamrel_lan::kSessionPrologue, responder_static, std::nullopt,
                                             tamrel_lan::Secret(psk));
        // Message order matters: initiator writes, responder reads, responder writes, initiator
        // reads.
        const auto first = initiator.write_message(payload);
        const auto read_first = responder.read_message(*first);
        const auto second = responder.write_message(payload);
        const auto read_second = initiator.read_message(*second);
        // A failed read marks the run as an error and stops the loop instead of timing a broken
        // handshake.
        if (!read_first || !read_second) {
            state.SkipWithError("handshake failed");
            break;
        }
        // Splitting both sides is part of the measured cost, done only after both reads succeeded.
        benchmark::DoNotOptimize(initiator.split());
        benchmark::DoNotOptimize(responder.split());
    }
}
BENCHMARK(BM_SessionHandshakeBothSides);

void BM_CpaceStart(benchmark::State& state) {
    const Bytes password(32, 'p');
    const Bytes session_id(16, 's');
    for (auto _ : state) {
        benchmark::DoNotOptimize(tamrel_lan::cpace_start(password, tamrel_lan::kCpacePairingChannel, session_id));
    }
}
BENCHMARK(BM_CpaceStart);

void BM_CpaceFinish(benchmark::State& state) {
    const Bytes password(32, 'p');
    const Bytes session_id(16, 's');
    // Both parties start from the same password, channel and session id; only the listener's
    // finish, as party a, is timed, against the joiner's point.
    const auto listener = tamrel_lan::cpace_start(password, tamrel_lan::kCpacePairingChannel, session_id);
    const auto joiner = tamrel_lan::cpace_start(password, tamrel_lan::kCpacePairingChannel, session_id);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tamrel_lan::cpace_finish(listener, session_id, listener.point,
                                                          tamrel_lan::kCpaceListenerData, joiner.point,
                                                          tamrel_lan::kCpaceJoinerData, tamrel_lan::CpaceParty::a));
    }
}
BENCHMARK(BM_CpaceFinish);

// Sealing one transport record's payload at a time.
void BM_TransportSealing(benchmark::State& state) {
    // One cipher state keyed with a constant 32-byte key serves every iteration.
    tamrel_lan::CipherState cipher{tamrel_lan::Secret(Bytes(32, 'k'))};
    const Bytes record(static_cast<std::size_t>(state.range(0)), 'r');
    for (auto _ : state) {
        benchmark::DoNotOptimize(cipher.encrypt_with_ad({}, record));
    }
    // Throughput is iterations times record size, e.g. 1000 iterations of the 16384-byte record
    // report 16,384,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The two arguments are the record sizes sealed, 16384 and 1024 bytes.
BENCHMARK(BM_TransportSealing)->Arg(16384)->Arg(1024);

}  // namespace
