#include "repeated_edits.hpp"

#include "database_text.hpp"
#include "json.hpp"
#include "line_text.hpp"
#include "wiped_string.hpp"

#include <map>

namespace tamrel_data {
namespace {

constexpr std::size_t kNotFound = std::string_view::npos;

constexpr std::string_view kMemberNameEnd = ": ";
// Room for the new edit time beyond the old one.
constexpr std::size_t kEditedRoom = 32;

bool changes_entry(const LogLine& line) {
    return line.action() == Action::add || line.action() == Action::update || line.action() == Action::remove;
}

// The position after the JSON string that opens at `open`; kNotFound when the text ends first.
std::size_t string_end(std::string_view text, std::size_t open) {
    for (std::size_t from = open + 1;;) {
        const std::size_t quote = text.find('"', from);
        if (quote == kNotFound) return kNotFound;
        std::size_t backslashes = 0;
        while (quote - backslashes > open + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return quote + 1;
        from = quote + 1;
    }
}

// The position after the JSON object that opens at `open` (a '{'); kNotFound when the text ends first.
std::size_t object_end(std::string_view text, std::size_t open) {
    std::size_t depth = 0;
    for (std::size_t at = open; at < text.size();) {
        const char byte = text[at];
        if (byte == '"') {
            at = string_end(text, at);
            if (at == kNotFound) return kNotFound;
            continue;
        }
        if (byte == '{' || byte == '[') {
            ++depth;
        } else if ((byte == '}' || byte == ']') && --depth == 0) {
            return at + 1;
        }
        ++at;
    }
    return kNotFound;
}

// The name a quoted member name stands for: the text inside the quotes when it holds no escape,
// else decoded into `decoded`. False for a quoted text that does not read as a string.
bool member_name(std::string_view quoted, std::string& decoded, std::string_view& name) {
    name = quoted.substr(1, quoted.size() - 2);
    if (name.find('\\') == kNotFound) return true;
    std::string error;
    tamrel_json::Json value = tamrel_json::Json::parse(quoted, error);
    const tamrelsafe::ScopedWipe wipe_value(value);
    if (!error.empty() || !value.is_string()) return false;
    tamrelsafe::WipedString::copy_assign(decoded, value.string_value());
    name = decoded;
    return true;
}

// Writes the text; false as soon as the text turns out not to be in the writer's form.
class TextSplice {
public:
    TextSplice(std::string_view text, std::span<const LogLine> lines, TimePoint edited, std::string& out)
        : text_(text), lines_(lines), edited_(edited), out_(out) {
        for (const LogLine& line : lines) {
            if (changes_entry(line)) last_change_[line.entry_name()] = &line;
        }
        next_change_ = last_change_.begin();
    }
    ~TextSplice() {
        for (std::string& name : decoded_names_) tamrelsafe::wipe(name);
    }
    TextSplice(const TextSplice&) = delete;
    TextSplice& operator=(const TextSplice&) = delete;

    bool write() {
        if (!text_.starts_with(kEditedStart) || !text_.substr(kEditedStart.size()).starts_with('"')) return false;
        const std::size_t edited_end = text_.find('"', kEditedStart.size() + 1);
        if (edited_end == kNotFound || !text_.substr(edited_end + 1).starts_with(kEntriesStart)) return false;
        append_text_head(out_, edited_);
        at_ = edited_end + 1 + kEntriesStart.size();
        if (!write_entries()) return false;
        return write_log();
    }

private:
    bool write_entries() {
        if (at_ < text_.size() && text_[at_] != '}') {
            while (true) {
                if (at_ >= text_.size() || text_[at_] != '"') return false;
                const std::size_t name_end = string_end(text_, at_);
                if (name_end == kNotFound || !text_.substr(name_end).starts_with(kMemberNameEnd)) return false;
                const std::size_t value_start = name_end + kMemberNameEnd.size();
                if (value_start >= text_.size() || text_[value_start] != '{') return false;
                const std::size_t value_end = object_end(text_, value_start);
                // Names strictly in order, so that each changed entry is met once where it stands.
                std::string_view name;
                std::string& decoded = decoded_names_[member_count_ % 2];
                if (value_end == kNotFound || !member_name(text_.substr(at_, name_end - at_), decoded, name) ||
                    (member_count_ > 0 && !(previous_name_ < name))) {
                    return false;
                }
                previous_name_ = name;
                ++member_count_;
                while (next_change_ != last_change_.end() && next_change_->first < name) write_next_change();
                if (next_change_ != last_change_.end() && next_change_->first == name) {
                    write_next_change();  // in place of the member read
                } else {
                    separate();
                    out_.append(text_.substr(at_, value_end - at_));
                }
                at_ = value_end;
                if (!text_.substr(at_).starts_with(kSeparator)) break;
                at_ += kSeparator.size();
            }
        }
        if (at_ >= text_.size() || text_[at_] != '}') return false;
        while (next_change_ != last_change_.end()) write_next_change();
        out_.push_back('}');
        ++at_;
        return true;
    }

    bool write_log() {
        if (!text_.substr(at_).starts_with(kLogStart)) return false;
        const std::size_t log_start = at_ + kLogStart.size();
        const std::size_t name_start = text_.rfind(kNameStart);
        if (name_start == kNotFound || name_start < log_start || text_.back() != '}' ||
            string_end(text_, name_start + kNameStart.size()) != text_.size() - 1) {
            return false;
        }
        out_.append(text_.substr(at_, name_start - at_));
        bool first = name_start == log_start;
        for (const LogLine& line : lines_) {
            if (!first) out_.append(kSeparator);
            first = false;
            append_line_text(out_, line, line.id, ParentMember::include);
        }
        out_.append(text_.substr(name_start));
        return true;
    }

    // The entry as the last line of its name leaves it, unless that line removed it.
    void write_next_change() {
        const LogLine& line = *next_change_->second;
        ++next_change_;
        if (line.action() == Action::remove) return;
        separate();
        tamrel_json::append_quoted(out_, line.entry_name());
        out_.append(kMemberNameEnd);
        line.entry().append_json(out_);
    }

    void separate() {
        if (!first_member_) out_.append(kSeparator);
        first_member_ = false;
    }

    std::string_view text_;
    std::span<const LogLine> lines_;
    TimePoint edited_;
    std::string& out_;
    std::map<std::string_view, const LogLine*, std::less<>> last_change_;  // the order of the entries
    std::map<std::string_view, const LogLine*, std::less<>>::const_iterator next_change_;
    std::size_t at_ = 0;
    bool first_member_ = true;
    std::size_t member_count_ = 0;
    std::string_view previous_name_;  // in the text or in the other decoded name
    std::string decoded_names_[2];
};

std::size_t text_bound(std::size_t text_size, std::span<const LogLine> lines, std::size_t room_before,
                       std::size_t room_after) {
    std::size_t bound = room_before + room_after + text_size + kEditedRoom;
    for (const LogLine& line : lines) {
        // The line, and its entry written as a member (name and entry are within the line's bound).
        bound += 2 * (kSeparator.size() + line_text_bound(line));
    }
    return bound;
}

}  // namespace

RecordedEdits recorded_edits(const Database& database, std::size_t first_line) {
    RecordedEdits edits;
    if (first_line < database.log.size()) {
        edits.lines.assign(database.log.begin() + static_cast<std::ptrdiff_t>(first_line), database.log.end());
    }
    edits.edited = database.edited;
    return edits;
}

void repeat_edits(Database& database, RecordedEdits& edits) {
    for (LogLine& line : edits.lines) {
        if (line.action() == Action::remove) {
            if (auto found = database.entries.find(line.entry_name()); found != database.entries.end()) {
                auto node = database.entries.extract(found);
                tamrelsafe::wipe(node.key());
                wipe(node.mapped());
            }
        } else if (changes_entry(line)) {
            DataEntry& entry = database.entries[line.entry_name()];
            wipe(entry);
            entry = line.entry();
        }
        database.log.push_back(std::move(line));
    }
    edits.lines.clear();
    database.edited = edits.edited;
}

std::size_t repeated_text_bound(std::size_t text_size, const RecordedEdits& edits, std::size_t room_before,
                                std::size_t room_after) {
    return text_bound(text_size, edits.lines, room_before, room_after);
}

bool repeat_edits_in_text(std::string_view text, const RecordedEdits& edits, std::string& out, std::size_t room_before,
                          std::size_t room_after) {
    return repeat_edits_in_text(text, edits.lines, edits.edited, out, room_before, room_after);
}

bool repeat_edits_in_text(std::string_view text, std::span<const LogLine> lines, TimePoint edited, std::string& out,
                          std::size_t room_before, std::size_t room_after) {
    // One buffer, never regrown: the text holds every secret of the database.
    out.clear();
    out.reserve(text_bound(text.size(), lines, room_before, room_after));
    out.assign(room_before, '\0');
    try {
        TextSplice splice(text, lines, edited, out);
        if (splice.write()) return true;
    } catch (...) {
        tamrelsafe::wipe(out);
        throw;
    }
    tamrelsafe::wipe(out);
    return false;
}

void wipe(RecordedEdits& edits) noexcept { tamrelsafe::wipe(edits.lines); }

}  // namespace tamrel_data
