// The outcomes of the removal and key steps that need a cluster in the database, or a vault
// that changes under the process: each with its line, its exact text and what the record keeps.
#include <gtest/gtest.h>

#include "base64.hpp"
#include "time_value.hpp"
#include "lan/protocol/cluster_records.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "process_fixture.hpp"

namespace tamrelsafe {
namespace {

using namespace testing;

// Forwards to the real host; a test may answer the removal itself or act on the vault right
// before the first vault request that follows a local network sync request.
class InterceptingHost final : public ForwardingHost {
public:
    using ForwardingHost::ForwardingHost;
    // When a hook is set and a local network sync request came in since the last interception, the
    // hook runs on the same vault within the same host call, just before the process's own
    // function. The flag is cleared first, so only the first vault request after each sync request
    // is intercepted. Without a hook, every request passes straight through.
    bool with_vault(const std::function<void(Vault&)>& function) override {
        if (after_sync_request && sync_requested_) {
            sync_requested_ = false;
            return host_.with_vault([&](Vault& vault) {
                after_sync_request(vault);
                function(vault);
            });
        }
        return host_.with_vault(function);
    }
    // A set answer stands in for the real host's reply, so the real removal never runs and the ids
    // are ignored. An empty answer forwards the request.
    std::optional<RemovalStatus> lan_remove(const std::vector<std::string>& ids) override {
        return removal_answer ? removal_answer : host_.lan_remove(ids);
    }
    // The request is noted before it is forwarded, so the next with_vault can run the hook even if
    // the real sync reaches the vault first.
    void lan_sync_now() override {
        sync_requested_ = true;
        host_.lan_sync_now();
    }

    std::optional<RemovalStatus> removal_answer;
    std::function<void(Vault&)> after_sync_request;

private:
    // Set by lan_sync_now and cleared only by the with_vault call that runs the hook.
    bool sync_requested_ = false;
};

class OutcomesTest : public ProcessTest {
protected:
    // Gives the vault a local network device key, then lists this device as "Desk" and a second
    // member, "Office laptop", whose id the lost plan names. own_id_ must be set before
    // add_device, because each record names it as the adding device.
    OutcomesTest() {
        const tamrel_lan::DeviceKey own = tamrel_lan::new_device_key();
        own_id_ = to_hex(tamrel_lan::device_id(own.public_key));
        LanState state;
        state.device_key.private_key = own.private_key;
        state.device_key.public_key = own.public_key;
        EXPECT_TRUE(vault_->save_lan_state(state));
        add_device(own.public_key, "Desk");
        lost_id_ = add_device(tamrel_lan::new_device_key().public_key, "Office laptop");
    }
    // Builds a signed-in member record added by this device and stores it as a vault entry. The
    // returned id is how plans and the roster refer to that member.
    std::string add_device(const std::string& public_key, const std::string& name) {
        const tamrel_lan::DeviceRecord record =
            tamrel_lan::DeviceRecord::make(public_key, name, 1, "", own_id_, time_point_now());
        EXPECT_EQ(vault_->store_entries({}, {tamrel_lan::device_entry(record)}), VaultEditResult::done);
        return record.id;
    }
    // Tests call this with epoch 1, so a removal that writes one new secret with the key leaves
    // the roster at epoch 2.
    void add_secret(std::uint32_t epoch) {
        EXPECT_EQ(
            vault_->store_entries(
                {}, {tamrel_lan::secret_entry(tamrel_lan::SecretRecord::generate(epoch, own_id_, time_point_now()))}),
            VaultEditResult::done);
    }
    // The same change plan, now aimed at the local network member lost_id_. It sets no online
    // device, so the online sign-out has nothing to act on.
    [[nodiscard]] ProcessPlan lost_plan() const {
        ProcessPlan plan = change_plan();
        plan.kind = ProcessKind::lost_device;
        plan.lost_name = "Office laptop";
        plan.lan_id = lost_id_;
        return plan;
    }
    // The wrapper lives on this stack and the process holds a reference to it. For that reason the
    // process is reset before returning, so it never outlives its host.
    ProcessView run_intercepted(ProcessPlan plan, const std::function<void(InterceptingHost&)>& setup) {
        host_ = std::make_unique<ExecutorProcessHost>(targets());
        InterceptingHost intercepting(*host_);
        setup(intercepting);
        process_ = std::make_unique<PassphraseProcess>(intercepting, std::move(plan), derivation_);
        process_->start();
        drain_until([&] { return process_->finished(); });
        const ProcessView view = process_->view();
        process_.reset();
        return view;
    }

