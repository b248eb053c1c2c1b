// A large export is converted in runs of items on several threads: its records must be those of
// its items converted one export at a time, in file order, with counts that add up.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "import/recognise.hpp"
#include "import_test_support.hpp"

namespace {

using namespace tamrel_import;

// The blocks of a dump by their first word ("item", "skipped", "passkey", "note"), in order.
std::map<std::string, std::vector<std::string>> blocks_by_kind(const std::string& dump) {
    std::map<std::string, std::vector<std::string>> blocks;
    std::size_t begin = dump.find("\n\n");
    while (begin != std::string::npos) {
        begin += 2;
        const std::size_t end = dump.find("\n\n", begin);
        const std::string block = dump.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        const std::string kind =
            block.starts_with("skipped passkey") ? "skipped passkey" : block.substr(0, block.find(' '));
        blocks[kind].push_back(block);
        begin = end;
    }
    return blocks;
}

// The records of `many`, an export of `copies` copies of the items of `one`, are those of `one`
// repeated, and its notes hold the given sentences.
void expect_repeated(const std::string& one_export, const std::string& many_export, int copies,
                     const std::vector<std::string>& notes) {
    const Parsed one = parse(one_export, tamrel_import_test::key_check());
    const Parsed many = parse(many_export, tamrel_import_test::key_check());
    ASSERT_EQ(many.status, success) << many.detail;
    ASSERT_EQ(many.file.items.size(), copies * one.file.items.size());
    auto expected = blocks_by_kind(tamrel_import_test::dump(one));
    auto got = blocks_by_kind(tamrel_import_test::dump(many));
    for (const char* kind : {"item", "skipped", "passkey", "skipped passkey"}) {
        SCOPED_TRACE(kind);
        ASSERT_FALSE(expected[kind].empty());
        std::vector<std::string> repeated;
        for (int copy = 0; copy < copies; ++copy) {
            repeated.insert(repeated.end(), expected[kind].begin(), expected[kind].end());
        }
        EXPECT_TRUE(got[kind] == repeated);  // (a difference would print megabytes)
    }
    // The counts of the notes are those of all runs together.
    for (const std::string& note : notes) {
        EXPECT_NE(std::find(got["note"].begin(), got["note"].end(), note), got["note"].end()) << note;
    }
}

TEST(LargeExports, BitwardenItemsConvertAsTheyDoAlone) {
    const std::string real = tamrel_import_test::fixture("bitwarden_export.json");
    const std::size_t begin = real.find('[', real.find("\"items\"")) + 1;
    const std::size_t end = real.rfind(']');
    const std::string items = real.substr(begin, end - begin);
    constexpr int kCopies = 600;  // 5400 items: more than one run even where few threads are at hand
    std::string large = real.substr(0, begin);
    for (int copy = 0; copy < kCopies; ++copy) large += (copy == 0 ? "" : ",") + items;
    large += real.substr(end);
    expect_repeated(real, large, kCopies,
                    {"note \"600 items have no name: each is named after its address or username, or Untitled.\"",
                     "note \"600 items are favorites, TamrelSafe has no favorites.\""});
}

TEST(LargeExports, KeePassEntriesConvertAsTheyDoAlone) {
    // The export's top group, recycle bin and all, repeated inside its root.
    const std::string real = tamrel_import_test::fixture("keepassxc_export.xml");
    const std::size_t begin = real.find("<Group>", real.find("<Root>"));
    const std::size_t end = real.find("<DeletedObjects/>");
    const std::string group = real.substr(begin, end - begin);
    constexpr int kCopies = 250;  // 4000 entries
    std::string large = real.substr(0, begin);
    for (int copy = 0; copy < kCopies; ++copy) large += group;
    large += real.substr(end);
    expect_repeated(real, large, kCopies,
                    {"note \"250 attachments are not imported: TamrelSafe keeps no files. The notes of their entries "
                     "name them; save them from KeePassXC first.\"",
                     "note \"250 entries have earlier versions, 500 in all: each is written as an earlier change of "
                     "its entry, in the edit log, dated by the import.\""});
}

}  // namespace
