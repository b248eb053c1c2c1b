#include "container.hpp"
#include "errors.hpp"
#include "keys.hpp"
#include "temporary_folder.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tamrel_storage;
using tamrel_enc::DecryptionError;
using tamrel_enc::Key;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPassphrase = "tamrel-container-passphrase";

Key random_key(std::string salt) {
    Key key;
    key.key = tamrel_enc::random_string(32, {'a', 'b', 'c', 'd', 'e', 'f', '0', '1'});
    key.salt = std::move(salt);
    return key;
}

std::string salt16() { return std::string(16, '\x11'); }
std::string salt17(char version = '\x01') { return std::string(16, '\x22') + version; }

using tamrel_test::contents;
using tamrel_test::put;

// Whether every byte of the buffer past the text's end is zero.
bool wiped_after_end(const std::string& text) {
    const std::string_view buffer(text.data(), text.capacity());
    return buffer.find_first_not_of('\0', text.size()) == std::string_view::npos;
}

class Container : public tamrel_test::TemporaryFolderTest {
protected:
    // The passphrase's key under the 16-byte salt, derived once for all tests.
    static const Key& derived_key() {
        static const Key key = Key::derive(kPassphrase, salt16());
        return key;
    }
};

TEST_F(Container, LayoutFollowsTheSaltForm) {
    const tamrel_enc::Encrypted sealed = tamrel_enc::encrypt("hello", random_key(salt17()));
    const std::string long_salt = database_bytes(salt17(), sealed);
    EXPECT_EQ(long_salt.size(), 69u);
    EXPECT_EQ(long_salt.substr(0, 7), "TSDB002");
    EXPECT_EQ(long_salt.substr(7, 17), salt17());
    EXPECT_EQ(long_salt.substr(24, 24), sealed.nonce);
    EXPECT_EQ(long_salt.substr(48), sealed.ciphertext);
    const std::string short_salt = database_bytes(salt16(), sealed);
    EXPECT_EQ(short_salt.size(), 68u);
    EXPECT_EQ(short_salt.substr(0, 7), "TSDB001");

    const std::string package = package_bytes(salt17(), sealed);
    EXPECT_EQ(package.substr(0, 4), "TSPK");
    EXPECT_EQ(package.substr(4), long_salt.substr(4));
    EXPECT_FALSE(EncryptedFile::parse_package(long_salt));
    EXPECT_FALSE(EncryptedFile::parse_database(package));
    const auto parsed = EncryptedFile::parse_package(package);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->salt, salt17());
    EXPECT_EQ(parsed->sealed.nonce, sealed.nonce);
    EXPECT_EQ(parsed->sealed.ciphertext, sealed.ciphertext);

    EXPECT_THROW((void)database_bytes("", sealed), tamrel_enc::InvalidKeyError);
    EXPECT_THROW((void)package_bytes(salt17('\0'), sealed), tamrel_enc::InvalidKeyError);
    EXPECT_EQ(container_header("TSDB", std::string(18, 'x')), "");
}

TEST_F(Container, PackageProbesNeedTheWholeMinimumSize) {
    const std::string start = "TSPK002" + salt17();
    EXPECT_FALSE(is_package(start + std::string(39, 'x')));
    EXPECT_TRUE(is_package(start + std::string(40, 'x')));
    EXPECT_EQ(package_salt(start + std::string(39, 'x')), "");
    EXPECT_EQ(package_salt(start + std::string(40, 'x')), salt17());
    // A later key version is a well-formed container; only deriving its key fails.
    const std::string later = "TSPK002" + salt17('\x02') + std::string(40, 'x');
    EXPECT_EQ(package_salt(later), salt17('\x02'));
    EXPECT_THROW((void)Key::derive(kPassphrase, package_salt(later)), tamrel_enc::UnsupportedSaltError);
    // Version "2" with a last salt byte of 0 is no container for any reader.
    const std::string zero_version = "TSDB002" + salt17('\0') + std::string(40, 'x');
    EXPECT_FALSE(EncryptedFile::parse_database(zero_version));
    put(path("zero"), zero_version);
    EXPECT_EQ(read_database_salt(path("zero")), "");
}

