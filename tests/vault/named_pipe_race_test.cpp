// The vault reads the database file and the files beside it on the UI thread. A file that
// becomes a named pipe between the check of its type and its opening must not keep a reader
// waiting for a writer: a fake of stat turns the file into a pipe right after answering for it.

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "../support/named_pipe.hpp"
#include "vault/file_reading.hpp"
#include "vault/online_copies.hpp"
#include "vault_test_support.hpp"

namespace {

// The next stat of this path answers for the file and then turns it into a named pipe.
std::string pipe_after_stat;

}  // namespace

extern "C" int stat(const char* path, struct stat* status) noexcept {
    const int result = ::fstatat(AT_FDCWD, path, status, 0);
    if (!pipe_after_stat.empty() && pipe_after_stat == path) {
        pipe_after_stat.clear();
        tamrelsafe::testing::make_named_pipe(path);
    }
    return result;
}

namespace tamrelsafe::testing {
namespace {

using NamedPipeRace = VaultTest;

TEST_F(NamedPipeRace, AFileThatBecomesAPipeWhileItIsOpenedIsRefusedAtOnce) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> read;
    };
    const Case cases[] = {
        {"the database and state file reader",
         [](const std::string& path) {
             std::string bytes;
             EXPECT_EQ(read_file_bounded(path, 1024, bytes), BoundedRead::failed);
         }},
        {"the digest of the database file", [](const std::string& path) { EXPECT_EQ(database_file_digest(path), ""); }},
    };
    const std::string path = (folder_ / "safe.db").string();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove(path);
        std::ofstream(path) << "the file's bytes";
        pipe_after_stat = path;
        EXPECT_TRUE(ends_without_a_peer(path, [&] { test.read(path); }));
        EXPECT_TRUE(pipe_after_stat.empty()) << "the reader did not ask for the file's type";
        pipe_after_stat.clear();
    }
}

}  // namespace
}  // namespace tamrelsafe::testing
