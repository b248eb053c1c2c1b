// The program when its window or its X server goes away under it: another client destroys the
// window (a window manager's kill, a desktop that ends badly), or the server stops answering
// while frames are on their way. Either way the program locks and ends as after a close, with
// exit status 0, its database as it was and its lock file free for the next start; both with
// the shared-memory presentation and through the X connection alone (as over ssh -X). A server
// that stops answering (a frozen ssh -X link, a suspended remote desktop) holds up neither a
// quit nor the idle lock; and every way the program is ended from outside locks it first.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../vault/vault_test_support.hpp"
#include "app/startup.hpp"
#include "vault/opened_vault.hpp"
#include "program_driver.hpp"  // before the X headers, whose macros clash with the program's names

#include <X11/Xlib.h>

namespace tamrelsafe {
namespace {

using namespace std::chrono_literals;
using testing::StoppedServer;

// A hang is for good; the program normally ends well within a second.
constexpr auto kEndLimit = 5s;
constexpr int kClockStepsToIdleLock = 10;  // ten steps of the test build's 31 s pass the 300 s

// A database whose one entry's password the tests copy and look for afterwards.
void save_database_with_an_entry(const std::string& path) {
    tamrel_data::Database database;
    database.add_entry(tamrel_data::DataEntry{"Bank", {{"password", "kept"}}, 0});
    database.save(tamrel_storage::WriteTarget(path), testing::test_key());
}

// The file at the path opens under the passphrase with the entry of save_database_with_an_entry.
void expect_opens_with_the_entry(const std::string& path, const std::string& name) {
    const OpenedVault opened = open_vault(path, SecretString(testing::kPassphrase));
    EXPECT_EQ(opened.status, OpenStatus::opened) << name << ": the file opens under the passphrase";
    const auto entry = opened.database.entries.find("Bank");
    EXPECT_TRUE(entry != opened.database.entries.end() && entry->second.properties.at("password") == "kept") << name;
}

struct Server {
    const char* name;
    std::vector<std::string> arguments;  // for Xvfb
    friend void PrintTo(const Server& server, std::ostream* out) { *out << server.name; }
};

class EndingProgram : public testing::ProgramDriver {
protected:
    using ProgramDriver::ProgramDriver;

    // The program's exit code once it ended, -1 when it did not end within kEndLimit (it is
    // killed then).
    int exit_code_when_ended() {
        const testing::Finished finished = testing::finish(child_, kEndLimit, [] {});
        child_ = testing::Child{};
        window_.clear();
        return finished.exit_code;
    }
};

class WindowGone : public EndingProgram, public ::testing::WithParamInterface<Server> {
protected:
    WindowGone() : EndingProgram(GetParam().arguments) {
        tamrel_data::Database().save(tamrel_storage::WriteTarget(database_), testing::test_key());
    }

    void expect_lock_file_free() {
        DatabaseLock lock;
        EXPECT_TRUE(lock.acquire(database_)) << GetParam().name << ": the next start finds the database free";
    }
};

TEST_P(WindowGone, AWindowDestroyedByAnotherClientLocksAndEnds) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(unlock(testing::kPassphrase));
    const std::string database = testing::read_bytes(database_);

    Display* other_client = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(other_client, nullptr);
    XDestroyWindow(other_client, std::stoul(window_));
    XSync(other_client, False);
    XCloseDisplay(other_client);

    EXPECT_EQ(exit_code_when_ended(), 0) << GetParam().name;
    EXPECT_EQ(testing::read_bytes(database_), database) << GetParam().name;
    expect_lock_file_free();
}

// The unlock screen's blinking text cursor keeps frames coming while the server is stopped.
TEST_P(WindowGone, AQuitWhileTheServerStopsAnsweringEnds) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(wait_for_route(screen::unlock)["route"], testing::route_number(screen::unlock));
    const std::string database = testing::read_bytes(database_);
    {
        const StoppedServer stopped(server_.pid());
        std::this_thread::sleep_for(2s);  // frames are sent, and their wait for the server begins
        kill(child_.pid, SIGTERM);
        EXPECT_EQ(exit_code_when_ended(), 0) << GetParam().name;
    }
    EXPECT_EQ(testing::read_bytes(database_), database) << GetParam().name;
    expect_lock_file_free();
}

