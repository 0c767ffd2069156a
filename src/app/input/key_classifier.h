#pragma once

// Classifies key presses that reach the exam screen. Only the outcome leaves
// here (allowed, ignored, disallowed, a capture or print attempt); the key
// itself is never recorded. Keys and modifiers are Qt's as Qt reports them
// on each system (on macOS Command arrives as the Control flag).

#include <QtCore/qnamespace.h>

#include <string_view>

namespace ovira::input {

inline constexpr std::string_view KEY_ALLOW = "allow";
inline constexpr std::string_view KEY_IGNORE = "ignore";
inline constexpr std::string_view KEY_LOCKOUT = "lockout";

std::string_view classify_exam_key(int key, Qt::KeyboardModifiers modifiers,
                                   bool numerical_field = false);
bool is_allowed_exam_key(int key, Qt::KeyboardModifiers modifiers);
bool is_letter_key(int key);
bool is_screenshot_combo(int key, Qt::KeyboardModifiers modifiers);
bool is_print_combo(int key, Qt::KeyboardModifiers modifiers);

}  // namespace ovira::input
