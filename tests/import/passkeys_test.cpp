// Exported passkeys: every refusal reason in its order, the accepted passkey as a record the
// passkey library stores and reads back, labels, counters and the file's passkey notes.
#include "import/passkeys.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base64.hpp"
#include "import_test_support.hpp"
#include "passkey/passkey.hpp"
#include "passkey/p256.hpp"

namespace {

using namespace tamrel_import;
using tamrel_import_test::key_check;

std::string bytes(std::string_view hex) { return tamrelsafe::from_hex(hex).value(); }
std::string url64(std::string_view data) { return tamrel_base_64::encode(data, tamrel_base_64::Variant::url_unpadded); }

std::string der(unsigned char tag, const std::string& content) {
    std::string element(1, static_cast<char>(tag));
    if (content.size() >= 0x80) element += '\x81';
    element += static_cast<char>(content.size());
    return element + content;
}

const std::string kScalar = bytes("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
const std::string kEcPublicKey = der(0x06, bytes("2a8648ce3d0201"));

std::string public_point(const std::string& scalar) {
    const auto point = tamrelsafe::passkey::public_from_private(scalar).value();
    return "\x04" + point.x + point.y;
}

// PKCS#8 of an EC key on the curve with the given OID, the point inside when given.
std::string ec_pkcs8(const std::string& curve_oid, const std::string& scalar, const std::string& point = "") {
    const std::string inner =
        der(0x30, bytes("020101") + der(0x04, scalar) + (point.empty() ? "" : der(0xA1, der(0x03, '\0' + point))));
    return der(0x30, bytes("020100") + der(0x30, kEcPublicKey + der(0x06, bytes(curve_oid))) + der(0x04, inner));
}
std::string p256_pkcs8(const std::string& scalar, const std::string& point = "") {
    return ec_pkcs8("2a8648ce3d030107", scalar, point);
}
// PKCS#8 of a key of another algorithm, with NULL parameters.
std::string other_pkcs8(const std::string& algorithm_oid) {
    return der(0x30, bytes("020100") + der(0x30, der(0x06, bytes(algorithm_oid)) + bytes("0500")) + der(0x04, "x"));
}
const std::string kEd25519 =
    der(0x30, bytes("020100") + der(0x30, der(0x06, bytes("2b6570"))) + der(0x04, der(0x04, std::string(32, '\x05'))));

// Storage for the texts an ExportedPasskey views.
struct Exported {
    std::string credential_id = "5a2b4c6d-7e8f-4a1b-9c2d-3e4f5a6b7c8d";
    std::string rp_id = "Shop.Example.com";
    std::string user_handle = url64("user-1");
    std::string user_name = "alice";
    std::string display_name = "Alice";
    std::string key = url64(p256_pkcs8(kScalar, public_point(kScalar)));
    std::string key_type = "public-key";
    std::string key_algorithm = "ECDSA";
    std::string key_curve = "P-256";
    std::string counter = "0";
    bool from_bitwarden = true;
    bool key_is_pem = false;

    ExportedPasskey view() const {
        ExportedPasskey exported;
        exported.from_bitwarden = from_bitwarden;
        exported.credential_id = credential_id;
        exported.rp_id = rp_id;
        exported.rp_name = "Shop";
        exported.user_handle = user_handle;
        exported.user_name = user_name;
        exported.display_name = display_name;
        exported.key = key;
        exported.key_is_pem = key_is_pem;
        exported.key_type = key_type;
        exported.key_algorithm = key_algorithm;
        exported.key_curve = key_curve;
        exported.counter = counter;
        return exported;
    }
};

std::string pem(const std::string& der_bytes) {
    return "-----BEGIN PRIVATE KEY-----\n" + tamrel_base_64::encode(der_bytes) + "\n-----END PRIVATE KEY-----\n";
}

TEST(ExportedPasskeys, EachRefusalHasItsReason) {
    const std::string es256 = ": TamrelSafe keeps ES256 passkeys only, ECDSA with P-256";
    struct Case {
        const char* name;
        std::function<void(Exported&)> change;
        std::string reason;
        KeyCheck check = key_check();
    };
    const std::vector<Case> cases = {
        {"accepted", [](Exported&) {}, ""},
        {"key type", [](Exported& e) { e.key_type = "Public-Key"; },
         "of a kind TamrelSafe does not know, not a public key credential"},
        {"empty key type passes", [](Exported& e) { e.key_type = ""; }, ""},
        {"key algorithm", [](Exported& e) { e.key_algorithm = "EdDSA"; }, "a key of the algorithm EdDSA" + es256},
        {"long key algorithm", [](Exported& e) { e.key_algorithm = std::string(40, 'A'); },
         "a key of the algorithm another" + es256},
        {"Bitwarden curve before the key",
         [](Exported& e) {
             e.key_curve = "P-384";
             e.key = "!";
         },
         "an ECDSA key of the curve P-384" + es256},
        {"no private key", [](Exported& e) { e.key = ""; }, "it has no private key"},
        {"key of no PKCS#8 structure", [](Exported& e) { e.key = url64("not a key"); },
         "its private key cannot be read"},
        {"PEM where base64 is expected", [](Exported& e) { e.key = pem(p256_pkcs8(kScalar)); },
         "its private key cannot be read"},
        {"PEM from KeePassXC",
         [](Exported& e) {
             e.from_bitwarden = false;
             e.key_is_pem = true;
             e.key = pem(p256_pkcs8(kScalar));
             e.credential_id = url64(std::string(16, 'c'));
         },
         ""},
        {"KeePassXC P-384 key",
         [](Exported& e) {
             e.from_bitwarden = false;
             e.key_is_pem = true;
             e.key = pem(ec_pkcs8("2b81040022", std::string(48, '\x01')));
         },
         "an ECDSA key of the curve P-384" + es256},
        {"Ed25519 key", [](Exported& e) { e.key = url64(kEd25519); }, "an Ed25519 key (EdDSA)" + es256},
        {"RSA key", [](Exported& e) { e.key = url64(other_pkcs8("2a864886f70d010101")); },
         "an RSA key (RS256)" + es256},
        {"Ed448 key", [](Exported& e) { e.key = url64(other_pkcs8("2b6571")); }, "an Ed448 key (EdDSA)" + es256},
        {"X25519 key", [](Exported& e) { e.key = url64(other_pkcs8("2b656e")); },
         "a key of a kind TamrelSafe does not know" + es256},
        {"P-521 key", [](Exported& e) { e.key = url64(ec_pkcs8("2b81040023", kScalar)); },
         "an ECDSA key of the curve P-521" + es256},
        {"secp256k1 key", [](Exported& e) { e.key = url64(ec_pkcs8("2b8104000a", kScalar)); },
         "an ECDSA key of the curve secp256k1" + es256},
        {"brainpool key", [](Exported& e) { e.key = url64(ec_pkcs8("2b2403030208010107", kScalar)); },
         "an ECDSA key of another curve" + es256},
        {"no rp id",
         [](Exported& e) {
             e.rp_id = "";
             e.credential_id = url64("short");
         },
         "it has no website, no RP id"},
        {"rp id with scheme", [](Exported& e) { e.rp_id = "https://shop.example.com"; },
         "its RP id is not a domain name"},
        {"rp id with port", [](Exported& e) { e.rp_id = "shop.example.com:443"; }, "its RP id is not a domain name"},
        {"rp id with path", [](Exported& e) { e.rp_id = "shop.example.com/"; }, "its RP id is not a domain name"},
        {"rp id with leading space", [](Exported& e) { e.rp_id = " shop.example.com"; },
         "its RP id is not a domain name"},
        {"rp id with underscore", [](Exported& e) { e.rp_id = "my_shop.example.com"; },
         "its RP id is not a domain name"},
        {"rp id with two dots", [](Exported& e) { e.rp_id = "shop..example.com"; }, "its RP id is not a domain name"},
        {"rp id with a 64-byte label", [](Exported& e) { e.rp_id = std::string(64, 'a') + ".com"; },
         "its RP id is not a domain name"},
        {"rp id an IPv4 address", [](Exported& e) { e.rp_id = "192.168.1.10"; },
         "its RP id is an IP address, not a website's domain name"},
        {"no credential id", [](Exported& e) { e.credential_id = ""; }, "it has no credential id"},
        {"UUID with a g", [](Exported& e) { e.credential_id = "5a2b4c6d-7e8f-4a1b-9c2d-3e4f5a6b7c8g"; },
         "its credential id cannot be read"},
        {"Bitwarden id without b64.", [](Exported& e) { e.credential_id = url64(std::string(20, 'i')); },
         "its credential id cannot be read"},
        {"Bitwarden b64. id", [](Exported& e) { e.credential_id = "b64." + url64(std::string(20, 'i')); }, ""},
        {"15-byte id", [](Exported& e) { e.credential_id = "b64." + url64(std::string(15, 'i')); },
         "its credential id is 15 bytes long, TamrelSafe keeps those of 16 to 64"},
        {"64-byte id", [](Exported& e) { e.credential_id = "b64." + url64(std::string(64, 'i')); }, ""},
        {"65-byte id", [](Exported& e) { e.credential_id = "b64." + url64(std::string(65, 'i')); },
         "its credential id is 65 bytes long, TamrelSafe keeps those of 16 to 64"},
        {"no user handle", [](Exported& e) { e.user_handle = ""; }, "it has no user handle"},
        {"user handle of only =", [](Exported& e) { e.user_handle = "===="; }, "its user handle cannot be read"},
        {"64-byte user handle", [](Exported& e) { e.user_handle = url64(std::string(64, 'u')); }, ""},
        {"65-byte user handle", [](Exported& e) { e.user_handle = url64(std::string(65, 'u')); },
         "its user handle is longer than 64 bytes"},
        {"zero scalar", [](Exported& e) { e.key = url64(p256_pkcs8(std::string(32, '\0'))); },
         "its private key is not a key of P-256"},
        {"no key check", [](Exported&) {}, "its private key could not be checked", KeyCheck()},
        {"public key of another scalar",
         [](Exported& e) { e.key = url64(p256_pkcs8(kScalar, public_point(std::string(31, '\0') + '\x02'))); },
         "its private key does not match its public key"},
        {"public key off the curve",
         [](Exported& e) { e.key = url64(p256_pkcs8(kScalar, "\x04" + std::string(64, '\x11'))); },
         "its private key does not match its public key"},
        {"first failing check counts",
         [](Exported& e) {
             e.rp_id = "";
             e.credential_id = "b64." + url64(std::string(10, 'i'));
         },
         "it has no website, no RP id"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Exported exported;
        test.change(exported);
        Passkey passkey;
        Pkcs8Key read_key;
        EXPECT_EQ(check_passkey(exported.view(), test.check, passkey, read_key), test.reason);
    }
}

TEST(ExportedPasskeys, AcceptedPasskeyIsARecordThePasskeyLibraryKeeps) {
    Exported exported;
    exported.counter = "7";
    ItemDraft draft;
    ASSERT_EQ(add_passkey(exported.view(), key_check(), draft), "");
    ASSERT_EQ(draft.passkeys.size(), 1u);
    const Passkey& imported = draft.passkeys[0];
    EXPECT_EQ(imported.rp_id, "shop.example.com");  // stored in lower case
    EXPECT_EQ(imported.credential_id, bytes("5a2b4c6d7e8f4a1b9c2d3e4f5a6b7c8d"));
    EXPECT_EQ(imported.counter, 7u);

    tamrel_passkey::Passkey record;
    record.id = imported.credential_id;
    record.rp = imported.rp_id;
    record.rp_name = imported.rp_name;
    record.user = imported.user_handle;
    record.user_name = imported.user_name;
    record.display_name = imported.display_name;
    record.key = tamrelsafe::SecretBytes(imported.private_key);
    record.prf = tamrelsafe::SecretBytes(std::string(32, '\x09'));
    record.at = "2024-01-01T00:00:00.000000Z";
    record.by = "test";
    const auto entry = tamrel_passkey::to_entry(record);
    ASSERT_TRUE(entry.has_value());
    auto read_back = tamrel_passkey::read_passkey_with_secrets(*entry);
    ASSERT_TRUE(read_back.has_value());
    EXPECT_EQ(read_back->id, record.id);
    EXPECT_EQ(read_back->rp, "shop.example.com");
    EXPECT_EQ(read_back->user, "user-1");
    EXPECT_TRUE(read_back->key.equals(kScalar));
    // The stored key signs what the exported public key verifies.
    const auto exported_public = tamrelsafe::passkey::parse_public_point(public_point(kScalar)).value();
    const auto signature = tamrelsafe::passkey::sign(read_back->key.view(), "challenge").value();
    EXPECT_TRUE(exported_public.verify("challenge", signature));
}

TEST(ExportedPasskeys, RefusedPasskeyLabels) {
    struct Case {
        const char* rp_id;
        const char* user_name;
        const char* display_name;
        const char* label;
    };
    const Case cases[] = {
        {"192.168.1.1", "U", "D", "192.168.1.1, U"},
        {"192.168.1.1", "", "D", "192.168.1.1, D"},
        {"", "", "D", "D"},
        {"", "", "", "a passkey"},
        {"bad\nrp", "", "", "badrp"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        Exported exported;
        exported.rp_id = test.rp_id;
        exported.user_name = test.user_name;
        exported.display_name = test.display_name;
        exported.key = "";
        ItemDraft draft;
        EXPECT_EQ(add_passkey(exported.view(), key_check(), draft),
                  std::string(test.label) + " (it has no private key)");
        EXPECT_EQ(add_passkey(exported.view(), key_check(), draft),
                  std::string(test.label) + " (it has no private key)");
        ASSERT_EQ(draft.skipped_passkeys.size(), 2u);
        EXPECT_EQ(draft.skipped_passkeys[0].label, test.label);
        EXPECT_EQ(draft.not_imported, std::vector<std::string>{"passkeys"});
    }
}

TEST(ExportedPasskeys, CounterTexts) {
    struct Case {
        const char* text;
        std::uint64_t counter;
    };
    const Case cases[] = {{"0", 0},
                          {"", 0},
                          {"true", 0},
                          {"7", 7},
                          {"18446744073709551615", UINT64_MAX},
                          {"99999999999999999999999", UINT64_MAX},
                          {"12a", 0},
                          {"-1", 0},
                          {"+5", 0}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        Exported exported;
        exported.counter = test.text;
        ItemDraft draft;
        ASSERT_EQ(add_passkey(exported.view(), key_check(), draft), "");
        EXPECT_EQ(draft.passkeys.at(0).counter, test.counter);
    }
}

TEST(ExportedPasskeys, LabelsAndTheirList) {
    Passkey passkey;
    passkey.rp_id = "R";
    EXPECT_EQ(passkey_label(passkey), "R");
    passkey.display_name = "D";
    EXPECT_EQ(passkey_label(passkey), "R (D)");
    passkey.user_name = "U";
    EXPECT_EQ(passkey_label(passkey), "R (U)");

    EXPECT_EQ(join_names({}), "");
    EXPECT_EQ(join_names({"a", "b", "c", "d", "e"}), "a, b, c, d, e");
    EXPECT_EQ(join_names({"a", "b", "c", "d", "e", "f", "g"}), "a, b, c, d, e and 2 more");
}

TEST(ExportedPasskeys, FileNotesOnCountersAndBackups) {
    File file;
    file.source = "KeePassXC";
    for (const auto& [rp, counter, not_backed_up] :
         {std::tuple{"a.example", 0u, true}, std::tuple{"b.example", 3u, true}, std::tuple{"c.example", 0u, false}}) {
        Passkey& passkey = file.passkeys.emplace_back();
        passkey.rp_id = rp;
        passkey.counter = counter;
        passkey.not_backed_up = not_backed_up;
    }
    file.add_passkey_notes();
    ASSERT_EQ(file.notes.size(), 2u);
    EXPECT_EQ(file.notes[0],
              "1 passkey has a signature counter above 0 in KeePassXC: b.example. TamrelSafe always sends 0, as its "
              "devices keep no count, which a website may take for a copied passkey and refuse. If one does, sign in "
              "another way and create a new passkey there.");
    EXPECT_EQ(
        file.notes[1],
        "2 passkeys were registered as not backed up, as KeePassXC says: a.example, b.example. TamrelSafe reports "
        "every passkey as backed up, as it syncs them, which a website that checks may refuse. If one does, sign "
        "in another way and create a new passkey there.");
    File without;
    without.add_passkey_notes();
    EXPECT_TRUE(without.notes.empty());
}

}  // namespace
