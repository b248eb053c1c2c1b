// Costs of the encrypted database core: key derivation at each salt form, sealing and opening
// a database body through the container against the bare AEAD on the same sizes, and an
// atomic write with its flushes.
#include "../paired_timing.hpp"
#include "atomic_file.hpp"
#include "container.hpp"
#include "keys.hpp"
#include "wiped_string.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kMebibyte = 1024 * 1024;

double peak_resident_mebibytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

tamrel_enc::Key bench_key() {
    tamrel_enc::Key key;
    key.key.assign(tamrel_enc::kKeyBytes, '\x42');
    key.salt = tamrel_enc::new_salt();
    return key;
}

// Argon2id with the parameters of a 16-byte salt (2 passes, 64 MiB) and of a 17-byte salt
// (3 passes, 256 MiB).
void key_derivation(benchmark::State& state) {
    const std::string salt = state.range(0) == 1 ? std::string(16, 's') : std::string(16, 's') + '\x01';
    for (auto _ : state) {
        tamrel_enc::Key key = tamrel_enc::Key::derive("correct horse battery staple", salt);
        benchmark::DoNotOptimize(key.key.data());
    }
    state.counters["peak_rss_MiB"] = peak_resident_mebibytes();
}
BENCHMARK(key_derivation)
    ->ArgName("salt_version")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Seal a body into container bytes and open it again, as a package travels, with the caller's
// buffers reused; in turns with the bare AEAD calls on buffers allocated once ("of_raw_aead").
void container_seal_and_open(benchmark::State& state) {
    const tamrel_enc::Key key = bench_key();
    const auto size = static_cast<std::size_t>(state.range(0) * kMebibyte);
    const std::string body(size, 'd');
    std::string bytes;
    std::string opened;
    std::vector<unsigned char> sealed(size + tamrel_enc::kTagBytes);
    std::vector<unsigned char> raw_opened(size);
    unsigned char nonce[tamrel_enc::kNonceBytes];
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.key.data());
    const auto* body_bytes = reinterpret_cast<const unsigned char*>(body.data());
    tamrel_bench::Paired paired;
    bool opened_all = true;
    for (auto _ : state) {
        paired.time("container", [&] {
            tamrel_storage::seal_container(tamrel_storage::kPackageMagic, body, key, bytes);
            opened_all &= tamrel_storage::open_container(tamrel_storage::kPackageMagic, bytes, key, opened);
            benchmark::DoNotOptimize(opened.data());
        });
        paired.time("raw_aead", [&] {
            randombytes_buf(nonce, sizeof nonce);
            unsigned long long length = 0;
            crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &length, body_bytes, size, nullptr, 0, nullptr,
                                                       nonce, key_bytes);
            opened_all &= crypto_aead_xchacha20poly1305_ietf_decrypt(raw_opened.data(), &length, nullptr, sealed.data(),
                                                                     sealed.size(), nullptr, 0, nonce, key_bytes) == 0;
            benchmark::DoNotOptimize(raw_opened.data());
        });
        state.SetIterationTime(paired.median_ms("container") / 1000);
    }
    if (!opened_all) state.SkipWithError("did not open");
    tamrelsafe::wipe(opened);
    paired.report(state, "container", {"raw_aead"});
    state.SetBytesProcessed(state.iterations() * state.range(0) * kMebibyte);
}
BENCHMARK(container_seal_and_open)
    ->ArgName("MiB")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// An atomic write of a 16 MiB body: temporary file, write, fsync, rename, folder fsync.
void atomic_write(benchmark::State& state) {
    const std::string folder = std::filesystem::temp_directory_path() / ("tamrel-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string body(static_cast<std::size_t>(state.range(0) * kMebibyte), 'w');
    const tamrel_storage::WriteTarget target(folder + "/database");
    for (auto _ : state) {
        tamrel_storage::write_file(target, body, tamrel_storage::kVersion1Prefix);
    }
    std::filesystem::remove_all(folder);
    state.SetBytesProcessed(state.iterations() * state.range(0) * kMebibyte);
}
BENCHMARK(atomic_write)
    ->ArgName("MiB")
    ->Arg(16)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
