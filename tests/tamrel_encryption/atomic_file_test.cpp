/*
 * Tests write_file and read_file against a real folder. Files get a fixed-length prefix before the
 * body, are created owner-only with owner-only parent folders, and reach their target through a
 * temporary name and a rename. Readers, racing writers and killed writers must only ever see one
 * complete version. The file defines its own renameat2, which runs a one-shot hook and can refuse
 * exchanges, so tests can change the target between the writer's look and its rename. Other tests
 * swap libsodium's random source to force name collisions, or fork children with a file size limit
 * or SIGKILL to model a full disk and a sudden stop.
 */
#include "atomic_file.hpp"
#include "temporary_folder.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Runs once before the next rename that takes flags (cleared first): a test changes what stands at
// the target between the writer's look and its rename.
std::function<void(unsigned int flags)> before_rename;
// While set, an exchange of two names fails with EINVAL, as on a file system without it.
bool exchange_unsupported = false;

}  // namespace

// C linkage lets this definition stand in for the C library's renameat2 when the writer renames.
// The hook is moved out before it runs, so it fires once, and an empty before_rename afterwards
// shows the rename was reached.
extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
    if (const std::function<void(unsigned int)> hook = std::exchange(before_rename, nullptr)) hook(flags);
    if ((flags & RENAME_EXCHANGE) != 0 && exchange_unsupported) {
        errno = EINVAL;
        return -1;
    }
    // Calls the system call directly, so the real rename still happens, with the flags the writer
    // passed.
    return static_cast<int>(::syscall(SYS_renameat2, from_folder, from, to_folder, to, flags));
}

namespace {

namespace fs = std::filesystem;
using tamrel_storage::StorageExistsError;
using tamrel_storage::StorageWriteError;
using tamrel_storage::write_file;
using tamrel_storage::WriteTarget;

using tamrel_test::contents;

// The fixture takes folder_ and path() from TemporaryFolderTest; strays lets each test confirm
// that no temporary file was left beside the target.
class AtomicFile : public tamrel_test::TemporaryFolderTest {
protected:
    // Names in the folder other than the ones given.
    std::vector<std::string> strays(const std::vector<std::string>& expected) const {
        std::vector<std::string> found;
        for (const auto& item : fs::directory_iterator(folder_)) {
            const std::string name = item.path().filename().string();
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
                found.push_back(name);
            }
        }
        return found;
    }
};

