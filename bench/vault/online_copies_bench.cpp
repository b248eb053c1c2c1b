// The package of the database file for an upload (read, checked to open under the vault's key,
// made a package) at about 16 MiB and near the 64 MiB read limit, in turns with reading the same
// file and opening its ciphertext by the bare AEAD into a buffer allocated once ("of_read_and_open").

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "../paired_timing.hpp"
#include "atomic_file.hpp"
#include "container.hpp"
#include "vault/opened_vault.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {
namespace {

// The notes dominate each entry's size, so the entry count given as argument scales the file
// roughly in proportion.
constexpr std::size_t kNotesBytes = 2900;

// Derived once, on the first call, so the costly derivation happens outside the timing, and the
// saved file, the vault and the bare decryption all use the same key.
const tamrel_enc::Key& bench_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive("bench passphrase", std::string(16, '\x5a'));
    return key;
}

void upload_package(benchmark::State& state) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tamrel-bench-" + std::to_string(::getpid()) + "-upload");
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "safe.db").string();
    tamrel_data::Database database;
    for (std::int64_t index = 0; index < state.range(0); ++index) {
        tamrel_data::DataEntry entry;
        entry.name = "entry " + std::to_string(index);
        entry.properties["password"] = "password " + std::to_string(index * 7919);
        entry.properties["notes"] = std::string(kNotesBytes, static_cast<char>('a' + index % 26));
        database.add_entry(entry);
    }
    database.save(tamrel_storage::WriteTarget(path), bench_key());
    Vault vault(path);
    // The vault must adopt the opened state before upload_package can be called.
    vault.adopt(open_vault_with_key(path, bench_key()));

    const std::string file = tamrel_storage::read_whole_file(path);
    // Offset at which the ciphertext begins in the file; the nonce is taken as the kNonceBytes
    // right before it and the tag as the last kTagBytes of the file.
    const std::size_t sealed_at = tamrel_storage::container_room_before(bench_key());
    const std::size_t ciphertext_bytes = file.size() - sealed_at;
    // The plaintext buffer is the ciphertext size less the tag and is allocated once, so the
    // baseline turn pays for reading and decrypting only.
    std::vector<unsigned char> opened(ciphertext_bytes - tamrel_enc::kTagBytes);
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(bench_key().key.data());
    tamrel_bench::Paired paired;
    bool all_made = true;
    for (auto _ : state) {
        paired.time("upload", [&] {
            const std::optional<std::string> package = vault.upload_package();
            all_made &= package.has_value();
            benchmark::DoNotOptimize(package);
        });
        paired.time("read_and_open", [&] {
            const std::string bytes = tamrel_storage::read_whole_file(path);
            const auto* sealed = reinterpret_cast<const unsigned char*>(bytes.data()) + sealed_at;
            unsigned long long length = 0;
            // A return of 0 means the tag verified; any failure in either turn clears all_made,
            // and the run is reported as failed after the loop.
            all_made &= crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &length, nullptr, sealed,
                                                                   ciphertext_bytes, nullptr, 0,
                                                                   sealed - tamrel_enc::kNonceBytes, key_bytes) == 0;
            benchmark::DoNotOptimize(opened.data());
        });
        // Only the upload turn sets the iteration time; the baseline is reported beside it by
        // paired.report.
        state.SetIterationTime(paired.last_ms("upload") / 1000);
    }
    if (!all_made) state.SkipWithError("no package");
    // Wipes the decrypted plaintext before the buffer is freed.
    sodium_memzero(opened.data(), opened.size());
    paired.report(state, "upload", {"read_and_open"});
    state.counters["file_MiB"] = static_cast<double>(file.size()) / 1048576.0;
    // Removed after the timing so the file is not left in the temporary directory.
    std::filesystem::remove_all(folder);
}
BENCHMARK(upload_package)
    ->ArgName("entries")
    ->Arg(2500)
    ->Arg(10000)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrelsafe
