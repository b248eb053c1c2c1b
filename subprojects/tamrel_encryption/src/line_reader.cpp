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

    // A quoted string without escapes, as the bytes between its quotes (a view into the text).
    bool plain_string(std::string_view& value) {
        if (!literal("\"")) return false;
        const std::size_t start = at_;
        for (; at_ < text_.size(); ++at_) {
            if (text_[at_] == '\\') return false;
            if (text_[at_] == '"') {
                value = text_.substr(start, at_ - start);
                ++at_;
                return true;
            }
        }
        return false;
    }

    // A quoted string, passed over.
    bool skip_string() {
        if (!literal("\"")) return false;
        at_ += raw_length();
        return literal("\"");
    }

    [[nodiscard]] bool at_end() const { return at_ == text_.size(); }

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

bool read_entry(WrittenForm& form, DataEntry& entry) {
    std::string edited;
    if (!form.literal(R"({"edited": )") || !form.string(edited) || !form.literal(R"(, "name": )") ||
        !form.string(entry.name) || !form.literal(R"(, "properties": {)")) {
        return false;
    }
    // Read as the general reader reads it, and written back the same.
    entry.edited = tamrelsafe::time_point_from_decimal_us(edited);
    if (!is_decimal_of(edited, tamrelsafe::time_from_time_point(entry.edited))) return false;
    if (form.literal("}}")) return true;
    do {
        std::string property;
        std::string value;
        const tamrelsafe::ScopedWipe wipe_pair(property, value);
        if (!form.string(property) || !form.literal(": ") || !form.string(value)) return false;
        // Names in strictly rising order: a repeated or unordered name would be written otherwise.
        if (!entry.properties.empty() && !(entry.properties.rbegin()->first < property)) return false;
        auto placed = entry.properties.emplace_hint(entry.properties.end(), std::move(property), std::string());
        tamrelsafe::WipedString::move_assign(placed->second, value);
    } while (form.literal(", "));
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

bool read_line(WrittenForm& form, LogLine& line, std::size_t& change_bytes) {
    LineContent& content = line.edit_content();
    if (!form.literal(R"({"action": )") || !read_action(form, content.action) || !form.literal(R"(, "created": )") ||
        !form.string(content.created) || content.created.empty() || !form.literal(R"(, "entry": )") ||
        !read_entry(form, content.entry) || !form.literal(R"(, "entry_name": )") || !form.string(content.entry_name)) {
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

// The hash of a change mixes the hashes of its texts in the order in which they are written.
class ChangeHash {
public:
    explicit ChangeHash(Action action) : value_(static_cast<std::size_t>(action)) {}

    void add(std::string_view part) { value_ ^= hash_(part) + 0x9e3779b97f4a7c15ULL + (value_ << 6) + (value_ >> 2); }

    // Never 0, which marks a hash not yet computed.
    [[nodiscard]] std::size_t value() const { return value_ == 0 ? 1 : value_; }

private:
    std::hash<std::string_view> hash_;
    std::size_t value_;
};

}  // namespace

std::size_t hash_of_change(const LineContent& content) {
    ChangeHash hash(content.action);
    hash.add(content.entry.name);
    for (const auto& [property, value] : content.entry.properties) {
        hash.add(property);
        hash.add(value);
    }
    hash.add(content.entry_name);
    return hash.value();
}

// The change text is read only as far as the hash needs it: the value of a string without
// escapes is the bytes between its quotes.
std::optional<std::size_t> hash_of_written_change(std::string_view text) {
    WrittenForm form(text);
    Action action = Action::add;
    std::string_view part;
    if (!form.literal(R"({"action": )") || !read_action(form, action) || !form.literal(R"(, "created": )") ||
        !form.skip_string() || !form.literal(R"(, "entry": {"edited": )") || !form.skip_string() ||
        !form.literal(R"(, "name": )") || !form.plain_string(part) || !form.literal(R"(, "properties": {)")) {
        return std::nullopt;
    }
    ChangeHash hash(action);
    hash.add(part);
    if (!form.literal("}")) {
        do {
            if (!form.plain_string(part)) return std::nullopt;
            hash.add(part);
            if (!form.literal(": ") || !form.plain_string(part)) return std::nullopt;
            hash.add(part);
        } while (form.literal(", "));
        if (!form.literal("}")) return std::nullopt;
    }
    if (!form.literal(R"(}, "entry_name": )") || !form.plain_string(part) || !form.at_end()) return std::nullopt;
    hash.add(part);
    return hash.value();
}

std::size_t read_written_entry(std::string_view text, DataEntry& entry) {
    WrittenForm form(text);
    if (read_entry(form, entry)) return form.position();
    wipe(entry);
    entry = DataEntry();
    return 0;
}

std::size_t read_written_line(std::string_view text, LogLine& line) {
    WrittenForm form(text);
    std::size_t change_bytes = 0;
    if (read_line(form, line, change_bytes)) {
        // Ids written without escapes let the writer find them in the kept text by their length.
        const bool plain_ids = tamrel_json::quoted_size(line.id) == line.id.size() + 2 &&
                               tamrel_json::quoted_size(line.parent_id) == line.parent_id.size() + 2;
        line.kept_text = keep_text(text.substr(0, plain_ids ? form.position() : change_bytes), change_bytes, line.time);
        return form.position();
    }
    wipe(line);
    line = LogLine();
    return 0;
}

}  // namespace tamrel_data
