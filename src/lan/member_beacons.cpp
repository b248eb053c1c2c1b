// Beacons of the members: sealed once per secret in use and sent; received ones recognised by
// their window tag, opened, and checked for their source, clock and replay.

#include <sodium.h>

#include "base64.hpp"
#include "lan/lan_service.hpp"
#include "lan/protocol/key_schedule.hpp"
#include "lan/protocol/session_messages.hpp"
#include "time_value.hpp"

namespace tamrelsafe::lan {
namespace {

constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
// Clock tolerance is 300000 ms, which is five minutes on either side.
constexpr std::int64_t kClockToleranceMs = 300000;
// Datagrams of other clusters are counted and reported at most once per hour.
constexpr std::int64_t kOtherClusterReportNs = 3600LL * 1000000000LL;  // one hour
// One silence period spans three beacon intervals. It is used for appearance, removed-device and
// clock-offset reports.
constexpr std::int64_t kSilentIntervals = 3;

// A stable name of a secret for the replay guard (its index moves when a new one comes).
std::string secret_name(const tamrel_lan::Secret& secret) { return tamrel_lan::keyed_hash(16, {}, secret.view()); }

}  // namespace

// Seals every beacon while mutex_ is held, then sends them after the lock is released.
void LanService::send_beacons(UdpSocket& socket) {
    std::vector<std::string> datagrams;
    {
        const std::lock_guard lock(mutex_);
        const ClusterView& view = cluster_view_;
        // A device with no cluster secret, or that is not a member, sends nothing.
        if (!view.cluster_secret || phase_ != kPhaseMember) {
            return;
        }
        tamrel_lan::MemberBeacon beacon{device_id_, wall_now() / kNanosecondsPerMillisecond, session_port_.load(),
                                        view.session_salt, view.log_digest};
        datagrams.push_back(
            tamrel_lan::seal_beacon(tamrel_lan::ClusterKeys::derive(view.cluster_secret->view()), beacon));
        // Each older secret is paired by index with its older digest, and the loop stops at the
        // shorter of the two lists.
        for (std::size_t index = 0; index < view.older_secrets.size() && index < view.older_digests.size(); ++index) {
            beacon.digest = view.older_digests[index];
            datagrams.push_back(
                tamrel_lan::seal_beacon(tamrel_lan::ClusterKeys::derive(view.older_secrets[index].view()), beacon));
        }
    }
    for (const std::string& datagram : datagrams) {
        // An empty sealed result is not sent.
        if (datagram.empty()) {
            continue;
        }
        // Broadcast is used only when no explicit targets are configured; otherwise each target
        // gets a unicast copy.
        if (config_.beacon_targets.empty()) {
            (void)socket.broadcast(datagram, config_.discovery_port);
        }
        for (const UdpTarget& target : config_.beacon_targets) {
            (void)socket.send_to(datagram, target.address, target.port);
        }
    }
}

void LanService::handle_beacon(const Datagram& datagram) {
    // The size check runs before taking the lock, so wrong-length datagrams cost no locking.
    if (datagram.bytes.size() != tamrel_lan::kBeaconBytes) {
        return;
    }
    const std::lock_guard lock(mutex_);
    if (phase_ != kPhaseMember) {
        return;
    }
    const std::int64_t wall = wall_now();
    // A negative wall time clamps to 0 s. The beacon tags are rebuilt whenever the wall time falls
    // in a new window.
    const auto wall_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(wall, 0) / 1000000000);
    if (tamrel_lan::window_of(wall_seconds) != cluster_view_.tags.window()) {
        rebuild_epoch_keys(wall_seconds);
    }
    const tamrel_lan::BeaconTags::Sender* sender = cluster_view_.tags.find(datagram.bytes);
    const std::int64_t now = monotonic_now();
    if (sender == nullptr) {
        ++other_cluster_datagrams_;
        // The count since the last report is logged, then reset along with the report time.
        if (now - other_cluster_reported_at_ > kOtherClusterReportNs) {
            add_log_item(
                make_log_item("", std::to_string(other_cluster_datagrams_) + " datagrams of other clusters", false));
            other_cluster_datagrams_ = 0;
            other_cluster_reported_at_ = now;
        }
        return;
    }
    const std::string id_text = to_hex(sender->member_id);
    const std::string peer = datagram.sender + ":" + std::to_string(datagram.sender_port);
    // The source is checked before decryption, so off-network senders are never opened.
    if (!datagram.sender_on_local_network) {
        add_log_item(make_log_item(peer, "bad_source_address", true));
        return;
    }
    const tamrel_lan::Secret& secret =
        sender->secret == 0 ? *cluster_view_.cluster_secret : cluster_view_.older_secrets[sender->secret - 1];
    const std::optional<tamrel_lan::MemberBeacon> beacon =
        tamrel_lan::open_beacon(tamrel_lan::ClusterKeys::derive(secret.view()), datagram.bytes, sender->member_id);
    if (!beacon) {
        add_log_item(make_log_item(peer, "beacon_decryption_failure", true));
        return;
    }
    const std::int64_t now_ms = wall / kNanosecondsPerMillisecond;
    const std::int64_t silence = kSilentIntervals * config_.beacon_interval_ms * kNanosecondsPerMillisecond;
    // For example, with now_ms 1,000,000,000, only beacon times from 999,700,000 to 1,000,300,000
    // pass.
    const bool time_off = beacon->time > now_ms + kClockToleranceMs || beacon->time < now_ms - kClockToleranceMs;

