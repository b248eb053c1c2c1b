/*
 * Builds, parses, seals and opens the containers that hold databases and packages. Each container
 * is a header (a magic, the format digits "00" and a version digit), then the salt, a nonce, and
 * XChaCha20-Poly1305 ciphertext ending in its tag. Readers find the parts through salt_from_header
 * and view_container, while sealers build the header with container_header.
 * seal_and_write_database runs the same cipher piece by piece while writing, so its output opens
 * like any other container. The magic is not authenticated, so a container changes between
 * database and package by rewriting its header alone. Several functions wipe or zero spare storage
 * so that no plaintext stays behind.
 */
#include "container.hpp"

#include "errors.hpp"
#include "wiped_string.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace tamrel_storage {

namespace {

// The two digits that follow the magic in every header; salt_from_header refuses any other pair.
constexpr std::string_view kFormatDigits = "00";
// The version digit ends the header and fixes the salt length: '1' means a kArgon2SaltBytes salt
// and '2' a kVersionedSaltBytes salt, as container_header writes it and salt_from_header reads it.
constexpr char kVersion1Digit = '1';
constexpr char kVersion2Digit = '2';
// Length of the magic at the start of the header; database_to_package replaces exactly these
// bytes.
constexpr std::size_t kMagicBytes = 4;
// How many bytes read_database_salt takes from the start of the file: a header followed by a
// version-2 salt.
constexpr std::size_t kLongestHeaderAndSalt = kHeaderBytes + tamrel_enc::kVersionedSaltBytes;

// A container's parts as views into its bytes.
struct ContainerView {
    // Copied out of the bytes, so it outlives them; nonce and ciphertext are views, valid only
    // while the parsed bytes live.
    std::string salt;
    std::string_view nonce;
    // Everything after the nonce, with the tag at its end.
    std::string_view ciphertext;
};

// Returns nothing if the header or salt is bad, or if the bytes are shorter than the salt plus
// kContainerOverheadBytes; otherwise the ciphertext is all that follows the nonce.
std::optional<ContainerView> view_container(std::string_view magic, std::string_view bytes) {
    std::string salt = salt_from_header(magic, bytes);
    if (salt.empty() || bytes.size() < salt.size() + kContainerOverheadBytes) {
        return std::nullopt;
    }
    // Skips the header and the salt, which leaves the nonce and then the ciphertext.
    const std::string_view rest = bytes.substr(kHeaderBytes + salt.size());
    return ContainerView{std::move(salt), rest.substr(0, tamrel_enc::kNonceBytes),
                         rest.substr(tamrel_enc::kNonceBytes)};
}

// The view of a container that may open under the key: of the key's salt, with a whole tag.
std::optional<ContainerView> view_container_for(std::string_view magic, std::string_view bytes,
                                                const tamrel_enc::Key& key) {
    std::optional<ContainerView> view = view_container(magic, bytes);
    // The salt must be the key's own, so a container sealed under another salt is refused without
    // trying the key; the key length and a whole tag are checked too.
    if (!view || view->salt != key.salt || key.key.size() != tamrel_enc::kKeyBytes ||
        view->ciphertext.size() < tamrel_enc::kTagBytes) {
        return std::nullopt;
    }
    return view;
}

// Same split as view_container, but the parts are copied into an EncryptedFile so they outlive the
// bytes.
std::optional<EncryptedFile> parse(std::string_view magic, std::string_view bytes) {
    std::optional<ContainerView> view = view_container(magic, bytes);
    if (!view) {
        return std::nullopt;
    }
    EncryptedFile file;
    file.salt = std::move(view->salt);
    file.sealed.nonce.assign(view->nonce);
    file.sealed.ciphertext.assign(view->ciphertext);
    return file;
}

}  // namespace

DatabaseTooLargeError::DatabaseTooLargeError(const WriteTarget& target) : StorageWriteError(target) {}

std::size_t database_file_bytes(std::size_t text_bytes, const tamrel_enc::Key& key) {
    return container_room_before(key) + text_bytes + kContainerRoomAfter;
}

namespace {

// Every writer of a database container asks this with the container's size before it touches
// anything: a file that no reader would take is not written.
void refuse_too_large(const WriteTarget& target, std::size_t container_bytes) {
    if (container_bytes > kMaximumDatabaseFileBytes) {
        throw DatabaseTooLargeError(target);
    }
}

}  // namespace

