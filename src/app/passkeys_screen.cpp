// The passkeys screen: its listing, its confirmations, its drawing and the vault writes they lead to.
#include "app/passkeys_screen.hpp"

#include <imgui.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/app.hpp"
#include "base64.hpp"
#include "passkey/passkey_store.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"
#include "vault/display_texts.hpp"

namespace tamrelsafe {
namespace {

// Gone rows get their own ImGui ID prefix, so their widgets cannot share IDs with stored rows
// keyed on the same id text.
constexpr std::string_view kGoneIdPrefix = "gone ";
// carry_out decodes the id text with the same variant and only in canonical form, so an id text
// that does not round-trip is ignored.
constexpr auto kIdTextVariant = tamrel_base_64::Variant::url_unpadded;  // the id texts the screen keys on
constexpr const char* kConfirmDeletionText =
    "Deleted at the website? Confirm only once the website no longer lists this passkey. TamrelSafe stops "
    "listing it as leaked, on every device, and removes it if it still has it.";

// An empty relying party is shown as "Passkey", and the account line is left out when the account
// text is empty.
void draw_passkey_heading(std::string_view relying_party, std::string_view account, float wrap_width) {
    vertical_gap(15);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap_width);
    ImGui::PushFont(ui_font(UiFont::heading));
    ui_text_colored(relying_party.empty() ? std::string_view("Passkey") : relying_party, kColourBlack);
    ImGui::PopFont();
    if (!account.empty()) {
        ui_text_colored("Account: ", kColourBlack);
        ImGui::SameLine(0, 0);
        ui_text_colored(account, kColourBlack);
    }
    ImGui::PopTextWrapPos();
}

// The user name is used, falling back to the display name when the user name is empty.
const std::string& account_of(const tamrel_passkey::Passkey& passkey) {
    return passkey.user_name.empty() ? passkey.display_name : passkey.user_name;
}

std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
    // FNV-1a over the value's bytes, folded in one step per value.
    constexpr std::uint64_t kPrime = 0x100000001b3;
    return (hash ^ value) * kPrime;
}

}  // namespace

// The log is walked from its last line to its first, so the first add, remove or update line met
// for an entry name decides it. Example: add A, update A, remove A meets remove first, so A is
// left out. A passkey whose public part cannot be read is left out too.
std::vector<tamrel_passkey::Passkey> stored_passkeys(const std::vector<tamrel_data::LogLine>& log) {
    std::vector<tamrel_passkey::Passkey> passkeys;
    std::unordered_set<std::string_view> decided;
    for (auto line = log.rbegin(); line != log.rend(); ++line) {
        if (!tamrel_passkey::is_passkey_entry_name(line->entry_name())) continue;
        const bool named = line->action() == tamrel_data::Action::add ||
                           line->action() == tamrel_data::Action::remove ||
                           line->action() == tamrel_data::Action::update;
        // Lines with other actions neither decide a name nor add a passkey.
        if (!named || !decided.insert(line->entry_name()).second) continue;
        if (line->action() == tamrel_data::Action::remove) continue;
        if (std::optional<tamrel_passkey::Passkey> passkey = tamrel_passkey::read_passkey_public(line->entry())) {
            passkeys.push_back(std::move(*passkey));
        }
    }
    // The listing order comes from comes_before, not from the log.
    std::sort(passkeys.begin(), passkeys.end(), tamrel_passkey::comes_before);
    return passkeys;
}

// The hash covers the line count and, for each line, its time, its action and up to its first 8 id
// bytes, read big-endian. Example: id bytes 0x01 0x02 give 0x0102. Content outside these fields
// does not change the fingerprint.
std::uint64_t log_fingerprint(const std::vector<tamrel_data::LogLine>& log) {
    std::uint64_t hash = mix(0xcbf29ce484222325, log.size());
    for (const tamrel_data::LogLine& line : log) {
        std::uint64_t id_head = 0;
        for (std::size_t index = 0; index < std::min<std::size_t>(line.id.size(), 8); ++index) {
            id_head = id_head << 8 | static_cast<unsigned char>(line.id[index]);
        }
        hash = mix(hash, static_cast<std::uint64_t>(line.time));
        hash = mix(hash, static_cast<std::uint64_t>(line.action()));
        hash = mix(hash, id_head);
    }
    return hash;
}