TEST_F(Container, WrittenFilesReadBack) {
    for (const std::string& salt : {salt16(), salt17()}) {
        const Key key = random_key(salt);
        const std::string target = path("db");
        const std::string plaintext("{\"entries\": [\"\0binary\"]}", 24);
        encrypt_and_write_database(target, plaintext, key);
        EXPECT_EQ(read_database_salt(target), salt);
        EXPECT_EQ(open_database(target, key), plaintext);
        EXPECT_EQ(contents(target).size(), 47 + salt.size() + plaintext.size());

        // A package's sealed database becomes the file as it lies: the same salt, nonce and ciphertext.
        const tamrel_enc::Encrypted sealed = tamrel_enc::encrypt(plaintext, key);
        const std::string received = path("received");
        write_package_as_database(received, package_bytes(salt, sealed));
        EXPECT_EQ(contents(received), database_bytes(salt, sealed));
        EXPECT_EQ(open_database(received, key), plaintext);
        fs::remove(received);
    }
}

// A plaintext sealed where it lies in its buffer is written as the same container as the other
// writers make; the seal mark read from the start and end of the file is the mark of the bytes
// written, and tells this sealing from every other one of the same or another plaintext.
TEST_F(Container, SealedInPlaceWithItsMark) {
    for (const std::string& salt : {salt16(), salt17()}) {
        const Key key = random_key(salt);
        const std::string target = path("db");
        const std::string plaintext("{\"entries\": [\"\0binary\"]}", 24);
        const auto sealed = [&] {
            std::string buffer(container_room_before(key), 'r');
            buffer.reserve(buffer.size() + plaintext.size() + kContainerRoomAfter);
            buffer += plaintext;
            const char* const storage = buffer.data();
            seal_in_place(kDatabaseMagic, buffer, key);
            EXPECT_EQ(buffer.data(), storage) << "the buffer moved";
            return buffer;
        };
        const std::string bytes = sealed();
        write_database_container(target, bytes);
        EXPECT_EQ(contents(target), bytes);
        EXPECT_EQ(open_database(target, key), plaintext);
        const std::string mark = seal_mark(kDatabaseMagic, bytes);
        EXPECT_EQ(read_seal_mark(kDatabaseMagic, target), mark);
        EXPECT_EQ(seal_mark(kDatabaseMagic, bytes.size(), bytes.substr(0, kLongestContainerStart),
                            bytes.substr(bytes.size() - tamrel_enc::kTagBytes)),
                  mark)
            << "from its ends";
        std::string package = bytes;
        package.replace(0, kPackageMagic.size(), kPackageMagic);
        EXPECT_EQ(seal_mark(kPackageMagic, package), mark) << "a package of the same sealing";
        EXPECT_EQ(seal_mark(kDatabaseMagic, package), "") << "a package is no database container";

        std::string changed_tag = bytes;
        changed_tag.back() ^= 1;
        const struct {
            const char* what;
            std::string bytes;
        } others[] = {
            {"the same plaintext sealed again", sealed()},
            {"a changed tag", changed_tag},
            {"one byte more", bytes + "x"},
            {"cut short", bytes.substr(0, bytes.size() - 1)},
        };
        for (const auto& other : others) {
            put(target, other.bytes);
            EXPECT_NE(read_seal_mark(kDatabaseMagic, target), mark) << other.what;
        }
        EXPECT_EQ(read_seal_mark(kPackageMagic, target), "") << "another magic";
        EXPECT_EQ(read_seal_mark(kDatabaseMagic, path("missing")), "");
        EXPECT_EQ(seal_mark(kDatabaseMagic, bytes.substr(0, container_room_before(key) + 15)), "");
        put(target, bytes.substr(0, container_room_before(key) + 15));
        EXPECT_EQ(read_seal_mark(kDatabaseMagic, target), "");
    }
}

