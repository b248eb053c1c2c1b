// Coalescing repeated log records.

#include "lan/log_coalescer.hpp"

#include <algorithm>
#include <limits>

namespace tamrelsafe::lan {
namespace {

// Converts window_ms_ to the nanosecond scale of now_ns.
constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
// The address of the window of addresses beyond the limit: no address text holds a NUL.
const std::string kOtherAddressesKey(1, '\0');

// The peer text up to its last colon: the port is no part of the address.
std::string address_of(const std::string& peer) {
    const std::size_t colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// Clamps instead of wrapping. For example, max-1 plus 5 gives max.
std::uint32_t saturating_sum(std::uint32_t first, std::uint32_t second) {
    return first > std::numeric_limits<std::uint32_t>::max() - second ? std::numeric_limits<std::uint32_t>::max()
                                                                      : first + second;
}

// A stable sort keeps insertion order among records with equal time text.
void sort_by_time(std::vector<LogItem>& items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const LogItem& first, const LogItem& second) { return first.time < second.time; });
}

}  // namespace

// The released record is the latest merged one, with its count replaced by the number of repeats.
// The overflow window also replaces the peer text.
LogItem LogCoalescer::Window::to_item() const {
    LogItem released = item;
    released.count = count;
    if (other_addresses) {
        released.peer = "other addresses";
    }
    return released;
}

// For example, with window_ms_ 1000 and a start of t, the window is due from t + 1,000,000,000 ns.
bool LogCoalescer::is_due(const Window& window, std::int64_t now_ns) const {
    return now_ns - window.start >= window_ms_ * kNanosecondsPerMillisecond;
}

void LogCoalescer::open_window(const Key& key, const LogItem& item, std::int64_t now_ns,
                               std::vector<LogItem>& released) {
    // Only real addresses take one of the event's max_addresses_ slots; the shared overflow window
    // never counts.
    const bool other_addresses = key.second == kOtherAddressesKey;
    if (!other_addresses) {
        ++addresses_[key.first];
    }
    // The count starts at 0 because the opening record is released at once; only later repeats are
    // held.
    windows_.insert_or_assign(key, Window{now_ns, item, 0, other_addresses});
    released.push_back(item);
}

LogCoalescer::Windows::iterator LogCoalescer::close_window(Windows::iterator window, std::int64_t now_ns,
                                                           std::vector<LogItem>& released) {
    // A window with repeats is kept and restarted at now_ns. An empty one is removed and frees its
    // address slot, and the event's entry is dropped when its last slot goes.
    if (window->second.count > 0) {
        released.push_back(window->second.to_item());
        window->second.start = now_ns;
        window->second.count = 0;
        return std::next(window);
    }
    if (!window->second.other_addresses) {
        const auto slots = addresses_.find(window->first.first);
        if (slots != addresses_.end() && --slots->second == 0) {
            addresses_.erase(slots);
        }
    }
    return windows_.erase(window);
}

std::vector<LogItem> LogCoalescer::add(const LogItem& item, std::int64_t now_ns) {
    std::vector<LogItem> released;
    Key key{item.event, address_of(item.peer)};
    auto window = windows_.find(key);
    if (window == windows_.end()) {
        const auto slots = addresses_.find(key.first);
        // For example, with max_addresses_ 2, the third new address of one event goes to the
        // overflow key.
        if (slots == addresses_.end() || slots->second < max_addresses_) {
            open_window(key, item, now_ns, released);
            return released;
        }
        key.second = kOtherAddressesKey;
        window = windows_.find(key);
        if (window == windows_.end()) {
            open_window(key, item, now_ns, released);
            return released;
        }
    }
    // If a due window had repeats, it restarts and this item becomes its first repeat. If it had
    // none, it is removed and reopened, releasing this item at once.
    if (is_due(window->second, now_ns)) {
        close_window(window, now_ns, released);
        window = windows_.find(key);
        if (window == windows_.end()) {
            open_window(key, item, now_ns, released);
            return released;
        }
    }
    // The window adds the item's own count rather than 1, so merged records keep their totals.
    window->second.count = saturating_sum(window->second.count, item.count);
    window->second.item = item;
    return released;
}

std::vector<LogItem> LogCoalescer::expire(std::int64_t now_ns) {
    std::vector<LogItem> released;
    for (auto window = windows_.begin(); window != windows_.end();) {
        // The loop advances through close_window's returned iterator, so erasing a window does not
        // invalidate the loop.
        window = is_due(window->second, now_ns) ? close_window(window, now_ns, released) : std::next(window);
    }
    sort_by_time(released);
    return released;
}

std::vector<LogItem> LogCoalescer::flush() {
    std::vector<LogItem> released;
    for (const auto& [key, window] : windows_) {
        if (window.count > 0) {
            released.push_back(window.to_item());
        }
    }
    windows_.clear();
    // Address slots are cleared together with windows_ so the two maps stay consistent.
    addresses_.clear();
    sort_by_time(released);
    return released;
}

}  // namespace tamrelsafe::lan
