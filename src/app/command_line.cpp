/*
 * Turns argv into a CommandLine. The server starts as the default address, and each recognised
 * option and value pair overwrites one field, so a repeated option keeps its last value. The first
 * argument that is not such a pair ends parsing and settles the action and exit code.
 */
#include "app/command_line.hpp"

namespace tamrelsafe {

CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine result;
    result.server = std::string(kDefaultServerAddress);
    int i = 1;
    while (i < argc) {
        const std::string_view arg = argv[i];
        // This checks only that another argument follows, so "--database --help" takes "--help" as
        // the path.
        const bool has_value = i + 1 < argc;
        if (arg == "--database" && has_value) {
            result.database_path = argv[i + 1];
        } else if (arg == "--server" && has_value) {
            result.server = argv[i + 1];
        } else if (arg == "--version") {
            result.action = CommandLine::Action::print_version;
            result.exit_code = 0;
            return result;
        } else {
            result.action = CommandLine::Action::print_usage;
            result.exit_code = arg == "--help" ? 0 : 2;
            return result;
        }
        // Skips past the option and its value. "--database" as the last argument has no value, so
        // it ends in the usage with exit code 2.
        i += 2;
    }
    return result;
}

std::string version_text() { return "tamrelsafe " + std::string(kVersionText) + "\n"; }

std::string usage_text(std::string_view program_name) {
    std::string text = "Usage: ";
    text += program_name;
    text +=
        " [--database PATH] [--server URL]\n\n"
        "  --database PATH  open the database at PATH instead of the default\n"
        "  --server URL     use the sync service at URL, default ";
    text += kDefaultServerAddress;
    text += "\n  --version        print the version\n";
    return text;
}

}  // namespace tamrelsafe
