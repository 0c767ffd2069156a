#include <gtest/gtest.h>

#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <vector>

#include "ai/ai_test_support.h"
#include "app/ai/adapters/onnx_object.h"
#include "app/ai/cascades.h"
#include "support/test_support.h"

namespace ovira::ai {
namespace {

using fixtures::find_kind;
using fixtures::kinds;

// One candidate row of a YOLO output.
struct Row {
  double cx, cy, w, h;
  std::vector<std::pair<int, double>> scores;  // class index -> score
};

// A YOLOv8-layout tensor [1, 84, N] (or [1, 85, N] with objectness 1.0).
cv::Mat yolo_tensor(const std::vector<Row>& rows, bool objectness = false) {
  const int channels = objectness ? 85 : 84;
  // Real models give thousands of candidates; at least 100 keeps the
  // channels-first layout recognisable (84 < N).
  const int n = std::max<int>(100, static_cast<int>(rows.size()));
  const int dims[] = {1, channels, n};
  cv::Mat t(3, dims, CV_32F, cv::Scalar(0));
  const int first = objectness ? 5 : 4;
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const Row& r = rows[i];
    t.at<float>(0, 0, i) = static_cast<float>(r.cx);
    t.at<float>(0, 1, i) = static_cast<float>(r.cy);
    t.at<float>(0, 2, i) = static_cast<float>(r.w);
    t.at<float>(0, 3, i) = static_cast<float>(r.h);
    if (objectness) t.at<float>(0, 4, i) = 1.0f;
    for (auto [c, s] : r.scores) t.at<float>(0, first + c, i) = static_cast<float>(s);
  }
  return t;
}

// Phone at (x, y, w, h) in frame pixels (640-wide frames map 1:1).
Row phone(double x, double y, double w, double h, double score,
          std::vector<std::pair<int, double>> extra = {}) {
  Row r{x + w / 2, y + h / 2, w, h, {{67, score}}};
  for (auto e : extra) r.scores.push_back(e);
  return r;
}
Row box_of(int cls, double x, double y, double w, double h, double score) {
  return Row{x + w / 2, y + h / 2, w, h, {{cls, score}}};
}

// An inference session that returns scripted outputs: `normal` for a full
// frame, `zoomed` for a zoom-out canvas (told apart by the grey border the
// canvas has at its top-left corner).
class ScriptedSession : public InferenceSession {
 public:
  explicit ScriptedSession(int size = 640) : info_{"images", {1, 3, size, size}} {}
  const OnnxInputInfo& input() const override { return info_; }
  std::vector<cv::Mat> run(const cv::Mat& input) override {
    ++calls;
    const float corner = input.ptr<float>(0, 0)[0];
    const bool zoom_canvas = std::abs(corner - 114.0f / 255.0f) < 1e-4f;
    if (zoom_canvas) {
      ++zoom_calls;
      return {zoomed ? zoomed() : yolo_tensor({})};
    }
    return {normal ? normal() : yolo_tensor({})};
  }
  std::vector<std::string> providers() const override { return {"CPUExecutionProvider"}; }

  std::function<cv::Mat()> normal;
  std::function<cv::Mat()> zoomed;
  int calls = 0;
  int zoom_calls = 0;

