// The vault's key-encrypted state files as a set: moving them to a new key together with the
// database, and the recovery of a key replacement that stopped between writing the database
// and moving the ".new" companions in place; at unlock, the removal of what interrupted writes
// of this database's files left beside it.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "atomic_file.hpp"
#include "container.hpp"
#include "retired_keys.hpp"
#include "wiped_string.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "vault/device_file.hpp"
#include "vault/lan_log.hpp"
#include "vault/file_reading.hpp"
#include "vault/online_copies.hpp"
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

bool regular_file_at(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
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

// A companion that this process wrote: its identity once written, and that of the state file it
// was made from when read (empty when there was none).
struct WrittenCompanion {
    std::string identity;
    std::string source;
};

// The companions that this process wrote and has neither moved in nor removed, by path. Only such
// a file is ever moved in or removed, and only over the state file it was made from: anything else
// at those names is not the program's. Guarded by new_files_lock.
std::map<std::string, WrittenCompanion>& written_companions() {
    static std::map<std::string, WrittenCompanion> written;
    return written;
}

// Removes the companion when this process wrote it and it stands as written. It is forgotten
// unless it stays.
void remove_written_companion(const std::string& companion) {
    std::map<std::string, WrittenCompanion>& written = written_companions();
    const auto found = written.find(companion);
    if (found == written.end()) {
        return;
    }
    if (found->second.identity == file_identity(companion) && ::unlink(companion.c_str()) != 0 && errno != ENOENT) {
        return;
    }
    written.erase(found);
}

// The five state files and the local network event log.
std::vector<std::string> state_paths_with_log(const std::string& database_path) {
    std::vector<std::string> paths;
    paths.reserve(kStateFileSuffixes.size() + 1);
    for (const char* suffix : kStateFileSuffixes) {
        paths.push_back(sidecar_path(database_path, suffix));
    }
    paths.push_back(sidecar_path(database_path, kLanLogSuffix));
    return paths;
}

void remove_companions(const std::string& database_path) {
    for (const std::string& path : state_paths_with_log(database_path)) {
        remove_written_companion(companion_of(path));
    }
}

// The identity of each state file and of its companion, in the order of state_paths_with_log.
std::vector<std::string> state_identities(const std::string& database_path) {
    std::vector<std::string> identities;
    for (const std::string& path : state_paths_with_log(database_path)) {
        identities.push_back(file_identity(path));
        identities.push_back(file_identity(companion_of(path)));
    }
    return identities;
}

// Whether the name after the database file's own name is that of a file this database writes
// atomically: the database itself, a database sealed under a new key, a state file or the log
// and their companions, the downloaded marker, a kept copy.
bool is_own_written_file(std::string_view suffix) {
    if (suffix.empty() || suffix == kNewCompanionSuffix || suffix == kDownloadedSuffix) {
        return true;
    }
    if (suffix.starts_with(kOnlineCopySuffix)) {
        return is_valid_copy_name(suffix.substr(std::string_view(kOnlineCopySuffix).size()));
    }
    if (suffix.ends_with(kNewCompanionSuffix)) {
        suffix.remove_suffix(std::string_view(kNewCompanionSuffix).size());
    }
    return suffix == kLanLogSuffix ||
           std::find(kStateFileSuffixes.begin(), kStateFileSuffixes.end(), suffix) != kStateFileSuffixes.end();
}

// Whether another instance of the program has a database of this name in the folder open (the
// user may have opened a file named like one of ours as a database): its files are its own.
bool open_in_another_instance(int folder, const std::string& name) {
    const std::string lock = name + kInstanceLockSuffix;
    const int file = ::openat(folder, lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    const bool held = ::flock(file, LOCK_SH | LOCK_NB) != 0;
    ::close(file);
    return held;
}

// What the write that left a temporary file was writing, by the name after the database file's.
enum class Written { database, sealed_database, state_file, log, marker, online_copy };

Written written_file(std::string_view suffix) {
    if (suffix.empty()) {
        return Written::database;
    }
    if (suffix == kNewCompanionSuffix) {
        return Written::sealed_database;
    }
    if (suffix == kDownloadedSuffix) {
        return Written::marker;
    }
    if (suffix.starts_with(kOnlineCopySuffix)) {
        return Written::online_copy;
    }
    if (suffix.ends_with(kNewCompanionSuffix)) {
        suffix.remove_suffix(std::string_view(kNewCompanionSuffix).size());
    }
    return suffix == kLanLogSuffix ? Written::log : Written::state_file;
}

// What judges whether a temporary file is certainly the program's.
struct OwnWrites {
    const tamrel_enc::Key& key;
    std::function<const std::set<std::string>&()> new_salts;  // recorded_new_salts, read once when asked
};

// Whether the temporary file at the path, left by a write of that kind of file, is certainly the
// program's: a state file or a companion sealed under the vault key, or under a salt that a key
// change under way named for its new key (it writes the companions under it); the log's a whole
// log under the log key, or under any while such a change is under way; a whole marker; a sealed
// database under such a salt. A database save and an online database's copy may hold what no other
// file holds: never. The caller holds the log file lock.
bool certainly_own(const std::string& path, Written written, const OwnWrites& own) {
    switch (written) {
        case Written::state_file:
            return opens_with(path, own.key) || own.new_salts().contains(tamrel_storage::read_database_salt(path));
        case Written::log: {
            const tamrel_lan::PassphraseKeys keys = tamrel_lan::PassphraseKeys::derive(own.key);
            return lan::is_whole_log_file_held(path, keys.log.view(), lan::LogLimits{}) ||
                   (!own.new_salts().empty() && lan::is_whole_log_file_held(path, std::nullopt, lan::LogLimits{}));
        }
        case Written::marker:
            return is_downloaded_marker(path);
        case Written::sealed_database:
            return own.new_salts().contains(tamrel_storage::read_database_salt(path));
        case Written::database:
        case Written::online_copy:
            break;
    }
    return false;
}

// The names in the folder of the database that an interrupted write of its files leaves.
std::vector<std::string> interrupted_write_names(DIR* folder, std::string_view database_name) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        const std::optional<std::string_view> target = tamrel_storage::temporary_file_target(entry->d_name);
        if (!target || !target->starts_with(database_name) ||
            !is_own_written_file(target->substr(database_name.size()))) {
            continue;
        }
        if (*target == database_name || !open_in_another_instance(::dirfd(folder), std::string(*target))) {
            names.emplace_back(entry->d_name);
        }
    }
    return names;
}