// A container opened where it lies leaves the plaintext alone in its buffer, which does not move,
// and zero where the rest of the container stood; bytes of no such container are left as they were.
TEST_F(Container, OpenedInPlace) {
    for (const std::string& salt : {salt16(), salt17()}) {
        const Key key = random_key(salt);
        const std::string plaintext("{\"entries\": [\"\0binary\"]}", 24);
        std::string sealed;
        seal_container(kDatabaseMagic, plaintext, key, sealed);

        std::string bytes = sealed;
        const char* const storage = bytes.data();
        ASSERT_TRUE(open_in_place(kDatabaseMagic, bytes, key));
        EXPECT_EQ(bytes, plaintext);
        EXPECT_EQ(bytes.data(), storage) << "the buffer moved";
        EXPECT_TRUE(wiped_after_end(bytes)) << "the container's rest left behind the plaintext";

        std::string changed = sealed;
        changed[changed.size() - 20] ^= 1;
        std::string package = sealed;
        package.replace(0, kPackageMagic.size(), kPackageMagic);
        const struct {
            const char* what;
            std::string bytes;
            Key key;
            bool container;  // of the key's salt and the magic
        } refused[] = {
            {"another key", sealed, random_key(salt), true},
            {"a changed byte", changed, key, true},
            {"another salt", sealed, random_key(salt == salt16() ? salt17() : salt16()), false},
            {"another magic", package, key, false},
            {"cut short", sealed.substr(0, container_room_before(key) + 15), key, false},
        };
        for (const auto& test : refused) {
            std::string kept = test.bytes;
            EXPECT_FALSE(open_in_place(kDatabaseMagic, kept, test.key)) << test.what;
            EXPECT_EQ(kept.find(plaintext), std::string::npos) << test.what;
            if (!test.container) {
                EXPECT_EQ(kept, test.bytes) << test.what;
            }
        }
        Key short_key = key;
        short_key.key.pop_back();
        std::string kept = sealed;
        EXPECT_THROW((void)open_in_place(kDatabaseMagic, kept, short_key), tamrel_enc::InvalidKeyError);
    }
}

// A database sealed block by block while it is written is the container the other writers make:
// it opens under the key to the same plaintext, for lengths around the block and piece sizes, and
// the mark returned is the mark of the file.
TEST_F(Container, SealedWhileWritten) {
    for (const std::string& salt : {salt16(), salt17()}) {
        const Key key = random_key(salt);
        for (const std::size_t length : {0, 1, 15, 16, 63, 64, 65, 65535, 65536, 65537, 200003}) {
            std::string plaintext(length, '\0');
            for (std::size_t at = 0; at < length; ++at) plaintext[at] = static_cast<char>(at * 131 + at / 7);
            const std::string target = path("db");
            const std::string mark = seal_and_write_database(target, plaintext, key);
            const std::string bytes = contents(target);
            EXPECT_EQ(bytes.size(), container_room_before(key) + length + tamrel_enc::kTagBytes) << length;
            EXPECT_EQ(bytes.substr(0, 7), container_header(kDatabaseMagic, salt)) << length;
            EXPECT_EQ(open_database(target, key), plaintext) << length;
            EXPECT_EQ(mark, seal_mark(kDatabaseMagic, bytes)) << length;
            std::string opened;
            EXPECT_TRUE(open_container(kDatabaseMagic, bytes, key, opened)) << length;
            // The same plaintext held in pieces, cut inside a block, at a piece's end and not at all.
            const std::string_view whole = plaintext;
            for (const std::size_t cut : {std::size_t{1}, std::size_t{70}, std::size_t{65536}}) {
                const std::size_t first = std::min(cut, length);
                const std::size_t second = std::min(first + 65536 + 3, length);
                const std::string_view pieces[] = {whole.substr(0, first), {}, whole.substr(first, second - first),
                                                   whole.substr(second)};
                (void)seal_and_write_database(target, pieces, key);
                EXPECT_EQ(open_database(target, key), plaintext) << length << " cut at " << cut;
            }
        }
    }
    Key short_key = random_key(salt16());
    short_key.key.pop_back();
    EXPECT_THROW((void)seal_and_write_database(path("other"), "text", short_key), tamrel_enc::InvalidKeyError);
    EXPECT_FALSE(fs::exists(path("other")));
}

TEST_F(Container, WritingWithABadSaltTouchesNothing) {
    const std::string target = path("db");
    put(target, "existing");
    const tamrel_enc::Encrypted sealed = tamrel_enc::encrypt("x", random_key(salt16()));
    EXPECT_THROW(write_database(target, sealed, ""), tamrel_enc::InvalidKeyError);
    EXPECT_THROW(encrypt_and_write_database(target, "x", random_key(std::string(15, 's'))),
                 tamrel_enc::InvalidKeyError);
    EXPECT_THROW(encrypt_and_write_database(target, "x", random_key(std::string(15, 's'))),
                 tamrel_enc::EncryptionError);
    std::string buffer = std::string(container_room_before(random_key(std::string(15, 's'))), '\0') + "secret";
    EXPECT_THROW(seal_in_place(kDatabaseMagic, buffer, random_key(std::string(15, 's'))), tamrel_enc::InvalidKeyError);
    EXPECT_EQ(buffer, "") << "the plaintext is wiped";
    const std::string package = package_bytes(salt16(), sealed);
    for (const std::string& not_a_package :
         {database_bytes(salt16(), sealed), package.substr(0, package.size() - sealed.ciphertext.size() - 1)}) {
        EXPECT_THROW(write_package_as_database(target, not_a_package), DecryptionError);
    }
    EXPECT_EQ(contents(target), "existing");
}

