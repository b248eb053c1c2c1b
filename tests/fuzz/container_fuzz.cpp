// The encrypted container reader with a fixed key: the input as a container (database and
// package), and the input as the plaintext of a container that must read back unchanged.
#include "container.hpp"
#include "errors.hpp"
#include "fuzz_support.hpp"
#include "keys.hpp"

#include <optional>
#include <string>

namespace {

// Built once on the first call and shared by every run, so each container written below opens
// under the same key.
const tamrel_enc::Key& fixed_key() {
    static const tamrel_enc::Key key = [] {
        tamrel_enc::Key made;
        made.key = std::string(32, '\x42');
        made.salt = std::string(16, '\x5a');
        return made;
    }();
    return key;
}

// An empty optional stands for both a failed parse and a failed decryption, so callers compare one
// optional against the expected plaintext.
std::optional<std::string> open(const std::optional<tamrel_storage::EncryptedFile>& file) {
    if (!file) return std::nullopt;
    try {
        return tamrel_enc::decrypt(file->sealed, fixed_key());
    } catch (const tamrel_enc::DecryptionError&) {
        return std::nullopt;
    }
}

}  // namespace

// The calls whose results are dropped only have to return or throw without crashing on any input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = tamrel_fuzz::text_of(data, size);
    using tamrel_storage::EncryptedFile;
    (void)open(EncryptedFile::parse_database(input));
    (void)open(EncryptedFile::parse_package(input));
    (void)tamrel_storage::is_package(input);
    (void)tamrel_storage::package_salt(input);
    (void)tamrel_storage::salt_from_header(tamrel_storage::kDatabaseMagic, input);

    // The first byte picks the salt form; the rest is the plaintext.
    if (input.empty()) return 0;
    // An odd first byte gives a 16-byte salt and an even one a 17-byte salt; for example "\x01abc"
    // gives 16 bytes and the plaintext "abc".
    const std::string salt = (input[0] & 1) ? std::string(16, '\x5a') : std::string(16, '\x5a') + '\x01';
    const std::string plaintext(input.substr(1));
    const tamrel_enc::Encrypted sealed = tamrel_enc::encrypt(plaintext, fixed_key());
    const std::string database = tamrel_storage::database_bytes(salt, sealed);
    const std::string package = tamrel_storage::package_bytes(salt, sealed);
    // Each writer's output has to parse again under its own reader and carry the same salt.
    const std::optional<EncryptedFile> read_database = EncryptedFile::parse_database(database);
    const std::optional<EncryptedFile> read_package = EncryptedFile::parse_package(package);
    tamrel_fuzz::check(read_database && read_database->salt == salt, "a written database container parses");
    tamrel_fuzz::check(read_package && read_package->salt == salt, "a written package parses");
    tamrel_fuzz::check(open(read_database) == plaintext, "a database container opens to its plaintext");
    tamrel_fuzz::check(open(read_package) == plaintext, "a package opens to its plaintext");
    // The two headers differ enough that a package never passes as a database.
    tamrel_fuzz::check(!EncryptedFile::parse_database(package), "a package is no database");
    return 0;
}
