// The sync jobs: every kind runs its call on a thread of its own against the test sync
// service and is taken by the poll; dropped results change nothing; the work that waits for
// the running job starts in its order.
#include "sync/sync_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "container.hpp"
#include "sync/cancellation.hpp"
#include "sync/connection.hpp"
#include "test_sync_service.hpp"

namespace tamrelsafe {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TestSyncService;

TestSyncService& service() { return TestSyncService::shared(); }

// Posts straight to the test service's control endpoints, outside the sync jobs, with a 65536-byte
// cap.
HttpResponse control(std::string_view path, const json& body) {
    return http_exchange(service().url("https"), "POST", path, body.dump(), "", 65536);
}

// Records what the poll hands over and starts; the starters run what the test gives them.
class RecordingHost final : public SyncJobHost {
public:
    // Each hand-over is recorded as "finish N", where N is the job kind's integer value. Starter
    // hooks may push their own entries, which gives one ordered log per test.
    std::vector<std::string> events;
    SyncJob finished_job = SyncJob::none;
    SyncResult finished;
    // The hooks default to doing nothing; tests replace them to watch or to start further jobs.
    std::function<void(SyncJob)> after_finish = [](SyncJob) {};
    std::function<void()> queued_logout = [] {};
    std::function<void()> requested_login = [] {};
    std::function<void()> due_sync = [] {};

    void finish_sync_job(SyncJob job, SyncResult result) override {
        events.push_back("finish " + std::to_string(static_cast<int>(job)));
        finished_job = job;
        finished = std::move(result);
        after_finish(job);
    }
    void start_queued_logout() override { queued_logout(); }
    void start_requested_login() override { requested_login(); }
    void start_due_sync() override { due_sync(); }
};

// Polls, as the frames do, until the poll has done something or no job runs any more.
void poll_until_something_happens(SyncJobs& jobs, RecordingHost& host) {
    // Returns once the host log has grown or no job runs any more. The ASSERT returns from this
    // helper only, and the 1 ms sleep keeps the loop from spinning.
    const std::size_t before = host.events.size();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (host.events.size() == before && jobs.running() != SyncJob::none) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the job never finished";
        jobs.poll(host);
        std::this_thread::sleep_for(1ms);
    }
}

// A job that ends when the test opens its gate.
struct Gate {
    std::promise<void> opener;
    // A shared future can be copied into every job built from this gate and waited on by each of
    // them.
    std::shared_future<void> opened = opener.get_future().share();
    SyncJobFunction job(SyncError upload_error = SyncError::ok) const {
        // The job blocks until the test opens the gate, then returns a result carrying the chosen
        // upload error.
        return [opened = opened, upload_error] {
            opened.wait();
            SyncResult result;
            result.upload.error = upload_error;
            return result;
        };
    }
};

// What a package looks like to the core: header, 16-byte salt, nonce, sealed bytes.
std::string package_with_salt(const std::string& salt) {
    tamrel_enc::Encrypted sealed;
    sealed.nonce.assign(24, 'n');
    sealed.ciphertext.assign(40, 'c');
    // The salt passed here is the one package_key_job must derive its key from.
    return tamrel_storage::package_bytes(salt, sealed);
}

class SyncJobsTest : public ::testing::Test {
protected:
    void SetUp() override { set_certificate_authorities(service().ca_pem()); }
    void TearDown() override { set_certificate_authorities(""); }

    // Declared before jobs_ so it is constructed before, and destroyed after, the wake callback
    // that increments it.
    std::atomic<int> wakes_{0};
    // False means jobs run on a thread of their own; the SyncJobsInline tests pass true and run on
    // the caller.
    SyncJobs jobs_{false, [this] { ++wakes_; }};
    RecordingHost host_;
};

