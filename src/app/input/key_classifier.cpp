#include "app/input/key_classifier.h"

#include <algorithm>
#include <array>

#include "app/core/lists.h"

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

}  // namespace

bool is_letter_key(int key) {
  return key >= Qt::Key_A && key <= Qt::Key_Z;
}

std::string_view classify_exam_key(int key, Qt::KeyboardModifiers modifiers, bool numerical_field) {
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
