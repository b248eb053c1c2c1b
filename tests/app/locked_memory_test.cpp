// A locked program holds no secret in its memory. The program runs in a real window under
// Xvfb; the test creates a database, adds an entry, views it, shows and copies its password
// (and reads the clipboard, as a program pasting it would), fills the login form of online
// sync without sending it, then locks with Ctrl+L and reads every readable mapping of the
// still running process through /proc/PID/mem, as an attacker who can read a locked program's
// memory would. It looks for the passphrase, the password, the notes, the entry's name, the
// account's password, the unlock code and the database key, in UTF-8, UTF-16 and UTF-32, whole or in
// pieces: a freed block's first bytes are overwritten by the allocator, so every stretch of a
// secret counts. The program makes itself non-dumpable, so only root can read its memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../platform/x_proxy.hpp"
#include "../support/process_memory.hpp"
#include "program_driver.hpp"

namespace tamrelsafe {
namespace {

using namespace std::chrono_literals;

const std::string kContainerReader = std::string(TAMREL_TEST_DATA_DIR) + "/../tamrel_encryption/container_reader.py";

// Longer than 16 bytes each, and nothing a program would hold by itself.
constexpr const char* kPassphrase = "Quiet-Harbour-Lantern-7731-Mosaic";
constexpr const char* kEntryName = "Zqx Pelicanbank 4471 Hrv";
constexpr const char* kPassword = "Vx9q-Tr4m-Lp2z-Wk8s-Hn3d-Bc6f-Gy7r";
constexpr const char* kNotes = "Locker 48213 / spare key under Kestrel-Oq55 / ask Mirabel";
constexpr const char* kPasted = "Pasted-Ferrule-9043-Quillon-Sandpiper-61";
constexpr const char* kAccountPassword = "Tundra-Mallet-5528-Okapi-Verbena";
constexpr const char* kUnlockCode = "QX7M-4RKD-9PTW-2HBN-6FZC";

// A stretch of one secret in one encoding.
struct Piece {
    std::string secret;
    std::string encoding;
    std::string bytes;
};

std::string widened(std::string_view ascii, std::size_t unit_bytes) {
    std::string wide;
    for (char c : ascii) {
        wide += c;
        wide.append(unit_bytes - 1, '\0');
    }
    return wide;
}

// Every stretch of 16 bytes (8 units for UTF-32) of the secret, at every unit: whatever part of
// a copy survives, one of them is in it.
void add_pieces(const std::string& name, const std::string& text, bool binary, std::vector<Piece>& pieces) {
    const std::vector<std::pair<std::string, std::size_t>> encodings =
        binary ? std::vector<std::pair<std::string, std::size_t>>{{"bytes", 1}}
               : std::vector<std::pair<std::string, std::size_t>>{{"UTF-8", 1}, {"UTF-16", 2}, {"UTF-32", 4}};
    for (const auto& [encoding, unit] : encodings) {
        const std::string encoded = widened(text, unit);
        const std::size_t length = std::max<std::size_t>(16, 8 * unit);
        for (std::size_t at = 0; at + length <= encoded.size(); at += unit) {
            pieces.push_back({name, encoding, encoded.substr(at, length)});
        }
    }
}

struct Found {
    std::string secret;
    std::string encoding;
    std::uintptr_t address;
    std::string mapping;
};

class ProcessMemory {
public:
    // Empty when the memory of the process cannot be read.
    static std::optional<ProcessMemory> open(pid_t pid) {
        ProcessMemory memory;
        memory.pid_ = pid;
        memory.fd_ = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        if (memory.fd_ < 0) return std::nullopt;
        char byte = 0;
        const std::vector<Mapping> mappings = memory.mappings();
        if (mappings.empty() || pread(memory.fd_, &byte, 1, static_cast<off_t>(mappings.front().begin)) != 1) {
            return std::nullopt;
        }
        return memory;
    }
    ProcessMemory(ProcessMemory&& other) noexcept : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}
    ~ProcessMemory() {
        if (fd_ >= 0) close(fd_);
    }