// Masks to the permission bits, including setuid, setgid and sticky, so 0600 compares exactly. A
// failed stat is reported and yields 0 from the zeroed struct.
mode_t mode_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST_F(AtomicFile, WritesAnOwnerOnlyFileAndItsFolders) {
    const mode_t old_mask = umask(0);  // a permissive umask must not widen the file's access
    const std::string target = path("new/inner/data.db");
    // Neither "new" nor "new/inner" exists yet, so write_file must create both folders with mode
    // 0700.
    write_file(target, "body bytes", "TSDB002");
    umask(old_mask);
    EXPECT_EQ(contents(target), "TSDB002body bytes");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(path("new")), 0700u);
    EXPECT_EQ(mode_of(path("new/inner")), 0700u);
    struct stat status {};
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, getuid());
    // Exactly one entry remains in the inner folder: no temporary name is left beside data.db.
    EXPECT_EQ(std::distance(fs::directory_iterator(path("new/inner")), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, EmptyBodyGivesThePrefixAlone) {
    const std::string target = path("empty");
    // write_file_v1_prefix writes with "TSDB001"; read_file at offset 0 strips that prefix, so an
    // empty body reads back as empty.
    tamrel_storage::write_file_v1_prefix(target, "");
    EXPECT_EQ(contents(target), "TSDB001");
    EXPECT_EQ(tamrel_storage::read_file(target, 0), "");
}

TEST_F(AtomicFile, RefusesAPrefixOfAnotherLengthBeforeTouchingAnything) {
    // Both prefixes are one character away from the seven of "TSDB001", one shorter and one
    // longer. The write must throw before it creates the missing folder.
    for (const char* prefix : {"TSDB01", "TSDB0001"}) {
        const std::string target = path("missing/file");
        try {
            write_file(target, "x", prefix);
            ADD_FAILURE() << "written with prefix " << prefix;
        } catch (const StorageWriteError& error) {
            EXPECT_EQ(error.what(), "Could not write " + target);
        }
        EXPECT_FALSE(fs::exists(path("missing")));
    }
}

TEST_F(AtomicFile, NoReplaceRefusesAnExistingTargetAndLeavesItUnchanged) {
    const std::string target = path("kept");
    write_file(target, "first", "TSDB001");
    WriteTarget new_only(target);
    new_only.replace = false;
    EXPECT_THROW(write_file(new_only, "second", "TSDB001"), StorageExistsError);
    // The second check passes for a StorageWriteError or anything derived from it. Repeating the
    // call also shows that a refused write leaves nothing that changes a later attempt.
    EXPECT_THROW(write_file(new_only, "second", "TSDB001"), StorageWriteError);
    EXPECT_EQ(contents(target), "TSDB001first");
    EXPECT_TRUE(strays({"kept"}).empty());

    WriteTarget fresh(path("fresh"));
    fresh.replace = false;
    write_file(fresh, "new", "TSDB001");
    EXPECT_EQ(contents(fresh.path), "TSDB001new");

    // A dangling link at the target counts as existing and is not followed.
    fs::create_symlink(path("elsewhere"), path("link"));
    WriteTarget link_target(path("link"));
    link_target.replace = false;
    EXPECT_THROW(write_file(link_target, "x", "TSDB001"), StorageExistsError);
    // The link's destination was never created, so the writer neither followed nor wrote through
    // the link.
    EXPECT_FALSE(fs::exists(path("elsewhere")));
}

TEST_F(AtomicFile, ReplacingPutsANewFileInPlace) {
    const std::string target = path("db");
    // A 5000-byte body followed by a 5-byte one: the result holds only the short body, so no old
    // bytes survive past the new end.
    write_file(target, std::string(5000, 'a'), "TSDB001");
    write_file(target, "short", "TSDB001");
    EXPECT_EQ(contents(target), "TSDB001short");
    EXPECT_TRUE(strays({"db"}).empty());
}

TEST_F(AtomicFile, ReadFileSkipsThePrefixAndBoundsItsInput) {
    const std::string target = path("marker");
    tamrel_storage::write_file_v1_prefix(target, "digest\n");
    EXPECT_EQ(tamrel_storage::read_file(target, 0), "digest\n");
    // The offset counts into the body after the prefix: "digest\n" from index 3 is "est\n".
    EXPECT_EQ(tamrel_storage::read_file(target, 3), "est\n");
    // A missing path and a folder both read as empty text rather than throwing.
    EXPECT_EQ(tamrel_storage::read_file(path("absent"), 0), "");
    EXPECT_EQ(tamrel_storage::read_file(folder_.string(), 0), "");

    // A file larger than the limit is not read into memory at all.
    const std::string large = path("large");
    {
        std::ofstream stream(large, std::ios::binary);
        stream << "TSDB001";
    }
    // The body is one byte over the limit: the limit plus 8 bytes, minus the 7 of the prefix.
    fs::resize_file(large, tamrel_storage::kMaximumReadBodyBytes + 8);
    EXPECT_EQ(tamrel_storage::read_file(large, 0), "");
}

// A write that exchanges its file with a regular file at the target hands that file back at its
// temporary name, for the caller to judge; it never hands back a folder or a link, never replaces
// a file that appears where none was, and writes as without the exchange where the file system
// has none.
TEST_F(AtomicFile, AnExchangeHandsBackTheFileThatStoodAtTheTarget) {
    // folder: the write must throw and a folder must remain at the target. new_file: the write
    // succeeds and the target holds the new body.
    enum class After { new_file, folder };
    struct Case {
        const char* name;
        std::function<void(const std::string& target)> before;  // what stands at the target
        std::function<void(const std::string& target, unsigned int flags)> at_rename;  // then, just before the rename
        bool unsupported = false;
        std::string handed_back;  // the bytes handed back; empty: nothing
        After after = After::new_file;
    };
    // Puts an earlier complete file, in the stored format, at the target.
    const auto old_file = [](const std::string& target) { tamrel_test::put(target, "TSDB001old"); };
    // Used as at_rename: after the writer has looked at the target, the file is swapped for a
    // folder, so the rename meets something other than what was seen.
    const auto folder_instead = [](const std::string& target, unsigned int) {
        fs::remove(target);
        fs::create_directory(target);
    };
    const auto link_instead = [this](const std::string& target, unsigned int) {
        fs::remove(target);
        fs::create_symlink(path("elsewhere"), target);
    };
    const std::vector<Case> cases = {
        {"a file", old_file, nullptr, false, "TSDB001old"},
        {"nothing", nullptr, nullptr},
        {"nothing, then a file appears",
         nullptr,
         [](const std::string& target, unsigned int flags) {
             // Nothing stood at the target, so the writer asks for a no-replace rename. The file
             // put here must later be found at swapped_out, and the target must hold the new body.
             EXPECT_EQ(flags, static_cast<unsigned int>(RENAME_NOREPLACE));
             tamrel_test::put(target, "appeared");
         },
         false, "appeared"},
        {"a folder", [](const std::string& target) { fs::create_directory(target); }, nullptr, false, "",
         After::folder},
        {"a file, then a folder in its place", old_file, folder_instead, false, "", After::folder},
        {"a file, then a link in its place", old_file, link_instead},
        {"a link", [this](const std::string& target) { fs::create_symlink(path("elsewhere"), target); }, nullptr},
        {"a file, on a file system without the exchange", old_file, nullptr, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case starts from an empty folder holding only "elsewhere", the file every link
        // points to.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        tamrel_test::put(path("elsewhere"), "a file a link leads to");
        const std::string target_path = path("db");
        if (test.before) test.before(target_path);
        if (test.at_rename) {
            // Captures by reference. The hook runs inside write_file, while target_path and test
            // are still alive, and is cleared after the call.
            before_rename = [&](unsigned int flags) { test.at_rename(target_path, flags); };
        }
        exchange_unsupported = test.unsupported;
        // Starts as "stale", so a case that hands nothing back must show write_file setting it to
        // empty.
        std::string swapped_out = "stale";
        WriteTarget target(target_path);
        target.swapped_out = &swapped_out;
        bool thrown = false;
        try {
            write_file(target, "new", "TSDB001");
        } catch (const StorageWriteError&) {
            thrown = true;
        }
        exchange_unsupported = false;
        // The hook empties itself when the rename runs, so a hook that is still set means
        // write_file stopped before renaming.
        EXPECT_EQ(before_rename, nullptr) << "the rename was reached";
        before_rename = nullptr;
        EXPECT_EQ(thrown, test.after == After::folder);
        if (test.after == After::folder) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(target_path)));
        } else {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_path)));
            EXPECT_EQ(contents(target_path), "TSDB001new");
        }
        // No case may write through a link: the file every link points to keeps its bytes.
        EXPECT_EQ(contents(path("elsewhere")), "a file a link leads to");
        if (test.handed_back.empty()) {
            EXPECT_EQ(swapped_out, "");
            EXPECT_TRUE(strays({"db", "elsewhere"}).empty());
        } else {
            // temporary_file_target maps the handed-back temporary name to the path it was made
            // for.
            EXPECT_EQ(tamrel_storage::temporary_file_target(swapped_out), target_path) << swapped_out;
            EXPECT_EQ(contents(swapped_out), test.handed_back);
            // The handed-back file is the only extra name; nothing else is left in the folder.
            EXPECT_EQ(strays({"db", "elsewhere", fs::path(swapped_out).filename().string()}),
                      std::vector<std::string>{});
        }
    }
}

