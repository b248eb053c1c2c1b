// Online sync of the App against a canned sync service on loopback (plain http): from a local
// edit to "Up to date." with databases of about 0.1, 1 and 20 MB, with its parts measured
// alone (the edit's save, which encrypts and writes the file; the package read for the upload;
// the upload call; the download and merge of a sync with nothing to do), and the CPU of one
// periodic sync with nothing to do at 10k entries against the bare HTTP exchange of the same
// download.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "../sync/canned_server.hpp"
#include "app/app.hpp"
#include "base64.hpp"
#include "container.hpp"
#include "database.hpp"
#include "keys.hpp"
#include "sync/http_exchange.hpp"
#include "sync/sync_calls.hpp"

namespace tamrelsafe {
namespace {

constexpr const char* kPassphrase = "correct horse battery staple";
constexpr const char* kDeviceId = "0123abcd-4567-89ef-0123-456789abcdef";

const tamrel_enc::Key& bench_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive(kPassphrase, std::string(16, '\x5a'));
    return key;
}

bench::CannedServer& server() {
    static bench::CannedServer instance;
    return instance;
}

class SilentPlatform final : public Platform {
public:
    void set_clipboard_text(std::string_view) override {}
    void clear_clipboard() override {}
    void wake() override {}
};

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The package of the database file as the service would hold it.
std::string package_of_file(const std::string& path) {
    const auto file = tamrel_storage::EncryptedFile::parse_database(read_file(path));
    return file ? tamrel_storage::package_bytes(file->salt, file->sealed) : std::string();
}

void serve_download_of(const std::string& package) {
    server().set_reply_for("GET /snapshot/ ", 200,
                           R"({"id": "online-1", "timestamp": "2026-12-14T03:04:05Z", "content": ")" +
                               tamrel_base_64::encode(package) + R"(", "uploaded_by": ")" + kDeviceId +
                               R"(", "uploaded_by_name": "Other"})");
}

// An App logged in to the canned service on a database of `entries` entries with notes of
// `note_bytes`, synchronised once.
struct SyncedApp {
    SyncedApp(int entries, std::size_t note_bytes) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tamrel-sync-bench-XXXXXX").string();
        folder = mkdtemp(pattern.data());
        path = folder + "/safe.db";
        tamrel_data::Database database;
        for (int index = 0; index < entries; ++index) {
            database.add_entry(tamrel_data::DataEntry{
                "entry " + std::to_string(index),
                {{"password", std::string("p").append(std::to_string(index))}, {"notes", std::string(note_bytes, 'n')}},
                0});
        }
        database.save(tamrel_storage::WriteTarget(path), bench_key());
        server().set_reply_for("POST /auth/token/login/ ", 200,
                               R"({"auth_token": "bench-token-0123", "device": {"id": ")" + std::string(kDeviceId) +
                                   R"(", "name": "Bench"}})");
        server().set_reply_for("POST /snapshot/ ", 202, R"({"id": "online-2", "timestamp": "2026-12-14T03:04:06Z"})");
        serve_download_of(package_of_file(path));
        AppConfig configuration;
        configuration.database_path = path;
        configuration.run_inline = true;
        configuration.server = server().url().to_string();
        app = std::make_unique<App>(platform, configuration);
        app->vault().adopt(open_vault_with_key(path, bench_key()));
        app->online_sync().login_email().assign("a@example.org");
        app->online_sync().login_password().assign("account password");
        app->online_sync().submit_login();
        settle();
    }
    ~SyncedApp() {
        app.reset();
        std::filesystem::remove_all(folder);
    }
    void settle() {
        while (app->online_sync().running_job() != SyncJob::none) app->online_sync().poll();
    }
    void edit(int serial) {
        app->navigate(screen::new_entry, {});
        app->edit_fields().name.assign("edit " + std::to_string(serial));
        app->edit_fields().password.assign("secret");
        app->save_entry_edit(false);
    }

    std::string folder;
    std::string path;
    SilentPlatform platform;
    std::unique_ptr<App> app;
};

// About 0.1, 1 and 20 MB database files.
void database_sizes(benchmark::internal::Benchmark* bench) {
    bench->Args({50, 700})->Args({540, 700})->Args({11000, 700})->Unit(benchmark::kMillisecond);
}

void label_file_size(benchmark::State& state, const SyncedApp& synced) {
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(synced.path)) / 1e6;
}

void BM_EditToUpToDate(benchmark::State& state) {
    SyncedApp synced(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    int serial = 0;
    for (auto _ : state) {
        synced.edit(++serial);
        synced.app->online_sync().poll();  // the sync the edit asked for: download, merge, upload
        synced.settle();
        if (synced.app->online_sync().status() != "Up to date.") state.SkipWithError("not up to date");
    }
    label_file_size(state, synced);
}

void BM_Part_EditSave(benchmark::State& state) {
    SyncedApp synced(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    int serial = 0;
    for (auto _ : state) synced.edit(++serial);
    label_file_size(state, synced);
}

void BM_Part_Package(benchmark::State& state) {
    SyncedApp synced(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(synced.app->vault().upload_package());
    label_file_size(state, synced);
}

void BM_Part_Upload(benchmark::State& state) {
    SyncedApp synced(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const std::string package = *synced.app->vault().upload_package();
    const SecretString token("bench-token-0123");
    for (auto _ : state) benchmark::DoNotOptimize(online_upload_snapshot(server().url(), token, package, "online-1"));
    label_file_size(state, synced);
}

// One periodic sync with nothing to do: the online copy is this database.
void BM_PeriodicSyncNothingToDo(benchmark::State& state) {
    SyncedApp synced(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    serve_download_of(package_of_file(synced.path));
    for (auto _ : state) {
        synced.app->online_sync().request_sync();
        synced.app->online_sync().poll();
        synced.settle();
    }
    label_file_size(state, synced);
}

// The bare exchange of the same download, the baseline of the periodic sync.
void BM_PeriodicSyncExchangeOnly(benchmark::State& state) {
    SyncedApp synced(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    serve_download_of(package_of_file(synced.path));
    for (auto _ : state) {
        HttpResponse response =
            http_exchange(server().url(), "GET", "/snapshot/", "", "bench-token-0123", kDownloadCap);
        benchmark::DoNotOptimize(response.status);
    }
    label_file_size(state, synced);
}

BENCHMARK(BM_EditToUpToDate)->Apply(database_sizes);
BENCHMARK(BM_Part_EditSave)->Apply(database_sizes);
BENCHMARK(BM_Part_Package)->Apply(database_sizes);
BENCHMARK(BM_Part_Upload)->Apply(database_sizes);
BENCHMARK(BM_PeriodicSyncNothingToDo)->Args({10000, 40})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeriodicSyncExchangeOnly)->Args({10000, 40})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrelsafe
