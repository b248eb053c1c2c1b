/*
 * Checks each exported passkey and either adds it to its item's draft or records it as refused,
 * with a label and a reason. check_passkey runs the refusals in a fixed order. For Bitwarden
 * exports it checks the declared type, algorithm and curve; then it decodes the private key from
 * PEM or base64, reads it as PKCS#8 and checks its kind; then the rp id, credential id and user
 * handle, each of which fills its field of `passkey` on success; last the scalar and the caller's
 * key check. add_passkey fills display texts, counter and backup flag only after every check
 * passes. stored_passkey gives an accepted passkey its stored form, and File::add_passkey_notes
 * uses passkey_label and join_names to warn about counters and backup state.
 */
#include "import/passkeys.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "base64.hpp"
#include "passkey/passkey.hpp"
#include "passkey/site_host.hpp"
#include "vault/text_helpers.hpp"
#include "wiped_string.hpp"

namespace tamrel_import {

namespace {

using tamrelsafe::WipedString;

// Appended to every algorithm or curve refusal, so each reason also says which keys are kept.
constexpr std::string_view kEs256Sentence = ": TamrelSafe keeps ES256 passkeys only, ECDSA with P-256";
// Exported names longer than this are not echoed in a reason; named_kind replaces them with
// "another".
constexpr std::size_t kMaxNamedKindBytes = 32;

// For example "an RSA key (RS256)" becomes "an RSA key (RS256): TamrelSafe keeps ES256 passkeys
// only, ECDSA with P-256".
std::string es256_refusal(std::string_view what) {
    std::string reason(what);
    reason.append(kEs256Sentence);
    return reason;
}

// An exported algorithm or curve name as one line, or "another" when it is long.
std::string named_kind(std::string_view text) {
    std::string name = one_line(text);
    if (name.size() > kMaxNamedKindBytes) name = "another";
    return name;
}

// An empty declared field passes, so only a value that differs refuses; type, then algorithm, then
// curve, and the first mismatch is the reason.
std::string declared_kind_refusal(const ExportedPasskey& exported) {
    if (!exported.key_type.empty() && exported.key_type != "public-key") {
        return "of a kind TamrelSafe does not know, not a public key credential";
    }
    if (!exported.key_algorithm.empty() && exported.key_algorithm != "ECDSA") {
        return es256_refusal("a key of the algorithm " + named_kind(exported.key_algorithm));
    }
    if (!exported.key_curve.empty() && exported.key_curve != "P-256") {
        return es256_refusal("an ECDSA key of the curve " + named_kind(exported.key_curve));
    }
    return {};
}

// Only p256 is accepted; unreadable, and any value outside the listed cases, falls through to the
// read failure reason.
std::string key_kind_refusal(KeyKind kind) {
    switch (kind) {
        case KeyKind::p256:
            return {};
        case KeyKind::rsa:
            return es256_refusal("an RSA key (RS256)");
        case KeyKind::ed25519:
            return es256_refusal("an Ed25519 key (EdDSA)");
        case KeyKind::ed448:
            return es256_refusal("an Ed448 key (EdDSA)");
        case KeyKind::p384:
            return es256_refusal("an ECDSA key of the curve P-384");
        case KeyKind::p521:
            return es256_refusal("an ECDSA key of the curve P-521");
        case KeyKind::secp256k1:
            return es256_refusal("an ECDSA key of the curve secp256k1");
        case KeyKind::other_curve:
            return es256_refusal("an ECDSA key of another curve");
        case KeyKind::other_algorithm:
            return es256_refusal("a key of a kind TamrelSafe does not know");
        case KeyKind::unreadable:
            break;
    }
    return "its private key cannot be read";
}

// The 16 bytes of a UUID text "8-4-4-4-12"; none for anything else.
std::optional<std::string> uuid_bytes(std::string_view text) {
    // Any length other than 36 or a hyphen out of place gives none; the 32 remaining characters go
    // to from_hex, whose result is returned as it is.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return std::nullopt;
    }
    std::string digits;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (index != 8 && index != 13 && index != 18 && index != 23) digits.push_back(text[index]);
    }
    return tamrelsafe::from_hex(digits);
}