std::string leak_notice_text(const tamrel_passphrase::LeakMark& mark) {
    // A rollover leak has no date or reason; any other leak states since when it counts as leaked,
    // and why.
    if (mark.from_rollover) {
        return "Leaked: This passkey was protected by a passphrase that has since been changed, and may have been "
               "leaked. ";
    }
    return "Leaked: considered leaked since " + format_local_date(mark.at) + ": " + mark.reason + ". ";
}

// The listing and the leaked set are rebuilt only on the first call or when the log's fingerprint
// has changed. Otherwise the cached listing stays.
void PasskeyListing::refresh(const Vault& vault) {
    const std::uint64_t fingerprint = log_fingerprint(vault.log());
    if (cached_ && cached_log_ == fingerprint) return;
    stored_ = stored_passkeys(vault.log());
    leaked_ = vault.leaked_passkeys();
    cached_log_ = fingerprint;
    cached_ = true;
}

// Clearing the flag forces the next refresh to rebuild even when the log is unchanged.
void PasskeyListing::forget() {
    cached_ = false;
    stored_.clear();
    leaked_.clear();
}

// Gone passkeys are leaked ones that are no longer stored and not rolled over. The pointers point
// into leaked_ and stay valid only until a refresh rebuilds it.
std::vector<const LeakedPasskey*> PasskeyListing::gone() const {
    std::vector<const LeakedPasskey*> gone;
    for (const auto& [name, leaked] : leaked_) {
        if (!leaked.stored && !leaked.mark.rolled_over) gone.push_back(&leaked);
    }
    return gone;
}

// Leaks are keyed by the passkey's entry name. A rolled-over leak gets no notice here and counts
// as no leak.
const LeakedPasskey* PasskeyListing::open_leak(const tamrel_passkey::Passkey& passkey) const {
    const auto leak = leaked_.find(tamrel_passkey::passkey_entry_name(passkey.id));
    return leak != leaked_.end() && !leak->second.mark.rolled_over ? &leak->second : nullptr;
}

// A pending confirmation is dropped so the screen opens without an open question.
void PasskeysScreen::open() {
    confirmation_.cancel();
    app_.navigate(screen::passkeys, {});
}

// Clicks are only gathered into confirmed while drawing, and one later in the frame overwrites an
// earlier one. The vault write happens after the content ends, so the listing being drawn does not
// change mid-loop.
void PasskeysScreen::draw() {
    listing_.refresh(app_.vault());
    const std::vector<const LeakedPasskey*> gone = listing_.gone();

    app_.begin_content(footer_height(), footer_height());
    const float width = content_column_width();
    vertical_gap(20);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    // The empty case returns early, so it must pop the wrap position and end the content itself.
    if (listing_.stored().empty() && gone.empty()) {
        ui_text_colored("No passkeys yet.", kColourBlack);
        ui_text_colored(
            "TamrelSafe for Android creates passkeys for the websites that offer them and signs in with "
            "them. They sync here with your database, where you can see and remove them.",
            kColourBlack);
        ImGui::PopTextWrapPos();
        end_content();
        return;
    }
    ui_text_colored(
        "Passkeys sign you in to a website without a password. They are created and used by TamrelSafe "
        "for Android; this client lists them and removes them.",
        kColourBlack);
    Confirmed confirmed;
    for (const tamrel_passkey::Passkey& passkey : listing_.stored()) draw_stored(passkey, width, confirmed);
    if (!gone.empty()) {
        vertical_gap(25);
        ImGui::PushFont(ui_font(UiFont::heading));
        ui_text_colored("Leaked, no longer in TamrelSafe", kColourBlack);
        ImGui::PopFont();
        for (const LeakedPasskey* leaked : gone) draw_gone(*leaked, width, confirmed);
    }
    vertical_gap(20);
    ImGui::PopTextWrapPos();
    end_content();
    carry_out(confirmed);
}

