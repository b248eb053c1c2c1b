// Merging packages into the open vault, and the retired keys it accepts.

#include "vault/packages.hpp"

#include <functional>
#include <span>

#include "change_records.hpp"
#include "container.hpp"
#include "copy_comparison.hpp"
#include "errors.hpp"
#include "merge.hpp"
#include "time_value.hpp"
#include "wiped_string.hpp"
#include "vault/display_texts.hpp"
#include "vault/package_reading.hpp"
#include "vault/vault.hpp"
#include "vault/vault_internal.hpp"

namespace tamrelsafe {
namespace {

constexpr const char* kDatabasePeer = "database";
constexpr const char* kSidecarsNotInstalled = "sidecars_not_installed";

}  // namespace

tamrel_passphrase::RetiredKeys Vault::retired_keys() const {
    tamrel_passphrase::RetiredKeys accepted;
    if (!key_) {
        return accepted;
    }
    for (auto& [salt, retired_key] : tamrel_passphrase::read_retired_keys(database_)) {
        if (salt != key_->salt && retired_salts_.contains(salt)) {
            accepted.emplace(salt, std::move(retired_key));
        }
    }
    return accepted;
}

std::optional<tamrel_passphrase::RetiredKey> Vault::retired_key(const std::string& salt) const {
    tamrel_passphrase::RetiredKeys accepted = retired_keys();
    const auto found = accepted.find(salt);
    if (found == accepted.end()) {
        return std::nullopt;
    }
    return std::move(found->second);
}

std::set<std::string> Vault::retired_salts() const {
    std::set<std::string> salts;
    for (const auto& [salt, retired_key] : retired_keys()) {
        salts.insert(salt);
    }
    return salts;
}

MergeResult Vault::merge_package(const std::string& package_bytes, const tamrel_enc::Key* key, Replacement replacement,
                                 const std::string& origin, bool typed_is_current) {
    return merge_until_saved(
        [&] { return merge_package_impl(package_bytes, key, replacement, false, origin, typed_is_current); });
}

MergeResult Vault::merge_package_for_process(const std::string& package_bytes, const tamrel_enc::Key* old_key,
                                             const std::string& origin) {
    return merge_until_saved(
        [&] { return merge_package_impl(package_bytes, old_key, Replacement::optional, true, origin, false); });
}

MergeResult Vault::merge_until_saved(const std::function<MergeResult()>& merge) {
    for (int attempt = 1;; ++attempt) {
        save_met_newcomer_ = false;
        MergeResult result = merge();
        if (!save_met_newcomer_ || attempt == kSaveAttempts) {
            return result;
        }
    }
}

MergeResult Vault::merge_package_impl(const std::string& package_bytes, const tamrel_enc::Key* key,
                                      Replacement replacement, bool for_process, const std::string& origin,
                                      bool typed_is_current) {
    if (!key_) {
        return MergeResult{MergeCode::unavailable};
    }
    if (!tamrel_storage::is_package(package_bytes)) {
        return MergeResult{MergeCode::damaged};
    }
    const tamrel_enc::Key& decrypting_key = key != nullptr ? *key : *key_;
    const std::string package_salt = tamrel_storage::package_salt(package_bytes);
    const bool salt_retired = retired_salts().contains(package_salt);
    if (!for_process && salt_retired) {
        return MergeResult{MergeCode::retired_passphrase};
    }
    if (for_process && !salt_retired) {
        return MergeResult{MergeCode::wrong_key};
    }
    if (package_salt != decrypting_key.salt) {
        return MergeResult{key != nullptr ? MergeCode::wrong_key : MergeCode::other_passphrase};
    }
    const bool other_key = key != nullptr && !for_process;
    if (other_key && key->salt == key_->salt && !key_matches(*key)) {
        return MergeResult{MergeCode::wrong_key};
    }

    tamrel_data::Database package;
    ScopedWipe wipe_package(package);
    try {
        // Opened from the bytes as they are: no copy of the sealed body.
        std::string plaintext;
        ScopedWipe wipe_plaintext(plaintext);
        if (!tamrel_storage::open_container(tamrel_storage::kPackageMagic, package_bytes, decrypting_key, plaintext)) {
            return MergeResult{key != nullptr ? MergeCode::wrong_key : MergeCode::damaged};
        }
        // Under the vault's own key and merged whole: the lines that memory holds are not read again.
        const bool log_only = key == nullptr && !for_process;
        if (!log_only || !read_package_log(plaintext, database_, package)) {
            package = load_database(plaintext);
        }
    } catch (const tamrel_enc::EncryptionError&) {
        return MergeResult{key != nullptr ? MergeCode::wrong_key : MergeCode::damaged};
    } catch (const tamrel_data::ClockWrong&) {
        return MergeResult{MergeCode::clock_wrong};
    } catch (const tamrel_data::EncryptedDBError&) {
        return MergeResult{MergeCode::damaged};
    }

    // A package under another passphrase: did its passphrase replace this vault's?
    bool adopting = false;
    bool hold_own_lines = false;
    std::set<std::string> replaced_salts;
    if (other_key && key->salt != key_->salt) {
        replaced_salts = tamrel_passphrase::salts_before(package, key->salt);
        bool replaced_vault_key = replaced_salts.contains(key_->salt);
        for (const std::string& salt : own_salts_) {
            replaced_vault_key = replaced_vault_key || replaced_salts.contains(salt);
        }
        if (replaced_vault_key && typed_is_current) {
            return MergeResult{MergeCode::typed_is_current};
        }
        if (!replaced_vault_key && replacement == Replacement::required) {
            return MergeResult{MergeCode::not_a_replacement};
        }
        adopting = true;
        hold_own_lines = replaced_vault_key;
    }

    // As in an edit: a file that is still this vault's last save would merge into a copy
    // unchanged, so memory is merged as it is unless own lines are to be taken out of it.
    const bool last_save = file_is_last_save();
    tamrel_data::Database copy;
    ScopedWipe wipe_copy(copy);
    if (!last_save || hold_own_lines) {
        copy = database_;
    }
    const tamrel_data::Database& own = last_save && !hold_own_lines ? database_ : copy;
    bool moved_aside = false;
    std::string read_mark = last_save ? *saved_file_mark_ : std::string();  // what the save takes the place of
    switch (last_save ? DatabaseFileStatus::merged : reload(copy, moved_aside, nullptr, &read_mark)) {
        case DatabaseFileStatus::merged:
            break;
        case DatabaseFileStatus::other_salt:
            return MergeResult{MergeCode::file_other_salt};
        case DatabaseFileStatus::clock_wrong:
            return MergeResult{MergeCode::clock_wrong};
        case DatabaseFileStatus::undecryptable:
        case DatabaseFileStatus::unreadable:
        case DatabaseFileStatus::rewrite_failed:
        case DatabaseFileStatus::too_large:  // not from a reading
            return MergeResult{MergeCode::unavailable};
    }
    WriteBackOnExit write_back(*this, moved_aside);

    std::vector<tamrel_data::LogLine> taken;
    ScopedWipe wipe_taken(taken);
    std::string hold_origin;
    std::string hold_salt;
    if (for_process) {
        taken = tamrel_passphrase::compare_copies(package, own);
        hold_origin = origin + kUnderReplacedPassphrase;
        hold_salt = decrypting_key.salt;
    } else if (hold_own_lines) {
        taken = tamrel_passphrase::compare_copies(copy, package);
        hold_origin = kOwnLinesBeforeNewPassphrase;
        hold_salt = key_->salt;
    }

    // Under the vault's own key, merged into memory as it is, nothing is taken out, held or
    // adopted: a merge that only appends lines to memory applies them there.
    if (key == nullptr && last_save) {
        if (std::optional<MergeResult> pulled = merge_pulled(package, origin)) {
            return *pulled;
        }
    }
    std::vector<tamrel_data::LogLine> joined = tamrel_data::merge_logs(own, package);
    ScopedWipe wipe_joined(joined);
    const bool local_changes = logs_differ(joined, package.log);
    // The merged database, as tamrel_data::merge makes it from the joined log.
    const auto replayed = [&own, &joined] {
        tamrel_data::Database database;
        database.name = own.name;
        database.log = std::move(joined);
        database.replay();
        return database;
    };

    if (!tamrel_data::find_rejected_lines(joined, time_now()).empty()) {
        tamrel_data::Database merged = replayed();
        ScopedWipe wipe_merged(merged);
        keep_refused_sync(std::move(merged), own, origin);
        return MergeResult{MergeCode::wrong_times};
    }
    if (refused_sync_ && refused_sync_->origin == origin) {
        dismiss_refused_sync();
    }
    // A merge that still only appends to memory (memory's own lines before the package's new
    // ones, say) is applied the same way.
    if (key == nullptr && last_save) {
        if (const std::optional<std::size_t> kept = appended_in_place(database_, joined)) {
            return merge_appended(std::span(joined).subspan(*kept), local_changes);
        }
    }
    tamrel_data::Database merged = replayed();
    ScopedWipe wipe_merged(merged);

    std::set<std::string> new_retired_salts = retired_salts_;
    std::string new_check_salt = check_salt_;
    std::set<std::string> new_own_salts = own_salts_;
    if (adopting && typed_is_current) {
        new_own_salts.insert(key_->salt);
    } else if (adopting) {
        new_own_salts.clear();
        new_retired_salts.insert(replaced_salts.begin(), replaced_salts.end());
        if (std::string check_salt = tamrel_passphrase::check_salt_before(package, key->salt); !check_salt.empty()) {
            new_check_salt = std::move(check_salt);
        }
    }
    // The device file, the review file and the state files under the package's key are written
    // before the database: a database too large for its file is refused before any of them.
    if ((adopting || !taken.empty()) && !fits_database_file(merged, adopting ? *key : *key_)) {
        return MergeResult{MergeCode::too_large};
    }
    if (adopting) {
        (void)save_device_salts(new_retired_salts, new_check_salt, &new_own_salts, key->salt);
    }
    // The lines taken out are in neither database being saved: unless every one of them is
    // held, nothing is saved.
    switch (hold_lines(taken, hold_origin, merged, hold_salt)) {
        case HoldResult::held:
            break;
        case HoldResult::review_full:
            return MergeResult{MergeCode::review_full};
        case HoldResult::not_written:
            return MergeResult{MergeCode::write_failed, local_changes};
    }

    // Without a write, a file that was the last save still holds what memory will hold.
    SavedFile saved{last_save ? saved_file_mark_ : std::nullopt};
    bool text_kept = false;
    if (other_key || logs_differ(merged.log, own.log) || moved_aside) {
        // Held from writing the companions until they are moved in or removed.
        const std::unique_lock<std::mutex> new_files = adopting ? new_files_lock() : std::unique_lock<std::mutex>();
        if (adopting && !(clear_new_files() && write_new_files(*key))) {
            return MergeResult{MergeCode::write_failed, local_changes};
        }
        if (adopting) {
            saved = save_in_place(read_mark, [&](const tamrel_storage::WriteTarget& target) {
                return save_database(merged, target, decrypting_key, save_buffer_);
            });
        } else {
            // Under the vault's key (any other key given is equal to it): a merge that only adds
            // lines to memory is written into the text of the last save.
            saved = save_over(read_mark, merged, lines_kept_from(database_, merged));
            text_kept = saved.mark.has_value();
        }
        if (!saved.mark) {
            if (adopting) {
                remove_new_files();
            }
            return saved.too_large ? MergeResult{MergeCode::too_large}
                                   : MergeResult{MergeCode::write_failed, local_changes};
        }
        write_back.written();
        if (adopting) {
            key_ = *key;
            if (!install_new_files()) {
                log_event(kSidecarsNotInstalled, kDatabasePeer);
            }
            retired_salts_ = std::move(new_retired_salts);
            check_salt_ = std::move(new_check_salt);
            own_salts_ = std::move(new_own_salts);
            dismiss_refused_sync();
        }
        stored_file_stamp_ = file_stamp();
    }
    install_database(std::move(merged));
    saved_file_mark_ = std::move(saved.mark);
    saved_text_current_ = text_kept;
    return MergeResult{MergeCode::done, local_changes};
}

std::optional<MergeResult> Vault::merge_pulled(tamrel_data::Database& package, const std::string& origin) {
    const std::optional<std::size_t> start = tamrel_data::appended_lines_start(database_, package);
    if (!start) {
        return std::nullopt;
    }
    // The package holds every merged line under its time (the merge takes memory's line where the
    // package holds a copy of it, and links the lines after it), and lacks none of memory's lines.
    const std::span<tamrel_data::LogLine> appended = std::span(package.log).subspan(*start);
    if (!tamrel_data::find_rejected_lines(package.log, time_now()).empty() || !entries_stand(database_, appended)) {
        return std::nullopt;
    }
    if (refused_sync_ && refused_sync_->origin == origin) {
        dismiss_refused_sync();
    }
    for (std::size_t at = 0; at < appended.size(); ++at) {
        appended[at].parent_id = at > 0 ? appended[at - 1].id : database_.log.empty() ? "" : database_.log.back().id;
    }
    return merge_appended(appended, false);
}

MergeResult Vault::merge_appended(std::span<tamrel_data::LogLine> appended, bool local_changes) {
    // Without a write, the file that was the last save still holds what memory will hold.
    SavedFile saved{saved_file_mark_};
    bool text_kept = false;
    if (!appended.empty()) {
        const std::size_t kept = database_.log.size();
        tamrel_data::EditUndo undo(database_);  // takes the lines back on every way out but keep()
        database_.append_replayed(appended);
        saved = save_over(saved_file_mark_.value_or(std::string()), database_, kept);
        if (!saved.mark) {
            return saved.too_large ? MergeResult{MergeCode::too_large}
                                   : MergeResult{MergeCode::write_failed, local_changes};
        }
        undo.keep();
        text_kept = true;
        stored_file_stamp_ = file_stamp();
    } else {
        // What replaying the unchanged log makes of the edit time (a new database's for no lines).
        database_.edited = database_.log.empty() ? TimePoint{0} : time_to_time_point(database_.log.back().time);
    }
    regular_entry_names(database_, entry_names_);
    database_changed();
    saved_file_mark_ = std::move(saved.mark);
    saved_text_current_ = text_kept;
    return MergeResult{MergeCode::done, local_changes};
}

}  // namespace tamrelsafe