    // Where any of the pieces occurs in a readable mapping; each secret and encoding once.
    std::vector<Found> search(const std::vector<Piece>& pieces) const {
        std::unordered_multimap<std::uint64_t, const Piece*> by_prefix;
        std::vector<bool> first_two_bytes(1 << 16);  // a quick no for almost every position
        for (const Piece& piece : pieces) {
            by_prefix.emplace(prefix_of(piece.bytes.data()), &piece);
            first_two_bytes[prefix_of(piece.bytes.data()) & 0xFFFF] = true;
        }
        std::vector<Found> found;
        std::map<std::pair<std::string, std::string>, bool> reported;
        std::vector<char> buffer;
        for (const Mapping& mapping : mappings()) {
            read(mapping, buffer);
            for (std::size_t at = 0; at + sizeof(std::uint64_t) <= buffer.size(); ++at) {
                if (!first_two_bytes[prefix_of(buffer.data() + at) & 0xFFFF]) continue;
                const auto [first, last] = by_prefix.equal_range(prefix_of(buffer.data() + at));
                for (auto candidate = first; candidate != last; ++candidate) {
                    const Piece& piece = *candidate->second;
                    if (at + piece.bytes.size() > buffer.size() ||
                        std::memcmp(buffer.data() + at, piece.bytes.data(), piece.bytes.size()) != 0) {
                        continue;
                    }
                    if (!std::exchange(reported[{piece.secret, piece.encoding}], true)) {
                        found.push_back({piece.secret, piece.encoding, mapping.begin + at, mapping.description});
                    }
                }
            }
        }
        return found;
    }

private:
    using Mapping = testing::Mapping;

    ProcessMemory() = default;

    static std::uint64_t prefix_of(const char* bytes) {
        std::uint64_t value = 0;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }

    std::vector<Mapping> mappings() const { return testing::readable_mappings(pid_); }
    void read(const Mapping& mapping, std::vector<char>& buffer) const { testing::read_mapping(fd_, mapping, buffer); }

    pid_t pid_ = -1;
    int fd_ = -1;
};

std::string describe(const std::vector<Found>& found) {
    std::string text;
    for (const Found& item : found) {
        char address[32];
        std::snprintf(address, sizeof address, "%#lx", static_cast<unsigned long>(item.address));
        text += "\n  " + item.secret + " (" + item.encoding + ") at " + address + " in " + item.mapping;
    }
    return text;
}

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    }
    return bytes;
}

class LockedMemory : public testing::ProgramDriver {
protected:
    // The database's key, derived apart from the program from the passphrase and the file's salt.
    std::string database_key() {
        const testing::Finished derived =
            testing::run_program({"/usr/bin/python3", kContainerReader, "key", kPassphrase, database_}, 60s);
        EXPECT_EQ(derived.exit_code, 0) << derived.errors;
        const std::string key = from_hex(derived.output.substr(0, derived.output.find('\n')));
        EXPECT_EQ(key.size(), 32u);
        return key;
    }

    std::vector<Found> search(const std::vector<Piece>& pieces) {
        std::optional<ProcessMemory> memory = ProcessMemory::open(child_.pid);
        EXPECT_TRUE(memory.has_value());
        return memory ? memory->search(pieces) : std::vector<Found>{};
    }

    static bool has(const std::vector<Found>& found, const std::string& secret, const std::string& encoding) {
        return std::any_of(found.begin(), found.end(),
                           [&](const Found& item) { return item.secret == secret && item.encoding == encoding; });
    }

    // Starts the program; skips the test where its memory cannot be read or searched.
    void start_searchable() {
#ifdef TAMREL_SANITIZE
        GTEST_SKIP() << "the sanitizer's allocator keeps released blocks in quarantine and its shadow memory "
                     << "is too large to search";
#endif
        ASSERT_NO_FATAL_FAILURE(start());
        if (!ProcessMemory::open(child_.pid)) {
            GTEST_SKIP() << "/proc/" << child_.pid << "/mem cannot be read: the program makes itself non-dumpable, "
                         << "so its memory can be searched only as root (or with CAP_SYS_PTRACE)";
        }
    }

    void lock_and_wait() {
        key("ctrl+l");
        ASSERT_EQ(wait_for_route(screen::unlock)["route"], testing::route_number(screen::unlock));
        std::this_thread::sleep_for(300ms);  // a few frames after the lock
    }
};