 private:
  OnnxInputInfo info_;
};

struct Harness {
  ScriptedSession* session;
  std::unique_ptr<OnnxObjectAdapter> adapter;
  double now = 0.0;
};

Harness make_adapter(std::function<cv::Mat()> normal, std::function<cv::Mat()> zoomed = {}) {
  auto s = std::make_unique<ScriptedSession>();
  Harness h{s.get(), nullptr};
  s->normal = std::move(normal);
  s->zoomed = std::move(zoomed);
  h.adapter = std::make_unique<OnnxObjectAdapter>(std::move(s));
  return h;
}

// A plain 640 x 480 frame (scale 1: boxes in input pixels are frame pixels).
// Dark, so the face cascade of the glare check finds nothing.
cv::Mat plain_frame() {
  return cv::Mat(480, 640, CV_8UC3, cv::Scalar(30, 40, 50));
}

TEST(ObjectParsing, LayoutsWithAndWithoutObjectnessAgree) {
  std::vector<Row> rows = {phone(100, 100, 40, 80, 0.8), box_of(0, 300, 50, 200, 300, 0.9),
                           box_of(41, 10, 10, 50, 50, 0.1)};
  auto a = parse_detections(yolo_tensor(rows, false), 1.0);
  auto b = parse_detections(yolo_tensor(rows, true), 1.0);
  ASSERT_EQ(a.detections.size(), 2u);  // the 0.1 cup is under the keep threshold
  ASSERT_EQ(b.detections.size(), a.detections.size());
  for (std::size_t i = 0; i < a.detections.size(); ++i) {
    EXPECT_EQ(a.detections[i].label, b.detections[i].label);
    EXPECT_NEAR(a.detections[i].score, b.detections[i].score, 1e-6);
    EXPECT_NEAR(a.detections[i].box.x, b.detections[i].box.x, 1e-4);
  }
  EXPECT_EQ(a.detections[0].label, "person");  // best first
  EXPECT_EQ(a.detections[1].label, "cell phone");
  EXPECT_NEAR(a.detections[1].box.x, 100, 1e-4);
  EXPECT_NEAR(a.detections[1].box.height, 80, 1e-4);
}

TEST(ObjectParsing, RowsFirstLayoutScaleAndLimits) {
  // [N, 84] rows, boxes mapped back by the letterbox scale.
  std::vector<Row> rows;
  for (int i = 0; i < 100; ++i) rows.push_back(box_of(i % 80, i, i, 10, 10, 0.3 + i * 0.001));
  cv::Mat t = yolo_tensor(rows);
  cv::Mat rows_first = t.reshape(1, 84).t();  // 100 x 84
  auto parsed = parse_detections(rows_first, 0.5);
  ASSERT_EQ(parsed.detections.size(), 80u);
  EXPECT_NEAR(parsed.detections[0].score, 0.399, 1e-6);
  EXPECT_NEAR(parsed.detections[0].box.width, 20, 1e-4);
  // An index beyond the list gets a generated label; too few columns give nothing.
  EXPECT_EQ(coco_label(80), "class_80");
  EXPECT_TRUE(parse_detections(cv::Mat(10, 5, CV_32F, cv::Scalar(1)), 1.0).detections.empty());
}

TEST(ObjectParsing, ContainerScoreAndTensorWideBookScore) {
  // Row 0: a phone that also scores as a cup and a book (the phone wins).
  auto parsed = parse_detections(
      yolo_tensor({phone(0, 0, 40, 80, 0.6, {{41, 0.31}, {39, 0.2}, {73, 0.4}})}), 1.0);
  ASSERT_EQ(parsed.detections.size(), 1u);
  EXPECT_NEAR(parsed.detections[0].container_score, 0.31, 1e-6);
  EXPECT_NEAR(parsed.book_score, 0.4, 1e-6);
}

TEST(Letterbox, PadsRightAndBelowWithGrey) {
  cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(255, 0, 0));  // blue
  double scale = 0;
  cv::Mat blob = letterbox(frame, 64, scale);
  EXPECT_DOUBLE_EQ(scale, 0.2);
  ASSERT_EQ(blob.dims, 4);
  EXPECT_EQ(blob.size[1], 3);
  // RGB order: blue lands in channel 2; the padding below row 48 is 114.
  EXPECT_FLOAT_EQ(blob.ptr<float>(0, 2)[0], 1.0f);
  EXPECT_FLOAT_EQ(blob.ptr<float>(0, 0)[0], 0.0f);
  EXPECT_NEAR(blob.ptr<float>(0, 0)[60 * 64 + 10], 114.0f / 255.0f, 1e-6);
}

