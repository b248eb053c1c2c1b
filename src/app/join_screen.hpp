// The join screen: a device joins the local network devices of a database, from the welcome
// screen (it has no database yet) or from the local network screen. It lists the devices in
// onboarding mode heard on the network, takes a typed address instead, shows both keys for
// comparison, asks for the database's passphrase and for the code the other device shows, and
// tells how the join ended. The join runs in the service; the screen hands over the answers.
#pragma once

#include <string_view>

#include "lan/lan_service.hpp"

namespace tamrelsafe {

class App;
struct LanForms;

// Whether a typed pairing code can be handed over: exactly six ASCII digits.
[[nodiscard]] bool is_pairing_code(std::string_view typed);

class JoinScreen {
public:
    explicit JoinScreen(App& app) : app_(app) {}

    void draw();

private:
    // A join whose database arrived while the service is stopped: still receiving while the
    // service starts again as a member, or, when it could not start, the join's failure and the
    // way on to the local network screen. False when there is none to show.
    bool draw_stopped_join(const lan::JoinStatus& join);
    void draw_receiving(const lan::JoinStatus& join, float width);
    void draw_state(const lan::LanService::View& view, float width);
    void draw_search(const lan::LanService::View& view, float width);
    void draw_passphrase(const lan::LanService::View& view, float width);
    void draw_code(const lan::LanService::View& view, float width);
    void draw_joined(const lan::LanService::View& view, float width);
    void draw_failed(const lan::LanService::View& view, float width);
    // "Cancel": ends the search or the attempt, and forgets what was typed for it.
    void cancel_button();

    App& app_;
};

}  // namespace tamrelsafe
