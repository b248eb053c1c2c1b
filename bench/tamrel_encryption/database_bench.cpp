// Merge, replay and leak marks over 100k-line edit logs.
#include "../paired_timing.hpp"
#include "change_records.hpp"
#include "database.hpp"
#include "merge.hpp"
#include "retired_keys.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kLines = 100000;
constexpr int kEntries = 5000;
constexpr int kOwnLinesPerCopy = kLines / 100;  // the copies differ by 1%
constexpr tamrel_data::TimeValue kStart = 1714557600000000;

tamrel_data::LogLine make_line(std::mt19937_64& random, int serial) {
    tamrel_data::LogLine line;
    char id[33];
    std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    line.id = id;
    line.time = kStart + serial * 1000;
    line.edit_content().created = tamrelsafe::time_to_text(line.time);
    const int entry = serial % kEntries;
    tamrel_data::LineContent& content = line.edit_content();
    content.action = serial < kEntries ? tamrel_data::Action::add : tamrel_data::Action::update;
    content.entry_name = "Entry " + std::to_string(entry);
    content.entry.name = line.entry_name();
    content.entry.edited = line.time * 1000;
    content.entry.properties["domain"] = "site" + std::to_string(entry) + ".example";
    content.entry.properties["password"] = "password-" + std::to_string(random());
    content.entry.properties["username"] = "user" + std::to_string(entry) + "@example.org";
    return line;
}

std::vector<tamrel_data::LogLine> make_log(std::mt19937_64& random, int count, int first_serial) {
    std::vector<tamrel_data::LogLine> lines;
    lines.reserve(static_cast<std::size_t>(count));
    for (int serial = first_serial; serial < first_serial + count; ++serial) lines.push_back(make_line(random, serial));
    return lines;
}

struct Copies {
    tamrel_data::Database first;
    tamrel_data::Database second;
};

const Copies& copies() {
    static const Copies made = [] {
        std::mt19937_64 random(42);
        const std::vector<tamrel_data::LogLine> shared = make_log(random, kLines - kOwnLinesPerCopy, 0);
        std::vector<tamrel_data::LogLine> first = shared;
        std::vector<tamrel_data::LogLine> second = shared;
        for (tamrel_data::LogLine& line : make_log(random, kOwnLinesPerCopy, kLines)) first.push_back(std::move(line));
        for (tamrel_data::LogLine& line : make_log(random, kOwnLinesPerCopy, kLines)) second.push_back(std::move(line));
        Copies result;
        result.first.append_lines(std::move(first));
        result.second.append_lines(std::move(second));
        return result;
    }();
    return made;
}

// A 100k-line log with passphrase changes, compromises and rollovers among the edits.
const tamrel_data::Database& history() {
    static const tamrel_data::Database made = [] {
        tamrel_data::Database database = copies().first;
        std::string salt(16, 'a');
        for (int change = 0; change < 20; ++change) {
            std::vector<std::string> names;
            for (int entry = change; entry < kEntries; entry += 7) names.push_back("Entry " + std::to_string(entry));
            const tamrel_passphrase::Compromise compromise =
                tamrel_passphrase::new_compromise("bench", "bench", std::move(names), tamrelsafe::time_point_now());
            tamrel_passphrase::add_compromise(database, compromise);
            tamrel_passphrase::RetiredKey retired;
            retired.salt = salt;
            retired.new_salt = std::string(16, static_cast<char>('b' + change));
            retired.compromise = compromise.id;
            retired.verifier = std::string(32, 'v');
            tamrel_passphrase::add_retired_key(database, retired);
            salt = retired.new_salt;
            for (int entry = change; entry < kEntries; entry += 31) {
                tamrel_passphrase::add_rollover(
                    database, tamrel_passphrase::rollover_of(compromise.id, "Entry " + std::to_string(entry), true,
                                                             "bench", tamrelsafe::time_point_now()));
            }
        }
        return database;
    }();
    return made;
}

void BM_MergeDifferingByOnePercent(benchmark::State& state) {
    const Copies& made = copies();
    for (auto _ : state) {
        tamrel_data::Database merged = tamrel_data::merge(made.first, made.second);
        benchmark::DoNotOptimize(merged);
    }
}

// The merge that moves the lines it keeps out of inputs the caller no longer needs (as the vault
// does when it merges a file it has read), in turns with the merge that copies them. The inputs
// are copied before each turn, outside the timing, and the results are released after it.
void BM_MergeTakingTheLines(benchmark::State& state) {
    const Copies& made = copies();
    tamrel_bench::Paired paired;
    for (auto _ : state) {
        tamrel_data::Database first = made.first;
        tamrel_data::Database second = made.second;
        std::optional<tamrel_data::Database> taking;
        std::optional<tamrel_data::Database> copying;
        paired.time("taking", [&] { taking.emplace(tamrel_data::merge_taking(first, second, true)); });
        paired.time("copying", [&] { copying.emplace(tamrel_data::merge(made.first, made.second)); });
        state.SetIterationTime(paired.median_ms("taking") / 1000);
    }
    paired.report(state, "taking", {"copying"});
}

// The copying merge of two logs read from their own texts, as the vault merges a file it has
// read: no line of one shares its content with a line of the other, and no change is hashed yet.
// The reading is outside the timing.
void BM_MergeOfLogsReadApart(benchmark::State& state) {
    const Copies& made = copies();
    const std::string first_text = made.first.to_json_text();
    const std::string second_text = made.second.to_json_text();
    tamrel_bench::Paired paired;
    for (auto _ : state) {
        tamrel_data::Database first = tamrel_data::Database::from_json_text(first_text);
        tamrel_data::Database second = tamrel_data::Database::from_json_text(second_text);
        std::optional<tamrel_data::Database> merged;
        paired.time("merge", [&] { merged.emplace(tamrel_data::merge(first, second)); });
        state.SetIterationTime(paired.last_ms("merge") / 1000);
    }
    state.counters["merge_ms"] = paired.median_ms("merge");
}

// Baseline of the same run: copying one of the two logs (what the vault does before every edit).
void BM_CopyOneLog(benchmark::State& state) {
    const Copies& made = copies();
    for (auto _ : state) {
        tamrel_data::Database copy = made.first;
        benchmark::DoNotOptimize(copy);
    }
}

void BM_ReplayLog(benchmark::State& state) {
    tamrel_data::Database database = copies().first;
    for (auto _ : state) {
        database.replay();
        benchmark::DoNotOptimize(database.entries);
    }
}

void BM_ReadEvents(benchmark::State& state) {
    const tamrel_data::Database& database = history();
    const std::string current_salt(16, static_cast<char>('b' + 19));
    for (auto _ : state) {
        auto marks = tamrel_passphrase::read_events(database, current_salt, nullptr);
        benchmark::DoNotOptimize(marks);
    }
    state.counters["log_lines"] = static_cast<double>(database.log.size());
}

}  // namespace

BENCHMARK(BM_MergeDifferingByOnePercent)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MergeTakingTheLines)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_MergeOfLogsReadApart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_CopyOneLog)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReplayLog)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadEvents)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
