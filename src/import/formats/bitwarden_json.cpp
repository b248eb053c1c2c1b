/*
 * Converts a Bitwarden JSON export into item drafts for the import. `convert_items` parses the
 * whole text, then refuses a non-object root, an encrypted export, a missing items array or too
 * many items. It then builds the folder and collection name tables and splits the items into
 * contiguous runs, which are converted on threads. Each item goes through `convert_item`, which
 * skips trashed items and items of unknown kind. For the rest, an `ItemReader` fills the
 * `ItemDraft` from the kind's members, custom fields, password history and passkeys before
 * `finish` adds it to the file. `bitwarden_json` rethrows a run's failure in run order, sums the
 * tallies and appends the other runs' files to the parsed file.
 */
#include "import/formats/bitwarden_json.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "import/drafts.hpp"
#include "import/parsers/text.hpp"
#include "import/passkeys.hpp"
#include "import/runs.hpp"
#include "stack_wipe.hpp"
#include "wiped_string.hpp"

namespace tamrel_import::formats {

namespace {

using parsers::json::Document;
using parsers::json::Node;
using tamrelsafe::WipedString;

// Passed to the parser; a deeper nesting makes `convert_items` report `nested_too_deeply` instead
// of `damaged`.
constexpr std::size_t kMaxDepth = 256;

// Values of an item's "type" member, compared in both `convert_item` and `read_kind`.
enum ItemType : int { login = 1, secure_note = 2, card = 3, identity = 4, ssh_key = 5 };

// A null container visits nothing, so callers can pass the result of `document.member` directly
// even when the member is absent.
template <typename Visit>
void for_each_child(const Document& document, const Node* container, Visit visit) {
    if (container != nullptr) document.for_each_child(*container, visit);
}

// Counts by visiting, so `convert_items` can check `kMaxItems` before building the vector of item
// nodes.
std::size_t child_count(const Document& document, const Node& container) {
    std::size_t count = 0;
    for_each_child(document, &container, [&](const Node&) { ++count; });
    return count;
}

// The member when it is an object; null otherwise.
const Node* object_member(const Document& document, const Node& object, std::string_view name) {
    const Node* member = document.member(object, name);
    return member != nullptr && member->kind == Node::object ? member : nullptr;
}

// Folder or collection ids to their names as one line; the names are wiped at the end.
class NameTable {
public:
    // Elements with no id or an empty id are ignored. A later element with the same id is assigned
    // over the same slot. The keys are views into the document, so the table must not outlive it.
    NameTable(const Document& document, const Node& root, std::string_view list) {
        for_each_child(document, document.member(root, list), [&](const Node& element) {
            const std::string_view id = document.member_string(element, "id");
            if (id.empty()) return;
            std::string name = one_line(document.member_string(element, "name"));
            WipedString::move_assign(names_[id], name);
        });
    }
    ~NameTable() {
        for (auto& [id, name] : names_) tamrelsafe::wipe(name);
    }
    NameTable(const NameTable&) = delete;
    NameTable& operator=(const NameTable&) = delete;

