/*
 * Tests the autofill use records: to_entry turns a Use into a database entry whose name comes from
 * the use and whose one "record" property holds JSON text, and read_uses reads such entries back
 * into a map from referenced entry name to uses. Golden files pin the exact name and record bytes
 * the writer produces. Most cases hand-edit or hand-build records to show which ones the reader
 * lists and which it drops: site and app forms, certificate lists, JSON layouts, names that do not
 * match their contents, and uses whose referenced entry is missing. A reusable UseReader must
 * match read_uses after every change, and the site_use and app_use builders must produce the same
 * canonical form.
 */
#include "passkey/autofill_use.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "json.hpp"

namespace {

using tamrel_autofill::Use;
using tamrel_json::Json;

constexpr char kEntry[] = "Example login";
// at is carried as text and read back unchanged, since the round-trip tests compare whole Use
// values.
constexpr char kAt[] = "2026-12-13T10:00:00.000000Z";

// Binary mode keeps the bytes exactly, so the comparison with the written record is byte for byte;
// a missing file records a failure and yields an empty string.
std::string read_golden(const std::string& name) {
    std::ifstream file(std::string(TAMREL_TEST_DATA_DIR) + "/golden/" + name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// 64 characters of one repeated digit, the length the reader accepts, as the 63- and 65-digit
// cases show.
std::string certificate(char digit) { return std::string(64, digit); }

// repeated("ab", 32) gives a 64-character lower-case hex certificate.
std::string repeated(std::string_view text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

// The uses of golden/use-site.* and golden/use-app.*.
Use site_use() { return Use{kEntry, "accounts.example.com", "", {}, kAt, "Phone"}; }
// The two certificates are ascending, since a string starting with '0' sorts before one starting
// with 'a', which the reader requires; the app id mixes capitals and an underscore, which the
// reader allows.
Use app_use() {
    return Use{kEntry, "", "com.Example.app_2", {std::string(63, '0') + "1", repeated("ab", 32)}, kAt, "Phone"};
}

// Starts from app_use so every other field stays valid and a case varies only the app id and the
// certificates.
Use app_use_with(std::string app, std::vector<std::string> certificates) {
    Use use = app_use();
    use.app = std::move(app);
    use.certificates = std::move(certificates);
    return use;
}

// A database holding the entry the uses refer to.
tamrel_data::Database database_with_entry(const std::string& name = kEntry) {
    // Uses are listed only while an entry with the use's entry name exists, so every test database
    // starts with one.
    tamrel_data::Database database;
    tamrel_data::DataEntry login;
    login.name = name;
    database.add_entry(login);
    return database;
}

// Stores any record text under any name, bypassing to_entry, so a test can pair a record with a
// name it does not match or with text the writer never produces.
tamrel_data::DataEntry entry_of(std::string name, std::string record) {
    tamrel_data::DataEntry entry;
    entry.name = std::move(name);
    entry.properties.emplace("record", std::move(record));
    return entry;
}

// read_uses has no key for an entry with no listed uses, so that case returns an empty vector
// rather than throwing from the lookup.
std::vector<Use> uses_of(const tamrel_data::Database& database, const std::string& entry = kEntry) {
    const std::map<std::string, std::vector<Use>> uses = tamrel_autofill::read_uses(database);
    const auto found = uses.find(entry);
    return found == uses.end() ? std::vector<Use>{} : found->second;
}

TEST(UseRecord, WritesTheGoldenRecordsAndReadsThemBack) {
    // For each golden pair the written name and record must match the files byte for byte, the
    // edited time must be set, and reading the entry back beside its referenced entry must give
    // the same Use.
    for (const auto& [stem, use] : {std::pair{"use-site", site_use()}, std::pair{"use-app", app_use()}}) {
        SCOPED_TRACE(stem);
        const tamrel_data::DataEntry entry = tamrel_autofill::to_entry(use);
        EXPECT_EQ(entry.name, read_golden(std::string(stem) + ".name"));
        EXPECT_EQ(entry.name.size(), tamrel_autofill::kEntryNameBytes);
        ASSERT_EQ(entry.properties.size(), 1u);
        EXPECT_EQ(entry.properties.at("record"), read_golden(std::string(stem) + ".json"));
        EXPECT_NE(entry.edited, 0);

        tamrel_data::Database database = database_with_entry();
        database.add_entry(entry);
        EXPECT_EQ(uses_of(database), std::vector<Use>{use});
    }
}

TEST(UseRecord, NameDependsOnTheKindAndIdentityOnly) {
    Use site = site_use();
    Use app = site_use();
    // Moving the same identifier from site to app changes the name, so the kind of use enters the
    // name.
    app.app = app.site;
    app.site.clear();
    EXPECT_NE(tamrel_autofill::use_entry_name(site), tamrel_autofill::use_entry_name(app));

    // Changing only at and by keeps the name, so later uses of the same site share one entry name.
    Use later = site;
    later.at = "2027-01-01T00:00:00.000000Z";
    later.by = "Tablet";
    EXPECT_EQ(tamrel_autofill::use_entry_name(later), tamrel_autofill::use_entry_name(site));

    // append_field puts the field's length as eight little-endian bytes before the field: "abc"
    // adds 0x03 and seven zero bytes, then "abc", so 5 + 8 + 3 = 16 bytes; the length is given
    // explicitly because the literal holds NUL bytes.
    std::string digest_input = "label";
    tamrel_autofill::append_field(digest_input, "abc");
    EXPECT_EQ(digest_input, std::string("label\x03\0\0\0\0\0\0\0abc", 16));

    // The prefix check includes the trailing space: the prefix alone matches, while the prefix
    // without its space or a different prefix does not.
    EXPECT_TRUE(tamrel_autofill::is_use_entry_name("TamrelSafe use "));
    EXPECT_FALSE(tamrel_autofill::is_use_entry_name("TamrelSafe use"));
    EXPECT_FALSE(tamrel_autofill::is_use_entry_name("TamrelSafe passkey 0"));
}

// Uses that the writer writes as they are (it checks nothing) and the reader refuses or
// takes; each under its own correct name.
TEST(UseRecord, ReaderChecksSitesAppsAndCertificates) {
    // One certificate per hex digit, built in digit order and so already ascending.
    std::vector<std::string> sixteen;
    for (char digit : std::string("0123456789abcdef")) sixteen.push_back(certificate(digit));
    std::vector<std::string> seventeen = sixteen;
    // The added certificate sorts before all the others, so the list stays valid in every way
    // except its count of 17.
    seventeen.insert(seventeen.begin(), std::string(63, '0') + "1");  // keeps them ascending
    std::sort(seventeen.begin(), seventeen.end());

    struct Case {
        const char* what;
        Use use;
        bool listed;
    };
    const auto with_site = [](std::string site) {
        Use use = site_use();
        use.site = std::move(site);
        return use;
    };
    // to_entry writes each case under its own correct name, so only the reader's checks decide
    // listing: an IPv4 site passes while capitals, a trailing dot, a port or a scheme fail;
    // certificates must be 64 lower-case hex digits, strictly ascending, between 1 and 16 of them;
    // the app id must be 1 to 255 bytes, and a hyphen or space fails while capitals and
    // underscores pass.
    const Case cases[] = {
        {"site with a capital", with_site("Accounts.example.com"), false},
        {"site with a trailing dot", with_site("accounts.example.com."), false},
        {"site with a port", with_site("accounts.example.com:443"), false},
        {"site with a scheme", with_site("https://accounts.example.com"), false},
        {"site as an IPv4 address", with_site("192.168.1.1"), true},
        {"16 certificates", app_use_with("com.example", sixteen), true},
        {"17 certificates", app_use_with("com.example", seventeen), false},
        {"no certificates", app_use_with("com.example", {}), false},
        {"a certificate of 63 digits", app_use_with("com.example", {std::string(63, 'a')}), false},
        {"a certificate of 65 digits", app_use_with("com.example", {std::string(65, 'a')}), false},
        {"an upper-case hex digit", app_use_with("com.example", {certificate('A')}), false},
        {"a certificate not hex", app_use_with("com.example", {certificate('g')}), false},
        {"two equal certificates", app_use_with("com.example", {certificate('1'), certificate('1')}), false},
        {"descending certificates", app_use_with("com.example", {certificate('2'), certificate('1')}), false},
        {"app id of 255 bytes", app_use_with(std::string(255, 'a'), {certificate('1')}), true},
        {"app id of 256 bytes", app_use_with(std::string(256, 'a'), {certificate('1')}), false},
        {"app id with a hyphen", app_use_with("com.ex-ample", {certificate('1')}), false},
        {"app id with a space", app_use_with("com.ex ample", {certificate('1')}), false},
        {"app id with capitals and underscores", app_use_with("Com.Example_App", {certificate('1')}), true},
        {"empty app id", app_use_with("", {certificate('1')}), false},
    };
    for (const Case& c : cases) {
        // A fresh database per case keeps one case's record from affecting the next.
        tamrel_data::Database database = database_with_entry();
        database.add_entry(tamrel_autofill::to_entry(c.use));
        EXPECT_EQ(uses_of(database).size(), c.listed ? 1u : 0u) << c.what;
    }
}

// Records written by hand, each under the name of the use it describes.
TEST(UseRecord, ReaderTakesExactlyOneOfSiteAndApp) {
    const std::string site_name = tamrel_autofill::use_entry_name(site_use());
    const Use app = app_use_with("com.example", {certificate('1')});
    const std::string app_name = tamrel_autofill::use_entry_name(app);
    const std::string app_record_text = tamrel_autofill::to_entry(app).properties.at("record");
    std::string error;
    // The writer's own app record is parsed once, and each case copies it and changes one field,
    // so every other field stays as written.
    Json::object app_record = Json::parse(app_record_text, error).take_object();

    struct Case {
        const char* what;
        std::string name;
        Json::object record;
        bool listed;
    };
    std::vector<Case> cases;
    Json::object both = app_record;
    both["site"] = Json("accounts.example.com");
    cases.push_back({"both site and app", app_name, both, false});
    Json::object null_site = app_record;
    null_site["site"] = Json(nullptr);
    // A null site counts as no site, so the app record is still listed.
    cases.push_back({"app with a null site", app_name, null_site, true});
    Json::object numeric_app = app_record;
    numeric_app["app"] = Json(1);
    cases.push_back({"app as a number", app_name, numeric_app, false});
    Json::object no_app = app_record;
    no_app.erase("app");
    // With app removed the record has neither site nor app, and exactly one of them is required.
    cases.push_back({"neither site nor app", app_name, no_app, false});
    Json::object certificates_text = app_record;
    certificates_text["certificates"] = Json(certificate('1'));
    cases.push_back({"certificates as a text", app_name, certificates_text, false});
    Json::object version_2 = app_record;
    version_2["format"] = Json("TamrelSafe use 2");
    cases.push_back({"format of version 2", app_name, version_2, false});
    Json::object empty_entry = app_record;
    empty_entry["entry"] = Json("");
    cases.push_back({"empty entry", app_name, empty_entry, false});
    Json::object no_at_by = app_record;
    no_at_by.erase("at");
    no_at_by["by"] = Json(3);
    // The record is still listed without at and with a non-text by, so the reader does not require
    // either to be valid text.
    cases.push_back({"at missing and by a number", app_name, no_at_by, true});
    std::string wrong_digit = site_name;
    // The last character of the site name is switched between '0' and '1', so the name no longer
    // matches the valid site record stored under it, and the reader refuses it.
    wrong_digit.back() = wrong_digit.back() == '0' ? '1' : '0';
    std::string site_error;
    cases.push_back(
        {"name off by one digit", wrong_digit,
         Json::parse(tamrel_autofill::to_entry(site_use()).properties.at("record"), site_error).take_object(), false});

    for (const Case& c : cases) {
        tamrel_data::Database database = database_with_entry();
        database.add_entry(entry_of(c.name, Json(c.record).dump()));
        EXPECT_EQ(uses_of(database).size(), c.listed ? 1u : 0u) << c.what;
    }
}

// Texts the writer escapes, and record texts laid out otherwise than the writer does, are
// read with the same result as the writer's own records.
TEST(UseRecord, ReadsEscapedTextsAndOtherLayouts) {
    // Texts with a quote, a backslash, a tab and non-ASCII UTF-8 go into both entry and by; each
    // must read back equal to the use that was written.
    for (const std::string entry : {"Say \"hi\"", "back\\slash", "tab\there",
                                    "line\xE2\x80\xA8"
                                    "break",
                                    "Caf\xC3\xA9"}) {
        SCOPED_TRACE(entry);
        Use use = app_use();
        use.entry = entry;
        use.by = entry;
        // The referenced entry gets the same unusual name, since uses are listed only under an
        // existing entry.
        tamrel_data::Database database = database_with_entry(entry);
        database.add_entry(tamrel_autofill::to_entry(use));
        EXPECT_EQ(uses_of(database, entry), std::vector<Use>{use});
    }

    const Use use = site_use();
    const std::string name = tamrel_autofill::use_entry_name(use);
    const std::string written = tamrel_autofill::to_entry(use).properties.at("record");
    // Changes only the first occurrence of from, so the rest of the record stays exactly as the
    // writer laid it out.
    const auto replaced = [&written](std::string_view from, std::string_view to) {
        std::string text = written;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* what;
        std::string record;
        bool listed;
    };
    const Case cases[] = {
        {"a line break after the opening brace", replaced("{", "{\n"), true},
        {"no space after a colon", replaced("\"at\": ", "\"at\":"), true},
        {"a space before the closing brace", replaced("}", " }"), true},
        {"an escaped letter in the entry", replaced("Example", "\\u0045xample"), true},
        {"a raw control byte in by", replaced("Phone", "Ph\x01one"), false},
        {"text after the closing brace", written + "x", false},
        {"an unclosed string", written.substr(0, written.size() - 2), false},
    };
    for (const Case& c : cases) {
        tamrel_data::Database database = database_with_entry();
        database.add_entry(entry_of(name, c.record));
        EXPECT_EQ(uses_of(database), c.listed ? std::vector<Use>{use} : std::vector<Use>{}) << c.what;
    }
}

TEST(UseRecord, EditedTimesKeepTheRecordListed) {
    Use use = site_use();
    tamrel_data::DataEntry entry = tamrel_autofill::to_entry(use);
    std::string error;
    Json::object record = Json::parse(entry.properties.at("record"), error).take_object();
    // at and by do not enter the name, so after editing them the record still matches its name and
    // is listed with the new values.
    record["at"] = Json("2030-01-01T00:00:00.000000Z");
    record["by"] = Json("Another phone");
    entry.properties["record"] = Json(record).dump();
    tamrel_data::Database database = database_with_entry();
    database.add_entry(entry);

    use.at = "2030-01-01T00:00:00.000000Z";
    use.by = "Another phone";
    EXPECT_EQ(uses_of(database), std::vector<Use>{use});
}

TEST(UseRecord, ListsOnlyUsesOfExistingEntries) {
    tamrel_data::Database database = database_with_entry("Other entry");
    const Use use = site_use();
    // The use refers to kEntry, but only "Other entry" exists, so nothing is listed.
    database.add_entry(tamrel_autofill::to_entry(use));
    EXPECT_TRUE(tamrel_autofill::read_uses(database).empty());

    tamrel_data::DataEntry login;
    login.name = kEntry;
    database.add_entry(login);
    EXPECT_EQ(uses_of(database), std::vector<Use>{use});

    // Removing the referenced entry hides its uses but leaves the use record itself in the
    // database.
    database.remove_entry(kEntry);
    EXPECT_TRUE(tamrel_autofill::read_uses(database).empty());
    EXPECT_TRUE(database.entries.contains(tamrel_autofill::use_entry_name(use)));

    // A use that refers to another use record is never listed, though that entry exists.
    Use about_a_use = site_use();
    // This use refers to the first use record's own entry name; that entry exists, yet the use is
    // not listed.
    about_a_use.entry = tamrel_autofill::use_entry_name(use);
    database.add_entry(tamrel_autofill::to_entry(about_a_use));
    EXPECT_TRUE(tamrel_autofill::read_uses(database).empty());
}

TEST(UseRecord, UsesOfOneEntryStandInNameOrder) {
    tamrel_data::Database database = database_with_entry();
    std::vector<Use> uses;
    for (const char* site : {"a.example", "b.example", "c.example", "d.example"}) {
        Use use = site_use();
        use.site = site;
        use.at = std::string("2026-12-1") + site[0] + "T00:00:00.000000Z";  // times carry no order
        uses.push_back(use);
        database.add_entry(tamrel_autofill::to_entry(use));
    }
    // The expected order is by use entry name, not by site or by insertion, because read_uses
    // gives one entry's uses in that order.
    std::sort(uses.begin(), uses.end(), [](const Use& left, const Use& right) {
        return tamrel_autofill::use_entry_name(left) < tamrel_autofill::use_entry_name(right);
    });
    EXPECT_EQ(uses_of(database), uses);
}

// A reader asked again after changes gives what read_uses gives: records changed, made valid
// or invalid, removed or added, and entries that come and go, between the calls.
TEST(UseReader, GivesTheUsesOfTheDatabaseAsItIsNow) {
    tamrel_data::Database database = database_with_entry();
    const Use first = site_use();
    Use second = app_use();
    const std::string second_name = tamrel_autofill::use_entry_name(second);
    database.add_entry(tamrel_autofill::to_entry(first));
    database.add_entry(tamrel_autofill::to_entry(second));
    Use misplaced = site_use();
    misplaced.site = "other.example";
    const std::string misplaced_name = tamrel_autofill::use_entry_name(misplaced);
    // The first use's valid record stored under misplaced's name does not match that name, so only
    // two uses of kEntry are listed at the start.
    database.add_entry(entry_of(misplaced_name, tamrel_autofill::to_entry(first).properties.at("record")));

    struct Step {
        const char* change;
        std::function<void(tamrel_data::Database&)> make;
        std::size_t listed;
    };
    const std::vector<Step> steps = {
        {"as written", [](tamrel_data::Database&) {}, 2},
        {"a record read again unchanged", [](tamrel_data::Database&) {}, 2},
        {"a record's time changed",
         [&](tamrel_data::Database& changed) {
             // Only the time changes, so the name stays and the count stays 2.
             second.at = "2026-12-14T10:00:00.000000Z";
             changed.update_entry(tamrel_autofill::to_entry(second));
         },
         2},
        {"a record no longer valid",
         [&](tamrel_data::Database& changed) { changed.update_entry(entry_of(second_name, "{}")); }, 1},
        {"a record under another's name made its own",
         [&](tamrel_data::Database& changed) { changed.update_entry(tamrel_autofill::to_entry(misplaced)); }, 2},
        {"the entry removed", [](tamrel_data::Database& changed) { changed.remove_entry(kEntry); }, 0},
        {"the entry back",
         [](tamrel_data::Database& changed) {
             tamrel_data::DataEntry login;
             login.name = kEntry;
             changed.add_entry(login);
         },
         2},
        {"a record removed",
         [&](tamrel_data::Database& changed) { changed.remove_entry(tamrel_autofill::use_entry_name(first)); }, 1},
        {"uses of entries before and after it",
         [](tamrel_data::Database& changed) {
             // 'A' sorts before the 'E' of kEntry and '~' after it, so these uses surround
             // kEntry's in name order without changing its count of 1.
             for (const char* name : {"A first", "~ last"}) {
                 tamrel_data::DataEntry login;
                 login.name = name;
                 changed.add_entry(login);
                 for (const char* site : {"a.example", "b.example"}) {
                     changed.add_entry(tamrel_autofill::to_entry(Use{name, site, "", {}, kAt, "Phone"}));
                 }
             }
         },
         1},
        {"a record of another entry changed",
         [](tamrel_data::Database& changed) {
             changed.update_entry(tamrel_autofill::to_entry(
                 Use{"~ last", "b.example", "", {}, "2026-12-15T10:00:00.000000Z", "Tablet"}));
         },
         1},
    };
    // One reader is reused across all steps and must equal a fresh read_uses after each change;
    // listed counts only kEntry's uses.
    tamrel_autofill::UseReader reader;
    for (const Step& step : steps) {
        step.make(database);
        const auto expected = tamrel_autofill::read_uses(database);
        EXPECT_EQ(reader.read(database), expected) << step.change;
        EXPECT_EQ(expected.contains(kEntry) ? expected.at(kEntry).size() : 0u, step.listed) << step.change;
    }
    reader.clear();
    // After clear() the same reader must still give the current uses.
    EXPECT_EQ(reader.read(database), tamrel_autofill::read_uses(database));
}

TEST(UseBuilders, MakeCanonicalUses) {
    const tamrelsafe::TimePoint at = 1797069600000000000;  // 2026-12-12T10:00:00Z
    // site_use lowers the host's case and drops the scheme and the path; the time point is written
    // as text with six fractional digits, as the expected value shows.
    const Use site = tamrel_autofill::site_use(kEntry, "HTTPS://Accounts.Example.com/login", "Phone", at);
    EXPECT_EQ(site, (Use{kEntry, "accounts.example.com", "", {}, "2026-12-12T10:00:00.000000Z", "Phone"}));

    // Text that is not a host yields a use with neither site nor app, which the reader would
    // refuse.
    const Use no_site = tamrel_autofill::site_use(kEntry, "not a host", "Phone", at);
    EXPECT_TRUE(no_site.site.empty() && no_site.app.empty());

    // app_use leaves out the certificate with an upper-case digit and sorts the rest.
    const Use app = tamrel_autofill::app_use(kEntry, "com.example",
                                             {certificate('B'), certificate('a'), certificate('b')}, "Phone", at);
    EXPECT_EQ(app.certificates, (std::vector<std::string>{certificate('a'), certificate('b')}));
    EXPECT_EQ(app.app, "com.example");
    EXPECT_TRUE(app.site.empty());

    // canonical_certificates only sorts and removes duplicates, checking no format; std::string
    // compares bytes as unsigned, so "\x80" sorts after "b".
    EXPECT_TRUE(tamrel_autofill::canonical_certificates({}).empty());
    EXPECT_EQ(tamrel_autofill::canonical_certificates({"x", "x", "x"}), std::vector<std::string>{"x"});
    EXPECT_EQ(tamrel_autofill::canonical_certificates({"ab", "a", "\x80", "b"}),
              (std::vector<std::string>{"a", "ab", "b", "\x80"}));
}

}  // namespace
