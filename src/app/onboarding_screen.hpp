// The onboarding screen: a member device waits here for a new device to join. It shows this
// device's key, the label that the joining device picks, the time left, the devices that offer
// their keys (to accept or reject), then the code to type on the other device; it warns when
// the network looks hostile, and it starts and ends onboarding mode. The pairing itself runs in
// the service; the screen shows one copy of its state per frame and passes the user's answers.
#pragma once

#include <cstdint>
#include <string>

#include "lan/lan_service.hpp"

namespace tamrelsafe {

class App;

// Whole seconds as minutes, ":" and two-digit seconds: 600 gives "10:00", 65 "1:05".
[[nodiscard]] std::string minutes_and_seconds(std::int32_t seconds);

class OnboardingScreen {
public:
    explicit OnboardingScreen(App& app) : app_(app) {}

    void draw();

private:
    void draw_off(const lan::LanService::View& view, float width);
    void draw_on(const lan::LanService::View& view, float width);
    void draw_waiting(const lan::LanService::View& view, float width);
    void draw_adding(const lan::LanService::View& view, const lan::OfferStatus& accepted, float width);

    App& app_;
};

}  // namespace tamrelsafe
