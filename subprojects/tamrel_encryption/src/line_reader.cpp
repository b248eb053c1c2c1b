// Reading entries and log lines that are in the writer's own form straight from the text: the
// form has one member order, one spacing and one spelling of each string, so a reader that takes
// exactly that form and refuses the rest reads what the general reader would read, and a line it
// reads is written back byte for byte. A line's change hash is read from its kept text here too,
// one block where the content is many.

#include "line_text.hpp"

#include "time_value.hpp"
#include "wiped_string.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <iterator>
#include <optional>

namespace tamrel_data {

namespace {

// Bytes that end a plain run in a written string: quote, backslash, control bytes and 0xE2 (the
// lead byte of U+2028 and U+2029, which the writer escapes).
constexpr std::array<bool, 256> kStops = [] {
    std::array<bool, 256> table{};
    for (int byte = 0; byte < 0x20; ++byte) table[byte] = true;
    table['"'] = true;
    table['\\'] = true;
    table[0xE2] = true;
    return table;
}();

int hex_digit(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;  // the writer writes lower case
}

class WrittenForm {
public:
    explicit WrittenForm(std::string_view text) : text_(text) {}

    [[nodiscard]] std::size_t position() const { return at_; }

    // The exact bytes next.
    bool literal(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }

    // A quoted string as the writer spells it: each byte raw unless the writer escapes it, and
    // then in the writer's escape.
    bool string(std::string& out) {
        if (!literal("\"")) return false;
        const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
        std::size_t run = at_;
        while (at_ < text_.size() && !kStops[bytes[at_]]) ++at_;
        if (at_ < text_.size() && bytes[at_] == '"') {
            out.assign(text_.data() + run, at_ - run);
            ++at_;
            return true;
        }
        // Reserved once up to the closing quote, so that decoding never leaves a partial copy in
        // released memory.
        std::string decoded;
        decoded.reserve(at_ - run + raw_length());
        decoded.append(text_.data() + run, at_ - run);
        const bool read = string_rest(decoded);
        if (read) {
            tamrelsafe::WipedString::move_assign(out, decoded);
        } else {
            tamrelsafe::wipe(decoded);
        }
        return read;
    }

    // A quoted string, passed over: its end is the first quote after an even run of backslashes.
    bool skip_string() {
        if (!literal("\"")) return false;
        for (std::size_t from = at_;;) {
            const std::size_t quote = text_.find('"', from);
            if (quote == std::string_view::npos) return false;
            std::size_t backslashes = 0;
            while (quote - backslashes > at_ && text_[quote - backslashes - 1] == '\\') ++backslashes;
            if (backslashes % 2 == 0) {
                at_ = quote + 1;
                return true;
            }
            from = quote + 1;
        }
    }

private:
    // The raw length from the position to the closing quote (to the end when there is none).
    std::size_t raw_length() const {
        std::size_t at = at_;
        while (at < text_.size() && text_[at] != '"') at += text_[at] == '\\' ? 2 : 1;
        return std::min(at, text_.size()) - at_;
    }

