/*
 * Converts a large record range in parallel and merges the result as if it were converted
 * sequentially. `run_count_for` picks the number of runs, and `convert_in_runs` gives each run a
 * contiguous slice and a `File` of its own. Run 0 is converted on the calling thread and the
 * others on worker threads, or on the caller when a thread cannot start. Once all runs have ended,
 * a failed run's exception is rethrown; otherwise the tallies are summed and `append_runs` moves
 * the records into the caller's file in run order.
 */
#include "import/runs.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "import/heap_room.hpp"
#include "stack_wipe.hpp"

namespace tamrel_import {

namespace {

// Heap advised for huge pages in each worker thread: a run of 2,500 KeePass entries with two
// earlier versions each takes about 10 MB; what a larger run takes beyond it comes as usual.
constexpr std::size_t kRunHeapBytes = std::size_t{24} << 20;

template <typename Record>
void append(std::vector<Record>& to, std::vector<Record>& from) {
    // Records are moved, and clearing drops the moved-from husks so the run's file ends empty.
    for (Record& record : from) to.push_back(std::move(record));
    from.clear();
}

}  // namespace

std::size_t run_count_for(std::size_t count) {
    // hardware_concurrency may report 0 when unknown, so at least one thread is assumed.
    const std::size_t hardware_threads = std::max(1U, std::thread::hardware_concurrency());
    // Example: 3,500 records give 3 runs on a machine with 3 or more threads, 500 give 0 clamped
    // up to 1, and 10,000 give min(4, threads).
    return std::clamp<std::size_t>(count / kRecordsPerRun, 1, std::min(kMaxRuns, hardware_threads));
}

void append_runs(std::vector<Run>& runs, File& file) {
    const auto total = [&runs](auto member) {
        std::size_t count = 0;
        for (const Run& run : runs) count += (run.file.*member).size();
        return count;
    };
    // Each vector is reserved once for all runs, so the appends below never reallocate.
    file.items.reserve(file.items.size() + total(&File::items));
    file.skipped.reserve(file.skipped.size() + total(&File::skipped));
    file.passkeys.reserve(file.passkeys.size() + total(&File::passkeys));
    file.skipped_passkeys.reserve(file.skipped_passkeys.size() + total(&File::skipped_passkeys));
    for (Run& run : runs) {
        append(file.items, run.file.items);
        append(file.skipped, run.file.skipped);
        append(file.passkeys, run.file.passkeys);
        append(file.skipped_passkeys, run.file.skipped_passkeys);
    }
}

Tally convert_in_runs(std::size_t count, File& file, const ConvertRun& convert) {
    const std::size_t run_count = run_count_for(count);
    Tally tally;
    if (run_count == 1) {
        convert(0, count, file, tally);
        return tally;
    }
    std::vector<Run> runs(run_count);
    std::vector<std::thread> workers;
    workers.reserve(run_count - 1);  // growing could fail with threads started
    const auto convert_run = [&](std::size_t index) {
        Run& run = runs[index];
        run.file.source = file.source;
        try {
            // Bounds split the range evenly without gaps: 2,500 records in 2 runs give [0, 1250)
            // and [1250, 2500).
            convert(count * index / run_count, count * (index + 1) / run_count, run.file, run.tally);
        } catch (...) {
            run.failure = std::current_exception();
        }
    };
    for (std::size_t index = 1; index < run_count; ++index) {
        try {
            workers.emplace_back([&convert_run, index] {
                advise_thread_heap(kRunHeapBytes);
                convert_run(index);
                // The worker wipes the stack its conversion used before the thread ends.
                tamrelsafe::wipe_used_stack();
            });
        } catch (const std::system_error&) {
            convert_run(index);  // no thread to be had: this one converts the run
        }
    }
    convert_run(0);
    // Every worker is joined before any failure is read, because workers reference `runs` and
    // `convert_run`.
    for (std::thread& worker : workers) worker.join();
    for (Run& run : runs) {
        // The first failure in run order is thrown, and no records are appended then.
        if (run.failure) std::rethrow_exception(run.failure);
        tally.add(run.tally);
    }
    append_runs(runs, file);
    return tally;
}

}  // namespace tamrel_import
