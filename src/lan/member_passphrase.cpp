// The passphrase the user enters for a member whose database uses another one: refused when it
// is this device's own or one this database replaced, else derived under the member's salt and
// left for one session with that member (the planner and the session take it from there).

#include <new>

#include "errors.hpp"
#include "keys.hpp"
#include "lan/lan_service.hpp"
#include "vault/opened_vault.hpp"
#include "vault/passphrase_check.hpp"

namespace tamrelsafe::lan {
namespace {

constexpr const char* kOwnPassphrase =
    "This is the passphrase this device uses. A database that replaced it uses another one: enter the new "
    "passphrase.";

}  // namespace

void LanService::enter_member_passphrase(const std::string& member, const SecretString& passphrase) {
    std::string salt;
    {
        const std::lock_guard lock(mutex_);
        const auto heard = heard_.find(member);
        if (!running_ || heard == heard_.end()) {
            return;
        }
        salt = heard->second.salt;
        if (!tamrel_enc::salt_is_valid(salt) || salt_needs_newer_version(salt)) {
            return;
        }
        member_passphrase_status_[member] = "checking";
        member_passphrase_message_.erase(member);
        mark_changed();
    }
    if (!spawn(
            [this, member, salt, copy = SecretString(passphrase)] { check_member_passphrase(member, salt, copy); })) {
        const std::lock_guard lock(mutex_);
        member_passphrase_status_.erase(member);
        mark_changed();
    }
}

void LanService::check_member_passphrase(const std::string& member, const std::string& salt,
                                         const SecretString& passphrase) {
    PassphraseCheck check;
    (void)host_->with_vault([&](Vault& vault) { check = vault.passphrase_check(); });
    const PassphraseCheckResult known = retired_key_for_passphrase(check, passphrase);
    const bool retired = known.retired_key && !known.retired_key->salt.empty();
    if (known.current || retired) {
        log(member, known.current ? "session_own_passphrase" : "session_replaced_passphrase", true);
        const std::lock_guard lock(mutex_);
        member_passphrase_status_[member] = "replaced";
        member_passphrase_message_[member] =
            known.current ? kOwnPassphrase
                          : replaced_passphrase_message(*known.retired_key) + " Its database is not taken over.";
        mark_changed();
        return;
    }
    std::optional<tamrel_enc::Key> key;
    try {
        key = tamrel_enc::Key::derive(copy_secret_text(passphrase.view()), salt);  // wipes its copy
    } catch (const tamrel_enc::EncryptionError&) {
    } catch (const std::bad_alloc&) {
    }
    const std::lock_guard lock(mutex_);
    if (!key) {
        member_passphrase_status_[member] = "wrong";
    } else {
        member_passphrase_entries_.insert_or_assign(member, MemberPassphraseEntry{std::move(*key), monotonic_now()});
    }
    mark_changed();
}

}  // namespace tamrelsafe::lan