void PasskeysScreen::draw_stored(const tamrel_passkey::Passkey& passkey, float width, Confirmed& confirmed) {
    using Kind = PasskeyConfirmation::Kind;
    // The encoded id serves both as the ImGui ID scope and as the key that confirmation_ matches
    // against.
    const std::string id_text = tamrel_base_64::encode(passkey.id, kIdTextVariant);
    ImGui::PushID(id_text.c_str());
    draw_passkey_heading(passkey.rp, account_of(passkey), width);
    ui_text_colored(
        "Created on " + format_local_date(passkey.at) + (passkey.by.empty() ? "" : " by " + passkey.by) + ".",
        kColourGrey);
    const LeakedPasskey* leak = listing_.open_leak(passkey);
    if (leak != nullptr) {
        ui_text_colored(leak_notice_text(leak->mark) +
                            "Sign in at the website, delete this passkey there, create a new one, then choose "
                            "Deleted at the website here.",
                        kColourRed);
    }
    // One area at a time: the removal question, else the deletion question (leaked passkeys only),
    // else the buttons that ask them.
    if (confirmation_.asks(Kind::removal, id_text)) {
        ui_text_colored("Remove it? TamrelSafe will not sign you in to " + passkey.rp +
                            " with it anymore, on any device. The website still has the passkey: delete it there "
                            "as well, and make sure you can sign in another way first.",
                        kColourRed);
        if (ui_button("Remove passkey", ImVec2(0, 0), 20)) confirmed = Confirmed{Kind::removal, id_text};
        ImGui::SameLine();
        if (ui_button("Cancel", ImVec2(0, 0), 20)) confirmation_.cancel();
    } else if (leak != nullptr && confirmation_.asks(Kind::deletion, id_text)) {
        draw_deletion_confirmation(id_text, confirmed);
    } else {
        if (leak != nullptr) {
            if (ui_button("Deleted at the website...", ImVec2(0, 0), 20)) confirmation_.ask(Kind::deletion, id_text);
            ImGui::SameLine();
        }
        if (ui_button("Remove...", ImVec2(0, 0), 20)) confirmation_.ask(Kind::removal, id_text);
    }
    ImGui::PopID();
}

void PasskeysScreen::draw_gone(const LeakedPasskey& leaked, float width, Confirmed& confirmed) {
    using Kind = PasskeyConfirmation::Kind;
    const std::string id_text = tamrel_base_64::encode(leaked.passkey.id, kIdTextVariant);
    ImGui::PushID((std::string(kGoneIdPrefix) + id_text).c_str());
    draw_passkey_heading(leaked.passkey.rp, account_of(leaked.passkey), width);
    // The leak notice is always shown here, since every gone row comes from a leak.
    ui_text_colored(leak_notice_text(leaked.mark) +
                        "No longer in TamrelSafe. Its key was in the database: the website accepts it until it is "
                        "deleted there. Sign in at the website, delete this passkey there, then choose Deleted at "
                        "the website here.",
                    kColourRed);
    if (confirmation_.asks(Kind::deletion, id_text)) {
        draw_deletion_confirmation(id_text, confirmed);
    } else if (ui_button("Deleted at the website...", ImVec2(0, 0), 20)) {
        confirmation_.ask(Kind::deletion, id_text);
    }
    ImGui::PopID();
}

// Only the confirm button records an action; Cancel just closes the question.
void PasskeysScreen::draw_deletion_confirmation(const std::string& id_text, Confirmed& confirmed) {
    ui_text_colored(kConfirmDeletionText, kColourRed);
    if (ui_button("Deleted at the website", ImVec2(0, 0), 20)) {
        confirmed = Confirmed{PasskeyConfirmation::Kind::deletion, id_text};
    }
    ImGui::SameLine();
    if (ui_button("Cancel", ImVec2(0, 0), 20)) confirmation_.cancel();
}

// The pending question is closed before the write, even when the id text fails to decode and
// nothing is done.
void PasskeysScreen::carry_out(const Confirmed& confirmed) {
    if (confirmed.kind == PasskeyConfirmation::Kind::none) return;
    confirmation_.cancel();
    const std::optional<std::string> id = tamrel_base_64::decode_canonical(confirmed.id_text, kIdTextVariant);
    if (!id) return;
    Vault& vault = app_.vault();
    std::string done_text;
    VaultEditResult result = VaultEditResult::done;
    switch (confirmed.kind) {
        case PasskeyConfirmation::Kind::removal:
            result = vault.remove_passkey(*id);
            // The text says a sync follows only while a sync is busy.
            done_text =
                app_.sync_busy() ? "The passkey is removed. TamrelSafe synchronizes it." : "The passkey is removed.";
            break;
        case PasskeyConfirmation::Kind::deletion:
            result = vault.set_passkey_leak_state(*id, app_.device_label());
            done_text = "TamrelSafe no longer lists the passkey as leaked, and synchronizes this.";
            break;
        case PasskeyConfirmation::Kind::none:
            return;
    }
    // On success the notice is shown and the change is shared. A missing entry is passed over
    // silently, and any other failure is reported.
    if (result == VaultEditResult::done) {
        app_.set_notice(std::move(done_text));
        app_.share_local_change();
    } else if (result != VaultEditResult::entry_missing) {
        app_.report_vault_result(result, {});
    }
}

}  // namespace tamrelsafe
