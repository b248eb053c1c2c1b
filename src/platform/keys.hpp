// The key indices that the window writes into ImGuiIO::KeysDown. The user interface reads
// keys by these indices (ImGui::IsKeyPressed(letter_key_index('L'), false)); the library's own
// named keys are mapped onto them through ImGuiIO::KeyMap. Letters and digits sit at their
// ASCII codes. Keys outside this list (keypad digits, punctuation, F13 and up) only ever
// arrive as text.
#pragma once

namespace tamrelsafe {

enum class Key : int {
    backspace = 8,
    tab = 9,
    enter = 13,
    keypad_enter = 14,
    left_shift = 16,
    right_shift = 17,
    left_ctrl = 18,
    right_ctrl = 19,
    left_alt = 20,
    right_alt = 21,
    escape = 27,
    space = 32,
    page_up = 33,
    page_down = 34,
    end = 35,
    home = 36,
    left_arrow = 37,
    up_arrow = 38,
    right_arrow = 39,
    down_arrow = 40,
    insert = 45,
    delete_key = 46,
    left_super = 91,
    right_super = 92,
};

inline constexpr int kFunctionKeyCount = 12;
inline constexpr int kFirstFunctionKeyIndex = 112;

[[nodiscard]] constexpr int key_index(Key key) { return static_cast<int>(key); }

// 'A' to 'Z'.
[[nodiscard]] constexpr int letter_key_index(char upper_case_letter) { return upper_case_letter; }

// 0 to 9.
[[nodiscard]] constexpr int digit_key_index(int digit) { return '0' + digit; }

// 1 to kFunctionKeyCount.
[[nodiscard]] constexpr int function_key_index(int number) { return kFirstFunctionKeyIndex + number - 1; }

}  // namespace tamrelsafe