TEST_F(SyncJobsTest, EveryKindRunsItsCallOnAThreadOfItsOwn) {
    ASSERT_EQ(control("/_test/reset/", {{"accounts", json::array({{{"email", "a@example.org"}, {"password", "pw"}}})}})
                  .status,
              204);
    // A second device on the account gives the sign_out row a device other than the current one to
    // remove.
    const HttpResponse other = control("/_test/device/", {{"email", "a@example.org"}, {"name", "Old phone"}});
    const std::string other_id = json::parse(other.body)["id"];
    const Url server = service().url("https", "localhost");
    const std::string package = package_with_salt(std::string(16, 's'));
    SecretString token;
    std::string snapshot_id;

    struct Case {
        SyncJob kind;
        std::function<SyncJobFunction()> make;
        std::function<void(const SyncResult&)> check;
    };
    // The rows run in order and share state. The login fills token, the first fetch finds nothing
    // yet, and the push stores snapshot_id for the fetch after it. The pending logout ends the
    // token's session, so the last list is logged out.
    const Case cases[] = {
        {SyncJob::login,
         [&] { return login_job(server, "a@example.org", SecretString("pw"), "Laptop", SecretString()); },
         [&](const SyncResult& r) {
             ASSERT_EQ(r.login.error, SyncError::ok) << r.login.message;
             EXPECT_EQ(r.login.email, "a@example.org") << "the job keeps the address it sent";
             EXPECT_EQ(r.login.device_name, "Laptop");
             token = r.login.token;
         }},
        {SyncJob::fetch, [&] { return fetch_job(server, token, ""); },
         [&](const SyncResult& r) { EXPECT_EQ(r.download.error, SyncError::not_found); }},
        {SyncJob::push, [&] { return push_job(server, token, package, ""); },
         [&](const SyncResult& r) {
             ASSERT_EQ(r.upload.error, SyncError::ok) << r.upload.message;
             snapshot_id = r.upload.id;
         }},
        {SyncJob::fetch, [&] { return fetch_job(server, token, ""); },
         [&](const SyncResult& r) {
             ASSERT_EQ(r.download.error, SyncError::ok) << r.download.message;
             EXPECT_EQ(r.download.id, snapshot_id);
             EXPECT_TRUE(r.download.content == package);
         }},
        {SyncJob::push, [&] { return push_job(server, token, package, "stale"); },
         [&](const SyncResult& r) { EXPECT_EQ(r.upload.error, SyncError::conflict); }},
        {SyncJob::package_key,
         [&] {
             // The key must equal one derived from the typed passphrase and the 16-byte salt
             // inside the package.
             return package_key_job(PackageKeyInput{package, SecretString("typed"), PassphraseCheck{}});
         },
         [&](const SyncResult& r) {
             EXPECT_FALSE(r.package_key.retired);
             EXPECT_FALSE(r.package_key.own_passphrase);
             ASSERT_TRUE(r.package_key.key);
             EXPECT_EQ(r.package_key.key->key, tamrel_enc::Key::derive("typed", std::string(16, 's')).key);
         }},
        {SyncJob::kept_package_key,
         [&] {
             return package_key_job(PackageKeyInput{"no package", SecretString("typed"), PassphraseCheck{}});
         },
         [&](const SyncResult& r) { EXPECT_FALSE(r.package_key.key) << "no key for bytes that are no package"; }},
        {SyncJob::rename_device, [&] { return rename_device_job(server, token, "Desk"); },
         [&](const SyncResult& r) {
             EXPECT_EQ(r.rename.error, SyncError::ok) << r.rename.message;
             EXPECT_EQ(r.rename.name, "Desk");
         }},
        {SyncJob::list_devices, [&] { return list_devices_job(server, token); },
         [&](const SyncResult& r) {
             ASSERT_EQ(r.device_list.error, SyncError::ok) << r.device_list.message;
             EXPECT_EQ(r.device_list.devices.size(), 2u);
             // After a list that succeeds the job also asks for the lock. After a failed list the
             // lock field keeps the empty result's network error.
             EXPECT_EQ(r.lock.error, SyncError::ok) << "the lock is asked for after a listed ok";
             EXPECT_FALSE(r.lock.locked);
         }},
        {SyncJob::list_devices, [&] { return list_devices_job(server, SecretString("not-a-known-token")); },
         [&](const SyncResult& r) {
             EXPECT_EQ(r.device_list.error, SyncError::logged_out);
             EXPECT_EQ(r.lock.error, SyncError::network) << "no lock asked for after a failed list";
         }},
        {SyncJob::decide_lock, [&] { return decide_lock_job(server, token, true); },
         [&](const SyncResult& r) {
             EXPECT_EQ(r.lock.error, SyncError::not_unlock_device);
             EXPECT_TRUE(r.unlock) << "the decision travels with the result";
         }},
        {SyncJob::sign_out, [&] { return sign_out_job(server, token, other_id, SecretString("pw")); },
         [&](const SyncResult& r) { EXPECT_EQ(r.sign_out, SyncError::ok); }},
        {SyncJob::pending_logout, [&] { return pending_logout_job(server, token); },
         [&](const SyncResult& r) { EXPECT_EQ(r.login.error, SyncError::network) << "an empty result"; }},
        {SyncJob::list_devices, [&] { return list_devices_job(server, token); },
         [&](const SyncResult& r) { EXPECT_EQ(r.device_list.error, SyncError::logged_out) << "logged out before"; }},
    };
    const std::thread::id test_thread = std::this_thread::get_id();
    for (const Case& c : cases) {
        SCOPED_TRACE("job " + std::to_string(static_cast<int>(c.kind)));
        std::atomic<bool> on_another_thread = false;
        const int wakes_before = wakes_;
        // The wrapper records which thread ran the call before handing on its result.
        jobs_.start(c.kind, [function = c.make(), &on_another_thread, test_thread] {
            on_another_thread = std::this_thread::get_id() != test_thread;
            return function();
        });
        EXPECT_EQ(jobs_.running(), c.kind);
        poll_until_something_happens(jobs_, host_);
        ASSERT_EQ(host_.finished_job, c.kind);
        EXPECT_EQ(jobs_.running(), SyncJob::none);
        EXPECT_TRUE(on_another_thread);
        EXPECT_GT(wakes_, wakes_before) << "the job woke the UI thread";
        c.check(host_.finished);
    }
}