std::optional<EncryptedFile> EncryptedFile::parse_database(std::string_view bytes) {
    return parse(kDatabaseMagic, bytes);
}

std::optional<EncryptedFile> EncryptedFile::parse_package(std::string_view bytes) {
    return parse(kPackageMagic, bytes);
}

// A missing, unreadable or malformed file raises DecryptionError, the same error a wrong key
// gives.
tamrel_enc::Encrypted EncryptedFile::read_database(const std::string& path) {
    std::optional<EncryptedFile> file = parse_database(read_whole_file(path));
    if (!file) {
        throw tamrel_enc::DecryptionError();
    }
    return std::move(file->sealed);
}

// Returns empty for an invalid salt, and every caller treats empty as a bad key. The version digit
// follows from the salt length: a kArgon2SaltBytes salt gives magic, "00", '1', and any other
// valid salt gives '2'.
std::string container_header(std::string_view magic, std::string_view salt) {
    if (!tamrel_enc::salt_is_valid(salt)) {
        return {};
    }
    std::string header(magic);
    header += kFormatDigits;
    header += salt.size() == tamrel_enc::kArgon2SaltBytes ? kVersion1Digit : kVersion2Digit;
    return header;
}

// Checks the magic, the "00" digits, the version digit (the header's last byte) and that the bytes
// reach the end of the salt. Any mismatch, or a salt that salt_is_valid refuses, gives an empty
// string.
std::string salt_from_header(std::string_view magic, std::string_view bytes) {
    if (bytes.size() < kHeaderBytes || bytes.substr(0, kMagicBytes) != magic ||
        bytes.substr(kMagicBytes, kFormatDigits.size()) != kFormatDigits) {
        return {};
    }
    const char version = bytes[kHeaderBytes - 1];
    if (version != kVersion1Digit && version != kVersion2Digit) {
        return {};
    }
    const std::size_t salt_bytes =
        version == kVersion1Digit ? tamrel_enc::kArgon2SaltBytes : tamrel_enc::kVersionedSaltBytes;
    if (bytes.size() < kHeaderBytes + salt_bytes) {
        return {};
    }
    const std::string_view salt = bytes.substr(kHeaderBytes, salt_bytes);
    return tamrel_enc::salt_is_valid(salt) ? std::string(salt) : std::string();
}

bool is_package(std::string_view bytes) { return !package_salt(bytes).empty(); }

std::string package_salt(std::string_view bytes) { return container_salt(kPackageMagic, bytes); }

// Gives the header's salt only when the bytes are long enough for a whole container around it,
// otherwise an empty string.
std::string container_salt(std::string_view magic, std::string_view bytes) {
    std::string salt = salt_from_header(magic, bytes);
    if (bytes.size() < salt.size() + kContainerOverheadBytes) {
        salt.clear();
    }
    return salt;
}

