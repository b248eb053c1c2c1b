// The start-up configuration that main hands to the application object.
#pragma once

#include <cstdint>
#include <string>

#include "vault/results.hpp"

namespace tamrelsafe {

inline constexpr std::int64_t kIdleLockSeconds = 300;

struct AppConfig {
    std::string database_path;  // resolved, absolute, UTF-8
    std::int64_t idle_lock_seconds = kIdleLockSeconds;
    bool run_inline = false;    // true: tasks and sync jobs run on the UI thread
    std::string startup_error;  // empty, or the lock-file failure text
    std::string server;         // the sync server address text
    // Where a lock keeps the database when its own folder cannot take it (keeping_folders()).
    KeepingFolders keeping_folders;
};

}  // namespace tamrelsafe
