// Reading the command line: which database and sync server to use, or whether to
// print the version or the usage and stop.
#pragma once

#include <string>
#include <string_view>

namespace tamrelsafe {

inline constexpr std::string_view kVersionText = "2026.12.3.1";
inline constexpr std::string_view kDefaultServerAddress = "https://sync.tamrelsafe.com";

struct CommandLine {
    enum class Action { run, print_version, print_usage };

    Action action = Action::run;
    int exit_code = 0;          // for print_version and print_usage
    std::string database_path;  // empty: the default database
    std::string server;         // the sync server address text
};

// Arguments after the program name are read in pairs ("--database PATH", "--server URL");
// the first argument that is not such a pair decides: "--version" prints the version,
// "--help" the usage with exit code 0, anything else the usage with exit code 2.
[[nodiscard]] CommandLine parse_command_line(int argc, const char* const* argv);

// "tamrelsafe 2026.12.3.1\n"
[[nodiscard]] std::string version_text();

// The usage text, naming the program as it was started.
[[nodiscard]] std::string usage_text(std::string_view program_name);

}  // namespace tamrelsafe
