/*
 * Tables of inputs and expected results pin down how a process name is reduced to a bare key,
 * matched to a sharing family for a platform, and turned into the label that the warning sentence
 * carries. The display tests then list connectors from a temporary directory tree and count the
 * displays that matter. Expected strings are compared exactly in nearly every check, so rewording
 * a label or warning means changing it here too.
 */
#include "app/screen/share_programs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/core/text.h"
#include "app/screen/display_inventory.h"

namespace ovira::screen {
namespace {

TEST(SharePrograms, NormalizeProcessName) {
  // Surrounding spaces, the directory part, letter case and a trailing .exe or .app all go.
  // Backslashes split paths on every host: the second row is cut to "obs64.exe", then to "obs64".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  OBS64.EXE ", "obs64"},
      {"C:\\Program Files\\obs-studio\\bin\\obs64.exe", "obs64"},
      {"/Applications/Loom.app", "loom"},
      {"/usr/bin/vncserver", "vncserver"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_process_name(in), want) << in;
}

TEST(SharePrograms, FamilyForProcess) {
  struct Case {
    std::string name;
    Platform platform;
    std::optional<std::string> family;
  };
  // The platform can decide the result: "screensharingd" has a family on macOS but none on
  // Windows. No match is nullopt, not an empty string, and an empty name gives the same.
  const std::vector<Case> cases = {
      {"CptHost.exe", Platform::WINDOWS, "zoom"},
      {"teamviewer_desktop", Platform::LINUX, "remote_desktop"},
      {"Streamlabs OBS.exe", Platform::WINDOWS, "recorder"},
      {"Stream labs", Platform::WINDOWS, "recorder"},       // matched with spaces removed
      {"TeamViewer.exe", Platform::WINDOWS, std::nullopt},  // background service only
      {"Any Desk", Platform::WINDOWS, std::nullopt},
      {"screencapture", Platform::MACOS, std::nullopt},
      {"screensharingd", Platform::MACOS, "apple_screen_sharing"},
      {"screensharingd", Platform::WINDOWS, std::nullopt},
      {"OSXvnc", Platform::LINUX, "vnc"},
      {"notepad.exe", Platform::WINDOWS, std::nullopt},
      {"", Platform::LINUX, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(share_family_for_process(c.name, c.platform), c.family) << c.name;
  }
}

TEST(SharePrograms, SoftwareLabel) {
  struct Case {
    std::string process;
    std::string family;
    std::string want;
  };
  // A known process name decides the label before the family does, so "Streamlabs OBS" is not
  // labelled just as a recorder. An unknown one keeps its own letter case without path and
  // extension. With no process, the family is used, with underscores shown as spaces if it has no
  // label of its own.
  const std::vector<Case> cases = {
      {"obs64.exe", "recorder", "OBS Studio"},
      {"Streamlabs OBS", "recorder", "Streamlabs"},
      {"", "conferencing", "a meeting app (screen sharing)"},
      {"", ADDON_MISSING_FAMILY, ADDON_MISSING_LABEL},
      {"C:\\Tools\\Grabber.EXE", "", "Grabber"},
      {"", "some_family", "some family"},
      {"", "", "unknown software"},
  };
  for (const auto& c : cases) EXPECT_EQ(share_software_label(c.process, c.family), c.want);
}

TEST(SharePrograms, WarningText) {
  EXPECT_EQ(sharing_warning_text("OBS Studio"),
            "OBS Studio is sharing, recording, or remotely viewing this screen. Close that "
            "program, then try again.");
  // A blank name is treated like a missing one, so the sentence never starts with a space.
  EXPECT_EQ(sharing_warning_text(" "),
            "unknown software is sharing, recording, or remotely viewing this screen. Close that "
            "program, then try again.");
  EXPECT_NE(sharing_warning_text(ADDON_MISSING_LABEL).find("Ovira-RemoteDesktop-Addon-Setup.exe"),
            std::string::npos);
}

// A temporary tree shaped like /sys/class/drm.
TEST(DisplayInventory, DrmConnectors) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("ovira-drm-" + std::to_string(::getpid()));
  // The status must match as a whole word: "disconnected" contains "connected", so a substring
  // search would wrongly list card0-DP-1. The last entry has no newline and still counts.
  const std::vector<std::pair<std::string, std::string>> connectors = {
      {"card0-eDP-1", "connected\n"},   {"card0-HDMI-A-1", "connected\n"},
      {"card0-DP-1", "disconnected\n"}, {"card1-DP-2", "unknown\n"},
      {"card1-Virtual-1", "connected"},
  };
  for (const auto& [name, status] : connectors) {
    fs::create_directories(root / name);
    core::write_file((root / name / "status").string(), status);
  }
  fs::create_directories(root / "card0");        // the card itself, no connector
  fs::create_directories(root / "card0-DSI-9");  // no status file
  fs::create_directories(root / "renderD128");
  const auto displays = list_drm_displays(root.string());
  // Removed before the assertions, so a failing one leaves no tree behind.
  fs::remove_all(root);
  ASSERT_EQ(displays.size(), 3u);
  // Directory order is unspecified, so the result has to be sorted. The order is by byte value:
  // "H" comes before "e", which puts HDMI ahead of eDP.
  EXPECT_EQ(displays[0].name, "card0-HDMI-A-1");
  EXPECT_FALSE(displays[0].builtin);
  EXPECT_EQ(displays[1].name, "card0-eDP-1");
  EXPECT_TRUE(displays[1].builtin);
  EXPECT_EQ(displays[2].name, "card1-Virtual-1");
  EXPECT_EQ(count_connected_hardware(displays), 3);
  EXPECT_TRUE(list_drm_displays((root / "gone").string()).empty());
}

TEST(DisplayInventory, CountConnectedHardware) {
  // The four flags are positional, in the order builtin, asleep, active, online.
  auto d = [](bool builtin, bool asleep, bool active, bool online) {
    DisplayInfo x;
    x.builtin = builtin;
    x.asleep = asleep;
    x.active = active;
    x.online = online;
    return x;
  };
  EXPECT_EQ(count_connected_hardware({}), 0);
  // Closed lid with an external monitor: one.
  EXPECT_EQ(count_connected_hardware({d(true, true, false, true), d(false, false, true, true)}), 1);
  // An asleep external monitor still counts; an offline inactive one does not.
  EXPECT_EQ(count_connected_hardware({d(false, true, false, true), d(false, false, false, false),
                                      d(false, false, true, true)}),
            2);
}

}  // namespace
}  // namespace ovira::screen
