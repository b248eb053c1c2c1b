#include "passkey/autofill_use.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "json.hpp"
#include "wiped_string.hpp"
#include "passkey/record_support.hpp"
#include "passkey/site_host.hpp"

namespace tamrel_autofill {
namespace {

constexpr std::string_view kSiteKind = "site";
constexpr std::string_view kAppKind = "app";

// Tables of the bytes allowed, looked up without branches on every byte of a text.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet byte_set(bool (*allowed)(char)) {
    ByteSet set{};
    for (int byte = 0; byte < 256; ++byte) set[static_cast<std::size_t>(byte)] = allowed(static_cast<char>(byte));
    return set;
}

constexpr ByteSet kAppIdBytes = byte_set([](char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '.' || byte == '_';
});
constexpr ByteSet kLowerHexBytes = byte_set([](char byte) { return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f'); });

bool all_in(std::string_view text, const ByteSet& set) {
    bool all = true;
    for (const char byte : text) all &= set[static_cast<unsigned char>(byte)];
    return all;
}

bool is_valid_app_id(std::string_view app) {
    return !app.empty() && app.size() <= kMaximumAppIdBytes && all_in(app, kAppIdBytes);
}

bool is_certificate(std::string_view text) { return text.size() == kCertificateDigits && all_in(text, kLowerHexBytes); }

// 1 to 16 texts of 64 lower-case hex digits, strictly ascending; none otherwise.
std::optional<std::vector<std::string>> read_certificates(tamrel_json::Json::array items) {
    if (items.size() < kMinimumCertificates || items.size() > kMaximumCertificates) return std::nullopt;
    std::vector<std::string> certificates;
    certificates.reserve(items.size());
    for (tamrel_json::Json& item : items) {
        if (!item.is_string()) return std::nullopt;
        const std::string& text = item.string_value();
        if (!is_certificate(text)) return std::nullopt;
        if (!certificates.empty() && !(certificates.back() < text)) return std::nullopt;
        certificates.push_back(item.take_string());
    }
    return certificates;
}

// The use a record describes, when its content is valid; its name and entry are
// checked by the caller. The texts are taken out of the parsed record, not copied.
std::optional<Use> parse_use(std::string_view record_text) {
    std::string parse_error;
    tamrel_json::Json parsed = tamrel_json::Json::parse(record_text, parse_error);
    if (!parsed.is_object()) return std::nullopt;
    tamrel_json::Json::object record = parsed.take_object();
    // A member that is a JSON string; null for one that is missing or of another type.
    const auto text_member = [&record](std::string_view key) -> tamrel_json::Json* {
        const auto found = record.find(key);
        return found != record.end() && found->second.is_string() ? &found->second : nullptr;
    };
    const tamrel_json::Json* format = text_member("format");
    if (format == nullptr || format->string_value() != kRecordFormat) return std::nullopt;
    tamrel_json::Json* entry = text_member("entry");
    if (entry == nullptr || entry->string_value().empty()) return std::nullopt;
    tamrel_json::Json* site = text_member("site");
    tamrel_json::Json* app = text_member("app");
    if ((site == nullptr) == (app == nullptr)) return std::nullopt;

    Use use;
    use.entry = entry->take_string();
    if (tamrel_json::Json* at = text_member("at")) use.at = at->take_string();
    if (tamrel_json::Json* by = text_member("by")) use.by = by->take_string();
    if (site != nullptr) {
        if (!is_canonical_host(site->string_value())) return std::nullopt;
        use.site = site->take_string();
        return use;
    }
    if (!is_valid_app_id(app->string_value())) return std::nullopt;
    const auto certificates_member = record.find("certificates");
    std::optional<std::vector<std::string>> certificates = read_certificates(
        certificates_member == record.end() ? tamrel_json::Json::array{} : certificates_member->second.take_array());
    if (!certificates) return std::nullopt;
    use.app = app->take_string();
    use.certificates = std::move(*certificates);
    return use;
}

// A record's fields as views of its text, read where the text has exactly the form the
// writer gives it.
struct WrittenUse {
    bool is_app = false;
    std::string_view entry;
    std::string_view site;
    std::string_view app;
    std::string_view at;
    std::string_view by;
    std::array<std::string_view, kMaximumCertificates> certificates;
    std::size_t certificate_count = 0;

    [[nodiscard]] std::span<const std::string_view> certificate_list() const {
        return {certificates.data(), certificate_count};
    }
};

// Reads a record written by to_entry without building a JSON tree: its members in that
// order and spacing, strings without escapes or control bytes. Any other text gets none
// and is left to the JSON reader; on a text both read, both find the same fields.
class WrittenForm {
public:
    explicit WrittenForm(std::string_view text) : rest_(text) {}

    std::optional<WrittenUse> read() {
        WrittenUse use;
        use.is_app = take("{\"app\": \"");
        if (use.is_app ? !(string(use.app) && take(", \"at\": \"")) : !take("{\"at\": \"")) return std::nullopt;
        if (!(string(use.at) && take(", \"by\": \"") && string(use.by))) return std::nullopt;
        if (use.is_app && !(take(", \"certificates\": [") && certificates(use))) return std::nullopt;
        if (!(take(", \"entry\": \"") && string(use.entry) && take(", \"format\": \"") && take(kRecordFormat) &&
              take("\""))) {
            return std::nullopt;
        }
        if (!use.is_app && !(take(", \"site\": \"") && string(use.site))) return std::nullopt;
        if (!take("}") || !rest_.empty()) return std::nullopt;
        return use;
    }

private:
    bool take(std::string_view expected) {
        if (!rest_.starts_with(expected)) return false;
        rest_.remove_prefix(expected.size());
        return true;
    }

    // After the opening quote: the bytes up to the closing quote, which is taken too.
    bool string(std::string_view& out) {
        const std::size_t end = rest_.find('"');
        if (end == std::string_view::npos) return false;
        out = rest_.substr(0, end);
        // Every byte is looked at, without an early exit, so that the loop checks many at once.
        unsigned escaped_or_control = 0;
        for (const char byte : out) {
            escaped_or_control |=
                static_cast<unsigned>(byte == '\\') | static_cast<unsigned>(static_cast<unsigned char>(byte) < 0x20);
        }
        rest_.remove_prefix(end + 1);
        return escaped_or_control == 0;
    }

    // After the opening bracket, through the closing one.
    bool certificates(WrittenUse& use) {
        if (take("]")) return true;
        do {
            if (use.certificate_count == use.certificates.size() || !take("\"") ||
                !string(use.certificates[use.certificate_count++])) {
                return false;
            }
        } while (take(", "));
        return take("]");
    }

    std::string_view rest_;
};

// The checks of parse_use, on a record read in the written form.
bool is_valid(const WrittenUse& use) {
    if (use.entry.empty()) return false;
    if (!use.is_app) return is_canonical_host(use.site);
    const std::span<const std::string_view> certificates = use.certificate_list();
    if (!is_valid_app_id(use.app) || certificates.size() < kMinimumCertificates) return false;
    for (std::size_t index = 0; index < certificates.size(); ++index) {
        if (!is_certificate(certificates[index])) return false;
        if (index > 0 && !(certificates[index - 1] < certificates[index])) return false;
    }
    return true;
}

void append_certificates(std::string& out, const std::vector<std::string>& certificates) {
    out += '[';
    for (std::size_t index = 0; index < certificates.size(); ++index) {
        if (index > 0) out += ", ";
        tamrel_json::append_quoted(out, certificates[index]);
    }
    out += ']';
}

// The digest of a use's identity: entry, kind, site or app, certificates.
template <typename Certificates>
tamrel_passkey::RecordNameDigest name_digest(std::string_view entry, std::string_view site, std::string_view app,
                                             const Certificates& certificates) {
    const bool is_site = !site.empty();
    tamrel_passkey::RecordNameDigest digest(kRecordFormat);
    digest.add_field(entry);
    digest.add_field(is_site ? kSiteKind : kAppKind);
    digest.add_field(is_site ? site : app);
    for (std::string_view certificate : certificates) digest.add_field(certificate);
    return digest;
}

tamrel_passkey::RecordNameDigest name_digest(const Use& use) {
    return name_digest(use.entry, use.site, use.app, use.certificates);
}

// The use a record describes when it is valid and stands under its own name.
std::optional<Use> read_use(std::string_view name, std::string_view record_text) {
    if (const std::optional<WrittenUse> written = WrittenForm(record_text).read()) {
        if (!is_valid(*written) ||
            !name_digest(written->entry, written->site, written->app, written->certificate_list())
                 .names(kEntryNamePrefix, name)) {
            return std::nullopt;
        }
        const std::span<const std::string_view> certificates = written->certificate_list();
        return Use{std::string(written->entry), std::string(written->site),
                   std::string(written->app),   std::vector<std::string>(certificates.begin(), certificates.end()),
                   std::string(written->at),    std::string(written->by)};
    }
    std::optional<Use> use = parse_use(record_text);
    if (!use || !name_digest(*use).names(kEntryNamePrefix, name)) return std::nullopt;
    return use;
}

// The uses grouped by entry, each group in the order given; a group whose entry is
// missing or is itself a use record is left out. The groups are found by hashing the
// entry names and only the names of the groups are sorted; every list is allocated once
// at its final size.
std::map<std::string, std::vector<Use>> group_by_entry(std::vector<Use> found, const tamrel_data::Database& database) {
    std::unordered_map<std::string_view, std::uint32_t> group_of_entry;
    group_of_entry.reserve(found.size());
    std::vector<std::uint32_t> group_of_use(found.size());
    std::vector<std::uint32_t> group_sizes;
    for (std::size_t index = 0; index < found.size(); ++index) {
        const auto [group, added] =
            group_of_entry.try_emplace(found[index].entry, static_cast<std::uint32_t>(group_sizes.size()));
        if (added) group_sizes.push_back(0);
        group_of_use[index] = group->second;
        ++group_sizes[group->second];
    }
    std::vector<std::pair<std::string_view, std::uint32_t>> groups(group_of_entry.begin(), group_of_entry.end());
    std::sort(groups.begin(), groups.end());
    // Where each group's uses begin in the order of the results.
    std::vector<std::uint32_t> starts(group_sizes.size());
    std::uint32_t start = 0;
    for (const auto& [entry, group] : groups) {
        starts[group] = start;
        start += group_sizes[group];
    }
    std::vector<std::uint32_t> order(found.size());
    for (std::uint32_t index = 0; index < found.size(); ++index) order[starts[group_of_use[index]]++] = index;

    std::map<std::string, std::vector<Use>> uses;
    std::size_t begin = 0;
    for (const auto& [entry, group] : groups) {
        const std::size_t end = begin + group_sizes[group];
        if (!is_use_entry_name(entry) && database.entries.contains(entry)) {
            std::vector<Use>& list = uses.emplace_hint(uses.end(), entry, std::vector<Use>{})->second;
            list.reserve(end - begin);
            for (std::size_t at = begin; at < end; ++at) list.push_back(std::move(found[order[at]]));
        }
        begin = end;
    }
    return uses;
}

// The entries whose names begin with the prefix, which stand together in name order.
using EntryIterator = decltype(tamrel_data::Database::entries)::const_iterator;
std::pair<EntryIterator, EntryIterator> use_entries(const tamrel_data::Database& database) {
    std::string after_prefix(kEntryNamePrefix);
    ++after_prefix.back();  // the first name past every name with the prefix
    return {database.entries.lower_bound(kEntryNamePrefix), database.entries.lower_bound(after_prefix)};
}

void prefetch_record_node(const std::pair<const std::string, tamrel_data::DataEntry>& entry) {
    __builtin_prefetch(entry.first.data());
    if (!entry.second.properties.empty()) __builtin_prefetch(&*entry.second.properties.begin());
}

void prefetch_record_text(const std::pair<const std::string, tamrel_data::DataEntry>& entry) {
    if (entry.second.properties.empty()) return;
    const std::string& text = entry.second.properties.begin()->second;
    for (std::size_t offset = 0; offset < text.size(); offset += 64) __builtin_prefetch(text.data() + offset);
}

}  // namespace

bool is_use_entry_name(std::string_view name) { return name.starts_with(kEntryNamePrefix); }

void append_field(std::string& digest_input, std::string_view field) {
    const auto length = tamrel_passkey::field_length(field.size());
    digest_input.append(length.data(), length.size());
    digest_input.append(field);
}

std::string use_entry_name(const Use& use) { return name_digest(use).name(kEntryNamePrefix); }

tamrel_data::DataEntry to_entry(const Use& use) {
    std::string record;
    tamrel_passkey::ObjectWriter writer(record);
    if (use.site.empty()) writer.string("app", use.app);
    writer.string("at", use.at);
    writer.string("by", use.by);
    if (use.site.empty()) {
        writer.key("certificates");
        append_certificates(record, use.certificates);
    }
    writer.string("entry", use.entry);
    writer.string("format", kRecordFormat);
    if (!use.site.empty()) writer.string("site", use.site);
    writer.close();

    tamrel_data::DataEntry entry;
    entry.name = use_entry_name(use);
    entry.properties.emplace(kRecordProperty, std::move(record));
    entry.touch();
    return entry;
}

std::map<std::string, std::vector<Use>> read_uses(const tamrel_data::Database& database) {
    // The records lie scattered in memory, in no relation to their name order: the entries are
    // listed first, and then each is read while the memory of those a few places on is asked for
    // (its name, its first property, then that property's text), so that their waits overlap.
    const auto [first, end] = use_entries(database);
    std::vector<EntryIterator> entries;
    for (auto it = first; it != end; ++it) entries.push_back(it);
    constexpr std::size_t kAhead = 8;
    for (std::size_t index = 0; index < entries.size() && index < kAhead / 2; ++index) {
        prefetch_record_node(*entries[index]);
    }
    std::vector<Use> found;  // in the order of their names
    found.reserve(entries.size());
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (index + kAhead < entries.size()) prefetch_record_node(*entries[index + kAhead]);
        if (index + kAhead / 2 < entries.size()) prefetch_record_text(*entries[index + kAhead / 2]);
        const auto& [name, entry] = *entries[index];
        const auto property = entry.properties.find(kRecordProperty);
        if (property == entry.properties.end()) continue;
        if (std::optional<Use> use = read_use(name, property->second)) found.push_back(std::move(*use));
    }
    return group_by_entry(std::move(found), database);
}

UseReader::~UseReader() { clear(); }

std::map<std::string, std::vector<Use>> UseReader::read(const tamrel_data::Database& database) {
    // The records and what was read of them are both in name order: walked side by side, the
    // reads are brought up to date where they stand.
    bool regroup = !order_current_;
    try {
        auto known = read_.begin();
        for (auto it = database.entries.lower_bound(kEntryNamePrefix);
             it != database.entries.end() && is_use_entry_name(it->first); ++it) {
            const auto property = it->second.properties.find(kRecordProperty);
            if (property == it->second.properties.end()) continue;
            const std::string& text = property->second;
            while (known != read_.end() && known->first < it->first) {
                regroup |= known->second.use.has_value();  // a record gone
                known = forget(known);
            }
            if (known == read_.end() || known->first != it->first) {
                known = read_.emplace_hint(known, it->first, Read{text, read_use(it->first, text)});
                regroup |= known->second.use.has_value();
            } else if (known->second.text != text) {
                Read& read = known->second;
                std::optional<Use> use = read_use(it->first, text);
                regroup |= use.has_value() != read.use.has_value() || (use && use->entry != read.use->entry);
                tamrelsafe::WipedString::copy_assign(read.text, text);
                if (read.use) tamrelsafe::wipe(read.use->entry);
                read.use = std::move(use);
            }
            ++known;
        }
        while (known != read_.end()) {
            regroup |= known->second.use.has_value();
            known = forget(known);
        }
    } catch (...) {
        clear();
        throw;
    }
    if (regroup) {
        order_.clear();
        for (const auto& [name, read] : read_) {
            if (read.use) order_.push_back(&read);
        }
        std::stable_sort(order_.begin(), order_.end(),
                         [](const Read* left, const Read* right) { return left->use->entry < right->use->entry; });
        order_current_ = true;
    }
    std::map<std::string, std::vector<Use>> uses;
    for (std::size_t begin = 0, end = 0; begin < order_.size(); begin = end) {
        const std::string& entry = order_[begin]->use->entry;
        end = begin + 1;
        while (end < order_.size() && order_[end]->use->entry == entry) ++end;
        if (is_use_entry_name(entry) || !database.entries.contains(entry)) continue;
        std::vector<Use>& list = uses.emplace_hint(uses.end(), entry, std::vector<Use>{})->second;
        list.reserve(end - begin);
        for (std::size_t index = begin; index < end; ++index) list.push_back(*order_[index]->use);
    }
    return uses;
}

void UseReader::clear() noexcept {
    order_.clear();
    order_current_ = false;
    for (auto read = read_.begin(); read != read_.end();) read = forget(read);
}

UseReader::Reads::iterator UseReader::forget(Reads::iterator read) noexcept {
    const auto next = std::next(read);
    auto node = read_.extract(read);
    tamrelsafe::wipe(node.key());
    tamrelsafe::wipe(node.mapped().text);
    if (node.mapped().use) tamrelsafe::wipe(node.mapped().use->entry);
    return next;
}

Use site_use(std::string entry, std::string_view site, std::string by, tamrelsafe::TimePoint at) {
    Use use;
    use.entry = std::move(entry);
    use.site = site_host(site).value_or(std::string());
    use.at = tamrelsafe::time_point_to_text(at);
    use.by = std::move(by);
    return use;
}

Use app_use(std::string entry, std::string app, std::vector<std::string> certificates, std::string by,
            tamrelsafe::TimePoint at) {
    for (std::string& certificate : certificates) {
        for (char& byte : certificate) {
            if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte + ('a' - 'A'));
        }
    }
    Use use;
    use.entry = std::move(entry);
    use.app = std::move(app);
    use.certificates = canonical_certificates(std::move(certificates));
    use.at = tamrelsafe::time_point_to_text(at);
    use.by = std::move(by);
    return use;
}

std::vector<std::string> canonical_certificates(std::vector<std::string> certificates) {
    std::sort(certificates.begin(), certificates.end());
    certificates.erase(std::unique(certificates.begin(), certificates.end()), certificates.end());
    return certificates;
}

}  // namespace tamrel_autofill
