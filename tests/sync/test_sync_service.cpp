/*
 * Runs the Python test service as a child process, giving it a fresh temporary folder. The child
 * writes a one-line JSON description to stdout with its authority PEM and the port of each
 * listener. Its stdin pipe stays open for the life of the shared instance. On destruction that
 * pipe is closed, the child is given time to exit or is killed, and the folder is removed.
 */
#include "test_sync_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

extern char** environ;

namespace tamrelsafe::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, with python3-cryptography
constexpr const char* kScript = TAMREL_SYNC_SERVICE_DIR "/service/sync_service.py";

// Reads one byte at a time so nothing past the newline is taken from the pipe. It stops early on
// end of file or a read error.
std::string read_line(int descriptor) {
    std::string line;
    char c = 0;
    while (::read(descriptor, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

}  // namespace

TestSyncService& TestSyncService::shared() {
    // Built on the first call and destroyed at program exit. If the constructor throws, the next
    // call tries again.
    static const std::unique_ptr<TestSyncService> service(new TestSyncService);
    return *service;
}

TestSyncService::TestSyncService() {
    std::string folder_template = (std::filesystem::temp_directory_path() / "tamrel-sync-service-XXXXXX").string();
    if (::mkdtemp(folder_template.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = folder_template;
    int to_service[2];
    int from_service[2];
    // Close-on-exec keeps every pipe end out of the child except the two mapped to its stdin and
    // stdout.
    if (::pipe2(to_service, O_CLOEXEC) != 0 || ::pipe2(from_service, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_service[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_service[1], 1);
    char* const arguments[] = {const_cast<char*>(kPython), const_cast<char*>(kScript), folder_.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, kPython, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_service[0]);
    ::close(from_service[1]);
    input_ = to_service[1];
    // A failed spawn leaves the description empty, so the parse below fails and the constructor
    // throws.
    const std::string ready = spawned == 0 ? read_line(from_service[0]) : std::string();
    ::close(from_service[0]);
    if (spawned != 0) pid_ = -1;
    const nlohmann::json description = nlohmann::json::parse(ready, nullptr, false);
    if (!description.is_object()) throw std::runtime_error("the test sync service did not start: " + ready);
    ca_pem_ = description["ca"].get<std::string>();
    for (const auto& [listener, port] : description["ports"].items()) ports_[listener] = port.get<int>();
}

TestSyncService::~TestSyncService() {
    ::close(input_);
    if (pid_ > 0) {
        int status = 0;
        // Up to 50 waits of 20 ms, about one second, before the kill.
        for (int tries = 0; tries < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++tries) ::usleep(20'000);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

int TestSyncService::port(std::string_view listener) const {
    const auto found = ports_.find(listener);
    return found == ports_.end() ? 0 : found->second;
}

Url TestSyncService::url(std::string_view listener, std::string_view host, std::string_view path) const {
    Url url;
    url.https = listener != "http" && listener != "http6";
    url.host = host;
    url.port = std::to_string(port(listener));
    url.path = path;
    return url;
}

}  // namespace tamrelsafe::testing
