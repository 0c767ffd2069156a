/*
 * Builds sets of facts about a computer by hand and checks the verdict evaluate_environment draws
 * from them. The facts cover screens seen by Qt, a display inventory, process names, open windows,
 * the platform and a possible remote session with its client's report. The verdict names at most
 * one sharing finding, as family, label and process, next to a display count, and ok() fails on a
 * finding or on more than one display. Nothing is read from the real machine, so rules for Windows
 * and macOS can be tested on any system.
 */
#include "app/screen/environment.h"

#include <gtest/gtest.h>

namespace ovira::screen {
namespace {

// Being asleep is what makes a display inactive here, while online stays true. A closed laptop lid
// is therefore a built-in display that is still listed but not counted.
DisplayInfo display(bool builtin, bool asleep, bool captured = false) {
  DisplayInfo d;
  d.name = builtin ? "card0-eDP-1" : "card0-HDMI-A-1";
  d.builtin = builtin;
  d.asleep = asleep;
  d.active = !asleep;
  d.online = true;
  d.captured = captured;
  return d;
}

ClientReport report(int displays, std::vector<std::string> processes) {
  ClientReport r;
  r.displays = displays;
  r.processes = std::move(processes);
  r.windows = {"Word"};
  r.computer = "HOME-PC";
  return r;
}

TEST(Environment, Rules) {
  struct Case {
    const char* name;
    EnvironmentFacts facts;
    int displays;
    std::string family;
    std::string label;
    std::string process;
    bool ok;
  };
  // The defaults describe an ordinary computer: an empty inventory and one Qt screen. A case then
  // shows only what differs from that.
  auto facts = [](std::vector<std::string> processes, std::vector<DisplayInfo> inventory = {},
                  int qt = 1) {
    EnvironmentFacts f;
    f.processes = std::move(processes);
    f.inventory = std::move(inventory);
    f.qt_screens = qt;
    return f;
  };
  // The local side is kept harmless, with one screen and only bash running, so a finding in these
  // cases comes from the session or from the client's report. Passing nullopt means no report has
  // arrived.
  auto remote = [&](bool allowed, std::optional<ClientReport> r) {
    EnvironmentFacts f = facts({"bash"});
    f.platform = Platform::WINDOWS;
    f.remote_session = true;
    f.allow_remote_session = allowed;
    f.client_report = std::move(r);
    return f;
  };
  auto on = [&](Platform p, std::vector<std::string> processes) {
    EnvironmentFacts f = facts(std::move(processes));
    f.platform = p;
    return f;
  };
  // The display count is the largest of the Qt screens, the awake inventory displays and, in an
  // allowed session, the client's displays, but at least 1. With one Qt screen and two awake
  // displays it is 2. Process names are compared without folder, case or .exe, so C:\x\OBS64.EXE
  // matches as obs64. Some names count on one platform only, and a remote-control tool merely
  // running in the background is not a finding. An allowed session moves the check to the client
  // computer: a missing report is itself a finding, and a program found there gets a label saying
  // so.
  const std::vector<Case> cases = {
      {"nothing", facts({"bash"}), 1, "", "", "", true},
      {"no screens at all", facts({}, {}, 0), 1, "", "", "", true},
      {"lid closed + external", facts({}, {display(true, true), display(false, false)}), 1, "", "",
       "", true},
      {"lid open + external", facts({}, {display(true, false), display(false, false)}), 2, "", "",
       "", false},
      {"qt sees more than inventory", facts({}, {display(false, false)}, 2), 2, "", "", "", false},
      {"obs with windows path", on(Platform::WINDOWS, {"C:\\x\\OBS64.EXE"}), 1, "recorder",
       "OBS Studio", "obs64", false},
      {"first match wins", facts({"bash", "teamviewer_desktop", "obs"}), 1, "remote_desktop",
       "TeamViewer (active session)", "teamviewer_desktop", false},
      {"background anydesk", on(Platform::WINDOWS, {"AnyDesk.exe"}), 1, "", "", "", true},
      {"screensharingd on windows", on(Platform::WINDOWS, {"screensharingd"}), 1, "", "", "", true},
      {"screensharingd on macos", on(Platform::MACOS, {"screensharingd"}), 1,
       "apple_screen_sharing", "macOS Screen Sharing", "screensharingd", false},
      {"captured display", facts({}, {display(false, false, true)}), 1, "display_capture",
       "a screen-capture tool", "screen capture", false},
      {"unallowed remote session", remote(false, std::nullopt), 1, "rdp", "Windows Remote Desktop",
       "remote desktop", false},
      {"allowed, no report", remote(true, std::nullopt), 1, ADDON_MISSING_FAMILY,
       ADDON_MISSING_LABEL, "", false},
      {"allowed, report with obs", remote(true, report(1, {"explorer.exe", "obs64.exe"})), 1,
       "recorder", "OBS Studio on your own PC", "obs64", false},
      {"allowed, report with two displays", remote(true, report(2, {"explorer.exe"})), 2, "", "",
       "", false},
      {"allowed, clean report", remote(true, report(1, {"AnyDesk.exe"})), 1, "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = evaluate_environment(c.facts);
    EXPECT_EQ(s.connected_displays, c.displays);
    EXPECT_EQ(s.share_family, c.family);
    EXPECT_EQ(s.share_label, c.label);
    EXPECT_EQ(s.share_process, c.process);
    // The sharing flag and the family must agree. Two displays alone leave both unset, yet ok() is
    // false.
    EXPECT_EQ(s.sharing, !c.family.empty());
    EXPECT_EQ(s.ok(), c.ok);
  }
}

TEST(Environment, RemoteClientAndNames) {
  EnvironmentFacts f;
  f.remote_session = true;
  f.allow_remote_session = true;
  // The client reports 3 displays and the local side has 1, so the count must come from the
  // client.
  f.client_report = report(3, {});
  f.inventory = {display(false, false)};
  f.qt_screens = 1;
  // A blank Qt name counts as no name, which makes the inventory names the fallback. When Qt has a
  // real name, as in the second half, it is preferred.
  f.qt_screen_names = {""};
  auto s = evaluate_environment(f);
  EXPECT_TRUE(s.remote_session);
  EXPECT_TRUE(s.client_checked);
  EXPECT_EQ(s.client_displays, 3);
  EXPECT_EQ(s.client_computer, "HOME-PC");
  EXPECT_EQ(s.client_windows, std::vector<std::string>{"Word"});
  EXPECT_EQ(s.connected_displays, 3);
  EXPECT_EQ(s.display_names, std::vector<std::string>{"card0-HDMI-A-1"});  // Qt names empty

  f.qt_screen_names = {"Virtual-1 Acme Screen"};
  f.allow_remote_session = false;
  s = evaluate_environment(f);
  // The session and the client report are still in the facts; only the permission is gone. The
  // status flag therefore stands for an allowed session, and the client's report is ignored
  // without one. The session itself then shows up as a finding of family rdp, as in the table
  // above.
  EXPECT_FALSE(s.remote_session);
  EXPECT_FALSE(s.client_checked);
  EXPECT_EQ(s.display_names, std::vector<std::string>{"Virtual-1 Acme Screen"});
}

}  // namespace
}  // namespace ovira::screen

namespace ovira::screen {
namespace {

// macOS: a program that only its window betrays. Owner names count without
// permission; title phrases only arrive with it.
TEST(Environment, MacWindowCheck) {
  struct Case {
    const char* name;
    Platform platform;
    std::vector<std::string> processes;
    std::vector<OnScreenWindow> windows;
    std::string family;
    std::string label;
  };
  // Window owners are matched like program names, while titles are searched for whole phrases,
  // ignoring case. The single word "Sharing" in a page title is therefore not enough. A process
  // match wins over a window match, so Loom is reported even though a meeting title is also
  // present. On Windows the same kind of title is ignored.
  const std::vector<Case> cases = {
      {"title phrase",
       Platform::MACOS,
       {"bash"},
       {{"Finder", ""}, {"Teams", "You are sharing your screen"}},
       "conferencing",
       "a meeting app (screen sharing)"},
      {"title upper case",
       Platform::MACOS,
       {},
       {{"", "STOP PRESENTING"}},
       "conferencing",
       "a meeting app (screen sharing)"},
      {"owner name", Platform::MACOS, {}, {{"OBS", "Scene"}}, "recorder", "OBS Studio"},
      {"process first",
       Platform::MACOS,
       {"loom"},
       {{"Teams", "You're sharing"}},
       "recorder",
       "Loom"},
      {"harmless titles", Platform::MACOS, {}, {{"Safari", "Sharing economy - Wikipedia"}}, "", ""},
      {"not on Windows", Platform::WINDOWS, {}, {{"Teams", "You are sharing"}}, "", ""},
  };
  for (const auto& c : cases) {
    EnvironmentFacts f;
    // One Qt screen keeps the display count out of the picture, so only processes and windows
    // differ between cases.
    f.qt_screens = 1;
    f.platform = c.platform;
    f.processes = c.processes;
    f.windows = c.windows;
    const EnvironmentStatus s = evaluate_environment(f);
    EXPECT_EQ(s.share_family, c.family) << c.name;
    EXPECT_EQ(s.share_label, c.label) << c.name;
    EXPECT_EQ(s.sharing, !c.family.empty()) << c.name;
  }
  EnvironmentFacts f;
  f.platform = Platform::MACOS;
  f.windows = {{"", "you are presenting"}};
  // A title phrase does not tell which program showed it, so a general name stands in for the
  // process. It is filled in even when the window has no owner name.
  EXPECT_EQ(evaluate_environment(f).share_process, "meeting app");
}

}  // namespace
}  // namespace ovira::screen
