// The import's readers on export-sized files, against the reference readers on the same files
// in the same run: a 64 MiB JSON export of 2,000,000 values (nlohmann-json), a 64 MiB KeePass
// XML export (expat) and a CSV export of a header and 20000 records. Besides the throughput,
// each reader's peak resident memory while reading, the file included, is reported as
// "peak_rss_MiB" and as a multiple of the file size ("peak_rss_x_file").
#include <benchmark/benchmark.h>
#include <expat.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../peak_memory.hpp"
#include "import/parsers/csv.hpp"
#include "import/parsers/json.hpp"
#include "import/parsers/xml.hpp"

namespace {

namespace parsers = tamrel_import::parsers;

// Both the JSON and the XML export are built up to this size and never past it: 64 << 20 is
// 67,108,864 bytes.
constexpr std::size_t kExportBytes = std::size_t{64} << 20;
// read_json fails unless the reader counts exactly this many values. A reader that counts values
// differently then skips the benchmark rather than reporting a time.
constexpr std::size_t kJsonValues = 2'000'000;
// The nesting limit passed to the import's JSON and XML readers. The exports built here nest only
// a few levels deep, so the limit is never reached.
constexpr std::size_t kDepth = 256;

// A Bitwarden-shaped JSON export of exactly 2,000,000 values, padded to just under 64 MiB:
// the root, its "encrypted" flag, the items array, 166,666 items of twelve values each and a
// folders array of four.
const std::string& json_export() {
    // The export is built once per process and shared by both JSON benchmarks. run receives it as
    // an argument, so building it happens before the timed loop.
    static const std::string text = [] {
        constexpr std::size_t kItems = 166'666;
        constexpr std::size_t kFolders = 4;
        // Counting the values: 3 are the root object, "encrypted" and the items array. Each item
        // has 12: the object, id, type, name, notes, favorite, login, username, password, uris,
        // the uri object and the uri string. The folders array is 1 and its strings are 4, so 3 +
        // 1,999,992 + 1 + 4 = 2,000,000.
        static_assert(3 + kItems * 12 + 1 + kFolders == kJsonValues);
        const auto item = [](std::size_t index, const std::string& padding) {
            char buffer[1024];
            std::snprintf(buffer, sizeof buffer,
                          R"({"id": "%08zx-4b1c-4f5e-9a2d-%012zx", "type": 1, "name": "Site %zu", )"
                          R"("notes": "Line one\nline \"two\" caf\u00e9 \ud83d\ude00 %s", "favorite": false, )"
                          R"("login": {"username": "user%zu@example.org", "password": "p@ss\\w0rd-%zx", )"
                          R"("uris": [{"uri": "https://site%zu.example/login"}]}})",
                          index, index * 2654435761u, index, padding.c_str(), index, index * 40503u, index);
            // The same lambda first measures each item with empty padding and then builds the
            // export with padding, so the sizes of the two passes differ only by the padding.
            return std::string(buffer);
        };
        // The folders text follows the closing "]" of the items array, and its final "}" closes
        // the root object.
        std::string folders = R"(, "folders": [)";
        for (std::size_t folder = 0; folder < kFolders; ++folder)
            folders += (folder ? ", \"" : "\"") + std::string("Folder ") + std::to_string(folder) + "\"";
        folders += "]}";
        const std::string head = R"({"encrypted": false, "items": [)";
        // Adds the head, the folders, the "]" and each item plus two bytes for its ",\n"
        // separator. That is two bytes more than the kItems - 1 separators actually written, which
        // only lowers the padding.
        std::size_t unpadded = head.size() + folders.size() + 1;
        for (std::size_t index = 0; index < kItems; ++index) unpadded += item(index, "").size() + 2;
        // The spare bytes are shared evenly among the items, and integer division plus the 64-byte
        // margin keep the total under kExportBytes. For example, if unpadded were 45,000,000, then
        // (67,108,864 - 64 - 45,000,000) / 166,666 gives 132 'x' per item.
        const std::string padding((kExportBytes - 64 - unpadded) / kItems, 'x');
        std::string built = head;
        // Reserving the full size up front spares repeated reallocation and copying of a string
        // that grows to 64 MiB.
        built.reserve(kExportBytes);
        for (std::size_t index = 0; index < kItems; ++index) {
            if (index > 0) built += ",\n";
            built += item(index, padding);
        }
        return built + "]" + folders;
    }();
    return text;
}

