/*
 * Runs the Haar detector, the MediaPipe adapter, the BlazeFace detector and the face filters they
 * rely on against photos, synthetic frames and scripted backends. Detectors carry state from one
 * analyze call to the next, such as the previous frame's brightness, how long a face has been
 * absent and how often a second face was seen, so tests build a new one wherever history would
 * disturb the result. Tests that need cascades, photos or the model skip, or pass over a photo,
 * when these are not installed.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "ai/ai_test_support.h"
#include "app/ai/adapters/mediapipe_face.h"
#include "app/ai/adapters/opencv_face.h"
#include "app/ai/cascades.h"
#include "app/platform_support/os_hints.h"
#include "support/test_support.h"

namespace ovira::ai {
namespace {

using fixtures::count_kind;
using fixtures::find_kind;
using fixtures::kinds;

// The kinds that describe where a single face sits. MULTIPLE_FACES is not among them, so a frame
// reported only with that kind has no placement.
const char* const PLACEMENT_KINDS[] = {"FACE_PRESENT", "FACE_OUT_OF_FRAME", "FACE_TOO_FAR",
                                       "FACE_TOO_CLOSE"};

// The pointer refers into obs, so the list must outlive it. Returns nullptr when no placement kind
// is present.
const Observation* placement_of(const Observations& obs) {
  for (const char* k : PLACEMENT_KINDS) {
    if (auto* o = find_kind(obs, k)) return o;
  }
  return nullptr;
}

// An unreadable file gives an empty Mat. The caller tests for that and chooses between GTEST_SKIP
// and going on to the next photo, since GTEST_SKIP leaves a void function and cannot be used in
// one that returns a value.
cv::Mat photo_or_skip(const char* path) {
  cv::Mat img = fixtures::load_photo(path);
  return img;
}

// Only the main cascade is checked here. A skip in SetUp keeps the test body from running.
class HaarOnPhotos : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cascade_path(CASCADE_NAME)) GTEST_SKIP() << "Haar cascades not installed (opencv-data)";
  }
};

TEST_F(HaarOnPhotos, OneFaceInEachPortrait) {
  for (const char* path : {fixtures::ASTRONAUT, fixtures::GRACE_HOPPER}) {
    cv::Mat img = photo_or_skip(path);
    if (img.empty()) {
      std::cout << "photo not installed: " << path << "\n";
      continue;
    }
    // A new detector for each photo: with a shared one, the brightness change between two photos
    // could be reported as camera movement.
    OpenCVFaceFallback haar;
    auto obs = haar.analyze(fixtures::scale_longer_edge(img, 360));
    const Observation* p = placement_of(obs);
    ASSERT_NE(p, nullptr) << path << ": " << kinds(obs);
    EXPECT_EQ(p->metadata["faces"], 1) << path;
    EXPECT_EQ(p->source, "PRIMARY_CAMERA");
    EXPECT_EQ(count_kind(obs, "MULTIPLE_FACES"), 0) << path;
    EXPECT_EQ(count_kind(obs, "CAMERA_BLOCKED"), 0) << path;
    // The size is asserted first because the next line indexes the first track.
    ASSERT_EQ(p->metadata["tracks"].size(), 1u);
    EXPECT_EQ(p->metadata["tracks"][0]["identity_recognition"], false);
  }
}

TEST_F(HaarOnPhotos, NoFaceInPhotosWithoutPeople) {
  for (const char* path : {fixtures::CHELSEA, fixtures::COFFEE, fixtures::ROCKET}) {
    cv::Mat img = photo_or_skip(path);
    if (img.empty()) continue;
    OpenCVFaceFallback haar;
    auto obs = haar.analyze(fixtures::scale_longer_edge(img, 360));
    // An empty result would not be enough: the detector has to state the absence, and no placement
    // may stand beside it.
    EXPECT_NE(find_kind(obs, "FACE_ABSENT"), nullptr) << path << ": " << kinds(obs);
    EXPECT_EQ(placement_of(obs), nullptr) << path;
  }
}

TEST_F(HaarOnPhotos, TwoFacesSideBySideConfirmOnTheThirdSample) {
  cv::Mat pair = fixtures::two_portraits();
  if (pair.empty()) GTEST_SKIP() << "portrait photos not installed";
  OpenCVFaceFallback haar;
  double now = 100.0;
  // The lambda holds now by reference, so moving the variable moves the detector's time. The
  // samples fall at 100.0, 100.4 and 100.8.
  haar.set_clock([&] { return now; });
  std::vector<double> confidences;
  for (int i = 0; i < 3; ++i) {
    auto obs = haar.analyze(pair);
    const Observation* m = find_kind(obs, "MULTIPLE_FACES");
    ASSERT_NE(m, nullptr) << kinds(obs);
    EXPECT_EQ(m->metadata["faces"], 2);
    EXPECT_EQ(m->metadata["detector"], "haar");
    confidences.push_back(m->confidence);
    now += 0.4;
  }
  // Two sightings stay at 0.93; the third in a row lifts the same pair to 0.99.
  EXPECT_DOUBLE_EQ(confidences[0], 0.93);
  EXPECT_DOUBLE_EQ(confidences[1], 0.93);
  EXPECT_DOUBLE_EQ(confidences[2], 0.99);
}

TEST_F(HaarOnPhotos, BlackFrameIsBlockedAndFaceAbsentWithATimer) {
  OpenCVFaceFallback haar;
  double now = 10.0;
  haar.set_clock([&] { return now; });
  // A black frame yields both kinds at once: the lens looks covered, and no face is found either.
  // The absence timer starts with this first frame.
  cv::Mat black(270, 360, CV_8UC3, cv::Scalar::all(0));
  auto first = haar.analyze(black);
  EXPECT_NE(find_kind(first, "CAMERA_BLOCKED"), nullptr);
  EXPECT_DOUBLE_EQ(find_kind(first, "CAMERA_BLOCKED")->confidence, 0.8);
  ASSERT_NE(find_kind(first, "FACE_ABSENT"), nullptr);
  EXPECT_DOUBLE_EQ(find_kind(first, "FACE_ABSENT")->confidence, 0.85);
  now = 10.8;
  auto second = haar.analyze(black);
  // From 10.0 to 10.8 is 0.8 s. The tolerance is needed because 10.8 - 10.0 is not exactly 0.8 in
  // floating point.
  EXPECT_NEAR(find_kind(second, "FACE_ABSENT")->metadata["duration_absent_s"].get<double>(), 0.8,
              1e-9);
}

TEST_F(HaarOnPhotos, DarkPortraitIsFoundAfterContrastBoost) {
  cv::Mat img = photo_or_skip(fixtures::GRACE_HOPPER);
  if (img.empty()) GTEST_SKIP() << "photo not installed";
  cv::Mat dark;
  // A factor of 0.25 turns a pixel of 200 into 50, and -1 keeps the pixel type. The frame must be
  // dark enough to be hard, yet not count as a covered lens.
  fixtures::scale_longer_edge(img, 360).convertTo(dark, -1, 0.25, 0);  // a dim webcam
  OpenCVFaceFallback haar;
  auto obs = haar.analyze(dark);
  EXPECT_EQ(count_kind(obs, "CAMERA_BLOCKED"), 0) << kinds(obs);
  EXPECT_NE(placement_of(obs), nullptr) << kinds(obs);
}

// A rise of 40 in mean brightness is tolerated, 60 gives 0.75, and 80 and 120 both give 0.95, so
// the confidence levels off there.
TEST_F(HaarOnPhotos, CameraMovedByMeanDifference) {
  struct Case {
    int jump;
    double confidence;  // < 0: no observation
  } cases[] = {{40, -1}, {60, 0.75}, {80, 0.95}, {120, 0.95}};
  for (const auto& c : cases) {
    OpenCVFaceFallback haar;
    // A textured wall (not covered), then the same wall brighter by `jump`.
    cv::Mat wall(270, 360, CV_8UC3);
    // Noise from 0 to 99 blurred this strongly settles near 50, and the left half is then raised
    // to about 110. Even the largest jump gives about 230, below 255, so nothing saturates and the
    // mean rises by the full jump.
    cv::randu(wall, cv::Scalar::all(0), cv::Scalar::all(100));
    cv::GaussianBlur(wall, wall, cv::Size(0, 0), 12);
    cv::Mat halves = wall.clone();
    halves(cv::Rect(0, 0, 180, 270)) += cv::Scalar::all(60);
    // The first frame only sets the brightness that the next one is compared with, so its result
    // is not used.
    haar.analyze(halves);
    cv::Mat moved = halves + cv::Scalar::all(c.jump);
    auto obs = haar.analyze(moved);
    const Observation* m = find_kind(obs, "CAMERA_MOVED");
    if (c.confidence < 0) {
      EXPECT_EQ(m, nullptr) << c.jump;
    } else {
      ASSERT_NE(m, nullptr) << c.jump << ": " << kinds(obs);
      EXPECT_NEAR(m->confidence, c.confidence, 0.02) << c.jump;
    }
  }
}

TEST_F(HaarOnPhotos, WithoutTheEyeCascadeSecondFacesNeverConfirm) {
  cv::Mat pair = fixtures::two_portraits();
  if (pair.empty()) GTEST_SKIP() << "portrait photos not installed";
  // Only the main cascade is installed: no second try, no eye check.
  ovira::testing::TempDir dir;
  std::filesystem::create_symlink(*cascade_path(CASCADE_NAME), dir / CASCADE_NAME);
  // The override must surround the constructor: the cascades are looked up there, and the nullopt
  // below ends the override before other tests run. The link above is made first, while
  // cascade_path still finds the installed file.
  set_cascade_search_dirs_for_tests(std::vector<std::filesystem::path>{dir.path()});
  OpenCVFaceFallback haar;
  set_cascade_search_dirs_for_tests(std::nullopt);
  ASSERT_TRUE(haar.has_main_cascade());
  ASSERT_FALSE(haar.has_eye_cascade());
  // Five samples go past the three that confirm a pair when the eye cascade is there, so a
  // confidence that still rose with repetition would show.
  for (int i = 0; i < 5; ++i) {
    auto obs = haar.analyze(pair);
    const Observation* m = find_kind(obs, "MULTIPLE_FACES");
    ASSERT_NE(m, nullptr) << kinds(obs);
    const double balance = m->metadata["area_balance"].get<double>();
    // Without eye confirmation the confidence depends on how alike the two face areas are: a
    // balance of 0.6, for example, gives 0.78.
    const double expected = balance >= 0.7 ? 0.93 : (balance >= 0.55 ? 0.78 : 0.58);
    EXPECT_DOUBLE_EQ(m->confidence, expected) << "sample " << i << " balance " << balance;
    EXPECT_EQ(m->metadata["eyes_confirmed"], false);
  }
}

TEST(HaarWithoutCascades, ReportsOnlyBlockedAndMoved) {
  // An empty list means no folder is searched at all, unlike nullopt, which ends the override.
  set_cascade_search_dirs_for_tests(std::vector<std::filesystem::path>{});
  OpenCVFaceFallback haar;
  set_cascade_search_dirs_for_tests(std::nullopt);
  EXPECT_FALSE(haar.has_main_cascade());
  cv::Mat img = fixtures::load_photo(fixtures::ASTRONAUT);
  // Plain grey stands in for a missing photo. Its fall from 90 to 0 is still larger than the 60
  // that already counts as movement in CameraMovedByMeanDifference.
  if (img.empty()) img = cv::Mat(360, 360, CV_8UC3, cv::Scalar::all(90));
  cv::Mat frame = fixtures::scale_longer_edge(img, 360);
  // With no cascade nothing was searched, so the detector must not claim FACE_ABSENT. The first
  // frame has no predecessor either, which leaves the list empty.
  EXPECT_TRUE(haar.analyze(frame).empty());
  auto black = haar.analyze(cv::Mat(frame.size(), CV_8UC3, cv::Scalar::all(0)));
  ASSERT_EQ(black.size(), 2u) << kinds(black);  // blocked, and moved from the photo
  EXPECT_EQ(black[0].kind, "CAMERA_BLOCKED");
  EXPECT_EQ(black[1].kind, "CAMERA_MOVED");
}

// The main face covers 10000 square pixels. A side of 63.2 gives about 3994, or 40 %, and is
// dropped; 70.8 gives about 5013, or 50 %, and stays. The narrow and wide boxes, at 6000 and 6600,
// are large enough and fail on shape alone. The pen's centre is about 71 pixels from the main
// centre, the far box's about 130.
TEST(SecondaryFaceFilter, KeepsOnlyRealLookingSecondFaces) {
  const FaceBox main{cv::Rect2d(100, 100, 100, 100), 1.0};
  struct Case {
    const char* what;
    FaceBox other;
    FaceSource source;
    bool kept;
  } cases[] = {
      {"40 % of the main area", {cv::Rect2d(400, 100, 63.2, 63.2), 1.0}, FaceSource::HAAR, false},
      {"50 %, square, far away", {cv::Rect2d(400, 100, 70.8, 70.8), 1.0}, FaceSource::HAAR, true},
      {"too narrow", {cv::Rect2d(400, 100, 50, 120), 1.0}, FaceSource::HAAR, false},
      {"too wide", {cv::Rect2d(400, 100, 110, 60), 1.0}, FaceSource::HAAR, false},
      // centre 1.2 x the main face's longer side from the main centre
      {"pen by the mouth", {cv::Rect2d(180, 100, 80, 80), 1.0}, FaceSource::HAAR, false},
      {"far enough", {cv::Rect2d(240, 100, 80, 80), 1.0}, FaceSource::HAAR, true},
      {"weak MediaPipe score", {cv::Rect2d(400, 100, 80, 80), 0.6}, FaceSource::MEDIAPIPE, false},
      {"strong MediaPipe score", {cv::Rect2d(400, 100, 80, 80), 0.7}, FaceSource::MEDIAPIPE, true},
  };
  for (const auto& c : cases) {
    // The main face is passed last, so finding it in front shows that the filter sorts by area and
    // not that it keeps the input order.
    auto kept = filter_secondary_faces({c.other, main}, c.source);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.front().box, main.box) << c.what;  // largest first
    EXPECT_EQ(kept.size(), c.kept ? 2u : 1u) << c.what;
  }
}

// Centre and area are fractions of the frame. The position cases use an area of 0.1, neither too
// far nor too close, so only the centre decides. An area of 0.47 is too close under a limit of
// 0.45 but present under 0.5, which is why the limit is a parameter.
TEST(FacePlacement, Thresholds) {
  struct Case {
    double cx, cy, area, too_close;
    const char* kind;
  } cases[] = {
      {0.85, 0.5, 0.1, 0.45, "FACE_OUT_OF_FRAME"}, {0.17, 0.5, 0.1, 0.45, "FACE_OUT_OF_FRAME"},
      {0.5, 0.14, 0.1, 0.45, "FACE_OUT_OF_FRAME"}, {0.5, 0.96, 0.1, 0.45, "FACE_OUT_OF_FRAME"},
      {0.5, 0.5, 0.02, 0.45, "FACE_TOO_FAR"},      {0.5, 0.5, 0.47, 0.45, "FACE_TOO_CLOSE"},
      {0.5, 0.5, 0.47, 0.5, "FACE_PRESENT"},       {0.5, 0.5, 0.2, 0.45, "FACE_PRESENT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(face_placement(c.cx, c.cy, c.area, c.too_close), c.kind)
        << c.cx << "," << c.cy << " area " << c.area;
  }
}

TEST(EyeCheck, RealEyesPassAndAPlainPatchFails) {
  auto eyes = load_cascade(EYE_CASCADE_NAME);
  auto faces_cascade = load_cascade(CASCADE_NAME);
  if (!eyes || !faces_cascade) GTEST_SKIP() << "Haar cascades not installed";
  cv::Mat img = fixtures::load_photo(fixtures::GRACE_HOPPER);
  if (img.empty()) GTEST_SKIP() << "photo not installed";
  cv::Mat gray;
  cv::cvtColor(fixtures::scale_longer_edge(img, 360), gray, cv::COLOR_BGR2GRAY);
  std::vector<cv::Rect> found;
  faces_cascade->detectMultiScale(gray, found, 1.1, 5, 0, cv::Size(40, 40));
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(has_eyes(gray, cv::Rect2d(found[0]), *eyes));
  cv::Mat wall(gray.size(), CV_8UC1, cv::Scalar(128));
  // The same box fails on a plain grey image, so the answer comes from the pixels and not from the
  // box's size or place.
  EXPECT_FALSE(has_eyes(wall, cv::Rect2d(found[0]), *eyes));
  EXPECT_FALSE(has_eyes(gray, cv::Rect2d(0, 0, 10, 10), *eyes));  // too small a region
  // A face without eyes is dropped; the largest is always kept.
  std::vector<FaceBox> boxes{{cv::Rect2d(found[0]), 1.0}, {cv::Rect2d(found[0]), 1.0}};
  // Neither box has eyes on the wall, yet one stays because the first is kept without the check.
  EXPECT_EQ(drop_faces_without_eyes(boxes, wall, *eyes).size(), 1u);
}

// --- MediaPipe adapter: its logic on scripted detections and landmarks ---

class ScriptedFaces : public FaceDetectionBackend {
 public:
  // Ignores the image and returns a copy of the list, so a test can change faces between two
  // analyze calls.
  std::vector<FaceBox> detect(const cv::Mat&) override { return faces; }
  std::vector<FaceBox> faces;
};

// Plays back prepared meshes, one list of points per face, with coordinates as fractions of the
// image.
class ScriptedLandmarks : public LandmarkBackend {
 public:
  std::vector<std::vector<cv::Point2f>> detect(const cv::Mat&) override { return meshes; }
  std::vector<std::vector<cv::Point2f>> meshes;
};

std::vector<cv::Point2f> mesh_with_yaw(double yaw, std::size_t points = 478) {
  std::vector<cv::Point2f> m(points, cv::Point2f(0.5f, 0.5f));
  // A single point leaves no index 1 to move, so the mesh is returned as it is.
  if (points < 2) return m;
  // Index 454 needs at least 455 points. Smaller meshes use their first and last point as the
  // sides, for example 0 and 99 out of 100.
  const std::size_t left = points > 454 ? 234 : 0, right = points > 454 ? 454 : points - 1;
  m[left] = cv::Point2f(0.3f, 0.5f);
  m[right] = cv::Point2f(0.7f, 0.5f);
  m[1] = cv::Point2f(static_cast<float>(0.5 + yaw), 0.5f);
  return m;
}

TEST(MediaPipeFaceAdapter, PlacementUsesItsOwnThresholds) {
  auto faces = std::make_unique<ScriptedFaces>();
  // The adapter takes ownership in the next line, so this raw pointer is the only way to change
  // the script later. It is valid as long as mp lives.
  ScriptedFaces* script = faces.get();
  MediaPipeFaceAdapter mp(std::move(faces), nullptr);
  ASSERT_TRUE(mp.available());
  // On a 100 x 100 frame pixels read as percentages: the 80 x 80 box covers 0.64, the 10 x 10 box
  // 0.01, and the last box has its centre at x 0.85.
  cv::Mat frame(100, 100, CV_8UC3, cv::Scalar::all(120));
  struct Case {
    cv::Rect2d box;
    const char* kind;
    double confidence;
  } cases[] = {
      {cv::Rect2d(15.7, 15.7, 68.6, 68.6), "FACE_PRESENT", 0.75},  // area 0.47: Haar says too close
      {cv::Rect2d(10, 10, 80, 80), "FACE_TOO_CLOSE", 0.7},
      {cv::Rect2d(45, 45, 10, 10), "FACE_TOO_FAR", 0.7},
      {cv::Rect2d(75, 40, 20, 20), "FACE_OUT_OF_FRAME", 0.8},
  };
  for (const auto& c : cases) {
    script->faces = {{c.box, 0.9}};
    auto obs = mp.analyze(frame);
    // Exactly one observation, since without a landmark backend no head pose can be added.
    ASSERT_EQ(obs.size(), 1u) << c.kind << " " << kinds(obs);
    EXPECT_EQ(obs[0].kind, c.kind);
    EXPECT_DOUBLE_EQ(obs[0].confidence, c.confidence);
  }
  script->faces = {};
  auto none = mp.analyze(frame);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].kind, "FACE_ABSENT");
  EXPECT_DOUBLE_EQ(none[0].confidence, 0.8);
}

TEST(MediaPipeFaceAdapter, SecondFaceNeedsEyesAndPersistence) {
  if (!cascade_path(EYE_CASCADE_NAME)) GTEST_SKIP() << "eye cascade not installed";
  cv::Mat pair = fixtures::two_portraits();
  if (pair.empty()) GTEST_SKIP() << "portrait photos not installed";
  // Face boxes found by the Haar cascade stand in for the detector's output.
  auto cascade = load_cascade(CASCADE_NAME);
  cv::Mat gray;
  cv::cvtColor(pair, gray, cv::COLOR_BGR2GRAY);
  std::vector<cv::Rect> found;
  cascade->detectMultiScale(gray, found, 1.1, 5, 0, cv::Size(30, 30));
  // Both boxes are indexed below, so anything but two detections has to stop the test here.
  ASSERT_EQ(found.size(), 2u);
  auto faces = std::make_unique<ScriptedFaces>();
  faces->faces = {{cv::Rect2d(found[0]), 0.9}, {cv::Rect2d(found[1]), 0.9}};
  MediaPipeFaceAdapter mp(std::move(faces), nullptr);
  std::vector<double> seen;
  for (int i = 0; i < 3; ++i) {
    auto obs = mp.analyze(pair);
    ASSERT_EQ(obs.size(), 1u) << kinds(obs);
    EXPECT_EQ(obs[0].kind, "MULTIPLE_FACES");
    EXPECT_EQ(obs[0].metadata["detector"], "mediapipe");
    EXPECT_EQ(obs[0].metadata["eyes_confirmed"], true);
    seen.push_back(obs[0].confidence);
  }
  // The adapter raises the confidence on the third sample, as the Haar detector does, here with
  // samples taken back to back and no clock set.
  EXPECT_EQ(seen, (std::vector<double>{0.93, 0.93, 0.99}));

  // The same boxes on a picture without eyes: the second face is dropped.
  auto faces2 = std::make_unique<ScriptedFaces>();
  faces2->faces = {{cv::Rect2d(found[0]), 0.9}, {cv::Rect2d(found[1]), 0.9}};
  MediaPipeFaceAdapter blank(std::move(faces2), nullptr);
  // Uniform grey holds no eyes, so of the same two boxes only one is left and the frame is
  // reported as a single placed face.
  auto obs = blank.analyze(cv::Mat(pair.size(), CV_8UC3, cv::Scalar::all(128)));
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_NE(placement_of(obs), nullptr);
}

// The confidence is the size of the yaw, capped at 0.95: -0.5 gives 0.5 and 1.2 gives 0.95. A yaw
// of 0.1 is too small to report, and a mesh of one point yields nothing.
TEST(MediaPipeFaceAdapter, LookingAwayFromLandmarks) {
  struct Case {
    double yaw;
    std::size_t points;
    double confidence;  // < 0: nothing
  } cases[] = {{0.1, 478, -1},   {0.36, 478, 0.36}, {-0.5, 478, 0.5},
               {1.2, 478, 0.95}, {0.4, 100, 0.4},   {0.9, 1, -1}};
  for (const auto& c : cases) {
    auto lm = std::make_unique<ScriptedLandmarks>();
    lm->meshes = {mesh_with_yaw(c.points > 1 ? c.yaw : 0.0, c.points)};
    MediaPipeFaceAdapter mp(nullptr, std::move(lm));
    auto obs = mp.analyze(cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(100)));
    const Observation* away = find_kind(obs, "LOOKING_AWAY");
    if (c.confidence < 0) {
      EXPECT_EQ(away, nullptr) << c.yaw;
      continue;
    }
    ASSERT_NE(away, nullptr) << c.yaw;
    EXPECT_NEAR(away->confidence, c.confidence, 1e-6);
    EXPECT_EQ(away->metadata["note"], "probabilistic_head_pose");
    // The metadata keeps the sign and is not capped, so 1.2 stays 1.2 here. The tolerance covers
    // the float coordinates of the mesh.
    EXPECT_NEAR(away->metadata["yaw"].get<double>(), c.yaw, 1e-3);
  }
  EXPECT_DOUBLE_EQ(estimate_yaw({}), 0.0);
}

TEST(MediaPipeFaceAdapter, NothingOnMacOsAndNothingWithoutModels) {
  EXPECT_FALSE(mediapipe_safe_on("macos"));
  EXPECT_TRUE(mediapipe_safe_on("windows"));
  EXPECT_TRUE(mediapipe_safe_on("other"));
  // The system name is passed in, so the macOS rule can be tested on any machine. The adapter must
  // stay unavailable even when the folder holds the models.
  MediaPipeFaceAdapter on_mac(fixtures::repo_models_dir(), "macos");
  EXPECT_FALSE(on_mac.available());
  ovira::testing::TempDir empty;
  MediaPipeFaceAdapter none(empty.path());
  EXPECT_FALSE(none.available());
  // An adapter without models stays silent. A FACE_ABSENT here would pass for a real look at the
  // frame.
  EXPECT_TRUE(none.analyze(cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(0))).empty());
}

// --- BlazeFace through OpenCV DNN, when scripts/fetch-models.sh placed it ---

class BlazeFaceOnPhotos : public ::testing::Test {
 protected:
  // The path is kept for tests that open the model themselves; the others hand the whole folder to
  // the adapter.
  void SetUp() override {
    model_ = fixtures::repo_models_dir() / BLAZEFACE_ONNX_MODEL;
    if (!std::filesystem::exists(model_)) {
      GTEST_SKIP() << model_ << " is absent: run scripts/fetch-models.sh";
    }
  }
  std::filesystem::path model_;
};

TEST_F(BlazeFaceOnPhotos, FindsOneFaceInPortraitsAndNoneElsewhere) {
  BlazeFaceDetector blaze(open_inference_session(model_));
  struct Case {
    const char* path;
    std::size_t faces;
  } cases[] = {{fixtures::ASTRONAUT, 1},
               {fixtures::GRACE_HOPPER, 1},
               {fixtures::CHELSEA, 0},
               {fixtures::COFFEE, 0},
               {fixtures::ROCKET, 0}};
  for (const auto& c : cases) {
    cv::Mat img = fixtures::load_photo(c.path);
    if (img.empty()) continue;
    cv::Mat rgb;
    // The detector is called directly here and gets RGB, while imread delivers BGR. The adapter
    // tests pass their BGR frames unconverted.
    cv::cvtColor(fixtures::scale_longer_edge(img, 360), rgb, cv::COLOR_BGR2RGB);
    auto faces = blaze.detect(rgb);
    EXPECT_EQ(faces.size(), c.faces) << c.path;
    // For photos without people this loop has nothing to check; the count above is their whole
    // test.
    for (const auto& f : faces) {
      EXPECT_GT(f.score, 0.8) << c.path;
      EXPECT_GT(f.box.area(), 0.0);
    }
  }
}

TEST_F(BlazeFaceOnPhotos, TwoPeopleSideBySide) {
  cv::Mat pair = fixtures::two_portraits();
  if (pair.empty()) GTEST_SKIP() << "portrait photos not installed";
  cv::Mat rgb;
  cv::cvtColor(pair, rgb, cv::COLOR_BGR2RGB);
  BlazeFaceDetector blaze(open_inference_session(model_));
  EXPECT_EQ(blaze.detect(rgb).size(), 2u);
  // The same pair goes through the whole adapter, so the second face must also survive the
  // filtering of secondary faces, not just be detected.
  MediaPipeFaceAdapter mp(fixtures::repo_models_dir());
  auto obs = mp.analyze(pair);
  ASSERT_NE(find_kind(obs, "MULTIPLE_FACES"), nullptr) << kinds(obs);
  EXPECT_EQ(find_kind(obs, "MULTIPLE_FACES")->metadata["faces"], 2);
}

// The copy preview (OVIRA_UI_OS) shows another system's texts; the models
// load for the system the program really runs on.
TEST_F(BlazeFaceOnPhotos, CopyPreviewOfMacOsStillLoadsTheModel) {
  // On a real Mac the model is not loaded whatever the variable says, so the expectations below
  // would not hold.
  if (platform_support::system_os() == platform_support::MACOS) GTEST_SKIP() << "runs on macOS";
  ovira::testing::EnvGuard env;
  env.set("OVIRA_UI_OS", "macos");
  EXPECT_TRUE(mediapipe_safe_on_this_platform());
  MediaPipeFaceAdapter mp(fixtures::repo_models_dir());
  EXPECT_TRUE(mp.has_face_detector());
}

TEST_F(BlazeFaceOnPhotos, AdapterLoadsFromTheModelsFolder) {
  MediaPipeFaceAdapter mp(fixtures::repo_models_dir());
  ASSERT_TRUE(mp.available());
  EXPECT_TRUE(mp.has_face_detector());
  EXPECT_FALSE(mp.has_landmarker());  // no package provides the landmarker
  cv::Mat img = fixtures::load_photo(fixtures::GRACE_HOPPER);
  if (img.empty()) GTEST_SKIP() << "photo not installed";
  auto obs = mp.analyze(fixtures::scale_longer_edge(img, 360));
  // With no landmarker loaded no LOOKING_AWAY can join, so one portrait gives exactly one
  // observation, and it must be a placement.
  ASSERT_EQ(obs.size(), 1u) << kinds(obs);
  EXPECT_NE(placement_of(obs), nullptr) << kinds(obs);
}

}  // namespace
}  // namespace ovira::ai
