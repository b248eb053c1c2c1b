#include "import/parsers/csv.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <sodium.h>

#include "import/parsers/text.hpp"

namespace tamrel_import::parsers::csv {

namespace {

// What ended a field.
enum class FieldEnd { comma, line_end, text_end };

class Reader {
public:
    Reader(std::string_view text, std::uint64_t record_limit, std::vector<Record>& records, std::string& error,
           bool& too_many)
        : text_(text), limit_(record_limit), records_(records), error_(error), too_many_(too_many) {
        record_.reserve(kFirstRecordFields);
    }

    ~Reader() { wipe_record(); }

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
        for (;;) {
            reserve_one_more(record_);
            std::string& field = record_.emplace_back();
            FieldEnd end;
            const bool read = position_ < text_.size() && text_[position_] == '"' ? read_quoted(field, end)
                                                                                  : read_unquoted(field, end);
            if (!read) return false;
            if (record_.size() > kMaxFields) return fail("too many fields");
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

    bool read_unquoted(std::string& field, FieldEnd& end) {
        const std::size_t start = position_;
        std::size_t at = start;
        while (at < text_.size()) {
            const char byte = text_[at];
            if (byte == ',' || ((byte == '\n' || byte == '\r') && ends_line_at(at))) break;
            ++at;
        }
        field.assign(text_.data() + start, at - start);
        position_ = at;
        end = take_field_end();
        return true;
    }

    bool read_quoted(std::string& field, FieldEnd& end) {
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
        field.reserve(close - content);
        for (std::size_t at = content; at < close;) {
            const char* quote = static_cast<const char*>(std::memchr(text_.data() + at, '"', close - at));
            const std::size_t stop = quote == nullptr ? close : static_cast<std::size_t>(quote - text_.data()) + 1;
            field.append(text_.data() + at, stop - at);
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
        if (record_.size() == 1 && record_.front().empty()) {
            record_.clear();
            return true;
        }
        if (records_.size() >= limit_) {
            too_many_ = true;
            return fail("too many records");
        }
        const std::size_t next_fields = records_.empty() ? record_.size() : records_.front().size();
        records_.push_back(std::move(record_));
        record_ = Record();
        record_.reserve(std::max<std::size_t>(next_fields, 1));
        return true;
    }

    // Wipes the record under way and names the current line.
    bool fail(std::string_view message) {
        wipe_record();
        error_ = "line " + std::to_string(line_) + ": ";
        error_.append(message);
        return false;
    }

    void wipe_record() {
        for (std::string& field : record_) {
            field.resize(field.capacity());
            sodium_memzero(field.data(), field.size());
        }
        record_.clear();
    }

    std::string_view text_;
    std::uint64_t limit_;
    std::vector<Record>& records_;
    std::string& error_;
    bool& too_many_;
    Record record_;
    std::size_t position_ = 0;
    std::size_t line_ = 1;
};

}  // namespace

bool parse(std::string_view text, std::uint64_t record_limit, std::vector<Record>& records, std::string& error,
           bool& too_many) {
    return Reader(text, record_limit, records, error, too_many).read();
}

}  // namespace tamrel_import::parsers::csv
