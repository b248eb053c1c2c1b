#pragma once
// The saved progress of a passphrase change or lost-device process. The process owns
// the meaning of every member; the vault only stores the record in the ".process"
// state file (see Vault::save_process and Vault::process_record).

#include <string>
#include <vector>

namespace tamrelsafe {

inline constexpr const char* kProcessKindChangePassphrase = "change passphrase";
inline constexpr const char* kProcessKindLostDevice = "lost device";

struct ProcessRecord {
    std::string kind;  // kProcessKindChangePassphrase or kProcessKindLostDevice
    bool compromised = false;
    std::string lost_name;
    std::string lan_id;
    std::string online_id;
    std::string online_name;
    std::vector<std::string> other_lan_ids;
    bool members_listed = false;
    std::vector<std::string> shown_lan_ids;
    std::vector<std::string> done;    // names of the steps done
    std::vector<std::string> failed;  // names of the steps that failed
    // The salt of the process's new key, saved as soon as the key is derived and before any file
    // is sealed under it: a database "<db>.new" under exactly this salt is the process's own. Empty
    // in records of earlier versions, which name none.
    std::string new_salt;

    friend bool operator==(const ProcessRecord&, const ProcessRecord&) = default;
};

}  // namespace tamrelsafe
