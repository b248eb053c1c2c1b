#pragma once
// The online sync login of one database, stored in the ".native-sync" state file. The type
// belongs to the online sync; it lives here until that code takes it over.

#include <string>
#include <string_view>
#include <vector>

#include "secret_string.hpp"

namespace tamrelsafe {

inline constexpr std::size_t kAuthTokenMinimumLength = 8;
inline constexpr std::size_t kAuthTokenMaximumLength = 512;

// 8 to 512 characters, each one of A-Z, a-z, 0-9, '-' and '_'. A token is accepted from a
// file or a reply only when this holds (it also goes into a request header).
[[nodiscard]] bool is_valid_auth_token(std::string_view text);

struct SyncAccount {
    std::string server;  // text of the sync service's address
    std::string email;
    SecretString token;
    std::string device_name;
    std::string device_id;
    std::vector<std::string> pending_sign_outs;  // online devices still to be signed out
    std::string last_snapshot_id;
    std::string last_upload;  // local time texts
    std::string last_download;
};

}  // namespace tamrelsafe
