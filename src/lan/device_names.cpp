// Device names in the texts of the local network.

#include "lan/device_names.hpp"

namespace tamrelsafe::lan {
namespace {

// Names devices in local-network texts. quote_name counts UTF-8 lead bytes and cuts before the one
// that would start a 33rd character. The label and clause helpers build on it.
bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xc0U) != 0x80U; }

}  // namespace

std::string quote_name(std::string_view name) {
    std::string quoted = "\"";
    std::size_t characters = 0;
    // Counting starts at the second byte. Example: with 40 ASCII characters, the count reaches 32
    // at position 32, which keeps bytes 0–31 and appends "...". A name of exactly 32 characters is
    // quoted whole.
    for (std::size_t position = 1; position < name.size(); ++position) {
        if (starts_character(name[position]) && ++characters == kQuotedNameCharacters) {
            return quoted.append(name.substr(0, position)).append("...\"");
        }
    }
    return quoted.append(name).append("\"");
}

std::string device_label(const tamrel_lan::Roster& roster, const std::string& id) {
    if (const tamrel_lan::DeviceRecord* record = roster.device(id); record != nullptr && !record->name.empty()) {
        return quote_name(record->name);
    }
    return id.empty() ? std::string("an unknown device") : "the device " + id;
}

std::string by_clause(const tamrel_lan::Roster& roster, const std::string& author, const std::string& own_id) {
    // An empty author never matches this device's id, even when own_id is empty.
    if (!author.empty() && author == own_id) {
        return " by a record that names this device, which did not make the change,";
    }
    return " by " + device_label(roster, author);
}

std::string concat_view(std::string_view first, const char* second) {
    std::string text(first);
    text += second;
    return text;
}

}  // namespace tamrelsafe::lan
