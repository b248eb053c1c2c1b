// After a login and a call with its token, over TLS, nothing of the password or the token stays
// in this process's memory once the replies are dropped: not in the TLS library's record
// buffers, not in the exchange's own buffers, not in freed blocks. The test searches every
// readable mapping of its own process, as an attacker who can read a locked program's memory
// would; a freed block's first bytes are overwritten by the allocator, so every stretch of 16
// bytes of a secret counts. The secrets are made at run time and the search holds them only
// masked, so that it never finds its own copies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../support/process_memory.hpp"
#include "secret_string.hpp"
#include "sync/connection.hpp"
#include "sync/http_exchange.hpp"
#include "sync/sync_calls.hpp"
#include "test_sync_service.hpp"
#include "wiped_string.hpp"

namespace tamrelsafe {
namespace {

constexpr unsigned char kMask = 0xA5;
constexpr std::size_t kPieceBytes = 16;

// Every stretch of 16 bytes of each secret, masked.
class MaskedPieces {
public:
    void add(const std::string& name, std::string_view secret) {
        for (std::size_t at = 0; at + kPieceBytes <= secret.size(); ++at) {
            std::string piece(secret.substr(at, kPieceBytes));
            for (char& byte : piece) byte = static_cast<char>(static_cast<unsigned char>(byte) ^ kMask);
            first_two_[prefix(reinterpret_cast<const unsigned char*>(piece.data()))] = true;
            pieces_.push_back({name, std::move(piece)});
        }
    }

    // Where some piece of each secret is in a readable mapping of this process, one line each.
    std::vector<std::string> found_in_memory() const {
        std::vector<std::string> found;
        const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        EXPECT_GE(memory, 0);
        std::vector<char> buffer;
        for (const testing::Mapping& mapping : testing::readable_mappings(::getpid())) {
            testing::read_mapping(memory, mapping, buffer);
            search(buffer, mapping.description, found);
        }
        ::close(memory);
        return found;
    }

private:
    struct Piece {
        std::string secret;
        std::string masked;
    };

    void search(const std::vector<char>& bytes, const std::string& mapping, std::vector<std::string>& found) const {
        const auto* buffer = reinterpret_cast<const unsigned char*>(bytes.data());
        for (std::size_t at = 0; at + kPieceBytes <= bytes.size(); ++at) {
            if (!first_two_[prefix(buffer + at) ^ (kMask << 8 | kMask)]) continue;
            for (const Piece& piece : pieces_) {
                std::size_t same = 0;
                while (same < kPieceBytes &&
                       (buffer[at + same] ^ kMask) == static_cast<unsigned char>(piece.masked[same])) {
                    ++same;
                }
                if (same == kPieceBytes && !reported(found, piece.secret)) {
                    found.push_back(piece.secret + " at offset " + std::to_string(at) + " of " + mapping);
                }
            }
        }
    }

    static bool reported(const std::vector<std::string>& found, const std::string& secret) {
        return std::any_of(found.begin(), found.end(),
                           [&](const std::string& line) { return line.rfind(secret + " ", 0) == 0; });
    }

    static std::size_t prefix(const unsigned char* bytes) { return std::size_t{bytes[0]} << 8 | bytes[1]; }

    std::vector<Piece> pieces_;
    std::vector<bool> first_two_ = std::vector<bool>(1 << 16);  // masked first two bytes of some piece
};

std::string lines(const std::vector<std::string>& found) {
    std::string text;
    for (const std::string& line : found) text += "\n  " + line;
    return text;
}

// A secret of 40 random hex characters, kept masked by the test; unmasked() gives it back in a
// self-wiping string only while an exchange needs it, so that between exchanges no copy of the
// test's own is left for the search to find.
class MaskedSecret {
public:
    MaskedSecret() {
        unsigned char bytes[20];
        randombytes_buf(bytes, sizeof bytes);
        constexpr char kDigits[] = "0123456789abcdef";
        for (unsigned char byte : bytes) {
            masked_.push_back(static_cast<char>(kDigits[byte >> 4] ^ kMask));
            masked_.push_back(static_cast<char>(kDigits[byte & 0x0F] ^ kMask));
        }
        sodium_memzero(bytes, sizeof bytes);
    }
    [[nodiscard]] SecretString unmasked() const {
        SecretString text;
        char* characters = text.data();  // 64 zero bytes: the text ends at the first zero
        for (std::size_t index = 0; index < masked_.size(); ++index) {
            characters[index] = static_cast<char>(masked_[index] ^ kMask);
        }
        return text;
    }

private:
    std::string masked_;
};

// Each exchange on its own: the login (the password goes out, the token comes back in its reply)
// and a call with the token (it goes out in a header). After each, with every reply dropped, no
// piece of either may be left; while they are held the search finds them.
TEST(TlsBuffers, NoPasswordOrTokenStaysInMemoryAfterTheExchanges) {
#ifdef TAMREL_SANITIZE
    GTEST_SKIP() << "the sanitizer's allocator keeps released blocks in quarantine and its shadow memory "
                 << "is too large to search";
#endif
    testing::TestSyncService& service = testing::TestSyncService::shared();
    set_certificate_authorities(service.ca_pem());
    const Url server = service.url("https", "localhost", "/api");
    const MaskedSecret password;
    const MaskedSecret token;
    MaskedPieces pieces;
    {
        const SecretString held_password = password.unmasked();
        const SecretString held_token = token.unmasked();
        pieces.add("password", held_password.view());
        pieces.add("token", held_token.view());
        EXPECT_EQ(pieces.found_in_memory().size(), 2u) << "the search finds what is held";
    }

    {
        // The service answers the login with this token; the body is built and wiped here.
        const SecretString held_token = token.unmasked();
        std::string control = R"({"status": 200, "body": "{\"auth_token\": \")";
        control.append(held_token.view()).append(R"(\"}", "content_type": "application/json"})");
        const HttpResponse answered =
            http_exchange(service.url("https"), "POST", "/_test/next-reply/", control, "", 65536);
        wipe(control);
        ASSERT_EQ(answered.status, 204);
    }
    {
        const LoginReply login = online_login(server, "a@example.org", password.unmasked(), "Laptop", "");
        ASSERT_EQ(login.error, SyncError::ok) << login.message;
        EXPECT_TRUE(login.token == token.unmasked());
    }
    std::vector<std::string> found = pieces.found_in_memory();
    EXPECT_TRUE(found.empty()) << "after the login:" << lines(found);

    (void)online_list_devices(server, token.unmasked());
    found = pieces.found_in_memory();
    EXPECT_TRUE(found.empty()) << "after a call with the token:" << lines(found);
    set_certificate_authorities("");
}

}  // namespace
}  // namespace tamrelsafe
