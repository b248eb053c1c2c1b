// The application object's place in the main loop until the App arrives: an empty window, or
// the start-up error when the database's lock file was not taken. Nothing is ever due, so the
// loop sleeps until input.
#pragma once

#include "app/app_config.hpp"
#include "app/main_loop.hpp"

namespace tamrelsafe {

class StandInApp final : public MainLoopClient {
public:
    explicit StandInApp(AppConfig config) : config_(std::move(config)) {}

    void check_idle_lock() override {}
    void note_activity() override {}
    void draw() override;
    [[nodiscard]] bool busy() const override { return false; }
    [[nodiscard]] std::optional<double> next_wakeup() override { return std::nullopt; }
    void lock() override {}

private:
    AppConfig config_;
};

}  // namespace tamrelsafe
