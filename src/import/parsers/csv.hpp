// The import's strict reader of comma-separated text.
//
// Fields are separated by commas and records by LF, CR LF or a CR that ends the text. A field
// that starts with a double quote is quoted: it runs to the next lone double quote, a doubled
// one inside stands for one, and commas and line ends inside are content. Blank records (one
// empty field) are dropped. The reader works on bytes, decodes nothing and stops at the first
// fault with "line N: message", N counting the line feeds read so far.
//
// The records read are kept compactly: the bytes of every field one after another in a single
// buffer, and where each field and each record ends. Fields hold passwords: the buffer is wiped
// when the records are cleared or released, and the bytes of a record under way at a failure
// are wiped at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel_import::parsers::csv {

inline constexpr std::size_t kMaxFields = 256;

// One record: a view of its fields, valid while the records it belongs to are unchanged.
class Record {
public:
    Record() = default;
    [[nodiscard]] std::size_t size() const { return count_; }
    [[nodiscard]] bool empty() const { return count_ == 0; }
    [[nodiscard]] std::string_view operator[](std::size_t index) const {
        const std::uint32_t begin = index == 0 ? start_ : ends_[index - 1];
        return {bytes_ + begin, ends_[index] - begin};
    }
    [[nodiscard]] std::string_view front() const { return (*this)[0]; }

private:
    friend class Records;
    Record(const char* bytes, const std::uint32_t* ends, std::size_t count, std::uint32_t start)
        : bytes_(bytes), ends_(ends), count_(count), start_(start) {}

    const char* bytes_ = nullptr;
    const std::uint32_t* ends_ = nullptr;  // the end of each field in bytes_
    std::size_t count_ = 0;
    std::uint32_t start_ = 0;  // where the first field begins
};

// The records of a text, wiped when cleared or released.
class Records {
public:
    Records() = default;
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    ~Records() { clear(); }

    [[nodiscard]] std::size_t size() const { return record_ends_.size(); }
    [[nodiscard]] bool empty() const { return record_ends_.empty(); }
    [[nodiscard]] Record operator[](std::size_t index) const;
    [[nodiscard]] Record front() const { return (*this)[0]; }
    [[nodiscard]] Record back() const { return (*this)[size() - 1]; }
    // Wipes every field and empties the list.
    void clear();

private:
    friend class Reader;

    std::string bytes_;                       // every field's bytes, in order
    std::vector<std::uint32_t> field_ends_;   // the end of each field in bytes_
    std::vector<std::uint32_t> record_ends_;  // one past each record's last field in field_ends_
};

// Reads the text and appends its records to `records`. Returns true when the whole text was
// read. On the first fault returns false and sets `error` to "line N: " and one of
// "a quoted field is not closed", "text after a closing quote", "too many fields" or
// "too many records"; records stored before it stay in the list. `too_many` is cleared at the
// start and set only when a complete record finds the list holding `record_limit` records.
// Throws std::length_error when the records would pass 4 GiB (export files are far smaller).
[[nodiscard]] bool parse(std::string_view text, std::uint64_t record_limit, Records& records, std::string& error,
                         bool& too_many);

}  // namespace tamrel_import::parsers::csv