// What the companions of a key change are written from.
struct CompanionWriting {
    const std::string& database_path;
    const tamrel_enc::Key& current_key;
    const tamrel_enc::Key& new_key;
    const ProcessRecord* progress = nullptr;  // stands in for the ".process" file
    // Given: the ".device" file's companion carries these salts (and no own salts).
    const std::set<std::string>* retired_salts = nullptr;
    const std::string* check_salt = nullptr;
    // A state file that does not open with the current key: true when it was kept aside (it is
    // then not carried over); without this, such a file stops the writing.
    std::function<bool(const std::string&)> set_aside;
    // Filled when given: each file's identity before it was read, and its companion's after.
    std::vector<std::string>* identities = nullptr;
};

// Writes every state file and the log beside the current one under the new key, never over
// anything that stands at a companion's name; on failure no companion written here stays.
bool write_companions(const CompanionWriting& writing) {
    const std::string process_path = sidecar_path(writing.database_path, kProcessSuffix);
    const std::string device_path = sidecar_path(writing.database_path, kDeviceSuffix);
    const std::string log_path = sidecar_path(writing.database_path, kLanLogSuffix);
    std::vector<std::string> written_here;
    const auto failed = [&] {
        for (const std::string& companion : written_here) {
            remove_written_companion(companion);
        }
        return false;
    };
    constexpr bool kReplace = false;
    for (const std::string& path : state_paths_with_log(writing.database_path)) {
        const std::string source = file_identity(path);
        if (writing.identities != nullptr) {
            writing.identities->push_back(source);
        }
        const std::string companion = companion_of(path);
        std::string text;
        ScopedWipe wipe_text(text);
        bool carried = true;
        bool wrote = false;
        if (path == log_path) {
            if (exists(path)) {
                const tamrel_lan::PassphraseKeys current_keys = tamrel_lan::PassphraseKeys::derive(writing.current_key);
                const tamrel_lan::PassphraseKeys new_keys = tamrel_lan::PassphraseKeys::derive(writing.new_key);
                try {
                    carried = lan::copy_log_file(path, current_keys.log.view(), new_keys.log.view(), companion);
                } catch (const std::exception&) {
                    carried = false;
                }
                wrote = carried;
            }
        } else if (writing.progress != nullptr && path == process_path) {
            text = process_record_text(*writing.progress);
            carried = wrote = write_sidecar(companion, text, writing.new_key, kReplace);
        } else if (writing.retired_salts != nullptr && path == device_path) {
            const std::set<std::string> no_own_salts;
            text = device_file_text(writing.database_path, writing.current_key, *writing.retired_salts,
                                    *writing.check_salt, &no_own_salts);
            carried = wrote = write_sidecar(companion, text, writing.new_key, kReplace);
        } else {
            switch (read_sidecar_text(path, writing.current_key, kNewCompanionReadLimit, text)) {
                case SidecarRead::missing:
                    break;
                case SidecarRead::too_large:
                case SidecarRead::failed:
                    // Installing deletes what was not carried over: keep the file aside instead.
                    carried = writing.set_aside && writing.set_aside(path);
                    break;
                case SidecarRead::read:
                    carried = wrote = write_sidecar(companion, text, writing.new_key, kReplace);
                    break;
            }
        }
        if (wrote) {
            written_companions()[companion] = {file_identity(companion), source};
            written_here.push_back(companion);
        }
        if (!carried) {
            return failed();
        }
        if (writing.identities != nullptr) {
            writing.identities->push_back(file_identity(companion));
        }
    }
    return true;
}

}  // namespace

