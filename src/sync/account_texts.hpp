// Small texts of the sync account: the unlock code as the service expects it, the message of
// a login the service ended, and the name this device gives itself at a login.
#pragma once

#include <string>
#include <string_view>

#include "secret_string.hpp"
#include "sync/sync_replies.hpp"

namespace tamrelsafe {

inline constexpr std::size_t kUnlockCodeSymbols = 20;

// The typed code without blanks and dashes, in upper case, with "O" read as "0" and "I", "L"
// as "1": exactly 20 symbols of Crockford's base32 alphabet, else empty.
[[nodiscard]] SecretString normalize_unlock_code(std::string_view typed);

// Why online sync ended for a login the service no longer accepts.
[[nodiscard]] std::string logged_out_message(SyncError error);

// "TamrelSafe on " and this computer's host name, or "TamrelSafe for Linux" without one;
// cleaned like every name in the records.
[[nodiscard]] std::string default_device_name();
// The same for a given host name ("" when the system has none).
[[nodiscard]] std::string device_name_for_host(std::string_view host);

}  // namespace tamrelsafe
