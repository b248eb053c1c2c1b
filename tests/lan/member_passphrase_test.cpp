// A member whose passphrase was changed elsewhere: the other member shows it as using another
// passphrase; the user's entry of this device's own passphrase is refused with its sentence;
// the member's new passphrase is taken over by a session with it.

#include <gtest/gtest.h>

#include <algorithm>

#include "lan/lan_service.hpp"
#include "service_member.hpp"
#include "vault/packages.hpp"

namespace tamrelsafe::lan {
namespace {

using namespace std::chrono_literals;
using testing::count_events;
using testing::eventually;
using testing::free_udp_port;
using testing::Member;
using testing::TestDevice;

constexpr const char* kOldPassphrase = "lan service host";  // what every test database starts with
constexpr const char* kNewPassphrase = "a passphrase set on the laptop";

MemberStatus row_of(const LanService& service, const std::string& id) {
    const LanService::View view = service.view();
    const auto row = std::find_if(view.members.begin(), view.members.end(),
                                  [&](const MemberStatus& member) { return member.id == id; });
    return row == view.members.end() ? MemberStatus{} : *row;
}

TEST(MemberPassphrase, AMembersNewPassphraseIsTakenOverAndThisDevicesOwnIsRefused) {
    const TestDevice desk("Desk");
    const TestDevice laptop("Laptop");
    const std::vector<tamrel_data::DataEntry> roster =
        testing::roster_entries({&desk, &laptop}, tamrel_lan::SecretRecord::generate(1, desk.id, time_point_now()));
    const std::uint16_t desk_port = free_udp_port();
    const std::uint16_t laptop_port = free_udp_port();
    Member a(desk, roster, desk_port);
    Member b(laptop, roster, laptop_port);
    a.config.beacon_targets = {{"127.0.0.1", laptop_port}};
    b.config.beacon_targets = {{"127.0.0.1", desk_port}};
    a.start();
    b.start();
    ASSERT_TRUE(eventually([&] { return row_of(*a.service, laptop.id).on_network; }));

    const tamrel_enc::Key new_key = tamrel_enc::Key::derive(kNewPassphrase, std::string(16, '\x33'));
    KeyResult installed = KeyResult::unavailable;
    ASSERT_TRUE(b.host.with_vault([&](Vault& vault) {
        KeyReplacement replacement;
        replacement.by = "Laptop";
        installed = vault.install_new_key(new_key, replacement);
    }));
    ASSERT_EQ(installed, KeyResult::installed);
    ASSERT_TRUE(eventually([&] { return row_of(*a.service, laptop.id).other_passphrase; }));

    // The passphrase the laptop replaced is the one this device still uses.
    a.service->enter_member_passphrase(laptop.id, SecretString(kOldPassphrase));
    ASSERT_TRUE(eventually([&] { return row_of(*a.service, laptop.id).status == "replaced"; }, 20s));
    EXPECT_EQ(row_of(*a.service, laptop.id).message,
              "This is the passphrase this device uses. A database that replaced it uses another one: enter the new "
              "passphrase.");
    EXPECT_EQ(count_events(*a.service, "session_own_passphrase"), 1U);

    a.service->enter_member_passphrase(laptop.id, SecretString(kNewPassphrase));
    ASSERT_TRUE(eventually([&] { return row_of(*a.service, laptop.id).status == "adopted"; }, 20s))
        << row_of(*a.service, laptop.id).status;
    EXPECT_EQ(count_events(*a.service, "passphrase_adopted"), 1U);
    std::string salt;
    ASSERT_TRUE(a.host.with_vault([&](Vault& vault) { salt = vault.current_salt(); }));
    EXPECT_EQ(salt, new_key.salt);
    EXPECT_TRUE(eventually([&] { return !row_of(*a.service, laptop.id).other_passphrase; }));
}

}  // namespace
}  // namespace tamrelsafe::lan
