#include "repeated_edits.hpp"

#include "database_text.hpp"
#include "json.hpp"
#include "line_text.hpp"
#include "wiped_string.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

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

// A piece of the spliced text: a run of the text it is made from, or bytes written anew.
struct SplicePiece {
    bool from_text = false;
    std::size_t from = 0;  // in the text, or in the bytes written anew
    std::size_t length = 0;
};

// What of a database text a splice reads and writes: the whole text; its front alone (through the
// opening of the log, where the text ends), whose lines are then written by others; or the whole
// text written as the front and the back around its log's lines, which are not copied.
enum class TextPart { whole, front, around_log };

// Writes the text, into out or, without out, as a list of pieces to put in place; false as soon as
// the text turns out not to be in the writer's form.
class TextSplice {
public:
    // Without out, written_room is at least the length of all that is written anew (the bytes
    // written anew are never moved, so that no copy of them is left behind). Around the log, out
    // takes the front and back the back.
    TextSplice(std::string_view text, std::span<const LogLine> lines, TimePoint edited, std::string* out,
               std::size_t written_room = 0, TextPart part = TextPart::whole, std::string* back = nullptr)
        : text_(text), lines_(lines), edited_(edited), out_(out), part_(part), back_(back) {
        if (out_ == nullptr) written_.reserve(written_room);
        for (const LogLine& line : lines) {
            if (changes_entry(line)) last_change_[line.entry_name()] = &line;
        }
        next_change_ = last_change_.begin();
    }
    ~TextSplice() {
        for (std::string& name : decoded_names_) tamrelsafe::wipe(name);
        tamrelsafe::wipe(written_);
    }

    // Without out: the pieces of the new text in order, and the bytes written anew they take from.
    [[nodiscard]] const std::vector<SplicePiece>& pieces() const { return pieces_; }
    [[nodiscard]] std::string_view written() const { return written_; }
    // Around the log: where the log's lines lie in the text.
    [[nodiscard]] std::size_t log_begin() const { return log_begin_; }
    [[nodiscard]] std::size_t log_end() const { return log_end_; }
    TextSplice(const TextSplice&) = delete;
    TextSplice& operator=(const TextSplice&) = delete;

