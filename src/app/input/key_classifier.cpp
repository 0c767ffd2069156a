#include "app/input/key_classifier.h"

#include <algorithm>
#include <array>

#include "app/core/lists.h"
#include "app/platform_support/os_hints.h"

namespace ovira::input {

namespace {

constexpr std::array<int, 16> NUMERIC_KEYS = {
    Qt::Key_0,     Qt::Key_1,    Qt::Key_2,         Qt::Key_3,     Qt::Key_4,      Qt::Key_5,
    Qt::Key_6,     Qt::Key_7,    Qt::Key_8,         Qt::Key_9,     Qt::Key_Period, Qt::Key_Comma,
    Qt::Key_Minus, Qt::Key_Plus, Qt::Key_Backspace, Qt::Key_Delete};
constexpr std::array<int, 2> CONFIRM_KEYS = {Qt::Key_Return, Qt::Key_Enter};
constexpr std::array<int, 8> MODIFIER_ONLY_KEYS = {
    Qt::Key_Shift, Qt::Key_Control,  Qt::Key_Alt,     Qt::Key_Meta,
    Qt::Key_AltGr, Qt::Key_CapsLock, Qt::Key_NumLock, Qt::Key_ScrollLock};
constexpr std::array<int, 8> NUMERICAL_FIELD_EDIT_KEYS = {
    Qt::Key_Left,      Qt::Key_Right,  Qt::Key_Home,   Qt::Key_End,
    Qt::Key_Backspace, Qt::Key_Delete, Qt::Key_Return, Qt::Key_Enter};
constexpr std::array<int, 10> NAVIGATION_KEYS = {
    Qt::Key_Left,     Qt::Key_Right, Qt::Key_Up,  Qt::Key_Down, Qt::Key_PageUp,
    Qt::Key_PageDown, Qt::Key_Home,  Qt::Key_End, Qt::Key_Tab,  Qt::Key_Backtab};
constexpr std::array<int, 2> HARMLESS_KEYS = {Qt::Key_Space, Qt::Key_Escape};
constexpr std::array<int, 7> MEDIA_KEYS = {
    Qt::Key_VolumeUp,  Qt::Key_VolumeDown, Qt::Key_VolumeMute,   Qt::Key_MediaPlay,
    Qt::Key_MediaStop, Qt::Key_MediaNext,  Qt::Key_MediaPrevious};

// Keypad and group-switch flags say where a key came from, not a chord.
Qt::KeyboardModifiers without_noise(Qt::KeyboardModifiers modifiers) {
  return modifiers & ~(Qt::KeypadModifier | Qt::GroupSwitchModifier);
}

// Physical digit keys, indexed by digit (0 to 9).
// PC set-1 scan codes (Windows), digit row and keypad; the extended bit
// (0x100) marks the separate navigation block, not the keypad.
constexpr std::array<std::uint32_t, 10> WIN_ROW_SCAN = {0x0B, 0x02, 0x03, 0x04, 0x05,
                                                        0x06, 0x07, 0x08, 0x09, 0x0A};
constexpr std::array<std::uint32_t, 10> WIN_PAD_SCAN = {0x52, 0x4F, 0x50, 0x51, 0x4B,
                                                        0x4C, 0x4D, 0x47, 0x48, 0x49};
// Windows virtual keys: VK_0..VK_9 (the digit row keeps them on every layout)
// and VK_NUMPAD0..VK_NUMPAD9.
constexpr std::uint32_t WIN_VK_0 = 0x30, WIN_VK_NUMPAD0 = 0x60;
// macOS virtual key codes (kVK_ANSI_0..9 and kVK_ANSI_Keypad0..9): positions.
constexpr std::array<std::uint32_t, 10> MAC_ROW = {0x1D, 0x12, 0x13, 0x14, 0x15,
                                                   0x17, 0x16, 0x1A, 0x1C, 0x19};
constexpr std::array<std::uint32_t, 10> MAC_PAD = {0x52, 0x53, 0x54, 0x55, 0x56,
                                                   0x57, 0x58, 0x59, 0x5B, 0x5C};
// XKB key codes (Linux evdev codes + 8), as X11 and Wayland report them.
constexpr std::array<std::uint32_t, 10> XKB_ROW = {19, 10, 11, 12, 13, 14, 15, 16, 17, 18};
constexpr std::array<std::uint32_t, 10> XKB_PAD = {90, 87, 88, 89, 83, 84, 85, 79, 80, 81};

int index_in(const std::array<std::uint32_t, 10>& table, std::uint32_t code) {
  for (int d = 0; d < 10; ++d) {
    if (table[static_cast<std::size_t>(d)] == code) return d;
  }
  return -1;
}

int either(const std::array<std::uint32_t, 10>& row, const std::array<std::uint32_t, 10>& pad,
           std::uint32_t code) {
  const int d = index_in(row, code);
  return d >= 0 ? d : index_in(pad, code);
}

}  // namespace

int physical_digit(const NativeKey& native, std::string_view os) {
  if (os == platform_support::WINDOWS) {
    if (native.scan_code != 0) return either(WIN_ROW_SCAN, WIN_PAD_SCAN, native.scan_code);
    const std::uint32_t vk = native.virtual_key;
    if (vk >= WIN_VK_0 && vk <= WIN_VK_0 + 9) return static_cast<int>(vk - WIN_VK_0);
    if (vk >= WIN_VK_NUMPAD0 && vk <= WIN_VK_NUMPAD0 + 9)
      return static_cast<int>(vk - WIN_VK_NUMPAD0);
    return -1;
  }
  if (os == platform_support::MACOS) {
    // Key code 0 is the A key there, so a zero means "unknown" only together
    // with a zero scan code.
    if (native.virtual_key == 0 && native.scan_code == 0) return -1;
    return either(MAC_ROW, MAC_PAD, native.virtual_key);
  }
  if (native.scan_code == 0) return -1;
  return either(XKB_ROW, XKB_PAD, native.scan_code);
}

int physical_digit(const NativeKey& native) {
  return physical_digit(native, platform_support::system_os());
}

bool is_letter_key(int key) {
  return key >= Qt::Key_A && key <= Qt::Key_Z;
}

std::string_view classify_exam_key(int key, Qt::KeyboardModifiers modifiers, bool numerical_field,
                                   const NativeKey& native) {
  if (key <= 0 || key == Qt::Key_unknown) return KEY_IGNORE;
  if (core::contains(MODIFIER_ONLY_KEYS, key)) return KEY_IGNORE;
  const auto mods = without_noise(modifiers);
  if (mods & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier)) return KEY_LOCKOUT;
  if (core::contains(HARMLESS_KEYS, key)) return KEY_IGNORE;
  if (is_letter_key(key)) return KEY_LOCKOUT;
  if (numerical_field && core::contains(NUMERICAL_FIELD_EDIT_KEYS, key)) return KEY_ALLOW;
  if (core::contains(NUMERIC_KEYS, key)) return KEY_ALLOW;
  if (numerical_field && core::contains(CONFIRM_KEYS, key)) return KEY_ALLOW;
  if (core::contains(NAVIGATION_KEYS, key)) return KEY_IGNORE;
  if (core::contains(CONFIRM_KEYS, key)) return KEY_IGNORE;
  if (key >= Qt::Key_F1 || core::contains(MEDIA_KEYS, key)) return KEY_IGNORE;
  // A symbol or special key that a physical digit key produced (a French
  // digit row without Shift, the keypad with NumLock off: Insert, Clear) is
  // the digit the student meant, not a disallowed key.
  if (physical_digit(native) >= 0) return KEY_ALLOW;
  return KEY_LOCKOUT;
}

bool is_allowed_exam_key(int key, Qt::KeyboardModifiers modifiers) {
  return classify_exam_key(key, modifiers, false) == KEY_ALLOW;
}

bool is_screenshot_combo(int key, Qt::KeyboardModifiers modifiers) {
  if (key == Qt::Key_Print || key == Qt::Key_SysReq || key == Qt::Key_Camera) return true;
  const bool shift = modifiers & Qt::ShiftModifier;
  const bool meta = modifiers & Qt::MetaModifier;
  const bool control = modifiers & Qt::ControlModifier;
  const bool alt = modifiers & Qt::AltModifier;
  if (shift && meta && (key == Qt::Key_3 || key == Qt::Key_4 || key == Qt::Key_5)) return true;
  if (shift && meta && key == Qt::Key_S) return true;
  if ((control || meta) && !shift && !alt && key == Qt::Key_P) return true;
  return false;
}

bool is_print_combo(int key, Qt::KeyboardModifiers modifiers) {
  const bool held = modifiers & (Qt::ControlModifier | Qt::MetaModifier);
  return held && !(modifiers & Qt::ShiftModifier) && key == Qt::Key_P;
}

}  // namespace ovira::input
