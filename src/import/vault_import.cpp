// The vault's import operations. They belong to the Vault but live with the import, which
// the vault library does not link: only programs that import pull them in.
#include "import/heap_room.hpp"
#include "import/passkeys.hpp"
#include "import/plan.hpp"
#include "import/recognise.hpp"
#include "import/report.hpp"
#include "json.hpp"
#include "passkey/p256.hpp"
#include "vault/vault.hpp"
#include "vault/vault_internal.hpp"

namespace tamrelsafe {

namespace {

// Heap room for writing the file's items into a database and saving it: their lines, parsed
// contents and texts, and the database's text, take several times the items' own bytes.
std::size_t write_room(const tamrel_import::File& file) {
    constexpr std::size_t kPerVersion = 1024;
    std::size_t bytes = std::size_t{16} << 20;
    const auto add = [&](const tamrel_import::Properties& properties) {
        bytes += kPerVersion;
        for (const auto& [key, value] : properties) bytes += 8 * (key.size() + value.size());
    };
    for (const tamrel_import::Item& item : file.items) {
        add(item.properties);
        for (std::size_t version = 0; version < item.versions.size(); ++version) {
            add(item.properties);  // each version is written whole, about the entry's size
        }
    }
    return bytes;
}

// More than the text that writing the plan adds to a database, counted from the file alone: each
// line and entry of an item as if it held every property the item ever held, and a passkey's
// record as if every byte of it were escaped. Far less work than writing the plan.
std::size_t added_text_bound(const tamrel_import::File& file, const tamrel_import::Plan& plan,
                             std::string_view device_label) {
    constexpr std::size_t kOwnBytes = 512;      // a line's or an entry's members, ids, times and separators
    constexpr std::size_t kRecordBytes = 1024;  // a passkey record's members, its prf and the base64 around its bytes
    std::size_t bound = 0;
    for (const tamrel_import::Planned& planned : plan.entries) {
        if (planned.state != tamrel_import::added && planned.state != tamrel_import::added_renamed) continue;
        const tamrel_import::Item& item = file.items[planned.index];
        std::size_t written = kOwnBytes + 2 * tamrel_json::quoted_size(planned.name);
        const auto add = [&written](const tamrel_import::Properties& properties) {
            for (const auto& [name, value] : properties) {
                written += tamrel_json::quoted_size(name) + tamrel_json::quoted_size(value);
            }
        };
        add(item.properties);
        for (const tamrel_import::Version& version : item.versions) add(version.changed);
        bound += (item.versions.size() + 2) * written;  // a line per version and one more, and the entry
    }
    for (const tamrel_import::PlannedPasskey& planned : plan.passkeys) {
        if (planned.state != tamrel_import::passkey_added) continue;
        const tamrel_import::Passkey& passkey = file.passkeys[planned.index];
        const std::size_t texts = passkey.item.size() + passkey.credential_id.size() + passkey.rp_id.size() +
                                  passkey.rp_name.size() + passkey.user_handle.size() + passkey.user_name.size() +
                                  passkey.display_name.size() + passkey.private_key.size() + device_label.size() +
                                  file.source.size();
        // The record is text within a quoted value: each of its bytes escaped once more at most.
        bound += 2 * (kOwnBytes + 2 * tamrel_json::quoted_size(planned.name) + 2 * (kRecordBytes + 6 * texts));
    }
    return bound;
}

}  // namespace

std::string imported_passkey_label(const tamrel_import::Passkey& passkey) {
    return tamrel_import::passkey_label(passkey);
}

ImportPreview Vault::parse_import(std::string& bytes) {
    ImportPreview preview;
    {
        ScopedWipe wipe_bytes(bytes);
        preview = parse_import(std::string_view(bytes));
    }
    bytes.clear();
    return preview;
}

ImportPreview Vault::parse_import(std::string_view bytes) {
    const tamrel_import::KeyCheck key_check = [](std::string_view private_key, std::string_view public_key) {
        return passkey::key_pair_matches(private_key, public_key);
    };
    ImportPreview preview;
    const tamrel_import::HeapRoom room(bytes.size() + (std::size_t{16} << 20));
    tamrel_import::Parsed parsed = tamrel_import::parse(bytes, key_check);
    preview.status = parsed.status;
    preview.detail = std::move(parsed.detail);
    preview.file = std::move(parsed.file);
    if (preview.status != tamrel_import::success)
        preview.message = tamrel_import::message(preview.status, preview.detail);
    return preview;
}

tamrel_import::Plan Vault::plan_import(const tamrel_import::File& file, bool skip_taken) const {
    return tamrel_import::plan(file, database_, skip_taken);
}

bool Vault::import_fits(const tamrel_import::File& file, const tamrel_import::Plan& plan,
                        const std::string& device_label) {
    if (!key_ || (plan.count_added() == 0 && plan.count_passkeys_added() == 0)) return true;
    // Within the limit by a bound from the file alone, as nearly every import is: nothing to count.
    const std::size_t text_bytes = saved_text_current_ ? saved_text_.size() : database_.text_size();
    if (tamrel_storage::database_file_bytes(text_bytes + added_text_bound(file, plan, device_label), *key_) <=
        kDatabaseFileReadLimit) {
        return true;
    }
    // Near the limit the plan is written into memory as the import writes it, and its text counted.
    const tamrel_import::HeapRoom room(write_room(file));
    tamrel_data::EditUndo undo(database_);  // takes the import back on every way out
    const auto write = [&](tamrel_data::Database& database) { (void)file.write(plan, database, device_label); };
    // A plan that cannot be written is for the import itself to report.
    return run_operation(write, database_) != VaultEditResult::done || fits_database_file(database_, *key_);
}

VaultEditResult Vault::import(const tamrel_import::File& file, bool skip_taken, const std::string& device_label,
                              tamrel_import::Plan& plan) {
    if (!is_open()) return VaultEditResult::locked_or_unreadable;
    if (const DatabaseFileStatus status = reload_if_changed(); status != DatabaseFileStatus::merged) {
        return edit_result_of(status);
    }
    plan = tamrel_import::plan(file, database_, skip_taken);
    if (plan.count_added() == 0 && plan.count_passkeys_added() == 0) return VaultEditResult::done;
    const tamrel_import::HeapRoom room(write_room(file));
    return edit_entries([&](tamrel_data::Database& target) {
        // The plan holds for the open database itself; a copy merged with the file is planned anew.
        if (&target != &database_) plan = tamrel_import::plan(file, target, skip_taken);
        (void)file.write(plan, target, device_label);
    });
}

}  // namespace tamrelsafe
