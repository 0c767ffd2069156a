// Identity checks against the raw work they wrap.
//
// ID reading: extract_id_card_fields() on a drawn card (Grace Hopper's photo,
// name, roll number, date) rotated 5° on a 1280×720 scene, against the bare
// text-detection forward plus the bare recognition forwards of the same line
// crops.
// Face check: verify_face_frame() on a 1280×720 webcam-like frame with one
// face, against the bare detection and the bare fingerprint of the loaded
// recogniser (no lock, no sorting, no scaling, no result building).
// Picture encoding: encode_jpeg() of a 4000×3000 photo (shrunk to 1280 px,
// first quality that fits) against one bare imencode of the same picture.
// Times are process CPU times (OpenCV and BLAS spread work over threads).
// Needs models/ (scripts/fetch-models.sh); a missing model skips its pair.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/identity/face_model.h"
#include "app/identity/face_verify.h"
#include "app/identity/id_card.h"
#include "app/identity/identity_service.h"
#include "app/identity/ocr_engine.h"
#include "bench_main.h"

namespace {

using namespace ovira::identity;
namespace fs = std::filesystem;

const char* const HOPPER = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
const char* const ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

cv::Mat card_scene() {
  const cv::Mat photo = cv::imread(HOPPER);
  cv::Mat card(400, 640, CV_8UC3, cv::Scalar(250, 250, 245));
  cv::rectangle(card, {0, 0}, {639, 399}, {90, 60, 30}, 4);
  cv::putText(card, "QUORVANE INSTITUTE", {30, 50}, cv::FONT_HERSHEY_SIMPLEX, 1.1, {90, 40, 20}, 3);
  cv::Mat face;
  cv::resize(photo, face, {150, 190}, 0, 0, cv::INTER_AREA);
  face.copyTo(card(cv::Rect(30, 90, 150, 190)));
  cv::putText(card, "Name: ASHA VERMA", {200, 130}, cv::FONT_HERSHEY_SIMPLEX, 0.9, {20, 20, 20}, 2);
  cv::putText(card, "Roll No: VK12345678", {200, 190}, cv::FONT_HERSHEY_SIMPLEX, 0.9, {20, 20, 20},
              2);
  cv::putText(card, "DOB 14-03-2008", {200, 250}, cv::FONT_HERSHEY_SIMPLEX, 0.9, {20, 20, 20}, 2);
  cv::Mat scene(720, 1280, CV_8UC3, cv::Scalar(70, 90, 110));
  const cv::Mat m = cv::getRotationMatrix2D({320, 200}, 5.0, 1.0);
  cv::Mat rotated;
  cv::warpAffine(card, rotated, m, card.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 {70, 90, 110});
  rotated.copyTo(scene(cv::Rect(320, 160, 640, 400)));
  return scene;
}

cv::Mat webcam_frame() {
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(70, 90, 110));
  cv::Mat face;
  cv::resize(cv::imread(HOPPER), face, {420, 480}, 0, 0, cv::INTER_AREA);
  face.copyTo(frame(cv::Rect(430, 120, 420, 480)));
  return frame;
}

// Line crops of the card as the engine cuts them (upright, perspective-warped).
std::vector<cv::Mat> line_crops(const cv::Mat& bgr, const std::vector<TextBox>& boxes) {
  std::vector<cv::Mat> out;
  for (const auto& b : boxes) {
    const auto& c = b.corners;
    const float w = float(cv::norm(c[1] - c[0]));
    const float h = float(cv::norm(c[3] - c[0]));
    if (w < 2 || h < 2) continue;
    const cv::Point2f dst[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    const cv::Point2f src[4] = {c[0], c[1], c[2], c[3]};
    cv::Mat crop;
    cv::warpPerspective(bgr, crop, cv::getPerspectiveTransform(src, dst), cv::Size(int(w), int(h)));
    out.push_back(crop);
  }
  return out;
}

void BM_ExtractIdCardFields(benchmark::State& state) {
  const cv::Mat scene = card_scene();
  if (!TextBoxOcr::instance()) return state.SkipWithError("OCR models missing");
  for (auto _ : state) benchmark::DoNotOptimize(extract_id_card_fields(scene));
}

void BM_BareOcrForwards(benchmark::State& state) {
  const cv::Mat scene = card_scene();
  auto* engine = TextBoxOcr::instance();
  if (!engine) return state.SkipWithError("OCR models missing");
  const auto crops = line_crops(scene, engine->read(scene));
  state.counters["lines"] = double(crops.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine->detect_forward(scene));
    for (const auto& crop : crops) benchmark::DoNotOptimize(engine->recognize_forward(crop));
  }
}

void BM_VerifyFaceFrame(benchmark::State& state) {
  const cv::Mat frame = webcam_frame();
  auto& model = FaceModel::instance();
  if (!model.available()) return state.SkipWithError("face models missing");
  const auto reference = model.largest_face_fingerprint(frame);
  for (auto _ : state) benchmark::DoNotOptimize(verify_face_frame(frame, reference, true));
}

void BM_BareDetectAndFingerprint(benchmark::State& state) {
  const cv::Mat frame = webcam_frame();
  std::unique_ptr<FaceBackend> backend;
  if (auto y = find_identity_model(YUNET_FILE), s = find_identity_model(SFACE_FILE); y && s) {
    backend = make_sface_backend(y->string(), s->string());
  } else if (auto p = find_identity_model(DLIB_SHAPE_FILE),
             r = find_identity_model(DLIB_RECOGNISER_FILE);
             p && r) {
    backend = make_dlib_backend(p->string(), r->string());
  } else {
    return state.SkipWithError("face models missing");
  }
  for (auto _ : state) {
    const auto faces = backend->detect(frame);
    benchmark::DoNotOptimize(backend->fingerprint(frame, faces.at(0)));
  }
}

cv::Mat large_photo() {
  cv::Mat large;
  cv::resize(cv::imread(ASTRONAUT), large, cv::Size(4000, 3000), 0, 0, cv::INTER_CUBIC);
  return large;
}

void BM_EncodeJpeg4000x3000(benchmark::State& state) {
  const cv::Mat large = large_photo();
  for (auto _ : state) benchmark::DoNotOptimize(encode_jpeg(large));
}

void BM_BareImencode4000x3000(benchmark::State& state) {
  const cv::Mat large = large_photo();
  std::vector<uchar> bytes;
  for (auto _ : state) {
    cv::imencode(".jpg", large, bytes, {cv::IMWRITE_JPEG_QUALITY, 85});
    benchmark::DoNotOptimize(bytes.data());
  }
}

}  // namespace

BENCHMARK(BM_ExtractIdCardFields)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_BareOcrForwards)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_VerifyFaceFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_BareDetectAndFingerprint)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_EncodeJpeg4000x3000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_BareImencode4000x3000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

int main(int argc, char** argv) {
  // The models of the source tree (the program is run from the build tree).
  set_identity_model_dirs(std::vector<fs::path>{fs::path(OVIRA_SOURCE_MODELS)});
  return ovira::bench::run_benchmarks(argc, argv, [](const ovira::bench::RatioReporter& reporter) {
    reporter.print_ratio("extract_id_card_fields / bare OCR forwards", "BM_ExtractIdCardFields",
                         "BM_BareOcrForwards");
    reporter.print_ratio("verify_face_frame / bare detection + fingerprint", "BM_VerifyFaceFrame",
                         "BM_BareDetectAndFingerprint");
    reporter.print_ratio("encode_jpeg 4000x3000 / one bare imencode", "BM_EncodeJpeg4000x3000",
                         "BM_BareImencode4000x3000");
  });
}
