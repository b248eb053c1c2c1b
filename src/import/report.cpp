/*
 * Turns a parsed export and its plan into the sentences of the import preview, and makes the short
 * titles and summaries around an import. read_import_file reads the chosen file's bytes within the
 * size limit and hands them to Vault::parse_import. import_report builds a Groups from the file
 * and plan, which sorts the planned records by state and joins their names. It then emits one line
 * per non-empty group in a fixed order, followed by the skipped items and passkeys, what the added
 * entries moved into their notes, and the file's notes.
 */
#include "import/report.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <map>

#include "import/file_bytes.hpp"
#include "import/passkeys.hpp"
#include "import/recognise.hpp"
#include "vault/text_helpers.hpp"
#include "vault/vault.hpp"
#include "wiped_string.hpp"

namespace tamrelsafe {
namespace {

using tamrel_import::File;
using tamrel_import::Plan;

constexpr std::size_t kListedSkipped = 10;

// Names (or labels) of the plan's records, grouped by state, and each group's names joined as
// the report shows them; they hold exported names, so they are wiped when the report is done.
struct Groups {
    // Indexed by the state value: for entries, 0 to 4 are the EntryState values, and for passkeys
    // the PasskeyState values. A record with a state outside 0 to 4 lands in no group.
    std::array<std::vector<std::string>, 5> entries;
    std::array<std::vector<std::string>, 5> passkeys;
    std::array<std::string, 5> entry_names;
    std::array<std::string, 5> passkey_names;

