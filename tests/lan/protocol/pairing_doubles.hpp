// Listener and joiner controls for tests: answers from their fields, every
// event recorded. The joiner's user reads the code off the listener's screen
// through a shared board.
#pragma once

#include "base64.hpp"
#include "keys.hpp"
#include "lan/protocol/controls.hpp"
#include "lan/protocol/roster.hpp"
#include "session_double.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamrelsafe::lan::test_support {

// The code the listener shows, as the joiner's user sees it.
class CodeBoard {
public:
    // Appends and wakes every thread waiting in current().
    void show(const std::string& code) {
        std::lock_guard lock(mutex_);
        shown_.push_back(code);
        changed_.notify_all();
    }
    // The code shown most recently, waiting up to two seconds for the first.
    std::string current() {
        std::unique_lock lock(mutex_);
        // Waits at most two seconds for a first code. If none has been shown by then, the result
        // is an empty string.
        changed_.wait_for(lock, std::chrono::seconds(2), [&] { return !shown_.empty(); });
        return shown_.empty() ? std::string() : shown_.back();
    }
    // Returns a copy, so callers can read it without holding the lock.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> shown_;
};

// Each override answers from the public fields set by the test and records what it was asked, so a
// test can script a listener's user and then inspect the calls.
class FakeListenerControl : public ListenerControl {
public:
    explicit FakeListenerControl(CodeBoard& board) : board_(board) {}

    bool accept_offer = true;
    std::function<KeyDecision()> decision = [] { return KeyDecision::accepted; };
    bool stop = false;
    bool admit_checks = true;
    int lockout_after_failures = 0;  // 0: never
    std::function<std::string(const PeerDevice&)> roster = [](const PeerDevice&) { return std::string("[]"); };
    std::uint16_t port = 47999;
    bool commit_succeeds = true;

    std::vector<LoggedEvent> events;
    std::vector<int> tries_shown;
    // Challenges opened through begin_challenge and not yet closed; both end_challenge and a
    // failed challenge close one, never going below zero.
    int checks_open = 0;
    int failures = 0;
    std::optional<std::string> committed_online_device;
    PeerDevice offered;

    // Remembers the last peer offered, whether or not the offer is accepted.
    bool register_offer(const PeerDevice& peer) override {
        offered = peer;
        return accept_offer;
    }
    KeyDecision key_decision(const PeerDevice&) override { return decision(); }
    bool should_stop() override { return stop; }
    void show_code(const PeerDevice&, const std::string& code, int tries) override {
        tries_shown.push_back(tries);
        board_.show(code);
    }
    bool begin_challenge(const PeerDevice&) override {
        // With admit_checks false, no challenge is opened and checks_open stays unchanged.
        if (!admit_checks) return false;
        ++checks_open;
        return true;
    }
    void end_challenge() override { checks_open = std::max(0, checks_open - 1); }
    bool record_failed_challenge(const PeerDevice&, ChallengeKind) override {
        checks_open = std::max(0, checks_open - 1);
        ++failures;
        // Returns true when the failure count reaches the lockout: with lockout_after_failures at
        // 3, the third failure returns true. At 0 it never returns true.
        return lockout_after_failures != 0 && failures >= lockout_after_failures;
    }
    std::string welcome_roster(const PeerDevice& peer) override { return roster(peer); }
    std::uint16_t session_port() override { return port; }
    bool commit(const PeerDevice&, const std::string& online_device) override {
        // The online device is recorded only on a successful commit, so a test can tell a refused
        // commit from no commit.
        if (commit_succeeds) committed_online_device = online_device;
        return commit_succeeds;
    }
    void log(const PeerDevice& peer, const std::string& event, bool incident) override {
        // Events are keyed by the peer's address, which tests compare against the connection's
        // address().
        events.push_back({peer.address, event, incident});
    }

private:
    CodeBoard& board_;
};

struct CodeRequest {
    int tries = 0;
    bool again = false;
    bool new_code = false;
    // Defaulted equality lets tests compare whole vectors of recorded requests.
    bool operator==(const CodeRequest&) const = default;
};

// Plays the joiner's user: passphrases and codes are typed from queued fields, and everything
// received in the Welcome is kept for later checks.
class FakeJoinerControl : public JoinerControl {
public:
    explicit FakeJoinerControl(CodeBoard& board) : board_(board) {}

    std::function<JoinerDecision()> decide = [] { return JoinerDecision::keys_match; };
    std::deque<std::string> passphrases;  // typed in turn; none left = cancel
    std::deque<std::string> typed_codes;  // typed in turn before the shown code
    int wrong_codes = 0;                  // then this many codes that differ from the shown one
    bool type_shown_code = true;          // then the code read off the board
    bool store_succeeds = true;
    std::string online = std::string(16, '\x6F');
    std::string replaced_text;
    std::string own_replaced_text;
    std::function<void()> on_store = [] {};

    std::vector<LoggedEvent> events;
    std::vector<bool> passphrase_requests;
    std::vector<CodeRequest> code_requests;
    std::optional<std::string> stored_roster;
    std::uint16_t stored_port = 0;
    std::optional<tamrel_enc::Key> stored_key;
    bool finished_called = false;
    PeerDevice listener;

    void show_listener(const PeerDevice& peer) override { listener = peer; }
    JoinerDecision decision() override { return decide(); }
    std::optional<SecretString> wait_for_passphrase(bool again) override {
        passphrase_requests.push_back(again);
        // Each request records whether it was a repeat; an empty queue answers with no passphrase,
        // which the engine sees as the user cancelling.
        if (passphrases.empty()) return std::nullopt;
        SecretString typed;
        typed.assign(passphrases.front());
        passphrases.pop_front();
        return typed;
    }
    std::optional<std::string> wait_for_code(int tries_left, bool again, bool new_code) override {
        code_requests.push_back({tries_left, again, new_code});
        // Answers come in a fixed order: queued codes first, then nothing if type_shown_code is
        // false, and otherwise the code on the board.
        if (!typed_codes.empty()) {
            std::string code = typed_codes.front();
            typed_codes.pop_front();
            return code;
        }
        if (!type_shown_code) return std::nullopt;
        std::string shown = board_.current();
        // Changes only the first digit, 9 wrapping to 0, so "123456" becomes "223456". An empty
        // board returns the empty string and leaves wrong_codes unchanged.
        if (wrong_codes > 0 && !shown.empty()) {
            --wrong_codes;
            shown[0] = shown[0] == '9' ? '0' : static_cast<char>(shown[0] + 1);
        }
        return shown;
    }
    bool store_welcome(const PeerDevice&, const std::string& roster_text, std::uint16_t session_port,
                       const tamrel_enc::Key& key) override {
        // on_store runs before the success check, so its hook also fires on a store that is made
        // to fail.
        on_store();
        if (!store_succeeds) return false;
        stored_roster = roster_text;
        stored_port = session_port;
        // Nothing is kept when store_succeeds is false, so stored_roster, stored_port and
        // stored_key stay empty.
        stored_key = key;
        return true;
    }
    void finished(const PeerDevice&) override { finished_called = true; }
    std::string online_device() override { return online; }
    std::string replaced_passphrase_text(const std::string&) override { return replaced_text; }
    std::string own_replaced_passphrase_text(const SecretString&) override { return own_replaced_text; }
    void log(const PeerDevice& peer, const std::string& event, bool incident) override {
        events.push_back({peer.address, event, incident});
    }

private:
    CodeBoard& board_;
};

}  // namespace tamrelsafe::lan::test_support