    std::string own_id_;
    std::string lost_id_;
};

// A failed answer before the key change is not retried in the vault. The key step's new secret
// carries the removal, so the line reads done and the epoch goes from 1 to 2.
TEST_F(OutcomesTest, RemovalThatFailsBeforeTheKeyChangeGoesWithTheNewKey) {
    add_secret(1);
    const ProcessView view = run_intercepted(lost_plan(), [](InterceptingHost& host) {
        host.removal_answer = RemovalStatus::failed;  // the service could not save it
    });
    // The vault removal is not tried after the service's answer: the key change removes it.
    EXPECT_EQ(view.state, ProcessState::finished) << view.message;
    EXPECT_EQ(view.steps[0].status, StepStatus::done);
    EXPECT_EQ(view.steps[0].message, "Removed with the new passphrase.");
    EXPECT_EQ(view.steps[3].status, StepStatus::done);
    const tamrel_lan::Roster roster = vault_->roster();
    EXPECT_TRUE(roster.is_removed(lost_id_));
    EXPECT_EQ(roster.current_secret()->epoch, 2u) << "one new secret, written with the key";
    EXPECT_EQ(view.removed_names, std::vector<std::string>{"Office laptop"});
}

TEST_F(OutcomesTest, RemovalLinesAndTheirTexts) {
    struct Case {
        const char* what;
        RemovalStatus answer;
        // An empty list means the run starts before the key change. Listing replace_key makes the
        // removal run after it, where each failed answer becomes the line's final text.
        std::vector<std::string> done;  // the record this run resumes
        StepStatus status;
        std::string message;
    };
    const Case cases[] = {
        {"not the cluster's secret, before the key change",
         RemovalStatus::secret_not_current,
         {},
         StepStatus::done,
         "Removed with the new passphrase."},
        {"not the cluster's secret, after the key change",
         RemovalStatus::secret_not_current,
         {"sign_out", "merge", "replace_key", "upload"},
         StepStatus::failed,
         "The devices were removed, but the new local network secret is not the one the cluster uses, a device that "
         "can write the database may still know it. Remove them again in Menu > Local Network."},
        {"last epoch, after the key change",
         RemovalStatus::last_epoch,
         {"sign_out", "merge", "replace_key", "upload"},
         StepStatus::failed,
         "The local network secret cannot be replaced anymore, nothing was removed. Remove them again in Menu > Local "
         "Network."},
        {"not saved, after the key change",
         RemovalStatus::failed,
         {"sign_out", "merge", "replace_key", "upload"},
         StepStatus::failed,
         "Could not save the removal. Remove them again in Menu > Local Network."},
    };
    // One secret at epoch 1 serves every case. Each case then adds a fresh "Office laptop",
    // because the previous one may have been removed.
    add_secret(1);
    for (const Case& test : cases) {
        ProcessPlan plan = lost_plan();
        plan.done = test.done;
        const ProcessView view =
            run_intercepted(std::move(plan), [&](InterceptingHost& host) { host.removal_answer = test.answer; });
        EXPECT_EQ(view.state, ProcessState::finished) << test.what;
        EXPECT_EQ(view.steps[0].status, test.status) << test.what;
        EXPECT_EQ(view.steps[0].message, test.message) << test.what;
        // The next case starts from a member that is not removed.
        lost_id_ = add_device(tamrel_lan::new_device_key().public_key, "Office laptop");
    }
}

// The hook acts on the vault right after the process asks for a local network sync, that is,
// between the process reading the key and writing the new one. The run ends with the key line
// failed and the same text as the process message.
TEST_F(OutcomesTest, KeyStepEndsWithoutChangeAndDeletesTheRecord) {
    struct Case {
        const char* what;
        std::function<void(Vault&)> meanwhile;
        std::string message;
    };
    const tamrel_enc::Key other = quick_key("chosen elsewhere", std::string(16, '\x77'));
    const Case cases[] = {
        {"another passphrase meanwhile",
         [&](Vault& vault) { ASSERT_EQ(vault.install_new_key(other, KeyReplacement{}), KeyResult::installed); },
         "The database took another passphrase meanwhile. The passphrase was not changed."},
        {"locked meanwhile", [](Vault& vault) { EXPECT_TRUE(vault.lock().locked); },
         "Could not save the database with the new passphrase. The passphrase was not changed."},
    };
    for (const Case& test : cases) {
        // Each case starts from a vault locked and opened again under the current old key, since
        // the locked case leaves it closed.
        EXPECT_TRUE(vault_->lock().locked);
        unlock(old_key_);
        ProcessPlan plan = change_plan();
        const ProcessView view =
            run_intercepted(std::move(plan), [&](InterceptingHost& host) { host.after_sync_request = test.meanwhile; });
        EXPECT_EQ(view.state, ProcessState::ended) << test.what;
        EXPECT_EQ(view.message, test.message) << test.what;
        EXPECT_EQ(view.steps[1].status, StepStatus::failed) << test.what;
        EXPECT_EQ(view.steps[1].message, test.message) << test.what;
        // In the locked case neither the new key nor the record deletion could be saved, so the
        // record stays and no key is checked.
        if (!vault_->is_open()) {
            // Neither the key nor the record could be written: the record of the run stays.
            EXPECT_TRUE(record_exists()) << test.what;
            continue;
        }
        EXPECT_FALSE(record_exists()) << test.what;
        EXPECT_TRUE(vault_->key_matches(other)) << test.what;
        // The other passphrase's key becomes the starting key. The derivation now maps
        // kOldPassphrase to it, and the lambda reads old_key_ at call time, so the next
        // change_plan derives the database's current key.
        old_key_ = other;  // the next case starts from that passphrase's database
        derivation_ = [this](const SecretString& passphrase, const std::string& salt) {
            return passphrase.view() == kOldPassphrase ? std::optional(old_key_) : quick_key(passphrase, salt);
        };
    }
}

TEST_F(OutcomesTest, DeviceAddedSinceTheFormOpenedEndsTheProcess) {
    add_secret(1);
    ProcessPlan plan = lost_plan();
    // With members_listed set, any member missing from the roster the form saw, here "Kitchen
    // tablet" added just before the run, ends the process before the key changes, and the record
    // is deleted.
    plan.members_listed = true;
    add_device(tamrel_lan::new_device_key().public_key, "Kitchen tablet");
    const ProcessView view = run_to_end(std::move(plan));
    EXPECT_EQ(view.state, ProcessState::ended);
    EXPECT_EQ(view.message,
              "A device was added to the local network since the form opened: Kitchen tablet. The passphrase was not "
              "changed. Start Lost device again, and mark the device if you do not recognize it.");
    EXPECT_FALSE(record_exists());
    EXPECT_TRUE(opens_with(old_key_));

    // Once the key is replaced, a device added meanwhile no longer stops what is left.
    ProcessPlan resumed = lost_plan();
    resumed.members_listed = true;
    // With replace_key already done, the check for newly added members no longer applies, so the
    // remaining steps run to the end.
    resumed.done = {"remove_device", "sign_out", "merge", "replace_key"};
    const ProcessView rest = run_to_end(std::move(resumed));
    EXPECT_EQ(rest.state, ProcessState::finished) << rest.message;
}

}  // namespace
}  // namespace tamrelsafe