TEST_F(Container, DamagedFilesGiveTheDecryptionError) {
    const Key key = random_key(salt17());
    const std::string target = path("db");
    encrypt_and_write_database(target, "a small database", key);
    const std::string good = contents(target);
    const std::string damaged = path("damaged");
    const auto refuses = [&](const std::string& bytes) {
        put(damaged, bytes);
        try {
            (void)open_database(damaged, key);
            return false;
        } catch (const DecryptionError&) {
            return true;
        }
    };

    for (std::size_t length = 0; length < good.size(); ++length) {
        EXPECT_TRUE(refuses(good.substr(0, length))) << "cut to " << length;
    }
    // Every bit outside the salt (the salt is checked through the key it names, below), in
    // memory: the parser and the decryption that open_database runs on the file's bytes.
    const auto opens_in_memory = [&](const std::string& bytes) {
        const std::optional<EncryptedFile> file = EncryptedFile::parse_database(bytes);
        try {
            return file && tamrel_enc::decrypt(file->sealed, key) == "a small database";
        } catch (const DecryptionError&) {
            return false;
        }
    };
    ASSERT_TRUE(opens_in_memory(good));
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
        if (bit / 8 >= 7 && bit / 8 < 7 + 17) {
            continue;
        }
        std::string flipped = good;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_FALSE(opens_in_memory(flipped)) << "bit " << bit;
    }
    for (const char version : {'0', '3', '9', 'A'}) {
        std::string unknown = good;
        unknown[6] = version;
        EXPECT_TRUE(refuses(unknown)) << version;
        EXPECT_EQ(read_database_salt(damaged), "");
    }
    EXPECT_TRUE(refuses(good + "trailing"));
    EXPECT_THROW((void)open_database(path("absent"), key), DecryptionError);
    EXPECT_THROW((void)open_database(folder_.string(), key), DecryptionError);
    // A named pipe in place of the file is refused at once rather than waited on.
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    EXPECT_EQ(read_database_salt(path("pipe")), "");
    EXPECT_THROW((void)open_database(path("pipe"), key), DecryptionError);

    // Header and salt alone: the salt reads, the container does not.
    put(damaged, good.substr(0, 24));
    EXPECT_EQ(read_database_salt(damaged), salt17());
    EXPECT_THROW((void)EncryptedFile::read_database(damaged), DecryptionError);
}

TEST_F(Container, OversizedFileIsRefusedBeforeItIsRead) {
    const Key key = random_key(salt16());
    const std::string target = path("huge");
    encrypt_and_write_database(target, "content", key);
    fs::resize_file(target, kMaximumDatabaseFileBytes + 1);  // sparse: costs no disk
    EXPECT_THROW((void)open_database(target, key), DecryptionError);
    EXPECT_EQ(read_whole_file(target), "");
    EXPECT_EQ(read_database_salt(target), salt16());
}