std::unique_lock<std::mutex> new_files_lock() {
    static std::mutex mutex;
    return std::unique_lock<std::mutex>(mutex);
}

std::vector<std::string> Vault::sidecar_paths() const {
    std::vector<std::string> paths = state_paths_with_log(database_path_);
    paths.pop_back();  // the log
    return paths;
}

void Vault::delete_sync_account() { remove_file_quietly(sidecar_path(database_path_, kSyncAccountSuffix)); }

bool Vault::set_aside_unreadable(const std::string& path) {
    std::string text;
    ScopedWipe wipe_text(text);
    switch (read_sidecar_text(path, *key_, kNewCompanionReadLimit, text)) {
        case SidecarRead::read:
        case SidecarRead::missing:
            return true;
        case SidecarRead::too_large:
            return keep_aside(path, SetAsideFile::Why::cannot_be_used);
        case SidecarRead::failed:
            break;
    }
    return keep_aside(path, SetAsideFile::Why::does_not_open);
}

bool Vault::keep_aside(const std::string& path, SetAsideFile::Why why) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;  // no file of this program's: leave it where it is
    }
    // A state file that the program cannot use is unreadable; anything else is kept.
    const bool unreadable = why == SetAsideFile::Why::does_not_open || why == SetAsideFile::Why::cannot_be_used;
    const char* suffix = unreadable ? kUnreadableSuffix : kKeptSuffix;
    std::optional<std::string> kept_as = move_to_free_name(path, sidecar_path(path, suffix) + damaged_stamp());
    if (!kept_as) {
        return false;
    }
    set_aside_files_.push_back({path, std::move(*kept_as), why});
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
    if (!key_) {
        remove_new_files();
        return false;
    }
    CompanionWriting writing{database_path_, *key_, new_key};
    writing.progress = progress;
    writing.set_aside = [this](const std::string& path) { return set_aside_unreadable(path); };
    if (!write_companions(writing)) {
        return false;
    }
    if (after_new_files_written != nullptr) {
        after_new_files_written();
    }
    return true;
}

