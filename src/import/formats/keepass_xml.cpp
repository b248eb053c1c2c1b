#include "import/formats/keepass_xml.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "import/drafts.hpp"
#include "import/formats/keepass_entry.hpp"
#include "import/parsers/text.hpp"
#include "import/parsers/xml.hpp"
#include "import/runs.hpp"
#include "wiped_string.hpp"

namespace tamrel_import::formats {

namespace {

using tamrelsafe::WipedString;
namespace xml = parsers::xml;

constexpr std::size_t kMaxDepth = 256;
constexpr std::string_view kNoRecycleBin = "AAAAAAAAAAAAAAAAAAAAAA==";
constexpr std::size_t kGroupNamesListed = 10;
constexpr std::uint32_t kNoGroup = 0xFFFFFFFF;

// Groups as a tree of snapshots: an entry refers to the innermost group that was open around
// it, and the chain of parents gives the path and the UUIDs it was read under. A group whose
// UUID or name changes after something refers to it gets a new node, so nothing that referred
// to the old one changes. Paths are never copied per entry.
struct GroupNode {
    std::uint32_t parent = kNoGroup;
    std::string uuid;
    std::string name;  // one clean line
    bool referenced = false;
};

class GroupTree {
public:
    ~GroupTree() {
        for (GroupNode& node : nodes_) tamrelsafe::wipe(node.name);
    }

    void open() {
        const std::uint32_t parent = open_.empty() ? kNoGroup : open_.back();
        if (parent != kNoGroup) nodes_[parent].referenced = true;
        nodes_.push_back(GroupNode{parent, {}, {}, false});
        open_.push_back(static_cast<std::uint32_t>(nodes_.size() - 1));
    }
    void close() { open_.pop_back(); }
    [[nodiscard]] bool any_open() const { return !open_.empty(); }

    void set_uuid(std::string_view uuid) {
        std::string& target = editable().uuid;
        tamrelsafe::wipe(target);
        target.assign(uuid);
    }
    void set_name(std::string name) { WipedString::move_assign(editable().name, name); }
    [[nodiscard]] const std::string& innermost_name() const { return nodes_[open_.back()].name; }

    // The innermost open group, now referred to by an entry.
    [[nodiscard]] std::uint32_t refer() {
        nodes_[open_.back()].referenced = true;
        return open_.back();
    }

    // The names of the groups from below the outermost one down to the node, each after "/"
    // once the path is not empty, cut like a name: every entry's notes repeat it, so a deep path
    // of long names must not be copied whole into each of them.
    [[nodiscard]] std::string path(std::uint32_t node) const {
        std::vector<const std::string*> names;
        for (std::uint32_t at = node; at != kNoGroup && nodes_[at].parent != kNoGroup; at = nodes_[at].parent) {
            names.push_back(&nodes_[at].name);
        }
        std::string text;
        for (auto name = names.rbegin(); name != names.rend() && text.size() <= kMaxNameBytes; ++name) {
            if (!text.empty()) text.push_back('/');
            text.append(**name);
        }
        shorten_name(text);
        return text;
    }

    [[nodiscard]] bool has_uuid(std::uint32_t node, std::string_view uuid) const {
        for (std::uint32_t at = node; at != kNoGroup; at = nodes_[at].parent) {
            if (nodes_[at].uuid == uuid) return true;
        }
        return false;
    }

private:
    GroupNode& editable() {
        std::uint32_t& innermost = open_.back();
        if (nodes_[innermost].referenced) {
            GroupNode copy{nodes_[innermost].parent, nodes_[innermost].uuid, nodes_[innermost].name, false};
            nodes_.push_back(std::move(copy));
            innermost = static_cast<std::uint32_t>(nodes_.size() - 1);
        }
        return nodes_[innermost];
    }

    std::vector<GroupNode> nodes_;
    std::vector<std::uint32_t> open_;
};

// A top-level entry waiting for conversion. Of its history only the latest kMaxVersions
// entries that are not too large are kept; the earlier ones are only counted.
struct PendingEntry {
    std::uint32_t group = kNoGroup;
    RawEntry entry;
    std::vector<RawEntry> history;  // empty for most entries, so it allocates nothing
    std::uint64_t history_not_kept = 0;
};

// Whether a value of the entry could be over the limit once converted. Conversion copies texts
// as they are, except that tags gain a space after each separator: no converted value is longer
// than twice the longest text read.
bool might_be_too_large(const RawEntry& entry) {
    constexpr std::size_t kSafe = kMaxValueBytes / 2;
    if (entry.tags.size() > kSafe || entry.expiry_time.size() > kSafe) return true;
    for (const RawEntry::String& string : entry.strings) {
        if (string.key.size() > kSafe || string.value.size() > kSafe) return true;
    }
    for (const std::string& name : entry.attachment_names) {
        if (name.size() > kSafe) return true;
    }
    return false;
}

class Reader {
public:
    Reader(std::string_view text, const KeyCheck& key_check, Parsed& parsed)
        : document_(text, kMaxDepth), key_check_(key_check), parsed_(parsed) {}