    // Removed devices are tracked apart from heard_. They accept only strictly newer beacon times,
    // and they are logged only after a silence gap.
    if (cluster_view_.roster.is_removed(id_text)) {
        RemovedHeard& removed = removed_heard_[id_text];
        if (time_off || beacon->time <= removed.last_time) {
            return;
        }
        const std::int64_t elapsed = now - removed.heard_at;
        removed.last_time = beacon->time;
        removed.address = datagram.sender;
        removed.session_port = beacon->port;
        removed.salt = beacon->salt;
        removed.heard_at = now;
        if (elapsed >= silence) {
            add_log_item(make_log_item(peer, "removed_device_heard", false));
        }
        return;
    }

    MemberHeard& member = heard_[id_text];
    if (time_off) {
        // The clock offset is refreshed only after a silence gap, and mark_changed fires only if
        // the previous time_off is older than that. The log item is added every time.
        if (now - member.heard_at >= silence) {
            const bool long_ago = now - member.time_off_at >= silence;
            member.time_off_at = now;
            member.clock_offset_ms = beacon->time - now_ms;
            if (long_ago) {
                mark_changed();
            }
        }
        add_log_item(make_log_item(peer, "beacon_time_off", false));
        return;
    }
    // The guard keys on the member id and a stable secret name, not the index, which shifts when a
    // new secret arrives.
    if (!beacon_replay_.accept(id_text, secret_name(secret), beacon->time)) {
        add_log_item(make_log_item(peer, "beacon_replay", false));
        return;
    }
    // While the member is being heard under the current secret, beacons sealed with older secrets
    // do not overwrite its address, port or salt.
    if (sender->secret == 0) {
        member.current_heard_at = now;
    } else if (member.current_heard_at != 0 && now - member.current_heard_at < silence) {
        return;  // heard under the current secret as well
    }
    member.time_off_at = 0;
    const std::int64_t previous = member.heard_at;
    member.address = datagram.sender;
    member.session_port = beacon->port;
    member.salt = beacon->salt;
    member.heard_at = now;
    member.last_seen = time_point_to_text(wall);
    // The change time moves when the digest differs, or when it has never been set.
    if (beacon->digest != member.digest || member.digest_changed_at == 0) {
        member.digest_changed_at = now;
    }
    member.digest = beacon->digest;
    // The member is logged as appeared on its first beacon or after a silent gap.
    if (previous == 0 || now - previous >= silence) {
        add_log_item(make_log_item(peer, "member_appeared", false));
        mark_changed();
    }
}

}  // namespace tamrelsafe::lan
