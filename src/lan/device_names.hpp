// How every text of the local network names a device: a quoted name cut at 32 characters,
// a label for a device whose name may be unknown, and the clause that says which device
// made a roster change. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lan/protocol/roster.hpp"

namespace tamrelsafe::lan {

// Characters a quoted name keeps; counted by UTF-8 lead bytes (every byte but 10xxxxxx).
inline constexpr std::size_t kQuotedNameCharacters = 32;

// "name", or the first 32 characters and "..." inside the quotes; never splits a character.
[[nodiscard]] std::string quote_name(std::string_view name);
// The quoted name of the roster's record of this id; "the device <id>" when the record is
// missing or nameless; "an unknown device" for an empty id.
[[nodiscard]] std::string device_label(const tamrel_lan::Roster& roster, const std::string& id);
// " by <label of author>", or the fixed clause for a record that names this device itself.
[[nodiscard]] std::string by_clause(const tamrel_lan::Roster& roster, const std::string& author,
                                    const std::string& own_id);
// The first text followed by the second (an address and ":" before a port is added).
[[nodiscard]] std::string concat_view(std::string_view first, const char* second);

}  // namespace tamrelsafe::lan
