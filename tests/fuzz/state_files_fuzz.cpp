// The readers of the vault's state files. The first byte picks the file; the rest is its
// plaintext, written encrypted under the open vault's key as the program would, then read
// through the vault. The local network log file is taken as raw file bytes, and its record
// reader also directly.
#include "atomic_file.hpp"
#include "database.hpp"
#include "fuzz_support.hpp"
#include "vault/device_file.hpp"
#include "vault/held_changes.hpp"
#include "vault/lan_log.hpp"
#include "vault/opened_vault.hpp"
#include "vault/state_files.hpp"
#include "vault/vault.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace tamrelsafe;

struct OpenVault {
    std::string folder;
    std::string database_path;
    tamrel_enc::Key key;
    Vault vault;

    OpenVault() : folder(make_folder()), database_path(folder + "/secrets.db"), vault(database_path) {
        key.key = std::string(32, '\x42');
        key.salt = std::string(16, '\x5a');
        tamrel_data::Database().save(tamrel_storage::WriteTarget(database_path), key);
        vault.adopt(open_vault_with_key(database_path, key));
        tamrel_fuzz::check(vault.is_open(), "the fuzz vault opens");
    }
    ~OpenVault() { std::filesystem::remove_all(folder); }

    // A folder of its own in memory when there is one: every input writes a file.
    static std::string make_folder() {
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/tamrel-fuzz-XXXXXX";
        tamrel_fuzz::check(::mkdtemp(pattern.data()) != nullptr, "a folder for the fuzz vault");
        return pattern;
    }
};

OpenVault& open_vault() {
    static OpenVault vault;
    return vault;
}

void write_sidecar_text(const char* suffix, std::string_view text) {
    std::string plaintext(text);
    tamrel_fuzz::check(write_sidecar(sidecar_path(open_vault().database_path, suffix), plaintext, open_vault().key),
                       "the state file is written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = tamrel_fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const auto choice = static_cast<unsigned char>(input[0]) % 6;
    input.remove_prefix(1);
    OpenVault& opened = open_vault();
    switch (choice) {
        case 0:
            write_sidecar_text(kLanStateSuffix, input);
            (void)opened.vault.lan_state();
            break;
        case 1:
            write_sidecar_text(kSyncAccountSuffix, input);
            (void)opened.vault.sync_account();
            break;
        case 2:
            write_sidecar_text(kProcessSuffix, input);
            (void)opened.vault.process_record();
            break;
        case 3:
            write_sidecar_text(kDeviceSuffix, input);
            (void)read_device_file(opened.database_path, opened.key);
            break;
        case 4:
            write_sidecar_text(kReviewSuffix, input);
            (void)read_review(opened.database_path, opened.key);
            break;
        default: {
            (void)lan::LogItem::from_json_line(input);
            const std::string path = sidecar_path(opened.database_path, kLanLogSuffix);
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(input.data(), static_cast<std::streamsize>(input.size()));
            (void)lan::read_log_file(path, opened.key.key, lan::LogLimits{});
            break;
        }
    }
    return 0;
}
