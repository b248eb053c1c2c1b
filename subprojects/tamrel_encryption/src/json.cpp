/*
 * Holds a JSON value, writes it as text and parses text back, clearing secret text from memory on
 * the way. A Json keeps its kind in kind_ and its payload in a union: numbers and booleans sit
 * inline, while strings, arrays and objects live on the heap behind a pointer that each Json owns
 * alone. The writer first measures the exact output length with dumped_size, reserves it, then
 * writes into that one buffer. The parser reads recursively; when given a StreamedMembers, chosen
 * members of the top object are passed to its read or take hooks as they are read, instead of
 * being kept in the result.
 */
#include "json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <system_error>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tamrel_json {

namespace {

// Shared empty values returned by reference when an accessor is asked for a kind the value does
// not have, so callers always get a valid reference and nothing is allocated.
const std::string kEmptyString;
const Json::array kEmptyArray;
const Json::object kEmptyObject;
const Json kNull;

// Bytes that end a plain run inside a string: the quote, the backslash and the control bytes.
// In the writer the same bytes plus 0xE2 (the lead byte of U+2028 and U+2029) need a look.
enum class StringScan { parse, write };

// Runs at compile time: bytes 0x00 to 0x1F, the quote and the backslash are marked in both tables,
// and 0xE2 only in the writer's.
constexpr std::array<bool, 256> special_string_bytes(StringScan scan) {
    std::array<bool, 256> table{};
    for (int byte = 0; byte < 0x20; ++byte) table[byte] = true;
    table['"'] = true;
    table['\\'] = true;
    if (scan == StringScan::write) table[0xE2] = true;
    return table;
}
constexpr std::array<bool, 256> kParserStops = special_string_bytes(StringScan::parse);
constexpr std::array<bool, 256> kWriterStops = special_string_bytes(StringScan::write);

// The position of the first byte at or after `from` that the writer must look at, or size.
// Sixteen bytes at a time where the processor allows: most texts hold none of them.
std::size_t next_writer_stop(const unsigned char* bytes, std::size_t from, std::size_t size) {
#if defined(__SSE2__)
    // With SSE2, sixteen bytes are tested per step; the scalar loop after it handles any tail
    // shorter than sixteen bytes.
    const __m128i highest_control = _mm_set1_epi8(0x1F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i separator_lead = _mm_set1_epi8(static_cast<char>(0xE2));
    // Written as size - from so that nothing can overflow; the loop runs only while at least
    // sixteen bytes remain.
    while (size - from >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + from));
        // The unsigned minimum of a byte and 0x1F equals the byte only when the byte is at most
        // 0x1F. For example, 0x0A gives 0x0A, which matches, while 0x41 gives 0x1F, which does
        // not.
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, highest_control), block);
        const __m128i stops =
            _mm_or_si128(_mm_or_si128(control, _mm_cmpeq_epi8(block, quote)),
                         _mm_or_si128(_mm_cmpeq_epi8(block, backslash), _mm_cmpeq_epi8(block, separator_lead)));
        // The mask has one bit per byte in memory order, so the lowest set bit, found by ctz, is
        // the first stop byte in the block.
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
        if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(mask));
        from += 16;
    }
#endif
    while (from < size && !kWriterStops[bytes[from]]) ++from;
    return from;
}

// Integer literals of at most this many characters, sign included, read as int.
constexpr std::size_t kMaxIntLiteralChars = std::numeric_limits<int>::digits10;
// Seventeen significant digits are enough for any double to read back as the same value.
constexpr int kDoublePrecision = 17;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value

Json::Json() noexcept = default;
Json::Json(std::nullptr_t) noexcept {}
Json::Json(double value) noexcept : kind_(Kind::real) { value_.real = value; }
Json::Json(int value) noexcept : kind_(Kind::integer) { value_.integer = value; }
Json::Json(bool value) noexcept : kind_(Kind::boolean) { value_.boolean = value; }
// The string is copied or moved into a heap block that this Json owns; release frees it.
Json::Json(std::string value) : kind_(Kind::string) { value_.string = new std::string(std::move(value)); }
Json::Json(std::string_view value) : kind_(Kind::string) { value_.string = new std::string(value); }
Json::Json(const char* value) : Json(std::string_view(value)) {}
Json::Json(array values) : kind_(Kind::array) { value_.items = new array(std::move(values)); }
Json::Json(object members) : kind_(Kind::object) { value_.members = new object(std::move(members)); }