// No writer makes a database file that the readers refuse: a container of exactly the limit is
// written and opens again, and every writer refuses one byte more before it creates anything
// (no folder, no temporary file), leaving the file that stands at the target as it was.
TEST_F(Container, NoDatabaseFileBeyondTheReadLimitIsWritten) {
    const Key key = random_key(salt16());
    const std::size_t room = container_room_before(key);
    const std::size_t largest_text = kMaximumDatabaseFileBytes - room - tamrel_enc::kTagBytes;
    ASSERT_EQ(database_file_bytes(largest_text, key), kMaximumDatabaseFileBytes);
    // One buffer serves every write below: a fresh buffer of 64 MiB costs a page fault per page.
    std::string buffer;
    buffer.reserve(room + largest_text + 1 + tamrel_enc::kTagBytes);
    buffer.assign(room, '\0');
    buffer.append("{\"text\": \"").append(largest_text - 12, 'x').append("\"}");
    const std::string target = path("db");
    const std::string mark = seal_and_write_database(target, std::string_view(buffer).substr(room), key);
    EXPECT_EQ(fs::file_size(target), kMaximumDatabaseFileBytes);
    std::string opened = read_whole_file(target);
    ASSERT_TRUE(open_in_place(kDatabaseMagic, opened, key)) << "the file of exactly the limit opens";
    EXPECT_TRUE(opened == std::string_view(buffer).substr(room));
    opened = std::string();

    buffer.push_back('x');
    const std::string_view text = std::string_view(buffer).substr(room);
    ASSERT_EQ(database_file_bytes(text.size(), key), kMaximumDatabaseFileBytes + 1);
    // The text is sealed where it lies: the writers that seal look at its length alone.
    seal_in_place(kDatabaseMagic, buffer, key);
    const std::optional<EncryptedFile> sealed = EncryptedFile::parse_database(buffer);
    ASSERT_TRUE(sealed.has_value());
    const struct {
        const char* name;
        std::function<void(const WriteTarget&)> write;
    } writers[] = {
        {"sealed while written", [&](const WriteTarget& to) { (void)seal_and_write_database(to, text, key); }},
        {"sealed in place", [&](const WriteTarget& to) { write_database_container(to, buffer); }},
        {"sealed part", [&](const WriteTarget& to) { write_database(to, sealed->sealed, sealed->salt); }},
        // Last: the container becomes the package of the same sealing.
        {"package",
         [&](const WriteTarget& to) {
             (void)database_to_package(buffer);
             write_package_as_database(to, buffer);
         }},
    };
    for (const auto& writer : writers) {
        WriteTarget new_file(path("new folder/db"));
        new_file.replace = false;
        for (const WriteTarget& to : {WriteTarget(target), new_file}) {
            EXPECT_THROW(writer.write(to), DatabaseTooLargeError) << writer.name << " to " << to.path;
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"db"}) << writer.name;
        EXPECT_EQ(read_seal_mark(kDatabaseMagic, target), mark) << writer.name;
    }
}

// The salt decides the key: a changed salt byte, read back as the vault reads it, never
// opens the file, and a changed version byte of the salt is refused before any derivation.
TEST_F(Container, ChangedSaltNeverOpens) {
    const std::string target = path("db");
    encrypt_and_write_database(target, "content", derived_key());
    std::string bytes = contents(target);
    bytes[7] = static_cast<char>(bytes[7] ^ 0x01);
    put(target, bytes);
    EXPECT_THROW((void)open_database(target, Key::derive(kPassphrase, read_database_salt(target))), DecryptionError);

    encrypt_and_write_database(target, "content", random_key(salt17()));
    bytes = contents(target);
    bytes[23] = '\x03';
    put(target, bytes);
    EXPECT_THROW((void)Key::derive(kPassphrase, read_database_salt(target)), tamrel_enc::UnsupportedSaltError);
    bytes[23] = '\x00';
    put(target, bytes);
    EXPECT_THROW((void)Key::derive(kPassphrase, read_database_salt(target)), tamrel_enc::KeyDerivationError);
}

TEST_F(Container, WrongPassphraseDoesNotOpen) {
    const std::string target = path("db");
    encrypt_and_write_database(target, "content", derived_key());
    EXPECT_THROW((void)open_database(target, Key::derive("another passphrase", read_database_salt(target))),
                 DecryptionError);
}

// An implementation of the format on PyNaCl, written apart from the library, reads what the
// library writes and writes what the library reads, with both salt forms and both kinds.
class IndependentReader : public Container {
protected:
    void SetUp() override {
        Container::SetUp();
        if (access(kPython, X_OK) != 0) {
            GTEST_SKIP() << kPython << " is missing (scripts/install-deps.sh installs it)";
        }
    }

