// The encrypted event log file: appends in place, what reading passes over, compaction by
// age and budget, unusable files kept aside, and a torn append after SIGKILL.

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "time_value.hpp"
#include "vault/lan_log.hpp"

namespace tamrelsafe::lan {
namespace {

// Nanoseconds in one day: 86400 × 10^9 = 8.64 × 10^13, well inside int64.
constexpr std::int64_t kDayNs = 86400LL * 1000000000LL;
const std::string kKey(32, '\x11');
// A second key; frames written under it are skipped by reads under kKey, and the reverse.
const std::string kOtherKey(32, '\x22');

// Returns the whole file; a missing file reads as an empty string.
std::string read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Subtracts whole days in nanoseconds from now, so time points here count nanoseconds.
std::string days_ago(int days) { return time_point_to_text(time_point_now() - days * kDayNs); }

// A peer text that compresses badly, so that sizes follow the record count.
std::string random_peer() {
    // 64 random bytes become 128 hex characters, high nibble first, so each record stays large
    // after compression.
    unsigned char bytes[64];
    randombytes_buf(bytes, sizeof bytes);
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
    }
    return hex;
}

// The default time is evaluated on each call, so every item gets its own current time and a new
// random peer.
LogItem item(const std::string& event, const std::string& time = days_ago(0), std::uint32_t count = 1) {
    return LogItem{time, event, random_peer(), false, count};
}

std::vector<std::string> events_of(const std::vector<LogItem>& items) {
    std::vector<std::string> events;
    for (const LogItem& read : items) {
        events.push_back(read.event);
    }
    return events;
}

class EventLogFileTest : public ::testing::Test {
protected:
    EventLogFileTest() {
        // The folder name joins the process id and the test name, so concurrent processes and
        // tests do not share files; it is emptied before and after each test.
        folder_ =
            std::filesystem::temp_directory_path() / ("tamrel-lan-log-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        path_ = (folder_ / "safe.db.lan-log").string();
    }
    ~EventLogFileTest() override { std::filesystem::remove_all(folder_); }

    [[nodiscard]] std::vector<LogItem> read(const LogLimits& limits = {}) const {
        return read_log_file(path_, kKey, limits);
    }
    // Lists files moved aside as damaged, found by their name prefix in the test folder.
    [[nodiscard]] std::vector<std::filesystem::path> kept_aside() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            if (entry.path().filename().string().starts_with("safe.db.lan-log.damaged-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    std::filesystem::path folder_;
    std::string path_;
};

TEST_F(EventLogFileTest, AppendsExtendTheFileAndReadBackInOrder) {
    // An append of no items succeeds without creating the file.
    ASSERT_TRUE(append_log_file(path_, kKey, {}, {}));
    EXPECT_FALSE(std::filesystem::exists(path_));

    ASSERT_TRUE(append_log_file(path_, kKey, {item("a"), item("b", days_ago(0), 5)}, {}));
    EXPECT_TRUE(read_bytes(path_).starts_with("TSDB001"));
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    ASSERT_TRUE(append_log_file(path_, kKey, {item("c")}, {}));
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    // An unchanged inode shows the file was extended; mode 0600 restricts it to its owner.
    EXPECT_EQ(before.st_ino, after.st_ino);  // extended in place, not rewritten
    EXPECT_EQ(after.st_mode & 0777, 0600U);

    const std::vector<LogItem> items = read();
    EXPECT_EQ(events_of(items), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(items[1].count, 5U);
    // Reading under the wrong key gives no items rather than a failure.
    EXPECT_TRUE(read_log_file(path_, kOtherKey, {}).empty());
}

TEST_F(EventLogFileTest, ATornTailIsCutOffByTheNextAppend) {
    ASSERT_TRUE(append_log_file(path_, kKey, {item("kept")}, {}));
    const std::size_t whole = read_bytes(path_).size();
    ASSERT_TRUE(append_log_file(path_, kKey, {item("torn")}, {}));
    // Cutting the file 30 bytes past the first append leaves the second frame incomplete; reading
    // stops after the last complete frame.
    std::filesystem::resize_file(path_, whole + 30);  // the second frame half written
    EXPECT_EQ(events_of(read()), std::vector<std::string>{"kept"});

    // This append drops the torn bytes before writing, so "torn" is gone and "next" follows
    // "kept".
    ASSERT_TRUE(append_log_file(path_, kKey, {item("next")}, {}));
    EXPECT_EQ(events_of(read()), (std::vector<std::string>{"kept", "next"}));
}

TEST_F(EventLogFileTest, ReadingPassesOverFramesOfAnotherKeyAndOversizedText) {
    ASSERT_TRUE(append_log_file(path_, kKey, {item("before")}, {}));
    ASSERT_TRUE(append_log_file(path_, kOtherKey, {item("foreign")}, {}));
    // A frame that opens under the key but declares 16777217 bytes of text.
    std::string plaintext = {'\x01', '\x00', '\x00', '\x01'};
    // 64 bytes hold the compressed "x\n"; compress2 sets stream_size to the bytes it used.
    std::string stream(64, '\0');
    uLongf stream_size = stream.size();
    ASSERT_EQ(
        compress2(reinterpret_cast<Bytef*>(stream.data()), &stream_size, reinterpret_cast<const Bytef*>("x\n"), 2, 9),
        Z_OK);
    plaintext += stream.substr(0, stream_size);
    // Frame layout as built here: a 4-byte length in native byte order counting everything after
    // it, a 24-byte nonce, then ciphertext with its 16-byte tag.
    std::string frame(4 + 24 + plaintext.size() + 16, '\0');
    const std::uint32_t length = static_cast<std::uint32_t>(frame.size() - 4);
    std::memcpy(frame.data(), &length, 4);
    randombytes_buf(frame.data() + 4, 24);
    // Encrypts with XChaCha20-Poly1305 under kKey, with the 20-byte text "TamrelSafe LAN 1 log" as
    // associated data, so this frame authenticates under kKey and only its declared size makes it
    // unreadable.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(frame.data() + 28), nullptr,
        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
        reinterpret_cast<const unsigned char*>("TamrelSafe LAN 1 log"), 20, nullptr,
        reinterpret_cast<const unsigned char*>(frame.data() + 4), reinterpret_cast<const unsigned char*>(kKey.data()));
    write_bytes(path_, read_bytes(path_) + frame);
    // Both the foreign frame and the oversized frame are passed over, and the append after them
    // still reads back.
    ASSERT_TRUE(append_log_file(path_, kKey, {item("after")}, {}));
    EXPECT_EQ(events_of(read()), (std::vector<std::string>{"before", "after"}));
}

TEST_F(EventLogFileTest, AFileOfTheHeaderAloneTakesAppendsInPlace) {
    // The 7-byte header with no frames counts as an empty log, not a damaged file.
    write_bytes(path_, "TSDB001");
    EXPECT_TRUE(read().empty());
    ASSERT_TRUE(append_log_file(path_, kKey, {item("first")}, {}));
    EXPECT_EQ(events_of(read()), std::vector<std::string>{"first"});
    EXPECT_TRUE(kept_aside().empty());
}

TEST_F(EventLogFileTest, AFileThatIsNoLogIsKeptAsideAndANewOneStarted) {
    struct Case {
        const char* name;
        std::string content;
        bool kept;
    };
    const Case cases[] = {
        {"another beginning", "PK\x03\x04 some other file", true},
        {"over 8 MiB", "TSDB001" + std::string(8388608, 'x'), true},
        {"a beginning cut short", "TSDB", false},
        {"empty", "", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Clears files kept aside by the previous case so each case's count starts at zero.
        for (const auto& aside : kept_aside()) {
            std::filesystem::remove(aside);
        }
        write_bytes(path_, test.content);
        EXPECT_TRUE(read().empty());
        ASSERT_TRUE(append_log_file(path_, kKey, {item("fresh")}, {}));
        EXPECT_EQ(events_of(read()), std::vector<std::string>{"fresh"});
        const auto aside = kept_aside();
        ASSERT_EQ(aside.size(), test.kept ? 1U : 0U);
        if (test.kept) {
            EXPECT_EQ(read_bytes(aside[0].string()), test.content);
        }
    }
}

TEST_F(EventLogFileTest, ARecordLongerThanTheTextLimitIsDroppedAndItsNeighboursKept) {
    // First field is the file limit, second the text budget; the 400-character peer exceeds the
    // 300 budget, so only that record is dropped.
    const LogLimits limits{4194304, 300};
    LogItem huge = item("huge");
    huge.peer = std::string(400, 'p');
    ASSERT_TRUE(append_log_file(path_, kKey, {item("a"), huge, item("b")}, limits));
    EXPECT_EQ(events_of(read(limits)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(EventLogFileTest, CompactionDropsOrdinaryRecordsAfter90DaysAndKeepsAlertsOfTheLastActivity) {
    // A device that recorded nothing for 200 days: alerts keep 90 days before its newest record.
    const LogLimits limits{4096, 16777216};
    std::vector<LogItem> old;
    old.push_back(item("pairing_lockout", days_ago(300)));       // 100 days before the newest: goes
    old.push_back(item("pairing_code_failure", days_ago(250)));  // 50 days before it: stays
    for (int index = 0; index < 60; ++index) {
        old.push_back(item("member_appeared", days_ago(200)));  // ordinary and old: go
    }
    ASSERT_TRUE(append_log_file(path_, kKey, old, limits));
    // The first append alone exceeds the 4096-byte file limit, so the next append is the one that
    // compacts.
    ASSERT_GT(read_bytes(path_).size(), limits.file_limit);
    ASSERT_TRUE(append_log_file(path_, kKey, {item("session_synchronized")}, limits));
    EXPECT_EQ(events_of(read(limits)), (std::vector<std::string>{"pairing_code_failure", "session_synchronized"}));
}

TEST_F(EventLogFileTest, CompactionTrimsTheEarliestOrdinaryRecordsFirstAndFitsHalfTheFileLimit) {
    // 3 alerts and 33 ordinary records put the file over half the 2048-byte limit before the
    // appended 34th.
    const LogLimits limits{2048, 4096};
    std::vector<LogItem> records;
    for (int index = 0; index < 3; ++index) {
        records.push_back(item("roster_member_added"));
    }
    constexpr std::size_t kOrdinary = 33;
    for (std::size_t index = 0; index < kOrdinary; ++index) {
        records.push_back(item("ordinary_" + std::to_string(index)));
    }
    ASSERT_TRUE(append_log_file(path_, kKey, records, limits));
    ASSERT_GT(read_bytes(path_).size(), limits.file_limit / 2);
    ASSERT_TRUE(append_log_file(path_, kKey, {item("ordinary_" + std::to_string(kOrdinary))}, limits));

    // After compaction the file fits the 7-byte header plus half the file limit: at most 1031
    // bytes.
    EXPECT_LE(read_bytes(path_).size(), 7 + limits.file_limit / 2);
    const std::vector<std::string> events = events_of(read(limits));
    ASSERT_GE(events.size(), 4U);
    // Fewer than 3 + 16 = 19 items remain.
    EXPECT_LT(events.size(), 3 + kOrdinary / 2);  // trimmed well below the text budget
    // Every alert stays while ordinary records do; those kept are the newest, in order.
    EXPECT_EQ(std::count(events.begin(), events.end(), "roster_member_added"), 3);
    std::vector<std::string> newest;
    // With k = events.size() - 3 ordinary records kept, they must be ordinary_(34 - k) through
    // ordinary_33; e.g. 10 items give k = 7, ordinary_27 to ordinary_33.
    for (std::size_t index = kOrdinary + 1 - (events.size() - 3); index <= kOrdinary; ++index) {
        newest.push_back("ordinary_" + std::to_string(index));
    }
    EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()), newest);
}

TEST_F(EventLogFileTest, AlertsTakeAtMostAQuarterOfTheTextBudget) {
    // 30 session_incomplete records are alerts here; a quarter of the 2000-byte budget is 500.
    const LogLimits limits{2048, 2000};  // alerts: 500 bytes of lines at most
    std::vector<LogItem> records;
    for (int index = 0; index < 30; ++index) {
        records.push_back(item("session_incomplete"));
    }
    records.push_back(item("member_appeared"));
    ASSERT_TRUE(append_log_file(path_, kKey, records, limits));
    ASSERT_GT(read_bytes(path_).size(), limits.file_limit);
    ASSERT_TRUE(append_log_file(path_, kKey, {item("member_appeared")}, limits));
    const std::vector<LogItem> items = read(limits);
    std::size_t alert_bytes = 0;
    for (const LogItem& read_item : items) {
        if (is_alert_event(read_item)) {
            // Sums the JSON line length of every alert that survived compaction.
            alert_bytes += read_item.to_json_line().size();
        }
    }
    EXPECT_GT(alert_bytes, 0U);
    EXPECT_LE(alert_bytes, 500U);
    // The ordinary record appended last is still present and last.
    EXPECT_EQ(items.back().event, "member_appeared");
}

TEST_F(EventLogFileTest, ACopyUnderANewKeyHoldsTheRecordsOfTheOldOne) {
    ASSERT_TRUE(append_log_file(path_, kKey, {item("a"), item("b")}, {}));
    // The copy decrypts with the old key and writes under the new one.
    ASSERT_TRUE(copy_log_file(path_, kKey, kOtherKey, path_ + ".new"));
    EXPECT_EQ(events_of(read_log_file(path_ + ".new", kOtherKey, {})), (std::vector<std::string>{"a", "b"}));
    // Copying with a wrong source key still reports success, but the copy holds nothing readable
    // under kKey.
    ASSERT_TRUE(copy_log_file(path_, kOtherKey, kKey, path_ + ".wrong"));
    EXPECT_TRUE(read_log_file(path_ + ".wrong", kKey, {}).empty());
    // A missing source counts as success and creates no destination file.
    EXPECT_TRUE(copy_log_file(path_ + ".missing", kKey, kOtherKey, path_ + ".none"));
    EXPECT_FALSE(std::filesystem::exists(path_ + ".none"));
}

// A writer killed with SIGKILL at a random point leaves complete frames and perhaps a torn
// one: what reads is an unbroken prefix of what was written, and appending goes on from it.
TEST_F(EventLogFileTest, AWriterKilledMidAppendLeavesAPrefixThatTakesNewAppends) {
    // Round r waits 20 + 15r ms plus up to 10 ms more before the kill, e.g. 65 to 75 ms in round
    // 3, so kills land at different points.
    for (int round = 0; round < 4; ++round) {
        std::filesystem::remove(path_);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child loops until killed; events are numbered consecutively across batches so
            // any gap or reordering fails the check below.
            for (int batch = 0;; ++batch) {
                std::vector<LogItem> records;
                for (int index = 0; index < 200; ++index) {
                    records.push_back(
                        LogItem{"t", std::to_string(batch * 200 + index), std::string(300, 'z'), false, 1});
                }
                // _exit ends a failing child at once without running the test framework's cleanup.
                if (!append_log_file(path_, kKey, records, {})) {
                    ::_exit(1);
                }
            }
        }
        ::usleep(static_cast<useconds_t>(20000 + 15000 * round + randombytes_uniform(10000)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Requires death by the signal, not an exit from a failed append.
        ASSERT_TRUE(WIFSIGNALED(status));

        const std::vector<LogItem> items = read();
        for (std::size_t index = 0; index < items.size(); ++index) {
            ASSERT_EQ(items[index].event, std::to_string(index)) << "round " << round;
        }
        ASSERT_TRUE(append_log_file(path_, kKey, {LogItem{"t", "after", "", false, 1}}, {}));
        const std::vector<LogItem> after = read();
        // Exactly one more item shows the append continued from the surviving prefix.
        ASSERT_EQ(after.size(), items.size() + 1);
        EXPECT_EQ(after.back().event, "after");
    }
}

}  // namespace
}  // namespace tamrelsafe::lan
