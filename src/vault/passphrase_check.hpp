#pragma once
// Whether a typed passphrase is the one in use, one that was replaced (and when, by whom), or
// neither. The UI thread builds a PassphraseCheck from the vault (Vault::passphrase_check);
// a worker tests passphrases against that copy, since each test costs memory-hard key
// derivations. Nothing in the check is a secret key (the verifier is a one-way digest).

#include <optional>
#include <string>

#include "retired_keys.hpp"
#include "secret_string.hpp"

namespace tamrelsafe {

struct PassphraseCheck {
    tamrel_passphrase::RetiredKeys retired_keys;  // the retired keys this device accepts
    std::string check_salt;                       // raw; empty when this device has none
    std::string current_salt;                     // raw salt of the vault's key
    std::string verifier;                         // of the vault's current key
};

struct PassphraseCheckResult {
    // The replaced passphrase's record; a record with an empty salt when the check could not
    // be carried out (for example for lack of memory).
    std::optional<tamrel_passphrase::RetiredKey> retired_key;
    bool current = false;  // the passphrase derives the vault's current key
};

// Any thread. Never throws for a failed derivation: that is the empty record.
[[nodiscard]] PassphraseCheckResult retired_key_for_passphrase(const PassphraseCheck& check,
                                                               const SecretString& passphrase);

// "This is the passphrase replaced on <local date> by <device>." (date and device only when
// known), or the text for a check that could not be carried out.
[[nodiscard]] std::string replaced_passphrase_message(const tamrel_passphrase::RetiredKey& retired_key);

}  // namespace tamrelsafe