    int run(const std::string& arguments) const {
        const std::string command =
            std::string(kPython) + " " + TAMREL_TEST_DATA_DIR + "/container_reader.py " + arguments;
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

std::string sample_plaintext() {
    std::string text = "{\"name\": \"Home\", \"log\": []}";
    for (int byte = 0; byte < 256; ++byte) {
        text += static_cast<char>(byte);
    }
    return text;
}

TEST_F(IndependentReader, OpensTheLibrarysContainers) {
    const std::string plaintext = sample_plaintext();
    const Key keys[] = {derived_key(), Key::derive(kPassphrase, salt17())};
    for (const Key& key : keys) {
        const std::string target = path("library.db");
        encrypt_and_write_database(target, plaintext, key);
        ASSERT_EQ(run(std::string("open ") + kPassphrase + " " + target + " " + path("opened")), 0) << key.salt.size();
        EXPECT_EQ(contents(path("opened")), plaintext) << key.salt.size();
    }
}

// Sealing straight into the caller's buffer and opening from the bytes as they are: the same
// containers as the other writers make, readable by the independent reader, and every damaged
// or foreign container refused with nothing left in the plaintext.
TEST_F(IndependentReader, ContainersSealedInPlaceOpenBothWays) {
    const std::string plaintext = sample_plaintext();
    const Key keys[] = {derived_key(), Key::derive(kPassphrase, salt17())};
    for (const Key& key : keys) {
        std::string bytes = "an earlier, longer content of the reused buffer";
        seal_container(kDatabaseMagic, plaintext, key, bytes);
        EXPECT_EQ(salt_from_header(kDatabaseMagic, bytes), key.salt);
        put(path("sealed.db"), bytes);
        ASSERT_EQ(run(std::string("open ") + kPassphrase + " " + path("sealed.db") + " " + path("opened")), 0);
        EXPECT_EQ(contents(path("opened")), plaintext);
        // Sealed block by block while it is written.
        (void)seal_and_write_database(path("streamed.db"), plaintext, key);
        ASSERT_EQ(run(std::string("open ") + kPassphrase + " " + path("streamed.db") + " " + path("opened")), 0);
        EXPECT_EQ(contents(path("opened")), plaintext);

        // A reused plaintext buffer: shorter, or longer than the plaintext and with an older,
        // longer text behind its end. What the opening does not overwrite is wiped.
        std::string opened;
        for (const std::size_t held : {std::size_t{8}, plaintext.size() + 100}) {
            opened.assign(held + 50, 'h');
            opened.resize(held);
            ASSERT_TRUE(open_container(kDatabaseMagic, bytes, key, opened)) << held;
            EXPECT_EQ(opened, plaintext) << held;
            EXPECT_TRUE(wiped_after_end(opened)) << held;
        }

        Key other_key = key;
        other_key.key[0] = static_cast<char>(other_key.key[0] ^ 1);
        std::string flipped = bytes;
        flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
        const std::string package = "TSPK" + bytes.substr(4);
        struct Refused {
            const char* what;
            std::string_view bytes;
            const Key& key;
        };
        const Refused refused[] = {
            {"another magic", package, key},
            {"another key", bytes, other_key},
            {"a changed byte", flipped, key},
            {"cut short", std::string_view(bytes).substr(0, bytes.size() - 1), key},
            {"only a header", std::string_view(bytes).substr(0, 7 + key.salt.size() + 39), key},
        };
        for (const Refused& test : refused) {
            opened = plaintext;
            EXPECT_FALSE(open_container(kDatabaseMagic, test.bytes, test.key, opened)) << test.what;
            EXPECT_EQ(opened, "") << test.what;
            EXPECT_TRUE(wiped_after_end(opened)) << test.what;
            EXPECT_FALSE(container_opens(kDatabaseMagic, test.bytes, test.key)) << test.what;
        }
        EXPECT_TRUE(container_opens(kDatabaseMagic, bytes, key));
        EXPECT_TRUE(open_container(kPackageMagic, package, key, opened));

        // The package of a database container is the same sealing under the other magic.
        std::string relabelled = bytes;
        ASSERT_TRUE(database_to_package(relabelled));
        EXPECT_EQ(relabelled, package);
        EXPECT_FALSE(database_to_package(relabelled));
        EXPECT_EQ(relabelled, package);
    }
    std::string untouched = "x";
    EXPECT_THROW(seal_container(kDatabaseMagic, plaintext, random_key(""), untouched), tamrel_enc::InvalidKeyError);
    EXPECT_EQ(untouched, "x");
}

TEST_F(IndependentReader, LibraryOpensItsContainers) {
    const std::string plaintext = sample_plaintext();
    put(path("plain"), plaintext);
    const std::string database = path("python.db");
    ASSERT_EQ(run(std::string("write TSDB 1 ") + kPassphrase + " " + path("plain") + " " + database), 0);
    const std::string salt = read_database_salt(database);
    ASSERT_EQ(salt.size(), 16u);
    EXPECT_EQ(open_database(database, Key::derive(kPassphrase, salt)), plaintext);

    const std::string package_file = path("python.pk");
    ASSERT_EQ(run(std::string("write TSPK 1 ") + kPassphrase + " " + path("plain") + " " + package_file), 0);
    const std::string package = contents(package_file);
    ASSERT_TRUE(is_package(package));
    const auto parsed = EncryptedFile::parse_package(package);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(tamrel_enc::decrypt(parsed->sealed, Key::derive(kPassphrase, parsed->salt)), plaintext);
}

}  // namespace