    // Counting, reserving and filling are separate passes over the plan, and names are joined only
    // after every group is full.
    Groups(const File& file, const Plan& plan) {
        // Sized first: a growing list would leave short names behind in the blocks it gives up.
        std::array<std::size_t, 5> entry_counts{};
        std::array<std::size_t, 5> passkey_counts{};
        for (const tamrel_import::Planned& planned : plan.entries) {
            if (planned.state >= 0 && planned.state < 5) ++entry_counts[planned.state];
        }
        for (const tamrel_import::PlannedPasskey& planned : plan.passkeys) {
            if (planned.state >= 0 && planned.state < 5) ++passkey_counts[planned.state];
        }
        for (std::size_t state = 0; state < 5; ++state) {
            entries[state].reserve(entry_counts[state]);
            passkeys[state].reserve(passkey_counts[state]);
        }
        for (const tamrel_import::Planned& planned : plan.entries) {
            if (planned.state >= 0 && planned.state < 5) entries[planned.state].push_back(planned.name);
        }
        for (const tamrel_import::PlannedPasskey& planned : plan.passkeys) {
            // A passkey whose index lies outside file.passkeys is dropped rather than read out of
            // range. Its group gets the passkey_label of the file's passkey, not the planned name.
            if (planned.state >= 0 && planned.state < 5 && planned.index < file.passkeys.size()) {
                passkeys[planned.state].push_back(tamrel_import::passkey_label(file.passkeys[planned.index]));
            }
        }
        for (std::size_t state = 0; state < 5; ++state) {
            entry_names[state] = tamrel_import::join_names(entries[state]);
            passkey_names[state] = tamrel_import::join_names(passkeys[state]);
        }
    }
    ~Groups() {
        for (auto& group : entries) wipe(group);
        for (auto& group : passkeys) wipe(group);
        for (std::string& names : entry_names) wipe(names);
        for (std::string& names : passkey_names) wipe(names);
    }
    Groups(const Groups&) = delete;
    Groups& operator=(const Groups&) = delete;
};

// The first ten skipped items, each "name (reason)", and how many more there are.
std::string skipped_list(const File& file) {
    // With 12 skipped items, listed is 10 and more is " and 2 more".
    const std::size_t listed = std::min(file.skipped.size(), kListedSkipped);
    const std::string more = file.skipped.size() > kListedSkipped
                                 ? " and " + std::to_string(file.skipped.size() - kListedSkipped) + " more"
                                 : std::string();
    const auto shown_name = [&file](std::size_t index) -> std::string_view {
        const std::string& name = file.skipped[index].name;
        return name.empty() ? std::string_view("(no name)") : std::string_view(name);
    };
    std::size_t size = more.size();
    // Each term counts the name, the reason, " (" and ")", plus two for ", ". The first item has
    // no separator, so the reserve is two bytes more than needed and never too small.
    for (std::size_t index = 0; index < listed; ++index) {
        size += 2 + shown_name(index).size() + 3 + file.skipped[index].reason.size();
    }
    std::string list;
    list.reserve(size);  // the names are exported texts: no growing copy of them is left behind
    for (std::size_t index = 0; index < listed; ++index) {
        if (index > 0) list += ", ";
        list.append(shown_name(index)).append(" (").append(file.skipped[index].reason).append(")");
    }
    list += more;
    return list;
}

// The same two states Plan::count_added counts.
bool adds(const tamrel_import::Planned& planned) {
    return planned.state == tamrel_import::added || planned.state == tamrel_import::added_renamed;
}

// Lines 15 and 16: what the added entries moved into their notes, and their one-time passwords.
void add_added_entry_lines(const File& file, const Plan& plan, std::vector<std::string>& lines) {
    // A std::map keeps the kinds in byte order. Two entries moving card details and one moving an
    // SSH key give "SSH key (1), card details (2)", as uppercase S sorts before lowercase c.
    std::map<std::string, std::size_t> moved;
    bool hidden_kind = false;
    std::size_t with_totp = 0;
    for (const tamrel_import::Planned& planned : plan.entries) {
        // Only entries that will be written count; a plan index outside file.items is ignored.
        if (!adds(planned) || planned.index >= file.items.size()) continue;
        const tamrel_import::Item& item = file.items[planned.index];
        for (const std::string& kind : item.moved_to_notes) {
            ++moved[kind];
            hidden_kind = hidden_kind || kind == "hidden custom fields" || kind == "card details" ||
                          kind == "SSH key" || kind == "identity details";
        }
        // Each entry counts at most once; only the presence of a totp property is checked.
        if (item.properties.contains("totp")) ++with_totp;
    }
    if (!moved.empty()) {
        std::string line = "The notes of the new entries get what has no field of its own, below \"Imported from " +
                           file.source + "\": ";
        bool first = true;
        for (const auto& [kind, count] : moved) {
            if (!first) line += ", ";
            first = false;
            line += kind + " (" + std::to_string(count) + ")";
        }
        line += ".";
        if (hidden_kind) {
            line +=
                " TamrelSafe shows notes unmasked, with them these hidden fields and card, identity or key details.";
        }
        lines.push_back(std::move(line));
    }
    if (with_totp > 0) {
        lines.push_back(count_phrase(with_totp, "new entry has", "new entries have") +
                        " a TOTP secret, whose one-time code the entry shows.");
    }
}

}  // namespace

ImportPreview read_import_file(const std::string& path) {
    tamrel_import::FileBytes bytes;
    int status = 0;
    // A failed read may leave a status whose user text is shown; with none set, the message names
    // the path instead.
    if (bytes.read(std::filesystem::path(path), tamrel_import::kMaxFileBytes, status)) {
        return Vault::parse_import(bytes.view());
    }
    ImportPreview preview;
    preview.message = status != 0 ? tamrel_import::message(status, {}) : "TamrelSafe cannot read this file: " + path;
    return preview;
}

std::string entries_and_passkeys(std::size_t entries, std::size_t passkeys) {
    // With no passkeys only entries are counted, so (0, 0) gives "0 entries", while (2, 1) gives
    // "2 entries and 1 passkey".
    if (passkeys == 0) return count_phrase(entries, "entry", "entries");
    if (entries == 0) return count_phrase(passkeys, "passkey", "passkeys");
    return count_phrase(entries, "entry", "entries") + " and " + count_phrase(passkeys, "passkey", "passkeys");
}

std::string import_title(std::size_t entries, std::size_t passkeys) {
    return "Import " + entries_and_passkeys(entries, passkeys);
}

std::string added_items_summary(std::size_t entries, std::size_t passkeys, bool synchronized) {
    if (entries == 0 && passkeys == 0) return "Nothing was added: every item is in your database already.";
    // The verb follows the total: (1, 0) gives "1 entry was added" and (1, 1) gives "1 entry and 1
    // passkey were added".
    return entries_and_passkeys(entries, passkeys) + (entries + passkeys == 1 ? " was" : " were") +
           " added to your database." + (synchronized ? " TamrelSafe synchronizes them." : "");
}

std::vector<std::string> import_report(const File& file, const Plan& plan) {
    // Groups lives to the end of the function, so the names its lines quote are wiped only after
    // every line is built.
    const Groups groups(file, plan);
    const auto& e = groups.entries;
    const auto& p = groups.passkeys;
    const auto& e_names = groups.entry_names;
    const auto& p_names = groups.passkey_names;
    std::vector<std::string> lines;
    // Lines that quote exported names are made in one buffer each (concat_text).
    const auto add = [&lines](std::initializer_list<std::string_view> pieces) { lines.push_back(concat_text(pieces)); };

    // The item count includes skipped items, as this line describes the whole file.
    lines.push_back("A " + tamrel_import::format_name(file.format) + " of " +
                    count_phrase(file.items.size() + file.skipped.size(), "item.", "items."));
    // e[0] and e[1] hold the added and added_renamed entries, the two states that are written.
    const std::size_t added = e[0].size() + e[1].size();
    lines.push_back(added > 0 ? count_phrase(added, "new entry is added.", "new entries are added.")
                              : std::string("Nothing is added."));
    // The singular and the plural differ in the verb and the noun after the count, so the two
    // cases are written out.
    if (e[1].size() == 1) {
        add({"1 of them gets another name, as its name is taken: ", e_names[1], "."});
    } else if (!e[1].empty()) {
        add({std::to_string(e[1].size()), " of them get other names, as their names are taken: ", e_names[1], "."});
    }
    if (!e[2].empty()) {
        add({count_phrase(e[2].size(), "item is", "items are"),
             " in your database already and not added again: ", e_names[2], "."});
    }
    // Items identical to an earlier item of the file are only counted, not named, so this line
    // needs no single-buffer assembly.
    if (!e[3].empty()) {
        lines.push_back(count_phrase(e[3].size(), "item is", "items are") +
                        " the same as another item of the file, added once.");
    }
    if (!e[4].empty()) {
        add({count_phrase(e[4].size(), "item is", "items are"), " not imported, as their names are taken: ", e_names[4],
             "."});
    }
    if (!file.skipped.empty()) {
        std::string list = skipped_list(file);
        add({count_phrase(file.skipped.size(), "item is", "items are"), " skipped: ", list, "."});
        // The list quotes exported names and is wiped once its line is made.
        wipe(list);
    }
    if (!p[0].empty()) {
        add({count_phrase(p[0].size(), "passkey is", "passkeys are"), " added: ", p_names[0],
             ". TamrelSafe for Android signs you in with them, as ", file.source, " did."});
    }
    if (!p[1].empty()) {
        add({count_phrase(p[1].size(), "passkey is", "passkeys are"),
             " in your database already and not added again: ", p_names[1], "."});
    }
    if (!p[2].empty()) {
        lines.push_back(count_phrase(p[2].size(), "passkey is", "passkeys are") +
                        " the same as another of the file, added once.");
    }
    if (!p[3].empty()) {
        add({count_phrase(p[3].size(), "passkey is", "passkeys are"),
             " not added, as your database or the file has another passkey for the same account, and "
             "TamrelSafe keeps one per account: ",
             p_names[3],
             ". To use the one of the file, remove the other under Passkeys first and "
             "import again."});
    }
    if (!p[4].empty()) {
        add({count_phrase(p[4].size(), "passkey is", "passkeys are"),
             " not added, as your database or the file has another passkey of the same credential id: ", p_names[4],
             "."});
    }
    // At most ten skipped passkeys get a line each, in file order; the rest share the count line
    // below.
    for (std::size_t index = 0; index < file.skipped_passkeys.size() && index < kListedSkipped; ++index) {
        const tamrel_import::SkippedPasskey& skipped = file.skipped_passkeys[index];
        add({"Passkey not imported: ", skipped.label, ": ", skipped.reason, "."});
    }
    if (file.skipped_passkeys.size() > kListedSkipped) {
        lines.push_back(
            count_phrase(file.skipped_passkeys.size() - kListedSkipped, "more passkey is", "more passkeys are") +
            " not imported. The notes of their entries say why.");
    }
    add_added_entry_lines(file, plan, lines);
    // The file's notes come last, after every line built from the plan.
    lines.insert(lines.end(), file.notes.begin(), file.notes.end());
    return lines;
}

}  // namespace tamrelsafe