std::optional<std::string> credential_id_bytes(const ExportedPasskey& exported) {
    const std::string_view text = exported.credential_id;
    // Other exports give plain base64; Bitwarden gives either "b64." followed by base64, decoded
    // without the prefix, or a UUID text.
    if (!exported.from_bitwarden) return decode_base64(text, false);
    if (text.size() > 3 && text.starts_with("b64.")) return decode_base64(text.substr(4), false);
    return uuid_bytes(text);
}

// The rp id is refused unless its host from site_host equals its lowercase form; only on success
// is the host stored as the passkey's rp id.
std::string site_refusal(std::string_view rp_id, Passkey& passkey) {
    if (rp_id.empty()) return "it has no website, no RP id";
    std::optional<std::string> host = tamrel_autofill::site_host(rp_id);
    if (!host || *host != ascii_lower(rp_id)) return "its RP id is not a domain name";
    if (!tamrel_passkey::is_valid_rp_id(*host)) return "its RP id is an IP address, not a website's domain name";
    passkey.rp_id = std::move(*host);
    return {};
}

std::string credential_refusal(const ExportedPasskey& exported, Passkey& passkey) {
    if (exported.credential_id.empty()) return "it has no credential id";
    std::optional<std::string> id = credential_id_bytes(exported);
    if (!id) return "its credential id cannot be read";
    // The reason reports the decoded length and both bounds, so a user sees how far off the id is.
    if (id->size() < tamrel_passkey::kMinimumIdBytes || id->size() > tamrel_passkey::kMaximumIdBytes) {
        return "its credential id is " + std::to_string(id->size()) + " bytes long, TamrelSafe keeps those of " +
               std::to_string(tamrel_passkey::kMinimumIdBytes) + " to " +
               std::to_string(tamrel_passkey::kMaximumIdBytes);
    }
    passkey.credential_id = std::move(*id);
    return {};
}

std::string user_handle_refusal(std::string_view user_handle, Passkey& passkey) {
    // A handle that decodes to zero bytes is refused like an undecodable one; a too-long handle is
    // wiped before the refusal, as it is never stored.
    if (user_handle.empty()) return "it has no user handle";
    std::optional<std::string> handle = decode_base64(user_handle, false);
    if (!handle || handle->empty()) return "its user handle cannot be read";
    if (handle->size() > tamrel_passkey::kMaximumUserBytes) {
        tamrelsafe::wipe(*handle);
        return "its user handle is longer than " + std::to_string(tamrel_passkey::kMaximumUserBytes) + " bytes";
    }
    passkey.user_handle = std::move(*handle);
    return {};
}

// The scalar is checked against P-256 first. Without a key_check function nothing can verify the
// key, so it is refused. A failed check blames a missing public key or a mismatch, depending on
// whether PKCS#8 carried one.
std::string private_key_refusal(const KeyCheck& key_check, const Pkcs8Key& read_key) {
    if (!is_p256_scalar(read_key.key)) return "its private key is not a key of P-256";
    if (!key_check) return "its private key could not be checked";
    if (!key_check(read_key.key, read_key.public_key)) {
        return read_key.public_key.empty() ? "its private key is not a key of P-256"
                                           : "its private key does not match its public key";
    }
    return {};
}

// A passkey's label part: the text without control and direction characters, as one line.
std::string label_part(std::string_view text) {
    std::string shown = tamrel_passkey::display_text(text);
    std::string line = one_line(shown);
    tamrelsafe::wipe(shown);
    return line;
}

