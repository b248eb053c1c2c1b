// The CPU that the sync service calls spend beyond their HTTP exchange: building the request
// body and judging the reply. Each call runs against an in-process plain-http server on
// loopback that answers a canned reply; its baseline is http_exchange alone with the same
// request bytes and the same reply. Both count the calling thread's CPU time (the server and
// the name resolution run on threads of their own), so the difference is the call's own work.
//
// The snapshot body's base64 (20 MiB each way) is measured against libsodium's codec.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "base64.hpp"
#include "base64_encoders.hpp"
#include "container.hpp"
#include "json.hpp"
#include "sync/http_exchange.hpp"
#include "sync/sync_calls.hpp"
#include "canned_server.hpp"

namespace tamrelsafe {
namespace {

// Target size from which package() sizes its ciphertext; the upload, download and base64
// benchmarks all carry that package.
constexpr std::size_t kPackageBytes = 20 * 1024 * 1024;
constexpr const char* kDeviceId = "0123abcd-4567-89ef-0123-456789abcdef";

using bench::CannedServer;

// Started on first use and shared by every benchmark. Each benchmark sets the default reply before
// its loop, so a case never answers with an earlier case's reply.
CannedServer& server() {
    static CannedServer instance;
    return instance;
}

const SecretString& token() {
    static const SecretString value("Tok3n-bench_0123456789");
    return value;
}

// Built once on first use, so its cost stays outside every timed loop. The ciphertext is
// kPackageBytes less 7 + 16 + 24 = 47 bytes; the 24 and 16 match the nonce and the 16-byte string
// built here. It is filled with random bytes from libsodium.
const std::string& package() {
    static const std::string bytes = [] {
        tamrel_enc::Encrypted sealed;
        sealed.nonce.assign(24, 'n');
        sealed.ciphertext.assign(kPackageBytes - 7 - 16 - 24, '\0');
        randombytes_buf(sealed.ciphertext.data(), sealed.ciphertext.size());
        return tamrel_storage::package_bytes(std::string(16, 's'), sealed);
    }();
    return bytes;
}

// Builds a JSON array of identical records that differ only in name. For devices = 2, it gives two
// objects joined by ", " inside brackets, named "Device 0" and "Device 1".
std::string device_list_reply(int devices) {
    std::string body = "[";
    for (int index = 0; index < devices; ++index) {
        if (index > 0) body += ", ";
        body += R"({"id": ")" + std::string(kDeviceId) + R"(", "name": "Device )" + std::to_string(index) +
                R"(", "created": "2026-01-02T03:04:05.123456Z", "last_seen": "2026-12-14T03:04:05.123456Z", )" +
                R"("current": false, "kind": "program"})";
    }
    return body + "]";
}

// Reply for the download call: a JSON object whose content field is the standard base64 of
// package(), built once when cases() is first made.
std::string download_reply() {
    return R"({"id": "0f6f1e0c-1d1b-4a4c-9a9a-0d6e6b1f2a3c", "timestamp": "2026-12-14T03:04:05.123456Z", )"
           R"("content": ")" +
           tamrel_base_64::encode(package()) + R"(", "uploaded_by": ")" + kDeviceId +
           R"(", "uploaded_by_name": "Laptop"})";
}

// One call and what its exchange sends: method, path, body (empty: none) and whether the
// token goes with it; the reply it gets.
struct CallCase {
    const char* name;
    // HTTP status of the canned reply; the 204 cases have an empty reply body.
    int status;
    std::string reply;
    const char* method;
    const char* path;
    std::string body;
    bool with_token;
    // Reply cap passed as http_exchange's last argument. Only download_20MiB uses kDownloadCap,
    // since its reply carries the whole base64 package.
    std::size_t cap;
    // Runs the sync call with its result passed to DoNotOptimize, so the call cannot be dropped.
    std::function<void()> call;
};