// Strings, arrays and objects are deep-copied, so the two values share no storage; scalars copy
// the union as it is.
Json::Json(const Json& other) : kind_(other.kind_) {
    switch (other.kind_) {
        case Kind::string:
            value_.string = new std::string(*other.value_.string);
            break;
        case Kind::array:
            value_.items = new array(*other.value_.items);
            break;
        case Kind::object:
            value_.members = new object(*other.value_.members);
            break;
        default:
            value_ = other.value_;
            break;
    }
}

// The source is marked null, so its destructor and release free nothing that now belongs to this
// value.
Json::Json(Json&& other) noexcept : kind_(other.kind_), value_(other.value_) { other.kind_ = Kind::null; }

// The copy is built first, so if an allocation throws, *this keeps its old value.
Json& Json::operator=(const Json& other) {
    if (this != &other) {
        Json copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The self-check matters: without it, release would free the payload before it is taken back.
Json& Json::operator=(Json&& other) noexcept {
    if (this != &other) {
        release();
        kind_ = other.kind_;
        value_ = other.value_;
        other.kind_ = Kind::null;
    }
    return *this;
}

Json::~Json() { release(); }

// Resetting kind_ to null makes a second call harmless, which wipe relies on, since the destructor
// releases again later.
void Json::release() noexcept {
    switch (kind_) {
        case Kind::string:
            delete value_.string;
            break;
        case Kind::array:
            delete value_.items;
            break;
        case Kind::object:
            delete value_.members;
            break;
        default:
            break;
    }
    kind_ = Kind::null;
}

// Integers and reals both report number, so callers cannot tell them apart through type.
Json::Type Json::type() const noexcept {
    switch (kind_) {
        case Kind::integer:
        case Kind::real:
            return Type::number;
        case Kind::boolean:
            return Type::boolean;
        case Kind::string:
            return Type::string;
        case Kind::array:
            return Type::array;
        case Kind::object:
            return Type::object;
        default:
            return Type::null;
    }
}

double Json::number_value() const noexcept {
    if (kind_ == Kind::integer) return value_.integer;
    if (kind_ == Kind::real) return value_.real;
    return 0;
}

// A real is cut toward zero and clamped: 3.9 gives 3, -3.9 gives -3, 1e12 gives the largest int,
// and NaN gives 0. Any non-number also gives 0.
int Json::int_value() const noexcept {
    if (kind_ == Kind::integer) return value_.integer;
    if (kind_ != Kind::real || std::isnan(value_.real)) return 0;
    if (value_.real <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    if (value_.real >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(value_.real);
}

// Accepts a whole number in [low, high], both ends included. 2.0 gives 2, while 2.5, 1e19, NaN and
// non-numbers give nullopt.
std::optional<std::int64_t> Json::integer_in(std::int64_t low, std::int64_t high) const noexcept {
    std::int64_t whole = 0;
    if (kind_ == Kind::integer) {
        whole = value_.integer;
    } else if (kind_ == Kind::real) {
        // [-2^63, 2^63) converts without overflow; NaN fails both comparisons.
        constexpr double kLimit = 9223372036854775808.0;
        const double real = value_.real;
        // The negated range test also rejects NaN; the trunc test rejects any fractional part.
        if (!(real >= -kLimit && real < kLimit) || std::trunc(real) != real) return std::nullopt;
        whole = static_cast<std::int64_t>(real);
    } else {
        return std::nullopt;
    }
    if (whole < low || whole > high) return std::nullopt;
    return whole;
}

// A non-boolean reads as false, just as the accessors below return empty shared values for a
// mismatched kind.
bool Json::bool_value() const noexcept { return kind_ == Kind::boolean && value_.boolean; }

const std::string& Json::string_value() const noexcept { return kind_ == Kind::string ? *value_.string : kEmptyString; }

const Json::array& Json::array_items() const noexcept { return kind_ == Kind::array ? *value_.items : kEmptyArray; }

const Json::object& Json::object_items() const noexcept {
    return kind_ == Kind::object ? *value_.members : kEmptyObject;
}

// An index past the end, or any non-array, gives the shared null and never throws.
const Json& Json::operator[](std::size_t index) const noexcept {
    if (kind_ != Kind::array || index >= value_.items->size()) return kNull;
    return (*value_.items)[index];
}

// A missing key, or any non-object, gives the shared null.
const Json& Json::operator[](std::string_view key) const noexcept {
    if (kind_ != Kind::object) return kNull;
    const auto found = value_.members->find(key);
    return found == value_.members->end() ? kNull : found->second;
}

// The value stays a string, now empty; a non-string gives an empty text.
std::string Json::take_string() noexcept {
    if (kind_ != Kind::string) return {};
    std::string taken = std::move(*value_.string);
    tamrelsafe::wipe(*value_.string);  // a short text moves by copying: clear what stays behind
    return taken;
}

// The moved-from container stays in this value, which keeps its kind; nothing is wiped here.
Json::array Json::take_array() noexcept { return kind_ == Kind::array ? std::move(*value_.items) : array{}; }

Json::object Json::take_object() noexcept { return kind_ == Kind::object ? std::move(*value_.members) : object{}; }

// Clears every string in the tree, object keys included, before freeing it; afterwards the value
// is null.
void Json::wipe() noexcept {
    switch (kind_) {
        case Kind::string:
            tamrelsafe::wipe(*value_.string);
            break;
        case Kind::array:
            for (Json& item : *value_.items) item.wipe();
            break;
        case Kind::object:
            tamrel_json::wipe(*value_.members);
            break;
        default:
            break;
    }
    release();
}

// Extracting a node makes its key writable, which a key still inside the map is not. Each node is
// destroyed at the end of its loop pass, after both its key and its value are cleared.
void wipe(Json::object& members) noexcept {
    while (!members.empty()) {
        auto node = members.extract(members.begin());
        tamrelsafe::wipe(node.key());
        node.mapped().wipe();
    }
}

// Types are compared first, so integer 2 equals real 2.0 through number_value. NaN never equals
// anything, itself included.
bool Json::operator==(const Json& other) const noexcept {
    if (type() != other.type()) return false;
    switch (kind_) {
        case Kind::null:
            return true;
        case Kind::integer:
        case Kind::real:
            return number_value() == other.number_value();
        case Kind::boolean:
            return value_.boolean == other.value_.boolean;
        case Kind::string:
            return *value_.string == *other.value_.string;
        case Kind::array:
            return *value_.items == *other.value_.items;
        case Kind::object:
            return *value_.members == *other.value_.members;
    }
    // Not reached for any valid kind; it keeps every path returning a value.
    return false;
}

// ---------------------------------------------------------------------------------------------
// Writer

void append_quoted(std::string& out, std::string_view text) {
    // Plain runs are copied with one append each, and only stop bytes are looked at one by one.
    // For example, a"b stops at 1, appends a, then \", and finally b, giving "a\"b".
    out.push_back('"');
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t run_start = 0;
    for (std::size_t i = next_writer_stop(bytes, 0, size); i < size; i = next_writer_stop(bytes, i + 1, size)) {
        const unsigned char byte = bytes[i];
        const char* escape = nullptr;
        std::size_t consumed = 1;
        char control[8];
        switch (byte) {
            case '"':
                escape = "\\\"";
                break;
            case '\\':
                escape = "\\\\";
                break;
            case '\b':
                escape = "\\b";
                break;
            case '\f':
                escape = "\\f";
                break;
            case '\n':
                escape = "\\n";
                break;
            case '\r':
                escape = "\\r";
                break;
            case '\t':
                escape = "\\t";
                break;
            case 0xE2:
                // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so two more bytes must
                // exist before they can be checked.
                if (i + 2 < size && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
                    escape = bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
                    consumed = 3;
                }
                break;
            default:
                std::snprintf(control, sizeof control, "\\u%04x", byte);
                escape = control;
                break;
        }
        if (escape == nullptr) continue;  // a lead byte 0xE2 of anything else stays as it is
        out.append(text.data() + run_start, i - run_start);
        out.append(escape);
        // Skips the rest of a three-byte separator, so the loop's i + 1 resumes just after it.
        i += consumed - 1;
        run_start = i + 1;
    }
    out.append(text.data() + run_start, size - run_start);
    out.push_back('"');
}

// Sixteen bytes hold any int, since a 32-bit int takes at most eleven characters with its sign.
void append_number(std::string& out, int value) {
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_number(std::string& out, double value) {
    // JSON has no infinity or NaN, so these are written as null and read back as null.
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    // Same digits as printf's %.17g in the C locale.
    char buffer[40];
    // to_chars does not depend on the locale, so the decimal point is always a dot.
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, kDoublePrecision);
    out.append(buffer, result.ptr);
}

// Must match append_quoted byte for byte, since dump reserves exactly this much. For example, a,
// newline, b gives 3 + 2 quotes + 1 = 6, which is "a\nb".
std::size_t quoted_size(std::string_view text) {
    std::size_t size = text.size() + 2;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = next_writer_stop(bytes, 0, text.size()); i < text.size();
         i = next_writer_stop(bytes, i + 1, text.size())) {
        const unsigned char byte = bytes[i];
        if (byte == 0xE2) {
            // An 0xE2 that does not start a separator is copied as it is and adds nothing.
            if (i + 2 < text.size() && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
                size += 3;  // three bytes become six
                i += 2;
            }
        } else if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' ||
                   byte == '\t') {
            size += 1;
        } else {
            size += 5;  // \u00xx
        }
    }
    return size;
}

// The exact length of the text form, so that a dump writes into one buffer: no regrowth, and
// no partial copies of a secret left in released memory.
std::size_t Json::dumped_size() const {
    switch (kind_) {
        case Kind::null:
            return 4;
        // Counts the digits by formatting into a scratch buffer, the same way append_number writes
        // them.
        case Kind::integer: {
            char buffer[16];
            return static_cast<std::size_t>(std::to_chars(buffer, buffer + sizeof buffer, value_.integer).ptr - buffer);
        }
        // Formats the number once just to measure it; write formats it again.
        case Kind::real: {
            std::string number;
            append_number(number, value_.real);
            return number.size();
        }
        case Kind::boolean:
            return value_.boolean ? 4 : 5;
        case Kind::string:
            return quoted_size(*value_.string);
        case Kind::array: {
            std::size_t size = 2;
            // Each item is followed by a two-byte ", ", and the last one is taken off again. For
            // example, [1, 2] gives 2 + 3 + 3 - 2 = 6.
            for (const Json& item : *value_.items) size += item.dumped_size() + 2;
            return value_.items->empty() ? size : size - 2;
        }
        case Kind::object: {
            std::size_t size = 2;
            // Each member is the quoted key, ": ", the value and ", ". For example, {"a": 1} gives
            // 2 + (3 + 2 + 1 + 2) - 2 = 8.
            for (const auto& [key, member] : *value_.members) size += quoted_size(key) + 2 + member.dumped_size() + 2;
            return value_.members->empty() ? size : size - 2;
        }
    }
    return 0;
}

// Appends to what out already holds, reserving room for both.
void Json::dump(std::string& out) const {
    out.reserve(out.size() + dumped_size());
    write(out);
}

// Recurses over the tree, using the same separators ", " and ": " that dumped_size counts.
void Json::write(std::string& out) const {
    switch (kind_) {
        case Kind::null:
            out.append("null");
            break;
        case Kind::integer:
            append_number(out, value_.integer);
            break;
        case Kind::real:
            append_number(out, value_.real);
            break;
        case Kind::boolean:
            out.append(value_.boolean ? "true" : "false");
            break;
        case Kind::string:
            append_quoted(out, *value_.string);
            break;
        case Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const Json& item : *value_.items) {
                if (!first) out.append(", ");
                first = false;
                item.write(out);
            }
            out.push_back(']');
            break;
        }
        case Kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : *value_.members) {
                if (!first) out.append(", ");
                first = false;
                append_quoted(out, key);
                out.append(": ");
                member.write(out);
            }
            out.push_back('}');
            break;
        }
    }
}

