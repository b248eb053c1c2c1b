// lan::LogCoalescer keeps floods of one event out of the event log: the first record of an
// event from an address passes at once; repeats within the window are counted and leave as
// one record when the window ends. Beyond max_addresses addresses of one event, the rest share
// one window whose record names "other addresses". Memory: at most max_addresses + 1 windows
// per event name.
//
// No lock of its own: the owner calls it under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vault/lan_log.hpp"

namespace tamrelsafe::lan {

class LogCoalescer {
public:
    LogCoalescer(std::int64_t window_ms, std::uint64_t max_addresses)
        : window_ms_(window_ms), max_addresses_(max_addresses) {}

    // The records to keep now for this one (at monotonic time now_ns): a held group that it
    // closes, then the record itself when it opens a window; nothing when it is held.
    [[nodiscard]] std::vector<LogItem> add(const LogItem& item, std::int64_t now_ns);
    // Closes every window whose time is up; the released records by time text.
    [[nodiscard]] std::vector<LogItem> expire(std::int64_t now_ns);
    // Every held repeat, by time text; forgets every window.
    [[nodiscard]] std::vector<LogItem> flush();

    [[nodiscard]] std::size_t window_count() const { return windows_.size(); }

private:
    struct Window {
        std::int64_t start = 0;
        LogItem item;  // the latest record merged (at first the one that opened it)
        std::uint32_t count = 0;
        bool other_addresses = false;
        [[nodiscard]] LogItem to_item() const;
    };
    using Key = std::pair<std::string, std::string>;  // event, address
    using Windows = std::map<Key, Window>;

    void open_window(const Key& key, const LogItem& item, std::int64_t now_ns, std::vector<LogItem>& released);
    // Releases the window's repeats and restarts it, or removes it when it merged nothing.
    // Returns the iterator after the window.
    Windows::iterator close_window(Windows::iterator window, std::int64_t now_ns, std::vector<LogItem>& released);
    [[nodiscard]] bool is_due(const Window& window, std::int64_t now_ns) const;

    std::int64_t window_ms_;
    std::uint64_t max_addresses_;
    Windows windows_;
    std::map<std::string, std::uint64_t> addresses_;  // windows of one address per event
};

}  // namespace tamrelsafe::lan
