// The object detector's load-and-run path on a real ONNX file: a tiny model
// with the YOLOv8 output layout [1, 84, N], built here with python3-onnx.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/core.hpp>

#include "ai/ai_test_support.h"
#include "app/ai/adapters/inference.h"
#include "app/ai/adapters/onnx_object.h"
#include "support/test_support.h"

namespace ovira::ai {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, and SetUp writes a fresh tiny.onnx with a fixed 64 x 64
// input into it. A test may therefore add or delete models there without touching another test.
class TinyYoloModel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 not installed";
    auto r = ovira::testing::run_process(
        "/usr/bin/python3",
        {"-c", fixtures::TINY_YOLO_SCRIPT, (dir_ / "tiny.onnx").string(), "fixed"});
    // Only a missing onnx module skips the test. Any other non-zero exit fails at the assertion
    // below, with the script's stderr as the message.
    if (r.exit_status != 0 && r.err.find("No module named 'onnx'") != std::string::npos) {
      GTEST_SKIP() << "python3-onnx not installed";
    }
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  ovira::testing::TempDir dir_;
};

TEST_F(TinyYoloModel, InputDeclarationIsReadFromTheFile) {
  auto inputs = read_onnx_inputs(dir_ / "tiny.onnx");
  ASSERT_EQ(inputs.size(), 1u);  // initialisers are not inputs
  EXPECT_EQ(inputs[0].name, "images");
  EXPECT_EQ(inputs[0].dims, (std::vector<std::int64_t>{1, 3, 64, 64}));

  auto r = ovira::testing::run_process(
      "/usr/bin/python3",
      {"-c", fixtures::TINY_YOLO_SCRIPT, (dir_ / "dyn.onnx").string(), "dynamic"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // A dimension without a fixed size reads as -1. Here that is height and width, while batch and
  // channels stay 1 and 3.
  EXPECT_EQ(read_onnx_inputs(dir_ / "dyn.onnx")[0].dims, (std::vector<std::int64_t>{1, 3, -1, -1}));
  ovira::testing::write_text(dir_ / "junk.onnx", "not a model at all");
  EXPECT_THROW(read_onnx_inputs(dir_ / "junk.onnx"), std::runtime_error);
}

TEST_F(TinyYoloModel, LoadsFromTheModelsFolderAndRunsThroughTheSeam) {
  OnnxObjectAdapter adapter(dir_.path());
  ASSERT_TRUE(adapter.available());
  EXPECT_EQ(adapter.model_path().filename(), "tiny.onnx");
  EXPECT_EQ(adapter.input_size(), 64);

  // The confidence follows the grey level: 128 gives 128/255, about 0.502, which still counts as a
  // phone, while black gives no phone at all.
  struct Case {
    int level;
    bool phone;
    double confidence;
  } cases[] = {{255, true, 0.93}, {128, true, 128.0 / 255.0}, {0, false, 0}};
  for (const auto& c : cases) {
    // 128 x 128 frames: letterbox scale 0.5, so the 12 x 24 box at (14, 8)
    // in model pixels is (28, 16, 24, 48) in the frame.
    cv::Mat frame(128, 128, CV_8UC3, cv::Scalar::all(c.level));
    // A new adapter for each frame keeps the result of one brightness from depending on the frame
    // before.
    OnnxObjectAdapter fresh(dir_.path());
    auto obs = fresh.analyze(frame);
    const Observation* p = fixtures::find_kind(obs, "PHONE_DETECTED");
    ASSERT_EQ(p != nullptr, c.phone) << c.level << " " << fixtures::kinds(obs);
    if (!p) continue;
    EXPECT_NEAR(p->confidence, c.confidence, 1e-3);
    EXPECT_EQ(p->metadata["box"], Json({28.0, 16.0, 24.0, 48.0}));
  }
}

TEST_F(TinyYoloModel, DynamicInputFallsBackToTheDefaultSize) {
  auto r = ovira::testing::run_process(
      "/usr/bin/python3",
      {"-c", fixtures::TINY_YOLO_SCRIPT, (dir_ / "dyn.onnx").string(), "dynamic"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // With tiny.onnx gone, dyn.onnx is the only model left in the folder for the adapter to pick.
  fs::remove(dir_ / "tiny.onnx");
  OnnxObjectAdapter adapter(dir_.path());
  if (!adapter.available()) GTEST_SKIP() << "OpenCV DNN cannot load a dynamic-size model here";
  EXPECT_EQ(adapter.input_size(), DEFAULT_INPUT_SIZE);
}

}  // namespace
}  // namespace ovira::ai
