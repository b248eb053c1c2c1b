// Display texts of stored times and hidden record lines, and the small text helpers.

#include "vault/display_texts.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "database.hpp"
#include "json.hpp"
#include "vault/text_helpers.hpp"

namespace tamrelsafe {
namespace {

using tamrel_json::Json;

// Sets the process time zone for one test and restores it afterwards.
class TimeZone {
public:
    // Copies any current TZ before overwriting it, because the pointer from getenv may not stay
    // valid after setenv. It then calls tzset so that local-time conversion picks up the new zone
    // at once.
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            previous_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts the saved zone back, or removes TZ if there was none, and calls tzset again so later
    // tests see the process's own zone.
    ~TimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was unset. The destructor then unsets TZ instead of setting it to an empty
    // text.
    std::optional<std::string> previous_;
};

// Builds a log line as a hidden record arrives. The name goes into both entry_name and the entry's
// name, and the record JSON is serialized into the entry's "record" property, where
// describe_record reads it. A default Json stands for a line with no usable record.
tamrel_data::LogLine record_line(const std::string& name, tamrel_data::Action action, const Json& record) {
    tamrel_data::LogLine line;
    tamrel_data::LineContent& content = line.edit_content();
    content.action = action;
    content.entry_name = name;
    content.entry.name = name;
    content.entry.properties["record"] = record.dump();
    return line;
}

// In POSIX TZ syntax, "UTC-10" is ten hours east of UTC. So 20:00Z becomes 06:00 on the next day.
// The UTC form ignores the zone and drops fractional seconds.
TEST(TimeTexts, LocalAndUtcForms) {
    const TimeZone zone("UTC-10");
    EXPECT_EQ(format_utc_date_time("2026-11-08T12:00:00.000000Z"), "2026-11-08 12:00:00 UTC");
    EXPECT_EQ(format_local_date("2026-11-08T20:00:00Z"), "2026-11-09");  // a day later locally
    EXPECT_EQ(format_local_date_time("2026-11-08T20:00:00Z"), "2026-11-09 06:00:00");
    EXPECT_EQ(format_local_time("2026-11-08T20:00:00Z"), "06:00:00");
    // 23:59:59.999999Z plus ten hours is 09:59:59 on the next day, so a time before the epoch
    // still converts.
    EXPECT_EQ(format_local_date("1969-12-31T23:59:59.999999Z"), "1970-01-01");
    // Text that does not parse as a time is returned unchanged, and an empty text stays empty.
    EXPECT_EQ(format_local_date("yesterday"), "yesterday");
    EXPECT_EQ(format_utc_date_time(""), "");
}

TEST(TextHelpers, CountsConcatenationAndByteOrder) {
    // The singular is used only for exactly 1; zero takes the plural.
    EXPECT_EQ(count_phrase(0, "entry", "entries"), "0 entries");
    EXPECT_EQ(count_phrase(1, "entry", "entries"), "1 entry");
    EXPECT_EQ(concat_text("Imported ", "3 items"), "Imported 3 items");
    std::vector<std::string> texts;
    // push_back_text returns a reference to the stored element, so += appends in place and leaves
    // one element "ab".
    push_back_text(texts, "a") += "b";
    EXPECT_EQ(texts, std::vector<std::string>{"ab"});
    // Byte order, not case-folded: 'Z' is 0x5A and 'a' is 0x61, so "Zeta" sorts first.
    EXPECT_LT(compare_bytes("Zeta", "alpha"), 0);
    EXPECT_GT(compare_bytes("\xff", "a"), 0);  // bytes compare unsigned
    // A text that is a prefix of another sorts before it.
    EXPECT_LT(compare_text("entry", "entry_name"), 0);
    EXPECT_EQ(compare_text("same", "same"), 0);
}

TEST(WaitSocket, ReportsReadinessAndTimeOut) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Zero timeout: the wait returns at once, with 0 for not ready and 1 for ready.
    EXPECT_EQ(wait_socket(pair[0], kSocketReadable, 0), 0);  // nothing to read yet
    EXPECT_EQ(wait_socket(pair[0], kSocketWritable, 0), 1);
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    // One byte is now pending on the peer, so the same socket reports readable within the timeout.
    EXPECT_EQ(wait_socket(pair[0], kSocketReadable, 1000), 1);
    ::close(pair[0]);
    ::close(pair[1]);
    // Waiting on a descriptor that has already been closed gives a negative result, not 0, so
    // callers can tell failure from a time-out.
    EXPECT_LT(wait_socket(pair[0], kSocketReadable, 0), 0);  // closed
}

TEST(DescribeRecord, HiddenRecordLines) {
    // Pins local time to UTC so that an "at" of 12:00Z formats as 2026-11-08 on any host.
    const TimeZone zone("UTC");
    using tamrel_data::Action;
    struct Case {
        const char* what;
        tamrel_data::LogLine line;
        bool listed;
        std::string title;
        std::string detail;
    };
    // Used both as a line name and as a rollover record's "entry", so both ways of recognising a
    // passkey are exercised.
    const std::string passkey_name = "TamrelSafe passkey 00112233445566778899aabbccddeeff";
    const Case cases[] = {
        {"local network", record_line("TamrelSafe local network device 01", Action::update, Json()), true,
         "Local network devices changed", "See Menu > Local Network."},
        {"autofill use added",
         record_line(
             "TamrelSafe use 0a", Action::add,
             Json(Json::object{
                 {"site", "example.org"}, {"entry", "Mail"}, {"by", "Laptop"}, {"at", "2026-11-08T12:00:00Z"}})),
         true, "Filled in example.org: Mail", "By Laptop on 2026-11-08."},
        {"autofill use updated", record_line("TamrelSafe use 0a", Action::update, Json(Json::object{{"app", "com.x"}})),
         true, "Forgot the app com.x", ""},
        {"autofill use without a record", record_line("TamrelSafe use 0b", Action::remove, Json()), true,
         "Forgot a website or app", ""},
        {"passkey updated", record_line(passkey_name, Action::update, Json()), true, "Passkey added", ""},
        {"passkey removed", record_line(passkey_name, Action::remove, Json()), true, "Passkey removed", ""},
        {"retired key",
         record_line("TamrelSafe retired key 00", Action::add,
                     Json(Json::object{{"format", "TamrelSafe retired key 1"},
                                       {"retired by", "Laptop"},
                                       {"retired at", "2026-11-08T12:00:00Z"}})),
         true, "Passphrase changed", "By Laptop on 2026-11-08. The old passphrase is not accepted anymore."},
        {"retired key removed", record_line("TamrelSafe retired key 00", Action::remove, Json()), false, "", ""},
        {"compromise without an entry list",
         record_line("TamrelSafe event 01", Action::add,
                     Json(Json::object{{"format", "TamrelSafe compromise 1"},
                                       {"reason", "Lost phone"},
                                       {"entries", "Mail"},
                                       {"by", "Laptop"},
                                       {"at", "2026-11-08T12:00:00Z"}})),
         true, "Treated as compromised: Lost phone",
         "0 entries considered leaked until rolled over. By Laptop on 2026-11-08."},
        {"compromise of one entry",
         record_line("TamrelSafe event 02", Action::add,
                     Json(Json::object{{"format", "TamrelSafe compromise 1"},
                                       {"reason", "r"},
                                       {"entries", Json::array{"Mail"}},
                                       {"by", "B"},
                                       {"at", "x"}})),
         true, "Treated as compromised: r", "1 entry considered leaked until rolled over. By B on x."},
        {"rollover of an entry",
         record_line("TamrelSafe event 03", Action::add,
                     Json(Json::object{{"format", "TamrelSafe rollover 1"},
                                       {"state", "rolled over"},
                                       {"entry", "Mail"},
                                       {"by", "B"},
                                       {"at", "2026-11-08T12:00:00Z"}})),
         true, "Rolled over: Mail", "By B on 2026-11-08."},
        {"rollover of a passkey",
         record_line("TamrelSafe event 04", Action::add,
                     Json(Json::object{{"format", "TamrelSafe rollover 1"},
                                       {"state", "leaked"},
                                       {"entry", passkey_name},
                                       {"by", "B"},
                                       {"at", "2026-11-08T12:00:00Z"}})),
         true, "Passkey listed as leaked: made under a replaced passphrase", "By B on 2026-11-08."},
        {"newer record", record_line("TamrelSafe event 05", Action::add, Json(Json::object{{"format", "v9"}})), true,
         "Unknown record", "Written by a newer TamrelSafe, or damaged."},
    };
    // Each case checks whether the line is shown in a list (listed), its title and its detail. A
    // retired-key removal is described but not listed, and a record whose "entries" is a string
    // rather than an array counts as 0 entries.
    for (const Case& test : cases) {
        const std::optional<RecordDescription> description = describe_record(test.line);
        // The << test.what suffix names the failing case, since all cases share one loop.
        ASSERT_TRUE(description.has_value()) << test.what;
        EXPECT_EQ(description->listed, test.listed) << test.what;
        EXPECT_EQ(description->title, test.title) << test.what;
        EXPECT_EQ(description->detail, test.detail) << test.what;
    }
    // An ordinary entry name yields no description at all. That is different from a hidden record
    // that is described but not listed.
    EXPECT_FALSE(describe_record(record_line("Mail", Action::add, Json())).has_value());
}

// Only the line identity, time and unreadable-time flag, plus the length, count as differences.
// Parent id and content do not.
TEST(LogsDiffer, ComparesIdentityTimesAndLengthButNotParents) {
    tamrel_data::Database database;
    tamrel_data::DataEntry entry;
    entry.name = "Mail";
    database.add_entry(entry);
    // A copy of the one-line log produced by add_entry, so the two logs start out equal.
    std::vector<tamrel_data::LogLine> other = database.log;
    EXPECT_FALSE(logs_differ(database.log, other));
    other[0].parent_id = "elsewhere";
    // Neither the parent id nor a content field changes the verdict.
    other[0].edit_content().created = "another text";
    EXPECT_FALSE(logs_differ(database.log, other));
    other[0].time += 1;
    EXPECT_TRUE(logs_differ(database.log, other));
    // Reset before the next check, so that only the time_unreadable flag differs.
    other = database.log;
    other[0].time_unreadable = true;
    EXPECT_TRUE(logs_differ(database.log, other));
    // Logs of different lengths differ, here one line against none.
    EXPECT_TRUE(logs_differ(database.log, {}));
}

}  // namespace
}  // namespace tamrelsafe