std::string Json::dump() const {
    std::string out;
    dump(out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

// Printable bytes are shown as the character and its number; any other byte as its number only.
std::string describe_byte(char byte) {
    char buffer[16];
    const auto unsigned_byte = static_cast<unsigned char>(byte);
    if (unsigned_byte >= 0x20 && unsigned_byte <= 0x7f) {
        std::snprintf(buffer, sizeof buffer, "'%c' (%d)", byte, byte);
    } else {
        std::snprintf(buffer, sizeof buffer, "(%d)", byte);
    }
    return buffer;
}

bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

bool is_hex_digit(char byte) { return is_digit(byte) || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F'); }

// Only called after is_hex_digit has accepted the byte, so any other byte is taken to be A to F.
int hex_value(char byte) {
    if (is_digit(byte)) return byte - '0';
    if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
    return byte - 'A' + 10;
}

// A negative value means nothing is pending and writes nothing. Otherwise the value is written as
// one to four UTF-8 bytes; for example, 0xE9 becomes C3 A9.
void append_utf8(long code_point, std::string& out) {
    if (code_point < 0) return;
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>((code_point >> 6) | 0xC0));
        out.push_back(static_cast<char>((code_point & 0x3F) | 0x80));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>((code_point >> 12) | 0xE0));
        out.push_back(static_cast<char>(((code_point >> 6) & 0x3F) | 0x80));
        out.push_back(static_cast<char>((code_point & 0x3F) | 0x80));
    } else {
        out.push_back(static_cast<char>((code_point >> 18) | 0xF0));
        out.push_back(static_cast<char>(((code_point >> 12) & 0x3F) | 0x80));
        out.push_back(static_cast<char>(((code_point >> 6) & 0x3F) | 0x80));
        out.push_back(static_cast<char>((code_point & 0x3F) | 0x80));
    }
}

