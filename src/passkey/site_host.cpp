/*
 * Reduces address text to a lower-cased host, and checks hosts label by label. site_host trims
 * spaces and tabs, then removes, in order: the scheme, everything from the first '/', '?' or '#',
 * user information up to the last '@', a numeric port after the last ':', and trailing dots. It
 * then lowers ASCII capitals and checks every dot-separated label. is_canonical_host does only the
 * length and label checks.
 */
#include "passkey/site_host.hpp"

#include <algorithm>

namespace tamrel_autofill {
namespace {

constexpr std::string_view kSchemeSeparator = "://";
constexpr std::string_view kBlanks = " \t";

bool is_label_byte(unsigned char byte) {
    // Bytes from 0x80 up pass, so UTF-8 hosts are accepted without decoding. Capitals are not
    // label bytes, so labels are only checked after lowering.
    return (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' || byte >= 0x80;
}

bool is_valid_label(std::string_view label) {
    if (label.empty() || label.size() > kMaximumLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(),
                       [](char byte) { return is_label_byte(static_cast<unsigned char>(byte)); });
}

bool all_labels_valid(std::string_view host) {
    for (;;) {
        const std::size_t dot = host.find('.');
        // An empty label fails, so "a..b", ".a" and "" are rejected.
        if (!is_valid_label(host.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        host.remove_prefix(dot + 1);
    }
}

// An empty text counts as decimal, so "host:" just loses its colon.
bool is_decimal(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char byte) { return byte >= '0' && byte <= '9'; });
}

}  // namespace

std::optional<std::string> site_host(std::string_view text) {
    if (text.empty()) return std::nullopt;

    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);

    const std::size_t scheme_end = host.find(kSchemeSeparator);
    if (scheme_end != std::string_view::npos) host.remove_prefix(scheme_end + kSchemeSeparator.size());
    host = host.substr(0, host.find_first_of("/?#"));
    const std::size_t last_at = host.rfind('@');
    if (last_at != std::string_view::npos) host.remove_prefix(last_at + 1);
    const std::size_t last_colon = host.rfind(':');
    if (last_colon != std::string_view::npos) {
        // A non-numeric text after the last colon, as in "a:b", gives none rather than a cut host.
        if (!is_decimal(host.substr(last_colon + 1))) return std::nullopt;
        host = host.substr(0, last_colon);
    }
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    // A text made only of dots ends up empty here and gives none.
    if (host.empty() || host.size() > kMaximumHostBytes) return std::nullopt;

    // Lowering only changes ASCII capitals, which no step above looks at, so it is done
    // once on what is left.
    std::string lowered(host);
    for (char& byte : lowered) {
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte + ('a' - 'A'));
    }
    if (!all_labels_valid(lowered)) return std::nullopt;
    return lowered;
}

bool is_canonical_host(std::string_view text) {
    // Nothing is trimmed or lowered, so "Example.com" and "example.com." are not canonical.
    return !text.empty() && text.size() <= kMaximumHostBytes && all_labels_valid(text);
}

}  // namespace tamrel_autofill
