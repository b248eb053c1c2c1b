// A member whose passphrase was changed elsewhere: the other member shows it as using another
// passphrase; the user's entry of this device's own passphrase is refused with its sentence;
// the member's new passphrase is taken over by a session with it, and the other outcomes of an
// entry end in their status words, a key derivation that runs out of memory among them; entries
// for two members are each used by their own session. A device that leaves does not contact
// such a member.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "base64.hpp"
#include "lan/lan_service.hpp"
#include "service_member.hpp"
#include "vault/packages.hpp"

namespace tamrelsafe::lan {
namespace {

using namespace std::chrono_literals;
using testing::count_events;
using testing::eventually;
using testing::free_udp_port;
using testing::HeadlessHost;
using testing::Member;
using testing::TestDevice;

constexpr const char* kOldPassphrase = "lan service host";  // what every test database starts with
constexpr const char* kNewPassphrase = "a passphrase set on the laptop";

// The address space of a sanitized process holds terabytes of shadow memory: no limit on it
// can be set there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceCanBeLimited = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kAddressSpaceCanBeLimited = false;
#else
constexpr bool kAddressSpaceCanBeLimited = true;
#endif
#else
constexpr bool kAddressSpaceCanBeLimited = true;
#endif

// While it lives, the process can map only `headroom` bytes beyond what it has mapped now.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(std::size_t headroom) {
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        ::getrlimit(RLIMIT_AS, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + headroom;
        set_ = pages > 0 && ::setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &saved_); }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
    [[nodiscard]] bool set() const { return set_; }

private:
    rlimit saved_{};
    bool set_ = false;
};

MemberStatus row_of(const LanService& service, const std::string& id) {
    const LanService::View view = service.view();
    const auto row = std::find_if(view.members.begin(), view.members.end(),
                                  [&](const MemberStatus& member) { return member.id == id; });
    return row == view.members.end() ? MemberStatus{} : *row;
}

const tamrel_enc::Key& laptop_key() {
    static const tamrel_enc::Key key = tamrel_enc::Key::derive(kNewPassphrase, std::string(16, '\x33'));
    return key;
}

// Members of one cluster that hear each other, the first one's database under its own key when
// one is given; all started. A member counts as on the network for three beacon intervals, and
// beacons come up to 999 ms after their interval: an interval well above 500 ms keeps members that
// beacon on the network.
struct Cluster {
    std::vector<TestDevice> devices;
    std::vector<std::unique_ptr<Member>> members;

    explicit Cluster(const std::vector<const char*>& names, const tamrel_enc::Key* first_key = nullptr,
                     std::int64_t beacon_interval_ms = 700) {
        for (const char* name : names) {
            devices.emplace_back(name);
        }
        std::vector<const TestDevice*> all;
        for (const TestDevice& device : devices) {
            all.push_back(&device);
        }
        const std::vector<tamrel_data::DataEntry> roster =
            testing::roster_entries(all, tamrel_lan::SecretRecord::generate(1, devices.front().id, time_point_now()));
        std::vector<std::uint16_t> ports;
        for (std::size_t index = 0; index < devices.size(); ++index) {
            ports.push_back(free_udp_port());
            HeadlessHost::Options options;
            options.key = index == 0 ? first_key : nullptr;
            members.push_back(std::make_unique<Member>(devices[index], roster, ports.back(), options));
            members.back()->config.beacon_interval_ms = beacon_interval_ms;
        }
        for (std::size_t index = 0; index < devices.size(); ++index) {
            for (std::size_t other = 0; other < devices.size(); ++other) {
                if (other != index) {
                    members[index]->config.beacon_targets.push_back({"127.0.0.1", ports[other]});
                }
            }
            members[index]->start();
        }
        for (std::size_t index = 0; index < devices.size(); ++index) {
            for (std::size_t other = 0; other < devices.size(); ++other) {
                EXPECT_TRUE(other == index ||
                            eventually([&] { return row_of(service(index), devices[other].id).on_network; }));
            }
        }
    }
    LanService& service(std::size_t index) { return *members[index]->service; }
    const std::string& id(std::size_t index) const { return devices[index].id; }