// Built once and looked up by position, from index 0 (login) to 10 (download_20MiB); each_call's
// count of 11 must match the number of entries pushed here.
const std::vector<CallCase>& cases() {
    static const std::vector<CallCase> list = [] {
        const SecretString password("correct horse battery staple");
        const Url url = server().url();
        // The upload case's exchange body is encoded here, once at list creation, so
        // BM_ExchangeOnly does not time this base64.
        const std::string upload_body =
            R"({"content": ")" + tamrel_base_64::encode(package()) + R"(", "last_id": "previous-id"})";
        std::vector<CallCase> c;
        // login is the only case sent without the token; every later entry sets with_token to
        // true.
        c.push_back(
            {"login", 200,
             R"({"auth_token": "abcdefghijkl", "device": {"id": ")" + std::string(kDeviceId) +
                 R"(", "name": "Laptop"}, "lock": null})",
             "POST", "/auth/token/login/",
             R"({"email": "a@example.org", "password": "correct horse battery staple", "device_name": "Laptop"})",
             false, kReplyCap,
             [=] { benchmark::DoNotOptimize(online_login(url, "a@example.org", password, "Laptop", "")); }});
        c.push_back({"logout", 204, "", "POST", "/auth/token/logout/", "{}", true, kReplyCap,
                     [=] { benchmark::DoNotOptimize(online_logout(url, token())); }});
        c.push_back({"current_device", 200, R"({"id": ")" + std::string(kDeviceId) + R"(", "name": "Laptop"})", "GET",
                     "/auth/devices/current/", "", true, kReplyCap,
                     [=] { benchmark::DoNotOptimize(online_current_device(url, token())); }});
        c.push_back({"list_devices_20", 200, device_list_reply(20), "GET", "/auth/devices/", "", true, kReplyCap,
                     [=] { benchmark::DoNotOptimize(online_list_devices(url, token())); }});
        c.push_back({"rename_device", 200, R"({"id": ")" + std::string(kDeviceId) + R"(", "name": "Desk"})", "PATCH",
                     "/auth/devices/current/", R"({"name": "Desk"})", true, kReplyCap,
                     [=] { benchmark::DoNotOptimize(online_rename_device(url, token(), "Desk")); }});
        // The path embeds kDeviceId written out, matching the id passed to online_remove_device.
        c.push_back({"remove_device", 204, "", "DELETE", "/auth/devices/0123abcd-4567-89ef-0123-456789abcdef/",
                     R"({"current_password": "correct horse battery staple"})", true, kReplyCap,
                     [=] { benchmark::DoNotOptimize(online_remove_device(url, token(), kDeviceId, password)); }});
        c.push_back({"get_lock", 200,
                     R"({"locked": true, "began": "2026-12-14T01:00:00Z", "ends": "2026-12-14T02:00:00Z"})", "GET",
                     "/auth/lock/", "", true, kReplyCap,
                     [=] { benchmark::DoNotOptimize(online_get_lock(url, token())); }});
        c.push_back({"decide_lock", 204, "", "POST", "/auth/lock/", R"({"action": "unlock"})", true, kReplyCap,
                     [=] { benchmark::DoNotOptimize(online_decide_lock(url, token(), true)); }});
        c.push_back({"snapshot_history", 200, R"([{"id": "a", "timestamp": "2026-12-14T01:00:00Z"}])", "GET",
                     "/snapshot/history/", "", true, kReplyCap,
                     [=] { benchmark::DoNotOptimize(online_snapshot_history(url, token())); }});
        c.push_back({"upload_20MiB", 202, R"({"id": "b", "timestamp": "2026-12-14T01:00:00Z"})", "POST", "/snapshot/",
                     upload_body, true, kReplyCap, [=] {
                         benchmark::DoNotOptimize(online_upload_snapshot(url, token(), package(), "previous-id"));
                     }});
        c.push_back({"download_20MiB", 200, download_reply(), "GET", "/snapshot/", "", true, kDownloadCap,
                     [=] { benchmark::DoNotOptimize(online_download_snapshot(url, token())); }});
        return c;
    }();
    return list;
}