TEST_F(SyncJobsTest, ADroppedResultChangesNothingAndTheWaitingWorkStillStarts) {
    Gate gate;
    bool logout_started = false;
    host_.queued_logout = [&] { logout_started = true; };
    jobs_.start(SyncJob::login, gate.job());
    // The drop happens while the gate still holds the job, so its eventual result must be
    // discarded.
    jobs_.drop_running_result();
    jobs_.poll(host_);
    EXPECT_FALSE(logout_started) << "nothing starts while a job runs";
    gate.opener.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (jobs_.running() != SyncJob::none && std::chrono::steady_clock::now() < deadline) jobs_.poll(host_);
    EXPECT_EQ(jobs_.running(), SyncJob::none);
    EXPECT_TRUE(host_.events.empty()) << "the dropped login's reply was not handed over";
    EXPECT_TRUE(logout_started);

    // A job started after the drop is current again.
    jobs_.start(SyncJob::fetch, [] { return SyncResult(); });
    poll_until_something_happens(jobs_, host_);
    // A fresh job's result is handed over again as usual: fetch is kind 2 in the log.
    EXPECT_EQ(host_.events, std::vector<std::string>{"finish 2"});
}

// The user's Cancel may come before the job's request has started: that request ends at once
// too, while the next job's requests run.
TEST_F(SyncJobsTest, ACancelledJobsRequestsEndAlsoWhenTheyStartAfterTheCancel) {
    std::atomic<bool> cancelled_at_start = false;
    auto request = [&cancelled_at_start](std::shared_future<void> opened) {
        return [&cancelled_at_start, opened] {
            opened.wait();
            // Read inside the job after the cancel was issued. It shows that a request beginning
            // later still finds the job cancelled.
            cancelled_at_start = RequestCancellation::at_request_start().is_cancelled();
            return SyncResult();
        };
    };
    Gate gate;
    jobs_.start(SyncJob::fetch, request(gate.opened));
    jobs_.cancel_running();
    gate.opener.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (jobs_.running() != SyncJob::none && std::chrono::steady_clock::now() < deadline) jobs_.poll(host_);
    EXPECT_TRUE(cancelled_at_start) << "a request the cancelled job starts later";

    Gate next;
    next.opener.set_value();
    jobs_.start(SyncJob::fetch, request(next.opened));
    poll_until_something_happens(jobs_, host_);
    // The next job's request starts uncancelled, so the cancel was limited to the job that was
    // running.
    EXPECT_FALSE(cancelled_at_start) << "the next job's request";
}

