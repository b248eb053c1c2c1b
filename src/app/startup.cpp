/*
 * Does the platform work of start-up. It locks down the process against dumps and crashes, finds
 * folders from the XDG environment variables with home-folder fallbacks, and takes the database's
 * single-instance lock. An empty string stands for "no folder". DatabaseLock owns one file
 * descriptor: acquire releases any earlier descriptor first, and the destructor releases the last.
 */
#include "app/startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>

#include "atomic_file.hpp"

namespace tamrelsafe {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr mode_t kOwnerOnlyFolder = 0700;
constexpr mode_t kOwnerOnlyFile = 0600;
constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;  // the folder settings file is a few hundred bytes

// _exit skips destructors and atexit handlers, and it is one of the calls allowed inside a signal
// handler.
[[noreturn]] void end_fatally() noexcept { _exit(kFatalExitCode); }

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Creates every missing folder of the path, owner-only.
bool create_folders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const std::filesystem::path& part : folder) {
        partial /= part;
        // Walks the path one component at a time: "/a/b" tries "/", then "/a", then "/a/b". EEXIST
        // is accepted at each step, so the final check is what rejects a file standing where a
        // folder should be.
        if (mkdir(partial.c_str(), kOwnerOnlyFolder) != 0 && errno != EEXIST) return false;
    }
    std::error_code error;
    return std::filesystem::is_directory(folder, error);
}

}  // namespace

void harden_process() {
    // A process that is not dumpable also refuses ptrace attach by the user's other processes; the
    // zero core limit keeps core files off as well.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::set_terminate(end_fatally);
    struct sigaction fatal {};
    fatal.sa_handler = [](int) { end_fatally(); };
    sigemptyset(&fatal.sa_mask);
    for (int signal_number : kFatalSignals) sigaction(signal_number, &fatal, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of ending
    // the process.
    sigaction(SIGPIPE, &ignore, nullptr);
}

void fatal_error(std::string_view message) {
    std::fprintf(stderr, "tamrelsafe: %.*s\n", static_cast<int>(message.size()), message.data());
}

std::string data_folder() {
    std::string folder = environment("XDG_DATA_HOME");
    if (folder.empty() || folder.front() != '/') {  // a relative setting is ignored
        const std::string home = environment("HOME");
        if (home.empty()) return {};
        folder = home + "/.local/share";
    }
    return folder;
}

KeepingFolders keeping_folders() {
    KeepingFolders folders;
    folders.data = data_folder();
    std::string state = environment("XDG_STATE_HOME");
    if (state.empty() || state.front() != '/') {  // a relative setting is ignored
        const std::string home = environment("HOME");
        state = home.empty() ? std::string() : home + "/.local/state";
    }
    // Only the state and runtime folders are tested here; the data folder was taken above without
    // these checks.
    for (const std::string& folder : {state, environment("XDG_RUNTIME_DIR")}) {
        struct stat status {};
        // Only a folder nobody else may write: a copy there stays as written.
        if (folder.starts_with('/') && ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
            status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
            folders.others.push_back(folder);
        }
    }
    return folders;
}

std::string default_database_path() {
    const std::string folder = data_folder();
    if (folder.empty()) return {};
    return folder + "/" + "tamrelsafe" + "secrets.db";
}

std::string resolve_database_path(std::string_view path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), error);
    // When no absolute form can be built, the path is returned as given. canonical fails for a
    // missing file, and the absolute form, links unresolved, is returned then.
    if (error) return std::string(path);
    const std::filesystem::path canonical = std::filesystem::canonical(absolute, error);
    return error ? absolute.string() : canonical.string();
}

std::string downloads_folder() {
    const std::string home = environment("HOME");
    if (home.empty()) return {};
    std::string config = environment("XDG_CONFIG_HOME");
    if (config.empty() || config.front() != '/') config = home + "/.config";
    // Read on the UI thread: never waits for a writer of a named pipe in the file's place.
    const std::optional<std::string> text =
        tamrel_storage::read_file_bounded(config + "/user-dirs.dirs", 0, kMaxUserDirsBytes);
    std::istringstream dirs(text.value_or(std::string()));
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    constexpr std::string_view kHome = "$HOME";
    std::string line;
    while (std::getline(dirs, line)) {
        // A line such as XDG_DOWNLOAD_DIR="$HOME/Dl" yields the home folder plus "/Dl". The first
        // value that ends up absolute wins, and a missing file falls through to $HOME/Downloads.
        if (!line.starts_with(kKey) || !line.ends_with('"')) continue;
        std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
        if (value.starts_with(kHome)) value.replace(0, kHome.size(), home);
        if (value.starts_with('/')) return value;
    }
    return home + "/Downloads";
}

bool DatabaseLock::acquire(const std::string& database_path) {
    // Releasing first keeps a second acquire from leaking the earlier descriptor.
    release();
    const std::filesystem::path folder = std::filesystem::path(database_path).parent_path();
    if (!folder.empty() && !create_folders(folder)) return false;
    const std::string lock_path = database_path + std::string(kLockFileSuffix);
    // O_NOFOLLOW refuses a symbolic link at the lock path. O_CLOEXEC keeps child processes from
    // inheriting the descriptor, and with it the lock.
    const int descriptor = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kOwnerOnlyFile);
    if (descriptor < 0) return false;
    // LOCK_NB makes a lock held elsewhere fail at once instead of blocking start-up. Closing the
    // descriptor, here or in release, is what gives the lock up.
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        close(descriptor);
        return false;
    }
    descriptor_ = descriptor;
    return true;
}

void DatabaseLock::release() {
    if (descriptor_ >= 0) {
        close(descriptor_);
        descriptor_ = -1;
    }
}

std::string lock_failure_text(const std::string& database_path) {
    return "TamrelSafe is already running with this database, or its folder cannot be written: " +
           std::filesystem::path(database_path).parent_path().string();
}

}  // namespace tamrelsafe
