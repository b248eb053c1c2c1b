// The program's entry: reads the command line; the window and the App come with the
// application shell.
#include <cstdio>

#include "app/command_line.hpp"

int main(int argc, char** argv) {
    using tamrelsafe::CommandLine;
    const CommandLine command_line = tamrelsafe::parse_command_line(argc, argv);
    switch (command_line.action) {
        case CommandLine::Action::print_version:
            std::fputs(tamrelsafe::version_text().c_str(), stdout);
            return command_line.exit_code;
        case CommandLine::Action::print_usage:
            std::fputs(tamrelsafe::usage_text(argc > 0 ? argv[0] : "tamrelsafe").c_str(), stdout);
            return command_line.exit_code;
        case CommandLine::Action::run:
            break;
    }
    std::fputs("tamrelsafe: this build has no window yet\n", stderr);
    return 1;
}
