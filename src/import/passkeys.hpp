// Passkeys of an export: the check that an exported passkey is one TamrelSafe can store (an
// ES256 key, a credential id, a user handle and a website's domain name as relying party), and
// the step that adds it to its item's draft or records it as refused with a reason.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "import/drafts.hpp"
#include "import/key_material.hpp"
#include "import/records.hpp"
#include "passkey/passkey.hpp"

namespace tamrel_import {

// One exported passkey as a reader hands it over. The views point into the parsed export and
// are valid during the call only; an absent value is an empty view.
struct ExportedPasskey {
    bool from_bitwarden = false;  // Bitwarden's credential id forms; key type, algorithm and curve checked
    std::string_view credential_id;
    std::string_view rp_id;
    std::string_view rp_name;
    std::string_view user_handle;  // base64 of its bytes
    std::string_view user_name;
    std::string_view display_name;
    std::string_view key;  // base64 of a PKCS#8 structure, or a PEM block around it
    bool key_is_pem = false;
    std::string_view key_type;
    std::string_view key_algorithm;
    std::string_view key_curve;
    std::string_view counter;  // as text
    bool not_backed_up = false;
};

// Empty when the passkey is accepted: `passkey` then holds the checked rp id, credential id
// and user handle, and `read_key` the private scalar. Otherwise the reason, and the caller
// discards both records (which wipes them).
[[nodiscard]] std::string check_passkey(const ExportedPasskey& exported, const KeyCheck& key_check, Passkey& passkey,
                                        Pkcs8Key& read_key);

// Adds the passkey to the draft's passkeys, or a refusal to its skipped passkeys. Returns ""
// when added, else the passkey's label, " (", the reason and ")".
[[nodiscard]] std::string add_passkey(const ExportedPasskey& exported, const KeyCheck& key_check, ItemDraft& draft);

// The stored form of a checked passkey: ES256, a new random prf, made at `at` by `by`. The
// export's counter and backup state are not kept.
[[nodiscard]] tamrel_passkey::Passkey stored_passkey(const Passkey& exported, const std::string& at,
                                                     const std::string& by);

// "rp (person)" or the rp id alone; the parts as stored.
[[nodiscard]] std::string passkey_label(const Passkey& passkey);
// The first five names (or labels) joined by ", ", and " and N more" for the others.
[[nodiscard]] std::string join_names(const std::vector<std::string>& labels);

}  // namespace tamrel_import
