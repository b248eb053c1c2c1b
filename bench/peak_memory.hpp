// Peak resident memory that one piece of work adds, for the benchmarks that report it.
#pragma once

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tamrel_bench {

// A line of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when absent.
inline long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::stol(line.substr(std::char_traits<char>::length(field)));
    }
    return -1;
}

// The resident memory that `work` adds at its peak, in KiB, measured in a child process whose
// peak is reset first, so that what this program held before does not count. -1 when `work`
// returns false or the measure fails.
template <typename Work>
long added_peak_kib(Work work) {
    int report[2];
    if (::pipe(report) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
        const long baseline = status_kib("VmRSS:");
        const long kib = work() ? status_kib("VmHWM:") - baseline : -1;
        (void)!::write(report[1], &kib, sizeof kib);
        ::_exit(0);
    }
    ::close(report[1]);
    long kib = -1;
    if (::read(report[0], &kib, sizeof kib) != sizeof kib) kib = -1;
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    return kib;
}

}  // namespace tamrel_bench