// The rp id, then ", " and the user name, or the display name when that is empty, e.g.
// "example.com, ann"; "a passkey" when both parts are empty.
std::string refused_label(const ExportedPasskey& exported) {
    std::string label = label_part(exported.rp_id);
    std::string person = label_part(exported.user_name.empty() ? exported.display_name : exported.user_name);
    if (!person.empty()) {
        if (label.empty()) {
            // With no rp id the person part becomes the whole label by a move, leaving no extra
            // copy.
            WipedString::move_assign(label, person);
        } else {
            label += ", " + person;
        }
    }
    tamrelsafe::wipe(person);
    if (label.empty()) label = "a passkey";
    return label;
}

// The counter text as an unsigned decimal number that stops at the largest value; 0 for an
// empty text or any byte other than a digit.
std::uint64_t counter_value(std::string_view text) {
    // Saturating: before each step, value > (max - digit) / 10 means value * 10 + digit would
    // overflow, so the result sticks at the largest value. "12" gives 1, then 12; "-1" or "1.5"
    // gives 0.
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char byte : text) {
        if (byte < '0' || byte > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(byte - '0');
        value = value > (kLargest - digit) / 10 ? kLargest : value * 10 + digit;
    }
    return value;
}

// with_labels(1, "1 passkey has", " passkeys have") gives "1 passkey has"; a count of 3 gives "3
// passkeys have".
std::string with_labels(std::size_t count, const char* one, const char* many) {
    return count == 1 ? std::string(one) : std::to_string(count) + many;
}

}  // namespace

std::string check_passkey(const ExportedPasskey& exported, const KeyCheck& key_check, Passkey& passkey,
                          Pkcs8Key& read_key) {
    // Only Bitwarden exports declare key type, algorithm and curve as separate fields that are
    // checked here.
    if (exported.from_bitwarden) {
        if (std::string reason = declared_kind_refusal(exported); !reason.empty()) return reason;
    }
    if (exported.key.empty()) return "it has no private key";
    std::optional<std::string> der =
        exported.key_is_pem ? read_pem(exported.key, "PRIVATE KEY") : decode_base64(exported.key, false);
    if (!der) return "its private key cannot be read";
    // The decoded DER is wiped right after reading, whatever kind read_pkcs8 found; the kind is
    // checked next.
    read_pkcs8(*der, read_key);
    tamrelsafe::wipe(*der);
    if (std::string reason = key_kind_refusal(read_key.kind); !reason.empty()) return reason;
    // Each step below may already have filled fields of `passkey` when a later one refuses; the
    // caller discards both records then.
    if (std::string reason = site_refusal(exported.rp_id, passkey); !reason.empty()) return reason;
    if (std::string reason = credential_refusal(exported, passkey); !reason.empty()) return reason;
    if (std::string reason = user_handle_refusal(exported.user_handle, passkey); !reason.empty()) return reason;
    // Matching private and public key runs last, after all cheaper checks on the export's texts.
    return private_key_refusal(key_check, read_key);
}

std::string add_passkey(const ExportedPasskey& exported, const KeyCheck& key_check, ItemDraft& draft) {
    Passkey passkey;
    Pkcs8Key read_key;
    std::string reason = check_passkey(exported, key_check, passkey, read_key);
    if (!reason.empty()) {
        // A refusal keeps the label and reason in the draft, marks passkeys as not imported, and
        // returns "label (reason)" to the caller.
        SkippedPasskey& skipped = draft.skipped_passkeys.emplace_back();
        skipped.label = refused_label(exported);
        skipped.reason = reason;
        draft.note_not_imported("passkeys");
        return skipped.label + " (" + reason + ")";
    }
    // Display texts and the counter are taken only once every check has passed.
    passkey.rp_name = tamrel_passkey::display_text(exported.rp_name);
    passkey.user_name = tamrel_passkey::display_text(exported.user_name);
    passkey.display_name = tamrel_passkey::display_text(exported.display_name);
    passkey.private_key = read_key.key;
    // A nonzero counter later leads to a note in File::add_passkey_notes.
    passkey.counter = counter_value(exported.counter);
    passkey.not_backed_up = exported.not_backed_up;
    draft.passkeys.push_back(std::move(passkey));
    return {};
}

