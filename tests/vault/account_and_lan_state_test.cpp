// The sync account and local network state files through the vault: round trips, lenient
// and strict members, and the size limits.

#include <filesystem>

#include "base64.hpp"
#include "vault/state_files.hpp"
#include "vault_test_support.hpp"

namespace tamrelsafe::testing {
namespace {

// Each test starts from a freshly opened vault at the support class's database path and reads the
// state files back through it.
class AccountAndLanStateTest : public VaultTest {
protected:
    void SetUp() override { open_fresh(vault_); }

    // Writes the text as the encrypted state file with the test key, without the vault's own
    // saving, so tests can place any JSON, valid or not.
    void write_plaintext(const char* suffix, std::string text) const {
        ASSERT_TRUE(write_sidecar(sidecar_path(database_path_, suffix), text, test_key()));
    }

    // A JSON object text of exactly the size that makes the file `file_size` bytes long.
    static std::string padded(const std::string& members, std::size_t file_size) {
        // The padding member comes last so its value can be grown without changing the other
        // members.
        const std::string frame = "{" + members + R"(, "padding": ""})";
        std::string text = frame;
        // Inserts the filler before the closing quote and brace: for members of 19 characters the
        // frame is 36 characters, and the text is filled up to file_size less the container
        // overhead.
        text.insert(text.size() - 2, file_size - kContainerOverheadBytes - frame.size(), 'p');
        return text;
    }

    // The decrypted text of a state file.
    std::string read_sidecar_text_of(const char* suffix) const {
        // An unreadable file gives an empty string; the LAN state limit is used whatever the
        // suffix.
        return read_sidecar(sidecar_path(database_path_, suffix), test_key(), kLanStateReadLimit).value_or("");
    }

    Vault vault_{database_path_};
};

TEST_F(AccountAndLanStateTest, TheSyncAccountRoundTripsAndChecksItsToken) {
    SyncAccount account;
    account.server = "https://sync.example.org";
    account.email = "me@example.org";
    account.token.assign("Abc-123-xyz");
    account.device_name = "Laptop";
    account.device_id = "d1";
    account.pending_sign_outs = {"a", "b"};
    account.last_snapshot_id = "s";
    account.last_upload = "u";
    account.last_download = "w";
    ASSERT_TRUE(vault_.save_sync_account(account));
    std::optional<SyncAccount> read = vault_.sync_account();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->server, account.server);
    EXPECT_EQ(read->email, account.email);
    EXPECT_EQ(read->token.view(), "Abc-123-xyz");
    EXPECT_EQ(read->device_name, "Laptop");
    EXPECT_EQ(read->device_id, "d1");
    EXPECT_EQ(read->pending_sign_outs, account.pending_sign_outs);
    EXPECT_EQ(read->last_snapshot_id + read->last_upload + read->last_download, "suw");