// strtod in the C locale, whatever locale the process has set.
double c_locale_strtod(const char* text) {
    // Made once, on first use, and then shared by every later call.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text, nullptr, c_locale);
}

}  // namespace

class Parser {
public:
    // Keeps a view of the text and a reference to the error string; both must outlive the parser,
    // which they do inside parse.
    Parser(std::string_view text, std::string& error, const StreamedMembers* streamed)
        : text_(text), error_(error), streamed_(streamed) {}

    // Accepts exactly one value followed only by white space. For example, "1 x" fails with an
    // unexpected trailing 'x'.
    Json parse_document() {
        Json result;
        // What was read of a refused text is wiped with it: it may hold secrets.
        if (!parse_value(result, 0)) {
            result.wipe();
            return {};
        }
        skip_whitespace();
        if (position_ != text_.size()) {
            fail("unexpected trailing " + describe_byte(text_[position_]));
            result.wipe();
            return {};
        }
        return result;
    }

private:
    // The byte at the position, or NUL at the end (the grammar never accepts NUL).
    char peek() const { return position_ < text_.size() ? text_[position_] : '\0'; }

    // Always returns false, so a caller can stop with return fail(...). The message is the one the
    // caller of parse sees.
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // Skips only the four white-space bytes that JSON allows.
    void skip_whitespace() {
        while (position_ < text_.size()) {
            const char byte = text_[position_];
            if (byte != ' ' && byte != '\r' && byte != '\n' && byte != '\t') break;
            ++position_;
        }
    }

