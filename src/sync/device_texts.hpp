// How the account's devices are named on the screens: the cleaning and length rule of a new
// name for this device, the kind of a listed device and its line of dates. Pure functions;
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sync/sync_calls.hpp"

namespace tamrelsafe {

// The longest device name the service takes, in bytes, without surrounding spaces.
inline constexpr std::size_t kMaximumDeviceNameBytes = 100;

// The name as every name in the records is cleaned: invalid UTF-8, control, bidirectional and
// invisible format characters dropped, surrounding spaces trimmed.
[[nodiscard]] std::string sanitize_device_name(std::string_view typed);
// Whether the typed text, without leading and trailing spaces, is longer than the service takes.
[[nodiscard]] bool device_name_too_long(std::string_view typed);

// "This device", "Website session" or "App device".
[[nodiscard]] std::string device_kind_label(const OnlineDevice& device);
// "Added <date and time>, last seen <date>", "Signed in ..." for a website session, and a note
// when another device of the list has the same name.
[[nodiscard]] std::string device_line_text(const OnlineDevice& device, const std::vector<OnlineDevice>& list);

}  // namespace tamrelsafe