    // The member's passphrase is replaced there; the others see it use another one.
    void change_passphrase(std::size_t index, const tamrel_enc::Key& key = laptop_key()) {
        KeyResult installed = KeyResult::unavailable;
        ASSERT_TRUE(members[index]->host.with_vault([&](Vault& vault) {
            KeyReplacement replacement;
            replacement.by = devices[index].name;
            installed = vault.install_new_key(key, replacement);
        }));
        ASSERT_EQ(installed, KeyResult::installed);
        for (std::size_t other = 0; other < devices.size(); ++other) {
            ASSERT_TRUE(other == index ||
                        eventually([&] { return row_of(service(other), id(index)).other_passphrase; }));
        }
    }
};

TEST(MemberPassphrase, AMembersNewPassphraseIsTakenOverAndThisDevicesOwnIsRefused) {
    Cluster cluster({"Desk", "Laptop"});
    LanService& desk = cluster.service(0);
    const std::string laptop = cluster.id(1);
    cluster.change_passphrase(1);

    // The passphrase the laptop replaced is the one this device still uses.
    desk.enter_member_passphrase(laptop, SecretString(kOldPassphrase));
    ASSERT_TRUE(eventually([&] { return row_of(desk, laptop).status == "replaced"; }, 20s));
    EXPECT_EQ(row_of(desk, laptop).message,
              "This is the passphrase this device uses. A database that replaced it uses another one: enter the new "
              "passphrase.");
    EXPECT_EQ(count_events(desk, "session_own_passphrase"), 1U);

    desk.enter_member_passphrase(laptop, SecretString(kNewPassphrase));
    ASSERT_TRUE(eventually([&] { return row_of(desk, laptop).status == "adopted"; }, 20s))
        << row_of(desk, laptop).status;
    EXPECT_EQ(count_events(desk, "passphrase_adopted"), 1U);
    std::string salt;
    ASSERT_TRUE(cluster.members[0]->host.with_vault([&](Vault& vault) { salt = vault.current_salt(); }));
    EXPECT_EQ(salt, laptop_key().salt);
    EXPECT_TRUE(eventually([&] { return !row_of(desk, laptop).other_passphrase; }));
}

// Passphrases entered for two members, one right after the other: each member keeps its own
// entry until its own session uses it, so neither row is left on "checking".
TEST(MemberPassphrase, EntriesForTwoMembersAreEachUsed) {
    Cluster cluster({"Desk", "Laptop", "Phone"});
    LanService& desk = cluster.service(0);
    const std::string laptop = cluster.id(1);
    const std::string phone = cluster.id(2);
    cluster.change_passphrase(1);
    cluster.change_passphrase(2, tamrel_enc::Key::derive("a passphrase set on the phone", std::string(16, '\x55')));

    desk.enter_member_passphrase(laptop, SecretString(kNewPassphrase));
    desk.enter_member_passphrase(phone, SecretString("not the passphrase of the phone"));
    EXPECT_EQ(row_of(desk, laptop).status, "checking");
    EXPECT_EQ(row_of(desk, phone).status, "checking");
    ASSERT_TRUE(eventually(
        [&] { return row_of(desk, laptop).status != "checking" && row_of(desk, phone).status != "checking"; }, 30s))
        << "laptop " << row_of(desk, laptop).status << ", phone " << row_of(desk, phone).status;
    EXPECT_EQ(row_of(desk, laptop).status, "adopted");
    EXPECT_EQ(row_of(desk, phone).status, "wrong");
    std::string salt;
    ASSERT_TRUE(cluster.members[0]->host.with_vault([&](Vault& vault) { salt = vault.current_salt(); }));
    EXPECT_EQ(salt, laptop_key().salt);
}