    // The next byte after white space, consumed; false at the end of the text.
    bool next_token(char& token) {
        skip_whitespace();
        if (position_ == text_.size()) return fail("unexpected end of input");
        token = text_[position_++];
        return true;
    }

    bool parse_value(Json& out, int depth) {
        // depth is 0 for the top value and grows by one with each array or object.
        if (depth > kMaxParseDepth) return fail("exceeded maximum nesting depth");
        char token = 0;
        if (!next_token(token)) return false;
        if (token == '-' || is_digit(token)) {
            // Steps back so parse_number sees the sign or first digit itself.
            --position_;
            return parse_number(out);
        }
        switch (token) {
            case 't':
                return expect("true", out, Json(true));
            case 'f':
                return expect("false", out, Json(false));
            case 'n':
                return expect("null", out, Json());
            case '"': {
                std::string text;
                if (!parse_string(text)) {
                    // A partly decoded string may hold part of a secret, so it is cleared before
                    // it is dropped.
                    tamrelsafe::wipe(text);
                    return false;
                }
                out = Json(std::move(text));
                return true;
            }
            case '{':
                return parse_object(out, depth);
            case '[':
                return parse_array(out, depth);
            default:
                return fail("expected value, got " + describe_byte(token));
        }
    }

    // Steps back over the first letter already taken and compares the whole word. For example,
    // "nul" at the end of the text fails with "expected null, got nul", because substr stops at
    // the end.
    bool expect(std::string_view word, Json& out, Json value) {
        --position_;
        if (text_.compare(position_, word.size(), word) != 0) {
            return fail("parse error: expected " + std::string(word) + ", got " +
                        std::string(text_.substr(position_, word.size())));
        }
        position_ += word.size();
        out = std::move(value);
        return true;
    }

