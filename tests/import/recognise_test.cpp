// Recognition of export files: every status with its user message, on real exports and on the
// hostile and malformed shapes that no exporter makes.
#include "import/recognise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "import/file_bytes.hpp"
#include "import_test_support.hpp"
#include "../support/named_pipe.hpp"

namespace {

using namespace tamrel_import;
using tamrel_import_test::fixture;
using tamrel_import_test::key_check;

// Appends part count times after one reserve, so repeated("<a>", 3) gives "<a><a><a>" and a count
// of zero gives an empty string.
std::string repeated(std::string_view part, std::size_t count) {
    std::string text;
    text.reserve(part.size() * count);
    for (std::size_t index = 0; index < count; ++index) text.append(part);
    return text;
}

// Builds {"items":[...]} with items empty objects, a comma before every one but the first: 2 gives
// {"items":[{},{}]}, 0 gives {"items":[]}.
std::string bitwarden_json_of(std::size_t items) {
    std::string text = "{\"items\":[";
    for (std::size_t index = 0; index < items; ++index) text += index == 0 ? "{}" : ",{}";
    return text + "]}";
}

// One header line followed by records lines of the same shape, so the record count is the line
// count after the header.
std::string keepassxc_csv_of(std::size_t records) {
    return "Group,Title,Username,Password,URL\n" + repeated("Root,t,u,p,\n", records);
}

// Lower-case Bitwarden header, then records lines of a login record with an empty URI.
std::string bitwarden_csv_of(std::size_t records) { return "name,type,login_uri\n" + repeated("n,login,\n", records); }

// All entries are empty Entry elements in one group, so the entry count alone moves the file
// across the item limit.
std::string keepass_xml_of(std::size_t entries) {
    return "<KeePassFile><Root><Group>" + repeated("<Entry/>", entries) + "</Group></Root></KeePassFile>";
}

// Shared by every case whose bytes match no known export, whatever their shape.
constexpr const char* kUnknown =
    "TamrelSafe does not know this file. It imports Bitwarden's JSON and CSV exports, not encrypted, and KeePassXC's "
    "XML and CSV exports.";
constexpr const char* kTooMany = "The file has more than 20000 items, TamrelSafe does not import it.";
constexpr const char* kTooDeep = "The file is nested too deeply to be an export, TamrelSafe does not import it.";
constexpr const char* kNotUtf8 = "The file is not UTF-8 text, so it is no export TamrelSafe imports.";
constexpr const char* kEmpty = "The file is empty.";

// One input with the status, format and user message parse must give it; format is checked on
// refusals too.
struct Case {
    const char* name;
    std::string bytes;
    int status;
    int format;
    std::string message;
};

TEST(Recognise, EachShapeGetsItsStatusAndMessage) {
    // Read once, as three cases use it: whole, grown by 70 MiB, and cut to seven bytes.
    const std::string kdbx = fixture("keepass_database.kdbx");
    // The limits are tested from both sides: 20000 items pass and 20001 are refused for each
    // format. "JSON nested 257 deep" opens 256 brackets inside the outer object, 257 levels, and
    // is refused, while 255 brackets make 256 and pass. The XML case counts KeePassFile plus 256 a
    // elements the same way. A database grown past 70 MiB is still named a database, while 64 MiB
    // and one byte of spaces is too_large, not empty. Leading blank lines and the byte order mark
    // are skipped, but a vertical tab is not.
    const Case cases[] = {
        {"KeePassXC XML export", fixture("keepassxc_export.xml"), success, keepass_xml, ""},
        {"KeePassXC CSV export", fixture("keepassxc_export.csv"), success, keepassxc_csv, ""},
        {"Bitwarden JSON export", fixture("bitwarden_export.json"), success, bitwarden_json, ""},
        {"Bitwarden CSV export", fixture("bitwarden_export.csv"), success, bitwarden_csv, ""},
        {"byte order mark before an export", "\xEF\xBB\xBF" + fixture("keepassxc_export.csv"), success, keepassxc_csv,
         ""},
        {"KeePass database", kdbx, keepass_database, bitwarden_json,
         "This is a KeePass database. Export it in KeePassXC first, with Database > Export > XML File, and import that "
         "file."},
        {"KeePass database of 70 MiB", kdbx + std::string(70u << 20, 'x'), keepass_database, bitwarden_json,
         "This is a KeePass database. Export it in KeePassXC first, with Database > Export > XML File, and import that "
         "file."},
        {"seven signature bytes only", kdbx.substr(0, 7), not_utf8, bitwarden_json, kNotUtf8},
        {"encrypted Bitwarden JSON", fixture("bitwarden_encrypted.json"), encrypted_bitwarden, bitwarden_json,
         "This Bitwarden export is encrypted. Export again with the file format .json, not .json (Encrypted), and "
         "import that file."},
        {"KeePass XML with protected values", fixture("keepass_protected_values.xml"), encrypted_keepass_values,
         keepass_xml,
         "The values of this KeePass XML file are encrypted, as inside a database. Export the database in KeePassXC "
         "with Database > Export > XML File and import that file."},
        {"20000 Bitwarden JSON items", bitwarden_json_of(20000), success, bitwarden_json, ""},
        {"20001 Bitwarden JSON items", bitwarden_json_of(20001), too_many_items, bitwarden_json, kTooMany},
        {"20000 KeePassXC CSV records", keepassxc_csv_of(20000), success, keepassxc_csv, ""},
        {"20001 KeePassXC CSV records", keepassxc_csv_of(20001), too_many_items, keepassxc_csv, kTooMany},
        {"20000 Bitwarden CSV records", bitwarden_csv_of(20000), success, bitwarden_csv, ""},
        {"20001 Bitwarden CSV records", bitwarden_csv_of(20001), too_many_items, bitwarden_csv, kTooMany},
        {"20000 KeePass entries", keepass_xml_of(20000), success, keepass_xml, ""},
        {"20001 KeePass entries", keepass_xml_of(20001), too_many_items, keepass_xml, kTooMany},
        {"JSON nested 257 deep", "{\"items\":" + std::string(256, '[') + std::string(256, ']') + "}", nested_too_deeply,
         bitwarden_json, kTooDeep},
        {"JSON nested 256 deep", "{\"items\":" + std::string(255, '[') + std::string(255, ']') + "}", success,
         bitwarden_json, ""},
        {"XML nested 257 deep", "<KeePassFile>" + repeated("<a>", 256) + repeated("</a>", 256) + "</KeePassFile>",
         nested_too_deeply, keepass_xml, kTooDeep},
        {"text over 64 MiB", std::string((64u << 20) + 1, ' '), too_large, bitwarden_json,
         "The file is larger than 64 MiB, TamrelSafe does not import it."},
        {"empty file", "", empty_file, bitwarden_json, kEmpty},
        {"byte order mark alone", "\xEF\xBB\xBF", empty_file, bitwarden_json, kEmpty},
        {"blanks only", " \t\r\n \n", empty_file, bitwarden_json, kEmpty},
        {"encoded surrogate", "a\xED\xA0\x80", not_utf8, bitwarden_json, kNotUtf8},
        {"overlong two bytes", "\xC0\x80", not_utf8, bitwarden_json, kNotUtf8},
        {"overlong three bytes", "\xE0\x80\x80", not_utf8, bitwarden_json, kNotUtf8},
        {"above U+10FFFF", "\xF4\x90\x80\x80", not_utf8, bitwarden_json, kNotUtf8},
        {"lead byte F5", "\xF5\x80\x80\x80", not_utf8, bitwarden_json, kNotUtf8},
        {"lone continuation byte", "\x80", not_utf8, bitwarden_json, kNotUtf8},
        {"cut sequence at the end", "{\xC3", not_utf8, bitwarden_json, kNotUtf8},
        // ASCII is checked eight bytes at a time: faults right after such runs and inside one.
        {"continuation byte after sixteen ASCII bytes", "{\"items\":[]}   \x80", not_utf8, bitwarden_json, kNotUtf8},
        {"overlong form within an eight-byte word", "{\"items\":[\xC0\x80]}", not_utf8, bitwarden_json, kNotUtf8},
        {"cut sequence after ASCII runs", "{\"items\":[]} \xE2\x82", not_utf8, bitwarden_json, kNotUtf8},
        {"ASCII runs around multi-byte text",
         "Group,Title,Username,Password,Notes\nRoot,caf\xC3\xA9 au lait,\xF0\x9F\x98\x80 smiling user,p,\n", success,
         keepassxc_csv, ""},
        {"valid multi-byte text, unknown CSV", "\xC3\xA9,\xE2\x82\xAC,\xF0\x9F\x98\x80\n", unknown_file, bitwarden_json,
         kUnknown},
        {"CSV header of no known export", "name,type\nn,login\n", unknown_file, bitwarden_json, kUnknown},
        {"vertical tab first", "\vTitle,Username,Password,URL\n", unknown_file, bitwarden_json, kUnknown},
        {"CSV after an empty line", "\nTitle,Username,Password,URL\nt,u,p,\n", unknown_file, bitwarden_json, kUnknown},
        {"unclosed quote in the CSV header", "\"Title,Username\n", unknown_file, bitwarden_json, kUnknown},
        {"header in capitals is Bitwarden's", "TYPE,NAME,LOGIN_URI\r\nlogin,n,\r\n", success, bitwarden_csv, ""},
        {"header of both kinds is Bitwarden's", "type,name,login_uri,Title,Username,Password,URL\n", success,
         bitwarden_csv, ""},
        {"JSON whose items are no array", "{\"items\":{}}", unknown_file, bitwarden_json, kUnknown},
        {"JSON without items", "{}", unknown_file, bitwarden_json, kUnknown},
        {"XML of another root", "<keepassfile/>", unknown_file, keepass_xml, kUnknown},
        {"JSON with a trailing comma", "{\"items\":[{},]}", damaged, bitwarden_json,
         "The file is damaged or not an export: not valid JSON, line 1: expected a value."},
        {"XML with a document type", "<!DOCTYPE x><KeePassFile/>", damaged, keepass_xml,
         "The file is damaged or not an export: not valid XML, line 1: a document type declaration is not accepted."},
        {"CSV record with an open quote", "Title,Username,Password,URL\n\"t,u,p,\n", damaged, keepassxc_csv,
         "The file is damaged or not an export: not valid CSV, line 2: a quoted field is not closed."},
    };
    // Each case is parsed with the same key_check, so only the bytes differ between cases.
    for (const Case& test : cases) {
        // Names the case in any failure, as the loop runs all of them in one test.
        SCOPED_TRACE(test.name);
        const Parsed parsed = parse(test.bytes, key_check());
        EXPECT_EQ(parsed.status, test.status);
        EXPECT_EQ(parsed.file.format, test.format);
        // A success is expected to give an empty message, so this checks the text for every
        // status, not only for refusals.
        EXPECT_EQ(message(parsed.status, parsed.detail), test.message);
        // A refused file must carry no records in any of its five lists, so nothing parsed before
        // the refusal reaches the caller.
        if (parsed.status != success) {
            EXPECT_TRUE(parsed.file.items.empty() && parsed.file.skipped.empty() && parsed.file.passkeys.empty() &&
                        parsed.file.skipped_passkeys.empty() && parsed.file.notes.empty());
        }
    }
}

TEST(Recognise, JsonReaderGetsTheLeadingBlanks) {
    // The line number of the fault counts the blank lines before the export.
    const Parsed parsed = parse("\n\n{\"items\":[,]}", key_check());
    // The detail has no closing period; message() adds the lead-in and the period around it.
    EXPECT_EQ(parsed.detail, "not valid JSON, line 3: expected a value");
}

// Checks FileBytes::read at sizes around the huge page size and on both sides of kMaxFileBytes.
TEST(Recognise, ReadFileStopsAtTheSizeLimit) {
    // The process id in the folder name keeps parallel test runs apart.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tamrel_import_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "export.csv";
    // size is the file's length, read is what read() must return, status is what it must set.
    struct SizeCase {
        std::uintmax_t size;
        bool read;
        int status;
    };
    // Around the huge page size the mapping's length changes from pages to huge pages.
    const std::uintmax_t huge_page = 2 << 20;
    FileBytes bytes;  // read again and again: each read replaces what the last one held
    // Cases: nothing, one byte, one byte either side of a huge page, exactly the limit, and one
    // byte over it.
    for (const SizeCase& test :
         {SizeCase{0, true, success}, SizeCase{1, true, success}, SizeCase{huge_page - 1, true, success},
          SizeCase{huge_page + 1, true, success}, SizeCase{kMaxFileBytes, true, success},
          SizeCase{kMaxFileBytes + 1, false, too_large}}) {
        SCOPED_TRACE(test.size);
        // Writes at most huge_page + 1 bytes; resize_file below grows the file with zeros to its
        // full size, so the kMaxFileBytes case costs a 2 MiB write, and size 0 writes nothing.
        std::string written(std::min<std::uintmax_t>(test.size, huge_page + 1), 'x');
        // A pattern cycling through a to z, so bytes read from a wrong offset do not match.
        for (std::size_t at = 0; at < written.size(); ++at) written[at] = static_cast<char>('a' + at % 26);
        { std::ofstream(file, std::ios::binary) << written; }
        // Grows the file with zero bytes past what was written, or leaves it as it is.
        std::filesystem::resize_file(file, test.size);
        // Starts at -1, so the check below proves read() set the status.
        int status = -1;
        EXPECT_EQ(bytes.read(file, kMaxFileBytes, status), test.read);
        EXPECT_EQ(status, test.status);
        // ASSERT stops the case here, so the substr checks never run on a view of the wrong
        // length; a refused read must leave the view empty.
        ASSERT_EQ(bytes.view().size(), test.read ? test.size : 0u);
        if (test.read) {
            // The written prefix must come back byte for byte.
            EXPECT_EQ(bytes.view().substr(0, written.size()), written);
            // Everything past the prefix must be the zeros from resize_file.
            EXPECT_EQ(bytes.view().find_first_not_of('\0', written.size()), std::string_view::npos);
        }
    }
    std::filesystem::remove_all(folder);
}

// Only a regular file is read. Anything else is refused at once: a named pipe (or a link to
// one) must not keep the reader waiting for a writer, as the user's program would then freeze.
TEST(Recognise, ReadFileRefusesAnythingButARegularFileAtOnce) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tamrel_import_special_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The pipe sits under a .json name, so the refusal cannot come from the extension.
    tamrelsafe::testing::NamedPipe pipe(folder / "export.json");
    // The link is refused too, so the check goes by what the path leads to, not the link itself.
    std::filesystem::create_symlink(pipe.path(), folder / "link.json");
    // A missing path, a folder, the pipe and the link to it: each must be refused.
    for (const std::filesystem::path& path : {folder / "missing", folder, pipe.path(), folder / "link.json"}) {
        SCOPED_TRACE(path);
        FileBytes bytes;
        int status = -1;
        // Starts true, so the expected false must come from the call.
        bool read = true;
        // The read runs inside the pipe's ends_without_a_peer, which must return true.
        EXPECT_TRUE(pipe.ends_without_a_peer([&] { read = bytes.read(path, kMaxFileBytes, status); }));
        EXPECT_FALSE(read);
        // These refusals leave status at success, unlike the too_large case of the size test; only
        // the false return reports them.
        EXPECT_EQ(status, success);
        EXPECT_TRUE(bytes.view().empty());
    }
    // Removes the pipe and the link with the folder.
    std::filesystem::remove_all(folder);
}

}  // namespace