TEST(MemberPassphrase, EntriesThatAreNotTakenOverEndInTheirStatusWord) {
    const tamrel_enc::Key desk_key =
        tamrel_enc::Key::derive("a passphrase the desk began with", std::string(16, '\x44'));
    struct Case {
        const char* what;
        const tamrel_enc::Key* desk_key;  // null: the passphrase the laptop began with
        bool laptop_changes_passphrase;
        std::function<void(Cluster&)> before;
        const char* entered;
        const char* status;
    };
    const Case cases[] = {
        {"a passphrase that is not the laptop's", nullptr, true, {}, "nor is this the laptop's", "wrong"},
        {"the laptop's database never replaced the desk's passphrase",
         &desk_key,
         false,
         {},
         kOldPassphrase,
         "not_newer"},
        {"the laptop is no longer heard", nullptr, true,
         [](Cluster& cluster) {
             cluster.service(1).stop();
             std::this_thread::sleep_for(2300ms);  // past three beacon intervals
         },
         kNewPassphrase, "unreachable"},
    };
    // The cases wait mostly for beacons: they run side by side, each with its own devices.
    const auto run = [](const Case& entry) {
        SCOPED_TRACE(entry.what);
        Cluster cluster({"Desk", "Laptop"}, entry.desk_key);
        LanService& desk = cluster.service(0);
        const std::string laptop = cluster.id(1);
        if (entry.laptop_changes_passphrase) {
            cluster.change_passphrase(1);
        }
        ASSERT_TRUE(eventually([&] { return row_of(desk, laptop).other_passphrase; }));
        if (entry.before) {
            entry.before(cluster);
        }
        desk.enter_member_passphrase(laptop, SecretString(entry.entered));
        EXPECT_EQ(row_of(desk, laptop).status, "checking");
        ASSERT_TRUE(eventually([&] { return row_of(desk, laptop).status != "checking"; }, 20s));
        EXPECT_EQ(row_of(desk, laptop).status, entry.status);
        EXPECT_EQ(count_events(desk, "passphrase_adopted"), 0U);
        std::string salt;
        ASSERT_TRUE(cluster.members[0]->host.with_vault([&](Vault& vault) { salt = vault.current_salt(); }));
        EXPECT_EQ(salt, entry.desk_key != nullptr ? entry.desk_key->salt : testing::host_key().salt);
    };
    std::vector<std::thread> runs;
    for (const Case& entry : cases) {
        runs.emplace_back(run, std::cref(entry));
    }
    for (std::thread& running : runs) {
        running.join();
    }
}

// The laptop's new passphrase is under a salt whose derivation takes 256 MiB, and the desk can
// get less: the entry ends in "wrong" with no message, nothing is taken over, and the desk keeps
// its database. (With the memory, the same entry is adopted.) Checking the entry against the
// desk's own passphrases (64 MiB) fits.
TEST(MemberPassphrase, AnEntryWhoseDerivationRunsOutOfMemoryEndsInWrong) {
    if (!kAddressSpaceCanBeLimited) {
        GTEST_SKIP() << "the address space of a sanitized process cannot be limited";
    }
    // The new passphrase's key, derived once with Argon2id at 256 MiB.
    tamrel_enc::Key larger_derivation;
    larger_derivation.key = *tamrelsafe::from_hex("905086371dd530089c1ab98407bcf39ede1a08f60a7674b3e3c6336012000eb4");
    larger_derivation.salt = std::string(tamrel_enc::kArgon2SaltBytes, '\x66') + char{tamrel_enc::kSaltVersion2};
    ASSERT_EQ(tamrel_enc::kdf_parameters(larger_derivation.salt)->memlimit, 256U << 20);
    Cluster cluster({"Desk", "Laptop"});
    LanService& desk = cluster.service(0);
    const std::string laptop = cluster.id(1);
    cluster.change_passphrase(1, larger_derivation);
    {
        const AddressSpaceLimit limit(192U << 20);
        ASSERT_TRUE(limit.set());
        desk.enter_member_passphrase(laptop, SecretString(kNewPassphrase));
        ASSERT_TRUE(eventually([&] { return row_of(desk, laptop).status != "checking"; }, 20s));
    }
    EXPECT_EQ(row_of(desk, laptop).status, "wrong");
    EXPECT_EQ(row_of(desk, laptop).message, "");
    EXPECT_EQ(count_events(desk, "passphrase_adopted"), 0U);
    std::string salt;
    ASSERT_TRUE(cluster.members[0]->host.with_vault([&](Vault& vault) { salt = vault.current_salt(); }));
    EXPECT_EQ(salt, testing::host_key().salt);
}

TEST(Leave, AMemberOnAnotherPassphraseIsNotContacted) {
    Cluster cluster({"Desk", "Laptop", "Phone"});
    cluster.change_passphrase(1);
    LanService& phone = cluster.service(2);
    phone.leave();
    const std::vector<LogItem> events = phone.view().events;
    const auto about = [&](const std::string& id) {
        return std::count_if(events.begin(), events.end(), [&](const LogItem& item) {
            return item.event.starts_with("leave_") && item.peer.ends_with(", member " + id);
        });
    };
    EXPECT_EQ(about(cluster.id(0)), 1);
    EXPECT_EQ(count_events(phone, "leave_told"), 1U);
    EXPECT_EQ(about(cluster.id(1)), 0);
}

}  // namespace
}  // namespace tamrelsafe::lan