    // Whether the array or object that starts here is a streamed member value; consumes the mark.
    bool take_streaming(StreamedMembers::Kind kind, int depth) {
        const bool streaming = depth == 1 && streaming_ == kind;
        streaming_ = StreamedMembers::Kind::none;
        return streaming;
    }

    bool parse_object(Json& out, int depth) {
        if (take_streaming(StreamedMembers::Kind::object, depth)) return stream_object(out, depth);
        out = Json(Json::object{});
        // The members are filled in place inside out, so a failure leaves what was read there, for
        // parse_document to clear.
        Json::object& members = *out.value_.members;
        char token = 0;
        if (!next_token(token)) return false;
        if (token == '}') return true;
        while (true) {
            if (token != '"') return fail("expected '\"' in object, got " + describe_byte(token));
            std::string key;
            if (!parse_string(key)) return false;
            if (!next_token(token)) return false;
            if (token != ':') return fail("expected ':' in object, got " + describe_byte(token));
            // Texts this system wrote have their keys in order: the hint makes that insert constant.
            auto member = members.try_emplace(members.end(), std::move(key));
            member->second = Json();  // a repeated key: the later value wins
            // Only members of the top object are checked; starts says how that member's value is
            // to be handled.
            if (depth == 0 && streamed_ != nullptr) streaming_ = streamed_->starts(member->first);
            // The read hook gets the first chance at a marked string; if it declines, the value is
            // parsed as usual.
            if (!read_string_member(member->first, member->second) && !parse_value(member->second, depth + 1)) {
                return false;
            }
            if (!next_token(token)) return false;
            if (token == '}') return true;
            if (token != ',') return fail("expected ',' in object, got " + describe_byte(token));
            if (!next_token(token)) return false;
        }
    }

    // A string member of the top object that the reader's read takes itself; false (nothing
    // consumed) when it is not one or read leaves it to the parser.
    bool read_string_member(const std::string& name, Json& value) {
        if (streaming_ != StreamedMembers::Kind::string) return false;
        streaming_ = StreamedMembers::Kind::none;
        skip_whitespace();
        if (peek() != '"' || !streamed_->read) return false;
        // read gets a copy of the key it may change, and the copy is cleared afterwards.
        std::string key = name;
        const std::size_t length = streamed_->read(key, text_.substr(position_));
        tamrelsafe::wipe(key);
        // A length must cover at least the two quotes and stay inside the text; any other length
        // is ignored, and the string is parsed normally.
        if (length < 2 || length > text_.size() - position_) return false;
        position_ += length;
        // The member stays in the result, but only as an empty string: its text was handled by
        // read.
        value = Json(std::string());
        return true;
    }

    // parse_object for a streamed value: each member goes to take as soon as it is read.
    bool stream_object(Json& out, int depth) {
        // The result keeps no members: each one goes to take or read and is then cleared.
        out = Json(Json::object{});
        char token = 0;
        if (!next_token(token)) return false;
        if (token == '}') return true;
        std::string key;
        Json value;
        while (true) {
            const bool read = read_member(token, key, value, depth);
            // The key and value are reused for every member and cleared after each one, whether it
            // was read or not.
            tamrelsafe::wipe(key);
            value.wipe();
            if (!read || !next_token(token)) return false;
            if (token == '}') return true;
            if (token != ',') return fail("expected ',' in object, got " + describe_byte(token));
            if (!next_token(token)) return false;
        }
    }

    // One member of a streamed object, from its opening quote (the token) to the end of its
    // value, handed over.
    bool read_member(char token, std::string& key, Json& value, int depth) {
        if (token != '"') return fail("expected '\"' in object, got " + describe_byte(token));
        if (!parse_string(key)) return false;
        if (!next_token(token)) return false;
        if (token != ':') return fail("expected ':' in object, got " + describe_byte(token));
        skip_whitespace();
        // read_streamed_value expects the position on the value's first byte, hence the white
        // space skip here.
        return read_streamed_value(key, value, depth);
    }

