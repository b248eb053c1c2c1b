// The wiping allocator and wipe_imgui_text_buffers: typed secrets must not stay in Dear
// ImGui's memory once a field is cleared and the buffers are wiped.

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "headless_ui.hpp"
#include "secret_string.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"

namespace tamrelsafe {
namespace {

TEST(WipingAllocator, ZeroesExactlyTheRequestedBytesWhenABlockIsReleased) {
#ifdef TAMREL_SANITIZE
    GTEST_SKIP() << "the sanitizer's allocator never hands a released block back at once";
#endif
    constexpr std::size_t kRequested = 40;
    auto* block = static_cast<unsigned char*>(imgui_wiping_alloc(kRequested, nullptr));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xa5, kRequested);
    imgui_wiping_free(block, nullptr);
    // The C allocator hands the same block straight back; its bookkeeping lives in the
    // 16-byte header, in front of the bytes that were wiped.
    auto* again = static_cast<unsigned char*>(imgui_wiping_alloc(kRequested, nullptr));
    if (again != block) {
        imgui_wiping_free(again, nullptr);
        GTEST_SKIP() << "the C allocator did not reuse the block";
    }
    EXPECT_TRUE(std::all_of(again, again + kRequested, [](unsigned char byte) { return byte == 0; }));
    imgui_wiping_free(again, nullptr);
}

TEST(WipingAllocator, RefusesSizesThatOverflowAndIgnoresNull) {
    EXPECT_EQ(imgui_wiping_alloc(SIZE_MAX - 4, nullptr), nullptr);
    imgui_wiping_free(nullptr, nullptr);
}

// Every block ImGui holds, so that a test can search all of its memory.
std::map<void*, std::size_t> live_blocks;

void* tracking_alloc(std::size_t size, void* user_data) {
    void* block = imgui_wiping_alloc(size, user_data);
    if (block != nullptr) {
        live_blocks[block] = size;
    }
    return block;
}

void tracking_free(void* block, void* user_data) {
    live_blocks.erase(block);
    imgui_wiping_free(block, user_data);
}

// The secrets below avoid words: the font data that ImGui copies holds English text.
// Four-character pieces of the text, forwards and backwards (undo records keep deleted text
// in the order it was deleted), as UTF-8 bytes and as ImGui's 16-bit characters.
std::vector<std::string> fragments_of(std::string_view text) {
    constexpr std::size_t kFragment = 4;
    std::vector<std::string> fragments;
    const std::string reversed(text.rbegin(), text.rend());
    for (const std::string& form : {std::string(text), reversed}) {
        for (std::size_t start = 0; start + kFragment <= form.size(); ++start) {
            const std::string piece = form.substr(start, kFragment);
            fragments.push_back(piece);
            std::string wide;
            for (const char character : piece) {
                const ImWchar wide_character = static_cast<unsigned char>(character);
                wide.append(reinterpret_cast<const char*>(&wide_character), sizeof wide_character);
            }
            fragments.push_back(wide);
        }
    }
    return fragments;
}

bool imgui_memory_holds(std::string_view text) {
    const std::vector<std::string> fragments = fragments_of(text);
    for (const auto& [block, size] : live_blocks) {
        const std::string_view bytes(static_cast<const char*>(block), size);
        for (const std::string& fragment : fragments) {
            if (bytes.find(fragment) != std::string_view::npos) {
                return true;
            }
        }
    }
    return false;
}

class TextWipe : public ::testing::Test {
protected:
    static constexpr std::string_view kTyped = "Kq7#vZ!p2mW9xR-j4T%b";

    static bool install_tracking_allocator() {
        ImGui::SetAllocatorFunctions(tracking_alloc, tracking_free, nullptr);
        return true;
    }

    // Focuses the field: the request takes one frame, the activation the next.
    void focus() {
        focus_field_ = true;
        ui_.frame([this] { draw_field(); });
        ui_.frame([this] { draw_field(); });
    }

    void draw_field() {
        if (focus_field_) {
            ImGui::SetKeyboardFocusHere();
            focus_field_ = false;
        }
        ui_secret_input("##passphrase", secret_, 200, kPassphraseFieldFlags, "Passphrase");
    }

