// ovira-devices screen commands run as a real process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/core/text.h"
#include "support/test_support.h"

namespace ovira::testing {
namespace {

using Json = nlohmann::ordered_json;

TEST(ScreenTool, ParsesReportLinesFromStandardInput) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("ovira-screen-tool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input = (dir / "stream.bin").string();
  // Noise before a line, a line split by a control byte, a non-object, an
  // unfinished last line, and more than the channel keeps without a feed.
  core::write_file(input, "xx{\"displays\":99,\"seq\":-3}\n[1,2]\n" + std::string(300000, 'z') +
                              "\n{\"computer\":\"P\x01"
                              "C\",\"v\":\"2\"}\n{\"displays\":1");
  const auto r = run_process("/bin/sh", {"-c", std::string("\"$0\" screen parse-report < \"$1\""),
                                         OVIRA_DEVICES_BIN, input});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<Json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(
      lines[0].dump(),
      R"({"displays":32,"display_names":[],"processes":[],"windows":[],"computer":"","seq":0,"v":0})");
  EXPECT_EQ(lines[1]["computer"], "PC");
  EXPECT_EQ(lines[1]["v"], 2);
}

TEST(ScreenTool, BadUsageExitsWithTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"screen"},
                                                                {"screen", "parse-report", "extra"},
                                                                {"screen", "nonsense"},
                                                                {"screen", "inspect", "--drm-root"},
                                                                {"screen", "inspect", "--colour"},
                                                                {"screen", "replay"}}) {
    const auto r = run_process(OVIRA_DEVICES_BIN, args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(r.out.empty());
  }
}

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// `screen inspect` on this computer: Qt's offscreen platform plays the window
// system, a DRM-shaped tree the hardware.
TEST(ScreenTool, InspectPrintsTheStatusAndFailsWhenNotOk) {
  TempDir dir;
  write_text(dir / "two.json", R"({"screens": [
      {"name": "Left", "x": 0, "y": 0, "width": 800, "height": 600},
      {"name": "Right", "x": 800, "y": 0, "width": 800, "height": 600}]})");
  write_text(dir / "drm/card0-HDMI-A-1/status", "connected\n");
  write_text(dir / "drm/card0-DP-1/status", "disconnected\n");
  const std::string drm = (dir / "drm").string();

  auto r =
      run_process(OVIRA_DEVICES_BIN, {"screen", "inspect", "--drm-root", drm},
                  {{"QT_QPA_PLATFORM", "offscreen:configfile=" + (dir / "two.json").string()}});
  ASSERT_EQ(r.exit_status, 1) << r.err;
  auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["connected_displays"], 2);
  EXPECT_EQ(lines[0]["qt_displays"], 2);
  EXPECT_EQ(lines[0]["display_names"], Json::parse(R"(["Left","Right"])"));
  EXPECT_EQ(lines[0]["ok"], false);

  // One screen and one output: the exit status follows "ok" (which a
  // sharing program somewhere on this machine may still spoil).
  r = run_process(OVIRA_DEVICES_BIN, {"screen", "inspect", "--drm-root", drm},
                  {{"QT_QPA_PLATFORM", "offscreen"}});
  lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0]["connected_displays"], 1);
  EXPECT_EQ(r.exit_status, lines[0]["ok"].get<bool>() ? 0 : 1);
  EXPECT_EQ(lines[0]["ok"], !lines[0]["sharing"].get<bool>());

  // An allowed Remote Desktop session: no report, then the add-on's file.
  r = run_process(OVIRA_DEVICES_BIN,
                  {"screen", "inspect", "--drm-root", drm, "--remote-session", "--remote-allowed"},
                  {{"QT_QPA_PLATFORM", "offscreen"}});
  EXPECT_EQ(r.exit_status, 1);
  lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0]["remote_session"], true);
  EXPECT_EQ(lines[0]["sharing"], true);
  write_text(dir / "report.jsonl",
             "{\"displays\":2,\"computer\":\"OLD\"}\n{\"displays\":2,\"computer\":\"HOME-PC\","
             "\"windows\":[\"Word\"]}\n");
  r = run_process(OVIRA_DEVICES_BIN,
                  {"screen", "inspect", "--drm-root", drm, "--remote-session", "--remote-allowed",
                   "--client-report", (dir / "report.jsonl").string()},
                  {{"QT_QPA_PLATFORM", "offscreen"}});
  EXPECT_EQ(r.exit_status, 1);
  lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0]["client_checked"], true);
  EXPECT_EQ(lines[0]["client_computer"], "HOME-PC");
  EXPECT_EQ(lines[0]["client_windows"], Json::parse(R"(["Word"])"));
  EXPECT_EQ(lines[0]["connected_displays"], 2);

  r = run_process(OVIRA_DEVICES_BIN, {"screen", "inspect", "--client-report", "/nonexistent/r"},
                  {{"QT_QPA_PLATFORM", "offscreen"}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.out.empty());
}