    bool write() {
        if (!text_.starts_with(kEditedStart) || !text_.substr(kEditedStart.size()).starts_with('"')) return false;
        const std::size_t edited_end = text_.find('"', kEditedStart.size() + 1);
        if (edited_end == kNotFound || !text_.substr(edited_end + 1).starts_with(kEntriesStart)) return false;
        const std::size_t before = target().size();
        append_text_head(target(), edited_);
        wrote(before);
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
                    copy(at_, value_end - at_);
                }
                at_ = value_end;
                if (!text_.substr(at_).starts_with(kSeparator)) break;
                at_ += kSeparator.size();
            }
        }
        if (at_ >= text_.size() || text_[at_] != '}') return false;
        while (next_change_ != last_change_.end()) write_next_change();
        write("}");
        ++at_;
        return true;
    }

    bool write_log() {
        if (!text_.substr(at_).starts_with(kLogStart)) return false;
        const std::size_t log_start = at_ + kLogStart.size();
        if (part_ == TextPart::front) {
            if (log_start != text_.size()) return false;
            copy(at_, kLogStart.size());
            return true;
        }
        const std::size_t name_start = text_.rfind(kNameStart);
        if (name_start == kNotFound || name_start < log_start || text_.back() != '}' ||
            string_end(text_, name_start + kNameStart.size()) != text_.size() - 1) {
            return false;
        }
        if (part_ == TextPart::around_log) {
            copy(at_, kLogStart.size());
            log_begin_ = log_start;
            log_end_ = name_start;
            out_ = back_;
        } else {
            copy(at_, name_start - at_);
        }
        bool first = name_start == log_start;
        for (const LogLine& line : lines_) {
            const std::size_t before = target().size();
            if (!first) target().append(kSeparator);
            first = false;
            append_line_text(target(), line, line.id, ParentMember::include);
            wrote(before);
        }
        copy(name_start, text_.size() - name_start);
        return true;
    }

    // The entry as the last line of its name leaves it, unless that line removed it.
    void write_next_change() {
        const LogLine& line = *next_change_->second;
        ++next_change_;
        if (line.action() == Action::remove) return;
        separate();
        const std::size_t before = target().size();
        tamrel_json::append_quoted(target(), line.entry_name());
        target().append(kMemberNameEnd);
        line.entry().append_json(target());
        wrote(before);
    }

    void separate() {
        if (!first_member_) write(kSeparator);
        first_member_ = false;
    }

    std::string& target() { return out_ != nullptr ? *out_ : written_; }

    void write(std::string_view bytes) {
        const std::size_t before = target().size();
        target().append(bytes);
        wrote(before);
    }

    // A run of the text, as it stands.
    void copy(std::size_t from, std::size_t length) {
        if (out_ != nullptr) {
            out_->append(text_.substr(from, length));
        } else if (!pieces_.empty() && pieces_.back().from_text && pieces_.back().from + pieces_.back().length == from) {
            pieces_.back().length += length;
        } else {
            pieces_.push_back({true, from, length});
        }
        copied_end_ = from + length;
    }

    // What was written anew from `before` on: where the text holds the same bytes right after the
    // last run copied, that run grows instead (so that the pieces are few and move little).
    void wrote(std::size_t before) {
        if (out_ != nullptr) return;
        const std::string_view bytes = std::string_view(written_).substr(before);
        if (!pieces_.empty() && pieces_.back().from_text && text_.substr(copied_end_, bytes.size()) == bytes) {
            pieces_.back().length += bytes.size();
            copied_end_ += bytes.size();
            sodium_memzero(written_.data() + before, bytes.size());
            written_.resize(before);
            return;
        }
        if (!pieces_.empty() && !pieces_.back().from_text) {
            pieces_.back().length += bytes.size();
        } else {
            pieces_.push_back({false, before, bytes.size()});
        }
    }

    std::string_view text_;
    std::span<const LogLine> lines_;
    TimePoint edited_;
    std::string* out_;
    TextPart part_;
    std::string* back_;
    std::size_t log_begin_ = 0;
    std::size_t log_end_ = 0;
    std::vector<SplicePiece> pieces_;
    std::string written_;  // the bytes written anew, without out
    std::size_t copied_end_ = 0;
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

// Where the log's lines begin in a text in the writer's form: after the head, the entries and the
// opening of the log (the whole length for a text of another form, which the splice then refuses).
std::size_t log_start(std::string_view text) {
    if (!text.starts_with(kEditedStart)) return text.size();
    const std::size_t edited_end = string_end(text, kEditedStart.size());
    if (edited_end == kNotFound || !text.substr(edited_end).starts_with(kEntriesStart)) return text.size();
    const std::size_t entries_end = object_end(text, edited_end + kEntriesStart.size() - 1);
    if (entries_end == kNotFound || !text.substr(entries_end).starts_with(kLogStart)) return text.size();
    return entries_end + kLogStart.size();
}