// A KeePass-shaped XML export of just under 64 MiB: groups of entries with their strings,
// protected values, times and history.
const std::string& xml_export() {
    static const std::string text = [] {
        std::string built =
            "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<KeePassFile>\n\t<Meta>\n"
            "\t\t<Generator>KeePassXC</Generator>\n\t</Meta>\n\t<Root>\n\t\t<Group>\n\t\t\t<Name>Root</Name>\n";
        const std::string tail = "\t\t</Group>\n\t</Root>\n</KeePassFile>\n";
        char buffer[2048];
        // Entries are added until the next one, together with the closing tail, would exceed
        // kExportBytes. The result is therefore at most 64 MiB.
        for (std::size_t index = 0;; ++index) {
            // Each entry carries the named and numeric entities &amp;, &lt;, &#x41; and &quot;,
            // raw UTF-8 and a ProtectOnExport attribute, so both readers decode and check the same
            // features.
            std::snprintf(
                buffer, sizeof buffer,
                "\t\t\t<Entry>\n\t\t\t\t<UUID>%016zxAAAAAA==</UUID>\n"
                "\t\t\t\t<Times>\n\t\t\t\t\t<LastModificationTime>2024-05-01T10:00:00Z</LastModificationTime>\n"
                "\t\t\t\t</Times>\n"
                "\t\t\t\t<String>\n\t\t\t\t\t<Key>Title</Key>\n\t\t\t\t\t<Value>Site %zu &amp; "
                "more</Value>\n\t\t\t\t</String>\n"
                "\t\t\t\t<String>\n\t\t\t\t\t<Key>UserName</Key>\n\t\t\t\t\t<Value>user%zu@example.org</"
                "Value>\n\t\t\t\t</String>\n"
                "\t\t\t\t<String>\n\t\t\t\t\t<Key>Password</Key>\n\t\t\t\t\t<Value "
                "ProtectOnExport=\"True\">p&lt;ss&#x41;%zx</Value>\n\t\t\t\t</String>\n"
                "\t\t\t\t<String>\n\t\t\t\t\t<Key>URL</Key>\n\t\t\t\t\t<Value>https://site%zu.example/login</"
                "Value>\n\t\t\t\t</String>\n"
                "\t\t\t\t<String>\n\t\t\t\t\t<Key>Notes</Key>\n\t\t\t\t\t<Value>Line one\nline &quot;two&quot; "
                "caf\xC3\xA9</Value>\n\t\t\t\t</String>\n"
                "\t\t\t</Entry>\n",
                index, index, index, index * 2654435761u, index);
            // The tail is counted here so that the closing tags still fit after the last entry.
            if (built.size() + std::strlen(buffer) + tail.size() > kExportBytes) break;
            built += buffer;
        }
        return built + tail;
    }();
    return text;
}

// A Bitwarden-shaped CSV export: a header and 20000 records, some fields quoted.
const std::string& csv_export() {
    // A header plus 20000 records makes the 20001 records that read_csv requires.
    static const std::string text = [] {
        std::string built =
            "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n";
        char buffer[512];
        for (std::size_t index = 0; index < 20000; ++index) {
            // The notes field is quoted and holds a newline and doubled quotes, so each record
            // spans two lines. The folder name repeats every 40 records.
            std::snprintf(
                buffer, sizeof buffer,
                "Folder %zu,,login,Site %zu,\"Line one\nline \"\"two\"\", three\",,0,https://site%zu.example/,"
                "user%zu@example.org,p@ss-%zx,\n",
                index % 40, index, index, index, index * 2654435761u);
            built += buffer;
        }
        return built;
    }();
    return text;
}

// Succeeds only when the parse succeeds and exactly kJsonValues values were counted. The error
// text and the too_deep flag are outputs that are not looked at.
bool read_json(const std::string& text) {
    parsers::json::Document document;
    std::string error;
    bool too_deep = false;
    return document.parse(text, kDepth, error, too_deep) && document.size() == kJsonValues;
}

// The only check on the reference reader is that the root is an object, which is less than
// read_json asks of its reader.
bool read_json_reference(const std::string& text) {
    const nlohmann::json document = nlohmann::json::parse(text);
    return document.is_object();
}

