/*
 * Replays a log's lines in order into a table of names, as append_lines does, so that a name's
 * mark tells whether an entry is left under it.
 */
#include "vault/replayed_names.hpp"

namespace tamrelsafe {

TextMarks replayed_names(const std::vector<tamrel_data::LogLine>& log) {
    TextMarks seen_ids(log.size());
    TextMarks names(log.size());  // marked while the entry is there
    bool held = false;
    for (const tamrel_data::LogLine& line : log) {
        // mark() both looks up the id and records it. A line whose id was seen before is skipped,
        // while lines with an empty id are never skipped.
        if (!line.id.empty() && (seen_ids.mark(line.id, held), held)) {
            continue;
        }
        switch (line.action()) {
            case tamrel_data::Action::add:
            case tamrel_data::Action::update:
                names.mark(line.entry_name(), held) = true;
                break;
            case tamrel_data::Action::remove:
                // A remove clears the mark but keeps the slot, so adding and then removing "a"
                // leaves "a" held but unmarked.
                names.mark(line.entry_name(), held) = false;
                break;
        }
    }
    return names;
}

}  // namespace tamrelsafe
