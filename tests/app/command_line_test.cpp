/*
 * Tests parse_command_line and the two fixed texts the program prints. Each case in the table gets
 * the program name put in front and is parsed. The test then checks the action chosen, the exit
 * code when that action is not run, and the database path and server that were kept. The table
 * shows that option pairs are read in order until one argument decides the outcome. A later pair
 * replaces an earlier one, and a value is taken as it stands even when it starts with dashes. A
 * missing value, an unknown argument or a positional argument gives usage with code 2, and nothing
 * after the deciding argument is read.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrelsafe {
namespace {

using Action = CommandLine::Action;

struct Case {
    const char* name;
    std::vector<const char*> args;  // after the program name
    Action action;
    int exit_code;
    std::string database;
    std::string server;
};

TEST(CommandLine, ReadsPairsUntilTheDecidingArgument) {
    // The expected server for every case without --server, including cases that stop at usage, so
    // the default must be in place before parsing starts.
    const std::string def(kDefaultServerAddress);
    const std::vector<Case> cases = {
        {"no arguments", {}, Action::run, 0, "", def},
        {"database", {"--database", "/tmp/a.db"}, Action::run, 0, "/tmp/a.db", def},
        {"empty database value", {"--database", ""}, Action::run, 0, "", def},
        {"repeated option keeps the last", {"--database", "a", "--database", "b"}, Action::run, 0, "b", def},
        {"value starting with dashes", {"--database", "--version"}, Action::run, 0, "--version", def},
        {"server", {"--server", "http://127.0.0.1:8080"}, Action::run, 0, "", "http://127.0.0.1:8080"},
        {"version first", {"--version", "--bogus"}, Action::print_version, 0, "", def},
        {"help alone", {"--help"}, Action::print_usage, 0, "", def},
        {"help after a pair", {"--database", "x", "--help"}, Action::print_usage, 0, "x", def},
        {"server without value", {"--server"}, Action::print_usage, 2, "", def},
        {"database without value", {"--database"}, Action::print_usage, 2, "", def},
        {"unknown first argument", {"--bogus", "--help"}, Action::print_usage, 2, "", def},
        {"positional argument", {"file.db"}, Action::print_usage, 2, "", def},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"tamrelsafe"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // argc counts the program name, so the "database" case passes 3 and the "no arguments"
        // case passes 1.
        const CommandLine got = parse_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(got.action, c.action) << c.name;
        // Cases that run expect 0, but the parser's exit code is asserted only for the other
        // actions.
        if (got.action != Action::run) {
            EXPECT_EQ(got.exit_code, c.exit_code) << c.name;
        }
        EXPECT_EQ(got.database_path, c.database) << c.name;
        EXPECT_EQ(got.server, c.server) << c.name;
    }
}

TEST(CommandLine, Texts) {
    // Both texts end in a newline and are compared whole, so any change of wording or spacing
    // fails here.
    EXPECT_EQ(version_text(), "tamrelsafe 2026.12.3.1\n");
    EXPECT_EQ(usage_text("/usr/bin/tamrelsafe"),
              "Usage: /usr/bin/tamrelsafe [--database PATH] [--server URL]\n\n"
              "  --database PATH  open the database at PATH instead of the default\n"
              "  --server URL     use the sync service at URL, default https://sync.tamrelsafe.com\n"
              "  --version        print the version\n");
}

}  // namespace
}  // namespace tamrelsafe
