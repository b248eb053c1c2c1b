// The XML export of KeePass and KeePassXC (File format 2): groups, entries with their strings,
// attachments, times and history, the generator and the recycle bin, read in one pass over the
// strict XML reader's events and converted once the whole file has been read.
#pragma once

#include <string_view>

#include "import/records.hpp"

namespace tamrel_import::formats {

// Fills the File of `parsed` from the export text, or sets its status and detail.
void keepass_xml(std::string_view text, const KeyCheck& key_check, Parsed& parsed);

}  // namespace tamrel_import::formats