    // Returns a pointer into the map, or nullptr for an unknown id; an empty id always gives
    // nullptr, since none is ever stored.
    [[nodiscard]] const std::string* find(std::string_view id) const {
        const auto found = names_.find(id);
        return found == names_.end() ? nullptr : &found->second;
    }

private:
    std::map<std::string_view, std::string, std::less<>> names_;
};

void skip(File& file, std::string name, const char* reason) {
    Skipped& skipped = file.skipped.emplace_back();
    skipped.name = std::move(name);
    skipped.reason = reason;
}

// Item field numbers with no case here, including -1 for a missing `linkedId`, get the general
// wording.
std::string linked_text(int linked_id) {
    switch (linked_id) {
        case 100:
            return "linked to the username";
        case 101:
            return "linked to the password";
        case 300:
            return "linked to the cardholder name";
        case 301:
            return "linked to the expiry month";
        case 302:
            return "linked to the expiry year";
        case 303:
            return "linked to the security code";
        case 304:
            return "linked to the brand";
        case 305:
            return "linked to the number";
        default:
            return "linked to another field of the item";
    }
}

// An absent or non-numeric `match` reads as -1 and, like any other unlisted number, gives an empty
// label.
const char* match_label(int match) {
    switch (match) {
        case 1:
            return "host";
        case 2:
            return "starts with";
        case 3:
            return "exact";
        case 4:
            return "regular expression";
        case 5:
            return "never";
        default:
            return "";
    }
}

struct Row {
    const char* member;
    const char* label;
};

// Maps identity members to labels; the values are added to the draft in this order.
constexpr Row kIdentityRows[] = {
    {"title", "Title"},
    {"firstName", "First name"},
    {"middleName", "Middle name"},
    {"lastName", "Last name"},
    {"username", "Username"},
    {"company", "Company"},
    {"email", "Email"},
    {"phone", "Phone"},
    {"address1", "Address"},
    {"address2", "Address 2"},
    {"address3", "Address 3"},
    {"city", "City"},
    {"state", "State or province"},
    {"postalCode", "Postal code"},
    {"country", "Country"},
    {"ssn", "Social security number"},
    {"passportNumber", "Passport number"},
    {"licenseNumber", "Licence number"},
};

constexpr Row kSshKeyRows[] = {
    {"publicKey", "Public key"},
    {"keyFingerprint", "Fingerprint"},
    {"privateKey", "Private key"},
};

// The earlier passwords of a history, oldest first once sorted: by their dates, those without
// one first, equal dates in file order. Each is known by its element's index in the history;
// only the latest `keep` of those without a date are remembered, as they sort before all others.
class EarlierPasswords {
public:
    EarlierPasswords() = default;
    EarlierPasswords(const EarlierPasswords&) = delete;
    EarlierPasswords& operator=(const EarlierPasswords&) = delete;
    ~EarlierPasswords() {
        for (std::string& date : decoded_dates_) tamrelsafe::wipe(date);
    }

    // A missing, non-string or empty date makes the entry undated. Only its index is kept, and the
    // deque drops its front once it holds more than `kMaxVersions`, so the most recent ones stay.
    // `undated_count_` still counts every undated entry.
    void add(std::uint32_t index, const Document& document, const Node& entry) {
        const Node* date = document.member(entry, "lastUsedDate");
        if (date == nullptr || date->kind != Node::string || date->text_length == 0) {
            ++undated_count_;
            undated_latest_.push_back(index);
            if (undated_latest_.size() > kMaxVersions) undated_latest_.pop_front();
            return;
        }
        // A date that needed decoding may live only until the next element is read.
        std::string_view text = document.text(*date);
        // Text not flagged as lying in the input points into a decoding buffer, so it is copied. A
        // deque is used because appending to it never moves earlier strings, which keeps the views
        // already stored in `dated_` valid.
        if ((date->flags & Node::text_in_input) == 0) text = decoded_dates_.emplace_back(text);
        dated_.push_back(Dated{text, index});
    }

    [[nodiscard]] std::size_t count() const { return undated_count_ + dated_.size(); }

    // Sorts the dated ones and returns the indices of the latest `keep` (at most kMaxVersions),
    // oldest first.
    [[nodiscard]] std::vector<std::uint32_t> sort_and_keep_latest(std::size_t keep) {
        // Dates are compared as strings. The stable sort keeps equal dates in file order.
        std::stable_sort(dated_.begin(), dated_.end(),
                         [](const Dated& left, const Dated& right) { return left.date < right.date; });
        std::vector<std::uint32_t> latest;
        // For example, with keep 5, three dated entries and four remembered undated ones, three
        // come from the dated and min(2, 4) = 2 from the undated. The result lists the last two
        // undated indices first, then the three dated ones by date.
        const std::size_t from_dated = std::min(keep, dated_.size());
        const std::size_t from_undated = std::min(keep - from_dated, undated_latest_.size());
        latest.reserve(from_undated + from_dated);
        latest.insert(latest.end(), undated_latest_.end() - static_cast<std::ptrdiff_t>(from_undated),
                      undated_latest_.end());
        for (std::size_t index = dated_.size() - from_dated; index < dated_.size(); ++index) {
            latest.push_back(dated_[index].element);
        }
        return latest;
    }

