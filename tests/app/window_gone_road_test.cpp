// The program when its window or its X server goes away under it: another client destroys the
// window (a window manager's kill, a desktop that ends badly), or the server stops answering
// while frames are on their way. Either way the program locks and ends as after a close, with
// exit status 0, its database as it was and its lock file free for the next start; both with
// the shared-memory presentation and through the X connection alone (as over ssh -X).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../vault/vault_test_support.hpp"
#include "app/startup.hpp"
#include "program_driver.hpp"  // before the X headers, whose macros clash with the program's names

#include <X11/Xlib.h>

namespace tamrelsafe {
namespace {

using namespace std::chrono_literals;

// A hang is for good; the program normally ends well within a second.
constexpr auto kEndLimit = 5s;

struct Server {
    const char* name;
    std::vector<std::string> arguments;  // for Xvfb
    friend void PrintTo(const Server& server, std::ostream* out) { *out << server.name; }
};

class WindowGone : public testing::ProgramDriver, public ::testing::WithParamInterface<Server> {
protected:
    WindowGone() : ProgramDriver(GetParam().arguments) {
        tamrel_data::Database().save(tamrel_storage::WriteTarget(database_), testing::test_key());
    }

    // The program's exit code once it ended, -1 when it did not end within kEndLimit (it is
    // killed then).
    int exit_code_when_ended() {
        const testing::Finished finished = testing::finish(child_, kEndLimit, [] {});
        child_ = testing::Child{};
        return finished.exit_code;
    }

    void expect_lock_file_free() {
        DatabaseLock lock;
        EXPECT_TRUE(lock.acquire(database_)) << GetParam().name << ": the next start finds the database free";
    }
};

// Stops the X server for the scope: it takes no request and sends nothing.
class StoppedServer {
public:
    explicit StoppedServer(pid_t server) : server_(server) { kill(server_, SIGSTOP); }
    ~StoppedServer() { kill(server_, SIGCONT); }
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;

private:
    pid_t server_;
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

INSTANTIATE_TEST_SUITE_P(Presentations, WindowGone,
                         ::testing::Values(Server{"with MIT-SHM", {}},
                                           Server{"without MIT-SHM", {"-extension", "MIT-SHM"}}),
                         [](const ::testing::TestParamInfo<Server>& parameter) {
                             return parameter.index == 0 ? "SharedMemory" : "Socket";
                         });

}  // namespace
}  // namespace tamrelsafe