// The tensor reused pass after pass: a tall picture after a wide one leaves
// nothing of the wide one behind, and a different size makes a new tensor.
TEST(Letterbox, AReusedTensorHoldsOnlyTheNewestPicture) {
  cv::Mat wide(32, 64, CV_8UC3, cv::Scalar(10, 200, 30));
  cv::Mat tall(64, 32, CV_8UC3, cv::Scalar(250, 5, 90));
  double scale = 0;
  cv::Mat reused;
  letterbox_into(wide, 64, scale, reused);
  const float* first = reused.ptr<float>();
  letterbox_into(tall, 64, scale, reused);
  EXPECT_EQ(reused.ptr<float>(), first) << "the memory is reused";
  const cv::Mat fresh = letterbox(tall, 64, scale);
  ASSERT_EQ(reused.total(), fresh.total());
  EXPECT_EQ(cv::norm(reused.reshape(1, 1), fresh.reshape(1, 1), cv::NORM_INF), 0.0);
  // Right of the tall picture is padding, where the wide one had been.
  EXPECT_NEAR(reused.ptr<float>(0, 0)[10 * 64 + 50], 114.0f / 255.0f, 1e-6);
  letterbox_into(tall, 32, scale, reused);
  EXPECT_EQ(reused.size[3], 32);
}

TEST(PhoneFilters, ShapeRejectsTinyBoxesAndPens) {
  struct Case {
    double w, h;
    bool kept;
  } cases[] = {{25, 30, false}, {30, 100, false}, {40, 80, true}, {0.5, 80, false}};
  for (const auto& c : cases) {
    Detection d{"cell phone", 0.8, cv::Rect2d(0, 0, c.w, c.h), 0.0};
    EXPECT_EQ(looks_like_phone(d), c.kept) << c.w << "x" << c.h;
  }
}

TEST(PhoneFilters, MugsAndBottlesAreNotPhones) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    bool kept;
  } cases[] = {
      {"phone row also scoring cup 0.31", {phone(100, 100, 40, 80, 0.6, {{41, 0.31}})}, false},
      {"phone row scoring cup 0.29", {phone(100, 100, 40, 80, 0.6, {{41, 0.29}})}, true},
      {"cup detection covering the phone",
       {phone(100, 100, 40, 80, 0.6), box_of(41, 110, 100, 60, 60, 0.25)},
       false},
      {"weak cup detection covering the phone",
       {phone(100, 100, 40, 80, 0.6), box_of(41, 110, 100, 60, 60, 0.24)},
       true},
      {"phone beside a cup (no overlap)",
       {phone(100, 100, 40, 80, 0.8), box_of(41, 300, 100, 60, 60, 0.9)},
       true},
      {"near-square with a little container score",
       {phone(100, 100, 60, 70, 0.6, {{45, 0.1}})},
       false},
      {"near-square but a clear phone", {phone(100, 100, 60, 70, 0.75, {{45, 0.1}})}, true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_detections(yolo_tensor(c.rows), 1.0);
    EXPECT_EQ(phone_candidates(parsed.detections).size(), c.kept ? 1u : 0u) << c.what;
  }
}

TEST(OnnxObjectAdapter, ReportsPhonesByTier) {
  struct Case {
    double score;
    bool reported;
    double confidence;
  } cases[] = {{0.44, false, 0}, {0.5, true, 0.5}, {0.6, true, 0.82}, {0.72, true, 0.93}};
  for (const auto& c : cases) {
    auto h = make_adapter([&] { return yolo_tensor({phone(100, 100, 40, 80, c.score)}); });
    auto obs = h.adapter->analyze(plain_frame());
    const Observation* p = find_kind(obs, "PHONE_DETECTED");
    ASSERT_EQ(p != nullptr, c.reported) << c.score << " " << kinds(obs);
    if (!p) continue;
    EXPECT_DOUBLE_EQ(p->confidence, c.confidence);
    EXPECT_EQ(p->source, "PRIMARY_CAMERA");
    EXPECT_EQ(p->metadata["label"], "cell phone");
    EXPECT_EQ(p->metadata["confirmed"], false);
    EXPECT_NEAR(p->metadata["raw_confidence"].get<double>(), c.score, 1e-4);
    EXPECT_TRUE(p->metadata["zoom_out"].is_null());
    EXPECT_EQ(p->metadata["box"], Json({100.0, 100.0, 40.0, 80.0}));
  }
}

TEST(OnnxObjectAdapter, PenShapedBoxIsNotReported) {
  auto h = make_adapter([] { return yolo_tensor({phone(100, 100, 20, 120, 0.9)}); });
  EXPECT_EQ(find_kind(h.adapter->analyze(plain_frame()), "PHONE_DETECTED"), nullptr);
}

