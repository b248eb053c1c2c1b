// Recognising and converting whole exports: a KeePassXC XML export of 10,000 entries and a
// Bitwarden JSON export of 20,000 items, through tamrel_import::parse (goal: under 150 ms each).
// A real export made by keepassxc-cli can be given in TAMREL_BENCH_KEEPASSXC_XML (the fixture
// script makes one with --bench-entries 10000); otherwise the entries of the committed real
// exports are repeated to the size. Also the peak resident memory that a parse adds on the
// crafted shapes of the memory tests, as a multiple of the file size (goal: under 3x).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../peak_memory.hpp"
#include "import/parsers/json.hpp"
#include "import/recognise.hpp"
#include "passkey/p256.hpp"

namespace {

using tamrel_import::Parsed;

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string fixture(const char* name) {
    return read_bytes(std::string(TAMREL_SOURCE_DIR) + "/tests/import/fixtures/" + name);
}

const tamrel_import::KeyCheck& key_check() {
    static const tamrel_import::KeyCheck check = [](std::string_view private_key, std::string_view public_key) {
        return tamrelsafe::passkey::key_pair_matches(private_key, public_key);
    };
    return check;
}

// The entries directly in the real export's root group, repeated until there are `entries`.
std::string repeated_keepass_export(std::size_t entries) {
    const std::string real = fixture("keepassxc_export.xml");
    const std::size_t begin = real.find("<Entry>", real.find("<Root>"));
    const std::size_t end = real.find("<Group>", begin);
    const std::string block = real.substr(begin, end - begin);
    const std::size_t per_block =
        tamrel_import::parse("<KeePassFile><Root><Group>" + block + "</Group></Root></KeePassFile>", key_check())
            .file.items.size();
    std::string text = real.substr(0, begin);
    for (std::size_t made = 0; made < entries; made += per_block) text += block;
    return text + real.substr(end);
}

const std::string& keepass_export() {
    static const std::string text = [] {
        if (const char* path = std::getenv("TAMREL_BENCH_KEEPASSXC_XML")) return read_bytes(path);
        return repeated_keepass_export(10'000);
    }();
    return text;
}

// The real export's items repeated to 20,000.
const std::string& bitwarden_export() {
    static const std::string text = [] {
        const std::string real = fixture("bitwarden_export.json");
        const std::size_t begin = real.find('[', real.find("\"items\"")) + 1;
        const std::size_t end = real.rfind(']');
        const std::string items = real.substr(begin, end - begin);
        std::size_t per_copy = 0;
        for (std::size_t at = items.find("\"revisionDate\""); at != std::string::npos;
             at = items.find("\"revisionDate\"", at + 1)) {
            ++per_copy;
        }
        std::string built = real.substr(0, begin);
        for (std::size_t made = 0; made + per_copy <= 20'000; made += per_copy) built += (made ? "," : "") + items;
        return built + real.substr(end);
    }();
    return text;
}

void convert(benchmark::State& state, const std::string& text) {
    std::size_t items = 0;
    for (auto _ : state) {
        const Parsed parsed = tamrel_import::parse(text, key_check());
        if (parsed.status != 0) state.SkipWithError("the export was refused");
        items = parsed.file.items.size() + parsed.file.skipped.size();
        benchmark::DoNotOptimize(items);
    }
    state.counters["items"] = static_cast<double>(items);
    state.counters["file_MiB"] = static_cast<double>(text.size()) / (1 << 20);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The JSON reader alone on the same export: the share of the time that is reading, not converting.
void BM_BitwardenJson20kReaderOnly(benchmark::State& state) {
    for (auto _ : state) {
        tamrel_import::parsers::json::Document document;
        std::string error;
        bool too_deep = false;
        if (!document.parse(bitwarden_export(), 256, error, too_deep)) state.SkipWithError("not read");
        benchmark::DoNotOptimize(document.size());
    }
}

void BM_KeePassXcXml10k(benchmark::State& state) { convert(state, keepass_export()); }
void BM_BitwardenJson20k(benchmark::State& state) { convert(state, bitwarden_export()); }

std::string long_history_export() {
    std::string text = "{\"items\":[{\"type\":1,\"name\":\"n\",\"notes\":\"" + std::string(1 << 20, 'n') +
                       "\",\"login\":{\"password\":\"now\"},\"passwordHistory\":[";
    for (int index = 0; index < 600'000; ++index) {
        text += index == 0 ? "{\"password\":\"" : ",{\"password\":\"";
        text += std::to_string(index % 10) + "\"}";
    }
    return text + "]}]}";
}

std::string deep_keepass_export(std::size_t entries) {
    std::string open = "<KeePassFile><Root>";
    std::string close;
    for (int level = 0; level < 253; ++level) {
        open += "<Group><UUID>" + std::string(22, 'u') + "==</UUID><Name>" + std::string(200, 'g') + "</Name>";
        close += "</Group>";
    }
    std::string text = open;
    for (std::size_t index = 0; index < entries; ++index) text += "<Entry/>";
    return text + close + "</Root></KeePassFile>";
}

// Peak resident memory a parse adds, the file's bytes included.
void peak(benchmark::State& state, const std::string& text) {
    long kib = -1;
    for (auto _ : state) {
        kib = tamrel_bench::added_peak_kib([&] {
            const std::string copy = text;
            const Parsed parsed = tamrel_import::parse(copy, key_check());
            return true;
        });
    }
    state.counters["file_MiB"] = static_cast<double>(text.size()) / (1 << 20);
    state.counters["peak_rss_MiB"] = static_cast<double>(kib) / 1024;
    state.counters["peak_rss_x_file"] = static_cast<double>(kib) * 1024 / static_cast<double>(text.size());
}

void BM_PeakLongPasswordHistory(benchmark::State& state) { peak(state, long_history_export()); }
void BM_PeakMillionEntriesDeepGroups(benchmark::State& state) { peak(state, deep_keepass_export(1'000'000)); }
void BM_Peak20kEntriesDeepGroups(benchmark::State& state) { peak(state, deep_keepass_export(20'000)); }
void BM_PeakKeePassXcXml10k(benchmark::State& state) { peak(state, keepass_export()); }
void BM_PeakBitwardenJson20k(benchmark::State& state) { peak(state, bitwarden_export()); }

}  // namespace

BENCHMARK(BM_KeePassXcXml10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitwardenJson20k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitwardenJson20kReaderOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakLongPasswordHistory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMillionEntriesDeepGroups)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peak20kEntriesDeepGroups)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakKeePassXcXml10k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakBitwardenJson20k)->Iterations(1)->Unit(benchmark::kMillisecond);
