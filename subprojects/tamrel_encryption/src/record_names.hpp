#pragma once

// Reserved names of the hidden record entries that the program keeps in a database. The
// passkey, autofill and local network libraries own their records; the core needs only to
// recognise their names.

#include <string_view>

namespace tamrel_data {

inline constexpr std::string_view kPasskeyRecordPrefix = "TamrelSafe passkey ";
inline constexpr std::string_view kUseRecordPrefix = "TamrelSafe use ";
inline constexpr std::string_view kRetiredKeyRecordPrefix = "TamrelSafe retired key ";
inline constexpr std::string_view kEventRecordPrefix = "TamrelSafe event ";
inline constexpr std::string_view kLocalNetworkRecordPrefix = "TamrelSafe local network ";

// The property that holds a record's JSON text (local network records use "lan record").
inline constexpr std::string_view kRecordProperty = "record";

// A name equal to its prefix counts.
[[nodiscard]] constexpr bool is_passkey_record_name(std::string_view name) {
    return name.starts_with(kPasskeyRecordPrefix);
}
[[nodiscard]] constexpr bool is_use_record_name(std::string_view name) { return name.starts_with(kUseRecordPrefix); }
[[nodiscard]] constexpr bool is_local_network_record_name(std::string_view name) {
    return name.starts_with(kLocalNetworkRecordPrefix);
}

}  // namespace tamrel_data
