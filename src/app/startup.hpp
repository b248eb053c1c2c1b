// What start-up does before the window opens and what it holds for the whole run: process
// hardening, the fatal report, the database path, the single-instance lock file and the
// known folders.
#pragma once

#include <string>
#include <string_view>

#include "vault/results.hpp"

namespace tamrelsafe {

// No core dumps, no ptrace attach by other processes of the user, SIGPIPE ignored; an
// uncaught exception or a fatal signal (stack-guard and fortify failures end in SIGABRT)
// ends the process at once with exit code kFatalExitCode and no message.
void harden_process();
inline constexpr int kFatalExitCode = 3;
// The exit code after the X display was lost (the server ended, or the link to it): the
// program locked and ended as after a quit, but not by the user's choice.
inline constexpr int kDisplayLostExitCode = 4;

// Writes "tamrelsafe: <message>\n" to standard error. The caller returns its exit code.
void fatal_error(std::string_view message);

// The data folder: $XDG_DATA_HOME (when absolute) or $HOME/.local/share; empty when neither
// variable gives a folder.
[[nodiscard]] std::string data_folder();

// Where a lock keeps the database when its own folder cannot take it: the data folder, then the
// user's state folder ($XDG_STATE_HOME when absolute, else $HOME/.local/state) and runtime folder
// ($XDG_RUNTIME_DIR), each only when it is a folder of this user that nobody else may write.
[[nodiscard]] KeepingFolders keeping_folders();

// The data folder, then "/tamrelsafe" and "secrets.db" joined as plain text: the file
// tamrelsafesecrets.db directly in the data folder. Empty without a data folder.
[[nodiscard]] std::string default_database_path();

// The absolute form of the path; the canonical form when the file exists.
[[nodiscard]] std::string resolve_database_path(std::string_view path);

// The user's download folder: XDG_DOWNLOAD_DIR of user-dirs.dirs, else $HOME/Downloads;
// empty without a home folder.
[[nodiscard]] std::string downloads_folder();

// Keeps a second instance off the same database: an exclusive lock on the empty file
// "<database>.native-lock", held until release or destruction. The file is never deleted.
class DatabaseLock {
public:
    DatabaseLock() = default;
    ~DatabaseLock() { release(); }
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

    // Creates the database's folder when missing (owner-only), then opens and locks the lock
    // file. False when the folder cannot be made, the file cannot be opened (also when it is
    // a symbolic link) or another process holds the lock.
    [[nodiscard]] bool acquire(const std::string& database_path);
    void release();
    [[nodiscard]] bool held() const { return descriptor_ >= 0; }

private:
    int descriptor_ = -1;
};

inline constexpr std::string_view kLockFileSuffix = ".native-lock";

// What the window shows instead of every screen when the lock was not taken.
[[nodiscard]] std::string lock_failure_text(const std::string& database_path);

}  // namespace tamrelsafe
