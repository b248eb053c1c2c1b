// Tests of typed passphrases against the current and the replaced keys.

#include "vault/passphrase_check.hpp"

#include <sodium.h>

#include "errors.hpp"
#include "keys.hpp"
#include "vault/display_texts.hpp"
#include "vault/opened_vault.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {

// Without a key the check stays empty, and its empty current_salt makes retired_key_for_passphrase
// skip the current-key test, so current is false.
PassphraseCheck Vault::passphrase_check() const {
    PassphraseCheck check;
    if (!key_) {
        return check;
    }
    check.retired_keys = retired_keys();
    check.check_salt = check_salt_;
    check.current_salt = key_->salt;
    check.verifier = tamrel_passphrase::verifier(*key_);
    return check;
}

// The retired keys are tried first. Only when none matches, and the current salt names derivation
// parameters this build knows, is the passphrase derived under that salt and its verifier
// compared. So a retired match always leaves current false.
PassphraseCheckResult retired_key_for_passphrase(const PassphraseCheck& check, const SecretString& passphrase) {
    PassphraseCheckResult result;
    try {
        result.retired_key =
            tamrel_passphrase::find_retired_key(check.retired_keys, check.check_salt, passphrase.view());
        if (result.retired_key || check.current_salt.empty() || !tamrel_enc::kdf_parameters(check.current_salt)) {
            return result;
        }
        const tamrel_enc::Key key = tamrel_enc::Key::derive(copy_secret_text(passphrase.view()), check.current_salt);
        const std::string verifier = tamrel_passphrase::verifier(key);
        // The sizes are compared first because sodium_memcmp compares a fixed length, and it takes
        // the same time whatever the contents.
        result.current = verifier.size() == check.verifier.size() &&
                         sodium_memcmp(verifier.data(), check.verifier.data(), verifier.size()) == 0;
    } catch (const std::exception&) {
        result = PassphraseCheckResult{tamrel_passphrase::RetiredKey{}, false};
    } catch (const tamrel_enc::EncryptionError&) {
        result = PassphraseCheckResult{tamrel_passphrase::RetiredKey{}, false};
    }
    return result;
}

std::string replaced_passphrase_message(const tamrel_passphrase::RetiredKey& retired_key) {
    // An empty salt is the record that the catch in retired_key_for_passphrase sets.
    if (retired_key.salt.empty()) {
        return "TamrelSafe could not check whether this is a passphrase replaced before, the device may lack the "
               "memory. Try again, or with fewer apps open.";
    }
    // With both fields known the text reads "This is the passphrase replaced on <local date> by
    // <device>."; with neither it is "This is the passphrase replaced.".
    std::string text = "This is the passphrase replaced";
    if (!retired_key.retired_at.empty()) {
        text.append(" on ").append(format_local_date(retired_key.retired_at));
    }
    if (!retired_key.retired_by.empty()) {
        text.append(" by ").append(retired_key.retired_by);
    }
    return text.append(".");
}

}  // namespace tamrelsafe
