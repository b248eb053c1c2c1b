#include "import/parsers/csv.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <sodium.h>

#include "import/parsers/text.hpp"

namespace tamrel_import::parsers::csv {

Record Records::operator[](std::size_t index) const {
    const std::uint32_t first = index == 0 ? 0 : record_ends_[index - 1];
    const std::uint32_t start = first == 0 ? 0 : field_ends_[first - 1];
    return Record(bytes_.data(), field_ends_.data() + first, record_ends_[index] - first, start);
}

void Records::clear() {
    wipe_bytes(bytes_);
    bytes_.clear();
    field_ends_.clear();
    record_ends_.clear();
}

namespace {

// What ended a field.
enum class FieldEnd { comma, line_end, text_end };

}  // namespace

class Reader {
public:
    Reader(std::string_view text, std::uint64_t record_limit, Records& records, std::string& error, bool& too_many)
        : text_(text),
          limit_(record_limit),
          bytes_(records.bytes_),
          field_ends_(records.field_ends_),
          record_ends_(records.record_ends_),
          error_(error),
          too_many_(too_many) {
        // Offsets are 32 bits wide; a text adds at most its own size in bytes and one field more
        // than its size.
        constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
        if (text.size() >= kMax - std::max(bytes_.size(), field_ends_.size())) {
            throw std::length_error("CSV text too large");
        }
        // The fields never hold more bytes than the text: one buffer, filled in place.
        reserve_wiped(bytes_, text.size());
    }

    bool read() {
        too_many_ = false;
        while (position_ < text_.size()) {
            if (!read_record()) return false;
        }
        return true;
    }

private:
    // Reads fields up to the end of one record and stores it.
    bool read_record() {
        record_bytes_ = bytes_.size();
        record_fields_ = field_ends_.size();
        for (;;) {
            FieldEnd end = FieldEnd::text_end;
            const bool read =
                position_ < text_.size() && text_[position_] == '"' ? read_quoted(end) : read_unquoted(end);
            if (!read) return false;
            field_ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
            if (field_ends_.size() - record_fields_ > kMaxFields) return fail("too many fields");
            if (end == FieldEnd::comma) continue;
            if (!end_record()) return false;
            if (end == FieldEnd::line_end) ++line_;
            return true;
        }
    }

    // A CR ends a field only when an LF or the end of the text follows it.
    bool ends_line_at(std::size_t at) const {
        const char byte = text_[at];
        return byte == '\n' || (byte == '\r' && (at + 1 == text_.size() || text_[at + 1] == '\n'));
    }

    // Moves past the byte at the position that ended a field and tells what it was.
    FieldEnd take_field_end() {
        if (position_ == text_.size()) return FieldEnd::text_end;
        const char byte = text_[position_];
        if (byte == ',') {
            ++position_;
            return FieldEnd::comma;
        }
        position_ += byte == '\r' && position_ + 1 < text_.size() ? 2 : 1;
        return FieldEnd::line_end;
    }

    bool read_unquoted(FieldEnd& end) {
        const std::size_t start = position_;
        std::size_t at = start;
        while (at < text_.size()) {
            const char byte = text_[at];
            if (byte == ',' || ((byte == '\n' || byte == '\r') && ends_line_at(at))) break;
            ++at;
        }
        bytes_.append(text_.data() + start, at - start);
        position_ = at;
        end = take_field_end();
        return true;
    }

    bool read_quoted(FieldEnd& end) {
        const std::size_t content = position_ + 1;
        std::size_t close = content;
        for (;;) {
            const void* quote =
                close < text_.size() ? std::memchr(text_.data() + close, '"', text_.size() - close) : nullptr;
            if (quote == nullptr) return fail("a quoted field is not closed");
            close = static_cast<std::size_t>(static_cast<const char*>(quote) - text_.data());
            if (close + 1 < text_.size() && text_[close + 1] == '"') {
                close += 2;
                continue;
            }
            break;
        }
        // The content, with each doubled quote taken as one.
        for (std::size_t at = content; at < close;) {
            const char* quote = static_cast<const char*>(std::memchr(text_.data() + at, '"', close - at));
            const std::size_t stop = quote == nullptr ? close : static_cast<std::size_t>(quote - text_.data()) + 1;
            bytes_.append(text_.data() + at, stop - at);
            at = quote == nullptr ? close : stop + 1;
        }
        line_ += static_cast<std::size_t>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(content),
                                                     text_.begin() + static_cast<std::ptrdiff_t>(close), '\n'));
        position_ = close + 1;
        if (position_ < text_.size() && text_[position_] != ',' && !ends_line_at(position_)) {
            return fail("text after a closing quote");
        }
        end = take_field_end();
        return true;
    }

    // Drops a blank record, else stores it unless the list is full.
    bool end_record() {
        if (field_ends_.size() - record_fields_ == 1 && bytes_.size() == record_bytes_) {
            field_ends_.pop_back();
            return true;
        }
        if (record_ends_.size() >= limit_) {
            too_many_ = true;
            return fail("too many records");
        }
        record_ends_.push_back(static_cast<std::uint32_t>(field_ends_.size()));
        return true;
    }

    // Wipes the record under way and names the current line.
    bool fail(std::string_view message) {
        sodium_memzero(bytes_.data() + record_bytes_, bytes_.size() - record_bytes_);
        bytes_.resize(record_bytes_);
        field_ends_.resize(record_fields_);
        error_ = "line " + std::to_string(line_) + ": ";
        error_.append(message);
        return false;
    }

    std::string_view text_;
    std::uint64_t limit_;
    std::string& bytes_;
    std::vector<std::uint32_t>& field_ends_;
    std::vector<std::uint32_t>& record_ends_;
    std::string& error_;
    bool& too_many_;
    std::size_t record_bytes_ = 0;   // where the record under way begins in bytes_
    std::size_t record_fields_ = 0;  // and in field_ends_
    std::size_t position_ = 0;
    std::size_t line_ = 1;
};

bool parse(std::string_view text, std::uint64_t record_limit, Records& records, std::string& error, bool& too_many) {
    return Reader(text, record_limit, records, error, too_many).read();
}

}  // namespace tamrel_import::parsers::csv
