// Packages of the database file, kept online copies and the downloaded marker.

#include "vault/online_copies.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "atomic_file.hpp"
#include "base64.hpp"
#include "container.hpp"
#include "errors.hpp"
#include "vault/file_reading.hpp"
#include "vault/state_files.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {
namespace {

// The stamp is UTC as YYYYMMDD, 'T', HHMMSS and 'Z', 16 characters; a copy name is the stamp
// alone, or the stamp, '-' and a number, 24 bytes at most.
constexpr std::size_t kStampBytes = 16;  // "%Y%m%dT%H%M%SZ"
constexpr std::size_t kMaximumCopyNameBytes = 24;
constexpr std::size_t kDigestReadChunkBytes = 65536;
// A SHA-256 digest in hex.
constexpr std::size_t kMarkerDigestCharacters = 64;

bool is_digit(char character) { return character >= '0' && character <= '9'; }

std::string keeping_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    char buffer[kStampBytes + 1] = {};
    // When the time cannot be formatted, a fixed stamp is used; it still passes
    // is_valid_copy_name.
    if (gmtime_r(&now, &fields) == nullptr || std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &fields) == 0) {
        return "00000000T000000Z";
    }
    return buffer;
}

bool is_regular_file(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The database file as the package of the same sealing: its bytes where they lie, read into a
// buffer with huge pages advised and given the package magic; with a key, only a file that opens
// under it (its tag alone is checked).
std::optional<std::string> file_as_package(const std::string& path, const tamrel_enc::Key* key) {
    std::string bytes;
    struct stat status {};
    // The buffer is reserved only for a size within the read limit; the bounded read below still
    // decides what is read.
    if (::stat(path.c_str(), &status) == 0 && status.st_size > 0 &&
        static_cast<std::size_t>(status.st_size) <= kDatabaseFileReadLimit) {
        reserve_with_huge_pages(bytes, static_cast<std::size_t>(status.st_size));
    }
    // With a key, a file whose tag does not check under it gives nothing; without a key, any
    // readable file is converted.
    if (read_file_bounded(path, kDatabaseFileReadLimit, bytes) != BoundedRead::read ||
        (key != nullptr && !tamrel_storage::container_opens(tamrel_storage::kDatabaseMagic, bytes, *key)) ||
        !tamrel_storage::database_to_package(bytes)) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

bool is_valid_copy_name(std::string_view name) {
    // Lengths 16 and 18 to 24 pass; 17 would be a stamp and a bare '-'.
    if (name.size() < kStampBytes || name.size() == kStampBytes + 1 || name.size() > kMaximumCopyNameBytes) {
        return false;
    }
    for (std::size_t index = 0; index < kStampBytes; ++index) {
        // Position 8 must be 'T' and position 15 'Z', and every other stamp position a digit; the
        // digits are not checked as a real time.
        const char expected = index == 8 ? 'T' : index == 15 ? 'Z' : '\0';
        if (expected != '\0' ? name[index] != expected : !is_digit(name[index])) {
            return false;
        }
    }
    // After the stamp comes '-' and then only digits, as in "stamp-2" or "stamp-10".
    if (name.size() > kStampBytes &&
        (name[kStampBytes] != '-' || !std::all_of(name.begin() + kStampBytes + 1, name.end(), is_digit))) {
        return false;
    }
    return true;
}

// Expects a valid name: the stamp's pieces become "YYYY-MM-DDTHH:MM:SSZ" and any numbered suffix
// is left out, so copies made in the same second share a label.
std::string kept_copy_label(std::string_view name) {
    std::string label;
    label.append(name.substr(0, 4)).append("-").append(name.substr(4, 2)).append("-").append(name.substr(6, 2));
    label.append("T").append(name.substr(9, 2)).append(":").append(name.substr(11, 2)).append(":");
    label.append(name.substr(13, 2)).append("Z");
    return label;
}

// Orders by stamp, then length, then text, so within one second the bare stamp comes first and
// "-9" sorts before "-10", which plain text order would reverse.
bool kept_package_less(const KeptPackage& first, const KeptPackage& second) {
    const std::string_view first_stamp = std::string_view(first.name).substr(0, kStampBytes);
    const std::string_view second_stamp = std::string_view(second.name).substr(0, kStampBytes);
    if (first_stamp != second_stamp) {
        return first_stamp < second_stamp;
    }
    if (first.name.size() != second.name.size()) {
        return first.name.size() < second.name.size();
    }
    return first.name < second.name;
}

// Only a database file that opens under the current key is offered; nothing while locked.
std::optional<std::string> Vault::upload_package() const {
    if (!key_) {
        return std::nullopt;
    }
    return file_as_package(database_path_, &*key_);
}

std::optional<KeptPackage> Vault::keep_online_copy(std::string_view package_bytes) const {
    const bool is_package = tamrel_storage::is_package(package_bytes);
    const std::string stamp = keeping_stamp();
    // Tries the bare stamp, then "-2", "-3" and so on up to kMaximumKeptCopiesPerSecond; replace
    // is false, so an existing name throws StorageExistsError and the next number is tried, while
    // any other error ends the attempt.
    for (int number = 1; number <= kMaximumKeptCopiesPerSecond; ++number) {
        const std::string name = number == 1 ? stamp : stamp + "-" + std::to_string(number);
        tamrel_storage::WriteTarget target(sidecar_path(database_path_, kOnlineCopySuffix) + name);
        target.replace = false;
        try {
            if (is_package) {
                tamrel_storage::write_package_as_database(target, package_bytes);
            } else {
                // Bytes that are not a package are stored behind the version-1 prefix as they
                // came.
                tamrel_storage::write_file_v1_prefix(target, std::string(package_bytes));
            }
            return KeptPackage{name, kept_copy_label(name)};
        } catch (const tamrel_storage::StorageExistsError&) {
            continue;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::vector<KeptPackage> Vault::kept_copies() const {
    std::vector<KeptPackage> copies;
    const std::filesystem::path database = to_path(database_path_);
    const std::string prefix = database.filename().string() + kOnlineCopySuffix;
    const std::filesystem::path folder = database.has_parent_path() ? database.parent_path() : ".";
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    // A failing directory read ends the scan and returns what was found so far.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        // A name must start with the database's file name and the copy suffix, and the rest must
        // be a valid copy name; only regular files count.
        if (!name.starts_with(prefix) || !is_valid_copy_name(std::string_view(name).substr(prefix.size()))) {
            continue;
        }
        std::error_code status_error;
        if (entries->is_regular_file(status_error)) {
            std::string copy_name = name.substr(prefix.size());
            std::string label = kept_copy_label(copy_name);
            copies.push_back({std::move(copy_name), std::move(label)});
        }
    }
    // Oldest first, by kept_package_less.
    std::sort(copies.begin(), copies.end(), kept_package_less);
    return copies;
}

std::optional<std::string> Vault::kept_copy_package(const std::string& name) const {
    // Only names made of digits, 'T', 'Z' and '-' are joined to the path, so the name cannot hold
    // a path separator.
    if (!is_valid_copy_name(name)) {
        return std::nullopt;
    }
    // No key is given: kept copies are read without checking their seal.
    return file_as_package(sidecar_path(database_path_, kOnlineCopySuffix) + name, nullptr);
}

bool Vault::delete_kept_copy(const std::string& name) const {
    if (!is_valid_copy_name(name)) {
        return false;
    }
    std::error_code error;
    return std::filesystem::remove(to_path(sidecar_path(database_path_, kOnlineCopySuffix) + name), error);
}

std::string database_file_digest(const std::string& database_path) {
    std::size_t size = 0;
    // Empty text when the regular file does not open; that never equals a 64-character marker
    // digest.
    const int file = tamrel_storage::open_regular_file(database_path, size);
    if (file < 0) {
        return {};
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::string chunk(kDigestReadChunkBytes, '\0');
    for (;;) {
        const ssize_t count = ::read(file, chunk.data(), chunk.size());
        // Interrupted reads are retried; end of file or any other error ends the loop.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()),
                                  static_cast<unsigned long long>(count));
    }
    ::close(file);
    std::string digest(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256_final(&state, reinterpret_cast<unsigned char*>(digest.data()));
    return to_hex(digest);
}

// The marker holds the digest of the database as it was stored; the answer is true only while the
// file still hashes to it, that is, while it is unchanged since it was stored.
bool downloaded_database_unopened(const std::string& database_path) {
    const std::string marker = sidecar_path(database_path, kDownloadedSuffix);
    if (!is_regular_file(marker)) {
        return false;
    }
    std::string digest;
    try {
        digest = tamrel_storage::read_file(tamrel_storage::WriteTarget(marker), 0);
    } catch (const std::exception&) {
        return false;
    }
    // The single trailing newline that store_downloaded_database writes is dropped before
    // comparing.
    if (digest.ends_with('\n')) {
        digest.pop_back();
    }
    return digest.size() == kMarkerDigestCharacters && digest == database_file_digest(database_path);
}

bool is_downloaded_marker(const std::string& path) {
    // A marker is exactly the version-1 prefix, 64 lowercase hex digits and a newline; any other
    // length is refused.
    const std::size_t marker_bytes = tamrel_storage::kVersion1Prefix.size() + kMarkerDigestCharacters + 1;
    std::string bytes;
    if (read_file_bounded(path, marker_bytes, bytes) != BoundedRead::read || bytes.size() != marker_bytes ||
        !bytes.starts_with(tamrel_storage::kVersion1Prefix) || !bytes.ends_with('\n')) {
        return false;
    }
    const std::string_view digest(bytes.data() + tamrel_storage::kVersion1Prefix.size(), kMarkerDigestCharacters);
    return std::all_of(digest.begin(), digest.end(),
                       [](char digit) { return is_digit(digit) || (digit >= 'a' && digit <= 'f'); });
}

// Deletes only a downloaded database that is still byte for byte as stored; the marker is removed
// after the file, and that removal is not checked.
bool delete_downloaded_database(const std::string& database_path) {
    if (!downloaded_database_unopened(database_path)) {
        return false;
    }
    std::error_code error;
    if (!std::filesystem::remove(to_path(database_path), error)) {
        return false;
    }
    remove_file_quietly(sidecar_path(database_path, kDownloadedSuffix));
    return true;
}

StoreResult store_downloaded_database(const std::string& database_path, std::string_view package_bytes) {
    struct stat status {};
    // Anything at the path, even a file that is not regular, gives exists; a stat error other than
    // ENOENT gives unusable.
    if (::stat(database_path.c_str(), &status) == 0) {
        return StoreResult::exists;
    }
    if (errno != ENOENT) {
        return StoreResult::unusable;
    }
    if (!tamrel_storage::is_package(package_bytes)) {
        return StoreResult::unusable;
    }
    tamrel_storage::WriteTarget target(database_path);
    // replace is false, so a file created after the stat above still gives exists rather than
    // being written over.
    target.replace = false;
    try {
        tamrel_storage::write_package_as_database(target, package_bytes);
    } catch (const tamrel_storage::StorageExistsError&) {
        return StoreResult::exists;
    } catch (const std::exception&) {
        return StoreResult::write_failed;
    }
    // The marker is written only after the database is stored; if it fails, the result is still
    // stored.
    try {
        tamrel_storage::write_file_v1_prefix(
            tamrel_storage::WriteTarget(sidecar_path(database_path, kDownloadedSuffix)),
            database_file_digest(database_path) + "\n");
    } catch (const std::exception&) {
        // Without a marker the stored database counts as an ordinary one.
    }
    return StoreResult::stored;
}

}  // namespace tamrelsafe