// An upload conflict makes the finish function start a new download: that ends the poll, and
// the queued logout waits for the download.
TEST_F(SyncJobsTest, AFinishThatStartsAJobEndsThePoll) {
    host_.queued_logout = [&] { host_.events.push_back("start logout"); };
    host_.after_finish = [&](SyncJob job) {
        // Starting a fetch from inside the finish hook means a job runs again, so this poll does
        // not go on to start the queued logout.
        if (job == SyncJob::push) jobs_.start(SyncJob::fetch, [] { return SyncResult(); });
    };
    Gate running;
    jobs_.start(SyncJob::push, running.job(SyncError::conflict));
    for (int frame = 0; frame < 5; ++frame) jobs_.poll(host_);
    EXPECT_TRUE(host_.events.empty()) << "nothing starts while a job runs";
    running.opener.set_value();
    poll_until_something_happens(jobs_, host_);
    EXPECT_EQ(host_.events, std::vector<std::string>{"finish 3"});
    EXPECT_EQ(jobs_.running(), SyncJob::fetch);
    poll_until_something_happens(jobs_, host_);
    // The logout starts only after the fetch's result has been taken.
    const std::vector<std::string> expected = {"finish 3", "finish 2", "start logout"};
    EXPECT_EQ(host_.events, expected);
}

// A queued logout, a requested login and a due sync all wait while a job runs; then each
// starts at the first poll after the previous job's result was taken, in that order.
TEST_F(SyncJobsTest, QueuedWorkFollowsTheOrderLogoutLoginSync) {
    std::vector<bool> waiting = {true, true, true};
    // Each starter runs once, logs itself and starts a job. The new job running then holds back
    // the starters after it until its result is taken.
    const auto starter = [&](std::size_t index, const char* name, SyncJob job) {
        return [&, index, name, job] {
            if (!waiting[index]) return;
            waiting[index] = false;
            host_.events.push_back(std::string("start ") + name);
            jobs_.start(job, [] { return SyncResult(); });
        };
    };
    host_.queued_logout = starter(0, "logout", SyncJob::pending_logout);
    host_.requested_login = starter(1, "login", SyncJob::login);
    host_.due_sync = starter(2, "sync", SyncJob::fetch);
    Gate running;
    jobs_.start(SyncJob::list_devices, running.job());
    jobs_.poll(host_);
    running.opener.set_value();
    for (int step = 0; step < 7 && jobs_.running() != SyncJob::none; ++step) {
        poll_until_something_happens(jobs_, host_);
    }
    // The kinds in the log are list_devices 7, pending_logout 6, login 1 and fetch 2.
    const std::vector<std::string> expected = {"finish 7", "start logout", "finish 6", "start login",
                                               "finish 1", "start sync",   "finish 2"};
    EXPECT_EQ(host_.events, expected);
}

TEST(SyncJobsInline, AnInlineJobRunsOnTheCallingThreadAndIsTakenByTheNextPoll) {
    int wakes = 0;
    // True makes start run the job at once on the calling thread.
    SyncJobs jobs(true, [&] { ++wakes; });
    RecordingHost host;
    const std::thread::id caller = std::this_thread::get_id();
    bool on_caller = false;
    jobs.start(SyncJob::rename_device, [&] {
        on_caller = std::this_thread::get_id() == caller;
        SyncResult result;
        result.rename.name = "Desk";
        return result;
    });
    EXPECT_TRUE(on_caller);
    EXPECT_EQ(wakes, 1);
    // The result is held like any other until a poll hands it to the host, so the job still counts
    // as running.
    EXPECT_EQ(jobs.running(), SyncJob::rename_device) << "taken by the poll, as every result";
    jobs.poll(host);
    EXPECT_EQ(host.finished_job, SyncJob::rename_device);
    EXPECT_EQ(host.finished.rename.name, "Desk");
}

// A job that runs out of memory ends like one that reached nothing, and still wakes the UI.
TEST(SyncJobsInline, AJobThatThrowsGivesAnEmptyResult) {
    int wakes = 0;
    SyncJobs jobs(true, [&] { ++wakes; });
    RecordingHost host;
    // The throw leaves a default result, whose download error reads as network, and the wake
    // callback is still called once.
    jobs.start(SyncJob::fetch, []() -> SyncResult { throw std::bad_alloc(); });
    jobs.poll(host);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(host.finished.download.error, SyncError::network);
}

}  // namespace
}  // namespace tamrelsafe
