// The data behind the entry history and the passkeys screen: the states of an entry read
// from the edit log, the stored passkeys as the log leaves them, and the leak notice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/entry_history.hpp"
#include "app/passkeys_screen.hpp"
#include "passkey/passkey.hpp"
#include "passkey_records.hpp"
#include "time_value.hpp"
#include "vault/entry_fields.hpp"

namespace tamrelsafe {
namespace {

using tamrel_data::Action;
using tamrel_data::LogLine;

// One log line's worth of an entry. The four text fields are compared state by state, and notes
// and domain are left out of the entry's properties when empty.
struct Change {
    Action action;
    std::string name;
    std::string username;
    std::string password;
    std::string notes;
    std::string domain;
};

// Builds the log in the given order. Each line is constructed with the previous line's id as its
// first argument, and the first line with an empty string. User name and password are always set,
// even when empty, so a blank notes field is absent rather than stored empty.
std::vector<LogLine> log_of(const std::vector<Change>& changes) {
    std::vector<LogLine> log;
    for (const Change& change : changes) {
        tamrel_data::DataEntry entry;
        entry.name = change.name;
        entry.properties[kUsernameProperty] = change.username;
        entry.properties[kPasswordProperty] = change.password;
        if (!change.notes.empty()) entry.properties[kNotesProperty] = change.notes;
        if (!change.domain.empty()) entry.properties["domain"] = change.domain;
        log.emplace_back(log.empty() ? std::string() : log.back().id, change.action, change.name, entry);
    }
    return log;
}

// Flattens each version to one string so a whole history compares in one EXPECT. A current, not
// deleted "Created" becomes "Created (as it is now)", and a deleted "Deleted" becomes "Deleted
// [deleted]".
std::vector<std::string> titles(const std::vector<EntryVersion>& versions) {
    std::vector<std::string> texts;
    for (const EntryVersion& version : versions) {
        texts.push_back(version.text + (version.current ? " (as it is now)" : "") +
                        (version.deleted ? " [deleted]" : ""));
    }
    return texts;
}

// Each case lists its log lines oldest first and its expected titles newest first.
TEST(EntryVersions, TitlesNewestFirst) {
    constexpr Action add = Action::add;
    constexpr Action update = Action::update;
    constexpr Action remove = Action::remove;
    struct Case {
        const char* what;
        std::vector<Change> changes;
        std::vector<std::string> expected;
    };
    // In the fields-in-order case, the third line moves from joe/two/no notes to
    // jim/three/"notes", so all three fields differ and the title names them in field order. The
    // last line changes user name and clears notes, giving "User name and notes changed". In the
    // case-difference case, "bank" and "Bank " are other names, so the later remove does not end
    // Bank's state.
    const Case cases[] = {
        {"deleted and created again",
         {{add, "Bank", "jane", "one", "", ""},
          {update, "Bank", "jane", "two", "", ""},
          {remove, "Bank", "jane", "two", "", ""},
          {add, "Bank", "jane", "three", "", ""}},
         {"Created again (as it is now)", "Deleted [deleted]", "Password changed", "Created"}},
        {"a change of the domain alone is no state",
         {{add, "Bank", "jane", "one", "n", ""}, {update, "Bank", "jane", "one", "n", "bank.example"}},
         {"Created (as it is now)"}},
        {"no current state after a removal",
         {{add, "Bank", "jane", "one", "", ""}, {remove, "Bank", "jane", "one", "", ""}},
         {"Deleted [deleted]", "Created"}},
        {"an update without its add",
         {{update, "Bank", "jane", "one", "", ""}, {update, "Bank", "joe", "one", "", ""}},
         {"User name changed (as it is now)", "Changed"}},
        {"the changed fields are listed in order",
         {{add, "Bank", "jane", "one", "", ""},
          {update, "Bank", "joe", "two", "", ""},
          {update, "Bank", "jim", "three", "notes", ""},
          {update, "Bank", "jim", "three", "other", ""},
          {update, "Bank", "joe", "three", "", ""}},
         {"User name and notes changed (as it is now)", "Notes changed", "User name, password and notes changed",
          "User name and password changed", "Created"}},
        {"other entries and names that differ in case are left out",
         {{add, "Bank", "jane", "one", "", ""},
          {add, "bank", "x", "y", "", ""},
          {remove, "Bank ", "x", "y", "", ""},
          {update, "Other", "a", "b", "", ""}},
         {"Created (as it is now)"}},
        {"a name that never occurs", {{add, "Other", "a", "b", "", ""}}, {}},
    };
    // Every case builds its own log, so no line of one case reaches another.
    for (const Case& test : cases) {
        const std::vector<LogLine> log = log_of(test.changes);
        EXPECT_EQ(titles(entry_versions(log, "Bank")), test.expected) << test.what;
    }
}

// Versions point at log lines by address, so the log must outlive the versions read from it.
TEST(EntryVersions, EachStatePointsAtItsLine) {
    const std::vector<LogLine> log = log_of({{Action::add, "Bank", "jane", "one", "", ""},
                                             {Action::update, "Other", "a", "b", "", ""},
                                             {Action::update, "Bank", "jane", "two", "", ""},
                                             {Action::update, "Bank", "jane", "two", "", "bank.example"},
                                             {Action::update, "Bank", "jane", "three", "", ""}});
    const std::vector<EntryVersion> versions = entry_versions(log, "Bank");
    ASSERT_EQ(versions.size(), 3u);
    // The newest state is log[4]. log[3] differs from log[2] only in domain, so it makes no state
    // of its own, and the state before it still points at log[2].
    EXPECT_EQ(versions[0].line, &log[4]);
    EXPECT_EQ(versions[1].line, &log[2]) << "the domain-only line is skipped, not the state before it";
    EXPECT_EQ(versions[2].line, &log[0]);
}

tamrel_data::DataEntry passkey_entry(char id_byte, const char* relying_party, const char* user_name) {
    return testing::passkey_entry(std::string(16, id_byte), relying_party, user_name);
}

// Only a name's last line counts: a remove hides the passkey, and a later add brings it back.
TEST(StoredPasskeys, TheLastLineOfEachNameDecides) {
    std::vector<LogLine> log;
    const auto append = [&log](Action action, const tamrel_data::DataEntry& entry) {
        log.emplace_back(std::string(), action, entry.name, entry);
    };
    const tamrel_data::DataEntry zeta = passkey_entry('\x01', "zeta.example", "me");
    const tamrel_data::DataEntry alpha = passkey_entry('\x02', "alpha.example", "you");
    const tamrel_data::DataEntry gone = passkey_entry('\x03', "gone.example", "me");
    tamrel_data::DataEntry damaged = passkey_entry('\x04', "damaged.example", "me");
    // A passkey record that does not read is left out of the result, not reported.
    damaged.properties[std::string(tamrel_passkey::kRecordProperty)] = "{";
    append(Action::add, gone);
    append(Action::add, zeta);
    append(Action::remove, zeta);
    append(Action::add, zeta);  // removed, then stored again
    append(Action::add, alpha);
    append(Action::remove, gone);
    append(Action::add, damaged);
    // The result runs alpha before zeta although zeta was added first, so the order does not
    // follow the log.
    const std::vector<tamrel_passkey::Passkey> passkeys = stored_passkeys(log);
    ASSERT_EQ(passkeys.size(), 2u) << "the removed one and the one that does not read are left out";
    EXPECT_EQ(passkeys[0].rp, "alpha.example");
    EXPECT_EQ(passkeys[1].rp, "zeta.example");
    // The stored passkeys come back without their key material, however the record was written.
    EXPECT_TRUE(passkeys[0].key.empty()) << "read without secrets";

    // The fingerprint covers each line's time, so a one-microsecond shift of a single line changes
    // it.
    const std::uint64_t before = log_fingerprint(log);
    log[2].time += 1;
    EXPECT_NE(log_fingerprint(log), before) << "a retimed line changes the fingerprint";
}

// The compromise kind names the date and the reason. Only the prefix through "2026-03-0" is
// checked, so the exact day and time as shown are left open. The last 14 characters are exactly ":
// Lost phone. ".
TEST(LeakNoticeText, ByKindOfLeak) {
    tamrel_passphrase::LeakMark mark;
    mark.reason = "Lost phone";
    mark.at = "2026-03-04T05:06:07.000000Z";
    const std::string text = leak_notice_text(mark);
    EXPECT_EQ(text.rfind("Leaked: considered leaked since 2026-03-0", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 14), ": Lost phone. ");
    // With from_rollover set, the whole text is the rollover sentence, and reason and date appear
    // nowhere.
    mark.from_rollover = true;
    EXPECT_EQ(leak_notice_text(mark),
              "Leaked: This passkey was protected by a passphrase that has since been changed, and may have been "
              "leaked. ");
}

}  // namespace
}  // namespace tamrelsafe
