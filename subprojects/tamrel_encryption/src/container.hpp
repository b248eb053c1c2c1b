// The encrypted container of every encrypted file and of every database that travels between
// devices:
//
//   offset 0       4 bytes   magic: "TSDB" (database, state file) or "TSPK" (package)
//   offset 4       2 bytes   "00"
//   offset 6       1 byte    '1' (16-byte salt) or '2' (17-byte salt)
//   offset 7       L bytes   salt of the key (16 or 17)
//   offset 7+L     24 bytes  XChaCha20-Poly1305 nonce
//   offset 31+L    n+16      ciphertext and tag, to the end
//
// The probes and parsers never throw for malformed bytes; they answer empty, false or none.
#pragma once

#include "atomic_file.hpp"
#include "keys.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamrel_storage {

inline constexpr std::string_view kDatabaseMagic = "TSDB";
inline constexpr std::string_view kPackageMagic = "TSPK";
inline constexpr std::size_t kHeaderBytes = 7;
// Header, nonce and tag around the salt and the ciphertext: a container has 47 + L bytes or more.
inline constexpr std::size_t kContainerOverheadBytes = kHeaderBytes + tamrel_enc::kNonceBytes + tamrel_enc::kTagBytes;
// Database files larger than this are not read (the vault reads no larger database either), so
// none is written: every writer of a "TSDB" container refuses a larger one.
inline constexpr std::size_t kMaximumDatabaseFileBytes = 64 * 1024 * 1024;

// The database container would be larger than kMaximumDatabaseFileBytes. Thrown before anything
// is created (no folder, no temporary file); what stands at the target is left as it is.
class DatabaseTooLargeError : public StorageWriteError {
public:
    explicit DatabaseTooLargeError(const WriteTarget& target);
};

// The size of the database container that seals a text of text_bytes under the key.
[[nodiscard]] std::size_t database_file_bytes(std::size_t text_bytes, const tamrel_enc::Key& key);

// A parsed container.
struct EncryptedFile {
    std::string salt;
    tamrel_enc::Encrypted sealed;

    [[nodiscard]] static std::optional<EncryptedFile> parse_database(std::string_view bytes);
    [[nodiscard]] static std::optional<EncryptedFile> parse_package(std::string_view bytes);

    // The sealed part of the database container in the file; throws tamrel_enc::DecryptionError
    // when the file is missing, larger than kMaximumDatabaseFileBytes or no well-formed "TSDB"
    // container.
    [[nodiscard]] static tamrel_enc::Encrypted read_database(const std::string& path);
};

// The 7-byte header for the salt, or empty when the salt is neither 16 bytes nor a valid
// 17-byte salt.
[[nodiscard]] std::string container_header(std::string_view magic, std::string_view salt);
// The salt of bytes that begin with a header of that magic and hold the whole salt, else empty.
[[nodiscard]] std::string salt_from_header(std::string_view magic, std::string_view bytes);

[[nodiscard]] bool is_package(std::string_view bytes);
[[nodiscard]] std::string package_salt(std::string_view bytes);  // empty unless is_package
// The salt of a well-formed container of the magic (at least 47 + L bytes), else empty.
[[nodiscard]] std::string container_salt(std::string_view magic, std::string_view bytes);

// The salt of the database file, read from its first 24 bytes; empty when it has none.
[[nodiscard]] std::string read_database_salt(const std::string& path);
// The whole file; empty when it cannot be opened or is larger than kMaximumDatabaseFileBytes.
[[nodiscard]] std::string read_whole_file(const std::string& path);

// The plaintext of the database file (a wiped string for the caller). Throws
// tamrel_enc::DecryptionError (bad file, another key, altered bytes), InvalidKeyError.
[[nodiscard]] std::string open_database(const std::string& path, const tamrel_enc::Key& key);

// Write a "TSDB" container atomically. Throw tamrel_enc::InvalidKeyError for a salt that gives
// no header (nothing is touched), DatabaseTooLargeError, and the errors of write_file. So do all
// the writers of database containers below.
void write_database(const WriteTarget& target, const tamrel_enc::Encrypted& sealed, const std::string& salt);
// Writes the database that a package seals as a "TSDB" container, atomically: the package's salt,
// nonce and ciphertext are written as they lie, after the database header. Throws
// tamrel_enc::DecryptionError for bytes that are no package (nothing is touched), and the errors of
// write_file.
void write_package_as_database(const WriteTarget& target, std::string_view package);
// Seals the plaintext under the key and writes it with the key's salt; the plaintext is wiped
// before the function returns or throws.
void encrypt_and_write_database(const WriteTarget& target, std::string plaintext, const tamrel_enc::Key& key);