    // Types the text a few characters per frame, as a user would.
    void type_slowly(std::string_view text) {
        for (std::size_t start = 0; start < text.size(); start += 3) {
            test::HeadlessUi::type(text.substr(start, 3));
            ui_.frame([this] { draw_field(); });
        }
    }

    bool tracking_ = install_tracking_allocator();  // before the context below exists
    test::HeadlessUi ui_{1.0f, ImVec2(320, 240), test::Allocator::installed_by_test};
    SecretString secret_;
    bool focus_field_ = false;
};

TEST_F(TextWipe, ClearedPassphraseLeavesNoTraceInImGuiAfterTheWipe) {
    focus();
    type_slowly(kTyped);
    ASSERT_EQ(secret_.view(), kTyped);
    ASSERT_TRUE(imgui_memory_holds(kTyped)) << "the search must see ImGui's copies of the text";

    for (std::size_t count = 0; count < kTyped.size(); ++count) {
        ui_.press(test::kKeyBackspace, [this] { draw_field(); });
    }
    ASSERT_TRUE(secret_.empty());
    EXPECT_TRUE(imgui_memory_holds(kTyped)) << "the undo record still holds the deleted text";

    wipe_imgui_text_buffers();
    EXPECT_FALSE(imgui_memory_holds(kTyped));
    const ImGuiContext& context = *ImGui::GetCurrentContext();
    EXPECT_EQ(context.ActiveId, 0U);
    EXPECT_EQ(context.InputTextState.ID, 0U);
    EXPECT_TRUE(context.InputTextState.TextW.empty());
    EXPECT_TRUE(context.IO.InputQueueCharacters.empty());
    EXPECT_TRUE(
        std::all_of(std::begin(context.TempBuffer), std::end(context.TempBuffer), [](char byte) { return byte == 0; }));

    // Nothing is focused now: typing goes nowhere until the field is clicked.
    type_slowly("abc");
    EXPECT_TRUE(secret_.empty());
    EXPECT_FALSE(imgui_memory_holds(kTyped));
}

TEST_F(TextWipe, WipeWhileTypingRemovesQueuedAndEditedText) {
    focus();
    type_slowly(kTyped.substr(0, 12));
    // Characters still waiting in the queue for the next frame.
    test::HeadlessUi::type(kTyped.substr(12));
    secret_.clear();
    wipe_imgui_text_buffers();
    EXPECT_FALSE(imgui_memory_holds(kTyped.substr(0, 12)));
    EXPECT_FALSE(imgui_memory_holds(kTyped.substr(12)));
    ui_.frame([this] { draw_field(); });
    EXPECT_TRUE(secret_.empty());
}

TEST_F(TextWipe, ScreenWipesInTheFrameItSendsThePassphrase) {
    focus();
    type_slowly(kTyped);
    int sent = 0;
    const auto draw_and_send = [this, &sent] {
        if (ui_secret_input("##passphrase", secret_, 200, kPassphraseFieldFlags, "Passphrase")) {
            ++sent;  // the screen hands the text to its task here, then:
            secret_.clear();
            wipe_imgui_text_buffers();
        }
    };
    ui_.press(test::kKeyEnter, draw_and_send);
    ui_.frame(draw_and_send);
    EXPECT_EQ(sent, 1);
    EXPECT_TRUE(secret_.empty());
    EXPECT_FALSE(imgui_memory_holds(kTyped));
    EXPECT_EQ(ImGui::GetActiveID(), 0U);
}

TEST_F(TextWipe, LongTextGrowsTheGuardedBufferInsteadOfAnImGuiCopy) {
    const std::string long_text(150, 'Q');
    focus();
    type_slowly(long_text);
    EXPECT_EQ(secret_.view(), long_text);
    EXPECT_GE(secret_.capacity(), 256U);
    // ImGui's working copies are its editing state only; once wiped nothing of the text is left.
    secret_.clear();
    wipe_imgui_text_buffers();
    EXPECT_FALSE(imgui_memory_holds(long_text));
}

}  // namespace
}  // namespace tamrelsafe
