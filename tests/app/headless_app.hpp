// What an App drawn headless in a test needs around it: a platform that ignores the clipboard
// and wake-ups, and a clock that never moves.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.hpp"

namespace tamrelsafe {

class QuietPlatform final : public Platform {
public:
    void set_clipboard_text(std::string_view) override {}
    void clear_clipboard() override {}
    void wake() override {}
};

inline std::int64_t still_clock() {
    return 0;
}

}  // namespace tamrelsafe