    ~Reader() {
        for (std::string* text : {&generator_, &recycle_bin_}) tamrelsafe::wipe(*text);
        for (std::string& text : decoded_) tamrelsafe::wipe(text);
        for (std::string& name : groups_with_notes_) tamrelsafe::wipe(name);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // False when the file was refused (status and detail set).
    bool read() {
        for (;;) {
            switch (document_.parse()) {
                case xml::character_data:
                    if (document_.text_is_input()) {
                        text_.add_lasting(document_.text());
                    } else {
                        text_.add_copy(document_.text());
                    }
                    break;
                case xml::element_start:
                    if (!start(document_.name())) return false;
                    break;
                case xml::element_end:
                    end(document_.name());
                    break;
                case xml::document_end:
                    return true;
                default:
                    parsed_.status = document_.too_deep() ? nested_too_deeply : damaged;
                    parsed_.detail = concat("not valid XML, ", document_.error());
                    return false;
            }
        }
    }

    void convert() {
        text_.clear();
        File& file = parsed_.file;
        file.source = generator_ == "KeePassXC" ? "KeePassXC" : "KeePass";
        const bool recycle_bin_in_use = !recycle_bin_.empty() && recycle_bin_ != kNoRecycleBin;
        const Tally tally = convert_in_runs(
            pending_.size(), file, [&](std::size_t begin, std::size_t end, File& run_file, Tally& run_tally) {
                for (std::size_t index = begin; index < end; ++index) {
                    convert_entry(pending_[index], recycle_bin_in_use, run_file, run_tally);
                }
            });
        pending_.clear();
        file.add_notes(tally);
        add_group_notes(file);
        file.notes.emplace_back("Icons, colours, Auto-Type and browser integration settings are not kept.");
    }

private:
    // Runs on several threads at once for large exports: it reads the reader's groups and
    // changes only the pending entry and the given file and tally.
    void convert_entry(PendingEntry& pending, bool recycle_bin_in_use, File& file, Tally& tally) const {
        ItemDraft draft;
        if (recycle_bin_in_use && groups_.has_uuid(pending.group, recycle_bin_)) {
            convert_keepass_entry(pending.entry, draft, nullptr, nullptr);
            Skipped& skipped = file.skipped.emplace_back();
            skipped.name = one_line(draft.name);
            skipped.reason = "in the Recycle Bin";
            return;
        }
        draft.folder = groups_.path(pending.group);
        convert_keepass_entry(pending.entry, draft, &tally.attachments, &key_check_);
        draft.versions_not_built = pending.history_not_kept;
        for (const RawEntry& history : pending.history) {
            ItemDraft version_draft;
            version_draft.folder = draft.folder;
            convert_keepass_entry(history, version_draft, nullptr, nullptr);
            Tally unused;
            draft.versions.push_back(version_draft.to_properties(file.source, unused));
        }
        pending.history.clear();
        draft.finish(file, file.source, tally);
    }

    [[nodiscard]] std::string_view parent() const {
        return path_.size() >= 2 ? path_[path_.size() - 2] : std::string_view();
    }
    [[nodiscard]] std::string_view grandparent() const {
        return path_.size() >= 3 ? path_[path_.size() - 3] : std::string_view();
    }
    [[nodiscard]] bool parent_holds_groups() const { return parent() == "Root" || parent() == "Group"; }

    void clear_text() { text_.clear(); }
    // The text of the element that ends, lasting until the conversion is done: a view of the
    // export where it needed no decoding, else a copy that the reader keeps.
    std::string_view lasting_text() {
        if (text_.is_view()) return text_.view();
        return decoded_.emplace_back(text_.view());
    }
    // The text of the element that ends, in place of the target's wiped content.
    void take_text(std::string& target) const {
        tamrelsafe::wipe(target);
        target.assign(text_.view());
    }

    bool start(std::string_view name) {
        path_.emplace_back(name);
        clear_text();
        if (path_.size() == 1 && name != "KeePassFile") {
            parsed_.status = unknown_file;
            return false;
        }
        if (name == "Group") {
            if (!entry_open_ && parent_holds_groups()) groups_.open();
        } else if (name == "Entry") {
            if (parent() == "Group" && !entry_open_) {
                if (++entry_count_ > kMaxItems) {
                    parsed_.status = too_many_items;
                    return false;
                }
                open_top_level_entry();
            } else if (parent() == "History" && entry_open_ && !history_open_) {
                history_ = RawEntry();
                history_open_ = true;
            }
        } else if (name == "Value") {
            if (parent() == "String" && entry_open_) {
                if (document_.attribute("Protected") == std::optional<std::string_view>("True")) {
                    parsed_.status = encrypted_keepass_values;
                    return false;
                }
                protect_ = document_.attribute("ProtectInMemory") == std::optional<std::string_view>("True");
            }
        }
        return true;
    }

    void end(std::string_view name) {
        if (entry_open_) {
            end_in_entry(name);
        } else {
            end_outside_entries(name);
        }
        path_.pop_back();
        clear_text();
    }

    void end_outside_entries(std::string_view name) {
        if (name == "Generator" && parent() == "Meta") {
            take_text(generator_);
        } else if (name == "RecycleBinUUID" && parent() == "Meta") {
            take_text(recycle_bin_);
        } else if (parent() == "Group" && groups_.any_open()) {
            if (name == "UUID") groups_.set_uuid(text_.view());
            if (name == "Name") groups_.set_name(one_line(text_.view()));
            if (name == "Notes" && !text_.empty()) note_group(groups_.innermost_name());
        }
        if (name == "Group" && groups_.any_open() && parent_holds_groups()) groups_.close();
    }

    void end_in_entry(std::string_view name) {
        RawEntry& entry = history_open_ ? history_ : pending_.back().entry;
        if (name == "Key" && parent() == "String") {
            key_ = lasting_text();
        } else if (name == "Value" && parent() == "String") {
            value_ = lasting_text();
        } else if (name == "String" && parent() == "Entry") {
            entry.strings.push_back(RawEntry::String{key_, value_, protect_});
            key_ = {};
            value_ = {};
            protect_ = false;
        } else if (name == "Key" && parent() == "Binary" && grandparent() == "Entry") {
            parsers::reserve_one_more(entry.attachment_names);
            entry.attachment_names.emplace_back(text_.view());
        } else if (name == "Tags" && parent() == "Entry") {
            take_text(entry.tags);
        } else if (name == "Expires" && parent() == "Times" && grandparent() == "Entry") {
            entry.expires = text_.view() == "True";
        } else if (name == "ExpiryTime" && parent() == "Times" && grandparent() == "Entry") {
            take_text(entry.expiry_time);
        } else if (name == "Entry") {
            if (history_open_) {
                close_history_entry();
            } else {
                entry_open_ = false;
            }
        }
    }

    void open_top_level_entry() {
        PendingEntry& pending = pending_.emplace_back();
        pending.group = groups_.any_open() ? groups_.refer() : kNoGroup;
        entry_open_ = true;
    }

    // A history entry with a value over the limit is dropped without a trace; of the others only
    // the latest kMaxVersions can become versions.
    void close_history_entry() {
        history_open_ = false;
        RawEntry history = std::move(history_);
        history_ = RawEntry();
        if (might_be_too_large(history)) {
            ItemDraft trial;
            convert_keepass_entry(history, trial, nullptr, nullptr);
            if (trial.too_large) return;
        }
        PendingEntry& pending = pending_.back();
        pending.history.push_back(std::move(history));
        if (pending.history.size() > kMaxVersions) {
            pending.history.erase(pending.history.begin());
            ++pending.history_not_kept;
        }
    }

    void note_group(const std::string& group_name) {
        ++groups_with_notes_count_;
        if (groups_with_notes_.size() < kGroupNamesListed) {
            groups_with_notes_.push_back(group_name.empty() ? std::string("(no name)") : group_name);
        }
    }

    void add_group_notes(File& file) const {
        if (groups_with_notes_count_ == 0) return;
        std::string note = std::to_string(groups_with_notes_count_) +
                           (groups_with_notes_count_ == 1 ? " group has notes" : " groups have notes") +
                           " of its own, which are not imported: ";
        for (std::size_t index = 0; index < groups_with_notes_.size(); ++index) {
            if (index > 0) note += ", ";
            note += groups_with_notes_[index];
        }
        if (groups_with_notes_count_ > kGroupNamesListed) note += " and more";
        note += ". Copy them from KeePassXC if you need them.";
        file.notes.push_back(std::move(note));
    }

    xml::Document document_;
    const KeyCheck& key_check_;
    Parsed& parsed_;
    std::vector<std::string_view> path_;  // views of the element names in the text
    parsers::GatheredText text_;
    std::string_view key_;
    std::string_view value_;
    std::deque<std::string> decoded_;  // texts that needed decoding, kept in place until the end
    bool protect_ = false;
    bool entry_open_ = false;
    bool history_open_ = false;
    RawEntry history_;
    GroupTree groups_;
    std::vector<PendingEntry> pending_;
    std::vector<std::string> groups_with_notes_;  // the first kGroupNamesListed
    std::uint64_t groups_with_notes_count_ = 0;
    std::string generator_;
    std::string recycle_bin_;
    std::uint64_t entry_count_ = 0;
};

}  // namespace

void keepass_xml(std::string_view text, const KeyCheck& key_check, Parsed& parsed) {
    parsed.file.source = "KeePass";
    Reader reader(text, key_check, parsed);
    if (reader.read()) reader.convert();
}

}  // namespace tamrel_import::formats