TEST_F(LockedMemory, NoSecretSurvivesTheLock) {
    ASSERT_NO_FATAL_FAILURE(start_searchable());
    if (IsSkipped()) return;

    // Creating the database. While typed, the passphrase is in the field (UTF-8) and in the text
    // library's edit buffer (UTF-16): the search finds it there.
    click_item("This is my first time using TamrelSafe!");
    ASSERT_EQ(state()["route"], "1");
    type(kPassphrase);
    key("Tab");
    type(kPassphrase);
    std::vector<Piece> passphrase;
    add_pieces("passphrase", kPassphrase, false, passphrase);
    const std::vector<Found> while_typed = search(passphrase);
    EXPECT_TRUE(has(while_typed, "passphrase", "UTF-8")) << "the search finds a typed passphrase";
    EXPECT_TRUE(has(while_typed, "passphrase", "UTF-16")) << "the search finds the edit buffer's copy";
    key("Return");
    ASSERT_EQ(wait_for_route(screen::entry_list)["route"], testing::route_number(screen::entry_list));

    // The entry, viewed, its password shown, copied and read from the clipboard.
    click_item("Click here to create your first password entry!");
    ASSERT_EQ(state()["route"], "9");
    type(kEntryName);
    key("Tab");
    type("pelican.member");
    key("Tab");
    type(kPassword);
    click_item("##notes");
    type(kNotes);
    key("ctrl+s");
    ASSERT_EQ(state()["route"], "7");
    click_item("Show");
    click_item("Copy##password");
    ASSERT_EQ(clipboard(), kPassword);

    // The login form of online sync, filled but not sent: the account's password and an unlock code.
    key("Escape");
    click_item("##menu");
    click_item("##online_sync");
    ASSERT_EQ(state()["route"], "6");
    click_item("##email");
    type("pelican@example.org");
    click_item("##login_password");
    type(kAccountPassword);
    click_item("Account locked?");
    click_item("##unlock_code");
    type(kUnlockCode);
    std::vector<Piece> login;
    add_pieces("account password", kAccountPassword, false, login);
    add_pieces("unlock code", kUnlockCode, false, login);
    const std::vector<Found> while_filled = search(login);
    for (const char* secret : {"account password", "unlock code"}) {
        EXPECT_TRUE(has(while_filled, secret, "UTF-8")) << "the search finds the typed " << secret;
    }

    std::vector<Piece> secrets = passphrase;
    secrets.insert(secrets.end(), login.begin(), login.end());
    add_pieces("password", kPassword, false, secrets);
    add_pieces("notes", kNotes, false, secrets);
    add_pieces("entry name", kEntryName, false, secrets);
    add_pieces("database key", database_key(), true, secrets);
    const std::vector<Found> unlocked = search(secrets);
    for (const char* secret : {"password", "notes", "entry name"}) {
        EXPECT_TRUE(has(unlocked, secret, "UTF-8")) << "the open database holds the " << secret;
    }
    EXPECT_TRUE(has(unlocked, "database key", "bytes")) << "the open database's key is held";

    ASSERT_NO_FATAL_FAILURE(lock_and_wait());
    EXPECT_TRUE(clipboard().empty()) << "the lock cleared the copied password";
    std::vector<Found> locked = search(secrets);
    EXPECT_TRUE(locked.empty()) << "after the lock:" << describe(locked);

    // Unlocking again derives the key on a new worker, reads the file and shows the list.
    ASSERT_NO_FATAL_FAILURE(unlock(kPassphrase));
    ASSERT_NO_FATAL_FAILURE(lock_and_wait());
    locked = search(secrets);
    EXPECT_TRUE(locked.empty()) << "after a second unlock and lock:" << describe(locked);
    EXPECT_EQ(quit(), 0);
}

// A text pasted from another program passes through the X connection's input buffer and the
// reply of the property read: none of it stays after the lock, also when the server's replies
// reach the program in parts.
TEST_F(LockedMemory, NoPastedTextSurvivesTheLock) {
    const testing::XProxy proxy(server_.display(), testing::XProxy::Replies::split);
    program_display_ = proxy.display();
    ASSERT_NO_FATAL_FAILURE(start_searchable());
    if (IsSkipped()) return;
    click_item("This is my first time using TamrelSafe!");
    type(kPassphrase);
    key("Tab");
    type(kPassphrase);
    key("Return");
    ASSERT_EQ(wait_for_route(screen::entry_list)["route"], testing::route_number(screen::entry_list));

    // Another program holds the text (xclip stays in the background serving it).
    ASSERT_EQ(
        testing::run_program({"sh", "-c", std::string("printf '%s' '") + kPasted + "' | xclip -selection clipboard -i"})
            .exit_code,
        0);
    click_item("Click here to create your first password entry!");
    ASSERT_EQ(state()["route"], "9");
    key("ctrl+v");
    std::vector<Piece> pasted;
    add_pieces("pasted text", kPasted, false, pasted);
    EXPECT_TRUE(has(search(pasted), "pasted text", "UTF-8")) << "the search finds the pasted text";

    ASSERT_NO_FATAL_FAILURE(lock_and_wait());
    const std::vector<Found> locked = search(pasted);
    EXPECT_TRUE(locked.empty()) << "after the lock:" << describe(locked);
    EXPECT_EQ(quit(), 0);
}

}  // namespace
}  // namespace tamrelsafe