// Deterministic "random" bytes: every draw fills with the number of the draw.
unsigned char next_draw = 0;
// Fills every byte of each request with the current draw number, then counts up: draw n gives n in
// every byte.
void numbered_draws(void* buffer, std::size_t size) { std::memset(buffer, next_draw++, size); }
std::uint32_t unused_random() { return 0; }
const char* numbered_name() { return "numbered"; }

TEST_F(AtomicFile, TriesEightTemporaryNames) {
    // Fields follow libsodium's order: name, random, stir, uniform, buf and close. Only the name,
    // random and buffer-filling functions are given.
    randombytes_implementation numbered{numbered_name, unused_random, nullptr, nullptr, numbered_draws, nullptr};
    const std::string target = path("target");
    // Names as the writer forms them: 16 bytes of the draw number in hex.
    const auto name_of_draw = [&](int draw) {
        std::string hex;
        for (int i = 0; i < 16; ++i) {
            // Writes the draw number as two lowercase hex digits, sixteen times over: draw 10
            // gives "0a" repeated, 32 characters after ".tmp.".
            hex += "0123456789abcdef"[draw / 16];
            hex += "0123456789abcdef"[draw % 16];
        }
        return target + ".tmp." + hex;
    };
    ASSERT_EQ(sodium_init() >= 0, true);
    randombytes_set_implementation(&numbered);
    for (int draw = 0; draw < 8; ++draw) {
        // Occupies the names of draws 0 to 7, so every name the writer tries is already taken.
        std::ofstream(name_of_draw(draw)) << "occupied";
    }
    next_draw = 0;
    // With all eight names taken, write_file gives up with StorageWriteError and no target
    // appears.
    EXPECT_THROW(write_file(target, "x", "TSDB001"), StorageWriteError);
    EXPECT_FALSE(fs::exists(target));

    // Only the eighth name is freed. The writer must find draws 0 to 6 taken and succeed on draw
    // 7, leaving draw 0's file unchanged.
    fs::remove(name_of_draw(7));
    next_draw = 0;
    write_file(target, "x", "TSDB001");
    // Puts back the system random source for the tests that follow.
    randombytes_set_implementation(&randombytes_sysrandom_implementation);
    EXPECT_EQ(contents(target), "TSDB001x");
    EXPECT_EQ(contents(name_of_draw(0)), "occupied");
}