// Pulls the reader's events one at a time. It sums the lengths of the character data and counts
// elements that carry ProtectOnExport, matching the work the expat handlers do.
bool read_xml(const std::string& text) {
    parsers::xml::Document document(text, kDepth);
    std::size_t characters = 0;
    // The loop leaves only on document_end, which returns true, or on failure, which returns
    // false.
    for (;;) {
        switch (document.parse()) {
            case parsers::xml::character_data:
                characters += document.text().size();
                break;
            case parsers::xml::element_start:
                // has_value() converts to 0 or 1, so each element with the attribute adds one to
                // the total.
                characters += document.attribute("ProtectOnExport").has_value();
                break;
            case parsers::xml::document_end:
                benchmark::DoNotOptimize(characters);
                return true;
            case parsers::xml::failure:
                return false;
            // Every other event kind, such as an element's end, needs no work here.
            default:
                break;
        }
    }
}

// Expat with handlers doing what the import's reader does for its caller: the character data
// of each run collected into one reused string, attributes looked at.
bool read_xml_reference(const std::string& text) {
    // characters gathers the text run between two element boundaries, and total keeps the sum that
    // stops the work from being optimised away.
    struct Collected {
        std::string characters;
        std::size_t total = 0;
    } collected;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &collected);
    // The start handler adds the pending text length plus 1 when the element has any attribute
    // (attributes[0] is not null). clear() keeps the string's capacity, so the one string is
    // reused for every run.
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char*, const XML_Char** attributes) {
            auto* state = static_cast<Collected*>(data);
            state->total += state->characters.size() + (attributes[0] != nullptr);
            state->characters.clear();
        },
        [](void* data, const XML_Char*) {
            auto* state = static_cast<Collected*>(data);
            state->total += state->characters.size();
            state->characters.clear();
        });
    // Expat can deliver one text run across several calls, so the pieces are appended rather than
    // assigned.
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* characters, int length) {
        static_cast<Collected*>(data)->characters.append(characters, static_cast<std::size_t>(length));
    });
    // The whole document is passed in one call with isFinal set. A 64 MiB size fits in the int
    // length.
    const bool parsed = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    benchmark::DoNotOptimize(collected.total);
    return parsed;
}

// The limit is set to the expected 20001 records, and success also requires exactly that many,
// header included.
bool read_csv(const std::string& text) {
    parsers::csv::Records records;
    std::string error;
    bool too_many = false;
    return parsers::csv::parse(text, 20001, records, error, too_many) && records.size() == 20001;
}

// Times read over the benchmark's iterations and gives up on the first failure. Afterwards it
// performs one more untimed read to measure the peak memory that reading adds.
void run(benchmark::State& state, const std::string& text, bool (*read)(const std::string&)) {
    for (auto _ : state) {
        if (!read(text)) {
            state.SkipWithError("the file was not read");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // This runs after the timed loop, so the memory measurement adds nothing to the reported time.
    const long added = tamrel_bench::added_peak_kib([&] { return read(text); });
    const double file_mib = static_cast<double>(text.size()) / (1 << 20);
    state.counters["file_MiB"] = file_mib;
    // The file is already resident, so its size is added to the increase. For example, a 64 MiB
    // file with 32,768 KiB added gives 96 MiB, or 1.5 times the file.
    state.counters["peak_rss_MiB"] = file_mib + static_cast<double>(added) / 1024.0;
    state.counters["peak_rss_x_file"] = (file_mib + static_cast<double>(added) / 1024.0) / file_mib;
}

void BM_JsonExport_ImportReader(benchmark::State& state) { run(state, json_export(), read_json); }
void BM_JsonExport_NlohmannJson(benchmark::State& state) { run(state, json_export(), read_json_reference); }
void BM_XmlExport_ImportReader(benchmark::State& state) { run(state, xml_export(), read_xml); }
void BM_XmlExport_Expat(benchmark::State& state) { run(state, xml_export(), read_xml_reference); }
void BM_CsvExport20001Records_ImportReader(benchmark::State& state) { run(state, csv_export(), read_csv); }

// With five repetitions, each reader reports five runs together with aggregates over them, so the
// import reader and its reference can be compared despite noise.
BENCHMARK(BM_JsonExport_ImportReader)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_JsonExport_NlohmannJson)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_XmlExport_ImportReader)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_XmlExport_Expat)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_CsvExport20001Records_ImportReader)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace
