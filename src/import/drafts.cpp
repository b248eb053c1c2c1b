/*
 * Turns an import draft, filled by the parsers through capped_value, add_value and the note
 * functions, into what the File receives. finish calls to_properties once to build the entry's
 * properties and the "Imported from" notes block. It then builds the earlier versions as
 * differences from those properties, drops duplicates, and moves passkeys and the Item into the
 * File. An oversized value instead turns the draft into a Skipped record. Tally counts gathered
 * per file are summed by add and turned into report sentences by File::add_notes. Secret texts are
 * wiped as they are replaced or released.
 */
#include "import/drafts.hpp"

#include <algorithm>
#include <utility>

#include <sodium.h>

#include "import/parsers/text.hpp"
#include "passkey/passkey.hpp"
#include "passkey/site_host.hpp"
#include "retired_keys.hpp"
#include "totp.hpp"
#include "wiped_string.hpp"

namespace tamrel_import {

namespace {

using tamrelsafe::WipedString;

// Only the values are wiped; the property names stay.
void destroy_values(Properties& properties) {
    for (auto& [key, value] : properties) tamrelsafe::wipe(value);
}

// A linear search keeps the first-seen order and drops repeats of the same text.
void add_once(std::vector<std::string>& list, const char* text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view head) {
    return text.size() >= head.size() && equals_ignoring_case(text.substr(0, head.size()), head);
}

bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

// The address is only a spelling of the domain itself, so no "Address" line is needed.
bool is_bare_domain(std::string_view address, const std::string& domain) {
    const std::string lower = ascii_lower(address);
    for (const char* scheme : {"", "http://", "https://"}) {
        const std::string plain = scheme + domain;
        if (lower == plain || lower == plain + "/") return true;
    }
    return false;
}

// The separator between an item's own notes and the block of imported lines.
std::string_view block_separator(std::string_view notes) {
    // Notes "a" give "\n\n" and notes "a\n" give "\n", so one blank line precedes the header.
    // Notes that are empty or already end in a blank line get nothing.
    if (notes.empty() || notes.ends_with("\n\n")) return "";
    if (notes.ends_with('\n')) return "\n";
    return "\n\n";
}

// The version as its differences from the entry's properties; its values move out.
Version difference(const Properties& entry, Properties& whole) {
    Version version;
    // For example, with the entry {username: a, password: b} and the version {username: a,
    // password: c}, the result is changed {password: c} and nothing removed. A name that only the
    // entry has is listed as removed.
    for (auto& [name, value] : whole) {
        const auto same = entry.find(name);
        if (same == entry.end() || same->second != value) {
            WipedString::move_assign(version.changed[name], value);
        }
    }
    for (const auto& [name, value] : entry) {
        if (!whole.contains(name)) version.removed.push_back(name);
    }
    return version;
}

// Appends the text to a string whose buffer was sized beforehand, so that nothing is copied
// into a buffer released unwiped.
void append_sized(std::string& out, std::string_view text) {
    parsers::reserve_wiped(out, text.size());
    out.append(text);
}

}  // namespace

// The address text is moved in through WipedString, and the label is moved in.
ItemDraft::Address::Address(std::string address_text, std::string address_label)
    : text(WipedString::move_construct(address_text)), label(std::move(address_label)) {}
ItemDraft::Address::~Address() {
    tamrelsafe::wipe(text);
    tamrelsafe::wipe(label);
}

ItemDraft::NoteLine::NoteLine(std::string line_name, std::string line_value)
    : name(WipedString::move_construct(line_name)), value(WipedString::move_construct(line_value)) {}
ItemDraft::NoteLine::NoteLine(std::string_view line_name, std::string_view line_value)
    : name(line_name), value(line_value) {}
ItemDraft::NoteLine::~NoteLine() {
    tamrelsafe::wipe(name);
    tamrelsafe::wipe(value);
}

ItemDraft::~ItemDraft() {
    // Each text member except kind is wiped, then every version's values and every earlier
    // password.
    for (std::string* text : {&name, &folder, &username, &password, &notes, &totp}) tamrelsafe::wipe(*text);
    for (Properties& version : versions) destroy_values(version);
    for (std::string& earlier : earlier_passwords) tamrelsafe::wipe(earlier);
}

std::string capped_value(ItemDraft& draft, std::string_view value) {
    if (value.size() > kMaxValueBytes) {
        draft.too_large = true;
        return {};
    }
    return std::string(value);
}

void ItemDraft::add_value(std::string_view line_name, std::string_view value, const char* moved_kind) {
    if (value.empty()) return;
    // The name and the value are each checked. An oversized one becomes an empty view, but the
    // line is still added and the draft is marked, so finish skips it.
    for (std::string_view* kept : {&line_name, &value}) {
        if (kept->size() > kMaxValueBytes) {
            too_large = true;
            *kept = {};
        }
    }
    constexpr std::size_t kFirstLines = 8;
    // Reserving eight lines at once spares the first reallocations, each of which moves every
    // NoteLine already held.
    if (note_lines.capacity() < kFirstLines) note_lines.reserve(kFirstLines);
    note_lines.emplace_back(line_name, value);
    note_moved(moved_kind);
}

void ItemDraft::note_moved(const char* moved_kind) {
    if (moved_kind != nullptr) add_once(moved_to_notes, moved_kind);
}

void ItemDraft::note_not_imported(const char* missing_kind) { add_once(not_imported, missing_kind); }

void shorten_name(std::string& text) {
    if (text.size() <= kMaxNameBytes) return;
    std::size_t cut = kMaxNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    while (cut > 0 && text[cut - 1] == ' ') --cut;
    // The dropped tail is zeroed before resize so that its bytes do not remain in the buffer.
    sodium_memzero(text.data() + cut, text.size() - cut);
    text.resize(cut);
}

std::string one_line(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto byte = static_cast<unsigned char>(text[index]);
        if (byte < 0x20 || byte == 0x7F) {
            line.push_back(' ');
        } else if (byte == 0xC2 && index + 1 < text.size() && static_cast<unsigned char>(text[index + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[index + 1]) <= 0x9F) {
            line.push_back(' ');
            ++index;
        } else {
            line.push_back(static_cast<char>(byte));
        }
    }
    // A text that is empty or all spaces gives an empty, wiped string.
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) {
        tamrelsafe::wipe(line);
        return line;
    }
    const std::size_t last = line.find_last_not_of(' ');
    // Trimming copies the middle and wipes the untrimmed buffer.
    if (first > 0 || last + 1 < line.size()) {
        std::string trimmed = line.substr(first, last + 1 - first);
        tamrelsafe::wipe(line);
        line = std::move(trimmed);
    }
    // Shortening comes after trimming, and it drops any spaces exposed by the cut.
    shorten_name(line);
    return line;
}

std::string address_host(std::string_view address) {
    std::string_view rest = address;
    // When "://" is present, only http and https addresses go on and any other scheme gives no
    // host. Without "://", the whole text is read as starting with the host.
    const std::size_t scheme_end = address.size() > 2 ? address.find("://") : std::string_view::npos;
    if (scheme_end != std::string_view::npos) {
        if (!starts_with_ignoring_case(address, "http://") && !starts_with_ignoring_case(address, "https://"))
            return {};
        rest = address.substr(scheme_end + 3);
    }
    // The host part ends at the first "/", "?" or "#".
    const std::string_view host_part = rest.substr(0, rest.find_first_of("/?#"));
    // Braces or an "@" (user information) give no host.
    if (host_part.find_first_of("{}@") != std::string_view::npos) return {};
    // A port must be non-empty digits: "example.com:" and "example.com:80a" both give an empty
    // result.
    if (const std::size_t colon = host_part.find(':'); colon != std::string_view::npos) {
        const std::string_view port = host_part.substr(colon + 1);
        if (port.empty() || !std::all_of(port.begin(), port.end(), is_digit)) return {};
    }
    // The host itself comes from site_host on the whole address, or empty when it gives none.
    return tamrel_autofill::site_host(address).value_or(std::string());
}

Properties ItemDraft::to_properties(std::string_view source, Tally& tally) {
    std::string domain;
    // The domain is the host of the first address that has one.
    for (const Address& address : addresses) {
        domain = address_host(address.text);
        if (!domain.empty()) break;
    }

    // The lines of the notes block, as views of the draft's own texts: the folder, the
    // addresses, one-time password settings that cannot be used, then the draft's note lines.
    struct Line {
        std::string_view name;
        std::string_view value;
    };
    std::vector<Line> lines;
    lines.reserve(2 + addresses.size() + note_lines.size());
    std::vector<std::string> address_names;  // "Address (label)", kept in place for the views
    // The reserve matches the number of labelled addresses, so emplace_back never reallocates and
    // the views in `lines` stay valid.
    address_names.reserve(static_cast<std::size_t>(std::count_if(
        addresses.begin(), addresses.end(), [](const Address& address) { return !address.label.empty(); })));
    if (!folder.empty()) {
        lines.push_back({"Folder", folder});
        note_moved("folder");
    }
    // A single unlabelled address that only spells the domain is dropped, because the "domain"
    // property already holds it.
    const bool only_the_domain = addresses.size() == 1 && addresses.front().label.empty() && !domain.empty() &&
                                 is_bare_domain(addresses.front().text, domain);
    if (!only_the_domain) {
        for (const Address& address : addresses) {
            std::string_view line_name = "Address";
            if (!address.label.empty()) {
                std::string& labelled = address_names.emplace_back();
                labelled.reserve(address.label.size() + 10);
                line_name = labelled.append("Address (").append(address.label).append(")");
            }
            lines.push_back({line_name, address.text});
            note_moved("addresses");
        }
    }
    bool totp_accepted = false;
    if (!totp.empty()) {
        // A parsed setting goes into the "totp" property; an unparsable one goes into the notes
        // block instead.
        totp_accepted = tamrel_totp::parse(totp).has_value();
        if (!totp_accepted) {
            lines.push_back({"One-time password", totp});
            note_moved("one-time password settings TamrelSafe cannot use");
        }
    }
    for (const NoteLine& line : note_lines) lines.push_back({line.name, line.value});

    std::string notes_text;
    if (!lines.empty()) {
        const std::string_view separator = block_separator(notes);
        // Gives "Imported from X:" for a login, or "Imported from X (card):" when kind is "card".
        const std::string header =
            "Imported from " + std::string(source) + (kind == "login" ? std::string() : " (" + kind + ")") + ":";
        std::size_t size = notes.size() + separator.size() + header.size();
        // Each line adds "\n", the name, ": " and the value, so the exact size is reserved and no
        // append reallocates.
        for (const Line& line : lines) size += 1 + line.name.size() + 2 + line.value.size();
        notes_text.reserve(size);
        for (std::string_view part : {std::string_view(notes), separator, std::string_view(header)}) {
            append_sized(notes_text, part);
        }
        for (const Line& line : lines) {
            append_sized(notes_text, "\n");
            append_sized(notes_text, line.name);
            append_sized(notes_text, ": ");
            append_sized(notes_text, line.value);
        }
    } else {
        // With no lines, the notes are copied unchanged.
        notes_text = notes;
    }
    // The views are dropped before their backing texts are wiped. Clearing note_lines destroys
    // them, and their destructors wipe them.
    lines.clear();
    for (std::string& address_name : address_names) tamrelsafe::wipe(address_name);
    note_lines.clear();

    std::string entry_name = one_line(name);
    if (entry_name.empty()) {
        ++tally.nameless;
        // The fallbacks are tried in order: the domain, then the cleaned username, then
        // "Untitled". A nameless item is counted once, whichever fallback it takes.
        entry_name = !domain.empty() ? domain : one_line(username);
        if (entry_name.empty()) entry_name = "Untitled";
    }
    // A name those two checks claim gets "Imported " in front and is cut again.
    if (tamrel_passphrase::is_internal_entry(entry_name) || tamrel_passkey::is_passkey_entry_name(entry_name)) {
        std::string imported = "Imported " + entry_name;
        tamrelsafe::wipe(entry_name);
        entry_name = std::move(imported);
        shorten_name(entry_name);
    }
    WipedString::move_assign(name, entry_name);
    std::string clean_folder = one_line(folder);
    WipedString::move_assign(folder, clean_folder);

    Properties properties;
    // The username and password are copied, and the draft's own copies are wiped by its
    // destructor.
    properties["username"] = username;
    properties["password"] = password;
    WipedString::move_assign(properties["notes"], notes_text);
    if (!domain.empty()) properties["domain"] = domain;
    if (totp_accepted) properties["totp"] = totp;
    for (const auto& [key, value] : properties) {
        // Each property value holding "{REF:" adds one.
        if (value.size() > 4 && value.find("{REF:") != std::string::npos) ++tally.references;
    }
    return properties;
}

void ItemDraft::finish(File& file, std::string_view source, Tally& tally) {
    // Nothing is built for an oversized draft; only its cleaned name and the reason are recorded.
    if (too_large) {
        Skipped& skipped = file.skipped.emplace_back();
        skipped.name = one_line(name);
        skipped.reason = "a value is larger than 1 MiB";
        return;
    }
    Item item;
    item.properties = to_properties(source, tally);
    WipedString::move_assign(item.name, name);
    WipedString::move_assign(item.folder, folder);
    item.kind = kind;

    // Earlier versions, oldest first: those never built, then `versions`, then one per earlier
    // password. Only the latest kMaxVersions are built; the others are counted as dropped. Each
    // is kept as its differences from the entry, so that a long text it shares with the entry
    // is held once.
    const std::uint64_t total = versions_not_built + versions.size() + earlier_passwords.size();
    // Say kMaxVersions is 8, with 2 versions never built, 5 in `versions` and 4 earlier passwords.
    // Then the total is 11 and 3 are dropped: the 2 never built, then the oldest of `versions`,
    // and no earlier password.
    std::uint64_t to_drop = total > kMaxVersions ? total - kMaxVersions : 0;
    tally.versions_dropped += to_drop;
    to_drop -= std::min<std::uint64_t>(to_drop, versions_not_built);
    const std::size_t versions_dropped_here =
        static_cast<std::size_t>(std::min<std::uint64_t>(to_drop, versions.size()));
    to_drop -= versions_dropped_here;
    std::vector<Version> built;
    built.reserve(versions.size() - versions_dropped_here + earlier_passwords.size() -
                  static_cast<std::size_t>(to_drop));
    for (std::size_t index = versions_dropped_here; index < versions.size(); ++index) {
        built.push_back(difference(item.properties, versions[index]));
    }
    // The "password" property exists, because to_properties always sets it.
    const std::string& password_now = item.properties.at("password");
    for (std::size_t index = static_cast<std::size_t>(to_drop); index < earlier_passwords.size(); ++index) {
        Version& version = built.emplace_back();
        // An earlier password equal to the current one gives an empty version.
        if (earlier_passwords[index] != password_now) {
            WipedString::move_assign(version.changed["password"], earlier_passwords[index]);
        }
    }
    for (Properties& version : versions) destroy_values(version);
    versions.clear();
    for (std::string& earlier : earlier_passwords) tamrelsafe::wipe(earlier);
    earlier_passwords.clear();

    // A version equal to the one after it, or to the entry, adds no change.
    item.versions.reserve(built.size());
    const Version unchanged;
    for (std::size_t index = 0; index < built.size(); ++index) {
        // For example, the versions [A, A, B, empty] keep the second A and B. The first A equals
        // the one after it, and the last empty version equals the entry.
        if (built[index] == (index + 1 < built.size() ? built[index + 1] : unchanged)) {
            destroy_values(built[index].changed);
        } else {
            item.versions.push_back(std::move(built[index]));
        }
    }
    if (!item.versions.empty()) {
        tally.versions += item.versions.size();
        ++tally.entries_with_versions;
    }

    item.moved_to_notes = std::move(moved_to_notes);
    item.not_imported = std::move(not_imported);
    // Each passkey takes the item's final name before moving to the file.
    for (Passkey& passkey : passkeys) {
        passkey.item = item.name;
        file.passkeys.push_back(std::move(passkey));
    }
    passkeys.clear();
    for (SkippedPasskey& skipped : skipped_passkeys) {
        skipped.item = item.name;
        file.skipped_passkeys.push_back(std::move(skipped));
    }
    skipped_passkeys.clear();
    file.items.push_back(std::move(item));
}

