// Converting a large export on several threads: its records are split into contiguous runs,
// each converted into a file of its own, and the runs' records are then appended in file order,
// so the result is that of converting one record after the other.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

#include "import/drafts.hpp"
#include "import/records.hpp"

namespace tamrel_import {

// Each run holds at least this many records; at most kMaxRuns are converted at once.
inline constexpr std::size_t kRecordsPerRun = 1000;
inline constexpr std::size_t kMaxRuns = 4;

// The records of one run, converted on one thread, with their counts and the exception that
// ended the conversion, kept until all runs have ended.
struct Run {
    File file;
    Tally tally;
    std::exception_ptr failure;
};

// How many runs `count` records are converted in: one for each kRecordsPerRun records, at least
// one, at most kMaxRuns and no more than the machine has hardware threads.
[[nodiscard]] std::size_t run_count_for(std::size_t count);

// Moves the items, skipped items, passkeys and skipped passkeys of the runs into the file, after
// those it holds, in the runs' order; the runs' files are left empty.
void append_runs(std::vector<Run>& runs, File& file);

// Converts the records [0, count): convert(begin, end, file, tally) for each run, the first on
// this thread and the others at the same time on threads of their own (on this one too when
// none can be started), each with a file that has the source of `file`. Appends the runs'
// items, skipped items, passkeys and skipped passkeys to `file` in order and returns their
// tally. A run's exception is thrown once all runs have ended.
using ConvertRun = std::function<void(std::size_t begin, std::size_t end, File& file, Tally& tally)>;
[[nodiscard]] Tally convert_in_runs(std::size_t count, File& file, const ConvertRun& convert);

}  // namespace tamrel_import
