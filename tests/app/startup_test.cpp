/*
 * Tests the startup helpers: the default database path from XDG_DATA_HOME and HOME, the folders
 * where a lock may keep the database, path resolution, the per-database lock file, the downloads
 * folder read from user-dirs.dirs, the fatal error line and the hardening that turns crashes into
 * exit code 3. TemporaryFolder gives a test its own folder on disk, and EnvironmentScope sets or
 * unsets variables until it is destroyed. Table tests build one EnvironmentScope per case, so each
 * case's variables are put back before the next case sets its own. The test that changes the
 * working directory restores it at its end.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// These are the C library's stack-protector and fortify failure handlers, declared here so the
// death test can call them directly and check that harden_process also catches them.
extern "C" void __stack_chk_fail(void);
extern "C" void __chk_fail(void);

namespace tamrelsafe {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TemporaryFolder {
public:
    TemporaryFolder() {
        // mkdtemp rewrites the trailing six X's in place, so the pattern must be a writable
        // buffer. It creates the folder with owner-only permissions.
        std::string pattern = (fs::temp_directory_path() / "tamrelsafe-startup-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        // Owner permissions are restored first, so that remove_all can enter and empty a folder
        // whose permissions a test narrowed. Errors are ignored because a destructor must not
        // throw.
        fs::permissions(path_, fs::perms::owner_all, ignored);
        fs::remove_all(path_, ignored);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets or unsets environment variables for one scope.
class EnvironmentScope {
public:
    EnvironmentScope(std::vector<std::pair<const char*, std::optional<std::string>>> variables) {
        for (const auto& [name, value] : variables) {
            // The previous value is recorded before the change: std::nullopt means the variable
            // was unset, and the destructor then unsets it again.
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }
    ~EnvironmentScope() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }

private:
    // Only the name pointers are kept, so the strings must outlive the scope. Every caller here
    // passes literals.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(Startup, DefaultDatabaseIsTamrelsafesecretsInTheDataFolder) {
    struct Case {
        const char* name;
        std::optional<std::string> data_home, home;
        std::string expected;
    };
    // XDG_DATA_HOME counts only when it is absolute and nonempty. Otherwise HOME with
    // /.local/share is used, and with no usable HOME the result is empty. For example,
    // "relative/data" with HOME=/home/u gives /home/u/.local/share/tamrelsafesecrets.db.
    const std::vector<Case> cases = {
        {"data home", "/data", "/home/u", "/data/tamrelsafesecrets.db"},
        {"relative data home is ignored", "relative/data", "/home/u", "/home/u/.local/share/tamrelsafesecrets.db"},
        {"empty data home", "", "/home/u", "/home/u/.local/share/tamrelsafesecrets.db"},
        {"home only", std::nullopt, "/home/u", "/home/u/.local/share/tamrelsafesecrets.db"},
        {"neither", std::nullopt, std::nullopt, ""},
        {"empty home", std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        const EnvironmentScope environment({{"XDG_DATA_HOME", c.data_home}, {"HOME", c.home}});
        EXPECT_EQ(default_database_path(), c.expected) << c.name;
    }
}

// Where a lock keeps the database when its folder cannot take it: the data folder, then the state
// and runtime folders only where they are this user's and nobody else may write them; no home
// folder is a setting like any other.
TEST(Startup, KeepingFoldersAreTheDataFolderAndPrivateFoldersOnly) {
    const TemporaryFolder folder;
    const std::string home = folder.path().string();
    fs::create_directories(folder.path() / ".local" / "state");
    fs::create_directories(folder.path() / "runtime");
    fs::create_directories(folder.path() / "shared");
    // The permissions are set explicitly so the umask cannot change them: runtime is 0700 and
    // counts as private, while shared is 0777 and must be refused as writable by others.
    fs::permissions(folder.path() / "runtime", fs::perms::owner_all);
    fs::permissions(folder.path() / "shared", fs::perms::all);
    struct Case {
        const char* name;
        std::optional<std::string> home, state_home, runtime;
        std::string data;
        std::vector<std::string> others;
    };
    // An unset state home falls back to HOME/.local/state, and so does a relative one. An absolute
    // state home that does not exist yields no state folder at all. Without HOME the data folder
    // is empty, but a private runtime folder still counts.
    const std::vector<Case> cases = {
        {"home, state and runtime folders",
         home,
         std::nullopt,
         home + "/runtime",
         home + "/.local/share",
         {home + "/.local/state", home + "/runtime"}},
        {"a relative state home is ignored", home, "state", std::nullopt, home + "/.local/share",
         {home + "/.local/state"}},
        {"a state home that is not there", home, home + "/missing", std::nullopt, home + "/.local/share", {}},
        {"a folder others may write", home, home + "/shared", home + "/shared", home + "/.local/share", {}},
        {"no home", std::nullopt, std::nullopt, home + "/runtime", "", {home + "/runtime"}},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "", {}},
    };
    for (const Case& c : cases) {
        const EnvironmentScope environment({{"HOME", c.home},
                                            {"XDG_DATA_HOME", std::nullopt},
                                            {"XDG_STATE_HOME", c.state_home},
                                            {"XDG_RUNTIME_DIR", c.runtime}});
        const KeepingFolders folders = keeping_folders();
        EXPECT_EQ(folders.data, c.data) << c.name;
        EXPECT_EQ(folders.others, c.others) << c.name;
    }
}

TEST(Startup, PathIsAbsoluteAndCanonicalOnceTheFileExists) {
    const TemporaryFolder folder;
    fs::create_directory(folder.path() / "real");
    std::ofstream(folder.path() / "real" / "a.db") << "x";
    fs::create_directory_symlink(folder.path() / "real", folder.path() / "link");
    const fs::path previous = fs::current_path();
    fs::current_path(folder.path());
    // Both link and .. are resolved, so the canonical form lands in real.
    EXPECT_EQ(resolve_database_path("link/../link/a.db"), (folder.path() / "real" / "a.db").string());
    EXPECT_EQ(resolve_database_path("link/new.db"), (folder.path() / "link" / "new.db").string())
        << "a file that does not exist yet keeps its absolute, not canonical, form";
    fs::current_path(previous);
}

TEST(Startup, LockFileKeepsASecondInstanceOffTheSameDatabase) {
    const TemporaryFolder folder;
    // The folders new and folder do not exist yet: acquire must create them itself.
    const std::string database = (folder.path() / "new" / "folder" / "secrets.db").string();
    DatabaseLock first;
    ASSERT_TRUE(first.acquire(database));
    EXPECT_EQ(fs::status(folder.path() / "new").permissions(), fs::perms::owner_all) << "folders are owner-only";
    // The lock file sits beside the database, under the suffix .native-lock, with mode 0600.
    EXPECT_EQ(fs::status(database + ".native-lock").permissions(), fs::perms::owner_read | fs::perms::owner_write);

    DatabaseLock second;
    EXPECT_FALSE(second.acquire(database));
    DatabaseLock other_database;
    // A lock on one database does not block another database, even in the same folder tree.
    EXPECT_TRUE(other_database.acquire((folder.path() / "other.db").string()));
    first.release();
    EXPECT_TRUE(second.acquire(database)) << "the lock ends with its holder";
    EXPECT_TRUE(fs::exists(database + ".native-lock")) << "the lock file is never deleted";
}

TEST(Startup, LockFailsWhereTheFolderCannotBeMadeOrTheFileIsALink) {
    const TemporaryFolder folder;
    std::ofstream(folder.path() / "plain-file") << "x";
    // The parent is a regular file, so the database's folder can never be created.
    const std::string under_a_file = (folder.path() / "plain-file" / "secrets.db").string();
    DatabaseLock lock;
    EXPECT_FALSE(lock.acquire(under_a_file));
    EXPECT_EQ(lock_failure_text(under_a_file),
              "TamrelSafe is already running with this database, or its folder cannot be written: " +
                  (folder.path() / "plain-file").string());

    const std::string database = (folder.path() / "linked.db").string();
    // The lock file's path is a symlink to a missing target. acquire must refuse it rather than
    // create the target.
    fs::create_symlink(folder.path() / "elsewhere", database + ".native-lock");
    EXPECT_FALSE(lock.acquire(database));
    EXPECT_FALSE(fs::exists(folder.path() / "elsewhere")) << "nothing is created through the link";
}

TEST(Startup, DownloadsFolderFollowsUserDirs) {
    const TemporaryFolder folder;
    const std::string home = folder.path().string();
    const EnvironmentScope environment({{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}});
    // With no user-dirs.dirs file, the default is HOME/Downloads. Once the file exists,
    // XDG_DOWNLOAD_DIR is read and $HOME is expanded.
    EXPECT_EQ(downloads_folder(), home + "/Downloads");
    fs::create_directory(folder.path() / ".config");
    std::ofstream(folder.path() / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    EXPECT_EQ(downloads_folder(), home + "/Fetched");
}

TEST(Startup, FatalErrorIsOneLineOnStandardError) {
    ::testing::internal::CaptureStderr();
    fatal_error("Could not open the X display.");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tamrelsafe: Could not open the X display.\n");
}

using StartupDeathTest = ::testing::Test;

TEST_F(StartupDeathTest, FatalPathsEndWithExitCodeThreeAndNoMessage) {
    // The threadsafe style re-executes the test binary for each death check instead of forking the
    // current process state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto exits_three = ::testing::ExitedWithCode(kFatalExitCode);
    // "^$" demands an empty standard error. The last two checks pass "", which matches any output.
    EXPECT_EXIT((harden_process(), std::terminate()), exits_three, "^$");
    EXPECT_EXIT((harden_process(), raise(SIGSEGV)), exits_three, "^$");
    EXPECT_EXIT((harden_process(), std::abort()), exits_three, "^$");
    EXPECT_EXIT((harden_process(), __stack_chk_fail()), exits_three, "");
    EXPECT_EXIT((harden_process(), __chk_fail()), exits_three, "");
}

}  // namespace
}  // namespace tamrelsafe
