/*
 * Turns the CSV exports of Bitwarden and KeePassXC into item drafts. Each entry point reads the
 * whole text at once through read_records, which refuses the file when the strict CSV parser fails
 * or meets more than kRecordLimit records. The first record is the header, and its column
 * positions are found once by name, with ASCII case ignored. Every later record becomes one
 * ItemDraft, which finish adds to the File while counting into a Tally shared by the whole file. A
 * missing column or a short record reads as an empty cell through cell, and add_notes turns the
 * tally into notes only after the last record.
 */
#include "import/formats/csv_exports.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "import/drafts.hpp"
#include "wiped_string.hpp"

namespace tamrel_import::formats {

namespace {

using tamrelsafe::WipedString;

constexpr std::uint64_t kRecordLimit = kMaxItems + 1;  // the header and the items

// Reads the whole text; false after setting the status and detail of a refusal.
bool read_records(std::string_view text, Parsed& parsed, Records& records) {
    std::string error;
    bool too_many = false;
    if (parsers::csv::parse(text, kRecordLimit, records, error, too_many)) return true;
    // A parse that stopped at the record limit sets too_many, which becomes too_many_items; any
    // other failure is damaged, and the parser's error text ends the detail.
    parsed.status = too_many ? too_many_items : damaged;
    parsed.detail = concat("not valid CSV, ", error);
    return false;
}

bool has(const Record& header, std::string_view column) { return header_index(header, column).has_value(); }

// Lists the draft as skipped under its name flattened to one line; callers return or continue
// right after, so a skipped draft never reaches finish.
void skip(File& file, const ItemDraft& draft, const char* reason) {
    Skipped& skipped = file.skipped.emplace_back();
    skipped.name = one_line(draft.name);
    skipped.reason = reason;
}

// A cell copied into the draft as a whole is capped; so is a cell split into several values.
bool fits(ItemDraft& draft, std::string_view cell_text) {
    // A cell of exactly kMaxValueBytes still passes. A longer one marks the whole draft too_large
    // and the caller adds nothing from it, rather than splitting it into pieces that would each
    // fit.
    if (cell_text.size() <= kMaxValueBytes) return true;
    draft.too_large = true;
    return false;
}

// "login_uri": addresses joined by commas. A piece that is neither a URL nor a host name on its
// own was a comma inside the previous address (in its query, for example).
void add_bitwarden_addresses(ItemDraft& draft, std::string_view uris) {
    if (uris.empty() || !fits(draft, uris)) return;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = uris.find(',', start);
        const std::string_view piece =
            uris.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const bool last = comma == std::string_view::npos;
        // A trailing comma leaves an empty last piece, which is dropped instead of adding a bare
        // "," to the previous address.
        if (last && piece.empty() && start > 0) break;
        if (piece.find("://") != std::string_view::npos || !address_host(piece).empty()) {
            draft.addresses.emplace_back(std::string(piece), std::string());
        } else if (!draft.addresses.empty()) {
            std::string& previous = draft.addresses.back().text;
            std::string joined;
            joined.reserve(previous.size() + 1 + piece.size());
            joined.append(previous).append(",").append(piece);
            WipedString::move_assign(previous, joined);
        } else if (!piece.empty()) {
            draft.addresses.emplace_back(std::string(piece), std::string());
        }
        if (last) break;
        start = comma + 1;
    }
}

// "fields": one "name: value" per line.
void add_bitwarden_fields(ItemDraft& draft, std::string_view fields) {
    if (fields.empty() || !fits(draft, fields)) return;
    std::size_t start = 0;
    // The bound includes size so that the text after the last line feed is read; a trailing line
    // feed yields one empty line, which is skipped.
    while (start <= fields.size()) {
        const std::size_t line_feed = fields.find('\n', start);
        const std::size_t end = line_feed == std::string_view::npos ? fields.size() : line_feed;
        std::string_view line = fields.substr(start, end - start);
        // Drops the carriage return of CRLF line ends, so that no value keeps it.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) {
            // The first ": " splits the line, so a name cannot contain it but a value can.
            // Example: "PIN: 12: 34" gives the name "PIN" and the value "12: 34"; "note", with no
            // separator, becomes a value named "Custom field".
            const std::size_t separator = line.find(": ");
            if (separator == std::string_view::npos) {
                draft.add_value("Custom field", line, "custom fields");
            } else {
                std::string_view value = line.substr(separator + 2);
                if (value == "undefined") value = "(linked or empty in the export)";
                draft.add_value(line.substr(0, separator), value, "custom fields");
            }
        }
        if (line_feed == std::string_view::npos) break;
        start = line_feed + 1;
    }
}

