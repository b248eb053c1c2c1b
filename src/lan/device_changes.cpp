// Removing devices from the cluster and renaming them, on the UI thread, followed at once by a
// cluster refresh; "roster seen" follows so that the refresh reports nothing of this device's
// own change.

#include "base64.hpp"
#include "time_value.hpp"
#include "lan/device_names.hpp"
#include "lan/lan_service.hpp"
#include "lan/protocol/cluster_records.hpp"
#include "lan/protocol/key_schedule.hpp"

namespace tamrelsafe::lan {

// Removes and renames roster devices on request of the UI thread. For each request, the service
// state is read under mutex_, the change is written to the vault, and then refresh_cluster runs
// without the lock. Through modify_lan_state, the saved LAN state's "roster seen" lists are
// updated to the new roster, so the refresh does not report this device's own change as news. That
// update happens only when a LAN state exists and its roster has been seen.
void modify_lan_state(Vault& vault, const std::function<void(LanState&)>& change) {
    std::optional<LanState> state = vault.lan_state();
    if (!state || !state->roster_seen) {
        return;
    }
    change(*state);
    (void)vault.save_lan_state(*state);
}

RemovalStatus LanService::remove_devices(const std::vector<std::string>& ids) {
    std::string own;
    std::vector<std::string> names;
    {
        const std::lock_guard lock(mutex_);
        // Devices can be removed only by a member.
        if (phase_ != kPhaseMember) {
            return RemovalStatus::nothing_to_remove;
        }
        own = to_hex(device_id_);
        for (const std::string& id : ids) {
            // Ids that are not current members are skipped. When none are left, the vault is not
            // touched.
            if (cluster_view_.roster.is_member(id)) {
                names.push_back(cluster_view_.roster.device(id)->name);
            }
        }
    }
    if (names.empty()) {
        return RemovalStatus::nothing_to_remove;
    }
    RemovalStatus result = RemovalStatus::failed;
    (void)host_->with_vault([&](Vault& vault) {
        result = vault.apply_roster_removal(ids, own);
        // A removal whose new secret is not current is still saved, and it is booked like a full
        // removal.
        if (result != RemovalStatus::removed && result != RemovalStatus::secret_not_current) {
            return;
        }
        const tamrel_lan::Roster roster = vault.roster();
        modify_lan_state(vault, [&](LanState& state) {
            for (const std::string& id : ids) {
                // Only ids that the saved roster really marks as removed are moved from the seen
                // members to the seen removed devices.
                if (roster.is_removed(id)) {
                    state.roster_seen_members.erase(id);
                    state.roster_seen_removed.insert(id);
                }
            }
        });
    });
    {
        const std::lock_guard lock(mutex_);
        if (result == RemovalStatus::removed || result == RemovalStatus::secret_not_current) {
            for (const std::string& name : names) {
                // The roster texts name the devices collected before the removal, because the
                // removed records may no longer carry them.
                roster_changes_.push_back(quote_name(name) + " was removed by " + quote_name(own_name_));
                add_log_item(make_log_item(name, "device_removed", false));
            }
        }
        if (result == RemovalStatus::secret_not_current) {
            service_text_ =
                "The device was removed, but the new local network secret is not the one the cluster uses: a device "
                "that can write the database may still know it.";
        } else if (result == RemovalStatus::last_epoch) {
            service_text_ = "The local network secret cannot be replaced anymore, the device was not removed.";
        } else if (result == RemovalStatus::failed) {
            service_text_ = "Could not save the removal of the device.";
        }
        mark_changed();
    }
    (void)refresh_cluster();
    return result;
}

void LanService::remove_device(const std::string& id) { (void)remove_devices({id}); }

void LanService::rename_device(const std::string& id, const std::string& name) {
    tamrel_lan::DeviceRecord record;
    {
        const std::lock_guard lock(mutex_);
        const tamrel_lan::DeviceRecord* found = cluster_view_.roster.device(id);
        if (phase_ != kPhaseMember || found == nullptr) {
            return;
        }
        record = *found;
        record.name = tamrel_lan::sanitize_text(name);
        record.renamed_at = time_point_to_text(wall_now());
        record.renamed_by = to_hex(device_id_);
        // Renaming this device's own record also updates own_name_, which later sessions send as
        // this device's name.
        if (id == record.renamed_by) {
            own_name_ = record.name;
        }
    }
    (void)host_->with_vault([&](Vault& vault) {
        // The seen name is updated only after the record is stored, so a failed store leaves the
        // LAN state unchanged.
        if (vault.store_entries({}, {tamrel_lan::device_entry(record)}) != VaultEditResult::done) {
            return;
        }
        modify_lan_state(vault, [&](LanState& state) {
            if (const auto member = state.roster_seen_members.find(id); member != state.roster_seen_members.end()) {
                member->second = record.name;
            }
        });
    });
    (void)refresh_cluster();
}

}  // namespace tamrelsafe::lan
