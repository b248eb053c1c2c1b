// The passkeys screen: the stored passkeys and the leaked ones the database still knows, with
// removal and "Deleted at the website", each after a confirmation; and the pieces of its texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database.hpp"
#include "passkey/passkey.hpp"
#include "vault/leaks.hpp"

namespace tamrelsafe {

class App;
class Vault;

// The stored passkeys of a log without their secrets, in passkey order: for each passkey
// entry name the last line decides, as when the database's entries are rebuilt from its log.
[[nodiscard]] std::vector<tamrel_passkey::Passkey> stored_passkeys(const std::vector<tamrel_data::LogLine>& log);

// A cheap fingerprint of the log (length, and each line's time, action and id), so that
// what is read from records is read again only after the log changed.
[[nodiscard]] std::uint64_t log_fingerprint(const std::vector<tamrel_data::LogLine>& log);

// The first sentence of a leaked passkey's notice, ending in a space.
[[nodiscard]] std::string leak_notice_text(const tamrel_passphrase::LeakMark& mark);

// What awaits the user's confirmation: nothing, or one passkey's removal, or marking one as
// deleted at the website. Asking for one confirmation drops the other.
class PasskeyConfirmation {
public:
    enum class Kind { none, removal, deletion };

    void ask(Kind kind, std::string id_text) {
        kind_ = kind;
        id_text_ = std::move(id_text);
    }
    void cancel() { ask(Kind::none, {}); }
    [[nodiscard]] bool asks(Kind kind, std::string_view id_text) const {
        return kind_ == kind && kind != Kind::none && id_text_ == id_text;
    }

private:
    Kind kind_ = Kind::none;
    std::string id_text_;  // the passkey's id in base64url
};

// The passkeys and the leak view as last read; read again only after the log changed, since
// reading them parses every record.
class PasskeyListing {
public:
    void refresh(const Vault& vault);
    void forget();

    [[nodiscard]] const std::vector<tamrel_passkey::Passkey>& stored() const { return stored_; }
    [[nodiscard]] const std::map<std::string, LeakedPasskey>& leaked() const { return leaked_; }
    // The leaked passkeys the database no longer stores (not rolled over), in entry name order.
    [[nodiscard]] std::vector<const LeakedPasskey*> gone() const;
    // The leak of a stored passkey that is still to be dealt with, or null.
    [[nodiscard]] const LeakedPasskey* open_leak(const tamrel_passkey::Passkey& passkey) const;

private:
    bool cached_ = false;
    std::uint64_t cached_log_ = 0;
    std::vector<tamrel_passkey::Passkey> stored_;
    std::map<std::string, LeakedPasskey> leaked_;
};

class PasskeysScreen {
public:
    explicit PasskeysScreen(App& app) : app_(app) {}

    // Shows the screen with no confirmation pending.
    void open();
    void draw();
    // Forgets everything (on lock).
    void forget() {
        confirmation_.cancel();
        listing_.forget();
    }

private:
    // What the user confirmed in a frame, carried out once the frame's drawing is done.
    struct Confirmed {
        PasskeyConfirmation::Kind kind = PasskeyConfirmation::Kind::none;
        std::string id_text;
    };
    void draw_stored(const tamrel_passkey::Passkey& passkey, float width, Confirmed& confirmed);
    void draw_gone(const LeakedPasskey& leaked, float width, Confirmed& confirmed);
    // The confirmation of "Deleted at the website" with its Cancel.
    void draw_deletion_confirmation(const std::string& id_text, Confirmed& confirmed);
    void carry_out(const Confirmed& confirmed);

    App& app_;
    PasskeyConfirmation confirmation_;
    PasskeyListing listing_;
};

}  // namespace tamrelsafe