    // The dates in order, joined by ", "; stops once longer than `limit`: such a line is too
    // large to keep in any case.
    [[nodiscard]] std::string dates(std::size_t limit) const {
        std::string joined;
        for (const Dated& earlier : dated_) {
            if (!joined.empty()) joined += ", ";
            joined += earlier.date;
            // The check comes after each append, so the result may exceed `limit` by its last
            // date.
            if (joined.size() > limit) break;
        }
        return joined;
    }

private:
    struct Dated {
        std::string_view date;
        std::uint32_t element;
    };
    // Counts every undated entry, including those dropped from `undated_latest_`.
    std::uint64_t undated_count_ = 0;
    std::deque<std::uint32_t> undated_latest_;
    std::vector<Dated> dated_;
    std::deque<std::string> decoded_dates_;
};

// One item of the export under conversion.
class ItemReader {
public:
    // Holds references only; it lives inside a single `convert_item` call.
    ItemReader(const Document& document, const Node& item, const KeyCheck& key_check, ItemDraft& draft)
        : document_(document), item_(item), key_check_(key_check), draft_(draft) {}

    ~ItemReader() {
        for (std::string& text : refused_passkeys_) tamrelsafe::wipe(text);
    }
    ItemReader(const ItemReader&) = delete;
    ItemReader& operator=(const ItemReader&) = delete;

    [[nodiscard]] std::string_view text(const Node& object, std::string_view name) const {
        return document_.member_string(object, name);
    }

    // Secure notes have no member to read. A missing member, or one that is not an object, adds
    // nothing.
    void read_kind(int type) {
        const char* member = type == login      ? "login"
                             : type == card     ? "card"
                             : type == identity ? "identity"
                             : type == ssh_key  ? "sshKey"
                                                : nullptr;
        const Node* values = member != nullptr ? object_member(document_, item_, member) : nullptr;
        if (values == nullptr) return;
        switch (type) {
            case login:
                read_login(*values);
                break;
            case card:
                read_card(*values);
                break;
            case identity:
                for (const Row& row : kIdentityRows)
                    draft_.add_value(row.label, text(*values, row.member), "identity details");
                break;
            case ssh_key:
                for (const Row& row : kSshKeyRows) draft_.add_value(row.label, text(*values, row.member), "SSH key");
                break;
            default:
                break;
        }
    }

    // A field of type 3 becomes a line naming what it is linked to. Boolean, number and string
    // values are taken as text, and any other kind counts as empty. An empty value is dropped for
    // an unnamed field and shown as "(empty)" for a named one.
    void read_fields() {
        for_each_child(document_, document_.member(item_, "fields"), [&](const Node& field) {
            const std::string_view own_name = text(field, "name");
            const std::string_view label = own_name.empty() ? std::string_view("Custom field") : own_name;
            const int type = json_small_int(document_, field, "type");
            if (type == 3) {
                draft_.add_value(label, linked_text(json_small_int(document_, field, "linkedId")), "custom fields");
                return;
            }
            std::string_view value;
            if (const Node* member = document_.member(field, "value"); member != nullptr) {
                if (member->kind == Node::boolean_value) value = member->boolean != 0 ? "true" : "false";
                if (member->kind == Node::number || member->kind == Node::string) value = document_.text(*member);
            }
            if (value.empty()) {
                if (own_name.empty()) return;
                value = "(empty)";
            }
            // Type 1 fields go to the hidden group; every other type goes to the plain custom
            // fields.
            draft_.add_value(label, value, type == 1 ? "hidden custom fields" : "custom fields");
        });
    }