namespace {

// Up to `length` bytes of the open file from the offset; fewer at its end or on a read error.
std::string read_at(int descriptor, std::size_t offset, std::size_t length) {
    // pread takes an explicit offset, so the descriptor's position is neither used nor moved. The
    // loop stops at end of file (0) or on an error (negative), and the final resize makes a short
    // read show as a shorter string.
    std::string bytes(length, '\0');
    std::size_t filled = 0;
    ssize_t count = 0;
    while (filled < length && (count = pread(descriptor, bytes.data() + filled, length - filled,
                                             static_cast<off_t>(offset + filled))) > 0) {
        filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace

// Only the first bytes are read, so the salt is known without reading the ciphertext. The rest of
// the file's length is not checked here, unlike container_salt.
std::string read_database_salt(const std::string& path) {
    std::size_t size = 0;
    const int descriptor = open_regular_file(path, size);
    if (descriptor < 0) {
        return {};
    }
    const std::string start = read_at(descriptor, 0, kLongestHeaderAndSalt);
    close(descriptor);
    return salt_from_header(kDatabaseMagic, start);
}

std::string read_whole_file(const std::string& path) {
    std::optional<std::string> bytes = read_file_bounded(path, 0, kMaximumDatabaseFileBytes);
    // An empty result is refused by every parser, so a failed read ends as a parse failure.
    return bytes ? std::move(*bytes) : std::string();
}

std::string open_database(const std::string& path, const tamrel_enc::Key& key) {
    const std::string bytes = read_whole_file(path);
    // Unlike view_container_for, this does not compare the container's salt with the key's before
    // decrypting.
    const std::optional<ContainerView> view = view_container(kDatabaseMagic, bytes);
    if (!view) {
        throw tamrel_enc::DecryptionError();
    }
    return tamrel_enc::decrypt(view->nonce, view->ciphertext, key);
}

// The salt comes apart from the sealed parts and decides the header. The size check counts header,
// salt, nonce and ciphertext before anything is written, and the header goes to write_file
// separately from the body.
void write_database(const WriteTarget& target, const tamrel_enc::Encrypted& sealed, const std::string& salt) {
    const std::string header = container_header(kDatabaseMagic, salt);
    if (header.empty()) {
        throw tamrel_enc::InvalidKeyError();
    }
    refuse_too_large(target, header.size() + salt.size() + sealed.nonce.size() + sealed.ciphertext.size());
    std::string body;
    // The body is wiped when the function leaves, also if write_file throws.
    tamrelsafe::ScopedWipe wipe_body(body);
    body.reserve(salt.size() + sealed.nonce.size() + sealed.ciphertext.size());
    body += salt;
    body += sealed.nonce;
    body += sealed.ciphertext;
    write_file(target, body, header);
}

// Turns a package into a database file without re-encrypting: the bytes after the header are kept
// unchanged, and only the header gets the database magic. This works because the magic is not part
// of the authenticated data.
void write_package_as_database(const WriteTarget& target, std::string_view package) {
    const std::optional<ContainerView> view = view_container(kPackageMagic, package);
    // The version digit is rebuilt from the salt length, so it matches the package's own.
    const std::string header = view ? container_header(kDatabaseMagic, view->salt) : std::string();
    if (header.empty()) {
        throw tamrel_enc::DecryptionError();
    }
    refuse_too_large(target, package.size());
    write_file(target, package.substr(kHeaderBytes), header);
}

namespace {

// Writes the header, the key's salt and a new nonce at the start of the container (already of
// its whole size) and seals the plaintext after them; the plaintext may lie there already.
void seal_after_header(const std::string& header, const tamrel_enc::Key& key, std::string& container,
                       const char* plaintext, std::size_t plaintext_bytes) {
    // The container must already be room_before + plaintext + tag bytes long. With header h and
    // salt s, the nonce sits at h+s, the ciphertext at h+s+kNonceBytes, and the combined-mode
    // encryption writes the tag right after the ciphertext, in the last kTagBytes.
    header.copy(container.data(), header.size());
    key.salt.copy(container.data() + header.size(), key.salt.size());
    auto* bytes = reinterpret_cast<unsigned char*>(container.data());
    unsigned char* sealed = bytes + header.size() + key.salt.size() + tamrel_enc::kNonceBytes;
    unsigned char* nonce = sealed - tamrel_enc::kNonceBytes;
    // A new random nonce on each sealing, written in place before the encryption reads it.
    randombytes_buf(nonce, tamrel_enc::kNonceBytes);
    unsigned long long sealed_length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed, &sealed_length, reinterpret_cast<const unsigned char*>(plaintext), plaintext_bytes, nullptr, 0, nullptr,
        nonce, reinterpret_cast<const unsigned char*>(key.key.data()));
}

}  // namespace

void seal_container(std::string_view magic, std::string_view plaintext, const tamrel_enc::Key& key, std::string& out) {
    tamrel_enc::ensure_sodium();
    const std::string header = container_header(magic, key.salt);
    if (header.empty() || key.key.size() != tamrel_enc::kKeyBytes) {
        throw tamrel_enc::InvalidKeyError();
    }
    // Exactly the size seal_after_header fills: the room before the ciphertext, the plaintext, and
    // the tag.
    out.resize(container_room_before(key) + plaintext.size() + tamrel_enc::kTagBytes);
    seal_after_header(header, key, out, plaintext.data(), plaintext.size());
}

// On any failure (a wrong salt or key length, a short container, a failed tag) the plaintext
// string is wiped and false is returned, so no earlier contents survive.
bool open_container(std::string_view magic, std::string_view bytes, const tamrel_enc::Key& key,
                    std::string& plaintext) {
    tamrel_enc::ensure_sodium();
    const std::optional<ContainerView> view = view_container_for(magic, bytes, key);
    if (!view) {
        tamrelsafe::wipe(plaintext);
        return false;
    }
    // Plaintext length is the ciphertext length minus the tag.
    const std::size_t opened_bytes = view->ciphertext.size() - tamrel_enc::kTagBytes;
    // Example: with capacity 100 and 60 opened bytes, the string is grown to 100 and bytes 60 to
    // 99 are zeroed before the resize to 60, so older plaintext in the unused capacity is cleared.
    if (plaintext.capacity() < opened_bytes) {
        tamrelsafe::wipe(plaintext);  // growing would leave the old bytes behind in the released storage
    } else {
        // The opening overwrites the first opened_bytes: only the bytes after them are wiped.
        plaintext.resize(plaintext.capacity());  // never reallocates
        sodium_memzero(plaintext.data() + opened_bytes, plaintext.size() - opened_bytes);
    }
    plaintext.resize(opened_bytes);
    unsigned long long opened_length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plaintext.data()), &opened_length, nullptr,
            reinterpret_cast<const unsigned char*>(view->ciphertext.data()), view->ciphertext.size(), nullptr, 0,
            reinterpret_cast<const unsigned char*>(view->nonce.data()),
            reinterpret_cast<const unsigned char*>(key.key.data())) != 0) {
        tamrelsafe::wipe(plaintext);
        return false;
    }
    return true;
}

