#pragma once

// Classifies key presses that reach the exam screen. Only the outcome leaves
// here (allowed, ignored, disallowed, a capture or print attempt); the key
// itself is never recorded. Keys and modifiers are Qt's as Qt reports them
// on each system (on macOS Command arrives as the Control flag).

#include <QtCore/qnamespace.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ovira::input {

inline constexpr std::string_view KEY_ALLOW = "allow";
inline constexpr std::string_view KEY_IGNORE = "ignore";
inline constexpr std::string_view KEY_LOCKOUT = "lockout";

// Where a key sits on the keyboard, as the system reports it with the key
// press (Qt's QKeyEvent::nativeVirtualKey() and nativeScanCode()); zeros when
// unknown. The key code alone follows the layout: on a French keyboard the
// digit row types symbols without Shift, and the keypad with NumLock off
// sends Insert, End, Clear and the like.
struct NativeKey {
  std::uint32_t virtual_key = 0;
  std::uint32_t scan_code = 0;
};

// The digit (0 to 9) of the physical digit key behind `native`, in the digit
// row or on the numeric keypad, whatever the layout and NumLock; -1 for any
// other key or when unknown. `os` is a system name of platform_support
// (Windows: scan codes, else virtual keys; macOS: virtual key codes; other:
// XKB key codes, as X11 and Wayland report them).
int physical_digit(const NativeKey& native, std::string_view os);
// The same for the system this build runs on.
int physical_digit(const NativeKey& native);

// `native` lets a press of a physical digit key count as the digit it is, so
// that no keyboard layout earns a strike for typing numbers. Letters and
// chords (Control, Meta or Alt held) are judged as before.
std::string_view classify_exam_key(int key, Qt::KeyboardModifiers modifiers,
                                   bool numerical_field = false, const NativeKey& native = {});
bool is_allowed_exam_key(int key, Qt::KeyboardModifiers modifiers);
bool is_letter_key(int key);
bool is_screenshot_combo(int key, Qt::KeyboardModifiers modifiers);
bool is_print_combo(int key, Qt::KeyboardModifiers modifiers);

}  // namespace ovira::input
