#include "vault/sync_account.hpp"

#include <algorithm>

namespace tamrelsafe {

bool is_valid_auth_token(std::string_view text) {
    if (text.size() < kAuthTokenMinimumLength || text.size() > kAuthTokenMaximumLength) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char character) {
        return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
               (character >= '0' && character <= '9') || character == '-';
    });
}

}  // namespace tamrelsafe