// The splice made in the text's own buffer (repeat_edits_in_place).
bool splice_in_place(std::string& text, std::span<const LogLine> lines, TimePoint edited, TextPart part) {
    // The head, and the entries and lines (within their bound).
    constexpr std::size_t kHeadBytes = 64;
    TextSplice splice(text, lines, edited, nullptr, kHeadBytes + text_bound(0, lines, 0, 0), part);
    if (!splice.write()) return false;
    std::size_t size = 0;
    for (const SplicePiece& piece : splice.pieces()) size += piece.length;
    if (size > text.capacity()) return false;
    // Each run moves to where it goes: first those that move towards the start, in order, then
    // those that move towards the end, from the last; no run lands on a run not moved yet (the
    // runs keep their order). The bytes written anew then fill the gaps.
    const std::size_t old_size = text.size();
    text.resize(std::max(old_size, size));  // never reallocates
    char* const bytes = text.data();
    std::vector<std::size_t> places;
    places.reserve(splice.pieces().size());
    for (std::size_t place = 0; const SplicePiece& piece : splice.pieces()) {
        places.push_back(place);
        place += piece.length;
    }
    const auto& pieces = splice.pieces();
    for (std::size_t at = 0; at < pieces.size(); ++at) {
        if (pieces[at].from_text && places[at] < pieces[at].from) {
            std::memmove(bytes + places[at], bytes + pieces[at].from, pieces[at].length);
        }
    }
    for (std::size_t at = pieces.size(); at-- > 0;) {
        if (pieces[at].from_text && places[at] > pieces[at].from) {
            std::memmove(bytes + places[at], bytes + pieces[at].from, pieces[at].length);
        }
    }
    for (std::size_t at = 0; at < pieces.size(); ++at) {
        if (!pieces[at].from_text) {
            std::memcpy(bytes + places[at], splice.written().data() + pieces[at].from, pieces[at].length);
        }
    }
    if (size < old_size) sodium_memzero(bytes + size, old_size - size);  // the text's old end
    text.resize(size);
    return true;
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
        TextSplice splice(text, lines, edited, &out);
        if (splice.write()) return true;
    } catch (...) {
        tamrelsafe::wipe(out);
        throw;
    }
    tamrelsafe::wipe(out);
    return false;
}

bool repeat_edits_in_place(std::string& text, std::span<const LogLine> lines, TimePoint edited) {
    return splice_in_place(text, lines, edited, TextPart::whole);
}

bool repeat_edits_in_front(std::string& front, std::span<const LogLine> lines, TimePoint edited) {
    return splice_in_place(front, lines, edited, TextPart::front);
}

bool repeat_edits_around_log(std::string_view text, std::span<const LogLine> lines, TimePoint edited,
                             TextAroundLog& out, std::size_t (*capacity_for)(std::size_t bytes)) {
    // One buffer each, never regrown: the front holds every entry of the database. Each is wiped
    // whole when it goes, so it is made no larger than it needs to be.
    tamrelsafe::wipe(out.front);
    tamrelsafe::wipe(out.back);
    const std::size_t bound = text_bound(0, lines, 0, 0) + kEditedRoom;
    out.front.reserve(capacity_for(log_start(text) + bound));
    out.back.reserve(capacity_for(text.size() - text.rfind(kNameStart) + bound));
    bool written = false;
    try {
        TextSplice splice(text, lines, edited, &out.front, 0, TextPart::around_log, &out.back);
        written = splice.write();
        out.log_begin = splice.log_begin();
        out.log_end = splice.log_end();
    } catch (...) {
        tamrelsafe::wipe(out.front);
        tamrelsafe::wipe(out.back);
        throw;
    }
    if (!written) {
        tamrelsafe::wipe(out.front);
        tamrelsafe::wipe(out.back);
    }
    return written;
}

bool append_lines_before_name(std::string& back, bool after_lines, std::span<const LogLine> lines) {
    const std::size_t name_at = back.rfind(kNameStart);
    if (name_at == kNotFound) return false;
    std::string written;
    const tamrelsafe::ScopedWipe wipe_written(written);
    written.reserve(text_bound(0, lines, 0, 0));
    bool first = !after_lines && name_at == 0;
    for (const LogLine& line : lines) {
        if (!first) written.append(kSeparator);
        first = false;
        append_line_text(written, line, line.id, ParentMember::include);
    }
    if (back.size() + written.size() > back.capacity()) {
        // Moved by hand into a larger buffer, the old one wiped.
        std::string larger;
        larger.reserve(2 * (back.size() + written.size()));
        larger.append(back);
        tamrelsafe::wipe(back);
        back.swap(larger);
    }
    back.insert(name_at, written);  // within the capacity: never reallocates
    return true;
}

void wipe(RecordedEdits& edits) noexcept { tamrelsafe::wipe(edits.lines); }

}  // namespace tamrel_data
