// The key derivation of the App tests that change the passphrase: the headless database's own
// key for its passphrase and salt, and the process tests' cheap stand-in for every other key.
#pragma once

#include <optional>
#include <string>

#include "../passphrase/process_fixture.hpp"
#include "../vault/vault_test_support.hpp"

namespace tamrelsafe::testing {

inline std::optional<tamrel_enc::Key> derive_for_test(const SecretString& passphrase, const std::string& salt) {
    if (passphrase.view() == kPassphrase && salt == test_key().salt) return test_key();
    return quick_key(passphrase, salt);
}

}  // namespace tamrelsafe::testing
