/*
 * Turns the account's device records into screen texts: the typed name goes through the shared
 * text sanitizer, its length is checked without surrounding spaces, and each listed device gets a
 * kind label and a line of dates.
 */
#include "sync/device_texts.hpp"

#include <algorithm>

#include "lan/protocol/key_schedule.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe {

std::string sanitize_device_name(std::string_view typed) { return tamrel_lan::sanitize_text(typed); }

// Counts bytes, not characters, and trims only spaces: "  abcd  " has first 2 and last 5, so 4
// bytes; an empty or all-space text is never too long.
bool device_name_too_long(std::string_view typed) {
    const std::size_t first = typed.find_first_not_of(' ');
    if (first == std::string_view::npos) return false;
    const std::size_t last = typed.find_last_not_of(' ');
    return last - first + 1 > kMaximumDeviceNameBytes;
}

std::string device_kind_label(const OnlineDevice& device) {
    if (device.current) return "This device";
    return device.website ? "Website session" : "App device";
}

std::string device_line_text(const OnlineDevice& device, const std::vector<OnlineDevice>& list) {
    std::string text = device.website ? "Signed in " : "Added ";
    text += device.created.empty() ? std::string("-") : format_local_date_time(device.created);
    text += ", last seen ";
    text += device.last_seen.empty() ? std::string("-") : format_local_date(device.last_seen);
    // The device itself is skipped by id, so only another device with an identical raw name adds
    // the note.
    const bool same_name = std::any_of(list.begin(), list.end(), [&](const OnlineDevice& other) {
        return other.id != device.id && other.name == device.name;
    });
    if (same_name) text += ", another device has the same name";
    return text;
}

}  // namespace tamrelsafe