    // A streamed element or member value from its first byte: read by the reader's own read when
    // it takes it, else parsed and handed to take.
    bool read_streamed_value(std::string& key, Json& value, int depth) {
        if (streamed_->read) {
            // A length of 0 means read declined the value, and it is then parsed.
            if (const std::size_t length = streamed_->read(key, text_.substr(position_))) {
                position_ += length;
                return true;
            }
        }
        if (!parse_value(value, depth + 1)) return false;
        // The caller clears value after this call, whatever take kept of it.
        streamed_->take(key, value);
        return true;
    }

    // parse_array for a streamed value: each element goes to take as soon as it is read.
    bool stream_array(Json& out, int depth) {
        out = Json(Json::array{});
        char token = 0;
        if (!next_token(token)) return false;
        if (token == ']') return true;
        // Elements have no key, so take and read receive an empty one.
        std::string no_key;
        Json item;
        while (true) {
            // Steps back over the byte next_token took, so the value is read from its first byte.
            --position_;
            const bool read = read_streamed_value(no_key, item, depth);
            tamrelsafe::wipe(no_key);
            item.wipe();
            if (!read || !next_token(token)) return false;
            if (token == ']') return true;
            if (token != ',') return fail("expected ',' in list, got " + describe_byte(token));
            if (!next_token(token)) return false;
        }
    }

    bool parse_array(Json& out, int depth) {
        if (take_streaming(StreamedMembers::Kind::array, depth)) return stream_array(out, depth);
        out = Json(Json::array{});
        Json::array& items = *out.value_.items;
        char token = 0;
        if (!next_token(token)) return false;
        if (token == ']') return true;
        while (true) {
            // next_token took the element's first byte; stepping back lets parse_value read it
            // again.
            --position_;
            // The element is added first and parsed in place; on failure it stays in the array for
            // parse_document to clear.
            items.emplace_back();
            if (!parse_value(items.back(), depth + 1)) return false;
            if (!next_token(token)) return false;
            if (token == ']') return true;
            if (token != ',') return fail("expected ',' in list, got " + describe_byte(token));
            if (!next_token(token)) return false;
        }
    }

    bool parse_number(Json& out) {
        const std::size_t start = position_;
        // A lone "-" or a "-" followed by a non-digit fails below as an invalid byte.
        if (peek() == '-') ++position_;
        if (peek() == '0') {
            ++position_;
            // A zero may not be followed by more digits: "0" and "0.5" are accepted, but "01" is
            // refused.
            if (is_digit(peek())) return fail("leading 0s not permitted in numbers");
        } else if (is_digit(peek())) {
            while (is_digit(peek())) ++position_;
        } else {
            return fail("invalid " + describe_byte(peek()) + " in number");
        }
        const char after_integer = peek();
        // Short plain integers become int. With a 32-bit int the limit is 9 characters:
        // "123456789" is an int, but "1234567890" and "-123456789" become doubles, as do "5.0" and
        // "1e2".
        if (after_integer != '.' && after_integer != 'e' && after_integer != 'E' &&
            position_ - start <= kMaxIntLiteralChars) {
            int value = 0;
            // Nine characters or fewer always fit a 32-bit int, so the result is not checked.
            std::from_chars(text_.data() + start, text_.data() + position_, value);
            out = Json(value);
            return true;
        }
        if (peek() == '.') {
            ++position_;
            if (!is_digit(peek())) return fail("at least one digit required in fractional part");
            while (is_digit(peek())) ++position_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++position_;
            if (peek() == '+' || peek() == '-') ++position_;
            if (!is_digit(peek())) return fail("at least one digit required in exponent");
            while (is_digit(peek())) ++position_;
        }
        // The literal was checked above, so read_double only ever sees valid JSON number syntax.
        out = Json(read_double(start, position_));
        return true;
    }

    // The literal's value as strtod gives it: overflow is infinite, underflow rounds to 0.
    double read_double(std::size_t start, std::size_t end) const {
        double value = 0;
        const auto result = std::from_chars(text_.data() + start, text_.data() + end, value);
        // from_chars fails only out of range here; strtod then gives the limit values. For
        // example, 1e400 becomes infinity, which is written as null.
        if (result.ec == std::errc()) return value;
        const std::string literal(text_.substr(start, end - start));
        return c_locale_strtod(literal.c_str());
    }

