// The states an entry went through, read from the database's edit log: what the entry
// history screen lists, newest first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database.hpp"

namespace tamrelsafe {

struct EntryVersion {
    std::string text;                            // what happened: "Created", "Password changed", ...
    const tamrel_data::LogLine* line = nullptr;  // the line that made the state; owned by the log
    bool deleted = false;                        // a deletion: the state has no content to show
    bool current = false;                        // the entry as it is now
};

// Every state of the entry named exactly `entry_name`, newest first, in one pass over the
// log. The pointers stay valid while the log is not changed.
[[nodiscard]] std::vector<EntryVersion> entry_versions(const std::vector<tamrel_data::LogLine>& log,
                                                       std::string_view entry_name);

}  // namespace tamrelsafe