    struct Case {
        const char* json;
        bool read;
        const char* server;
        std::vector<std::string> pending;
    };
    const Case cases[] = {
        {R"({"token": "12345678", "server": 5, "pending_sign_outs": ["a", 5, "b"]})", true, "", {"a", "b"}},
        {R"({"token": "12345678", "server": "s", "pending_sign_outs": "a"})", true, "s", {}},
        {R"({"token": "1234567"})", false, "", {}},
        {R"({"token": "1234_5678"})", true, "", {}},  // the service's own token alphabet
        {R"({"token": "12345678\r\nX-Injected: 1"})", false, "", {}},
        {R"({"server": "s"})", false, "", {}},
        {R"(not json)", false, "", {}},
    };
    for (const Case& test : cases) {
        write_plaintext(kSyncAccountSuffix, test.json);
        read = vault_.sync_account();
        ASSERT_EQ(read.has_value(), test.read) << test.json;
        if (read) {
            EXPECT_EQ(read->server, test.server) << test.json;
            EXPECT_EQ(read->pending_sign_outs, test.pending) << test.json;
        }
    }
    vault_.delete_sync_account();
    EXPECT_FALSE(vault_.sync_account().has_value());
    // A second Vault on the same path has not been opened, so it cannot save.
    EXPECT_FALSE(Vault(database_path_).save_sync_account(account));  // locked
}

TEST_F(AccountAndLanStateTest, TheLanStateRoundTripsWithItsSecrets) {
    LanState state;
    state.device_key = tamrel_lan::new_device_key();
    state.enabled = true;
    state.lone_secret = tamrel_lan::Secret(std::string(kLoneSecretBytes, '\x07'));
    state.pending_roster = tamrel_lan::Secret("[\"roster\"]");
    state.handshake_times = {{"peer", "t"}};
    state.failed_challenges = {"x", "y", "z"};
    // Boot times include -(2^52) and 2^53 - 1, the largest integer a double holds exactly, and
    // must come back unchanged.
    state.failed_challenge_boot_times = {1, -(1LL << 52), (1LL << 53) - 1};
    // The largest 32-bit unsigned value must survive the round trip.
    state.secret_seen_epoch = 4294967295U;
    state.secret_seen_r = "r";
    state.lockout = true;
    state.roster_seen = true;
    state.roster_seen_removed = {"gone"};
    state.new_key_at_start = true;
    ASSERT_TRUE(vault_.save_lan_state(state));
    std::optional<LanState> read = vault_.lan_state();
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->device_key.private_key.equals(state.device_key.private_key.view()));
    EXPECT_EQ(read->device_key.public_key, state.device_key.public_key);
    ASSERT_TRUE(read->lone_secret.has_value());
    EXPECT_TRUE(read->lone_secret->equals(state.lone_secret->view()));
    EXPECT_TRUE(read->pending_roster.equals(state.pending_roster.view()));
    EXPECT_TRUE(read->enabled && read->lockout && read->roster_seen && read->new_key_at_start);
    EXPECT_EQ(read->failed_challenge_boot_times, state.failed_challenge_boot_times);
    EXPECT_EQ(read->secret_seen_epoch, 4294967295U);
    EXPECT_EQ(read->roster_seen_removed, state.roster_seen_removed);
    EXPECT_EQ(read->handshake_times, state.handshake_times);

    // Three challenges with two boot times lose the boot times; no lone secret reads back absent.
    // The mark for a new key is stored only while it is set.
    state.failed_challenge_boot_times.pop_back();
    state.lone_secret.reset();
    state.roster_seen = false;
    state.new_key_at_start = false;
    ASSERT_TRUE(vault_.save_lan_state(state));
    read = vault_.lan_state();
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->new_key_at_start);
    // With the mark cleared, the "new key" member is left out of the stored text altogether.
    EXPECT_EQ(read_sidecar_text_of(kLanStateSuffix).find("new key"), std::string::npos);
    EXPECT_TRUE(read->failed_challenge_boot_times.empty());
    EXPECT_FALSE(read->lone_secret.has_value());
    EXPECT_FALSE(read->roster_seen);
}

TEST_F(AccountAndLanStateTest, TheLanStateNeedsAStrictDeviceKey) {
    const std::string key = tamrel_base_64::encode(std::string(32, '\x01'));
    // 32 bytes encode to 44 characters ending in one '='; dropping it must make the key
    // unreadable.
    const std::string unpadded = key.substr(0, key.size() - 1);
    // 31 bytes: one short of a key; as a device key the state is refused, as a lone secret only
    // that member is dropped.
    const std::string short_secret = tamrel_base_64::encode(std::string(31, '\x02'));
    struct Case {
        std::string json;
        bool read;
        bool lone_secret;
        bool roster_seen;
        std::set<std::string> removed;
    };
    const Case cases[] = {
        {R"({"device key": ")" + key + R"("})", true, false, false, {}},
        {R"({"device key": ")" + unpadded + R"("})", false, false, false, {}},
        {R"({"device key": ")" + key.substr(0, 4) + "\\n" + key.substr(4) + R"("})", false, false, false, {}},
        {R"({"device key": ")" + short_secret + R"("})", false, false, false, {}},
        {R"({"device key": ")" + key + R"(", "lone secret": ")" + short_secret + R"("})", true, false, false, {}},
        {R"({"device key": ")" + key + R"(", "roster seen": null})", true, false, false, {}},
        {R"({"device key": ")" + key + R"(", "roster seen": {"removed": ["a", "a", 5]}})",
         true,
         false,
         true,
         {"", "a"}},
    };
    for (const Case& test : cases) {
        write_plaintext(kLanStateSuffix, test.json);
        const std::optional<LanState> read = vault_.lan_state();
        ASSERT_EQ(read.has_value(), test.read) << test.json;
        if (read) {
            EXPECT_EQ(read->lone_secret.has_value(), test.lone_secret) << test.json;
            EXPECT_EQ(read->roster_seen, test.roster_seen) << test.json;
            EXPECT_EQ(read->roster_seen_removed, test.removed) << test.json;
        }
    }
}

