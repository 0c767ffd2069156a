// The ovira-devices tool run as a real process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "app/platform_support/os_hints.h"
#include "camera_test_support.h"
#include "support/photo_video.h"
#include "support/test_support.h"

namespace ovira::testing {
namespace {

using Json = nlohmann::ordered_json;

// Runs the tool as a child process and judges it by its exit status, its standard output and the
// files it leaves. Output is read as one JSON object per line, so the tests assert the exit status
// before parsing wherever success is expected. Status 0 means success, 1 a source or file that
// could not be used, and 2 a wrong command line. Tests that need files make them in their own
// temporary directory.
const std::string BINARY = OVIRA_DEVICES_BIN;

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing throws on text that is not JSON, so a stray log line on standard output fails the
    // calling test.
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

TEST(DevicesTool, PicksTheCameraFormat) {
  const auto r = run_process(
      BINARY, {"camera", "--pick-format", "1920x1080@30,1280x720@30,1280x720@15,640x480@60"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  // Both 720p entries fit and tie on rate class and area, so the lower rate wins over 30.
  EXPECT_EQ(lines[0]["format"], "1280x720@15");
  EXPECT_EQ(lines[0]["width"], 1280);
  EXPECT_EQ(lines[0]["height"], 720);
}

TEST(DevicesTool, DescribesThisComputer) {
  const auto r = run_process(BINARY, {"os"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> keys;
  // The ordered JSON type keeps keys as the tool printed them, so the comparison below checks
  // their order as well as their names. The default nlohmann type would sort them.
  for (const auto& [k, v] : lines[0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"os_name", "os_version", "runtime_version", "app_version"}));
  // This machine is Linux: the kernel release stands beside the distribution.
  EXPECT_EQ(lines[0]["os_name"], "Linux");
  EXPECT_NE(lines[0]["os_version"].get<std::string>().find(", kernel "), std::string::npos);
}

// The rows leave out a command or a value, or give one that cannot be read. Empty standard output
// matters because callers parse that stream as JSON.
TEST(DevicesTool, BadUsageExitsWithTwoAndPrintsNothingOnStandardOutput) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"nonsense"},
      {"camera"},
      {"camera", "--pick-format", "1280x720"},
      {"camera", "--pick-format"},
      {"camera", "--source", "x", "--seconds", "soon"},
      {"evidence"},
      {"evidence", "clip", "x.avi"},
      {"evidence", "upload-copy"},
      {"evidence", "upload-copy", "x.jpg", "--kind", "movie"},
      {"os", "--verbose"},
  };
  for (const auto& args : bad) {
    // Status 2 keeps these apart from a well-formed command on a missing file, which exits with 1.
    const auto r = run_process(BINARY, args);
    EXPECT_EQ(r.exit_status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
  }
}

TEST(DevicesTool, CameraRunsOnALivePipelineAndSavesTheLastFrame) {
  TempDir tmp;
  const auto r = run_process(BINARY,
                             {"camera", "--source", camera::fixtures::live_pipeline(), "--seconds",
                              "2", "--out", (tmp / "out").string()},
                             {{"OVIRA_UI_OS", "other"}}, 60.0);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto lines = json_lines(r.out);
  // At least one state line comes first and the summary is last, so front and back must be
  // different lines.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front()["state"], "CAMERA_READY");
  EXPECT_EQ(lines.front()["connected"], true);
  const Json& summary = lines.back();
  // Two seconds at 5 fps would give about ten frames; half of that is enough, which leaves time
  // for the pipeline to start.
  EXPECT_GE(summary["frames"].get<int>(), 5);
  // The capture loop takes about five frames a second from a 5 fps source.
  EXPECT_GT(summary["fps"].get<double>(), 2.5);
  EXPECT_LT(summary["fps"].get<double>(), 6.0);
  EXPECT_EQ(summary["width"], 640);
  EXPECT_EQ(summary["height"], 480);
  // OpenCV returns an empty image when the file is missing, so the size check also proves that the
  // picture was written.
  const cv::Mat saved = cv::imread((tmp / "out" / "last.png").string());
  EXPECT_EQ(saved.size(), cv::Size(640, 480));
}

TEST(DevicesTool, MissingSourceReportsDisconnectedWithTheFixText) {
  TempDir tmp;
  const auto r =
      run_process(BINARY, {"camera", "--source", (tmp / "no-such.avi").string(), "--seconds", "1"},
                  {{"OVIRA_UI_OS", "other"}}, 60.0);
  // A source that cannot be opened is a failed run, yet the tool still prints its state line and a
  // summary with zero frames.
  EXPECT_EQ(r.exit_status, 1) << r.err;
  const auto lines = json_lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front()["state"], "CAMERA_DISCONNECTED");
  // The child is told its system is "other" through OVIRA_UI_OS, so the hint built here for
  // "other" matches whatever machine runs the test.
  EXPECT_EQ(lines.front()["error"],
            "Could not open the laptop camera. " + platform_support::camera_fix_hint("other"));
  EXPECT_EQ(lines.back()["frames"], 0);
}

TEST(DevicesTool, EvidenceClipAroundATimeInARecording) {
  TempDir tmp;
  const fs::path video = tmp / "exam.avi";
  // 30 s at 4 fps; the buffer takes 2 frames a second.
  write_photo_video(video, 120, 4.0, {960, 720}, 8);
  const auto r = run_process(BINARY,
                             {"evidence", "clip", video.string(), "--fps", "2", "--pre", "5",
                              "--post", "4", "--at", "20", "--dir", (tmp / "ev").string()},
                             {}, 120.0);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  const Json& clip = lines[0];
  EXPECT_EQ(clip["kind"], "clip");
  // The ring at the event (5 s x 2 fps + 2 frames: 14.0-19.5 s) and the
  // frames from the event to the first one 4 s after it (20.0-24.0 s).
  EXPECT_EQ(clip["frames"], 12 + 9);
  EXPECT_NEAR(clip["fps"].get<double>(), 2.0, 0.01);
  // The 960x720 source comes out at two thirds of its size, which keeps the 4:3 shape.
  EXPECT_EQ(clip["width"], 640);
  EXPECT_EQ(clip["height"], 480);
  EXPECT_TRUE(fs::exists(clip["path"].get<std::string>()));

  // The upload copy of that clip, of a snapshot and of a voice clip.
  const auto copy = run_process(BINARY, {"evidence", "upload-copy", clip["path"]}, {}, 120.0);
  ASSERT_EQ(copy.exit_status, 0) << copy.err;
  const Json c = json_lines(copy.out).at(0);
  EXPECT_TRUE(c["path"].get<std::string>().ends_with(".upload.mp4"));
  EXPECT_EQ(c["content_type"], "video/mp4");
  // The copy must keep all 12 + 9 frames of the clip.
  EXPECT_EQ(read_video(c["path"].get<std::string>()).frames, 21);

  const fs::path voice = tmp / "voice.wav";
  // These 12 bytes hold no sound. That is enough here, because the tool is expected to hand back
  // the voice file's own path instead of making a new copy.
  write_text(voice, "RIFF....WAVE");
  const auto audio = run_process(BINARY, {"evidence", "upload-copy", voice.string()}, {}, 60.0);
  ASSERT_EQ(audio.exit_status, 0) << audio.err;
  const Json a = json_lines(audio.out).at(0);
  EXPECT_EQ(a["path"], voice.string());
  EXPECT_EQ(a["content_type"], "audio/wav");

  const auto missing =
      run_process(BINARY, {"evidence", "upload-copy", (tmp / "gone.jpg").string()}, {}, 60.0);
  // The command line is valid and only the file is absent, hence 1 and not the usage status 2.
  EXPECT_EQ(missing.exit_status, 1);
}

}  // namespace
}  // namespace ovira::testing
