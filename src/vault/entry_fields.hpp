#pragma once
// The editable content of one entry, as the entry editor and the entry view hold it.

#include "database.hpp"
#include "secret_string.hpp"

namespace tamrelsafe {

// Property names of a regular entry.
inline constexpr const char* kUsernameProperty = "username";
inline constexpr const char* kPasswordProperty = "password";
inline constexpr const char* kNotesProperty = "notes";
inline constexpr const char* kDomainProperty = "domain";
inline constexpr const char* kSubdomainsProperty = "subdomains";
inline constexpr const char* kTopLevelDomainProperty = "top level domain";
// The only value a flag property is stored with; any other value reads as unset.
inline constexpr const char* kFlagSet = "true";

struct EntryFields {
    SecretString name;
    SecretString username;
    SecretString password;
    SecretString notes;
    SecretString domain;            // as typed, or as stored
    bool subdomains = false;        // autofill also offers the login on subdomains
    bool top_level_domain = false;  // and on the domain's top level domain

    // The fields of a stored entry; absent properties read as empty.
    [[nodiscard]] static EntryFields from_entry(const tamrel_data::DataEntry& entry);
};

}  // namespace tamrelsafe