std::vector<std::string> Vault::sidecar_paths_with_log() const { return state_paths_with_log(database_path_); }

void Vault::remove_new_files() { remove_companions(database_path_); }

bool Vault::make_way_for_new_file(const std::string& path) {
    remove_written_companion(path);
    struct stat status {};
    return ::lstat(path.c_str(), &status) != 0 || keep_aside(path, SetAsideFile::Why::in_the_way);
}

bool Vault::make_way_for_recovered(const std::string& path, const std::function<bool()>& ours) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISREG(status.st_mode)) {
        return false;
    }
    return ours() || keep_aside(path, SetAsideFile::Why::named_like_ours);
}

bool Vault::clear_new_files() {
    const std::vector<std::string> paths = sidecar_paths_with_log();
    return std::all_of(paths.begin(), paths.end(),
                       [this](const std::string& path) { return make_way_for_new_file(companion_of(path)); });
}

bool Vault::install_new_files() {
    const auto lock = lan::log_file_lock();
    std::map<std::string, WrittenCompanion>& written = written_companions();
    bool all_moved = true;
    for (const std::string& path : sidecar_paths_with_log()) {
        const std::string companion = companion_of(path);
        const auto found = written.find(companion);
        if (found == written.end()) {
            // There was no state file, or it was kept aside: what stands there now came since, and
            // no file under the old key may stay beside the new one. It is kept aside, never deleted.
            all_moved = make_way_for_new_file(path) && all_moved;
        } else if (found->second.identity != file_identity(companion)) {
            written.erase(found);  // replaced since it was written: not the program's to move in
            all_moved = false;
        } else if (file_identity(path) != found->second.source && !make_way_for_new_file(path)) {
            all_moved = false;  // a link or a folder took the state file's place: it stays, and the companion
        } else if (std::rename(companion.c_str(), path.c_str()) == 0) {
            written.erase(found);
        } else {
            all_moved = false;
        }
    }
    return all_moved;
}