TEST_F(AtomicFile, AFailedWriteLeavesTheTargetIntact) {
    const std::string target = path("db");
    write_file(target, "old content", "TSDB001");
    // The size limit is set in a child, so the test process keeps its own limit; the child reports
    // only through its exit code.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The disk "fills up" after 64 KiB: writes past that fail with EFBIG.
        signal(SIGXFSZ, SIG_IGN);
        // 65536 bytes is far below the 1 MiB body, so writing the temporary file fails partway.
        // SIGXFSZ is ignored so that the write returns EFBIG instead of killing the child.
        const rlimit limit{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            write_file(target, std::string(1 << 20, 'n'), "TSDB001");
        } catch (const StorageWriteError& error) {
            // Exit 0 means the expected message, 2 a different message, 3 another exception type,
            // and 1 no exception at all.
            _exit(error.what() == "Could not write " + target ? 0 : 2);
        } catch (...) {
            _exit(3);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The old content stays and no temporary file is left: the failed write never touched the
    // target.
    EXPECT_EQ(contents(target), "TSDB001old content");
    EXPECT_TRUE(strays({"db"}).empty());
}

// Two writers racing on one target: a reader only ever sees one complete version.
TEST_F(AtomicFile, RacingWritersNeverExposeAPartialTarget) {
    const std::string target = path("raced");
    // The two bodies have different lengths, so a read that mixes them or catches a half-written
    // file matches neither expected text.
    const std::string first(300000, '1');
    const std::string second(200000, '2');
    write_file(target, first, "TSDB001");
    std::atomic<bool> writing{true};
    std::atomic<int> partial{0};
    std::thread reader([&] {
        // Reads as fast as it can while writing is set; any text other than one full version
        // counts as partial.
        while (writing) {
            const std::string seen = contents(target);
            if (seen != "TSDB001" + first && seen != "TSDB001" + second) {
                ++partial;
            }
        }
    });
    const auto writer = [&](const std::string& body) {
        for (int round = 0; round < 20; ++round) {
            write_file(target, body, "TSDB001");
        }
    };
    std::thread one(writer, first);
    std::thread two(writer, second);
    one.join();
    two.join();
    writing = false;
    reader.join();
    EXPECT_EQ(partial, 0);
    EXPECT_TRUE(strays({"raced"}).empty());
}

// A writer killed at random moments while rewriting leaves the old or the new file.
TEST_F(AtomicFile, KilledWriterLeavesACompleteFile) {
    const std::string target = path("killed");
    const std::string old_body(1 << 20, 'o');
    // The new body is 4096 bytes longer than the old one, so a cut-short or mixed target differs
    // from both.
    const std::string new_body((1 << 20) + 4096, 'N');
    write_file(target, old_body, "TSDB001");
    // The fixed seed makes the kill delays repeat from run to run.
    std::mt19937 random(12345);
    for (int round = 0; round < 12; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int rewrite = 0; rewrite < 200; ++rewrite) {
                write_file(target, rewrite % 2 == 0 ? new_body : old_body, "TSDB001");
            }
            _exit(0);
        }
        // Kills at a random point up to 30 ms in, which lands at different stages of the child's
        // 200 rewrites.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const std::string seen = contents(target);
        ASSERT_TRUE(seen == "TSDB001" + old_body || seen == "TSDB001" + new_body)
            << "round " << round << ": " << seen.size() << " bytes";
        // Even after a kill partway through a write, the file at the target keeps mode 0600.
        EXPECT_EQ(mode_of(target), 0600u);
    }
}

}  // namespace