// Column positions resolved once from the header and shared by every record; an absent column is
// nullopt, which cell reads as empty. archived comes from the "archivedDate" column.
struct BitwardenColumns {
    std::optional<std::size_t> folder, collections, favorite, type, name, notes, fields, reprompt, login_uri,
        login_username, login_password, login_totp, archived;

    explicit BitwardenColumns(const Record& header)
        : folder(header_index(header, "folder")),
          collections(header_index(header, "collections")),
          favorite(header_index(header, "favorite")),
          type(header_index(header, "type")),
          name(header_index(header, "name")),
          notes(header_index(header, "notes")),
          fields(header_index(header, "fields")),
          reprompt(header_index(header, "reprompt")),
          login_uri(header_index(header, "login_uri")),
          login_username(header_index(header, "login_username")),
          login_password(header_index(header, "login_password")),
          login_totp(header_index(header, "login_totp")),
          archived(header_index(header, "archivedDate")) {}
};

void convert_bitwarden_record(const Record& record, std::size_t header_size, const BitwardenColumns& columns,
                              File& file, Tally& tally) {
    ItemDraft draft;
    // The name is read before the field count check so that a refused record is still listed by
    // name.
    draft.name = capped_value(draft, cell(record, columns.name));
    // Only records longer than the header are refused; shorter ones are read with their missing
    // cells empty.
    if (record.size() > header_size) return skip(file, draft, "its record has more fields than the header");
    const std::string_view type = cell(record, columns.type);
    // "note" becomes a secure note and "login" keeps the draft's default kind; any other type, the
    // empty one included, is listed as skipped with the type shown.
    if (type == "note") {
        draft.kind = "secure note";
    } else if (type != "login") {
        Skipped& skipped = file.skipped.emplace_back();
        skipped.name = one_line(draft.name);
        skipped.reason = "of a kind TamrelSafe does not know (" + one_line(type) + ")";
        return;
    }
    // The folder column wins whenever the header has one, even where its cell is empty;
    // collections is used only when the header lacks folder.
    draft.folder = capped_value(draft, cell(record, columns.folder ? columns.folder : columns.collections));
    draft.notes = capped_value(draft, cell(record, columns.notes));
    draft.username = capped_value(draft, cell(record, columns.login_username));
    draft.password = capped_value(draft, cell(record, columns.login_password));
    draft.totp = capped_value(draft, cell(record, columns.login_totp));
    add_bitwarden_addresses(draft, cell(record, columns.login_uri));
    add_bitwarden_fields(draft, cell(record, columns.fields));
    draft.add_value("Archived", cell(record, columns.archived), "archive date");
    // Favorite and reprompt flags are only counted, and only the exact text "1" counts.
    if (cell(record, columns.favorite) == "1") ++tally.favorites;
    if (cell(record, columns.reprompt) == "1") ++tally.reprompts;
    draft.finish(file, file.source, tally);
}

// Columns handled by name or left out on purpose; any other header column becomes a custom field.
// Icon, Last Modified and Created are listed but never read, so they are neither imported nor
// turned into custom fields.
constexpr std::array<std::string_view, 10> kKeePassXcKnownColumns = {
    "Group", "Title", "Username", "Password", "URL", "Notes", "TOTP", "Icon", "Last Modified", "Created"};

bool is_known_keepassxc_column(std::string_view column) {
    return std::any_of(kKeePassXcKnownColumns.begin(), kKeePassXcKnownColumns.end(),
                       [&](std::string_view known) { return equals_ignoring_case(column, known); });
}

std::string_view root_part(std::string_view group) { return group.substr(0, group.find('/')); }

// The root group is left out of the folders when every record names the same one.
bool has_common_root(const Records& records, std::optional<std::size_t> group) {
    // Record 0 is the header, so at least one item is needed; the first item's root is the one all
    // the others must match.
    if (records.size() < 2) return false;
    // Example: the groups "Root/Email" and "Root" both have the root "Root", so it is dropped. An
    // item with an empty group, or an absent Group column, keeps every root.
    const std::string_view root = root_part(cell(records[1], group));
    if (root.empty()) return false;
    for (std::size_t index = 2; index < records.size(); ++index) {
        const std::string_view cell_text = cell(records[index], group);
        if (cell_text.empty() || root_part(cell_text) != root) return false;
    }
    return true;
}

