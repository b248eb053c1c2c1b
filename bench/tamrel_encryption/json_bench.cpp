// JSON parse and dump of a 64 MiB database text, against nlohmann-json on the same text.
#include "json.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace {

// The generator below keeps appending lines while the entries and log parts together are under
// this size, so the finished text passes 64 MiB by at most one line's worth plus the enclosing
// object.
constexpr std::size_t kTextBytes = std::size_t{64} << 20;

// A database text in the stored form: entries and an edit log of full-content lines.
const std::string& database_text() {
    // Built once, on the first call, in a function-local static, so every benchmark in this file
    // works on the identical text and the cost of building it stays outside all timings.
    static const std::string text = [] {
        std::string entries;
        std::string log;
        // One buffer holds each formatted piece in turn; snprintf truncates rather than overflows
        // if a piece outgrows it.
        char buffer[512];
        // Every line goes into the log, but only the first 5000 also become keyed entries, so once
        // past that count the log alone grows toward the size limit.
        for (int line = 0; entries.size() + log.size() < kTextBytes; ++line) {
            const int entry = line % 5000;
            // The backslash sequences in the raw string reach the text as JSON escapes, so both
            // parsers must decode escapes; the two hex fields are computed from the line number so
            // each password text differs.
            std::snprintf(buffer, sizeof buffer,
                          R"({"edited": "%lld", "name": "Entry %d", "properties": {"domain": "site%d.example", )"
                          R"("notes": "Line one\nline two \"quoted\" caf\u00e9", "password": "p@ss-%08x-%08x", )"
                          R"("username": "user%d@example.org"}})",
                          1714557600000000LL + line, entry, entry, line * 2654435761u, line ^ 0x5bd1e995, entry);
            const std::string entry_text = buffer;
            if (line < 5000) {
                if (line > 0) entries += ", ";
                std::snprintf(buffer, sizeof buffer, R"("Entry %d": )", entry);
                entries += buffer;
                entries += entry_text;
            }
            // A separator goes only before the second and later elements, which keeps the object
            // and the array valid JSON.
            if (line > 0) log += ", ";
            std::snprintf(buffer, sizeof buffer,
                          R"({"action": "%s", "created": "2024-05-01T10:00:00.000000Z", "entry": )",
                          line < 5000 ? "ADD" : "UPDATE");
            log += buffer;
            log += entry_text;
            std::snprintf(buffer, sizeof buffer,
                          R"(, "entry_name": "Entry %d", "id": "%032x", "parent_id": "%032x", )"
                          R"("t": "%lld", "time": "2024-05-01T10:00:00.000000Z"})",
                          entry, line + 1, line, 1714557600000000LL + line);
            log += buffer;
        }
        return R"({"edited": "1714557600000000", "entries": {)" + entries + R"(}, "log": [)" + log +
               R"(], "name": "bench"})";
    }();
    return text;
}

void BM_ParseOwnCodec(benchmark::State& state) {
    const std::string& text = database_text();
    for (auto _ : state) {
        std::string error;
        tamrel_json::Json value = tamrel_json::Json::parse(text, error);
        // A parse error marks the run as failed with the parser's own message instead of reporting
        // a time.
        if (!error.empty()) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(value);
    }
    // Bytes per iteration are the text size, so the report gives a throughput directly comparable
    // between the two parsers.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseNlohmann(benchmark::State& state) {
    const std::string& text = database_text();
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DumpOwnCodec(benchmark::State& state) {
    std::string error;
    // Parsed once outside the loop, so only dump is timed.
    const tamrel_json::Json value = tamrel_json::Json::parse(database_text(), error);
    for (auto _ : state) {
        std::string out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    // Throughput counts the source text's size, matching the parse benchmarks' figure.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * database_text().size()));
}

void BM_DumpNlohmann(benchmark::State& state) {
    const nlohmann::json value = nlohmann::json::parse(database_text());
    for (auto _ : state) {
        std::string out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * database_text().size()));
}

}  // namespace

// Five repetitions with only mean, median and standard deviation reported.
BENCHMARK(BM_ParseOwnCodec)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ParseNlohmann)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DumpOwnCodec)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DumpNlohmann)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
