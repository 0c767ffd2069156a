// ovira-vision as a real process on real photos and a recorded video.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>

#include "ai/ai_test_support.h"
#include "support/test_support.h"

#ifdef OVIRA_VISION_BIN

namespace ovira::ai {
namespace {

using nlohmann::json;

// Blank lines are skipped, so a trailing newline adds no entry. json::parse throws on anything
// else that is not JSON, so stray text on standard output fails the calling test.
std::vector<json> json_lines(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(json::parse(line));  // every line is JSON
  }
  return lines;
}

// The line is const, and nlohmann's const operator[] needs the key to exist. Each line must
// therefore carry "observations", and each observation a "kind".
int count_of(const json& line, const std::string& kind) {
  int n = 0;
  for (const auto& o : line["observations"]) n += o["kind"] == kind ? 1 : 0;
  return n;
}

// Any of the four kinds will do, since a lone face may be judged badly placed or sized and still
// be found. A missing "faces" entry counts as 1, while FACE_TOO_FAR with faces 2 is passed over.
bool has_single_face(const json& line) {
  for (const char* k : {"FACE_PRESENT", "FACE_OUT_OF_FRAME", "FACE_TOO_FAR", "FACE_TOO_CLOSE"}) {
    for (const auto& o : line["observations"]) {
      if (o["kind"] == k && o["metadata"].value("faces", 1) == 1) return true;
    }
  }
  return false;
}

class VisionTool : public ::testing::Test {
 protected:
  // Google Test builds a new fixture for each test, so the picture is written afresh each time. A
  // skip raised here also keeps the test body from running.
  void SetUp() override {
    if (fixtures::two_portraits().empty()) GTEST_SKIP() << "portrait photos not installed";
    cv::imwrite((dir_ / "pair.png").string(), fixtures::two_portraits());
  }
  ovira::testing::ProcessResult run(std::vector<std::string> args) {
    return ovira::testing::run_process(OVIRA_VISION_BIN, args,
                                       {{"LOG_DIR", (dir_ / "logs").string()}}, 120.0);
  }
  ovira::testing::TempDir dir_;
  // Nothing is ever written here, so a run pointed at it finds no model files and its counts do
  // not depend on what the repository holds.
  ovira::testing::TempDir empty_models_;
};

TEST_F(VisionTool, PicturesGiveOneLineEachWithTheFacesFound) {
  auto r = run({"--models", empty_models_.path().string(), fixtures::ASTRONAUT, fixtures::CHELSEA,
                (dir_ / "pair.png").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0]["file"], "astronaut.png");
  EXPECT_EQ(lines[0]["t"], 0.0);
  EXPECT_TRUE(has_single_face(lines[0])) << lines[0].dump();
  EXPECT_EQ(count_of(lines[1], "FACE_ABSENT"), 1) << lines[1].dump();
  EXPECT_EQ(count_of(lines[2], "MULTIPLE_FACES"), 1) << lines[2].dump();
  for (const auto& o : lines[0]["observations"]) {
    EXPECT_TRUE(o.contains("source") && o.contains("kind") && o.contains("confidence") &&
                o.contains("metadata"));
    // No --source was given, so this also pins the default label.
    EXPECT_EQ(o["source"], "PRIMARY_CAMERA");
  }
}

TEST_F(VisionTool, SourceOptionRelabelsAndBlazeFaceJoinsWhenPresent) {
  const auto models = fixtures::repo_models_dir();
  auto r = run(
      {"--source", "SECONDARY_CAMERA", "--models", models.string(), (dir_ / "pair.png").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  for (const auto& o : lines[0]["observations"]) EXPECT_EQ(o["source"], "SECONDARY_CAMERA");
  const bool blaze =
      std::filesystem::exists(models / "face_detection_front_128x128_barracuda.onnx");
  // With the extra model file two detectors each report the pair, giving 2; without it only one
  // does. The expected count follows the file so the test holds on both kinds of checkout.
  EXPECT_EQ(count_of(lines[0], "MULTIPLE_FACES"), blaze ? 2 : 1) << lines[0].dump();
}

TEST_F(VisionTool, VideoIsSampledAtTheLiveRhythm) {
  // Two seconds at 10 frames per second of the two-person picture.
  const auto video = dir_ / "clip.avi";
  cv::Mat pair = fixtures::two_portraits();
  cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0,
                         pair.size());
  ASSERT_TRUE(writer.isOpened());
  for (int i = 0; i < 20; ++i) writer.write(pair);
  // The file has to be finished before the tool, a separate process, opens it.
  writer.release();
  auto r = run({"--models", empty_models_.path().string(), video.string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto lines = json_lines(r.out);
  std::vector<double> times;
  for (const auto& l : lines) {
    times.push_back(l["t"].get<double>());
    EXPECT_FALSE(l.contains("file"));
  }
  // The 20 frames lie at 0.0 to 1.9 s. The expected times fit a 0.4 s step (0.0, 0.4, 0.8, 1.2,
  // 1.6) merged with a 1.0 s step (0.0, 1.0), the shared 0.0 appearing once. The doubles are
  // compared exactly.
  EXPECT_EQ(times, (std::vector<double>{0.0, 0.4, 0.8, 1.0, 1.2, 1.6}));
  // The second person persists: confirmed from the third face sample on.
  ASSERT_GE(lines.size(), 3u);
  double third = 0;
  for (const auto& o : lines[2]["observations"]) {
    if (o["kind"] == "MULTIPLE_FACES") third = o["confidence"].get<double>();
  }
  EXPECT_DOUBLE_EQ(third, 0.99);
}

TEST_F(VisionTool, ObjectDetectorRunsWhenAModelIsPresent) {
  ovira::testing::TempDir models;
  auto built = ovira::testing::run_process(
      "/usr/bin/python3",
      {"-c", fixtures::TINY_YOLO_SCRIPT, (models / "tiny.onnx").string(), "fixed"});
  // A machine whose Python cannot build the model skips the test instead of failing it.
  if (built.exit_status != 0) GTEST_SKIP() << "cannot build the test model: " << built.err;
  // A white picture: the tiny model reports a phone in its first cell.
  cv::imwrite((dir_ / "white.png").string(), cv::Mat(128, 128, CV_8UC3, cv::Scalar::all(255)));
  auto r = run({"--models", models.path().string(), (dir_ / "white.png").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(count_of(lines[0], "PHONE_DETECTED"), 1) << lines[0].dump();
  // Face detection still reports on the same line when an object model is loaded.
  EXPECT_EQ(count_of(lines[0], "FACE_ABSENT"), 1) << lines[0].dump();
}

TEST_F(VisionTool, BadInputIsReportedAndOthersStillRun) {
  auto r = run({"--models", empty_models_.path().string(), (dir_ / "missing.png").string(),
                fixtures::ASTRONAUT});
  // One unreadable picture makes the exit status 1, yet the readable one after it still yields its
  // line.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(json_lines(r.out).size(), 1u);
  EXPECT_NE(r.err.find("cannot read picture"), std::string::npos);
  // Status 2 marks a wrong command line, here an unaccepted source name and then no arguments, as
  // distinct from 1 for a bad input file.
  EXPECT_EQ(run({"--source", "MICROPHONE", fixtures::ASTRONAUT}).exit_status, 2);
  EXPECT_EQ(run({}).exit_status, 2);
}

}  // namespace
}  // namespace ovira::ai

#endif