    // The raw length of the rest of a string, from the position to its closing quote; 0 when
    // the text ends first (the decoder then reports the error).
    std::size_t raw_string_length() const {
        // The byte after a backslash is skipped, so an escaped quote does not end the count.
        for (std::size_t at = position_; at < text_.size(); ++at) {
            if (text_[at] == '\\') {
                ++at;
            } else if (text_[at] == '"') {
                return at - position_;
            }
        }
        return 0;
    }

    // After the opening quote. The output is reserved once, so decoding never reallocates (no
    // partial copies of a secret are left in released memory).
    bool parse_string(std::string& out) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
        const std::size_t size = text_.size();
        std::size_t run_start = position_;
        while (position_ < size && !kParserStops[bytes[position_]]) ++position_;
        if (position_ < size && text_[position_] == '"') {
            // Fast path: with no escapes or control bytes, the text is copied in one step.
            out.assign(text_.data() + run_start, position_ - run_start);
            ++position_;
            return true;
        }
        const std::size_t run_length = position_ - run_start;
        out.reserve(run_length + raw_string_length());
        out.append(text_.data() + run_start, run_length);
        return decode_string_rest(out);
    }

    bool decode_string_rest(std::string& out) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
        const std::size_t size = text_.size();
        long pending_code_point = -1;  // an escaped code point that may be a surrogate pair's first half
        while (true) {
            if (position_ == size) return fail("unexpected end of input in string");
            const char byte = text_[position_++];
            if (byte == '"') {
                append_utf8(pending_code_point, out);
                return true;
            }
            // JSON needs control bytes escaped inside strings.
            if (static_cast<unsigned char>(byte) < 0x20) return fail("unescaped " + describe_byte(byte) + " in string");
            if (byte != '\\') {
                append_utf8(pending_code_point, out);
                pending_code_point = -1;
                // The run starts at the byte just read and goes up to the next quote, backslash or
                // control byte.
                const std::size_t run_start = position_ - 1;
                while (position_ < size && !kParserStops[bytes[position_]]) ++position_;
                out.append(text_.data() + run_start, position_ - run_start);
                continue;
            }
            if (position_ == size) return fail("unexpected end of input in string");
            const char escaped = text_[position_++];
            if (escaped == 'u') {
                // substr stops at the end of the text, so fewer than four digits fail the size
                // test.
                const std::string_view digits = text_.substr(position_, 4);
                bool valid = digits.size() == 4;
                for (const char digit : digits) valid = valid && is_hex_digit(digit);
                if (!valid) return fail("bad \\u escape: " + std::string(digits));
                long code_point = 0;
                for (const char digit : digits) code_point = code_point * 16 + hex_value(digit);
                if (pending_code_point >= 0xD800 && pending_code_point <= 0xDBFF && code_point >= 0xDC00 &&
                    code_point <= 0xDFFF) {
                    append_utf8((((pending_code_point - 0xD800) << 10) | (code_point - 0xDC00)) + 0x10000, out);
                    pending_code_point = -1;
                } else {
                    // Writes out any earlier pending value first; the new one then waits for the
                    // next escape.
                    append_utf8(pending_code_point, out);
                    pending_code_point = code_point;
                }
                position_ += 4;
                continue;
            }
            // Any other escape ends a possible pair, so whatever is pending is written first.
            append_utf8(pending_code_point, out);
            pending_code_point = -1;
            switch (escaped) {
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case '"':
                case '\\':
                case '/':
                    out.push_back(escaped);
                    break;
                default:
                    return fail("invalid escape character " + describe_byte(escaped));
            }
        }
    }

    std::string_view text_;
    std::size_t position_ = 0;
    std::string& error_;
    // Null for a plain parse; read, take and starts are only reached when it is set.
    const StreamedMembers* streamed_;
    // Set while the value of a member of the top object that is to be streamed is read.
    StreamedMembers::Kind streaming_ = StreamedMembers::Kind::none;
};

// The error is cleared first, so it stays empty on success. On failure the result is null and the
// error holds the message.
Json Json::parse(std::string_view text, std::string& error) {
    error.clear();
    Parser parser(text, error, nullptr);
    return parser.parse_document();
}

// The same, but the given streamed object receives the chosen members and must outlive the call.
Json Json::parse(std::string_view text, std::string& error, const StreamedMembers& streamed) {
    error.clear();
    Parser parser(text, error, &streamed);
    return parser.parse_document();
}

}  // namespace tamrel_json
