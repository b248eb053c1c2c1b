/*
 * Tests the CSV reader on its grammar, its limits on fields and records, and what it leaves behind
 * after a failure. The table of cases checks, for each text and record limit, the records stored,
 * the error text with its line and the too-many flag. A second test reads a header and 20000
 * records at a limit of 20001, then refuses one record more. A third test shows that records
 * stored before a failure stay, and that the same list can be read into again.
 */
#include "import/parsers/csv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace csv = tamrel_import::parsers::csv;
using Fields = std::vector<std::string>;
using Records = std::vector<Fields>;

// The records read, as plain lists to compare.
Records lists(const csv::Records& records) {
    // Copies each record field by field through size() and operator[] into plain strings, so gtest
    // can compare whole lists and print them when they differ.
    Records out;
    for (std::size_t index = 0; index < records.size(); ++index) {
        const csv::Record record = records[index];
        Fields& fields = out.emplace_back();
        for (std::size_t field = 0; field < record.size(); ++field) fields.emplace_back(record[field]);
    }
    return out;
}

struct Case {
    const char* what;
    std::string text;
    std::uint64_t limit;
    Records records;    // stored, also when the read fails
    std::string error;  // empty: the read succeeds
    // The flag expected after the read; only the record-limit case sets it.
    bool too_many = false;
};

// fields_line(3) gives "f,f,f", so 256 and 257 sit on either side of the field limit.
std::string fields_line(int count) {
    std::string line = "f";
    for (int index = 1; index < count; ++index) line += ",f";
    return line;
}

// header_and_records(2) gives "name,password\nn0,p\nn1,p\n": one header line plus the given number
// of records, each ended by LF.
std::string header_and_records(int records) {
    std::string text = "name,password\n";
    for (int index = 0; index < records; ++index) text.append("n").append(std::to_string(index)).append(",p\n");
    return text;
}

TEST(CsvReader, ReadsTheGrammarAndReportsTheFirstFaultWithItsLine) {
    const Records none;
    const std::vector<Case> cases = {
        {"two records by LF", "a,b\nc,d", 10, {{"a", "b"}, {"c", "d"}}, ""},
        {"two records by CR LF, final line end adds nothing", "a,b\r\nc,d\r\n", 10, {{"a", "b"}, {"c", "d"}}, ""},
        {"final LF adds nothing", "a,b\nc,d\n", 10, {{"a", "b"}, {"c", "d"}}, ""},
        {"CR not before LF is content", "a\rb,c\n", 10, {{"a\rb", "c"}}, ""},
        {"final CR ends the record", "a,b\r", 10, {{"a", "b"}}, ""},
        {"quoted comma, doubled quote and LF",
         "\"x,\"\"y\ny\",z\n\"open",
         10,
         {{"x,\"y\ny", "z"}},
         "line 3: a quoted field is not closed"},
        {"quote inside an unquoted field", "a\"b", 10, {{"a\"b"}}, ""},
        {"space then quote is unquoted", " \"a\",b", 10, {{" \"a\"", "b"}}, ""},
        {"space after a closing quote", "\"a\" ,b", 10, none, "line 1: text after a closing quote"},
        {"text after a closing quote names the quote's line",
         "x\n\"a\nb\"c",
         10,
         {{"x"}},
         "line 3: text after a closing quote"},
        {"unclosed quote names its opening line", "a\n\nb,\"c\nd", 10, {{"a"}}, "line 3: a quoted field is not closed"},
        {"blank lines and empty quotes are dropped but counted", "\n\"\"\n\r\n\"a\n", 10, none,
         "line 4: a quoted field is not closed"},
        {"a line of one space is a record", " \n", 10, {{" "}}, ""},
        {"256 fields", fields_line(256), 10, {Fields(256, "f")}, ""},
        {"257 fields", "a\n" + fields_line(257), 10, {{"a"}}, "line 2: too many fields"},
        {"trailing comma gives a last empty field", "a,", 10, {{"a", ""}}, ""},
        {"letter and comma then LF", "a,\nb", 10, {{"a", ""}, {"b"}}, ""},
        {"empty text", "", 10, none, ""},
        {"limit 1: second record refused", "h1,h2\n\nr1,r2\n", 1, {{"h1", "h2"}}, "line 3: too many records", true},
        {"limit 1: an unfinished second record is not checked",
         "h\n\"",
         1,
         {{"h"}},
         "line 2: a quoted field is not closed"},
        {"blank records are not counted against the limit", "h\n\n\"\"\n", 1, {{"h"}}, ""},
    };
    for (const Case& test : cases) {
        csv::Records records;
        std::string error = "untouched";
        // Starts the flag at the opposite of its expected value, and the error at "untouched", so
        // a case passes only if parse writes the flag and sets the error on failure alone.
        bool too_many = !test.too_many;
        const bool read = csv::parse(test.text, test.limit, records, error, too_many);
        EXPECT_EQ(read, test.error.empty()) << test.what;
        EXPECT_EQ(lists(records), test.records) << test.what;
        EXPECT_EQ(error, test.error.empty() ? "untouched" : test.error) << test.what;
        EXPECT_EQ(too_many, test.too_many) << test.what;
    }
}

TEST(CsvReader, ReadsAHeaderAnd20000RecordsAtTheExportLimit) {
    constexpr std::uint64_t kExportLimit = 20001;
    csv::Records records;
    std::string error;
    bool too_many = true;
    ASSERT_TRUE(csv::parse(header_and_records(20000), kExportLimit, records, error, too_many)) << error;
    EXPECT_EQ(records.size(), 20001u);
    EXPECT_EQ(lists(records).back(), (Fields{"n19999", "p"}));
    EXPECT_FALSE(too_many);

    // parse appends to the list it is given (the last test relies on this), so it is emptied
    // before the second read.
    records.clear();
    EXPECT_FALSE(csv::parse(header_and_records(20001), kExportLimit, records, error, too_many));
    EXPECT_EQ(error, "line 20002: too many records");
    EXPECT_TRUE(too_many);
    // The refusal keeps the 20001 records already stored, the header included.
    EXPECT_EQ(records.size(), 20001u);
}

// Records that reach the caller's list stay whole; the record under way at a failure is
// wiped and not stored.
TEST(CsvReader, AFailureKeepsTheStoredRecordsAndDropsTheOneUnderWay) {
    csv::Records records;
    std::string error;
    bool too_many = false;
    // The second record breaks on the x after its closing quote, so only the first record reaches
    // the list.
    EXPECT_FALSE(csv::parse("secret,one\nsecret2,\"two\" x", 10, records, error, too_many));
    EXPECT_EQ(error, "line 2: text after a closing quote");
    EXPECT_EQ(lists(records), (Records{{"secret", "one"}}));
    // The list reads on after the record that was dropped.
    EXPECT_TRUE(csv::parse("two,\"three\"\n", 10, records, error, too_many));
    EXPECT_EQ(lists(records), (Records{{"secret", "one"}, {"two", "three"}}));
}

}  // namespace