    // The history is a listed array: its elements are read one at a time, and of the earlier
    // passwords only the dates and where the elements are kept, so that a history of hundreds of
    // thousands of elements never stands in memory whole. Only the latest kMaxVersions earlier
    // passwords are copied. (A history written as an object is stored whole; its values are
    // read as the entries.)
    void read_password_history() {
        // Names of hidden fields. A history entry written as "name: value" for one of them is
        // taken as an earlier value of that field, not as an earlier password.
        std::vector<std::string_view> hidden_names;
        for_each_child(document_, document_.member(item_, "fields"), [&](const Node& field) {
            if (json_small_int(document_, field, "type") == 1) hidden_names.push_back(text(field, "name"));
        });

        const Node* history = document_.member(item_, "passwordHistory");
        const std::vector<const Node*> stored =
            history != nullptr ? document_.children(*history) : std::vector<const Node*>();
        // The count covers both ways a history can be held: stored children and listed elements
        // read one at a time.
        const std::size_t entries = history != nullptr ? document_.element_count(*history) + stored.size() : 0;
        Document element;
        // For a listed history, `read_element` overwrites `element`, so a returned reference holds
        // only until the next call. For that reason dates are copied, and the kept passwords are
        // read again in a second pass.
        const auto entry_at = [&](std::size_t index) -> std::pair<const Document&, const Node&> {
            if (!stored.empty()) return {document_, *stored[index]};
            document_.read_element(*history, index, element);
            return {element, element.root()};
        };
        EarlierPasswords earlier;
        std::vector<ItemDraft::NoteLine> field_values;
        for (std::size_t index = 0; index < entries; ++index) {
            const auto [document, entry] = entry_at(index);
            const Node* password = document.member(entry, "password");
            if (password == nullptr || password->kind != Node::string) continue;
            const std::string_view value = document.text(*password);
            // With a hidden field named "PIN", an entry "PIN: 1234" matches: the name is
            // non-empty, the value has at least 5 bytes, and ": " follows the name. The earlier
            // value is then "1234".
            const auto field = std::find_if(hidden_names.begin(), hidden_names.end(), [&](std::string_view name) {
                return !name.empty() && value.size() >= name.size() + 2 && value.starts_with(name) &&
                       value.substr(name.size(), 2) == ": ";
            });
            if (field == hidden_names.end()) {
                // The draft is marked too large even though this password is not copied now.
                if (value.size() > kMaxValueBytes) draft_.too_large = true;
                earlier.add(static_cast<std::uint32_t>(index), document, entry);
                continue;
            }
            const std::string_view date = document.member_string(entry, "lastUsedDate");
            std::string earlier_value = capped_value(draft_, value.substr(field->size() + 2));
            if (!date.empty()) {
                constexpr std::string_view kReplaced = ", replaced ";
                parsers::reserve_wiped(earlier_value, kReplaced.size() + date.size());
                // A dated entry becomes, for instance, "1234, replaced <date>".
                earlier_value.append(kReplaced).append(date);
            }
            field_values.emplace_back(concat("Earlier value of ", *field), std::move(earlier_value));
        }

        // Added in reverse file order, and each value is wiped once the draft has it.
        for (auto line = field_values.rbegin(); line != field_values.rend(); ++line) {
            draft_.add_value(line->name, line->value, "hidden custom fields");
            tamrelsafe::wipe(line->value);
        }
        const std::vector<std::uint32_t> kept = earlier.sort_and_keep_latest(kMaxVersions);
        // Sorting comes first, but with no earlier passwords there is nothing to summarise.
        if (earlier.count() == 0) return;

        // Seven earlier passwords, two of them dated, give "7, in the edit log, replaced <first
        // date>, <second date>".
        std::string summary = std::to_string(earlier.count()) + ", in the edit log";
        std::string dates = earlier.dates(kMaxValueBytes);
        if (!dates.empty()) summary += concat(", replaced ", dates);
        draft_.add_value("Earlier passwords", summary, "password history");
        tamrelsafe::wipe(summary);
        tamrelsafe::wipe(dates);

        // Every earlier password beyond the kept ones is counted as a version not built.
        draft_.versions_not_built += earlier.count() - kept.size();
        // Reads each kept index again, in order, oldest first, since the element from the first
        // pass may have been overwritten.
        for (const std::uint32_t index : kept) {
            const auto [document, entry] = entry_at(index);
            parsers::reserve_one_more(draft_.earlier_passwords);
            draft_.earlier_passwords.push_back(capped_value(draft_, document.member_string(entry, "password")));
        }
    }

