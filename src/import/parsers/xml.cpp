/*
 * Implements the event reader: each parse() call first hands out the pending end of an empty
 * element, and otherwise discards the previous event's text and attribute values and scans forward
 * from position_ until one event is complete. Character data from runs and CDATA sections gathers
 * in text_. It is returned when other markup is met, and that markup is left for the next call.
 * Start tags read attributes through read_attribute, which decodes values into values_ and, past
 * eight of them, indexes names in an open-addressing table for the duplicate check. Open element
 * names are views of the input on a stack that end tags must match.
 */
#include "import/parsers/xml.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include <sodium.h>

#include "import/parsers/text.hpp"

namespace tamrel_import::parsers::xml {

namespace {

// Marks an empty slot in attribute_slots_.
constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;
// Tags with more attributes than this look names up in a hash table, not one by one.
constexpr std::size_t kLinearAttributes = 8;
// At most 11 bytes between '&' and ';'.
constexpr std::size_t kLongestReference = 11;
constexpr std::uint32_t kLastCodePoint = 0x10FFFF;

bool is_whitespace(char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

// Every byte counts as a name byte except whitespace and the ten markup bytes listed, so UTF-8
// bytes of 0x80 and above always pass.
constexpr std::array<bool, 256> kNameBytes = [] {
    std::array<bool, 256> name{};
    name.fill(true);
    for (const unsigned char stop : {'\t', '\n', '\r', ' ', '"', '\'', '&', '/', '<', '=', '>'}) name[stop] = false;
    return name;
}();

// Letters are digits only in base 16; -1 tells the caller the byte is no digit.
int digit_value(char byte, int base) {
    if (byte >= '0' && byte <= '9') return byte - '0';
    if (base == 16 && byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
    if (base == 16 && byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
    return -1;
}

// "#x" and 1 to 8 hexadecimal digits or "#" and 1 to 8 decimal digits: a code point that is not
// 0, not a surrogate and not above 0x10FFFF.
bool character_reference(std::string_view reference, std::uint32_t& code_point) {
    int base = 10;
    // Drops the '#' that the caller has checked; only a lowercase 'x' selects hexadecimal.
    reference.remove_prefix(1);
    if (!reference.empty() && reference.front() == 'x') {
        base = 16;
        reference.remove_prefix(1);
    }
    if (reference.empty() || reference.size() > 8) return false;
    code_point = 0;
    for (const char byte : reference) {
        const int digit = digit_value(byte, base);
        if (digit < 0) return false;
        code_point = code_point * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
        // Checking after each digit also bounds the arithmetic: the largest value multiplied is
        // 0x10FFFF, and 0x10FFFF * 16 + 15 fits in 32 bits.
        if (code_point > kLastCodePoint) return false;
    }
    // Zero and the surrogate range 0xD800 to 0xDFFF are refused even though they are within range.
    return code_point != 0 && (code_point < 0xD800 || code_point > 0xDFFF);
}

// Appends the decoded character data or attribute value; the caller has reserved room for
// the raw length, which the decoded text never exceeds. False on a faulty reference.
bool decode(std::string_view raw, std::string& out) {
    std::size_t at = 0;
    while (at < raw.size()) {
        std::size_t stop = at;
        while (stop < raw.size() && raw[stop] != '&' && raw[stop] != '\r') ++stop;
        out.append(raw.data() + at, stop - at);
        if (stop == raw.size()) break;
        if (raw[stop] == '\r') {
            out.push_back('\n');
            // CR LF becomes one LF, and a lone CR becomes LF as well.
            at = stop + 1 < raw.size() && raw[stop + 1] == '\n' ? stop + 2 : stop + 1;
            continue;
        }
        // Looks for ';' only within the next 12 bytes, so a reference longer than
        // kLongestReference fails. For "&amp;", semicolon is 3, the reference is "amp" and `at`
        // moves past the ';'.
        const std::size_t semicolon = raw.substr(stop + 1, kLongestReference + 1).find(';');
        if (semicolon == std::string_view::npos) return false;
        const std::string_view reference = raw.substr(stop + 1, semicolon);
        std::uint32_t code_point = 0;
        if (reference == "lt") {
            out.push_back('<');
        } else if (reference == "gt") {
            out.push_back('>');
        } else if (reference == "amp") {
            out.push_back('&');
        } else if (reference == "quot") {
            out.push_back('"');
        } else if (reference == "apos") {
            out.push_back('\'');
        } else if (!reference.empty() && reference.front() == '#' && character_reference(reference, code_point)) {
            // A character reference always takes more raw bytes than it yields: "&#65;" takes 5
            // and yields 1, and "&#x10FFFF;" takes 10 and yields 4. This is why room for the raw
            // length is enough.
            append_utf8(out, code_point);
        } else {
            return false;
        }
        at = stop + 1 + semicolon + 1;
    }
    return true;
}

// Bytes that end a run of character data or call for decoding.
constexpr std::array<bool, 256> kTextStops = [] {
    std::array<bool, 256> stop{};
    for (const unsigned char byte : {'<', '&', '\r'}) stop[byte] = true;
    return stop;
}();

// The run of character data at the start of `rest`, up to the next '<'; `plain` is cleared when
// it holds a reference or a CR. Most runs are short (indentation, a name): those are scanned
// byte by byte in one pass, longer ones with a search per byte sought.
std::string_view character_run(std::string_view rest, bool& plain) {
    constexpr std::size_t kShortRun = 64;
    const char* const data = rest.data();
    // Only the first 64 bytes are classified byte by byte; a '<' among them ends the run at once.
    const std::size_t quick = std::min(rest.size(), kShortRun);
    std::size_t at = 0;
    for (; at < quick; ++at) {
        if (!kTextStops[static_cast<unsigned char>(data[at])]) continue;
        if (data[at] == '<') return {data, at};
        plain = false;
    }
    // Reached only when the input ends within those bytes without a '<'; the whole rest is one
    // run.
    if (at == rest.size()) return rest;
    // A missing '<' gives npos, which min turns into the rest's size, so the run takes all the
    // remaining input.
    const std::string_view run = rest.substr(0, std::min(rest.find('<', at), rest.size()));
    // The further searches start at `at`, since the scanned prefix is already classified, and they
    // are skipped when that prefix already cleared `plain`.
    if (plain) {
        plain = run.find('&', at) == std::string_view::npos && run.find('\r', at) == std::string_view::npos;
    }
    return run;
}

}  // namespace

Document::Document(std::string_view input, std::size_t depth_limit) : input_(input), depth_limit_(depth_limit) {}

// Only values_ is wiped here; text_'s buffer is wiped by its own destructor.
Document::~Document() { wipe_bytes(values_); }

// A linear search, even when the hash table exists; read_attribute refuses duplicates, so at most
// one attribute matches.
std::optional<std::string_view> Document::attribute(std::string_view attribute_name) const {
    for (const Attribute& attribute : attributes_) {
        if (attribute.name == attribute_name) {
            return std::string_view(values_).substr(attribute.value_offset, attribute.value_length);
        }
    }
    return std::nullopt;
}

// Setting failed_ makes every later parse() return failure. The returned event lets callers write
// `return fail(...)`, and the line is counted up to position_ as it stands.
int Document::fail(std::string_view message) {
    failed_ = true;
    error_ = line_message(input_, position_, message);
    return failure;
}

bool Document::refuse(std::string_view message) {
    fail(message);
    return false;
}

// Ends the views handed out by the previous event: text_ wipes its buffer if it used one, and the
// hash table is dropped so the next tag rebuilds it.
void Document::discard_text_and_attributes() {
    text_.clear();
    if (!values_.empty()) {
        wipe_bytes(values_);
        values_.clear();
    }
    attributes_.clear();
    attribute_slots_.clear();
}

bool Document::add_character_data(std::string_view raw, bool plain) {
    if (plain) {
        // Plain runs cost no copy while they are the only piece, since the input outlives the
        // reader.
        text_.add_lasting(raw);
        return true;
    }
    // buffer() reserves the raw length, which the decoded text never exceeds, so decode's appends
    // do not reallocate and leave an unwiped copy behind.
    const bool decoded = decode(raw, text_.buffer(raw.size()));
    text_.settle();
    return decoded;
}

// The scans below work on local copies of the position and the input: stores through a char
// pointer could otherwise alias the members and force a load and a store per byte.
void Document::skip_whitespace() {
    const char* const data = input_.data();
    const std::size_t size = input_.size();
    std::size_t at = position_;
    while (at < size && is_whitespace(data[at])) ++at;
    position_ = at;
}

std::string_view Document::read_name() {
    const char* const data = input_.data();
    const std::size_t size = input_.size();
    const std::size_t start = position_;
    std::size_t at = start;
    while (at < size && kNameBytes[static_cast<unsigned char>(data[at])]) ++at;
    position_ = at;
    return {data + start, at - start};
}

int Document::parse() {
    if (failed_) return failure;
    // An empty element was returned as element_start; its end is reported now without reading
    // input.
    if (pending_end_) {
        pending_end_ = false;
        name_ = open_elements_.back();
        open_elements_.pop_back();
        return element_end;
    }
    discard_text_and_attributes();
    for (;;) {
        const std::size_t remaining = input_.size() - position_;
        // At the end of input, gathered text is reported first; repeated calls then keep returning
        // document_end, because nothing is open and a root was seen.
        if (remaining == 0) {
            if (!text_.empty()) return character_data;
            if (open_elements_.empty()) return root_seen_ ? document_end : fail("no element");
            return fail("the element " + std::string(open_elements_.back()) + " is not closed");
        }
        const std::string_view rest = input_.substr(position_);
        if (rest.front() != '<') {
            bool plain = true;
            const std::string_view run = character_run(rest, plain);
            // Outside the root, only whitespace is accepted, not even references.
            if (open_elements_.empty()) {
                if (!std::all_of(run.begin(), run.end(), is_whitespace)) return fail("text outside the root element");
            } else if (!add_character_data(run, plain)) {
                return fail("an invalid or unknown entity reference");
            }
            position_ += run.size();
            continue;
        }
        const char second = rest.size() > 1 ? rest[1] : '\0';
        // CDATA is handled before the text flush below, so that it joins the surrounding character
        // data in one event. Its content is not decoded and keeps its CRs; 9 is the length of
        // "<![CDATA[".
        if (second == '!' && rest.starts_with("<![CDATA[")) {
            const std::size_t end = rest.find("]]>", 9);
            if (end == std::string_view::npos) return fail("a CDATA section is not closed");
            if (open_elements_.empty()) return fail("text outside the root element");
            text_.add_lasting(rest.substr(9, end - 9));
            position_ += end + 3;
            continue;
        }
        // Any other markup ends the text event; position_ is not moved, so this markup is read on
        // the next call. Text on both sides of a comment therefore yields two events.
        if (!text_.empty()) return character_data;
        if (second == '/') return read_end_tag();
        if (second == '!') {
            // "<!" that is neither CDATA nor a comment is a document type declaration or other
            // declaration, refused.
            if (!rest.starts_with("<!--")) return fail("a document type declaration is not accepted");
            const std::size_t end = rest.find("-->", 4);
            if (end == std::string_view::npos) return fail("a comment is not closed");
            position_ += end + 3;
            continue;
        }
        // Processing instructions, the XML declaration among them, are skipped unread.
        if (second == '?') {
            const std::size_t end = rest.find("?>", 2);
            if (end == std::string_view::npos) return fail("a processing instruction is not closed");
            position_ += end + 2;
            continue;
        }
        return read_start_tag();
    }
}

int Document::read_end_tag() {
    position_ += 2;
    // Most end tags close the element that is open: its name is compared, not scanned for.
    if (!open_elements_.empty()) {
        const std::string_view open = open_elements_.back();
        const std::string_view rest = input_.substr(position_);
        // Checking size first keeps rest[open.size()] in range. This fast path needs '>' directly
        // after the name; "</a >" takes the general path below.
        if (rest.size() > open.size() && rest.starts_with(open) && rest[open.size()] == '>') {
            position_ += open.size() + 1;
            open_elements_.pop_back();
            name_ = open;
            return element_end;
        }
    }
    const std::string_view tag = read_name();
    if (tag.empty()) return fail("an end tag without a name");
    skip_whitespace();
    if (position_ == input_.size() || input_[position_] != '>') return fail("an end tag is not closed");
    ++position_;
    // An end tag with no open element, or one for another element, fails here.
    if (open_elements_.empty() || open_elements_.back() != tag) {
        return fail("the end tag " + std::string(tag) + " does not match");
    }
    open_elements_.pop_back();
    name_ = tag;
    return element_end;
}

int Document::read_start_tag() {
    ++position_;
    const std::string_view tag = read_name();
    if (tag.empty()) return fail("a tag without a name");
    bool empty_element = false;
    for (;;) {
        // Whitespace is skipped before each attribute, '>' or "/>".
        skip_whitespace();
        if (position_ == input_.size()) return fail("a tag is not closed");
        const char byte = input_[position_];
        if (byte == '>') {
            ++position_;
            break;
        }
        // '/' must be directly followed by '>'.
        if (byte == '/') {
            if (position_ + 1 == input_.size() || input_[position_ + 1] != '>') return fail("a tag is not closed");
            position_ += 2;
            empty_element = true;
            break;
        }
        // read_attribute has already recorded the error.
        if (!read_attribute()) return failure;
    }
    // Checked after the whole tag is read, so the error's line is where the tag ends.
    if (open_elements_.empty() && root_seen_) return fail("a second root element");
    // With a limit of 1, the root opens (0 open) and any child fails (1 open).
    if (open_elements_.size() >= depth_limit_) {
        too_deep_ = true;
        return fail("nested too deeply");
    }
    root_seen_ = true;
    open_elements_.push_back(tag);
    // The element stays on the stack; the next parse() pops it and returns element_end.
    pending_end_ = empty_element;
    name_ = tag;
    return element_start;
}

bool Document::read_attribute() {
    const std::string_view attribute_name = read_name();
    if (attribute_name.empty()) return refuse("an invalid attribute");
    skip_whitespace();
    // Whitespace is allowed on both sides of '='.
    if (position_ == input_.size() || input_[position_] != '=') return refuse("an attribute without a value");
    ++position_;
    skip_whitespace();
    if (position_ == input_.size() || (input_[position_] != '"' && input_[position_] != '\'')) {
        return refuse("an attribute value not in quotes");
    }
    // The value ends at the next quote of the same kind, so the other kind may appear inside it.
    const std::size_t close = input_.find(input_[position_], position_ + 1);
    if (close == std::string_view::npos) return refuse("an attribute value is not closed");
    const std::string_view raw = input_.substr(position_ + 1, close - position_ - 1);
    if (raw.find('<') != std::string_view::npos) return refuse("'<' in an attribute value");
    // Duplicates are compared by raw name, before any value is decoded.
    if (has_attribute(attribute_name)) return refuse("an attribute twice");
    const std::size_t offset = values_.size();
    reserve_wiped(values_, raw.size());
    if (!decode(raw, values_)) {
        // The partly decoded bytes are zeroed and cut off, so values_ holds only complete values.
        sodium_memzero(values_.data() + offset, values_.size() - offset);
        values_.resize(offset);
        return refuse("an invalid or unknown entity reference");
    }
    attributes_.push_back(Attribute{attribute_name, offset, values_.size() - offset});
    // The table is built when the ninth attribute arrives. At that point no slots exist, so it is
    // rebuilt with 128 slots (the first power of two from 64 that reaches 8 * 9) and holds all
    // nine.
    if (attributes_.size() > kLinearAttributes) index_attribute(static_cast<std::uint32_t>(attributes_.size() - 1));
    position_ = close + 1;
    return true;
}

bool Document::has_attribute(std::string_view attribute_name) const {
    if (attributes_.size() <= kLinearAttributes) {
        return std::any_of(attributes_.begin(), attributes_.end(),
                           [&](const Attribute& attribute) { return attribute.name == attribute_name; });
    }
    // The slot count is always a power of two, so the mask picks a slot from the hash.
    const std::size_t mask = attribute_slots_.size() - 1;
    // Linear probing stops at the first empty slot; one always exists, since the table is kept at
    // most a quarter full.
    for (std::size_t slot = std::hash<std::string_view>()(attribute_name) & mask; attribute_slots_[slot] != kNoSlot;
         slot = (slot + 1) & mask) {
        if (attributes_[attribute_slots_[slot]].name == attribute_name) return true;
    }
    return false;
}

// Keeps the table at most a quarter full; rebuilt from all attributes when it grows.
void Document::index_attribute(std::uint32_t index) {
    const auto insert = [this](std::uint32_t added) {
        const std::size_t mask = attribute_slots_.size() - 1;
        std::size_t slot = std::hash<std::string_view>()(attributes_[added].name) & mask;
        while (attribute_slots_[slot] != kNoSlot) slot = (slot + 1) & mask;
        attribute_slots_[slot] = added;
    };
    // While the slots number at least four per attribute, the new one is just inserted. For
    // example, 128 slots take attributes 10 to 32, and the 33rd rebuilds the table with 512 slots.
    if (attribute_slots_.size() >= 4 * attributes_.size()) {
        insert(index);
        return;
    }
    // Rebuilding at eight slots per attribute leaves the table an eighth full, so the number of
    // attributes can double before the next rebuild.
    std::size_t slots = 64;
    while (slots < 8 * attributes_.size()) slots *= 2;
    attribute_slots_.assign(slots, kNoSlot);
    for (std::uint32_t added = 0; added < attributes_.size(); ++added) insert(added);
}

}  // namespace tamrel_import::parsers::xml
