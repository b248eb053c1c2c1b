// A line's content and kept text are shared by the line's copies: whichever copy goes last wipes
// them, also when the lines are destroyed without being wiped, and a copy given a content of its
// own wipes that one too.
#include "database.hpp"

#include "merge.hpp"

#include <gtest/gtest.h>

#include "../import/marked_frees.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using tamrel_data::Database;
using tamrel_data::LogLine;

const std::string kSecret = std::string(marked_frees::kMarker) + " and more than fits inside a string";

// Two lines whose entry holds the marked secret: one read from a text (with its kept text) and
// one made by an edit.
std::vector<LogLine> marked_lines() {
    Database database = Database::from_json_text(
        R"({"log": [{"action": "ADD", "created": "2024-05-01T10:00:00.000000Z", "entry": {"edited": "1", )"
        R"("name": "Mail", "properties": {"password": ")" +
        kSecret +
        R"("}}, "entry_name": "Mail", "id": "0123456789abcdef0123456789abcdef", "parent_id": "", )"
        R"("t": "1714557600000000", "time": "2024-05-01T10:00:00.000000Z"}]})");
    database.replay();
    tamrel_data::DataEntry changed = database.entries.at("Mail");
    changed.properties["password"] = kSecret + " changed";
    database.update_entry(changed);
    tamrel_data::wipe(changed);
    std::vector<LogLine> lines = std::move(database.log);
    tamrel_data::wipe(database);
    return lines;
}

TEST(LineContentWipe, TheLastCopyToGoWipesTheContent) {
    struct Case {
        const char* name;
        std::function<void(std::vector<LogLine>&)> release;
    };
    const std::vector<Case> cases = {
        {"destroyed", [](std::vector<LogLine>& lines) { lines.clear(); }},
        {"wiped", [](std::vector<LogLine>& lines) { tamrelsafe::wipe(lines); }},
        {"copies destroyed after the lines",
         [](std::vector<LogLine>& lines) {
             std::vector<LogLine> copies = lines;
             lines.clear();
             EXPECT_NE(copies[1].entry().properties.at("password").find(marked_frees::kMarker), std::string::npos);
         }},
        {"a copy given its own content",
         [](std::vector<LogLine>& lines) {
             std::vector<LogLine> copies = lines;
             for (LogLine& copy : copies) copy.edit_content().entry.edited += 1;
             EXPECT_FALSE(copies[0].shares_content(lines[0]));
             lines.clear();
         }},
        {"merged",
         [](std::vector<LogLine>& lines) {
             Database first;
             Database second;
             first.set_log(lines);
             second.set_log(std::move(lines));
             second.log.back().edit_content().entry.properties["notes"] = "other";  // one id, two changes
             Database merged = tamrel_data::merge(first, second);
             EXPECT_EQ(merged.log.size(), 3u);
             std::vector<LogLine> log = std::move(merged.log);
             for (Database* database : {&first, &second, &merged}) tamrel_data::wipe(*database);
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<LogLine> lines = marked_lines();
        ASSERT_EQ(lines.size(), 2u);
        ASSERT_NE(lines[0].kept_text, nullptr);
        ASSERT_NE(lines[1].kept_text, nullptr);
        EXPECT_EQ(marked_frees::marked_blocks_freed_by([&] { test.release(lines); }), 0);
    }
}

}  // namespace
