/*
 * Tests the secret-holding string types. SecretString keeps its text in a buffer whose capacity is
 * 64 times a power of two, with every byte past the text kept at zero. Its copies are deep, and a
 * move hands over the buffer and leaves an empty, reusable source. WipedString and wipe move, copy
 * and clear std::string values and overwrite the old bytes in the storage left behind. ScopedWipe
 * wipes strings, arrays, vectors, entries, databases and SecretBytes when its scope ends,
 * including when the scope ends by an exception.
 */
#include "secret_string.hpp"

#include "database.hpp"
#include "secret_bytes.hpp"
#include "wiped_string.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tamrelsafe::ScopedWipe;
using tamrelsafe::SecretBytes;
using tamrelsafe::SecretString;
using tamrelsafe::WipedString;

// Every byte from the end of the text up to the capacity must be zero.
bool tail_is_zero(SecretString& secret) {
    // Reads past size() up to capacity(), so it also catches leftovers of longer earlier texts.
    const std::size_t length = secret.size();
    const char* buffer = secret.data();
    return std::all_of(buffer + length, buffer + secret.capacity(), [](char byte) { return byte == 0; });
}

TEST(SecretString, EmptyStringGetsABufferOnlyWhenAskedForOne) {
    SecretString secret;
    EXPECT_EQ(secret.size(), 0u);
    EXPECT_STREQ(secret.c_str(), "");
    EXPECT_TRUE(secret.view().empty());
    EXPECT_TRUE(secret.empty());
    // An empty string reports a 64-byte capacity once c_str() and view() have been called on it.
    EXPECT_EQ(secret.capacity(), 64u);
    EXPECT_TRUE(tail_is_zero(secret));
    EXPECT_EQ(secret, SecretString());  // a buffer with no text equals no buffer
}

TEST(SecretString, CapacityIsTheSmallestPowerOfTwoTimes64ThatHoldsTheTextAndItsNul) {
    struct Case {
        std::size_t length;
        std::size_t capacity;
    };
    // Worked cases: 63 bytes plus the NUL is 64 and fits in 64; 64 bytes need 65 and double to
    // 128; 1000 bytes need 1001 and go 64, 128, 256, 512, 1024.
    for (const Case capacity_case :
         {Case{0, 64}, Case{63, 64}, Case{64, 128}, Case{127, 128}, Case{128, 256}, Case{1000, 1024}}) {
        SecretString secret(std::string(capacity_case.length, 'p'));
        EXPECT_EQ(secret.capacity(), capacity_case.capacity) << capacity_case.length;
        EXPECT_EQ(secret.size(), capacity_case.length);
    }
    SecretString grown(std::string(10, 'x'));
    // Growing from 10 bytes (capacity 64) to 200 needs 201 bytes, so the buffer goes to 256.
    grown.assign(std::string(200, 'y'));
    EXPECT_EQ(grown.capacity(), 256u);
    EXPECT_EQ(grown.view(), std::string(200, 'y'));
}

TEST(SecretString, ShorterTextKeepsTheCapacityAndZeroesTheRest) {
    SecretString secret(std::string(100, 'a'));
    // Shrinking from 100 bytes to 5 keeps capacity 128 and zeroes the 95 bytes left from the
    // earlier text.
    secret.assign("short");
    EXPECT_EQ(secret.capacity(), 128u);
    EXPECT_EQ(secret.view(), "short");
    EXPECT_TRUE(tail_is_zero(secret));

    SecretString copy_target(std::string(300, 'b'));
    // Copying a short text into a larger target keeps the target's 512-byte buffer rather than
    // shrinking it, and zeroes its old 300 'b's.
    copy_target = secret;
    EXPECT_EQ(copy_target.capacity(), 512u);
    EXPECT_EQ(copy_target.view(), "short");
    EXPECT_TRUE(tail_is_zero(copy_target));
}

TEST(SecretString, ComparesWholeTexts) {
    EXPECT_EQ(SecretString("passphrase"), SecretString("passphrase"));
    EXPECT_NE(SecretString("passphrase"), SecretString("passphrase!"));
    // Equal length with a different last byte counts as different, and so does a strict prefix.
    EXPECT_NE(SecretString("passphrase"), SecretString("passphrasf"));
    EXPECT_NE(SecretString(""), SecretString("x"));
}

TEST(SecretString, CopiesAreDeepAndMovesHandTheBufferOver) {
    SecretString original("correct horse");
    SecretString copy(original);
    // Writing through the copy's data() must not reach the original, since each copy owns its
    // buffer.
    copy.data()[0] = 'C';
    EXPECT_EQ(original.view(), "correct horse");
    EXPECT_EQ(copy.view(), "Correct horse");

    const char* buffer = original.c_str();
    SecretString moved(std::move(original));
    // The move hands over the same buffer pointer instead of copying the text.
    EXPECT_EQ(moved.c_str(), buffer);
    EXPECT_STREQ(original.c_str(), "");  // NOLINT(bugprone-use-after-move): moved-from is empty and reusable
    original.assign("reused");
    EXPECT_EQ(original.view(), "reused");

    SecretString target("old");
    target = std::move(moved);
    EXPECT_EQ(target.c_str(), buffer);

    SecretString& alias = target;
    // Self copy-assignment and self move-assignment through an alias keep both the text and the
    // buffer.
    target = alias;
    target = std::move(alias);
    EXPECT_EQ(target.view(), "correct horse");
    EXPECT_EQ(target.c_str(), buffer);
}

TEST(SecretString, AssigningAViewOfItselfSurvivesGrowth) {
    SecretString secret(std::string(63, 'q'));
    // The source view points into the very buffer being assigned, so assign must read it before
    // overwriting or replacing that buffer.
    secret.assign(secret.view().substr(1, 62));
    EXPECT_EQ(secret.view(), std::string(62, 'q'));
    secret.assign(secret.view());
    EXPECT_EQ(secret.view(), std::string(62, 'q'));
}

bool holds_no_byte_of(const std::string& text, std::string_view secret) {
    // Looks at the whole capacity, not just the size, so stale bytes past the end count. Only zero
    // or '#' may appear, '#' being the destination's filler in the move_assign case.
    const std::string_view storage(text.data(), text.capacity());
    return storage.find(secret.substr(0, 8)) == std::string_view::npos &&
           std::all_of(storage.begin(), storage.end(), [](char byte) { return byte == 0 || byte == '#'; });
}

TEST(WipedString, MovesLeaveNoByteOfTheSecretBehind) {
    // Tries both a short and a longer secret, whose std::string storage may differ.
    for (const std::size_t length : {10u, 100u}) {
        const std::string secret(length, 'S');
        {
            std::string source = secret;
            std::string destination = WipedString::move_construct(source);
            EXPECT_EQ(destination, secret);
            EXPECT_EQ(source.size(), 0u);
            EXPECT_TRUE(holds_no_byte_of(source, secret)) << length;
        }
        {
            std::string source = secret;
            // The destination starts with '#' filler twice the secret's length, so its old bytes
            // are recognisable wherever they end up.
            std::string destination(length * 2, '#');
            WipedString::move_assign(destination, source);
            EXPECT_EQ(destination, secret);
            EXPECT_EQ(source.size(), 0u);
            EXPECT_TRUE(holds_no_byte_of(source, secret)) << length;
        }
    }
}

TEST(WipedString, ClearKeepsTheBufferAndWipes) {
    std::string text(100, 'k');
    const std::size_t capacity = text.capacity();
    // wipe empties the string but keeps its capacity, and the check below shows that capacity
    // zeroed.
    tamrelsafe::wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.capacity(), capacity);
    EXPECT_TRUE(holds_no_byte_of(text, "kkkkkkkk"));

    std::string destination(50, 'd');
    const std::string source = "new";
    WipedString::copy_assign(destination, source);
    EXPECT_EQ(destination, "new");
    // After copy_assign, none of the 50 'd' bytes may remain anywhere in the destination's
    // capacity.
    EXPECT_EQ(std::string_view(destination.data(), destination.capacity()).find('d'), std::string_view::npos);

    std::string empty;
    tamrelsafe::wipe(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(WipedString, ScopedWipeWipesEveryKindOnEveryWayOut) {
    std::string key(40, 'K');
    std::string plaintext = "short";
    std::array<unsigned char, 20> mac;
    mac.fill(0xAB);
    std::vector<unsigned char> decoded(30, 0xCD);
    tamrel_data::DataEntry entry;
    entry.name = "Bank";
    entry.properties.emplace("password", std::string(40, 'P'));
    tamrel_data::Database database;
    database.add_entry(entry);
    SecretBytes secret(std::string(40, 'S'));
    const char* key_buffer = key.data();
    try {
        // Every argument is wiped when wipe_all is destroyed, which here happens while throw 1
        // unwinds the scope.
        const ScopedWipe wipe_all(key, plaintext, mac, decoded, entry, database, secret);
        throw 1;
    } catch (int) {
    }
    EXPECT_TRUE(key.empty() && plaintext.empty());
    EXPECT_EQ(key.data(), key_buffer);  // the buffer is kept, and zeroed whole
    EXPECT_TRUE(holds_no_byte_of(key, "KKKKKKKK"));
    // A fixed-size array cannot be emptied, so it is zeroed instead, while the vector, entry,
    // database and SecretBytes are emptied.
    EXPECT_EQ(mac, (std::array<unsigned char, 20>{}));
    EXPECT_TRUE(decoded.empty());
    EXPECT_TRUE(entry.name.empty() && entry.properties.empty());
    EXPECT_TRUE(database.entries.empty() && database.log.empty());
    EXPECT_TRUE(secret.empty());
}

TEST(SecretBytes, CopiesAreDeepAndMovesLeaveNothingBehind) {
    SecretBytes original(std::string(40, 'S'));
    const SecretBytes copy = original;
    SecretBytes moved = std::move(original);
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): what a move leaves is the point
    EXPECT_TRUE(moved.equals(copy.view()));
    // truncate keeps the first 10 bytes.
    moved.truncate(10);
    EXPECT_EQ(moved.view(), std::string(10, 'S'));
    moved = copy;
    EXPECT_EQ(moved.view(), copy.view());
    moved.clear();
    EXPECT_TRUE(moved.empty());
}

}  // namespace
