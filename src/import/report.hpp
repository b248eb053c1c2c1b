// What the import screen says about an export file: reading it for the preview (and why it
// cannot be previewed), the report of a preview, the import button's label and the sentence
// after an import. All but read_import_file are pure functions; numbers are plain decimal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "import/plan.hpp"
#include "import/records.hpp"

namespace tamrelsafe {

// A file read and recognised for the preview. `message` alone tells success (empty) from failure.
struct ImportPreview {
    int status = 0;      // of tamrel_import::parse; 0 also when the file was not read
    std::string detail;  // the reader's detail for a damaged file
    tamrel_import::File file;
    std::string message;
};

// Reads the file at the UTF-8 path (at most 64 MiB) and parses it with the vault's key check.
// The file's bytes are wiped before they are released.
[[nodiscard]] ImportPreview read_import_file(const std::string& path);

// The report of a preview, one sentence a line, in display order.
[[nodiscard]] std::vector<std::string> import_report(const tamrel_import::File& file, const tamrel_import::Plan& plan);

// "Import 12 entries and 2 passkeys".
[[nodiscard]] std::string import_title(std::size_t entries, std::size_t passkeys);
// The first sentence after an import.
[[nodiscard]] std::string added_items_summary(std::size_t entries, std::size_t passkeys, bool synchronized);
// "12 entries", "1 passkey", "1 entry and 2 passkeys".
[[nodiscard]] std::string entries_and_passkeys(std::size_t entries, std::size_t passkeys);

}  // namespace tamrelsafe