    void add_refused_passkeys() {
        for (const std::string& refusal : refused_passkeys_) draft_.add_value("Passkey not imported", refusal, nullptr);
    }

private:
    void read_login(const Node& values) {
        draft_.username = capped_value(draft_, text(values, "username"));
        draft_.password = capped_value(draft_, text(values, "password"));
        draft_.totp = capped_value(draft_, text(values, "totp"));
        // Entries with an empty address are skipped; each kept address carries its match label.
        for_each_child(document_, document_.member(values, "uris"), [&](const Node& uri) {
            const std::string_view address = text(uri, "uri");
            if (address.empty()) return;
            draft_.addresses.emplace_back(capped_value(draft_, address),
                                          match_label(json_small_int(document_, uri, "match")));
        });
        // Credentials that are not objects are ignored. A refusal is stored here and added later
        // by `add_refused_passkeys`, after all the other values.
        for_each_child(document_, document_.member(values, "fido2Credentials"), [&](const Node& credential) {
            if (credential.kind != Node::object) return;
            std::string refusal = add_passkey(exported_passkey(credential), key_check_, draft_);
            if (!refusal.empty()) refused_passkeys_.push_back(std::move(refusal));
        });
    }

    [[nodiscard]] ExportedPasskey exported_passkey(const Node& credential) const {
        ExportedPasskey exported;
        exported.from_bitwarden = true;
        exported.credential_id = text(credential, "credentialId");
        exported.rp_id = text(credential, "rpId");
        exported.rp_name = text(credential, "rpName");
        exported.user_handle = text(credential, "userHandle");
        exported.user_name = text(credential, "userName");
        exported.display_name = text(credential, "userDisplayName");
        exported.key = text(credential, "keyValue");
        exported.key_type = text(credential, "keyType");
        exported.key_algorithm = text(credential, "keyAlgorithm");
        exported.key_curve = text(credential, "keyCurve");
        // A boolean counter becomes "true" or "false" and a number or string keeps its text; any
        // other kind leaves the counter empty.
        if (const Node* counter = document_.member(credential, "counter"); counter != nullptr) {
            if (counter->kind == Node::boolean_value) exported.counter = counter->boolean != 0 ? "true" : "false";
            if (counter->kind == Node::number || counter->kind == Node::string)
                exported.counter = document_.text(*counter);
        }
        return exported;
    }

    void read_card(const Node& values) {
        draft_.add_value("Cardholder", text(values, "cardholderName"), "card details");
        draft_.add_value("Brand", text(values, "brand"), "card details");
        draft_.add_value("Number", text(values, "number"), "card details");
        const std::string_view month = text(values, "expMonth");
        const std::string_view year = text(values, "expYear");
        std::string expires;
        // Month "3" with year "2027" gives "03/2027". A month alone gives just the month
        // (one-digit ones padded), a year alone gives just the year, and neither gives an empty
        // string.
        if (month.size() == 1) expires = "0";
        expires.append(month);
        if (!month.empty() && !year.empty()) expires += "/";
        expires.append(year);
        draft_.add_value("Expires", expires, "card details");
        tamrelsafe::wipe(expires);
        draft_.add_value("Security code", text(values, "code"), "card details");
    }

