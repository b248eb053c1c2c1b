#pragma once

// The JSON codec of every record, state file and service body.
//
// Its text form is byte-exact and feeds content digests and copy ids that other devices compare:
// no line breaks, ": " after a key and ", " between members and elements, members in ascending
// bytewise key order, "[]" and "{}" when empty, strings escaped with \" \\ \b \f \n \r \t, every
// other byte below 0x20 as \u00xx (lower-case hex), U+2028 and U+2029 as \u2028 and \u2029, and
// every other byte unchanged (invalid UTF-8 passes through). Integers are written with %d, other
// numbers with %.17g, non-finite numbers as null.
//
// Parsing follows the same rules the writer's text came from: standard grammar without comments,
// a later duplicate key replaces an earlier one, integers of at most nine characters (sign
// included) without fraction or exponent read as int, every other number as double; a value
// nested deeper than kMaxParseDepth is refused. Bytes inside strings are taken as they are.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wiped_string.hpp"

namespace tamrel_json {

// A value nested deeper than this (the top value is at depth 0) is refused by parse.
inline constexpr int kMaxParseDepth = 200;

class Json;

// For readers of large documents: the elements of an array, or the members of an object, that
// is the value of a member of the top object are handed over one at a time as soon as each is
// read, so that the whole tree is never held at once. A streamed value stays in the tree empty,
// so a later member of the same name still replaces it (the reader then starts anew).
//
// A large string member of the top object (Kind::string) is offered to read alone, from its
// opening quote; when read takes it (answers its length, through the closing quote) it stays in
// the tree as an empty string, so that nothing copies it.
struct StreamedMembers {
    enum class Kind { none, array, object, string };
    // Called as each member of the top object starts: which kind of value to stream for it.
    std::function<Kind(std::string_view member)> starts;
    // An element (key empty) or member of the streamed value. What take leaves in key and value
    // is wiped afterwards.
    std::function<void(std::string& key, Json& value)> take;
    // Optional: offered the rest of the text from the first byte of each such element or member
    // value (key as for take) before the parser reads it; reads the value itself and answers its
    // length, or answers 0 to leave it to the parser and take.
    std::function<std::size_t(std::string& key, std::string_view rest)> read;
};

class Json {
public:
    enum class Type { null, number, boolean, string, array, object };
    using array = std::vector<Json>;
    using object = std::map<std::string, Json, std::less<>>;

    Json() noexcept;
    Json(std::nullptr_t) noexcept;
    Json(double value) noexcept;
    Json(int value) noexcept;
    Json(bool value) noexcept;
    Json(std::string value);
    Json(std::string_view value);
    Json(const char* value);
    Json(array values);
    Json(object members);
    Json(void*) = delete;  // a pointer would silently become a bool

    Json(const Json& other);
    Json(Json&& other) noexcept;
    Json& operator=(const Json& other);
    Json& operator=(Json&& other) noexcept;
    ~Json();

    // The parsed value; null with a message in error on failure (error is emptied on success).
    [[nodiscard]] static Json parse(std::string_view text, std::string& error);
    // The same with some members' values streamed (the grammar, limits and errors are the same).
    [[nodiscard]] static Json parse(std::string_view text, std::string& error, const StreamedMembers& streamed);

    // The text form; the second form appends to out.
    [[nodiscard]] std::string dump() const;
    void dump(std::string& out) const;

    [[nodiscard]] Type type() const noexcept;
    [[nodiscard]] bool is_null() const noexcept { return type() == Type::null; }
    [[nodiscard]] bool is_number() const noexcept { return type() == Type::number; }
    [[nodiscard]] bool is_bool() const noexcept { return type() == Type::boolean; }
    [[nodiscard]] bool is_string() const noexcept { return type() == Type::string; }
    [[nodiscard]] bool is_array() const noexcept { return type() == Type::array; }
    [[nodiscard]] bool is_object() const noexcept { return type() == Type::object; }

    // Values of another type read as 0, false, "", [] or {}.
    [[nodiscard]] double number_value() const noexcept;
    [[nodiscard]] int int_value() const noexcept;  // saturated; NaN reads as 0
    // A whole number within [low, high]; nothing for another type, a fraction or a number outside
    // the range. Readers of files, records and messages take every integer through this.
    [[nodiscard]] std::optional<std::int64_t> integer_in(std::int64_t low, std::int64_t high) const noexcept;
    [[nodiscard]] bool bool_value() const noexcept;
    [[nodiscard]] const std::string& string_value() const noexcept;
    [[nodiscard]] const array& array_items() const noexcept;
    [[nodiscard]] const object& object_items() const noexcept;

    // An element or member; a null value when absent or when this is not an array or object.
    [[nodiscard]] const Json& operator[](std::size_t index) const noexcept;
    [[nodiscard]] const Json& operator[](std::string_view key) const noexcept;

    // Moves the content out for readers that consume a parsed tree; this value keeps its type,
    // empty. Another type gives an empty result. Nothing of a taken string stays behind.
    [[nodiscard]] std::string take_string() noexcept;
    [[nodiscard]] array take_array() noexcept;
    [[nodiscard]] object take_object() noexcept;

    // Overwrites every string value and member name with zeros, releases them and leaves null.
    void wipe() noexcept;

    // Same type and value; an int and a double are equal when their numbers are.
    [[nodiscard]] bool operator==(const Json& other) const noexcept;

private:
    friend class Parser;
    enum class Kind : unsigned char { null, integer, real, boolean, string, array, object };

    void release() noexcept;
    [[nodiscard]] std::size_t dumped_size() const;
    void write(std::string& out) const;

    Kind kind_ = Kind::null;
    union {
        int integer;
        double real;
        bool boolean;
        std::string* string;
        array* items;
        object* members;
    } value_{};
};

// The wipe overloads of parsed values (see wiped_string.hpp): Json::wipe, and for members taken
// out of an object, every name and value wiped and the members removed.
inline void wipe(Json& value) noexcept { value.wipe(); }
void wipe(Json::object& members) noexcept;

// Appends one string or number in the text form, for writers that build a fixed object shape
// directly (the output equals dump of the same value).
void append_quoted(std::string& out, std::string_view text);
// The number of bytes append_quoted writes for the text (writers reserve their output with it,
// so a text holding secrets is never regrown, which would leave copies in released memory).
[[nodiscard]] std::size_t quoted_size(std::string_view text);
void append_number(std::string& out, int value);
void append_number(std::string& out, double value);

}  // namespace tamrel_json
