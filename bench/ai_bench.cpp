// Detector passes against the raw work they wrap.
//
// Face pass: the Haar detector's analyze() (covered-lens test, cascade,
// filters, tracker, motion) and the pipeline's analyze_faces() on a 360-px
// portrait, against the bare cascade call on the same grey frame.
// Object pass: OnnxObjectAdapter::analyze() on a 640 x 480 frame against the
// bare network forward of the same model. No COCO detector exists on these
// machines, so the model is the stand-in of standin_yolo.h (YOLOv8's input
// and output shapes, a cheaper forward than YOLOv8n's).
// Times are process CPU times (OpenCV spreads work over its own threads).
// Printed: each benchmark's time, the ratios of CPU times, the adapter's
// overhead per inference, and the share of one core that faces at 2.5 Hz
// plus objects at 1 Hz take.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <string>

#include "app/ai/adapters/inference.h"
#include "app/ai/adapters/onnx_object.h"
#include "app/ai/adapters/opencv_face.h"
#include "app/ai/cascades.h"
#include "app/ai/frame_quality.h"
#include "app/ai/pipeline.h"
#include "bare_cascade.h"
#include "bench_main.h"
#include "standin_yolo.h"

namespace {

using namespace ovira::ai;
namespace fs = std::filesystem;

const char* const PORTRAIT = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
const char* const SCENE = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";

cv::Mat face_frame() {
  static const cv::Mat frame = [] {
    cv::Mat img = cv::imread(PORTRAIT);
    if (img.empty()) img = cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(128));
    const double f = 360.0 / std::max(img.cols, img.rows);
    cv::Mat out;
    cv::resize(img, out, cv::Size(), f, f, cv::INTER_AREA);
    return out;
  }();
  return frame;
}

cv::Mat object_frame() {
  static const cv::Mat frame = [] {
    cv::Mat img = cv::imread(SCENE);
    if (img.empty()) img = cv::Mat(400, 600, CV_8UC3, cv::Scalar::all(128));
    cv::Mat out;
    cv::resize(img, out, cv::Size(640, 480));
    return out;
  }();
  return frame;
}

void BM_raw_cascade(benchmark::State& state) {
  ovira::bench::run_bare_cascade(state, face_frame());
}
BENCHMARK(BM_raw_cascade)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_haar_face_pass(benchmark::State& state) {
  OpenCVFaceFallback haar;
  const cv::Mat frame = face_frame();
  for (auto _ : state) benchmark::DoNotOptimize(haar.analyze(frame));
}
BENCHMARK(BM_haar_face_pass)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_pipeline_analyze_faces(benchmark::State& state) {
  AIPipeline pipeline(false);
  const cv::Mat frame = face_frame();
  for (auto _ : state) benchmark::DoNotOptimize(pipeline.analyze_faces("PRIMARY_CAMERA", frame));
}
BENCHMARK(BM_pipeline_analyze_faces)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Counts the forwards an analysis runs (zoom-out passes add some).
class CountingSession : public InferenceSession {
 public:
  explicit CountingSession(std::unique_ptr<InferenceSession> inner) : inner_(std::move(inner)) {}
  const OnnxInputInfo& input() const override { return inner_->input(); }
  std::vector<cv::Mat> run(const cv::Mat& input) override {
    ++runs;
    return inner_->run(input);
  }
  std::vector<std::string> providers() const override { return inner_->providers(); }
  long runs = 0;

 private:
  std::unique_ptr<InferenceSession> inner_;
};

double g_forwards_per_pass = 1.0;

void BM_raw_forward(benchmark::State& state) {
  const fs::path model = ovira::bench::standin_yolo();
  if (model.empty()) return state.SkipWithError("python3-onnx missing");
  auto session = open_inference_session(model);
  double scale = 1;
  const cv::Mat blob = letterbox(object_frame(), 640, scale);
  for (auto _ : state) benchmark::DoNotOptimize(session->run(blob));
}
BENCHMARK(BM_raw_forward)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_object_pass(benchmark::State& state) {
  const fs::path model = ovira::bench::standin_yolo();
  if (model.empty()) return state.SkipWithError("python3-onnx missing");
  auto counting = std::make_unique<CountingSession>(open_inference_session(model));
  CountingSession* counter = counting.get();
  OnnxObjectAdapter adapter(std::move(counting));
  const cv::Mat frame = object_frame();
  long passes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(adapter.analyze(frame));
    ++passes;
  }
  if (passes > 0) g_forwards_per_pass = static_cast<double>(counter->runs) / passes;
}
BENCHMARK(BM_object_pass)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  return ovira::bench::run_benchmarks(argc, argv, [](const ovira::bench::RatioReporter& r) {
    r.print_ratio("haar face pass / bare cascade (360 px)", "BM_haar_face_pass", "BM_raw_cascade");
    r.print_ratio("pipeline analyze_faces / bare cascade", "BM_pipeline_analyze_faces",
                  "BM_raw_cascade");
    r.print_ratio("object pass / bare forward", "BM_object_pass", "BM_raw_forward");
    r.print_ratio("object pass / (forwards per pass x bare forward)", "BM_object_pass",
                  "BM_raw_forward", g_forwards_per_pass);
    std::printf("forwards per object pass (zoom-out passes on frames without a phone): %.2f\n",
                g_forwards_per_pass);
    const double face = r.nanoseconds("BM_pipeline_analyze_faces");
    const double obj = r.nanoseconds("BM_object_pass");
    const double fwd = r.nanoseconds("BM_raw_forward");
    if (face > 0 && obj > 0 && fwd > 0) {
      const double face_share = 2.5 * face / 1e9, obj_share = 1.0 * obj / 1e9;
      std::printf("one-core share: faces 2.5 Hz %.1f %% + objects 1 Hz %.1f %% = %.1f %%\n",
                  100 * face_share, 100 * obj_share, 100 * (face_share + obj_share));
      std::printf("adapter work beyond the forwards per object pass: %.2f ms\n",
                  (obj - g_forwards_per_pass * fwd) / 1e6);
    }
  });
}
