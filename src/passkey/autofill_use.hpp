// Autofill uses: the record another device of the user keeps when it filled the login
// of an entry into a website or an app, stored as a hidden entry named
// "TamrelSafe use " followed by 32 lower-case hex digits derived from the use's
// identity (entry, site or app, certificates), with one property "record" holding the
// versioned JSON record. Uses hold no secret but the names of the entries they refer to.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database.hpp"
#include "time_value.hpp"

namespace tamrel_autofill {

inline constexpr std::string_view kEntryNamePrefix = "TamrelSafe use ";
inline constexpr std::size_t kEntryNameBytes = kEntryNamePrefix.size() + 32;  // and 32 hex digits
inline constexpr std::string_view kRecordFormat = "TamrelSafe use 1";
inline constexpr std::string_view kRecordProperty = "record";

inline constexpr std::size_t kMaximumAppIdBytes = 255;
inline constexpr std::size_t kMinimumCertificates = 1;
inline constexpr std::size_t kMaximumCertificates = 16;
inline constexpr std::size_t kCertificateDigits = 64;

// One use. A valid use has exactly one of `site` (a canonical host) and `app` (1 to
// 255 bytes of ASCII letters, digits, '.' and '_'; then 1 to 16 certificates of 64
// lower-case hex digits, strictly ascending).
struct Use {
    std::string entry;  // name of the entry whose login was filled in
    std::string site;
    std::string app;
    std::vector<std::string> certificates;
    std::string at;  // time text
    std::string by;  // the recording device

    bool operator==(const Use&) const = default;
};

// True for every name that begins with the prefix, the bare prefix included.
[[nodiscard]] bool is_use_entry_name(std::string_view name);

// Appends the field's length as 8 bytes little-endian, then its bytes.
void append_field(std::string& digest_input, std::string_view field);

// "TamrelSafe use " and the hex BLAKE2b-128 of the use's identity; `at` and `by` do
// not count. Throws tamrel_enc::InitializationError when libsodium cannot start.
[[nodiscard]] std::string use_entry_name(const Use& use);

// The hidden entry of a use, edited now. Checks nothing: the vault refuses invalid uses.
[[nodiscard]] tamrel_data::DataEntry to_entry(const Use& use);

// Every valid use whose entry exists, by entry name; within one entry in the order of
// the uses' hidden entry names. Invalid, foreign-version and orphaned records are
// skipped silently and left in the database.
[[nodiscard]] std::map<std::string, std::vector<Use>> read_uses(const tamrel_data::Database& database);

// read_uses for a caller that asks again and again: what each record gave is kept with the
// record's text, so that a record whose text has not changed since the last call is neither
// read nor its name checked again. Same results as read_uses. What it keeps names entries:
// clear() wipes it (and so does the destructor).
class UseReader {
public:
    UseReader() = default;
    UseReader(const UseReader&) = delete;
    UseReader& operator=(const UseReader&) = delete;
    ~UseReader();

    [[nodiscard]] std::map<std::string, std::vector<Use>> read(const tamrel_data::Database& database);
    void clear() noexcept;

private:
    struct Read {
        std::string text;        // the record as it was read
        std::optional<Use> use;  // what it gave; none for a record that is not a valid use
    };
    using Reads = std::map<std::string, Read, std::less<>>;
    // Wipes and removes the record's read; the next one.
    Reads::iterator forget(Reads::iterator read) noexcept;
    Reads read_;  // by record name
    // The reads that gave a use, in the order of the results: by entry, then by record name.
    // Made again only when a use comes or goes or names another entry.
    std::vector<const Read*> order_;
    bool order_current_ = false;
};

// A website use; `site` is the site host of the given text, empty when it has none.
[[nodiscard]] Use site_use(std::string entry, std::string_view site, std::string by, tamrelsafe::TimePoint at);

// An app use; the certificates are lowered (ASCII) and made canonical. The app
// identifier is taken as given.
[[nodiscard]] Use app_use(std::string entry, std::string app, std::vector<std::string> certificates, std::string by,
                          tamrelsafe::TimePoint at);

// Sorted in byte order, repeats removed.
[[nodiscard]] std::vector<std::string> canonical_certificates(std::vector<std::string> certificates);

}  // namespace tamrel_autofill
