// Reading a process's memory as an attacker who can read it would: every readable mapping that
// /proc/PID/maps lists, through /proc/PID/mem. For the tests that search a program (or
// themselves) for secrets that should be gone.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tamrelsafe::testing {

struct Mapping {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::string description;  // the line of /proc/PID/maps
};

inline std::vector<Mapping> readable_mappings(pid_t pid) {
    std::vector<Mapping> readable;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, permissions;
        fields >> range >> permissions;
        // The kernel's own pages are not the program's memory, and [vvar] cannot be read.
        if (permissions.empty() || permissions[0] != 'r' || line.find("[vvar]") != std::string::npos ||
            line.find("[vsyscall]") != std::string::npos) {
            continue;
        }
        const std::size_t dash = range.find('-');
        readable.push_back(
            {std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16), line});
    }
    return readable;
}

// The mapping's bytes read through `memory` (an open /proc/PID/mem); pages that cannot be read
// stay zero.
inline void read_mapping(int memory, const Mapping& mapping, std::vector<char>& buffer) {
    constexpr std::size_t kPage = 4096;
    buffer.assign(mapping.end - mapping.begin, 0);
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got =
            pread(memory, buffer.data() + done, buffer.size() - done, static_cast<off_t>(mapping.begin + done));
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else {
            done = (done / kPage + 1) * kPage;  // skip the page that failed
        }
    }
}

}  // namespace tamrelsafe::testing
