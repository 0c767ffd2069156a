// The real readers joined: Qt's screens (two offscreen screens, see main.cpp),
// the DRM inventory of a DRM-shaped tree and the running processes.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/screen/environment.h"
#include "app/screen/qt_screens.h"
#include "app/screen/remote_session.h"
#include "screen/screen_test_support.h"
#include "support/test_support.h"

namespace ovira::screen {
namespace {

using ovira::testing::TempDir;
using ovira::testing::write_text;
using testing::NamedProcess;

TEST(QtScreens, ReadsEveryScreenWithItsName) {
  const QtScreens screens = read_qt_screens();
  EXPECT_EQ(screens.count, 2);
  ASSERT_EQ(screens.names.size(), 2u);
  // Offscreen screens have no manufacturer or model: no stray blanks.
  EXPECT_EQ(screens.names[0], "OviraLeft");
  EXPECT_EQ(screens.names[1], "OviraRight");
}

TEST(InspectEnvironment, MeasuresWhatIsNotGiven) {
  TempDir dir;
  NamedProcess obs(dir.path(), "obs64");

  // Everything measured: the offscreen screens outvote the empty DRM
  // inventory of this machine, and the running recorder is found.
  const EnvironmentStatus measured = inspect_environment();
  EXPECT_EQ(measured.qt_displays, 2);
  EXPECT_EQ(measured.connected_displays, 2);
  EXPECT_EQ(measured.display_names, (std::vector<std::string>{"OviraLeft", "OviraRight"}));
  EXPECT_TRUE(measured.sharing);
  EXPECT_FALSE(measured.share_family.empty());
  EXPECT_FALSE(measured.remote_session);
  EXPECT_FALSE(measured.ok());

  // A DRM-shaped tree with three connected outputs outvotes Qt's two.
  write_text(dir / "drm/card0-eDP-1/status", "connected\n");
  write_text(dir / "drm/card0-HDMI-A-1/status", "connected\n");
  write_text(dir / "drm/card1-DP-2/status", "connected\n");
  write_text(dir / "drm/card1-DP-3/status", "disconnected\n");
  EnvironmentInputs in;
  in.displays = list_drm_displays((dir / "drm").string());
  in.processes = testing::running_names_except_other_sharing(obs.pid());
  const EnvironmentStatus status = inspect_environment(in);
  EXPECT_EQ(status.connected_displays, 3);
  EXPECT_EQ(status.qt_displays, 2);
  EXPECT_EQ(status.share_family, "recorder");
  EXPECT_EQ(status.share_label, "OBS Studio");
  EXPECT_EQ(status.share_process, "obs64");

  // Once it ends, nothing is flagged for it.
  obs.end();
  in.processes = testing::running_names_except_other_sharing(obs.pid());
  in.displays = std::vector<DisplayInfo>{};
  const EnvironmentStatus after = inspect_environment(in);
  EXPECT_FALSE(after.sharing);
  EXPECT_EQ(after.connected_displays, 2);
}

TEST(InspectEnvironment, RemoteSessionGivenOrMeasured) {
  EnvironmentInputs in;
  in.processes = std::vector<std::string>{"bash"};
  in.displays = std::vector<DisplayInfo>{};
  // No Remote Desktop on this system.
  EXPECT_FALSE(is_remote_session());
  EXPECT_FALSE(inspect_environment(in).sharing);
  in.remote_session = true;
  EXPECT_EQ(inspect_environment(in).share_family, "rdp");
  in.allow_remote_session = true;
  const EnvironmentStatus allowed = inspect_environment(in);
  EXPECT_TRUE(allowed.remote_session);
  EXPECT_EQ(allowed.share_family, ADDON_MISSING_FAMILY);
}

TEST(RemoteClientInfo, SessionQueryLayouts) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::string address;
  };
  const std::vector<Case> cases = {
      // AF_INET: family 2, then a port and the four address bytes.
      {{2, 0, 0, 0, 0x0d, 0x3d, 192, 168, 1, 20, 0, 0}, "192.168.1.20"},
      // AF_INET6: family 23, then 16 address bytes.
      {{23, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{23, 0, 0, 0, 0xfe, 0x80, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3}, "fe80:1::2:0:0:3"},
      {{2, 0, 0, 0, 1, 2, 3}, ""},            // too short
      {{17, 0, 0, 0, 1, 2, 3, 4, 5, 6}, ""},  // another family
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_client_address(c.bytes.data(), c.bytes.size()), c.address) << c.address;
  }
  const unsigned char screen[] = {0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0, 32, 0, 0, 0};
  EXPECT_EQ(format_client_screen(screen, sizeof screen), "1920x1080");
  const unsigned char no_height[] = {0x80, 0x07, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(format_client_screen(no_height, sizeof no_height), "");
  EXPECT_EQ(format_client_screen(screen, 7), "");

  RemoteClientInfo info;
  EXPECT_EQ(info.to_dict().dump(), "{}");
  info.client_name = "HOME-PC";
  info.client_screen = "1920x1080";
  EXPECT_EQ(info.to_dict().dump(), R"({"client_name":"HOME-PC","client_screen":"1920x1080"})");
}

}  // namespace
}  // namespace ovira::screen
