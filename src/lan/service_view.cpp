// What the screens see of the service: one consistent copy taken under the service lock, and
// the status and summary sentences made from it.

#include <algorithm>
#include <cstdlib>

#include "base64.hpp"
#include "lan/device_names.hpp"
#include "lan/lan_service.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "lan/protocol/session_messages.hpp"
#include "vault/display_texts.hpp"
#include "vault/lan_state.hpp"
#include "vault/opened_vault.hpp"
#include "vault/vault.hpp"

namespace tamrelsafe::lan {
namespace {

// The service's config gives its intervals in milliseconds, while monotonic_now is compared in the
// unit this constant converts to, so each config value is multiplied by it before being compared
// with a difference of two monotonic_now readings.
constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
constexpr const char* kNewerVersion =
    "It uses a newer version of TamrelSafe, which made its database. Update TamrelSafe on this device to "
    "synchronize with it.";

// Only a count of exactly 1 takes the singular word; 0 takes the plural, as in "0 minutes".
std::string count_of(std::int64_t count, const char* one, const char* many) {
    return std::to_string(count) + (count == 1 ? one : many);
}

}  // namespace

std::string clock_sentence(std::int64_t offset_ms) {
    const std::int64_t magnitude = offset_ms < 0 ? -offset_ms : offset_ms;
    const std::int64_t minutes = (magnitude + 30000) / 60000;
    std::string amount;
    if (magnitude < 7170000) {
        amount = count_of(minutes, " minute", " minutes");
    } else if (magnitude > 172769999) {
        // Just past the hours range, 172770000 rounds to 2880 minutes, and (2880 + 720) / 1440 = 2
        // days.
        amount = std::to_string((minutes + 720) / 1440) + " days";
    } else {
        amount = std::to_string((minutes + 30) / 60) + " hours";
    }
    return "Its clock is " + amount + (offset_ms > 0 ? " ahead of" : " behind") +
           " this device's: they do not synchronize until the wrong one is set right.";
}

// Copies everything the screens need while holding the service lock, so one view never mixes
// states from before and after a change.
LanService::View LanService::view() const {
    const std::lock_guard lock(mutex_);
    const std::int64_t now = monotonic_now();
    // A member counts as on the network if it was heard within three beacon intervals; with a 5000
    // ms interval that is 15000 ms.
    const std::int64_t recent = 3 * config_.beacon_interval_ms * kNanosecondsPerMillisecond;
    const ClusterView& cluster = cluster_view_;
    View view;
    view.running = running_;
    view.phase = phase_;
    view.device_id = to_hex(device_id_);
    view.own_name = own_name_;
    if (!public_key_.empty()) {
        view.fingerprint = tamrel_lan::fingerprint(public_key_);
    }
    // A device that appears in the removal list goes into view.removed and gets no member row.
    for (const auto& [id, record] : cluster.roster.device_records) {
        if (const auto removal = cluster.roster.removed.find(id); removal != cluster.roster.removed.end()) {
            view.removed.push_back({id, record.name, removal->second.removed_by, removal->second.removed_at});
            continue;
        }
        MemberStatus row;
        row.id = id;
        row.name = record.name;
        row.platform = record.platform;
        row.fingerprint = tamrel_lan::fingerprint(record.key);
        row.added_by = record.added_by;
        row.added_by_label = record.added_by.empty() ? std::string() : device_label(cluster.roster, record.added_by);
        row.added_at = record.added_at;
        row.online_device = record.online_device;
        // The roster ids are compared with the hex text of this device's own id.
        row.is_self = id == view.device_id;
        if (const auto status = member_passphrase_status_.find(id); status != member_passphrase_status_.end()) {
            row.status = status->second;
        }
        if (const auto message = member_passphrase_message_.find(id); message != member_passphrase_message_.end()) {
            row.message = message->second;
        }
        if (const auto heard = heard_.find(id); heard != heard_.end()) {
            const MemberHeard& member = heard->second;
            row.on_network = now - member.heard_at < recent;
            row.in_session = member.in_session;
            row.last_seen = member.last_seen;
            row.address = member.address;
            row.last_sync = member.last_sync;
            if (row.on_network) {
                // An empty digest counts as different. A match with either the content digest or
                // the id digest counts as the same. While the member is off the network,
                // digest_state keeps its default value.
                const bool same = !member.digest.empty() &&
                                  (member.digest == cluster.log_digest || member.digest == cluster.log_id_digest);
                row.digest_state = same ? "same" : "different";
            }
            // A member that sent no salt counts as having a known one.
            const bool known_salt = member.salt.empty() || member.salt == cluster.session_salt ||
                                    cluster.retired_salts.contains(member.salt);
            // An unknown salt that needs a newer version replaces the passphrase status and
            // message taken above, and in that case other_passphrase stays unset.
            if (!known_salt && salt_needs_newer_version(member.salt)) {
                row.status = "newer_version";
                row.message = kNewerVersion;
            } else {
                row.other_passphrase = !known_salt;
            }
            // A time_off_at of zero means no clock offset was reported. A report older than the
            // recent window is no longer shown.
            if (member.time_off_at != 0 && now - member.time_off_at < recent) {
                row.clock_text = clock_sentence(member.clock_offset_ms);
            }
        }
        view.members.push_back(std::move(row));
    }
    // Without a current secret, the three secret fields keep their defaults.
    if (const std::optional<tamrel_lan::SecretRecord> secret = cluster.roster.current_secret()) {
        view.secret_epoch = secret->epoch;
        view.secret_set_by = secret->set_by;
        view.secret_set_at = secret->set_at;
    }
    view.onboarding_state = onboarding_state_;
    view.onboarding_end_text = onboarding_end_text_;
    // The onboarding details are only filled while onboarding is not off.
    if (onboarding_state_ != OnboardingState::off) {
        view.onboarding_label = tamrel_lan::short_code(onboarding_id_);
        view.onboarding_addresses = onboarding_addresses_;
        const std::int64_t left = onboarding_deadline_ - now;
        // Whole seconds, truncated: 2.7e9 left gives 2. Anything under one second, or a deadline
        // already past, gives 0.
        view.onboarding_seconds_left = left > 999999999 ? static_cast<std::int32_t>(left / 1000000000) : 0;
        std::vector<const Offer*> undecided;
        for (const auto& [key, offer] : offers_) {
            if (offer.decision == KeyDecision::undecided) {
                undecided.push_back(&offer);
            }
            // The accepted offer is reported whatever its decision, and apart from the list of
            // undecided offers.
            if (key == accepted_key_) {
                view.accepted_offer = make_offer_status(offer.peer, offer.offered_at);
            }
        }
        // offers_ iterates in key order, so the undecided offers are re-sorted by their sequence
        // numbers, ascending.
        std::sort(undecided.begin(), undecided.end(),
                  [](const Offer* first, const Offer* second) { return first->sequence < second->sequence; });
        for (const Offer* offer : undecided) {
            view.offers.push_back(make_offer_status(offer->peer, offer->offered_at));
            view.offers.back().gone = offer->gone;
        }
        view.pairing_code = pairing_code_;
        view.pairing_code_tries = pairing_code_tries_;
        view.abuse_warning = abuse_warning_;
        view.attempt_count = static_cast<std::int32_t>(attempt_times_.size());
        view.other_offers = other_offers_;
        view.refused_count = static_cast<std::int32_t>(refused_count_);
    }
    view.join = join_;
    std::vector<const HeardListener*> found;
    for (const auto& [address, listener] : found_listeners_) {
        found.push_back(&listener);
    }
    // found_listeners_ is keyed by address, so the listeners are re-sorted by sequence.
    std::sort(found.begin(), found.end(), [](const HeardListener* first, const HeardListener* second) {
        return first->sequence < second->sequence;
    });
    const std::int64_t expiry = config_.listener_expiry_ms * kNanosecondsPerMillisecond;
    for (const HeardListener* listener : found) {
        view.join.found_listeners.push_back(listener->found);
        view.join.found_listeners.back().not_heard_any_more = now - listener->heard_at > expiry;
    }
    // The overflow flag only shows within one listener expiry of the moment it was set.
    view.join.too_many_offering = found_overflow_ && now - found_overflow_at_ <= expiry;
    view.lockout = lockout_;
    view.lockout_summary = lockout_summary_;
    view.events.assign(events_.begin(), events_.end());
    view.alerts.assign(alerts_.begin(), alerts_.end());
    // Alert times are compared as text against alerts_seen_until_, so the count depends on the
    // time text sorting in time order.
    view.unseen_alerts = static_cast<std::int32_t>(std::count_if(
        alerts_.begin(), alerts_.end(), [&](const LogItem& item) { return item.time > alerts_seen_until_; }));
    view.roster_changes = roster_changes_;
    view.database_changes = database_changes_;
    view.service_text = service_text_;
    return view;
}

// Moves the seen mark up to the newest alert time, first in memory under the lock and then in the
// vault's saved LAN state.
void LanService::mark_alerts_seen() {
    std::string newest;
    {
        const std::lock_guard lock(mutex_);
        for (const LogItem& item : alerts_) {
            newest = std::max(newest, item.time);
        }
        // There is nothing to record when there are no alerts, or when the newest alert is already
        // covered; in that case the vault is not touched either.
        if (newest.empty() || newest <= alerts_seen_until_) {
            return;
        }
        alerts_seen_until_ = newest;
        mark_changed();
    }
    (void)host_->with_vault([&](Vault& vault) {
        // The saved state only moves forward, and only when the vault has a LAN state. A failed
        // save is ignored.
        if (std::optional<LanState> state = vault.lan_state(); state && state->alerts_seen_until < newest) {
            state->alerts_seen_until = newest;
            (void)vault.save_lan_state(*state);
        }
    });
}

std::string LanService::peer_status_text(const MemberStatus& row) {
    if (row.is_self) {
        return {};
    }
    if (row.on_network) {
        if (row.in_session) {
            return "On the network, synchronizing now";
        }
        // Any digest_state other than "same", including one never set, reads as differing.
        return row.digest_state == "same" ? "On the network, has the same changes as this device"
                                          : "On the network, the changes differ: they synchronize shortly";
    }
    return row.last_seen.empty() ? "Not on the network"
                                 : "Not on the network, last seen " + format_local_date_time(row.last_seen);
}

std::string LanService::summary_text(const View& view) {
    // Outside the member phase, or with no member rows, there is no summary.
    if (view.phase != kPhaseMember || view.members.empty()) {
        return {};
    }
    std::int64_t others = 0;
    std::int64_t absent = 0;
    std::int64_t busy = 0;
    std::int64_t same = 0;
    for (const MemberStatus& row : view.members) {
        if (row.is_self) {
            continue;
        }
        ++others;
        if (!row.on_network) {
            ++absent;
        } else if (row.digest_state != "same" || row.in_session) {
            ++busy;
        } else {
            ++same;
        }
    }
    if (others == 0) {
        return {};
    }
    if (same == others) {
        return others == 1 ? "The other device has the same changes as this one."
                           : "All " + std::to_string(others) + " other devices have the same changes as this one.";
    }
    // For 3 others with 1 same, 1 busy and 1 absent, this gives "1 of 3 other devices have the
    // same changes as this one. 1 is synchronizing. 1 is not on the network: whether it has them
    // is not known."
    std::string text = std::to_string(same) + " of " + std::to_string(others) + " other " +
                       (others == 1 ? "device has" : "devices have") + " the same changes as this one.";
    if (busy > 0) {
        text.append(" ").append(count_of(busy, " is", " are")).append(" synchronizing.");
    }
    if (absent > 0) {
        text.append(" ").append(count_of(absent, " is", " are")).append(" not on the network: whether ");
        text.append(absent == 1 ? "it has" : "they have").append(" them is not known.");
    }
    return text;
}

}  // namespace tamrelsafe::lan