// The algorithm is always ES256 and the prf is drawn fresh from randombytes_buf on each call, so
// two calls for one passkey give different prfs.
tamrel_passkey::Passkey stored_passkey(const Passkey& exported, const std::string& at, const std::string& by) {
    tamrel_passkey::Passkey passkey;
    passkey.id = exported.credential_id;
    passkey.rp = exported.rp_id;
    passkey.rp_name = exported.rp_name;
    passkey.user = exported.user_handle;
    passkey.user_name = exported.user_name;
    passkey.display_name = exported.display_name;
    passkey.algorithm = tamrel_passkey::kAlgorithmEs256;
    passkey.key = tamrelsafe::SecretBytes(exported.private_key);
    passkey.prf = tamrelsafe::SecretBytes(tamrel_passkey::kSecretBytes);
    randombytes_buf(passkey.prf.bytes(), passkey.prf.size());
    passkey.at = at;
    passkey.by = by;
    return passkey;
}

std::string passkey_label(const Passkey& passkey) {
    // Prefers the user name over the display name, e.g. "example.com (ann)"; only the rp id when
    // both are empty.
    const std::string& person = passkey.user_name.empty() ? passkey.display_name : passkey.user_name;
    if (person.empty()) return passkey.rp_id;
    return tamrelsafe::concat_text({passkey.rp_id, " (", person, ")"});
}

std::string join_names(const std::vector<std::string>& labels) {
    // Shows at most five labels; seven labels give the first five and " and 2 more".
    constexpr std::size_t kShown = 5;
    const std::size_t shown = std::min(labels.size(), kShown);
    const std::string more =
        labels.size() > kShown ? " and " + std::to_string(labels.size() - kShown) + " more" : std::string();
    std::size_t size = more.size();
    // Each label is counted with 2 bytes for ", ", one pair more than needed, so the reserved size
    // covers the whole join and the string never reallocates.
    for (std::size_t index = 0; index < shown; ++index) size += labels[index].size() + 2;
    std::string joined;
    joined.reserve(size);  // the names are exported texts: no growing copy of them is left behind
    for (std::size_t index = 0; index < shown; ++index) {
        if (index > 0) joined += ", ";
        joined += labels[index];
    }
    joined += more;
    return joined;
}

// Builds at most two notes, one for nonzero counters and one for passkeys not backed up; a passkey
// can appear in both. ScopedWipe wipes the label lists and the joined names on every exit.
void File::add_passkey_notes() {
    std::vector<std::string> counted;
    std::vector<std::string> not_backed_up;
    tamrelsafe::ScopedWipe wipe_labels(counted, not_backed_up);
    counted.reserve(passkeys.size());
    not_backed_up.reserve(passkeys.size());
    for (const Passkey& passkey : passkeys) {
        if (passkey.counter != 0) counted.push_back(passkey_label(passkey));
        if (passkey.not_backed_up) not_backed_up.push_back(passkey_label(passkey));
    }
    std::string names;
    tamrelsafe::ScopedWipe wipe_names(names);
    if (!counted.empty()) {
        names = join_names(counted);
        notes.push_back(tamrelsafe::concat_text(
            {with_labels(counted.size(), "1 passkey has", " passkeys have"), " a signature counter above 0 in ", source,
             ": ", names,
             ". TamrelSafe always sends 0, as its devices keep no count, which a website may take for a copied "
             "passkey and refuse. If one does, sign in another way and create a new passkey there."}));
        // Wiped before `names` is reused for the second note.
        tamrelsafe::wipe(names);
    }
    if (!not_backed_up.empty()) {
        names = join_names(not_backed_up);
        notes.push_back(tamrelsafe::concat_text(
            {with_labels(not_backed_up.size(), "1 passkey was", " passkeys were"), " registered as not backed up, as ",
             source, " says: ", names,
             ". TamrelSafe reports every passkey as backed up, as it syncs them, which a website that checks "
             "may refuse. If one does, sign in another way and create a new passkey there."}));
    }
}

}  // namespace tamrel_import