void Vault::recover_sidecars() {
    if (!key_) {
        return;
    }
    const auto new_files = new_files_lock();
    // What stands at a companion's name is a key change's own when it opens under the key, or is
    // sealed under the salt that a change under way named for its new key before sealing anything
    // under it. Anything else there is not the program's: a file is kept aside, a link or a
    // folder stays, and the state file beside it stays as it is.
    const std::set<std::string> new_salts = recorded_new_salts();
    struct OwnCompanion {
        std::string path;  // of the state file
        bool opens;
        std::string identity;  // as judged: a file put in its place meanwhile is not judged
    };
    std::vector<OwnCompanion> own;
    for (const std::string& path : sidecar_paths()) {
        const std::string companion = companion_of(path);
        if (!regular_file_at(companion)) {
            continue;
        }
        std::string identity = file_identity(companion);
        const bool opens = opens_with(companion, *key_);
        if (opens || new_salts.contains(tamrel_storage::read_database_salt(companion))) {
            own.push_back({path, opens, std::move(identity)});
        } else {
            (void)keep_aside(companion, SetAsideFile::Why::named_like_ours);
        }
    }
    bool repaired = false;
    bool failed = false;
    // The log's companion first: it is written after the others, which stand for it until it is gone.
    const std::string log = sidecar_path(database_path_, kLanLogSuffix);
    const std::string log_companion = companion_of(log);
    if (regular_file_at(log_companion)) {
        const tamrel_lan::PassphraseKeys keys = tamrel_lan::PassphraseKeys::derive(*key_);
        const std::vector<lan::LogItem> items = lan::read_log_file(log_companion, keys.log.view(), lan::LogLimits{});
        if (!items.empty() && !make_way_for_recovered(log, [&log] { return lan::is_whole_log_file(log, {}); })) {
            failed = true;  // a link or a folder in the log's place: the companion waits beside it
        } else if (items.empty()) {
            // Under a key that never took effect, beside the companions of the same change.
            const bool change_own = !own.empty() && lan::is_whole_log_file(log_companion, lan::LogLimits{});
            const auto lock = lan::log_file_lock();
            if (change_own) {
                remove_file_quietly(log_companion);
            } else {
                (void)keep_aside(log_companion, SetAsideFile::Why::named_like_ours);
            }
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
            repaired = moved;
            failed = !moved;
        }
    }
    // A state file that the change re-sealed is under this database's salt or one it retired; one
    // under any other salt (another database's, copied in) is not the change's to replace.
    std::optional<std::set<std::string>> lineage;
    const auto sealed_before_the_change = [&](const std::string& path) {
        if (!lineage) {
            lineage = tamrel_passphrase::retired_salts(database_);
            lineage->insert(key_->salt);
        }
        return lineage->contains(tamrel_storage::read_database_salt(path));
    };
    for (const auto& [path, opens, identity] : own) {
        const std::string companion = companion_of(path);
        if (file_identity(companion) != identity) {
            continue;  // judged again at the next adoption
        }
        if (opens_with(path, *key_) || !opens) {
            remove_file_quietly(companion);  // stale, or under a key that never took effect
            continue;
        }
        // The database already took the new key: finish the move. A failed move leaves the
        // companion for the next adoption.
        if (make_way_for_recovered(path, [&, &state = path] { return sealed_before_the_change(state); }) &&
            std::rename(companion.c_str(), path.c_str()) == 0) {
            repaired = true;
        } else {
            failed = true;
        }
    }
    if (failed || repaired) {
        log_event(failed ? kSidecarsNotInstalled : kSidecarsRecovered, kDatabasePeer);
    }
}

