// The two CSV exports: Bitwarden's (File format 1) and KeePassXC's (File format 3), told apart
// by their header records and read into items with the strict CSV reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "import/parsers/csv.hpp"
#include "import/records.hpp"

namespace tamrel_import::formats {

using parsers::csv::Record;
using parsers::csv::Records;

// The index of the first header field equal to the column name, ASCII case ignored.
[[nodiscard]] std::optional<std::size_t> header_index(const Record& header, std::string_view column);
// The record's field at the column; empty when the column is absent or the record is shorter.
[[nodiscard]] std::string_view cell(const Record& record, std::optional<std::size_t> column);

// "type" and "name", and "login_username" or "login_uri".
[[nodiscard]] bool is_bitwarden_csv_header(const Record& header);
// "Title", "Username" and "Password", and "Group" or "URL".
[[nodiscard]] bool is_keepassxc_csv_header(const Record& header);

// Each fills the File of `parsed` from the whole export text, or sets its status and detail.
void bitwarden_csv(std::string_view text, Parsed& parsed);
void keepassxc_csv(std::string_view text, Parsed& parsed);

}  // namespace tamrel_import::formats