TEST(OnnxObjectAdapter, ConfirmsThreeClearSightingsSpanningFourSeconds) {
  auto h = make_adapter([] { return yolo_tensor({phone(100, 100, 40, 80, 0.72)}); });
  h.adapter->set_clock([&] { return h.now; });
  auto confidence_at = [&](double t) {
    h.now = t;
    auto obs = h.adapter->analyze(plain_frame());
    const Observation* p = find_kind(obs, "PHONE_DETECTED");
    return p ? p->confidence : -1.0;
  };
  EXPECT_DOUBLE_EQ(confidence_at(0), 0.93);
  EXPECT_DOUBLE_EQ(confidence_at(1), 0.93);
  EXPECT_DOUBLE_EQ(confidence_at(2), 0.93);  // three sightings, span only 2 s
  EXPECT_DOUBLE_EQ(confidence_at(4), 0.99);
  h.now = 5;
  EXPECT_EQ(find_kind(h.adapter->analyze(plain_frame()), "PHONE_DETECTED")->metadata["confirmed"],
            true);

  auto late = make_adapter([] { return yolo_tensor({phone(100, 100, 40, 80, 0.72)}); });
  late.adapter->set_clock([&] { return late.now; });
  for (double t : {0.0, 7.0, 8.0}) {
    late.now = t;
    auto obs = late.adapter->analyze(plain_frame());
    EXPECT_DOUBLE_EQ(find_kind(obs, "PHONE_DETECTED")->confidence, 0.93) << t;
  }
}

TEST(OnnxObjectAdapter, UnclearPhonesNeverConfirm) {
  auto h = make_adapter([] { return yolo_tensor({phone(100, 100, 40, 80, 0.65)}); });
  h.adapter->set_clock([&] { return h.now; });
  for (double t : {0.0, 1.0, 2.0, 3.0, 4.0, 5.0}) {
    h.now = t;
    EXPECT_DOUBLE_EQ(find_kind(h.adapter->analyze(plain_frame()), "PHONE_DETECTED")->confidence,
                     0.82);
  }
}

TEST(OnnxObjectAdapter, ZoomOutPassesAlternateOnFramesWithoutAClearPhone) {
  // The model sees a small phone only on the shrunk canvas. With factor f the
  // canvas shows the frame shrunk about its centre.
  auto h = make_adapter([] { return yolo_tensor({}); },
                        [] { return yolo_tensor({phone(300, 200, 40, 60, 0.6)}); });
  std::vector<Json> zooms;
  for (int frame = 1; frame <= 5; ++frame) {
    auto obs = h.adapter->analyze(plain_frame());
    const Observation* p = find_kind(obs, "PHONE_DETECTED");
    zooms.push_back(p ? p->metadata["zoom_out"] : Json("none"));
  }
  EXPECT_EQ(zooms, (std::vector<Json>{"none", 0.5, "none", 0.35, "none"}));
  EXPECT_EQ(h.session->zoom_calls, 2);
  EXPECT_EQ(h.session->calls, 7);

  // The box maps back to the full frame: x = (x - x0) / f with x0 = (640 - 320) / 2.
  auto again = make_adapter([] { return yolo_tensor({}); },
                            [] { return yolo_tensor({phone(300, 200, 40, 60, 0.6)}); });
  again.adapter->analyze(plain_frame());
  auto obs = again.adapter->analyze(plain_frame());
  const Observation* p = find_kind(obs, "PHONE_DETECTED");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->metadata["box"], Json({(300.0 - 160.0) / 0.5, (200.0 - 120.0) / 0.5, 80.0, 120.0}));
  EXPECT_DOUBLE_EQ(p->confidence, 0.82);
}

TEST(OnnxObjectAdapter, ZoomOutNeedsAStrongerHitAndAClearPhoneStopsTheCycle) {
  // A zoom hit at 0.5 is below the zoom minimum: the normal 0.46 stays.
  auto weak = make_adapter([] { return yolo_tensor({phone(100, 100, 40, 80, 0.46)}); },
                           [] { return yolo_tensor({phone(300, 200, 40, 60, 0.5)}); });
  weak.adapter->analyze(plain_frame());
  auto obs = weak.adapter->analyze(plain_frame());
  ASSERT_NE(find_kind(obs, "PHONE_DETECTED"), nullptr);
  EXPECT_TRUE(find_kind(obs, "PHONE_DETECTED")->metadata["zoom_out"].is_null());

  // Frames with a clear phone never run or advance the extra pass.
  auto clear = make_adapter([] { return yolo_tensor({phone(100, 100, 40, 80, 0.8)}); });
  for (int i = 0; i < 4; ++i) clear.adapter->analyze(plain_frame());
  EXPECT_EQ(clear.session->zoom_calls, 0);
}