void Vault::remove_leftovers() {
    const std::filesystem::path database = to_path(database_path_);
    DIR* folder = key_ ? ::opendir(database.has_parent_path() ? database.parent_path().c_str() : ".") : nullptr;
    if (folder == nullptr) {
        return;
    }
    const int descriptor = ::dirfd(folder);
    const auto is_regular_file = [descriptor](const std::string& name) {
        struct stat status {};
        return ::fstatat(descriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
    };
    // The local network service may be appending to the log of a database that a join just made.
    auto lock = lan::log_file_lock();
    const std::string database_name = database.filename().string();
    std::vector<std::string> saves;
    std::vector<std::string> names =
        sort_interrupted_writes(descriptor, database_name, interrupted_write_names(folder, database_name), saves);
    // The marker of a downloaded database, now opened.
    names.push_back(database_name + kDownloadedSuffix);
    // The second name that a key change gives the database file it replaces, until the move
    // reached the disk: the database file itself when the change stopped before the move, a
    // database under a salt this device retired when it stopped after. Anything else of that name
    // is not the program's; one that another instance has open as a database stays as it is.
    const std::string replaced = database_name + kReplacedSuffix;
    bool replaced_removed = false;
    struct stat replaced_status {};
    // Where the change moved its file in by exchanging it with the file it replaced, that file
    // stands at the name the new file had (a save's temporary name, the sealed file's) until
    // removed: a third name of the file found to be the replaced one.
    const auto is_replaced_file = [&](const std::string& name) {
        struct stat status {};
        return replaced_removed && ::fstatat(descriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
               status.st_dev == replaced_status.st_dev && status.st_ino == replaced_status.st_ino;
    };
    if (::fstatat(descriptor, replaced.c_str(), &replaced_status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(replaced_status.st_mode) && !open_in_another_instance(descriptor, replaced)) {
        struct stat database_status {};
        const bool same_file =
            ::fstatat(descriptor, database_name.c_str(), &database_status, AT_SYMLINK_NOFOLLOW) == 0 &&
            replaced_status.st_dev == database_status.st_dev && replaced_status.st_ino == database_status.st_ino;
        const std::string replaced_path = sidecar_path(database_path_, kReplacedSuffix);
        if (same_file || retired_salts_.contains(tamrel_storage::read_database_salt(replaced_path))) {
            names.push_back(replaced);
            replaced_removed = true;
        } else {
            (void)keep_aside(replaced_path, SetAsideFile::Why::named_like_ours);
        }
    }
    // Sealed under a new key by a key change that never moved it in: the database file that
    // opened is the good copy, unless a state file stays under another key (it may belong with the
    // sealed file). A file of that name can also be the user's own database: only one under the
    // very salt that this database's key change under way derived is the change's own.
    const std::string sealed = database_name + kNewCompanionSuffix;
    if (is_replaced_file(sealed)) {
        names.push_back(sealed);
    } else if (is_regular_file(sealed)) {
        const std::string sealed_salt =
            tamrel_storage::read_database_salt(sidecar_path(database_path_, kNewCompanionSuffix));
        const std::optional<ProcessRecord> record =
            sealed_salt.empty() || sealed_salt == key_->salt ? std::nullopt : process_record();
        const std::vector<std::string> state_files = sidecar_paths();
        if (record && !record->new_salt.empty() && record->new_salt == sealed_salt &&
            !open_in_another_instance(descriptor, sealed) &&
            std::all_of(state_files.begin(), state_files.end(),
                        [&](const std::string& path) { return !exists(path) || opens_with(path, *key_); })) {
            names.push_back(sealed);
        }
    }
    std::erase_if(saves, [&](const std::string& path) {
        const std::string name = to_path(path).filename().string();
        if (!is_replaced_file(name)) {
            return false;
        }
        names.push_back(name);
        return true;
    });
    for (const std::string& name : names) {
        if (is_regular_file(name)) {
            (void)::unlinkat(descriptor, name.c_str(), 0);
        }
    }
    ::closedir(folder);
    lock.unlock();  // taking a save in may log an event
    take_in_interrupted_saves(saves);
}

std::vector<std::string> Vault::sort_interrupted_writes(int folder, const std::string& database_name,
                                                        std::vector<std::string> names,
                                                        std::vector<std::string>& saves) {
    std::optional<std::set<std::string>> new_salts;
    const OwnWrites own{*key_, [&]() -> const std::set<std::string>& {
                            if (!new_salts) {
                                new_salts = recorded_new_salts();
                            }
                            return *new_salts;
                        }};
    std::vector<std::string> removed;
    for (std::string& name : names) {
        struct stat status {};
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
            continue;
        }
        const std::string path = database_path_ + name.substr(database_name.size());
        const Written written = written_file(tamrel_storage::temporary_file_target(name)->substr(database_name.size()));
        if (status.st_size == 0 || certainly_own(path, written, own)) {
            removed.push_back(std::move(name));
        } else if (written == Written::database || written == Written::sealed_database) {
            saves.push_back(path);
        } else {
            (void)keep_aside(path, written == Written::state_file || written == Written::log
                                       ? SetAsideFile::Why::unfinished_write_unopened
                                       : SetAsideFile::Why::unfinished_write);
        }
    }
    return removed;
}

void Vault::take_in_interrupted_saves(const std::vector<std::string>& paths) {
    // Memory with every save taken in so far; each is merged into a copy of it, so that one that
    // does not fit leaves the others' union as it was.
    std::optional<tamrel_data::Database> merged;
    struct Taken {
        std::string path;
        std::string identity;  // as read: a file put in its place meanwhile is not removed
    };
    std::vector<Taken> taken;
    for (const std::string& path : paths) {
        std::string identity = file_identity(path);
        tamrel_data::Database attempt = merged ? *merged : database_;
        ScopedWipe wipe_attempt(attempt);
        const DatabaseFileStatus status = read_file_into(path, attempt);
        if (identity.empty() || identity != file_identity(path)) {
            continue;  // gone or changed while read: looked at again at the next unlock
        }
        switch (status) {
            case DatabaseFileStatus::merged:
                if (!fits_database_file(attempt, *key_)) {
                    (void)keep_aside(path, SetAsideFile::Why::unfinished_save_too_large);
                    continue;
                }
                if (merged) {
                    tamrel_data::wipe(*merged);
                }
                merged = std::move(attempt);
                attempt = tamrel_data::Database();
                taken.push_back({path, std::move(identity)});
                break;
            case DatabaseFileStatus::clock_wrong:
                (void)keep_aside(path, SetAsideFile::Why::unfinished_save_not_merged);
                break;
            case DatabaseFileStatus::too_large:  // not from a reading
                (void)keep_aside(path, SetAsideFile::Why::unfinished_save_too_large);
                break;
            case DatabaseFileStatus::other_salt:
            case DatabaseFileStatus::undecryptable:
            case DatabaseFileStatus::unreadable:
            case DatabaseFileStatus::rewrite_failed:
                (void)keep_aside(path, SetAsideFile::Why::unfinished_write_unopened);
                break;
        }
    }
    if (!merged) {
        return;
    }
    ScopedWipe wipe_merged(*merged);
    // A save that adds nothing to memory goes once the file holds memory; otherwise the union is
    // written first, and a failed write leaves every save where it is.
    if (logs_differ(merged->log, database_.log) || !file_is_last_save()) {
        // The file the unlock read is what the write may take the place of; another goes back.
        const std::string opened = file_is_last_save() ? *saved_file_mark_ : std::string();
        install_database(std::move(*merged));
        if (write_back_database(opened) != WriteBack::written) {
            return;
        }
    }
    for (const Taken& save : taken) {
        if (file_identity(save.path) == save.identity) {
            remove_file_quietly(save.path);
        }
    }
}

void Vault::salts_after_key_change(const KeyReplacement& replacement, std::set<std::string>& retired_salts,
                                   std::string& check_salt) const {
    retired_salts = retired_salts_;
    retired_salts.insert(key_->salt);
    check_salt = replacement.check_key ? replacement.check_key->salt : check_salt_;
}

bool Vault::write_state_for_key(const tamrel_enc::Key& new_key, const KeyReplacement& replacement,
                                std::set<std::string>& retired_salts, std::string& check_salt) {
    salts_after_key_change(replacement, retired_salts, check_salt);
    const std::set<std::string> no_own_salts;
    return clear_new_files() && save_device_salts(retired_salts, check_salt, &no_own_salts, new_key.salt) &&
           write_new_files(new_key, replacement.progress ? &*replacement.progress : nullptr);
}

void Vault::take_new_key(const tamrel_enc::Key& new_key, std::set<std::string>&& retired_salts,
                         std::string&& check_salt) {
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
}

void PreparedKeyReplacement::write_state_files() {
    CompanionWriting writing{database_path_, current_key_, new_key_};
    writing.progress = replacement_.progress ? &*replacement_.progress : nullptr;
    writing.retired_salts = &retired_salts_;
    writing.check_salt = &check_salt_;
    writing.identities = &state_identities_;
    state_identities_.clear();
    const auto new_files = new_files_lock();
    state_written_ = write_companions(writing);
}

bool PreparedKeyReplacement::state_files_current() const {
    return state_written_ && state_identities(database_path_) == state_identities_;
}

void PreparedKeyReplacement::remove_state_files() const {
    if (state_written_) {
        const auto new_files = new_files_lock();
        remove_companions(database_path_);
    }
}

}  // namespace tamrelsafe