bool open_in_place(std::string_view magic, std::string& bytes, const tamrel_enc::Key& key) {
    tamrel_enc::ensure_sodium();
    // Unlike open_container and container_opens, a key of the wrong length throws here instead of
    // returning false.
    if (key.key.size() != tamrel_enc::kKeyBytes) {
        throw tamrel_enc::InvalidKeyError();
    }
    const std::optional<ContainerView> view = view_container_for(magic, bytes, key);
    if (!view) {
        return false;
    }
    const std::size_t opened_bytes = view->ciphertext.size() - tamrel_enc::kTagBytes;
    auto* const data = reinterpret_cast<unsigned char*>(bytes.data());
    // The view's ciphertext lies inside bytes, so its offset gives a writable pointer to the same
    // place.
    auto* const sealed = data + (view->ciphertext.data() - bytes.data());
    // The tag is checked before anything is opened (bytes that fail it are zeroed, not opened).
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            sealed, nullptr, sealed, opened_bytes, sealed + opened_bytes, nullptr, 0,
            reinterpret_cast<const unsigned char*>(view->nonce.data()),
            reinterpret_cast<const unsigned char*>(key.key.data())) != 0) {
        return false;
    }
    // The plaintext moves to the front over the header, salt and nonce; the view points into bytes
    // and is not used after this. Example: with R bytes before the ciphertext and n plaintext
    // bytes, the plaintext moves from R..R+n to 0..n, and bytes n to R+n+tag are zeroed next.
    std::memmove(data, sealed, opened_bytes);
    // What the move left behind it: the end of the plaintext and the tag.
    sodium_memzero(data + opened_bytes, bytes.size() - opened_bytes);
    bytes.resize(opened_bytes);
    return true;
}

// Tells whether the key opens the container, without producing any plaintext.
bool container_opens(std::string_view magic, std::string_view bytes, const tamrel_enc::Key& key) {
    tamrel_enc::ensure_sodium();
    const std::optional<ContainerView> view = view_container_for(magic, bytes, key);
    if (!view) {
        return false;
    }
    const std::size_t sealed_bytes = view->ciphertext.size() - tamrel_enc::kTagBytes;
    const auto* ciphertext = reinterpret_cast<const unsigned char*>(view->ciphertext.data());
    // Without a place for the plaintext the library checks the tag and decrypts nothing.
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
               nullptr, nullptr, ciphertext, sealed_bytes, ciphertext + sealed_bytes, nullptr, 0,
               reinterpret_cast<const unsigned char*>(view->nonce.data()),
               reinterpret_cast<const unsigned char*>(key.key.data())) == 0;
}

