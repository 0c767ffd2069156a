/*
 * Checks how the OVIRA_UI_OS variable steers the system name by which hint texts are chosen.
 * current_os() honours the variable, system_os() disregards it, and pick() and the hint functions
 * follow it when no system is passed to them. The variable is shared by the whole process, so each
 * test changes it through an EnvGuard local to its own scope.
 */
#include "app/platform_support/os_hints.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace ovira::platform_support {
namespace {

TEST(CurrentOs, HonoursOverrideWhenItNamesAKnownSystem) {
  struct Case {
    const char* value;
    std::string expected;
  };
  // The native name is read with the variable unset, so the expectations hold on whichever system
  // runs the test and whatever the shell had set.
  const std::string native = [] {
    testing::EnvGuard g;
    g.unset("OVIRA_UI_OS");
    return current_os();
  }();
  // Accepted values are trimmed and lower-cased first. "linux" and the empty text are no override,
  // so both give the native name.
  const Case cases[] = {{"Windows ", "windows"},
                        {"MACOS", "macos"},
                        {" other", "other"},
                        {"linux", native},
                        {"", native}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::EnvGuard g;
    g.set("OVIRA_UI_OS", c.value);
    EXPECT_EQ(current_os(), c.expected);
  }
}

TEST(SystemOs, IgnoresTheCopyPreview) {
  testing::EnvGuard g;
  g.unset("OVIRA_UI_OS");
  const std::string native = system_os();
  EXPECT_EQ(current_os(), native);
  for (const char* preview : {"macos", "windows", "other"}) {
    g.set("OVIRA_UI_OS", preview);
    EXPECT_EQ(system_os(), native) << preview;
  }
}

TEST(Pick, FallsBackWhenSystemMissing) {
  const std::map<std::string, int, std::less<>> by_os = {{"macos", 1}, {"windows", 2}};
  EXPECT_EQ(pick(by_os, 9, "windows"), 2);
  EXPECT_EQ(pick(by_os, 9, "other"), 9);
  testing::EnvGuard g;
  g.set("OVIRA_UI_OS", "other");
  // With no third argument the system comes from the override: "other" has no entry and gives the
  // fallback 9, "macos" gives 1.
  EXPECT_EQ(pick(by_os, 9), 9);
  g.set("OVIRA_UI_OS", "macos");
  EXPECT_EQ(pick(by_os, 9), 1);
}

TEST(Hints, FollowTheStudentsSystem) {
  testing::EnvGuard g;
  g.set("OVIRA_UI_OS", "Windows ");
  EXPECT_EQ(display_fix_hint(),
            "Press Win+P and choose \"PC screen only\", and unplug extra monitors.");
  EXPECT_EQ(network_fix_hint(),
            "Click the network icon at the bottom-right of the taskbar (next to the clock) and "
            "reconnect, or plug in a network cable.");
  EXPECT_EQ(share_close_hint("other"), "Stop sharing and close that program.");
  EXPECT_EQ(camera_fix_hint("other"),
            "Allow camera access for this app in your system settings, then click Retry camera.");
  const std::string mac = camera_fix_hint("macos");
  EXPECT_EQ(mac.find("{name}"), std::string::npos);
  EXPECT_NE(mac.find("Camera, turn on " + app_display_name() + ". Quit FaceTime"),
            std::string::npos);
}

TEST(AppDisplayName, DevelopmentRunNamesTheHostProcess) {
  testing::EnvGuard g;
  g.set("OVIRA_UI_OS", "macos");
  const std::string name = app_display_name();
  // A search with rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(name.rfind("Terminal (or ", 0), 0u) << name;
  g.set("OVIRA_UI_OS", "windows");
  EXPECT_EQ(app_display_name().find("Terminal"), std::string::npos);
}

}  // namespace
}  // namespace ovira::platform_support