TEST_F(AccountAndLanStateTest, LanStateNumbersOutOfRangeReadAsAbsent) {
    const std::string key = tamrel_base_64::encode(std::string(32, '\x01'));
    struct Case {
        std::string boot_times;
        std::string epoch;
        std::vector<std::int64_t> read_boot_times;
        std::uint32_t read_epoch;
    };
    // One bad boot time drops the whole list, while the failed challenges stay; an epoch that is
    // negative, fractional, above 4294967295 or beyond a double reads as 0.
    const Case cases[] = {
        {"[5, -7]", "4294967295", {5, -7}, 4294967295U},
        {"[5, 1e19]", "1e19", {}, 0},
        {"[-1e19, 5]", "4294967296", {}, 0},
        {"[5, 2.5]", "-1", {}, 0},
        {"[5, \"6\"]", "2.5", {}, 0},
        {"[5, 1e400]", "1e400", {}, 0},
    };
    for (const Case& test : cases) {
        write_plaintext(kLanStateSuffix, R"({"device key": ")" + key +
                                             R"(", "failed challenges": ["a", "b"], "failed challenge boot times": )" +
                                             test.boot_times + R"(, "secret seen": {"epoch": )" + test.epoch + "}}");
        const std::optional<LanState> read = vault_.lan_state();
        ASSERT_TRUE(read.has_value()) << test.boot_times;
        EXPECT_EQ(read->failed_challenges.size(), 2U);
        EXPECT_EQ(read->failed_challenge_boot_times, test.read_boot_times) << test.boot_times;
        EXPECT_EQ(read->secret_seen_epoch, test.read_epoch) << test.epoch;
    }
}

TEST_F(AccountAndLanStateTest, EachFileIsReadAtItsLimitAndNotOneByteMore) {
    const std::string key = tamrel_base_64::encode(std::string(32, '\x01'));
    struct Case {
        const char* suffix;
        std::size_t limit;
        std::string members;
        // A plain function pointer suffices since the lambdas below capture nothing.
        bool (*reads)(const Vault& vault);
    };
    const Case cases[] = {
        {kSyncAccountSuffix, kSyncAccountReadLimit, R"("token": "12345678")",
         [](const Vault& vault) { return vault.sync_account().has_value(); }},
        {kLanStateSuffix, kLanStateReadLimit, R"("device key": ")" + key + "\"",
         [](const Vault& vault) { return vault.lan_state().has_value(); }},
        {kProcessSuffix, kProcessReadLimit, R"("kind": "lost device")",
         [](const Vault& vault) { return vault.process_record().has_value(); }},
    };
    for (const Case& test : cases) {
        // Each file is written at exactly its limit and at one byte more; only the first may read.
        for (const std::size_t size : {test.limit, test.limit + 1}) {
            write_plaintext(test.suffix, padded(test.members, size));
            // Confirms that padded produced a file of exactly the intended size, so a failure
            // below is about the limit and not the padding.
            ASSERT_EQ(std::filesystem::file_size(sidecar_path(database_path_, test.suffix)), size);
            EXPECT_EQ(test.reads(vault_), size == test.limit) << test.suffix << " of " << size << " bytes";
        }
    }
}

}  // namespace
}  // namespace tamrelsafe::testing
