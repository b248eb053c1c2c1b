#pragma once
// The database writer's text of the vault's last save, which the next save makes its edits in
// instead of writing the whole text; not part of the vault's interface.
//
// Right after an unlock it is the file's own text, which the lines read from it keep views into:
// that text is never changed. The first save then writes the head and the entries anew in a buffer
// of their own and the lines appended in another, around the log's lines, which stay where they
// were read; the saves after it make their edits in those two buffers. A text written whole is
// the vault's own and takes the edits where it lies. So at most two texts of the database are
// alive: the one the lines were read from and the one written since. Everything the vault writes
// is wiped when it goes; the text read is wiped when its last holder lets it go.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "database.hpp"
#include "repeated_edits.hpp"

namespace tamrelsafe {

class SavedText {
public:
    SavedText() = default;
    SavedText(const SavedText&) = delete;
    SavedText& operator=(const SavedText&) = delete;
    ~SavedText() { wipe(); }

    // The text that the database in memory was read from and writes exactly.
    void keep(std::shared_ptr<const tamrel_data::SharedText> text);
    // The whole text of the database written anew, with room for the saves after it (a text of
    // about expected_bytes).
    void write(const tamrel_data::Database& database, std::size_t expected_bytes);
    // The edits that appended the lines and set the edit time made again in the text. False when
    // the text does not take them; it is then of no use until written again.
    [[nodiscard]] bool repeat_edits(std::span<const tamrel_data::LogLine> lines, TimePoint edited);

    // The text, in pieces to be read in order.
    [[nodiscard]] std::array<std::string_view, 3> pieces() const;
    [[nodiscard]] std::size_t size() const;
    void wipe() noexcept;

private:
    // The text the lines were read from: the whole text until the first save, then the lines
    // from log_begin to log_end of the text around them.
    std::shared_ptr<const tamrel_data::SharedText> read_;
    bool around_read_ = false;
    // The whole text when nothing read is kept, else (around_read_) the front and the back.
    tamrel_data::TextAroundLog written_;
};

}  // namespace tamrelsafe