// Sets the shared server's default reply for case range(0) before timing, then times the sync call
// as a whole on each iteration.
void BM_Call(benchmark::State& state) {
    const CallCase& c = cases()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(c.name);
    server().set_reply(c.status, c.reply);
    for (auto _ : state) c.call();
}

void BM_ExchangeOnly(benchmark::State& state) {
    const CallCase& c = cases()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(c.name);
    server().set_reply(c.status, c.reply);
    const Url url = server().url();
    for (auto _ : state) {
        // Sends the case's stored request straight through http_exchange; when with_token is
        // false, an empty string goes as the token.
        HttpResponse response = http_exchange(url, c.method, c.path, c.body, c.with_token ? token().view() : "", c.cap);
        benchmark::DoNotOptimize(response.status);
    }
}

// Registers case indices 0 to 10, one per entry of cases(); adding a case there needs this count
// raised.
void each_call(benchmark::internal::Benchmark* bench) {
    for (int index = 0; index < 11; ++index) bench->Arg(index);
    bench->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Call)->Apply(each_call);
BENCHMARK(BM_ExchangeOnly)->Apply(each_call);

// Base64 of the snapshot body, both ways, against libsodium's own codec. Encoding is measured
// through each implementation (0 scalar, 1 SSSE3), into a fresh string as encode gives it (most
// of whose cost is the first touch of 28 MB of new pages) and into a buffer used again, as the
// upload body is written.
void BM_Base64Encode(benchmark::State& state) {
    const auto encoder = static_cast<tamrel_base_64::Encoder>(state.range(0));
    for (auto _ : state) {
        std::string text;
        tamrel_base_64::encode_append_with(encoder, text, package(), tamrel_base_64::Variant::standard);
        benchmark::DoNotOptimize(text.data());
    }
    // Counts the package's size, which is the encode input and the decode output, so MB/s compare
    // across all five base64 benchmarks.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package().size()));
}

void BM_Base64EncodeIntoBuffer(benchmark::State& state) {
    const auto encoder = static_cast<tamrel_base_64::Encoder>(state.range(0));
    std::string text;
    // Reserved once to the encoded size; clear empties the string without giving up that
    // reservation, so every iteration after the first writes into pages already touched.
    text.reserve(tamrel_base_64::encoded_size(package().size()));
    for (auto _ : state) {
        text.clear();
        tamrel_base_64::encode_append_with(encoder, text, package(), tamrel_base_64::Variant::standard);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package().size()));
}

void BM_SodiumBase64Encode(benchmark::State& state) {
    // The output is sized once by sodium_base64_encoded_len, room for the terminating NUL
    // included, so libsodium is timed writing into a reused buffer like BM_Base64EncodeIntoBuffer.
    std::string text(sodium_base64_encoded_len(package().size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(sodium_bin2base64(text.data(), text.size(),
                                                   reinterpret_cast<const unsigned char*>(package().data()),
                                                   package().size(), sodium_base64_VARIANT_ORIGINAL));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package().size()));
}

void BM_Base64Decode(benchmark::State& state) {
    // The input is encoded once outside the loop; each iteration's decode returns a new string
    // holding the package's bytes.
    const std::string text = tamrel_base_64::encode(package());
    for (auto _ : state) benchmark::DoNotOptimize(tamrel_base_64::decode(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package().size()));
}

void BM_SodiumBase64Decode(benchmark::State& state) {
    const std::string text = tamrel_base_64::encode(package());
    // Output buffer sized to the package and reused. sodium_base642bin stores the decoded length
    // in length, and the nullptr ignore argument means no characters are skipped.
    std::string bytes(package().size(), '\0');
    for (auto _ : state) {
        std::size_t length = 0;
        benchmark::DoNotOptimize(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                                                   text.data(), text.size(), nullptr, &length, nullptr,
                                                   sodium_base64_VARIANT_ORIGINAL));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package().size()));
}

BENCHMARK(BM_Base64Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64EncodeIntoBuffer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SodiumBase64Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SodiumBase64Decode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrelsafe
