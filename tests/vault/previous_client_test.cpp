// The login an earlier client of the program left in "local.db" next to the database.

#include "vault/previous_client.hpp"

#include "../support/named_pipe.hpp"
#include "container.hpp"
#include "vault/state_files.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

using PreviousClientTest = VaultTest;

// The tests read its email and token back; OnlyAValidLoginIsTaken changes one member of a text
// like this in each case, or else its key or its size.
constexpr const char* kLogin =
    R"({"auth_token": "Abc-123-xyz", "email": "me@example.org", "logged_in": true, "server": "ignored"})";

// Worked through the cases, "/data/mysecrets.db" becomes "/data/mylocal.db", while "x.db" and
// "Secrets.db", which have no lowercase "secrets", give "local.db" in the same folder.
TEST(PreviousClientPath, FollowsTheDatabaseName) {
    struct Case {
        const char* database;
        const char* previous;
    };
    const Case cases[] = {
        {"/data/secrets.db", "/data/local.db"},
        {"/data/x.db", "/data/local.db"},
        {"/data/mysecrets.db", "/data/mylocal.db"},
        {"/data/Secrets.db", "/data/local.db"},
        {"safe.db", "local.db"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(previous_client_db_path(test.database), test.previous) << test.database;
    }
}

// Opening with the passphrase opens the database and also reads the login of the earlier client
// stored beside it.
TEST_F(PreviousClientTest, OpeningTakesTheLoginOnlyWithoutASyncAccountFile) {
    write_database(tamrel_data::Database());
    // Sealed with the test key, the key that the passphrase used below opens.
    tamrel_storage::encrypt_and_write_database(previous_client_db_path(database_path_), kLogin, test_key());

    OpenedVault opened = open_vault(database_path_, SecretString(kPassphrase));
    ASSERT_EQ(opened.status, OpenStatus::opened);
    ASSERT_TRUE(opened.login.has_value());
    EXPECT_EQ(opened.login->email, "me@example.org");
    EXPECT_EQ(opened.login->token.view(), "Abc-123-xyz");

    // A sync account file, even an empty one, makes opening leave the earlier login alone.
    write_bytes(sidecar_path(database_path_, kSyncAccountSuffix), "");
    EXPECT_FALSE(open_vault(database_path_, SecretString(kPassphrase)).login.has_value());
}

TEST_F(PreviousClientTest, OnlyAValidLoginIsTaken) {
    const std::string path = previous_client_db_path(database_path_);
    struct Case {
        const char* what;
        std::string text;
        const tamrel_enc::Key& key;
    };
    const Case cases[] = {
        {"logged in as a number", R"({"auth_token": "Abc-123-xyz", "email": "e", "logged_in": 1})", test_key()},
        {"a token of 7 characters", R"({"auth_token": "Abc-123", "email": "e", "logged_in": true})", test_key()},
        {"a token with a line break", R"({"auth_token": "Abc-123\r\nX: y", "email": "e", "logged_in": true})",
         test_key()},
        {"an email that is a number", R"({"auth_token": "Abc-123-xyz", "email": 5, "logged_in": true})", test_key()},
        {"another passphrase", kLogin, other_key()},
        {"too large", std::string(kLogin) + std::string(kPreviousClientReadLimit, ' '), test_key()},
    };
    // Each case overwrites the one file, so each refusal comes from that case's text or key alone.
    for (const Case& test : cases) {
        tamrel_storage::encrypt_and_write_database(path, test.text, test.key);
        EXPECT_FALSE(read_previous_client_login(database_path_, SecretString(kPassphrase)).has_value()) << test.what;
    }
    // The valid login at the same path is taken, so the refusals above come from the texts and
    // keys, not from the path or the passphrase.
    tamrel_storage::encrypt_and_write_database(path, kLogin, test_key());
    EXPECT_TRUE(read_previous_client_login(database_path_, SecretString(kPassphrase)).has_value());
}

TEST_F(PreviousClientTest, MarkingAsImportedKeepsAnEarlierImportedFile) {
    const std::string path = previous_client_db_path(database_path_);
    write_bytes(path + ".imported", "earlier");
    write_bytes(path, "old login");
    // Renamed to the first free imported name, which is ".imported-2" here because ".imported"
    // already exists; the earlier file keeps its text.
    mark_previous_client_imported(database_path_);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(read_bytes(path + ".imported"), "earlier");
    EXPECT_EQ(read_bytes(path + ".imported-2"), "old login");
    mark_previous_client_imported(database_path_);  // nothing left to rename
    EXPECT_FALSE(std::filesystem::exists(path + ".imported-3"));
}

// The takeover erases the file on the UI thread: what stands at its path now must never hold
// the program up, and only a regular file is overwritten and removed.
TEST_F(PreviousClientTest, ErasingOverwritesOnlyARegularFileAndNeverWaits) {
    const std::string path = previous_client_db_path(database_path_);
    write_bytes(path, "old login");
    // A regular file is removed, and the call returns true.
    EXPECT_TRUE(erase_previous_client_file(database_path_));
    EXPECT_FALSE(std::filesystem::exists(path));

    NamedPipe pipe(path);
    // erased starts true, so the check after the pipe shows that the call ran and returned false.
    bool erased = true;
    EXPECT_TRUE(pipe.ends_without_a_peer([&] { erased = erase_previous_client_file(database_path_); }));
    EXPECT_FALSE(erased);
    EXPECT_TRUE(std::filesystem::exists(path)) << "a pipe is not removed";
}

}  // namespace
}  // namespace tamrelsafe::testing
