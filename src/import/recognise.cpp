/*
 * Turns the raw bytes of a chosen file into a Parsed result. KeePass signatures and the size limit
 * are checked on the bytes, a leading byte order mark is dropped, and the text must be well-formed
 * UTF-8. The first non-blank byte then sends the text to the JSON or XML reader, and anything else
 * goes to read_csv, which picks a CSV reader from the header line. A refused file's lists are
 * emptied, while a successful one gets its passkey notes.
 */
#include "import/recognise.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "import/formats/bitwarden_json.hpp"
#include "import/formats/csv_exports.hpp"
#include "import/formats/keepass_xml.hpp"
#include "import/parsers/csv.hpp"
#include "vault/text_helpers.hpp"
#include "wiped_string.hpp"

namespace tamrel_import {

namespace {

using tamrelsafe::WipedString;

constexpr std::array<std::string_view, 3> kKeePassSignatures = {
    std::string_view("\x03\xD9\xA2\x9A\x67\xFB\x4B\xB5", 8),
    std::string_view("\x03\xD9\xA2\x9A\x66\xFB\x4B\xB5", 8),
    std::string_view("\x03\xD9\xA2\x9A\x65\xFB\x4B\xB5", 8),
};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A file shorter than eight bytes cannot hold a signature; otherwise any of the three signatures
// at the very start marks a KeePass database.
bool is_keepass_database(std::string_view bytes) {
    if (bytes.size() < 8) return false;
    for (std::string_view signature : kKeePassSignatures) {
        if (bytes.starts_with(signature)) return true;
    }
    return false;
}

// Reads the CSV header and hands the text to the reader its columns name.
void read_csv(std::string_view text, Parsed& parsed) {
    parsers::csv::Records first;
    std::string error;
    bool too_many = false;
    // Only the text before the first newline is parsed; with no newline, find gives npos and
    // substr keeps the whole text. A failed parse or an empty result leaves the kind unknown, so
    // the file is refused as unknown_file.
    const bool read = parsers::csv::parse(text.substr(0, text.find('\n')), 1, first, error, too_many);
    enum class Kind { unknown, bitwarden, keepassxc } kind = Kind::unknown;
    if (read && !first.empty()) {
        if (formats::is_bitwarden_csv_header(first.front())) {
            kind = Kind::bitwarden;
        } else if (formats::is_keepassxc_csv_header(first.front())) {
            kind = Kind::keepassxc;
        }
    }
    first.clear();
    switch (kind) {
        case Kind::bitwarden:
            // The format is set before the reader runs, so it stays in the result if the reader
            // refuses the file.
            parsed.file.format = bitwarden_csv;
            formats::bitwarden_csv(text, parsed);
            break;
        case Kind::keepassxc:
            parsed.file.format = keepassxc_csv;
            formats::keepassxc_csv(text, parsed);
            break;
        case Kind::unknown:
            parsed.status = unknown_file;
            break;
    }
}

// Empties the lists of a refused file; each element wipes itself.
void empty_lists(File& file) {
    file.items.clear();
    file.skipped.clear();
    file.passkeys.clear();
    file.skipped_passkeys.clear();
    for (std::string& note : file.notes) tamrelsafe::wipe(note);
    file.notes.clear();
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    std::size_t index = 0;
    while (index < bytes.size()) {
        // Runs of ASCII, which most of an export is, eight bytes at a time.
        std::uint64_t word = 0;
        // memcpy reads the eight bytes with no alignment requirement, and the mask keeps each
        // byte's top bit, so zero means all eight are ASCII. A tail shorter than eight bytes goes
        // through the sequence check below.
        while (bytes.size() - index >= sizeof word &&
               (std::memcpy(&word, bytes.data() + index, sizeof word), (word & 0x8080808080808080ULL) == 0)) {
            index += sizeof word;
        }
        if (index == bytes.size()) break;
        const std::size_t length = tamrelsafe::utf8_sequence_length(bytes, index);
        // A length of zero is taken as a malformed sequence and rejects the whole text.
        if (length == 0) return false;
        index += length;
    }
    return true;
}

Parsed parse(std::string_view bytes, const KeyCheck& key_check) {
    Parsed parsed;
    // The KeePass check comes before the size check, so an oversized database still gets the text
    // telling how to export it.
    if (is_keepass_database(bytes)) {
        parsed.status = keepass_database;
        return parsed;
    }
    if (bytes.size() > kMaxFileBytes) {
        parsed.status = too_large;
        return parsed;
    }
    std::string_view text = bytes;
    // The mark is dropped before the UTF-8 and blank checks, so a file holding only a mark and
    // whitespace is empty_file.
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    if (!is_utf8(text)) {
        parsed.status = not_utf8;
        return parsed;
    }
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        parsed.status = empty_file;
        return parsed;
    }
    if (text[first] == '{') {
        parsed.file.format = bitwarden_json;
        formats::bitwarden_json(text, key_check, parsed);
    } else if (text[first] == '<') {
        parsed.file.format = keepass_xml;
        formats::keepass_xml(text, key_check, parsed);
    } else {
        read_csv(text, parsed);
    }
    if (parsed.status != success) {
        empty_lists(parsed.file);
    } else {
        parsed.file.add_passkey_notes();
    }
    return parsed;
}

}  // namespace tamrel_import
