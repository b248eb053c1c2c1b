// The vault's key-encrypted state files as a set, and the recovery of a key replacement
// that stopped between writing the database and moving the ".new" companions in place.

#include <sys/stat.h>

#include <array>
#include <cstdio>

#include "wiped_string.hpp"
#include "vault/state_files.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe {
namespace {

// The order in which a key change handles them.
constexpr std::array kStateFileSuffixes = {kSyncAccountSuffix, kLanStateSuffix, kProcessSuffix, kDeviceSuffix,
                                           kReviewSuffix};

bool exists(const std::string& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0;
}

bool opens_with(const std::string& path, const tamrel_enc::Key& key) {
    std::optional<std::string> text = read_sidecar(path, key, kNewCompanionReadLimit);
    if (!text) {
        return false;
    }
    WipedString::destroy(*text);
    return true;
}

}  // namespace

std::vector<std::string> Vault::sidecar_paths() const {
    std::vector<std::string> paths;
    paths.reserve(kStateFileSuffixes.size());
    for (const char* suffix : kStateFileSuffixes) {
        paths.push_back(sidecar_path(database_path_, suffix));
    }
    return paths;
}

void Vault::delete_sync_account() { remove_file_quietly(sidecar_path(database_path_, kSyncAccountSuffix)); }

void Vault::recover_sidecars() {
    if (!key_) {
        return;
    }
    for (const std::string& path : sidecar_paths()) {
        const std::string companion = sidecar_path(path, kNewCompanionSuffix);
        if (!exists(companion)) {
            continue;
        }
        if (opens_with(path, *key_) || !opens_with(companion, *key_)) {
            remove_file_quietly(companion);  // stale, or under a key that never took effect
            continue;
        }
        // The database already took the new key: finish the move. A failed move leaves the
        // companion for the next adoption.
        (void)std::rename(companion.c_str(), path.c_str());
    }
}

}  // namespace tamrelsafe
