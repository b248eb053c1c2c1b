// The import's CSV reader: any text is read or refused with one of its four messages; what is
// read, written back with every field quoted, reads back to the same records.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "import/parsers/csv.hpp"

namespace csv = tamrel_import::parsers::csv;

namespace {

// Only the prefix and the suffix are checked: the line number between "line " and the message is
// accepted whatever it is.
bool known_error(const std::string& error) {
    if (!error.starts_with("line ")) return false;
    for (const char* message : {": a quoted field is not closed", ": text after a closing quote", ": too many fields",
                                ": too many records"}) {
        if (error.ends_with(message)) return true;
    }
    return false;
}

// Writes each record as one CRLF-terminated line with every field in double quotes and inner
// quotes doubled; for example, the fields a and b"c give "a","b""c" followed by CR LF.
std::string quoted(const csv::Records& records) {
    std::string text;
    for (std::size_t at = 0; at < records.size(); ++at) {
        const csv::Record record = records[at];
        for (std::size_t index = 0; index < record.size(); ++index) {
            if (index > 0) text += ',';
            text += '"';
            // Doubling each quote is the only escaping, so commas, CR and LF inside a field stay
            // literal within the quotes.
            for (const char byte : record[index]) text += byte == '"' ? std::string("\"\"") : std::string(1, byte);
            text += '"';
        }
        text += "\r\n";
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = tamrel_fuzz::text_of(data, size);
    // The first byte picks the record limit: the header sniffing's 1, or up to 255.
    const std::uint64_t limit = input.empty() ? 20001 : static_cast<unsigned char>(input.front());
    csv::Records records;
    std::string error;
    bool too_many = false;
    // The checks that come before the test of `read` hold for refused input too, so whatever
    // records a failed parse leaves behind must also keep the limit and the field rules.
    const bool read = csv::parse(input, limit, records, error, too_many);
    tamrel_fuzz::check(records.size() <= limit, "at most the limit is stored");
    for (std::size_t at = 0; at < records.size(); ++at) {
        const csv::Record record = records[at];
        tamrel_fuzz::check(!record.empty() && record.size() <= csv::kMaxFields, "records hold 1 to 256 fields");
        // A record made of one empty field counts as blank and must not be stored.
        tamrel_fuzz::check(record.size() > 1 || !record.front().empty(), "blank records are dropped");
    }
    if (!read) {
        tamrel_fuzz::check(known_error(error), "a refusal names its line and one of the messages");
        // too_many must be set exactly when the refusal is the record limit, and for no other
        // message.
        tamrel_fuzz::check(too_many == error.ends_with(": too many records"), "too many is set for the limit only");
        return 0;
    }
    tamrel_fuzz::check(!too_many, "a whole read is not too many");
    csv::Records again;
    const std::string written = quoted(records);
    // The read-back uses the same limit and reuses error and too_many; the written text has
    // exactly as many records as were stored, so it fits the limit.
    tamrel_fuzz::check(csv::parse(written, limit, again, error, too_many), "quoted records read back");
    // The quoted texts are compared rather than the records, so equal texts mean equal fields in
    // the same order.
    tamrel_fuzz::check(quoted(again) == written, "quoted records read back the same");
    return 0;
}
