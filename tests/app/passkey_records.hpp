// Passkeys as they arrive from the phone, and the records of a passphrase change that treated
// the database as compromised, for the tests of the passkeys screen.
#pragma once

#include <string>

#include "../vault/vault_test_support.hpp"
#include "change_records.hpp"
#include "passkey/passkey.hpp"
#include "retired_keys.hpp"
#include "time_value.hpp"

namespace tamrelsafe::testing {

// A passkey created now by the phone, as its hidden entry.
inline tamrel_data::DataEntry passkey_entry(const std::string& id, const char* relying_party, const char* user_name) {
    tamrel_passkey::Passkey passkey =
        tamrel_passkey::create_passkey(relying_party, "Site", "handle", user_name, "",
                                       tamrelsafe::SecretBytes(std::string(32, '\x01')), "Phone", time_point_now());
    passkey.id = id;
    return *tamrel_passkey::to_entry(passkey);
}

// A passphrase change now that treated the database as compromised: the passkeys already in it
// count as leaked, those added later do not.
inline void mark_compromised(tamrel_data::Database& database) {
    const tamrel_passphrase::Compromise compromise =
        tamrel_passphrase::new_compromise("Lost phone", "Laptop", {}, time_point_now());
    tamrel_enc::Key old_key = test_key();
    old_key.salt = std::string(16, '\x01');
    tamrel_passphrase::add_retired_key(
        database, tamrel_passphrase::make_retired_key(old_key, test_key().salt, "Laptop", time_point_now(),
                                                      compromise.id, nullptr));
    tamrel_passphrase::add_compromise(database, compromise);
}

}  // namespace tamrelsafe::testing