TEST(OnnxObjectAdapter, GlareOnSpectaclesIsDroppedAndAPhoneBelowTheFaceKept) {
  auto cascade = load_cascade(CASCADE_NAME);
  if (!cascade) GTEST_SKIP() << "face cascade not installed (opencv-data)";
  cv::Mat photo = fixtures::load_photo(fixtures::ASTRONAUT);
  if (photo.empty()) GTEST_SKIP() << "astronaut photo not installed (python3-skimage)";
  cv::Mat frame;
  cv::resize(photo, frame, cv::Size(640, 640));
  std::vector<cv::Rect> faces;
  cv::Mat gray;
  cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  cascade->detectMultiScale(gray, faces, 1.1, 5, 0, cv::Size(40, 40));
  ASSERT_FALSE(faces.empty());
  const cv::Rect f = faces[0];
  // A small bright box centred in the eye band (area well under 35 % of the face).
  const double gw = f.width * 0.4, gh = f.height * 0.25;
  const double gx = f.x + f.width * 0.3 - gw / 2, gy = f.y + f.height * 0.4 - gh / 2;
  ASSERT_GE(gw * gh, 900.0);
  auto in_band = make_adapter([&] { return yolo_tensor({phone(gx, gy, gw, gh, 0.8)}); });
  EXPECT_EQ(find_kind(in_band.adapter->analyze(frame), "PHONE_DETECTED"), nullptr);
  // The same box below the face is kept.
  const double by = f.y + f.height * 1.1;
  auto below = make_adapter([&] { return yolo_tensor({phone(gx, by, gw, gh, 0.8)}); });
  EXPECT_NE(find_kind(below.adapter->analyze(frame), "PHONE_DETECTED"), nullptr);
  // A phone held over the face is much larger than a lens: kept.
  auto big = make_adapter([&] {
    return yolo_tensor({phone(f.x + f.width * 0.2, f.y, f.width * 0.6, f.height * 0.9, 0.8)});
  });
  EXPECT_NE(find_kind(big.adapter->analyze(frame), "PHONE_DETECTED"), nullptr);
}

TEST(OnnxObjectAdapter, WithoutAFaceCascadeNothingIsGlare) {
  cv::Mat photo = fixtures::load_photo(fixtures::ASTRONAUT);
  if (photo.empty()) GTEST_SKIP() << "astronaut photo not installed";
  cv::Mat frame;
  cv::resize(photo, frame, cv::Size(640, 640));
  set_cascade_search_dirs_for_tests(std::vector<std::filesystem::path>{});
  auto h = make_adapter([] { return yolo_tensor({phone(240, 150, 60, 40, 0.8)}); });
  auto obs = h.adapter->analyze(frame);
  set_cascade_search_dirs_for_tests(std::nullopt);
  EXPECT_NE(find_kind(obs, "PHONE_DETECTED"), nullptr);
}

TEST(OnnxObjectAdapter, SecondPersonNeedsAClearDistinctPersonAndConfirms) {
  // Overlapping boxes (IoU 0.5) are one person: nothing reported.
  auto overlap = make_adapter([] {
    return yolo_tensor({box_of(0, 0, 0, 300, 300, 0.9), box_of(0, 100, 0, 300, 300, 0.86)});
  });
  EXPECT_EQ(find_kind(overlap.adapter->analyze(plain_frame()), "MULTIPLE_FACES"), nullptr);

  // Distinct, second box 30 % of the first: 0.93, 0.93, then 0.99.
  auto pair = make_adapter([] {
    return yolo_tensor({box_of(0, 0, 0, 200, 300, 0.9), box_of(0, 400, 0, 100, 180, 0.86)});
  });
  std::vector<double> seen;
  for (int i = 0; i < 4; ++i) {
    auto obs = pair.adapter->analyze(plain_frame());
    const Observation* m = find_kind(obs, "MULTIPLE_FACES");
    ASSERT_NE(m, nullptr);
    seen.push_back(m->confidence);
    EXPECT_EQ(m->metadata["count"], 2);
    EXPECT_EQ(m->metadata["detector"], "yolo");
    EXPECT_EQ(m->metadata["note"], "extra_person");
    EXPECT_NEAR(m->metadata["size_ratio"].get<double>(), 0.3, 1e-9);
    EXPECT_EQ(m->metadata["confirmed"], m->confidence >= 0.99);
  }
  EXPECT_EQ(seen, (std::vector<double>{0.93, 0.93, 0.99, 0.99}));
}

