// The local network screen: this device and its key, the cluster's devices with their state and
// the actions on each, removed devices, changes, alerts and the event log, the ways to add or
// join a device, to synchronize now, to leave and to turn the service off; and the status line
// that the entry list shows above its entries. The screen reads one copy of the service's state
// per frame and changes nothing itself: each action is one service or App operation.
#pragma once

#include <optional>
#include <string>

#include "lan/lan_service.hpp"
#include "vault/lan_log.hpp"

namespace tamrelsafe {

class App;

// The warning of the onboarding and join screens when pairing looks attacked.
inline constexpr const char* kHostileNetworkWarning =
    "Someone on this network may be trying to get at your passwords or to intercept the onboarding. Do not onboard "
    "over this network: end onboarding mode and add the device on a network you trust.";

// One record of the event log as its line shows it: local date and time, event, peer, count.
[[nodiscard]] std::string lan_log_line(const lan::LogItem& item);
// Opens the content area of the onboarding or join screen; when the service did not run at the
// screen's look, it says that local network sync is off, closes the area and gives false.
[[nodiscard]] bool begin_pairing_screen(App& app, bool running);

// A heading of the local network screens: a gap, the text in the heading size, a smaller gap.
void lan_heading(const std::string& text);
// Text in the dimmed colour of disabled items.
void dimmed_text(const std::string& text);
// " 1 alert" or " 3 alerts": the count and the noun.
[[nodiscard]] std::string alert_count(std::int32_t count);

class LocalNetworkScreen {
public:
    explicit LocalNetworkScreen(App& app) : app_(app) {}

    void draw();
    // The cluster's summary as a link to this screen, while this device is a member with other
    // devices; nothing otherwise.
    void draw_status_line(float width);

private:
    void draw_running(const lan::LanService::View& view, float width);
    void draw_actions(const lan::LanService::View& view);
    void draw_member(const lan::MemberStatus& member, float width);
    void draw_member_passphrase(const lan::MemberStatus& member, float width);
    void draw_member_links(const lan::MemberStatus& member, float width);
    void draw_events(const lan::LanService::View& view, float width);
    void draw_leave_and_turn_off(const lan::LanService::View& view, float width);

    App& app_;
};

}  // namespace tamrelsafe