// Changes only the magic, in place; it returns false, leaving the bytes alone, if they are not a
// whole database container.
bool database_to_package(std::string& bytes) {
    if (!view_container(kDatabaseMagic, bytes)) {
        return false;
    }
    bytes.replace(0, kMagicBytes, kPackageMagic);
    return true;
}

namespace {

// The bytes of a database file sealing the plaintext, which is wiped before the slow part (the
// write and its flushes), also when the sealing throws.
std::string seal_database_file(std::string& plaintext, const tamrel_enc::Key& key) {
    tamrelsafe::ScopedWipe wipe_plaintext(plaintext);
    std::string bytes;
    seal_container(kDatabaseMagic, plaintext, key, bytes);
    return bytes;
}

// The header goes to write_file separately from the rest of the container, the same split
// write_database and write_package_as_database use.
void write_database_file(const WriteTarget& target, std::string_view bytes) {
    refuse_too_large(target, bytes.size());
    write_file(target, bytes.substr(kHeaderBytes), bytes.substr(0, kHeaderBytes));
}

}  // namespace

// The plaintext is taken by value, so only this function's own string is wiped by
// seal_database_file.
void encrypt_and_write_database(const WriteTarget& target, std::string plaintext, const tamrel_enc::Key& key) {
    write_database_file(target, seal_database_file(plaintext, key));
}

// Bytes before the ciphertext: the header, the key's salt and the nonce. seal_in_place expects
// this much room before the plaintext.
std::size_t container_room_before(const tamrel_enc::Key& key) {
    return kHeaderBytes + key.salt.size() + tamrel_enc::kNonceBytes;
}

// The buffer must hold room_before placeholder bytes followed by the plaintext. The placeholder is
// overwritten with header, salt and nonce, the plaintext is encrypted where it lies, and the tag
// is appended. A bad key or a short buffer wipes the buffer before throwing, so plaintext is not
// left in the caller's hands.
void seal_in_place(std::string_view magic, std::string& buffer, const tamrel_enc::Key& key) {
    tamrel_enc::ensure_sodium();
    const std::string header = container_header(magic, key.salt);
    const std::size_t sealed_at = container_room_before(key);
    if (header.empty() || key.key.size() != tamrel_enc::kKeyBytes || buffer.size() < sealed_at) {
        tamrelsafe::wipe(buffer);
        throw tamrel_enc::InvalidKeyError();
    }
    const std::size_t plaintext_bytes = buffer.size() - sealed_at;
    // Example: a buffer of R+n bytes needs capacity R+n+kTagBytes. With less, the bytes are copied
    // into a string reserved that large and the old storage is wiped before it is let go.
    if (buffer.capacity() < buffer.size() + tamrel_enc::kTagBytes) {
        // Growing would leave a copy of the plaintext behind in the released storage.
        std::string larger;
        larger.reserve(buffer.size() + tamrel_enc::kTagBytes);
        larger.assign(buffer);
        tamrelsafe::wipe(buffer);
        buffer.swap(larger);
    }
    // The capacity now suffices, so this resize keeps the storage in place.
    buffer.resize(buffer.size() + tamrel_enc::kTagBytes);
    seal_after_header(header, key, buffer, buffer.data() + sealed_at, plaintext_bytes);
}

void write_database_container(const WriteTarget& target, std::string_view container) {
    write_database_file(target, container);
}

std::string seal_and_write_database(const WriteTarget& target, std::string_view plaintext, const tamrel_enc::Key& key) {
    // One plaintext becomes a span of a single part.
    return seal_and_write_database(target, std::span<const std::string_view>(&plaintext, 1), key);
}