    const Document& document_;
    const Node& item_;
    const KeyCheck& key_check_;
    ItemDraft& draft_;
    std::vector<std::string> refused_passkeys_;
};

// The folder wins when its id is known. Otherwise the first string collection id found in the
// table gives the name, and with neither the name is empty.
std::string_view folder_name(const Document& document, const Node& item, const NameTable& folders,
                             const NameTable& collections) {
    if (const std::string* folder = folders.find(document.member_string(item, "folderId"))) return *folder;
    std::string_view name;
    for_each_child(document, document.member(item, "collectionIds"), [&](const Node& id) {
        if (!name.empty() || id.kind != Node::string) return;
        if (const std::string* collection = collections.find(document.text(id))) name = *collection;
    });
    return name;
}

void convert_item(const Document& document, const Node& item, const NameTable& folders, const NameTable& collections,
                  const KeyCheck& key_check, File& file, Tally& tally) {
    if (item.kind != Node::object) return skip(file, std::string(), "not an item");
    ItemDraft draft;
    // The name is read before the trash check so that a skipped item is listed by its name.
    draft.name = capped_value(draft, document.member_string(item, "name"));
    if (const Node* deleted = document.member(item, "deletedDate");
        deleted != nullptr && deleted->kind == Node::string) {
        return skip(file, one_line(draft.name), "in the trash");
    }
    draft.folder = std::string(folder_name(document, item, folders, collections));
    draft.notes = capped_value(draft, document.member_string(item, "notes"));
    const int type = json_small_int(document, item, "type");
    switch (type) {
        case login:
            break;
        case secure_note:
            draft.kind = "secure note";
            break;
        case card:
            draft.kind = "card";
            break;
        case identity:
            draft.kind = "identity";
            break;
        case ssh_key:
            draft.kind = "SSH key";
            break;
        // `json_small_int` returns -1 when "type" is missing or is not a small number.
        case -1:
            return skip(file, one_line(draft.name), "of no known kind");
        default: {
            Skipped& skipped = file.skipped.emplace_back();
            skipped.name = one_line(draft.name);
            skipped.reason = "of a kind TamrelSafe does not know (type " + std::to_string(type) + ")";
            return;
        }
    }
    ItemReader reader(document, item, key_check, draft);
    reader.read_kind(type);
    reader.read_fields();
    draft.add_value("Archived", document.member_string(item, "archivedDate"), "archive date");
    if (const Node* favorite = document.member(item, "favorite");
        favorite != nullptr && favorite->kind == Node::boolean_value && favorite->boolean != 0) {
        // Counted only when `favorite` is the boolean true; a reprompt is counted only when its
        // value is 1.
        ++tally.favorites;
    }
    if (json_small_int(document, item, "reprompt") == 1) ++tally.reprompts;
    // Earlier values of hidden fields and the password summary follow the item's other values.
    reader.read_password_history();
    reader.add_refused_passkeys();
    draft.finish(file, file.source, tally);
}

}  // namespace

int json_small_int(const Document& document, const Node& object, std::string_view member_name) {
    const Node* member = document.member(object, member_name);
    if (member == nullptr || member->kind != Node::number) return -1;
    const std::string_view digits = document.text(*member);
    // At most six digits, so the largest value, 999999, fits an int. A sign, a decimal point or an
    // exponent gives -1, the same as a missing member.
    if (digits.empty() || digits.size() > 6) return -1;
    int value = 0;
    for (char digit : digits) {
        if (digit < '0' || digit > '9') return -1;
        value = value * 10 + (digit - '0');
    }
    return value;
}

namespace {

// Reads the export and converts its items: in contiguous runs on several threads when there are
// many, the first run into the parsed file, each other into a run's own file. False when the file
// is refused (status set). The document's memory is released on return.
bool convert_items(std::string_view text, const KeyCheck& key_check, Parsed& parsed, std::vector<Run>& runs) {
    Document document;
    std::string error;
    bool too_deep = false;
    // The member name given to the parser is the one `read_password_history` later reads element
    // by element.
    if (!document.parse(text, kMaxDepth, error, too_deep, "passwordHistory")) {
        parsed.status = too_deep ? nested_too_deeply : damaged;
        parsed.detail = concat("not valid JSON, ", error);
        return false;
    }
    const Node& root = document.root();
    if (root.kind != Node::object) {
        parsed.status = unknown_file;
        return false;
    }
    if (const Node* encrypted = document.member(root, "encrypted");
        encrypted != nullptr && encrypted->kind == Node::boolean_value && encrypted->boolean != 0) {
        parsed.status = encrypted_bitwarden;
        return false;
    }
    const Node* items = document.member(root, "items");
    if (items == nullptr || items->kind != Node::array) {
        parsed.status = unknown_file;
        return false;
    }
    // Counted before the node vector is built, so an oversize items array is refused without
    // allocating it.
    if (child_count(document, *items) > kMaxItems) {
        parsed.status = too_many_items;
        return false;
    }
    // Declared after the document, so they are destroyed first, while the views they hold are
    // still valid.
    const NameTable folders(document, root, "folders");
    const NameTable collections(document, root, "collections");
    const std::vector<const Node*> item_nodes = document.children(*items);
    runs.resize(run_count_for(item_nodes.size()));
    const auto convert_run = [&](std::size_t index) {
        Run& run = runs[index];
        // Run 0 writes into the parsed file directly; every other run writes into its own file,
        // which `append_runs` adds later in run order.
        File& file = index == 0 ? parsed.file : run.file;
        file.source = parsed.file.source;
        // With 10 items in 3 runs the ranges are [0,3), [3,6) and [6,10): the last run takes the
        // remainder.
        const std::size_t begin = item_nodes.size() * index / runs.size();
        const std::size_t end = item_nodes.size() * (index + 1) / runs.size();
        // An exception is kept for its run instead of escaping a thread; `bitwarden_json` rethrows
        // it.
        try {
            file.items.reserve(end - begin);
            for (std::size_t item = begin; item < end; ++item) {
                convert_item(document, *item_nodes[item], folders, collections, key_check, file, run.tally);
            }
        } catch (...) {
            run.failure = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    // Reserving keeps `emplace_back` from reallocating, so a `system_error` can come only from
    // starting the thread.
    workers.reserve(runs.size());  // only starting a thread can fail below
    for (std::size_t index = 1; index < runs.size(); ++index) {
        try {
            workers.emplace_back([&convert_run, index] {
                convert_run(index);
                tamrelsafe::wipe_used_stack();
            });
        } catch (const std::system_error&) {
            // The run is converted on this thread instead, before the loop goes on to the next
            // run.
            convert_run(index);  // no thread to be had: this one converts the run
        }
    }
    // The caller converts the first run while the workers run; every worker is joined before the
    // document, the tables and the node vector go out of scope.
    convert_run(0);
    for (std::thread& worker : workers) worker.join();
    // Returns true even when a run failed; the failure is found by the caller.
    return true;
}

}  // namespace

void bitwarden_json(std::string_view text, const KeyCheck& key_check, Parsed& parsed) {
    // Set first, because every run copies this source into its own file.
    parsed.file.source = "Bitwarden";
    std::vector<Run> runs;
    if (!convert_items(text, key_check, parsed, runs)) return;
    Tally tally;
    for (Run& run : runs) {
        // The first failed run in run order is rethrown; nothing is then appended, so the parsed
        // file keeps only the first run's items.
        if (run.failure) std::rethrow_exception(run.failure);
        tally.add(run.tally);
    }
    append_runs(runs, parsed.file);
    // The notes come from the tally summed over all runs.
    parsed.file.add_notes(tally);
}

}  // namespace tamrel_import::formats
