// Log records: their JSON lines, the alert kinds, and the coalescing of repeats.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan/log_coalescer.hpp"
#include "vault/lan_log.hpp"

namespace tamrelsafe::lan {
namespace {

constexpr std::int64_t kWindowMs = 60000;
constexpr std::int64_t kMs = 1000000;

LogItem record(const std::string& peer, const std::string& time, const std::string& event = "beacon_replay") {
    return LogItem{time, event, peer, false, 1};
}

std::vector<std::string> times_of(const std::vector<LogItem>& items) {
    std::vector<std::string> times;
    for (const LogItem& item : items) {
        times.push_back(item.time);
    }
    return times;
}

// The JSON keys come out in alphabetical order, the line ends in a newline, and a count of 1 is
// left out. Parsing falls back to defaults field by field: a numeric count is truncated and
// clamped into 1..4294967295 (0.5 becomes 1, 7.9 becomes 7, 1e12 becomes 4294967295), a string
// count is ignored and stays 1, and a missing time reads as empty. Only input that is not a JSON
// object, or is not complete JSON, fails to parse.
TEST(LogRecords, JsonLinesReadBackByTheRulesOfTheFile) {
    EXPECT_EQ(record("10.0.0.5:1", "t").to_json_line(),
              "{\"event\": \"beacon_replay\", \"incident\": false, \"peer\": \"10.0.0.5:1\", \"time\": \"t\"}\n");
    struct Case {
        const char* line;
        bool parses;
        std::uint32_t count;
        const char* time;
    };
    const Case cases[] = {
        {R"({"count": 5, "time": "t"})", true, 5, "t"},
        {R"({"count": 0.5, "time": "t"})", true, 1, "t"},
        {R"({"count": 7.9, "time": "t"})", true, 7, "t"},
        {R"({"count": 1e12, "time": "t"})", true, 4294967295U, "t"},
        {R"({"count": "3", "time": "t"})", true, 1, "t"},
        {R"({"event": "x"})", true, 1, ""},
        {R"([1, 2])", false, 0, ""},
        {"42", false, 0, ""},
        {R"({"time": )", false, 0, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.line);
        const std::optional<LogItem> item = LogItem::from_json_line(test.line);
        // ASSERT stops at the first case whose parse result is wrong, so the count and time checks
        // never run on an absent item.
        ASSERT_EQ(item.has_value(), test.parses);
        if (item) {
            EXPECT_EQ(item->count, test.count);
            EXPECT_EQ(item->time, test.time);
        }
    }
}

// The match is exact. Case differs, a trailing space, the empty string and similar-looking names
// are all rejected, so any new alert kind must be added to this list by its exact spelling.
TEST(LogRecords, TheThirteenAlertKindsAndNothingElse) {
    const char* alerts[] = {"pairing_passphrase_failure", "pairing_code_failure",       "pairing_lockout",
                            "pairing_challenge_refused",  "pairing_key_mismatch",       "roster_member_added",
                            "removed_from_cluster",       "session_incomplete",         "session_replaced_passphrase",
                            "online_retired_key",         "online_replaced_passphrase", "online_copy_replaced",
                            "log_records_dropped"};
    for (const char* event : alerts) {
        EXPECT_TRUE(is_alert_event(record("", "t", event))) << event;
    }
    for (const char* event : {"pairing_no_thread", "PAIRING_LOCKOUT", "pairing_lockout ", "", "session_replay"}) {
        EXPECT_FALSE(is_alert_event(record("", "t", event))) << event;
    }
}

TEST(LogCoalescer, RepeatsFromOneAddressLeaveAsOneCountedRecordWhenTheWindowEnds) {
    // The coalescer takes a window of 60000 ms and keeps its own window for at most 16 addresses.
    LogCoalescer coalescer(kWindowMs, 16);
    // The first record from an address passes through at once and opens that address's window.
    EXPECT_EQ(times_of(coalescer.add(record("10.0.0.5:1000", "a"), 0)), std::vector<std::string>{"a"});
    // The port is no part of the address: the same window.
    EXPECT_TRUE(coalescer.add(record("10.0.0.5:2000", "b"), 10 * kMs).empty());
    EXPECT_EQ(times_of(coalescer.add(record("10.0.0.6:1000", "c"), 20 * kMs)), std::vector<std::string>{"c"});
    // The window that opened at time 0 ends exactly at 60000 ms, so expiring one tick earlier
    // releases nothing.
    EXPECT_TRUE(coalescer.expire(kWindowMs * kMs - 1).empty());

    const std::vector<LogItem> released = coalescer.expire(kWindowMs * kMs);
    ASSERT_EQ(released.size(), 1U);
    // The held record keeps its own time and its full peer, port included. Its count of 1 means
    // that only this one repeat arrived in the window.
    EXPECT_EQ(released[0].time, "b");
    EXPECT_EQ(released[0].peer, "10.0.0.5:2000");
    EXPECT_EQ(released[0].count, 1U);
    // Nothing merged in the restarted window: the next expiry removes it silently.
    EXPECT_TRUE(coalescer.expire(2 * kWindowMs * kMs + 20 * kMs).empty());
    EXPECT_EQ(coalescer.window_count(), 0U);
}

TEST(LogCoalescer, ARecordAfterTheWindowReleasesTheHeldOneAndIsHeldItself) {
    LogCoalescer coalescer(kWindowMs, 16);
    (void)coalescer.add(record("10.0.0.5:1", "a"), 0);
    (void)coalescer.add(record("10.0.0.5:1", "b"), kMs);
    // A record arriving exactly at the window's end counts as after it. It releases "b", which was
    // held since 1 ms, and starts a new window in which "c" is held.
    const std::vector<LogItem> released = coalescer.add(record("10.0.0.5:1", "c"), kWindowMs * kMs);
    EXPECT_EQ(times_of(released), std::vector<std::string>{"b"});
    EXPECT_EQ(times_of(coalescer.flush()), std::vector<std::string>{"c"});

    // Nothing held when the window ran out: the old window goes and the record passes.
    (void)coalescer.add(record("10.0.0.5:1", "d"), 0);
    // flush left no windows, so "d" opened a fresh one at 0. By 60000 ms that window held nothing,
    // so "e" is released at once.
    EXPECT_EQ(times_of(coalescer.add(record("10.0.0.5:1", "e"), kWindowMs * kMs)), std::vector<std::string>{"e"});
}

TEST(LogCoalescer, AddressesBeyondTheLimitShareOneWindow) {
    LogCoalescer coalescer(kWindowMs, 16);
    for (int index = 1; index <= 16; ++index) {
        EXPECT_EQ(coalescer.add(record("10.0.0." + std::to_string(index) + ":1", "t"), 0).size(), 1U);
    }
    // The seventeenth address gets no window of its own but opens a shared window, and its record
    // still passes through under its own peer.
    const std::vector<LogItem> seventeenth = coalescer.add(record("10.0.0.17:1", "t17"), 0);
    ASSERT_EQ(seventeenth.size(), 1U);
    EXPECT_EQ(seventeenth[0].peer, "10.0.0.17:1");  // opens the shared window under its own peer
    for (int index = 18; index <= 20; ++index) {
        EXPECT_TRUE(coalescer.add(record("10.0.0." + std::to_string(index) + ":1", "t20"), 0).empty());
    }
    // 16 per-address windows plus the one shared window.
    EXPECT_EQ(coalescer.window_count(), 17U);
    const std::vector<LogItem> released = coalescer.flush();
    ASSERT_EQ(released.size(), 1U);
    EXPECT_EQ(released[0].peer, "other addresses");
    // Records 18 to 20 merged into one record in the shared window, which is released under a
    // generic peer with their total count of 3.
    EXPECT_EQ(released[0].count, 3U);
    EXPECT_EQ(coalescer.window_count(), 0U);
}

TEST(LogCoalescer, ASlotFreedByAnEndedWindowGoesToANewAddress) {
    // A limit of two addresses makes the effect of a freed slot visible.
    LogCoalescer coalescer(kWindowMs, 2);
    (void)coalescer.add(record("10.0.0.1:1", "a"), 0);
    (void)coalescer.add(record("10.0.0.2:1", "b"), kWindowMs * kMs / 2);
    EXPECT_TRUE(coalescer.expire(kWindowMs * kMs).empty());  // 10.0.0.1's window goes
    const std::vector<LogItem> released = coalescer.add(record("10.0.0.3:1", "c"), kWindowMs * kMs);
    ASSERT_EQ(released.size(), 1U);
    (void)coalescer.add(record("10.0.0.3:1", "d"), kWindowMs * kMs);
    EXPECT_EQ(coalescer.flush()[0].peer, "10.0.0.3:1");  // its own window, not "other addresses"
}

TEST(LogCoalescer, CountsSaturateAndReleasesComeInTimeOrder) {
    LogCoalescer coalescer(kWindowMs, 16);
    (void)coalescer.add(record("b:1", "2"), 0);
    LogItem big = record("b:1", "3");
    // The first "3" with this count is held. The second would add 4294967000 more, well beyond
    // 4294967295, so the merged count stops at that maximum.
    big.count = 4294967000U;
    (void)coalescer.add(big, 0);
    (void)coalescer.add(big, 0);
    (void)coalescer.add(record("a:1", "0", "other_event"), 0);
    (void)coalescer.add(record("a:1", "1", "other_event"), 0);
    const std::vector<LogItem> released = coalescer.flush();
    // Held records are released in order of their time, not the order they were added: "a:1" was
    // held after "b:1" but comes first. The two records that passed, "2" and "0", are not among
    // them.
    EXPECT_EQ(times_of(released), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(released[1].count, 4294967295U);
    // flush clears every window, so a second call has nothing to release.
    EXPECT_TRUE(coalescer.flush().empty());
}

// A flood of one event from any number of addresses keeps at most 17 windows.
TEST(LogCoalescer, AFloodKeepsBoundedWindows) {
    LogCoalescer coalescer(kWindowMs, 16);
    std::size_t released = 0;
    // 100000 records from 5000 addresses arrive every 0.1 ms, about 10 s in all and inside one
    // window. Only about 17 pass at first, and the rest pile into held windows.
    for (int index = 0; index < 100000; ++index) {
        released +=
            coalescer.add(record("10." + std::to_string(index % 5000) + ".0.1:9", "t"), index * kMs / 10).size();
    }
    EXPECT_LE(coalescer.window_count(), 17U);
    EXPECT_LT(released, 1000U);
}

}  // namespace
}  // namespace tamrelsafe::lan
