// The vault's import operations. They belong to the Vault but live with the import, which
// the vault library does not link: only programs that import pull them in.
#include "import/heap_room.hpp"
#include "import/passkeys.hpp"
#include "import/plan.hpp"
#include "import/recognise.hpp"
#include "import/report.hpp"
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
