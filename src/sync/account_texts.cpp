/*
 * Turns a typed unlock code into its canonical symbols, words the message shown when the service
 * ended a login, and builds this device's name from the host name, falling back to a fixed form
 * when there is none.
 */
#include "sync/account_texts.hpp"

#include <unistd.h>

#include <array>

#include "lan/protocol/key_schedule.hpp"
#include <sodium.h>

namespace tamrelsafe {
namespace {

constexpr std::string_view kUnlockCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kHostNameBytes = 256;

// Upper-cases ASCII letters and folds the look-alikes O to 0 and I, L to 1. Any other byte comes
// back unchanged, so the alphabet check rejects it: "u" becomes "U", which the alphabet lacks.
char unlock_code_symbol(char typed) {
    if (typed >= 'a' && typed <= 'z') typed = static_cast<char>(typed - 'a' + 'A');
    if (typed == 'O') return '0';
    if (typed == 'I' || typed == 'L') return '1';
    return typed;
}

}  // namespace

SecretString normalize_unlock_code(std::string_view typed) {
    std::array<char, kUnlockCodeSymbols> symbols{};
    std::size_t collected = 0;
    bool well_formed = true;
    // Stops at the first symbol outside the alphabet or at a 21st symbol, and either leaves the
    // result empty. A code of 19 symbols passes the loop but fails the count check below.
    for (const char typed_byte : typed) {
        if (typed_byte == ' ' || typed_byte == '-') continue;
        const char symbol = unlock_code_symbol(typed_byte);
        if (kUnlockCodeAlphabet.find(symbol) == std::string_view::npos || collected == symbols.size()) {
            well_formed = false;
            break;
        }
        symbols[collected++] = symbol;
    }
    SecretString code;
    if (well_formed && collected == symbols.size()) code.assign(std::string_view(symbols.data(), symbols.size()));
    // The stack copy of the code is wiped whatever the outcome.
    sodium_memzero(symbols.data(), symbols.size());
    return code;
}

std::string logged_out_message(SyncError error) {
    if (error == SyncError::signed_out) {
        return "This device was signed out after too many wrong account passwords. Log in again in Menu > Online "
               "Sync.";
    }
    return "This device was logged out of online sync, e.g. from the website. Log in again in Menu > Online Sync.";
}

std::string device_name_for_host(std::string_view host) {
    std::string name = "TamrelSafe";
    if (host.empty()) {
        name += " for Linux";
    } else {
        name += " on ";
        name += host;
    }
    return tamrel_lan::sanitize_text(name);
}

std::string default_device_name() {
    std::array<char, kHostNameBytes> host{};
    // One byte less than the zeroed buffer is passed, so the last byte stays zero even if
    // gethostname truncates the name. On failure the name is empty and the "for Linux" form
    // follows.
    if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
    return device_name_for_host(host.data());
}

}  // namespace tamrelsafe