// Each counter is added field by field.
void Tally::add(const Tally& other) {
    attachments += other.attachments;
    favorites += other.favorites;
    reprompts += other.reprompts;
    nameless += other.nameless;
    references += other.references;
    versions += other.versions;
    entries_with_versions += other.entries_with_versions;
    versions_dropped += other.versions_dropped;
}

// The sentences come in a fixed order, each only when its count is non-zero. The last sentence is
// always added.
void File::add_notes(const Tally& tally) {
    if (tally.attachments != 0) {
        notes.push_back(
            count_phrase(tally.attachments, "attachment is", "attachments are") +
            " not imported: TamrelSafe keeps no files. The notes of their entries name them; save them from " + source +
            " first.");
    }
    if (tally.entries_with_versions != 0) {
        notes.push_back(
            count_phrase(tally.entries_with_versions, "entry has", "entries have") + " earlier versions, " +
            std::to_string(tally.versions) +
            " in all: each is written as an earlier change of its entry, in the edit log, dated by the import.");
    }
    if (tally.versions_dropped != 0) {
        notes.push_back(count_phrase(tally.versions_dropped, "earlier version is", "earlier versions are") +
                        " not imported, beyond the latest " + std::to_string(kMaxVersions) + " of an entry.");
    }
    if (tally.references != 0) {
        notes.push_back(count_phrase(tally.references, "value refers", "values refer") +
                        " to other entries with {REF:...}: TamrelSafe imports them as written.");
    }
    if (tally.nameless != 0) {
        notes.push_back(count_phrase(tally.nameless, "item has", "items have") +
                        " no name: each is named after its address or username, or Untitled.");
    }
    if (tally.favorites != 0) {
        notes.push_back(count_phrase(tally.favorites, "item is a favorite", "items are favorites") +
                        ", TamrelSafe has no favorites.");
    }
    if (tally.reprompts != 0) {
        notes.push_back(count_phrase(tally.reprompts, "item asks", "items ask") +
                        " for the master password again before showing it, TamrelSafe has no such setting.");
    }
    notes.emplace_back("Times of creation and change are not kept: the edit log dates each entry by the import.");
}

}  // namespace tamrel_import
