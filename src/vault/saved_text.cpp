#include "vault/saved_text.hpp"

#include "wiped_string.hpp"
#include "vault/file_reading.hpp"

namespace tamrelsafe {

void SavedText::keep(std::shared_ptr<const tamrel_data::SharedText> text) {
    wipe();
    read_ = std::move(text);
}

void SavedText::write(const tamrel_data::Database& database, std::size_t expected_bytes) {
    wipe();
    read_.reset();
    // Room to spare, so that the saves after this one find the buffer large enough: a fresh buffer
    // of a whole database costs a page fault per page.
    std::string& text = written_.front;
    if (const std::size_t wanted = saved_text_room(expected_bytes); text.capacity() < wanted) {
        text = std::string();
        reserve_with_huge_pages(text, wanted);
    }
    database.to_json_text(text, 0, 0);  // a text longer than expected moves a wiped buffer
}

bool SavedText::repeat_edits(std::span<const tamrel_data::LogLine> lines, TimePoint edited) {
    if (read_ && !around_read_) {
        const std::string_view text = read_->text();
        around_read_ = tamrel_data::repeat_edits_around_log(text, lines, edited, written_, &saved_text_room);
        return around_read_;
    }
    if (!read_) return tamrel_data::repeat_edits_in_place(written_.front, lines, edited);
    return tamrel_data::repeat_edits_in_front(written_.front, lines, edited) &&
           tamrel_data::append_lines_before_name(written_.back, written_.log_end > written_.log_begin, lines);
}

std::array<std::string_view, 3> SavedText::pieces() const {
    if (read_ && !around_read_) return {read_->text(), {}, {}};
    if (!read_) return {written_.front, {}, {}};
    return {written_.front, read_->text().substr(written_.log_begin, written_.log_end - written_.log_begin),
            written_.back};
}

std::size_t SavedText::size() const {
    std::size_t size = 0;
    for (const std::string_view piece : pieces()) size += piece.size();
    return size;
}

void SavedText::wipe() noexcept {
    tamrelsafe::wipe(written_.front);
    tamrelsafe::wipe(written_.back);
    written_.log_begin = 0;
    written_.log_end = 0;
    around_read_ = false;
    read_.reset();
}

}  // namespace tamrelsafe
