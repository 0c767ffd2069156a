/*
 * Checks how key presses are sorted into allowed, ignored and lockout, and how print, screenshot,
 * clipboard and stray-key actions are recognised or reported. The key tests are tables: a loop
 * feeds each row to the functions under test and prints the row's label on failure, so a new case
 * needs only a new row. Native key codes are tested first on their own, as a mapping to a digit,
 * and then as an extra argument that can change the classification. The monitor tests follow an
 * action from the notify call to the observation returned and to the batch given to the callback.
 * The tests share no mutable state and can run in any order.
 */
#include "app/input/key_classifier.h"

#include <gtest/gtest.h>

#include "app/input/monitors.h"
#include "app/platform_support/os_hints.h"

namespace ovira::input {
namespace {

constexpr Qt::KeyboardModifiers NONE = Qt::NoModifier;

// Holds two expected answers because each key is classified twice, once outside and once inside a
// numerical answer field. Left, for example, is ignored outside but allowed in the field, where it
// moves the cursor.
struct KeyCase {
  int key;
  Qt::KeyboardModifiers modifiers;
  std::string_view outside;   // anywhere else
  std::string_view in_field;  // in a numerical answer field
  const char* what;
};

TEST(KeyClassifier, ExamKeys) {
  // These rows give no native code, so only the Qt key and modifiers decide. Control, Alt or Meta
  // turns even a permitted key into a lockout: 1 is allowed, Control+1 is not. A modifier pressed
  // alone is ignored although its own flag is set, otherwise the first half of any chord would
  // already count. Unknown keys and code 0 are ignored too.
  const KeyCase cases[] = {
      {Qt::Key_0, NONE, KEY_ALLOW, KEY_ALLOW, "0"},
      {Qt::Key_9, NONE, KEY_ALLOW, KEY_ALLOW, "9"},
      {Qt::Key_7, Qt::KeypadModifier, KEY_ALLOW, KEY_ALLOW, "keypad 7"},
      {Qt::Key_Period, NONE, KEY_ALLOW, KEY_ALLOW, "."},
      {Qt::Key_Comma, NONE, KEY_ALLOW, KEY_ALLOW, ","},
      {Qt::Key_Minus, NONE, KEY_ALLOW, KEY_ALLOW, "-"},
      {Qt::Key_Plus, Qt::KeypadModifier, KEY_ALLOW, KEY_ALLOW, "keypad +"},
      {Qt::Key_Backspace, NONE, KEY_ALLOW, KEY_ALLOW, "Backspace"},
      {Qt::Key_Delete, NONE, KEY_ALLOW, KEY_ALLOW, "Delete"},
      {Qt::Key_A, NONE, KEY_LOCKOUT, KEY_LOCKOUT, "a"},
      {Qt::Key_Z, Qt::ShiftModifier, KEY_LOCKOUT, KEY_LOCKOUT, "Z"},
      {Qt::Key_Slash, NONE, KEY_LOCKOUT, KEY_LOCKOUT, "/"},
      {Qt::Key_Asterisk, NONE, KEY_LOCKOUT, KEY_LOCKOUT, "*"},
      {Qt::Key_Equal, NONE, KEY_LOCKOUT, KEY_LOCKOUT, "="},
      {Qt::Key_Exclam, Qt::ShiftModifier, KEY_LOCKOUT, KEY_LOCKOUT, "shift+1 gives !"},
      {Qt::Key_Insert, NONE, KEY_LOCKOUT, KEY_LOCKOUT, "Insert"},
      {Qt::Key_Pause, NONE, KEY_LOCKOUT, KEY_LOCKOUT, "Pause"},
      {0x00E9, NONE, KEY_LOCKOUT, KEY_LOCKOUT, "accented e"},
      {Qt::Key_1, Qt::ControlModifier, KEY_LOCKOUT, KEY_LOCKOUT, "Control+1"},
      {Qt::Key_1, Qt::MetaModifier, KEY_LOCKOUT, KEY_LOCKOUT, "Meta+1"},
      {Qt::Key_Left, Qt::AltModifier, KEY_LOCKOUT, KEY_LOCKOUT, "Alt+Left"},
      {Qt::Key_Alt, Qt::AltModifier, KEY_IGNORE, KEY_IGNORE, "Alt alone"},
      {Qt::Key_Shift, Qt::ShiftModifier, KEY_IGNORE, KEY_IGNORE, "Shift alone"},
      {Qt::Key_Control, Qt::ControlModifier, KEY_IGNORE, KEY_IGNORE, "Control alone"},
      {Qt::Key_Left, NONE, KEY_IGNORE, KEY_ALLOW, "Left"},
      {Qt::Key_Right, NONE, KEY_IGNORE, KEY_ALLOW, "Right"},
      {Qt::Key_Home, NONE, KEY_IGNORE, KEY_ALLOW, "Home"},
      {Qt::Key_Enter, Qt::KeypadModifier, KEY_IGNORE, KEY_ALLOW, "Enter"},
      {Qt::Key_Return, NONE, KEY_IGNORE, KEY_ALLOW, "Return"},
      {Qt::Key_Up, NONE, KEY_IGNORE, KEY_IGNORE, "Up"},
      {Qt::Key_Tab, NONE, KEY_IGNORE, KEY_IGNORE, "Tab"},
      {Qt::Key_PageDown, NONE, KEY_IGNORE, KEY_IGNORE, "Page Down"},
      {Qt::Key_Space, NONE, KEY_IGNORE, KEY_IGNORE, "Space"},
      {Qt::Key_Escape, NONE, KEY_IGNORE, KEY_IGNORE, "Escape"},
      {Qt::Key_F5, NONE, KEY_IGNORE, KEY_IGNORE, "F5"},
      {Qt::Key_VolumeUp, NONE, KEY_IGNORE, KEY_IGNORE, "Volume Up"},
      {Qt::Key_unknown, NONE, KEY_IGNORE, KEY_IGNORE, "unknown"},
      {0, NONE, KEY_IGNORE, KEY_IGNORE, "code 0"},
      {Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier, KEY_LOCKOUT, KEY_LOCKOUT,
       "Control+Shift+P"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_exam_key(c.key, c.modifiers), c.outside) << c.what;
    EXPECT_EQ(classify_exam_key(c.key, c.modifiers, true), c.in_field) << c.what;
    // The short form answers for the outside case only, so it is false for Left and Enter although
    // a field accepts them.
    EXPECT_EQ(is_allowed_exam_key(c.key, c.modifiers), c.outside == KEY_ALLOW) << c.what;
  }
  EXPECT_TRUE(is_letter_key(Qt::Key_A));
  EXPECT_TRUE(is_letter_key(Qt::Key_Z));
  EXPECT_FALSE(is_letter_key(Qt::Key_0));
  EXPECT_FALSE(is_letter_key('a'));  // Qt reports letters by their upper-case code
}

TEST(PhysicalDigit, DigitRowAndKeypadOnEachSystem) {
  // The native pair is the virtual key (or key symbol) followed by the scan code, and -1 means no
  // digit. On Windows the scan code separates twins: Insert with 0x52 is keypad 0, with 0x152 it
  // is the navigation key, and without a scan code it is refused as ambiguous. The macOS rows use
  // the first number alone. In the "other" rows the XKB code decides: the same symbol 0xff63 gives
  // 0 at code 90 and -1 at 118.
  struct Case {
    const char* os;
    NativeKey native;
    int digit;
    const char* what;
  } cases[] = {
      {"windows", {0x31, 0x02}, 1, "row 1"},
      {"windows", {0x30, 0x0B}, 0, "row 0"},
      {"windows", {0x2D, 0x52}, 0, "keypad 0 with NumLock off (Insert)"},
      {"windows", {0x0C, 0x4C}, 5, "keypad 5 with NumLock off (Clear)"},
      {"windows", {0x69, 0x49}, 9, "keypad 9"},
      {"windows", {0x2D, 0x152}, -1, "the Insert key of the navigation block"},
      {"windows", {0x35, 0}, 5, "virtual key only"},
      {"windows", {0x64, 0}, 4, "keypad virtual key only"},
      {"windows", {0x2D, 0}, -1, "Insert without a scan code"},
      {"windows", {0x41, 0x1E}, -1, "A"},
      {"macos", {0x12, 0}, 1, "row 1"},
      {"macos", {0x1D, 0}, 0, "row 0"},
      {"macos", {0x52, 0}, 0, "keypad 0"},
      {"macos", {0x57, 0}, 5, "keypad 5"},
      {"macos", {0x47, 0}, -1, "keypad Clear"},
      {"macos", {0x00, 0}, -1, "unknown (0 is also A)"},
      {"other", {0x26, 10}, 1, "row 1 (XKB 10)"},
      {"other", {0x30, 19}, 0, "row 0 (XKB 19)"},
      {"other", {0xff63, 90}, 0, "keypad 0 with NumLock off"},
      {"other", {0xff0b, 84}, 5, "keypad 5 with NumLock off"},
      {"other", {0xff63, 118}, -1, "the Insert key"},
      {"other", {0x61, 38}, -1, "A"},
      {"other", {0, 0}, -1, "unknown"},
  };
  for (const auto& c : cases) {
    // The system name is an argument here, so the tables of all three systems are checked on
    // whichever one runs the test.
    EXPECT_EQ(physical_digit(c.native, c.os), c.digit) << c.os << ": " << c.what;
  }
}

// Digits typed on any layout never earn a strike; letters, symbols of other
// keys and chords still do. Native codes are this system's (XKB key codes).
TEST(KeyClassifier, PhysicalDigitKeysCountAsDigits) {
  // classify_exam_key takes no system name, so these rows can only hold where the running system
  // reports XKB codes.
  if (platform_support::system_os() != platform_support::OTHER)
    GTEST_SKIP() << "native codes below are XKB key codes";
  const Qt::KeyboardModifiers SHIFT = Qt::ShiftModifier, PAD = Qt::KeypadModifier;
  // The physical key rescues a symbol, but not everything. & is allowed at code 10 and a lockout
  // with code 0. A letter stays a lockout even at code 10, and so does a digit key held with
  // Control. Keypad Left at code 83 keeps its meaning as an arrow: ignored outside, allowed in a
  // field.
  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    std::uint32_t scan;
    std::string_view outside, in_field;
    const char* what;
  } cases[] = {
      {Qt::Key_Ampersand, NONE, 10, KEY_ALLOW, KEY_ALLOW, "French row 1 without Shift: &"},
      {Qt::Key_Eacute, NONE, 11, KEY_ALLOW, KEY_ALLOW, "French row 2: e acute"},
      {Qt::Key_QuoteDbl, NONE, 12, KEY_ALLOW, KEY_ALLOW, "French row 3: quote"},
      {Qt::Key_ParenLeft, NONE, 14, KEY_ALLOW, KEY_ALLOW, "French row 5: ("},
      {Qt::Key_Underscore, NONE, 17, KEY_ALLOW, KEY_ALLOW, "French row 8: _"},
      {Qt::Key_Ccedilla, NONE, 18, KEY_ALLOW, KEY_ALLOW, "French row 9: c cedilla"},
      {Qt::Key_Agrave, NONE, 19, KEY_ALLOW, KEY_ALLOW, "French row 0: a grave"},
      {Qt::Key_1, SHIFT, 10, KEY_ALLOW, KEY_ALLOW, "French row 1 with Shift: 1"},
      {Qt::Key_Exclam, SHIFT, 10, KEY_ALLOW, KEY_ALLOW, "US row 1 with Shift: !"},
      {Qt::Key_Insert, PAD, 90, KEY_ALLOW, KEY_ALLOW, "keypad 0, NumLock off: Insert"},
      {Qt::Key_Clear, PAD, 84, KEY_ALLOW, KEY_ALLOW, "keypad 5, NumLock off: Clear"},
      {Qt::Key_Left, PAD, 83, KEY_IGNORE, KEY_ALLOW, "keypad 4, NumLock off: Left as before"},
      {Qt::Key_Insert, NONE, 118, KEY_LOCKOUT, KEY_LOCKOUT, "the Insert key"},
      {Qt::Key_Ampersand, NONE, 0, KEY_LOCKOUT, KEY_LOCKOUT, "& with no native code"},
      {Qt::Key_ParenRight, NONE, 20, KEY_LOCKOUT, KEY_LOCKOUT, "French ) right of the row"},
      {Qt::Key_Slash, NONE, 61, KEY_LOCKOUT, KEY_LOCKOUT, "/"},
      {Qt::Key_A, NONE, 24, KEY_LOCKOUT, KEY_LOCKOUT, "French A"},
      {Qt::Key_Q, NONE, 10, KEY_LOCKOUT, KEY_LOCKOUT, "a letter stays a letter"},
      {Qt::Key_Ampersand, Qt::ControlModifier, 10, KEY_LOCKOUT, KEY_LOCKOUT, "Control+row 1"},
      {Qt::Key_AsciiTilde, Qt::ControlModifier | Qt::AltModifier, 11, KEY_LOCKOUT, KEY_LOCKOUT,
       "AltGr+row 2 (Control+Alt)"},
  };
  for (const auto& c : cases) {
    // The virtual key is left at 0, so the scan code alone has to identify the digit.
    const NativeKey native{0, c.scan};
    EXPECT_EQ(classify_exam_key(c.key, c.modifiers, false, native), c.outside) << c.what;
    EXPECT_EQ(classify_exam_key(c.key, c.modifiers, true, native), c.in_field) << c.what;
  }
}

TEST(KeyClassifier, ScreenshotAndPrintShortcuts) {
  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    // The two answers are independent. Control+P is both, Control+Alt+P is print only, and adding
    // Shift to Control+P makes it neither. S needs Shift and Meta together; an extra Control does
    // not spoil it, but Control+Shift+S without Meta is no screenshot. Of the digits with
    // Shift+Meta, 3 and 5 count and 6 does not.
    bool print, screenshot;
    const char* what;
  } cases[] = {
      {Qt::Key_Print, NONE, false, true, "Print Screen"},
      {Qt::Key_SysReq, Qt::AltModifier, false, true, "SysReq"},
      {Qt::Key_Camera, NONE, false, true, "Camera"},
      {Qt::Key_3, Qt::ShiftModifier | Qt::MetaModifier, false, true, "Shift+Meta+3"},
      {Qt::Key_5, Qt::ShiftModifier | Qt::MetaModifier, false, true, "Shift+Meta+5"},
      {Qt::Key_6, Qt::ShiftModifier | Qt::MetaModifier, false, false, "Shift+Meta+6"},
      {Qt::Key_S, Qt::ShiftModifier | Qt::MetaModifier, false, true, "Shift+Meta+S"},
      {Qt::Key_S, Qt::ShiftModifier | Qt::MetaModifier | Qt::ControlModifier, false, true,
       "Control+Shift+Meta+S"},
      {Qt::Key_S, Qt::ShiftModifier | Qt::ControlModifier, false, false, "Control+Shift+S"},
      {Qt::Key_P, Qt::ControlModifier, true, true, "Control+P"},
      {Qt::Key_P, Qt::MetaModifier, true, true, "Meta+P"},
      {Qt::Key_P, Qt::ControlModifier | Qt::AltModifier, true, false, "Control+Alt+P"},
      {Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier, false, false, "Control+Shift+P"},
      {Qt::Key_P, NONE, false, false, "P"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_print_combo(c.key, c.modifiers), c.print) << c.what;
    EXPECT_EQ(is_screenshot_combo(c.key, c.modifiers), c.screenshot) << c.what;
  }
}