TEST(OnnxObjectAdapter, WeakOrHalfVisibleSecondPersonNeverConfirms) {
  struct Case {
    const char* what;
    double second_score;
    double second_w, second_h;
    double confidence;
  } cases[] = {
      {"weak second person", 0.5, 100, 180, 0.5},
      {"mid second person", 0.6, 100, 180, 0.78},
      {"half-visible (small) second person", 0.9, 60, 100, 0.93},
  };
  for (const auto& c : cases) {
    auto h = make_adapter([&] {
      return yolo_tensor({box_of(0, 0, 0, 200, 300, 0.95),
                          box_of(0, 400, 0, c.second_w, c.second_h, c.second_score)});
    });
    for (int i = 0; i < 5; ++i) {
      auto obs = h.adapter->analyze(plain_frame());
      const Observation* m = find_kind(obs, "MULTIPLE_FACES");
      ASSERT_NE(m, nullptr) << c.what;
      EXPECT_DOUBLE_EQ(m->confidence, c.confidence) << c.what << " frame " << i;
    }
  }
}

TEST(OnnxObjectAdapter, BookFromAnyRowAndObservationOrder) {
  // Class "book" scores 0.4 in a row that a person wins.
  auto h = make_adapter([] {
    Row r = box_of(0, 0, 0, 200, 300, 0.9);
    r.scores.push_back({73, 0.4});
    return yolo_tensor({r, box_of(0, 400, 0, 200, 300, 0.9), phone(250, 300, 40, 80, 0.8)});
  });
  auto obs = h.adapter->analyze(plain_frame());
  ASSERT_EQ(obs.size(), 3u) << kinds(obs);
  EXPECT_EQ(obs[0].kind, "PHONE_DETECTED");
  EXPECT_EQ(obs[1].kind, "BOOK_DETECTED");
  EXPECT_NEAR(obs[1].confidence, 0.4, 1e-6);
  EXPECT_EQ(obs[1].metadata["label"], "book");
  EXPECT_EQ(obs[2].kind, "MULTIPLE_FACES");

  auto weak = make_adapter([] { return yolo_tensor({box_of(73, 0, 0, 100, 100, 0.34)}); });
  EXPECT_EQ(find_kind(weak.adapter->analyze(plain_frame()), "BOOK_DETECTED"), nullptr);
}

TEST(OnnxObjectAdapter, ModelDiscoveryAndAbsence) {
  ovira::testing::TempDir dir;
  EXPECT_FALSE(OnnxObjectAdapter::find_model(dir.path()).has_value());
  OnnxObjectAdapter idle(dir.path());
  EXPECT_FALSE(idle.available());
  EXPECT_TRUE(idle.analyze(plain_frame()).empty());

  ovira::testing::write_text(dir / "face_detection_yunet_2023mar.onnx", "x");
  ovira::testing::write_text(dir / "zeta.onnx", "x");
  ovira::testing::write_text(dir / "alpha.onnx", "x");
  EXPECT_EQ(OnnxObjectAdapter::find_model(dir.path())->filename(), "alpha.onnx");
  ovira::testing::write_text(dir / "yolov8n.onnx", "x");
  EXPECT_EQ(OnnxObjectAdapter::find_model(dir.path())->filename(), "yolov8n.onnx");
  // A file that is not a model leaves the detector unavailable, without throwing.
  OnnxObjectAdapter broken(dir.path());
  EXPECT_FALSE(broken.available());
}

}  // namespace
}  // namespace ovira::ai
