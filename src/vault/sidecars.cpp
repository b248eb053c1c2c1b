// The vault's key-encrypted state files as a set: moving them to a new key together with the
// database, and the recovery of a key replacement that stopped between writing the database
// and moving the ".new" companions in place.

#include <sys/stat.h>

#include <array>
#include <cstdio>

#include "wiped_string.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "vault/device_file.hpp"
#include "vault/lan_log.hpp"
#include "vault/file_reading.hpp"
#include "vault/state_files.hpp"
#include "vault/vault.hpp"
#include "vault/vault_internal.hpp"

namespace tamrelsafe {
namespace {

constexpr const char* kDatabasePeer = "database";
constexpr const char* kSidecarsNotInstalled = "sidecars_not_installed";
constexpr const char* kSidecarsRecovered = "sidecars_recovered";
constexpr const char* kUnreadableSuffix = ".unreadable-";

// The order in which a key change handles them.
constexpr std::array kStateFileSuffixes = {kSyncAccountSuffix, kLanStateSuffix, kProcessSuffix, kDeviceSuffix,
                                           kReviewSuffix};

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

bool opens_with(const std::string& path, const tamrel_enc::Key& key) {
    std::optional<std::string> text = read_sidecar(path, key, kNewCompanionReadLimit);
    if (!text) {
        return false;
    }
    tamrelsafe::wipe(*text);
    return true;
}

std::string companion_of(const std::string& path) { return sidecar_path(path, kNewCompanionSuffix); }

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

bool Vault::set_aside_unreadable(const std::string& path) {
    std::string text;
    ScopedWipe wipe_text(text);
    if (read_sidecar_text(path, *key_, kNewCompanionReadLimit, text) != SidecarRead::failed) {
        return true;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;  // no file of this program's: leave it where it is
    }
    std::optional<std::string> kept_as =
        move_to_free_name(path, sidecar_path(path, kUnreadableSuffix) + damaged_stamp());
    if (!kept_as) {
        return false;
    }
    set_aside_files_.push_back({path, std::move(*kept_as)});
    return true;
}

bool Vault::write_state_file(const std::string& path, std::string& json_text) {
    if (!key_ || !set_aside_unreadable(path)) {
        tamrelsafe::wipe(json_text);
        return false;
    }
    return write_sidecar(path, json_text, *key_);
}

bool Vault::write_new_files(const tamrel_enc::Key& new_key, const ProcessRecord* progress) {
    remove_new_files();
    if (!key_) {
        return false;
    }
    const std::string process_path = sidecar_path(database_path_, kProcessSuffix);
    for (const std::string& path : sidecar_paths()) {
        std::string text;
        ScopedWipe wipe_text(text);
        if (progress != nullptr && path == process_path) {
            text = process_record_text(*progress);
            if (!write_sidecar(companion_of(path), text, new_key)) {
                remove_new_files();
                return false;
            }
            continue;
        }
        switch (read_sidecar_text(path, *key_, kNewCompanionReadLimit, text)) {
            case SidecarRead::missing:
                continue;
            case SidecarRead::failed:
                // Installing deletes what was not carried over: keep the file aside instead.
                if (!set_aside_unreadable(path)) {
                    remove_new_files();
                    return false;
                }
                continue;
            case SidecarRead::read:
                break;
        }
        if (!write_sidecar(companion_of(path), text, new_key)) {
            remove_new_files();
            return false;
        }
    }
    const std::string log = sidecar_path(database_path_, kLanLogSuffix);
    if (exists(log)) {
        const tamrel_lan::PassphraseKeys current_keys = tamrel_lan::PassphraseKeys::derive(*key_);
        const tamrel_lan::PassphraseKeys new_keys = tamrel_lan::PassphraseKeys::derive(new_key);
        bool copied = false;
        try {
            copied = lan::copy_log_file(log, current_keys.log.view(), new_keys.log.view(), companion_of(log));
        } catch (const std::exception&) {
        }
        if (!copied) {
            remove_new_files();
            return false;
        }
    }
    return true;
}

std::vector<std::string> Vault::sidecar_paths_with_log() const {
    std::vector<std::string> paths = sidecar_paths();
    paths.push_back(sidecar_path(database_path_, kLanLogSuffix));
    return paths;
}

void Vault::remove_new_files() {
    for (const std::string& path : sidecar_paths_with_log()) {
        remove_file_quietly(companion_of(path));
    }
}

bool Vault::install_new_files() {
    const auto lock = lan::log_file_lock();
    bool all_moved = true;
    for (const std::string& path : sidecar_paths_with_log()) {
        const std::string companion = companion_of(path);
        if (exists(companion)) {
            all_moved = std::rename(companion.c_str(), path.c_str()) == 0 && all_moved;
        } else {
            remove_file_quietly(path);  // nothing under the new key: no file stays under the old one
        }
    }
    return all_moved;
}

void Vault::recover_sidecars() {
    if (!key_) {
        return;
    }
    bool repaired = false;
    bool failed = false;
    for (const std::string& path : sidecar_paths()) {
        const std::string companion = companion_of(path);
        if (!exists(companion)) {
            continue;
        }
        if (opens_with(path, *key_) || !opens_with(companion, *key_)) {
            remove_file_quietly(companion);  // stale, or under a key that never took effect
            continue;
        }
        // The database already took the new key: finish the move. A failed move leaves the
        // companion for the next adoption.
        if (std::rename(companion.c_str(), path.c_str()) == 0) {
            repaired = true;
        } else {
            failed = true;
        }
    }
    const std::string log = sidecar_path(database_path_, kLanLogSuffix);
    const std::string log_companion = companion_of(log);
    if (exists(log_companion)) {
        const tamrel_lan::PassphraseKeys keys = tamrel_lan::PassphraseKeys::derive(*key_);
        const std::vector<lan::LogItem> items = lan::read_log_file(log_companion, keys.log.view(), lan::LogLimits{});
        if (items.empty()) {
            const auto lock = lan::log_file_lock();
            remove_file_quietly(log_companion);
        } else {
            // Items appended under the new key after the copy was made stand in the old file.
            bool moved = false;
            try {
                moved =
                    lan::append_log_file(log_companion, keys.log.view(),
                                         lan::read_log_file(log, keys.log.view(), lan::LogLimits{}), lan::LogLimits{});
            } catch (const std::exception&) {
            }
            if (moved) {
                const auto lock = lan::log_file_lock();
                moved = std::rename(log_companion.c_str(), log.c_str()) == 0;
            }
            repaired = repaired || moved;
            failed = failed || !moved;
        }
    }
    if (failed || repaired) {
        log_event(failed ? kSidecarsNotInstalled : kSidecarsRecovered, kDatabasePeer);
    }
}

bool Vault::write_state_for_key(const tamrel_enc::Key& new_key, const KeyReplacement& replacement,
                                std::set<std::string>& retired_salts, std::string& check_salt) {
    retired_salts = retired_salts_;
    retired_salts.insert(key_->salt);
    check_salt = replacement.check_key ? replacement.check_key->salt : check_salt_;
    const std::set<std::string> no_own_salts;
    return save_device_salts(retired_salts, check_salt, &no_own_salts) &&
           write_new_files(new_key, replacement.progress ? &*replacement.progress : nullptr);
}

void Vault::take_new_key(const tamrel_enc::Key& new_key, std::set<std::string>&& retired_salts,
                         std::string&& check_salt, tamrel_data::Database& database, std::vector<std::string>& names,
                         std::string&& file_mark) {
    if (after_key_replacement_save != nullptr) {
        after_key_replacement_save();
    }
    key_ = new_key;
    if (!install_new_files()) {
        log_event(kSidecarsNotInstalled, kDatabasePeer);
    }
    retired_salts_ = std::move(retired_salts);
    check_salt_ = std::move(check_salt);
    own_salts_.clear();
    dismiss_refused_sync();
    stored_file_stamp_ = file_stamp();
    swap_in_database(database, names);
    saved_file_mark_ = std::move(file_mark);
}

}  // namespace tamrelsafe