// While the server is stopped, a copied password's clearing falls due: the program does not wait
// for the server's answer for good. A quit still ends it and writes the database back (here: a
// file another program emptied meanwhile), and the idle lock still runs.
TEST_P(WindowGone, AStoppedServerHoldsUpNeitherAQuitNorTheIdleLock) {
    enum class Then { quit, idle_lock };
    for (const auto& [then, name] : {std::pair{Then::quit, "SIGTERM"}, std::pair{Then::idle_lock, "the idle lock"}}) {
        const std::string trace = std::string(GetParam().name) + ", " + name;
        SCOPED_TRACE(trace);
        save_database_with_an_entry(database_);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(unlock(testing::kPassphrase));
        click_item("##entry");
        click_item("Copy##password");
        ASSERT_EQ(clipboard(), "kept");
        {
            const StoppedServer stopped(server_.pid());
            kill(child_.pid, SIGUSR2);  // the clock 31 s on: the clearing is due
            std::this_thread::sleep_for(300ms);
            if (then == Then::quit) {
                testing::write_bytes(database_, "");
                kill(child_.pid, SIGTERM);
                EXPECT_EQ(exit_code_when_ended(), 0);
                expect_opens_with_the_entry(database_, trace);
                continue;
            }
            for (int step = 1; step < kClockStepsToIdleLock; ++step) {
                kill(child_.pid, SIGUSR2);
                std::this_thread::sleep_for(100ms);
            }
            std::map<std::string, std::string> shown;
            for (const auto until = std::chrono::steady_clock::now() + kEndLimit;
                 shown["route"] != testing::route_number(screen::unlock) && std::chrono::steady_clock::now() < until;) {
                shown = state();
            }
            EXPECT_EQ(shown["route"], testing::route_number(screen::unlock)) << "locked meanwhile";
            EXPECT_EQ(shown["error"], "TamrelSafe was locked after 5 minutes without activity.");
        }
        EXPECT_EQ(quit(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Presentations, WindowGone,
                         ::testing::Values(Server{"with MIT-SHM", {}},
                                           Server{"without MIT-SHM", {"-extension", "MIT-SHM"}}),
                         [](const ::testing::TestParamInfo<Server>& parameter) {
                             return parameter.index == 0 ? "SharedMemory" : "Socket";
                         });

// However the unlocked program is ended from outside (SIGTERM as the session ends, SIGHUP from a
// closed terminal, SIGQUIT, or its X server gone), it locks first: a database file that another
// program emptied meanwhile is written again from memory. The ends that are the user's exit with
// status 0; a lost display says so with its own.
struct End {
    const char* name;
    const char* test_name;
    int signal;  // sent to the program; 0: the X server is killed instead
    int exit_code;
    friend void PrintTo(const End& end, std::ostream* out) { *out << end.name; }
};

class ProgramEnds : public EndingProgram, public ::testing::WithParamInterface<End> {};

TEST_P(ProgramEnds, LockAndWriteTheUnlockedDatabaseBack) {
    save_database_with_an_entry(database_);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(unlock(testing::kPassphrase));
    testing::write_bytes(database_, "");
    if (GetParam().signal != 0) {
        kill(child_.pid, GetParam().signal);
    } else {
        kill(server_.pid(), SIGKILL);
    }
    EXPECT_EQ(exit_code_when_ended(), GetParam().exit_code) << GetParam().name;
    expect_opens_with_the_entry(database_, GetParam().name);
}

// A signal the program was started with ignored stays ignored, as the user asked (nohup, or a
// shell that starts a background job with SIGINT and SIGQUIT ignored): the program goes on. A
// signal not ignored still locks and ends it.
TEST_F(EndingProgram, ASignalIgnoredAtTheStartStaysIgnored) {
    save_database_with_an_entry(database_);
    launcher_ = {"sh", "-c", "trap '' HUP INT; exec \"$0\" \"$@\""};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(unlock(testing::kPassphrase));
    for (const int ignored : {SIGHUP, SIGINT}) kill(child_.pid, ignored);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(state()["route"], testing::route_number(screen::entry_list)) << "still running, unlocked";
    testing::write_bytes(database_, "");
    kill(child_.pid, SIGQUIT);
    EXPECT_EQ(exit_code_when_ended(), 0);
    expect_opens_with_the_entry(database_, "SIGQUIT after ignored signals");
}

INSTANTIATE_TEST_SUITE_P(Ends, ProgramEnds,
                         ::testing::Values(End{"SIGTERM", "Sigterm", SIGTERM, 0}, End{"SIGHUP", "Sighup", SIGHUP, 0},
                                           End{"SIGQUIT", "Sigquit", SIGQUIT, 0},
                                           End{"the X server killed", "ServerKilled", 0, kDisplayLostExitCode}),
                         [](const ::testing::TestParamInfo<End>& end) { return end.param.test_name; });

}  // namespace
}  // namespace tamrelsafe
