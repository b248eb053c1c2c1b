#pragma once
// The names that replaying a log leaves entries under, found the way append_lines replays it
// without copying a line: for the readers that keep a text's stored entries only when its log
// gives each of them.

#include <bit>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "database.hpp"

namespace tamrelsafe {

// Texts held elsewhere, each with a mark (a small value), in one array of slots found by hash
// (open addressing): no block per text, and the slots of a large log lie together instead of in a
// node each. A slot keeps part of its text's hash, so that a probe reads the text only where that
// part matches.
template <class Mark>
class TextTable {
public:
    explicit TextTable(std::size_t most) : slots_(std::bit_ceil(most + most / 2 + 1)) {}

    // The mark of the text, Mark{} for a text not held yet, which is held from here on.
    Mark& mark(std::string_view text, bool& held) {
        Slot& slot = find(text);
        held = slot.data != nullptr;
        if (!held) {
            slot.data = text.data() == nullptr ? "" : text.data();
            slot.size = static_cast<std::uint32_t>(text.size());
            slot.hash = hash_part_;
        }
        return slot.marked;
    }

    // The mark of the text; Mark{} for a text not held.
    [[nodiscard]] Mark marked(std::string_view text) { return find(text).marked; }

private:
    struct Slot {
        const char* data = nullptr;  // null: free
        std::uint32_t size = 0;
        std::uint32_t hash = 0;
        Mark marked{};
    };

    // The slot of the text, or the free slot where it would go.
    Slot& find(std::string_view text) {
        const std::size_t hash = std::hash<std::string_view>{}(text);
        hash_part_ = static_cast<std::uint32_t>(hash >> 32);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.data == nullptr ||
                (slot.hash == hash_part_ && std::string_view(slot.data, slot.size) == text)) {
                return slot;
            }
        }
    }

    std::vector<Slot> slots_;  // a power of two, never more than two thirds used
    std::uint32_t hash_part_ = 0;
};

using TextMarks = TextTable<bool>;

// The names (marked) under which replaying the log as append_lines does (a line whose id was met
// before is skipped) leaves an entry. The marks are views into the log's lines.
[[nodiscard]] TextMarks replayed_names(const std::vector<tamrel_data::LogLine>& log);

}  // namespace tamrelsafe