TEST(ClipboardMonitor, ReportsTheActionOnly) {
  ClipboardMonitor monitor;
  std::vector<events::Observation> delivered;
  monitor.set_callback([&](const std::vector<events::Observation>& batch) {
    delivered.insert(delivered.end(), batch.begin(), batch.end());
  });
  // The monitor starts disabled: the call returns nothing and the callback is not run, so this
  // paste is missing from the count below.
  EXPECT_FALSE(monitor.notify_action("paste"));
  EXPECT_TRUE(delivered.empty());
  monitor.enabled = true;
  const auto paste = monitor.notify_action("paste");
  ASSERT_TRUE(paste);
  EXPECT_EQ(paste->kind, "CLIPBOARD_ACTION_DETECTED");
  EXPECT_EQ(paste->source, "CLIPBOARD");
  EXPECT_DOUBLE_EQ(paste->confidence, 1.0);
  // Comparing the whole JSON text makes the test fail if any other field, such as the pasted
  // content, is ever added. It also fixes the upper-case form of the action.
  EXPECT_EQ(paste->metadata.dump(), R"({"action":"PASTE"})");
  // An action outside the known set is still reported, but under a fixed word instead of the
  // caller's text.
  EXPECT_EQ(monitor.notify_action("print")->metadata["action"], "UNKNOWN");
  // Only the two calls made while enabled are delivered. The assertion also guards the index
  // below.
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].metadata["action"], "PASTE");
}

TEST(InteractionMonitor, DisallowedKeyboardObservation) {
  InteractionMonitor monitor;
  int calls = 0;
  monitor.set_callback([&](const std::vector<events::Observation>& batch) {
    // Adds up batch sizes, not callback runs, so the final 1 means exactly one observation was
    // delivered.
    calls += static_cast<int>(batch.size());
  });
  // Unlike the clipboard monitor, this one reports without being enabled first and returns the
  // observation itself, not an optional.
  const auto o = monitor.notify_disallowed_keyboard();
  EXPECT_EQ(o.kind, "DISALLOWED_KEYBOARD_INPUT");
  EXPECT_EQ(o.source, "INPUT");
  // The metadata holds the reason alone; which key was pressed is not recorded.
  EXPECT_EQ(o.metadata.dump(), R"({"reason":"non_numeric_key"})");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ovira::input
