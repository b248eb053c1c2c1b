// The texts quoted from the sync service: whatever the service sends, as a whole reply body or
// as the text of one message, the quote is well-formed UTF-8 of at most 200 bytes (and "..."),
// without controls, doubled or outer blanks (but for the blank a cut may leave before the
// "..."), and without a direction mark or embedding, the right-to-left override above all,
// however the bytes around one are arranged.
#include "fuzz_support.hpp"
#include "json.hpp"
#include "sync/sync_replies.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kPrefix = "The sync service says: \"";
constexpr std::string_view kFallback = "Could not log in.";

// Well-formed UTF-8, checked apart from the program's own check: each sequence decoded, then
// its value held against the ranges its length may carry.
bool is_well_formed_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xE  ? 3
                                   : (lead >> 3) == 0x1E ? 4
                                                         : 0;
        if (length == 0 || text.size() - at < length) return false;
        std::uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t next = at + 1; next < at + length; ++next) {
            const auto byte = static_cast<unsigned char>(text[next]);
            if ((byte & 0xC0) != 0x80) return false;
            value = value << 6 | (byte & 0x3F);
        }
        constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        at += length;
    }
    return true;
}

void check_quote(std::string_view message) {
    tamrel_fuzz::check(message.starts_with(kPrefix) && message.size() > kPrefix.size() && message.ends_with('"'),
                       "the quote is the prefix and the text between double quotation marks");
    std::string_view text = message.substr(kPrefix.size(), message.size() - kPrefix.size() - 1);
    // A text cut at 200 bytes ends in "...", which may follow a blank that stood before the cut.
    const bool cut = text.ends_with("...");
    if (cut) text.remove_suffix(3);
    tamrel_fuzz::check(text.size() <= 200, "at most 200 bytes of the text are quoted");
    tamrel_fuzz::check(is_well_formed_utf8(text), "the quoted text is well-formed UTF-8");
    for (const std::string_view mark : {"\u061C", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C", "\u202D", "\u202E",
                                        "\u2066", "\u2067", "\u2068", "\u2069"}) {
        tamrel_fuzz::check(text.find(mark) == std::string_view::npos, "no direction mark or embedding is quoted");
    }
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        tamrel_fuzz::check(byte == ' ' || (byte > 0x20 && byte != 0x7F), "controls become blanks");
        if (byte == ' ') {
            tamrel_fuzz::check(at > 0 && (at + 1 < text.size() ? text[at + 1] != ' ' : cut),
                               "blanks run together, none outside");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = tamrel_fuzz::text_of(data, size);
    check_quote(tamrelsafe::quote_service_text(input));

    // The same bytes as a reply body, whose reader lets malformed UTF-8 through into its strings.
    std::string error;
    const tamrel_json::Json body = tamrel_json::Json::parse(input, error);
    const std::string message = tamrelsafe::service_says_message(body, std::string(kFallback));
    if (message != kFallback) check_quote(message);
    return 0;
}