// Sealing a large plaintext where it lies, without a second buffer: the plaintext follows
// container_room_before(key) bytes of a buffer (their content does not matter) and is best given
// kContainerRoomAfter bytes of spare capacity, so that the buffer does not move. seal_in_place
// turns the buffer into the whole container of the magic; on an exception (a key whose salt gives
// no header or whose size is wrong: tamrel_enc::InvalidKeyError) the buffer is wiped.
[[nodiscard]] std::size_t container_room_before(const tamrel_enc::Key& key);
inline constexpr std::size_t kContainerRoomAfter = tamrel_enc::kTagBytes;
void seal_in_place(std::string_view magic, std::string& buffer, const tamrel_enc::Key& key);
// Writes a whole database container (as seal_in_place makes it) atomically; the errors of write_file.
void write_database_container(const WriteTarget& target, std::string_view container);

// Seals the plaintext under the key and writes the whole database container atomically, block
// after block from a small buffer: no sealed copy of the plaintext is made. The seal mark of what
// was written; tamrel_enc::InvalidKeyError for a key whose salt gives no header or whose size is
// wrong (nothing is touched), and the errors of write_file.
[[nodiscard]] std::string seal_and_write_database(const WriteTarget& target, std::string_view plaintext,
                                                  const tamrel_enc::Key& key);
// The same for a plaintext held in pieces, sealed as their concatenation.
[[nodiscard]] std::string seal_and_write_database(const WriteTarget& target, std::span<const std::string_view> plaintext,
                                                  const tamrel_enc::Key& key);

// The mark of one sealing: the container's length, its bytes through the nonce after the magic
// (format, salt, nonce) and its tag. Every sealing draws a new nonce, and no other bytes open
// under a key with the nonce and tag of an earlier sealing, so a file whose mark equals that of a
// container written before holds that container or bytes that do not open at all. The magic is
// checked but not part of the mark: a package and a database file of one sealing have one mark.
// Empty for bytes too short to be a container of the magic.
[[nodiscard]] std::string seal_mark(std::string_view magic, std::string_view container);
// The same from the container's length, its first bytes (through the nonce: kLongestContainerStart
// bytes are always enough) and its last kTagBytes bytes, for a container not held whole.
inline constexpr std::size_t kLongestContainerStart =
    kHeaderBytes + tamrel_enc::kVersionedSaltBytes + tamrel_enc::kNonceBytes;
[[nodiscard]] std::string seal_mark(std::string_view magic, std::size_t length, std::string_view start,
                                    std::string_view tag);
// The seal mark of the file, reading only its start and its end; empty when the file cannot be
// read or holds no container of the magic.
[[nodiscard]] std::string read_seal_mark(std::string_view magic, const std::string& path);

// Seals the plaintext under the key straight into out as a whole container of the magic (header,
// salt, nonce, ciphertext), reusing out's buffer; tamrel_enc::InvalidKeyError for a key whose
// salt gives no header or whose size is wrong.
void seal_container(std::string_view magic, std::string_view plaintext, const tamrel_enc::Key& key, std::string& out);
// Opens a whole container of the magic under the key into plaintext, reusing its buffer when large
// enough: what it held is overwritten by the opened bytes, and wiped where they do not reach. False,
// plaintext empty and its buffer wiped, for bytes that are no such container, hold another salt
// than the key's, or do not open under the key.
[[nodiscard]] bool open_container(std::string_view magic, std::string_view bytes, const tamrel_enc::Key& key,
                                  std::string& plaintext);

// Opens a whole container of the magic under the key where it lies: the buffer then holds the
// plaintext alone (for the caller to wipe), and no second buffer of the file's size is made. False
// for bytes that are no such container or hold another salt than the key's (left as they were), or
// that do not open under the key (their sealed part is then zeroed); tamrel_enc::InvalidKeyError
// for a key of the wrong size.
[[nodiscard]] bool open_in_place(std::string_view magic, std::string& bytes, const tamrel_enc::Key& key);

// Whether the bytes are a whole container of the magic, of the key's salt, that opens under the
// key. Only the tag is checked: no plaintext is made.
[[nodiscard]] bool container_opens(std::string_view magic, std::string_view bytes, const tamrel_enc::Key& key);
// Turns a whole database container into the package of the same sealing where it lies (the two
// differ only in the magic). False, bytes untouched, for bytes that are no database container.
[[nodiscard]] bool database_to_package(std::string& bytes);

// A complete container in memory; tamrel_enc::InvalidKeyError for a salt that gives no header.
[[nodiscard]] std::string container_bytes(std::string_view magic, std::string_view salt,
                                          const tamrel_enc::Encrypted& sealed);
[[nodiscard]] std::string package_bytes(std::string_view salt, const tamrel_enc::Encrypted& sealed);
[[nodiscard]] std::string database_bytes(std::string_view salt, const tamrel_enc::Encrypted& sealed);

}  // namespace tamrel_storage