// A real X server with two screens (Xvfb picks a free display number and
// writes it to a pipe), stopped when the object goes.
class TwoScreenXvfb {
 public:
  TwoScreenXvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-screen",
               "1", "800x600x24", "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~TwoScreenXvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TwoScreenXvfb(const TwoScreenXvfb&) = delete;
  TwoScreenXvfb& operator=(const TwoScreenXvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The same count from a real X server: Qt's xcb platform sees both screens.
TEST(ScreenTool, InspectOnXvfbWithTwoScreens) {
  TwoScreenXvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  TempDir dir;
  write_text(dir / "drm/card0-HDMI-A-1/status", "connected\n");
  // libxkbcommon-x11 hands strndup a keymap name without a terminating NUL
  // (bounded by its length, so no overflow); AddressSanitizer's strict string
  // checks flag it, so they are off for this X client only.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options =
      std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "strict_string_checks=0";
  const auto r = run_process("/usr/bin/env",
                             {"-u", "QT_QPA_PLATFORM", "DISPLAY=" + x.display(), OVIRA_DEVICES_BIN,
                              "screen", "inspect", "--drm-root", (dir / "drm").string()},
                             {{"ASAN_OPTIONS", asan_options}});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  const auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0]["qt_displays"], 2);
  EXPECT_EQ(lines[0]["connected_displays"], 2);
}

// `screen replay`: the real monitor over a timeline, with the file's clock.
TEST(ScreenTool, ReplayReportsChangesOnce) {
  TempDir dir;
  write_text(dir / "timeline.jsonl",
             R"({"t": 0, "displays": 1, "processes": ["bash"], "emit": false}
{"t": 0.4, "processes": ["bash", "obs64.exe"]}
{"t": 3.0}
{"t": 3.2}
{"t": 3.4, "emit": true}
{"t": 3.8, "displays": 2}
{"t": 4.2}
{"t": 4.6, "displays": 1, "focus": false}
{"t": 5.0, "displays": [{"name": "HDMI"}, {"name": "eDP", "builtin": true, "asleep": true}]}
{"t": 5.4, "displays": 2, "focus": false}
{"t": 5.8, "focus": true, "fullscreen": false, "processes": ["bash"]}

{"t": 8.4}
{"t": 8.8, "processes": ["Zoom", "CptHost.exe"]}
{"t": 11.4}
{"t": 11.8}
)");
  const auto r =
      run_process(OVIRA_DEVICES_BIN, {"screen", "replay", (dir / "timeline.jsonl").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> events;
  for (const auto& line : json_lines(r.out)) {
    std::ostringstream e;
    e << line["t"].get<double>() << " " << line["event_type"].get<std::string>();
    events.push_back(e.str());
  }
  // The recorder found during setup is not reported when the exam starts;
  // two displays are reported once, and again after they drop to one (a
  // closed lid with one monitor counts one); the meeting app is a new
  // share after the recorder ended, seen once the scan after it lands.
  EXPECT_EQ(events,
            (std::vector<std::string>{"3.8 DISPLAY_CONFIGURATION_CHANGED",
                                      "3.8 MULTIPLE_DISPLAY_DETECTED", "4.6 SCREEN_FOCUS_LOST",
                                      "5.4 SCREEN_FOCUS_LOST", "5.4 DISPLAY_CONFIGURATION_CHANGED",
                                      "5.4 MULTIPLE_DISPLAY_DETECTED", "5.8 SCREEN_FOCUS_RETURNED",
                                      "5.8 FULLSCREEN_EXIT", "11.8 SCREEN_SHARE_DETECTED"}))
      << r.out;
  const auto last = json_lines(r.out).back();
  EXPECT_EQ(last["metadata"]["software"], "Zoom (screen sharing)");

  write_text(dir / "bad.jsonl", "{\"t\": 1}\n{\"t\": 0.5}\n");
  const auto bad =
      run_process(OVIRA_DEVICES_BIN, {"screen", "replay", (dir / "bad.jsonl").string()});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_NE(bad.err.find("line 2"), std::string::npos) << bad.err;
  write_text(dir / "bad.jsonl", "{\"t\": 1, \"displays\": \"two\"}\n");
  EXPECT_EQ(run_process(OVIRA_DEVICES_BIN, {"screen", "replay", (dir / "bad.jsonl").string()})
                .exit_status,
            1);
}

}  // namespace
}  // namespace ovira::testing