// Tested on the folder after any common root is dropped, so "Root/Recycle Bin/Old" matches only
// when every item shares the root "Root".
bool in_recycle_bin(std::string_view folder) { return folder == "Recycle Bin" || folder.starts_with("Recycle Bin/"); }

}  // namespace

// Returns the first match, so a header with a repeated column name always reads the leftmost one.
std::optional<std::size_t> header_index(const Record& header, std::string_view column) {
    for (std::size_t index = 0; index < header.size(); ++index) {
        if (equals_ignoring_case(header[index], column)) return index;
    }
    return std::nullopt;
}

std::string_view cell(const Record& record, std::optional<std::size_t> column) {
    if (!column || *column >= record.size()) return {};
    return record[*column];
}

bool is_bitwarden_csv_header(const Record& header) {
    return has(header, "type") && has(header, "name") && (has(header, "login_username") || has(header, "login_uri"));
}

bool is_keepassxc_csv_header(const Record& header) {
    return has(header, "Title") && has(header, "Username") && has(header, "Password") &&
           (has(header, "Group") || has(header, "URL"));
}

void bitwarden_csv(std::string_view text, Parsed& parsed) {
    File& file = parsed.file;
    // The source is set before reading, so it is in place even when the file is refused.
    file.source = "Bitwarden";
    Records records;
    if (!read_records(text, parsed, records)) return;
    Tally tally;
    // An empty text yields no records, so no item is converted and only add_notes runs.
    if (!records.empty()) {
        const Record header = records.front();
        const BitwardenColumns columns(header);
        for (std::size_t index = 1; index < records.size(); ++index) {
            convert_bitwarden_record(records[index], header.size(), columns, file, tally);
        }
    }
    file.add_notes(tally);
}

void keepassxc_csv(std::string_view text, Parsed& parsed) {
    File& file = parsed.file;
    file.source = "KeePassXC";
    Records records;
    if (!read_records(text, parsed, records)) return;
    Tally tally;
    if (!records.empty()) {
        const Record header = records.front();
        const auto group = header_index(header, "Group");
        const auto title = header_index(header, "Title");
        const auto username = header_index(header, "Username");
        const auto password = header_index(header, "Password");
        const auto url = header_index(header, "URL");
        const auto notes = header_index(header, "Notes");
        const auto totp = header_index(header, "TOTP");
        // Decided once, before any record is converted, because dropping the root depends on the
        // group of every item.
        const bool drop_root = has_common_root(records, group);
        for (std::size_t index = 1; index < records.size(); ++index) {
            const Record record = records[index];
            ItemDraft draft;
            draft.name = capped_value(draft, cell(record, title));
            if (record.size() > header.size()) {
                skip(file, draft, "its record has more fields than the header");
                continue;
            }
            std::string_view folder = cell(record, group);
            // With the root dropped, "Root/Email" becomes "Email", and a group of just "Root"
            // becomes no folder.
            if (drop_root) {
                const std::size_t slash = folder.find('/');
                folder = slash == std::string_view::npos ? std::string_view() : folder.substr(slash + 1);
            }
            if (in_recycle_bin(folder)) {
                skip(file, draft, "in the Recycle Bin");
                continue;
            }
            draft.folder = capped_value(draft, folder);
            draft.username = capped_value(draft, cell(record, username));
            draft.password = capped_value(draft, cell(record, password));
            draft.notes = capped_value(draft, cell(record, notes));
            draft.totp = capped_value(draft, cell(record, totp));
            // The URL cell becomes one address as it is; unlike Bitwarden's login_uri, it is not
            // split at commas.
            if (const std::string_view address = cell(record, url); !address.empty()) {
                draft.addresses.emplace_back(capped_value(draft, address), std::string());
            }
            // Every unknown column becomes a custom field, empty cells included, named by the
            // header text as written; known names match with case ignored.
            for (std::size_t column = 0; column < header.size() && column < record.size(); ++column) {
                if (!is_known_keepassxc_column(header[column])) {
                    draft.add_value(header[column], record[column], "custom fields");
                }
            }
            draft.finish(file, file.source, tally);
        }
    }
    file.add_notes(tally);
}

}  // namespace tamrel_import::formats
