/*
 * Checks the password generator through two functions: password_alphabet, which builds the
 * character set from the chosen classes, and generate_password, which draws a password of the
 * requested length from it and gives an empty result when the options cannot be met.
 */
#include "app/password_generator.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrelsafe {
namespace {

TEST(PasswordGenerator, AlphabetFollowsTheClasses) {
    PasswordOptions all{32, true, true, true, true};
    const std::vector<char> alphabet = password_alphabet(all);
    // With all four classes on, the set holds 87 characters, lowercase first, with the digit block
    // running from '1' at 52 to '0' at 61 and the symbols after it.
    ASSERT_EQ(alphabet.size(), 87u);
    EXPECT_EQ(alphabet[0], 'a');
    EXPECT_EQ(alphabet[52], '1');
    EXPECT_EQ(alphabet[61], '0');
    EXPECT_EQ(alphabet[62 + 19], '\\');
    EXPECT_EQ(alphabet.back(), '/');
    // Only the fourth flag on leaves the ten digits, so that flag selects the digit class.
    EXPECT_EQ(password_alphabet(PasswordOptions{32, false, false, true, false}).size(), 10u);
}

TEST(PasswordGenerator, LengthAndCharacters) {
    const SecretString digits = generate_password(PasswordOptions{4, false, false, true, false});
    ASSERT_EQ(digits.size(), 4u);
    for (const char character : digits.view()) EXPECT_TRUE(character >= '0' && character <= '9');
    // 2048 characters is still accepted, while 2049, length zero and no class at all each give an
    // empty password.
    EXPECT_EQ(generate_password(PasswordOptions{2048, true, false, false, false}).size(), 2048u);
    EXPECT_TRUE(generate_password(PasswordOptions{2049, true, true, true, true}).empty());
    EXPECT_TRUE(generate_password(PasswordOptions{0, true, true, true, true}).empty());
    EXPECT_TRUE(generate_password(PasswordOptions{8, false, false, false, false}).empty());
    // 32 characters of 62: two equal draws would mean the generator repeats itself.
    EXPECT_FALSE(generate_password(PasswordOptions{}) == generate_password(PasswordOptions{}));
}

}  // namespace
}  // namespace tamrelsafe