    bool string_rest(std::string& out) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
        while (at_ < text_.size()) {
            const unsigned char byte = bytes[at_];
            if (!kStops[byte]) {
                const std::size_t run = at_;
                while (at_ < text_.size() && !kStops[bytes[at_]]) ++at_;
                out.append(text_.data() + run, at_ - run);
                continue;
            }
            if (byte == '"') {
                ++at_;
                return true;
            }
            if (byte == 0xE2) {
                if (text_.substr(at_, 3) == "\xe2\x80\xa8" || text_.substr(at_, 3) == "\xe2\x80\xa9") return false;
                out.push_back(static_cast<char>(byte));
                ++at_;
                continue;
            }
            if (byte != '\\' || at_ + 1 >= text_.size()) return false;  // a raw control byte
            const char escaped = text_[at_ + 1];
            at_ += 2;
            switch (escaped) {
                case '"':
                case '\\':
                    out.push_back(escaped);
                    continue;
                case 'b':
                    out.push_back('\b');
                    continue;
                case 'f':
                    out.push_back('\f');
                    continue;
                case 'n':
                    out.push_back('\n');
                    continue;
                case 'r':
                    out.push_back('\r');
                    continue;
                case 't':
                    out.push_back('\t');
                    continue;
                case 'u':
                    break;
                default:
                    return false;
            }
            if (at_ + 4 > text_.size()) return false;
            int code = 0;
            for (int index = 0; index < 4; ++index) {
                const int digit = hex_digit(text_[at_ + index]);
                if (digit < 0) return false;
                code = code * 16 + digit;
            }
            at_ += 4;
            if (code == 0x2028 || code == 0x2029) {
                out.append(code == 0x2028 ? "\xe2\x80\xa8" : "\xe2\x80\xa9");
            } else if (code < 0x20 && code != '\b' && code != '\f' && code != '\n' && code != '\r' && code != '\t') {
                out.push_back(static_cast<char>(code));
            } else {
                return false;
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

bool is_decimal_of(const std::string& text, std::int64_t value) {
    char written[24];
    const auto end = std::to_chars(written, written + sizeof written, value).ptr;
    return text == std::string_view(written, static_cast<std::size_t>(end - written));
}

// The properties read: while they match a stored entry's, one by one, none is copied, and when
// all match the entry shares the stored map; from the first that differs the entry gets a map of
// its own, which takes the matching ones before it.
class PropertiesRead {
public:
    PropertiesRead(DataEntry& entry, const Properties* stored) : entry_(entry), stored_(stored) {
        if (stored_ != nullptr) next_ = stored_->begin();
    }

    // Names in strictly rising order: a repeated or unordered name would be written otherwise.
    bool add(std::string& property, std::string& value) {
        if (stored_ != nullptr) {
            if (next_ != stored_->begin() && !(std::prev(next_)->first < property)) return false;
            if (next_ != stored_->end() && next_->first == property && next_->second == value) {
                ++next_;
                // The buffers are read into again: a longer text would free them as they are.
                tamrelsafe::wipe(property);
                tamrelsafe::wipe(value);
                return true;
            }
            own();
        }
        if (!entry_.properties.empty() && !(entry_.properties.rbegin()->first < property)) return false;
        auto placed = entry_.properties.emplace_hint(entry_.properties.end(), std::move(property), std::string());
        tamrelsafe::WipedString::move_assign(placed->second, value);
        return true;
    }

    void finish() {
        if (stored_ != nullptr && next_ == stored_->end()) {
            entry_.properties = *stored_;
        } else if (stored_ != nullptr) {
            own();
        }
    }

private:
    void own() {
        entry_.properties.insert(stored_->begin(), next_);
        stored_ = nullptr;
    }

    DataEntry& entry_;
    const Properties* stored_;
    Properties::const_iterator next_;
};

bool read_entry(WrittenForm& form, DataEntry& entry, const StoredProperties* stored = nullptr) {
    std::string edited;
    if (!form.literal(R"({"edited": )") || !form.string(edited) || !form.literal(R"(, "name": )") ||
        !form.string(entry.name) || !form.literal(R"(, "properties": {)")) {
        return false;
    }
    // Read as the general reader reads it, and written back the same.
    entry.edited = tamrelsafe::time_point_from_decimal_us(edited);
    if (!is_decimal_of(edited, tamrelsafe::time_from_time_point(entry.edited))) return false;
    if (form.literal("}}")) return true;
    PropertiesRead read(entry, stored != nullptr && *stored ? (*stored)(entry.name) : nullptr);
    std::string property;
    std::string value;
    const tamrelsafe::ScopedWipe wipe_pair(property, value);
    do {
        if (!form.string(property) || !form.literal(": ") || !form.string(value) || !read.add(property, value)) {
            return false;
        }
    } while (form.literal(", "));
    read.finish();
    return form.literal("}}");
}

bool read_action(WrittenForm& form, Action& action) {
    constexpr std::string_view kQuotedActions[] = {R"("ADD")", R"("REMOVE")", R"("UPDATE")"};
    for (const Action named : {Action::add, Action::remove, Action::update}) {
        if (form.literal(kQuotedActions[static_cast<int>(named)])) {
            action = named;
            return true;
        }
    }
    return false;
}

bool read_line(WrittenForm& form, LogLine& line, std::size_t& change_bytes, const StoredProperties* stored) {
    LineContent& content = line.edit_content();
    if (!form.literal(R"({"action": )") || !read_action(form, content.action) || !form.literal(R"(, "created": )") ||
        !form.string(content.created) || content.created.empty() || !form.literal(R"(, "entry": )") ||
        !read_entry(form, content.entry, stored) || !form.literal(R"(, "entry_name": )") || !form.string(content.entry_name)) {
        return false;
    }
    change_bytes = form.position();
    std::string t;
    std::string time;
    if (!form.literal(R"(, "id": )") || !form.string(line.id) || !form.literal(R"(, "parent_id": )") ||
        !form.string(line.parent_id) || !form.literal(R"(, "t": )") || !form.string(t) ||
        !form.literal(R"(, "time": )") || !form.string(time) || !form.literal("}")) {
        return false;
    }
    // Read from "time" as the general reader does; both must be what the writer makes of it.
    const std::optional<TimeValue> read_time = tamrelsafe::time_from_text(time);
    if (!read_time || time != tamrelsafe::time_to_text(*read_time)) return false;
    line.time = *read_time;
    return is_decimal_of(t, line.time);
}

}  // namespace

// The change text is read only as far as the hash needs it: the action, then past the creation
// and edit times to the rest (the entry's name and properties and the entry name), which is hashed
// as it is written. Equal changes are written alike, so they hash alike.
std::optional<std::size_t> hash_of_written_change(std::string_view text) {
    WrittenForm form(text);
    Action action = Action::add;
    if (!form.literal(R"({"action": )") || !read_action(form, action) || !form.literal(R"(, "created": )") ||
        !form.skip_string() || !form.literal(R"(, "entry": {"edited": )") || !form.skip_string()) {
        return std::nullopt;
    }
    const std::size_t rest = std::hash<std::string_view>()(text.substr(form.position()));
    const std::size_t value = rest ^ (static_cast<std::size_t>(action) + 0x9e3779b97f4a7c15ULL + (rest << 6) + (rest >> 2));
    return value == 0 ? 1 : value;  // 0 marks a hash not yet computed
}

std::size_t read_written_entry(std::string_view text, DataEntry& entry) {
    WrittenForm form(text);
    if (read_entry(form, entry)) return form.position();
    wipe(entry);
    entry = DataEntry();
    return 0;
}

std::size_t read_written_line(std::string_view text, LogLine& line, const std::shared_ptr<SharedText>* shared,
                              const StoredProperties* stored) {
    WrittenForm form(text);
    std::size_t change_bytes = 0;
    if (read_line(form, line, change_bytes, stored)) {
        // Ids written without escapes let the writer find them in the kept text by their length.
        const bool plain_ids = tamrel_json::quoted_size(line.id) == line.id.size() + 2 &&
                               tamrel_json::quoted_size(line.parent_id) == line.parent_id.size() + 2;
        const std::size_t kept_bytes = plain_ids ? form.position() : change_bytes;
        const std::string_view whole = shared != nullptr ? (*shared)->text() : std::string_view();
        if (!whole.empty() && text.data() >= whole.data() && text.data() + kept_bytes <= whole.data() + whole.size()) {
            line.kept_text = SharedText::keep(*shared, static_cast<std::size_t>(text.data() - whole.data()), kept_bytes,
                                              change_bytes, line.time);
        } else {
            line.kept_text = keep_text(text.substr(0, kept_bytes), change_bytes, line.time);
        }
        return form.position();
    }
    wipe(line);
    line = LogLine();
    return 0;
}

}  // namespace tamrel_data