// Streams the sealing while writing, so the whole container never lies in memory. The output
// matches crypto_aead_xchacha20poly1305_ietf_encrypt, and the seal mark of what was written is
// returned.
std::string seal_and_write_database(const WriteTarget& target, std::span<const std::string_view> plaintext,
                                    const tamrel_enc::Key& key) {
    std::size_t size = 0;
    // The total is summed first, so the size check and the Poly1305 length block use the whole
    // plaintext.
    for (const std::string_view part : plaintext) size += part.size();
    tamrel_enc::ensure_sodium();
    const std::string header = container_header(kDatabaseMagic, key.salt);
    if (header.empty() || key.key.size() != tamrel_enc::kKeyBytes) {
        throw tamrel_enc::InvalidKeyError();
    }
    refuse_too_large(target, database_file_bytes(size, key));
    // The construction of crypto_aead_xchacha20poly1305_ietf_encrypt, a block at a time: the
    // subkey of the key and the nonce's first 16 bytes, ChaCha20 under it from block 1 on, and
    // Poly1305 under block 0 over the ciphertext, its padding and the two lengths (no associated data).
    std::string start = header + key.salt;
    std::array<unsigned char, tamrel_enc::kNonceBytes> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    start.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    tamrelsafe::Wiped<std::array<unsigned char, crypto_core_hchacha20_OUTPUTBYTES>> subkey;
    // HChaCha20 of the key and the nonce's first crypto_core_hchacha20_INPUTBYTES bytes gives the
    // ChaCha20 subkey.
    crypto_core_hchacha20(subkey.value.data(), nonce.data(), reinterpret_cast<const unsigned char*>(key.key.data()),
                          nullptr);
    std::array<unsigned char, crypto_stream_chacha20_ietf_NONCEBYTES> short_nonce{};
    // The 12-byte IETF nonce is four zero bytes followed by the 8 nonce bytes after the HChaCha20
    // input.
    std::memcpy(short_nonce.data() + 4, nonce.data() + crypto_core_hchacha20_INPUTBYTES, 8);
    tamrelsafe::Wiped<crypto_onetimeauth_poly1305_state> mac;
    {
        tamrelsafe::Wiped<std::array<unsigned char, 64>> block_zero;
        // Keystream block 0 keys Poly1305 and is wiped at the end of this scope.
        crypto_stream_chacha20_ietf(block_zero.value.data(), block_zero.value.size(), short_nonce.data(),
                                    subkey.value.data());
        crypto_onetimeauth_poly1305_init(&mac.value, block_zero.value.data());
    }
    std::array<unsigned char, tamrel_enc::kTagBytes> tag{};
    constexpr std::size_t kBlockBytes = 64;
    constexpr std::size_t kPieceBytes = 1024 * kBlockBytes;  // the ciphertext is no secret
    std::string piece(kPieceBytes, '\0');
    auto* const sealed = reinterpret_cast<unsigned char*>(piece.data());
    write_file_in_pieces(target, header, [&](const std::function<void(std::string_view)>& write) {
        // What follows the header: the salt and the nonce. write_file_in_pieces gets the header
        // separately.
        write(std::string_view(start).substr(header.size()));
        // Each piece of the ciphertext is sealed straight from the plaintext where one part holds
        // it, else gathered into the buffer and sealed there at once (no plaintext stays in it).
        std::size_t part = 0;
        std::size_t in_part = 0;
        // Example with parts of 70000 and 100000 bytes and pieces of 65536: piece one is read
        // straight from part 0; piece two gathers 4464 bytes from part 0 and 61072 from part 1;
        // piece three, 38928 bytes, is read straight from what part 1 has left.
        for (std::size_t at = 0; at < size; at += kPieceBytes) {
            const std::size_t length = std::min(kPieceBytes, size - at);
            // Steps past exhausted and empty parts; because bytes remain (at < size), part stays
            // in range.
            while (part < plaintext.size() && in_part == plaintext[part].size()) {
                ++part;
                in_part = 0;
            }
            const unsigned char* from = sealed;
            if (plaintext[part].size() - in_part >= length) {
                from = reinterpret_cast<const unsigned char*>(plaintext[part].data() + in_part);
                in_part += length;
            } else {
                for (std::size_t gathered = 0; gathered < length;) {
                    while (in_part == plaintext[part].size()) {
                        ++part;
                        in_part = 0;
                    }
                    const std::size_t take = std::min(length - gathered, plaintext[part].size() - in_part);
                    std::memcpy(sealed + gathered, plaintext[part].data() + in_part, take);
                    gathered += take;
                    in_part += take;
                }
            }
            // The counter is the piece's first block: 1 + at / 64. The second piece starts at at =
            // 65536 and uses block 1025; block 0 stays reserved for the Poly1305 key. A gathered
            // piece is encrypted in place, which overwrites its plaintext.
            crypto_stream_chacha20_ietf_xor_ic(sealed, from, length, short_nonce.data(),
                                               static_cast<std::uint32_t>(1 + at / kBlockBytes), subkey.value.data());
            crypto_onetimeauth_poly1305_update(&mac.value, sealed, length);
            write(std::string_view(piece).substr(0, length));
        }
        const std::array<unsigned char, 16> padding{};
        // Pads the ciphertext to a multiple of 16: size 20 gives (16 - 20) & 15 = 12 bytes, and
        // size 32 gives none.
        crypto_onetimeauth_poly1305_update(&mac.value, padding.data(), (0x10 - size) & 0xf);
        std::array<unsigned char, 16> lengths{};  // of the associated data (none) and the ciphertext, little-endian
        for (std::size_t byte = 0; byte < 8; ++byte) {
            // Bytes 0 to 7 stay zero for the associated data; bytes 8 to 15 take size, low byte
            // first. Example: 300 (0x12C) gives 0x2C, then 0x01.
            lengths[8 + byte] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (8 * byte));
        }
        crypto_onetimeauth_poly1305_update(&mac.value, lengths.data(), lengths.size());
        crypto_onetimeauth_poly1305_final(&mac.value, tag.data());
        // The tag is written last, after all the ciphertext, as in the combined format.
        write(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
    });
    // The mark is built from the start and tag held in memory, without reading the file back.
    return seal_mark(kDatabaseMagic, start.size() + size + tag.size(), start,
                     std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
}

// Takes the mark's parts from a whole container in memory: its length, its start and its last
// kTagBytes bytes.
std::string seal_mark(std::string_view magic, std::string_view container) {
    if (container.size() < tamrel_enc::kTagBytes) {
        return {};
    }
    return seal_mark(magic, container.size(), container.substr(0, kLongestContainerStart),
                     container.substr(container.size() - tamrel_enc::kTagBytes));
}

// Example: a 1000-byte container gives "1000:", then the header after the magic, the salt, the
// nonce and the tag. Each new sealing draws a new nonce, so the mark changes with every sealing. A
// bad header, a short start or length, or a tag of the wrong size gives an empty mark.
std::string seal_mark(std::string_view magic, std::size_t length, std::string_view start, std::string_view tag) {
    const std::string salt = salt_from_header(magic, start);
    const std::size_t through_nonce = kHeaderBytes + salt.size() + tamrel_enc::kNonceBytes;
    if (salt.empty() || start.size() < through_nonce || length < through_nonce + tamrel_enc::kTagBytes ||
        tag.size() != tamrel_enc::kTagBytes) {
        return {};
    }
    // The magic is left out: it names the container's use, not the sealing.
    std::string mark = std::to_string(length);
    mark.push_back(':');
    mark.append(start.substr(magic.size(), through_nonce - magic.size()));
    mark.append(tag);
    return mark;
}

// Reads only the file's start and its last kTagBytes bytes. A file shorter than a tag leaves the
// tag empty, which makes the mark empty.
std::string read_seal_mark(std::string_view magic, const std::string& path) {
    std::size_t size = 0;
    const int descriptor = open_regular_file(path, size);
    if (descriptor < 0) {
        return {};
    }
    const std::string start = read_at(descriptor, 0, kLongestContainerStart);
    std::string tag;
    if (size >= tamrel_enc::kTagBytes) {
        tag = read_at(descriptor, size - tamrel_enc::kTagBytes, tamrel_enc::kTagBytes);
    }
    close(descriptor);
    return seal_mark(magic, size, start, tag);
}

// Joins header, salt, nonce and ciphertext as given; only the salt is checked, through
// container_header.
std::string container_bytes(std::string_view magic, std::string_view salt, const tamrel_enc::Encrypted& sealed) {
    std::string bytes = container_header(magic, salt);
    if (bytes.empty()) {
        throw tamrel_enc::InvalidKeyError();
    }
    bytes.reserve(kHeaderBytes + salt.size() + sealed.nonce.size() + sealed.ciphertext.size());
    bytes += salt;
    bytes += sealed.nonce;
    bytes += sealed.ciphertext;
    return bytes;
}

std::string package_bytes(std::string_view salt, const tamrel_enc::Encrypted& sealed) {
    return container_bytes(kPackageMagic, salt, sealed);
}

std::string database_bytes(std::string_view salt, const tamrel_enc::Encrypted& sealed) {
    return container_bytes(kDatabaseMagic, salt, sealed);
}

}  // namespace tamrel_storage
