// Shared by the import tests: the key check the vault builds, fixture files, and a stable text
// dump of a parsed export for the conversion goldens.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "import/records.hpp"
#include "passkey/p256.hpp"

namespace tamrel_import_test {

inline tamrel_import::KeyCheck key_check() {
    return [](std::string_view private_key, std::string_view public_key) {
        return tamrelsafe::passkey::key_pair_matches(private_key, public_key);
    };
}

inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string fixture(const std::string& name) {
    return read_bytes(std::string(TAMREL_TEST_DATA_DIR) + "/fixtures/" + name);
}

// A text in double quotes with line feeds, quotes, backslashes and other control bytes escaped.
inline std::string shown(std::string_view text) {
    std::string out = "\"";
    for (char byte : text) {
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '"' || byte == '\\') {
            out += '\\';
            out += byte;
        } else if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(byte));
            out += escaped;
        } else {
            out += byte;
        }
    }
    return out + "\"";
}

inline std::string hex(std::string_view bytes) {
    std::string out;
    char pair[3];
    for (char byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(byte));
        out += pair;
    }
    return out;
}

inline std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) out += (out.empty() ? "" : ", ") + shown(text);
    return "[" + out + "]";
}

inline void dump_properties(std::ostringstream& out, const tamrel_import::Properties& properties,
                            std::string_view indent) {
    for (const auto& [key, value] : properties) out << indent << key << " = " << shown(value) << "\n";
}

inline std::vector<std::string> folders_of(const tamrel_import::File& file) {
    std::vector<std::string> folders;
    for (const tamrel_import::Item& item : file.items) folders.push_back(item.folder);
    return folders;
}

// The names of the skipped items; every one must have been skipped for the reason.
inline std::vector<std::string> skipped_names(const tamrel_import::File& file, std::string_view reason) {
    std::vector<std::string> names;
    for (const tamrel_import::Skipped& skipped : file.skipped) {
        EXPECT_EQ(skipped.reason, reason);
        names.push_back(skipped.name);
    }
    return names;
}

// Everything a parse gives, one fact per line, in the order of the records.
inline std::string dump(const tamrel_import::Parsed& parsed) {
    std::ostringstream out;
    const tamrel_import::File& file = parsed.file;
    out << "status " << parsed.status << "\n";
    if (!parsed.detail.empty()) out << "detail " << shown(parsed.detail) << "\n";
    out << "format " << tamrel_import::format_name(file.format) << "\n";
    out << "source " << shown(file.source) << "\n";
    for (const tamrel_import::Item& item : file.items) {
        out << "\nitem " << shown(item.name) << "\n";
        out << "  folder " << shown(item.folder) << "\n";
        out << "  kind " << shown(item.kind) << "\n";
        if (!item.moved_to_notes.empty()) out << "  moved to notes " << joined(item.moved_to_notes) << "\n";
        if (!item.not_imported.empty()) out << "  not imported " << joined(item.not_imported) << "\n";
        dump_properties(out, item.properties, "  ");
        for (std::size_t index = 0; index < item.versions.size(); ++index) {
            out << "  version " << index + 1 << "\n";
            dump_properties(out, item.version_properties(index), "    ");
        }
    }
    for (const tamrel_import::Skipped& skipped : file.skipped) {
        out << "\nskipped " << shown(skipped.name) << ": " << skipped.reason << "\n";
    }
    for (const tamrel_import::Passkey& passkey : file.passkeys) {
        out << "\npasskey of " << shown(passkey.item) << "\n";
        out << "  credential id " << hex(passkey.credential_id) << "\n";
        out << "  rp id " << shown(passkey.rp_id) << ", rp name " << shown(passkey.rp_name) << "\n";
        out << "  user handle " << hex(passkey.user_handle) << ", user name " << shown(passkey.user_name)
            << ", display name " << shown(passkey.display_name) << "\n";
        out << "  private key " << hex(passkey.private_key) << "\n";
        out << "  counter " << passkey.counter << (passkey.not_backed_up ? ", not backed up" : "") << "\n";
    }
    for (const tamrel_import::SkippedPasskey& skipped : file.skipped_passkeys) {
        out << "\nskipped passkey of " << shown(skipped.item) << ": " << shown(skipped.label) << ", " << skipped.reason
            << "\n";
    }
    for (const std::string& note : file.notes) out << "\nnote " << shown(note) << "\n";
    return out.str();
}

}  // namespace tamrel_import_test
