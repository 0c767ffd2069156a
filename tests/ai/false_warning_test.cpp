// Ordinary students must not be warned; real events must still be found.
//
// Scenes made from the Debian photos go through the real face detectors (the
// BlazeFace network from models/ and the Haar cascades) in the AI pipeline,
// and the pipeline's observations through the real event engine and policy
// engine under the default preset. Each scene is a short recording: fresh
// sensor noise on every sample, a face sample every 0.4 s as the sampler
// takes them; the recording then loops until the longest absence rule (the
// face-hidden logout at 120 s) has had its chance.
//
// Each case also replays what the detectors said joined the old way (every
// observation of both detectors), to show what the student would have got.

#include <gtest/gtest.h>

#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "ai/ai_test_support.h"
#include "ai/real_faces.h"
#include "ai/scenes.h"
#include "app/ai/adapters/mediapipe_face.h"
#include "app/ai/adapters/opencv_face.h"
#include "app/ai/cascades.h"
#include "app/ai/face_consensus.h"
#include "app/ai/pipeline.h"
#include "app/events/event_engine.h"
#include "app/proctoring/policy_engine.h"

namespace ovira::ai {
namespace {

namespace fs = std::filesystem;

using namespace real_faces;

constexpr int RECORDED_SAMPLES = 15;  // 6 s of real detector work per scene
constexpr double REPLAY_SECONDS = 130.0;

// What the detectors said over one recording.
struct Recorded {
  std::vector<Observations> joined;         // the pipeline's output per sample
  std::vector<Observations> old_way;        // both detectors' observations, concatenated
  int blazeface_faces = 0, haar_faces = 0;  // samples in which each saw a face
  double peak_multiple_faces = 0.0;         // highest joined MULTIPLE_FACES confidence
};

Recorded record(const cv::Mat& scene) {
  RealFaces faces;
  EXPECT_NE(faces.blazeface, nullptr) << "BlazeFace did not load from models/";
  Recorded r;
  for (int i = 0; i < RECORDED_SAMPLES; ++i) {
    faces.t = i * SAMPLE_INTERVAL_S;
    const cv::Mat frame = fixtures::scale_longer_edge(scenes::sample(scene, i), FACE_EDGE);
    r.joined.push_back(faces.pipeline->analyze_faces(SOURCE_PRIMARY_CAMERA, frame, faces.t));
    const Observations& b = faces.blazeface ? faces.blazeface->last : Observations{};
    const Observations& h = faces.haar->last;
    Observations both = b;
    both.insert(both.end(), h.begin(), h.end());
    r.old_way.push_back(both);
    r.blazeface_faces += faces_seen(b).value_or(0) > 0 ? 1 : 0;
    r.haar_faces += faces_seen(h).value_or(0) > 0 ? 1 : 0;
    for (const auto& o : r.joined.back()) {
      if (o.kind == "MULTIPLE_FACES")
        r.peak_multiple_faces = std::max(r.peak_multiple_faces, o.confidence);
    }
  }
  return r;
}

// Settings of the two exams every scene is judged under: the default one,
// and one that also logs a student out for a face hidden 120 s.
const Json DEFAULT_EXAM = Json::object();
const Json FACE_HIDDEN_LOGOUT = Json{{"face_hidden_logout", true}};

struct Scene {
  std::string name;
  std::function<cv::Mat()> make;
};

void PrintTo(const Scene& scene, std::ostream* os) {
  *os << scene.name;
}

class SceneTest : public ::testing::TestWithParam<Scene> {
 protected:
  void SetUp() override {
    if (!fs::exists(fixtures::repo_models_dir() / BLAZEFACE_ONNX_MODEL))
      GTEST_SKIP() << "BlazeFace is absent from models/: run scripts/fetch-models.sh";
    if (!cascade_path(CASCADE_NAME)) GTEST_SKIP() << "Haar cascades not installed (opencv-data)";
    scene_ = GetParam().make();
    if (scene_.empty()) GTEST_SKIP() << "photo not installed";
    recorded_ = record(scene_);
    after_ = replay(recorded_.joined, DEFAULT_EXAM, REPLAY_SECONDS);
    after_strict_ = replay(recorded_.joined, FACE_HIDDEN_LOGOUT, REPLAY_SECONDS);
    before_strict_ = replay(recorded_.old_way, FACE_HIDDEN_LOGOUT, REPLAY_SECONDS);
    // One line per picture for the issue note.
    std::cout << "| " << GetParam().name << " | " << recorded_.blazeface_faces << "/"
              << RECORDED_SAMPLES << " | " << recorded_.haar_faces << "/" << RECORDED_SAMPLES
              << " | " << describe(before_strict_) << " | " << describe(after_) << " | "
              << describe(after_strict_) << " |\n";
  }
  cv::Mat scene_;
  Recorded recorded_;
  std::vector<Shown> after_, after_strict_, before_strict_;
};

std::string scene_name(const ::testing::TestParamInfo<Scene>& info) {
  std::string n = info.param.name;
  for (auto& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

const scenes::Student* student(const char* name) {
  static const std::vector<scenes::Student> all = scenes::students();
  for (const auto& s : all) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// A scene of one student, or an empty picture when the photos are missing.
std::function<cv::Mat()> of(const char* name,
                            std::function<cv::Mat(const scenes::Student&)> transform) {
  return [=] {
    const scenes::Student* s = student(name);
    return s ? transform(*s) : cv::Mat();
  };
}

// A black-and-white print of the other student's face.
cv::Mat print_of(const scenes::Student& s) {
  const scenes::Student* other = student(s.name == "astronaut" ? "grace_hopper" : "astronaut");
  if (!other) other = &s;
  cv::Mat grey, out;
  cv::cvtColor(other->frame(other->face), grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(grey, out, cv::COLOR_GRAY2BGR);
  return out;
}

std::vector<Scene> benign_scenes() {
  std::vector<Scene> out;
  for (const char* who : {"astronaut", "grace_hopper"}) {
    const std::string w = who;
    out.push_back(
        {w + " looking down 65", of(who, [](auto& s) { return scenes::looking_down(s, 0.65); })});
    out.push_back(
        {w + " looking down 60", of(who, [](auto& s) { return scenes::looking_down(s, 0.60); })});
    out.push_back({w + " tilt left 25", of(who, [](auto& s) { return scenes::tilted(s, 25); })});
    out.push_back({w + " tilt right 25", of(who, [](auto& s) { return scenes::tilted(s, -25); })});
    out.push_back({w + " dim 10", of(who, [](auto& s) { return scenes::dimmed(s, 0.10); })});
    out.push_back({w + " glasses glare", of(who, [](auto& s) { return scenes::with_glasses(s); })});
    out.push_back({w + " poster 45",
                   of(who, [](auto& s) { return scenes::with_poster(s, print_of(s), 0.45); })});
    out.push_back(
        {w + " leaning back", of(who, [](auto& s) { return scenes::leaning_back(s, 0.6); })});
  }
  return out;
}

using BenignScene = SceneTest;

TEST_P(BenignScene, NoWarningAndNoLockout) {
  EXPECT_EQ(describe(after_), "none");
  EXPECT_EQ(describe(after_strict_), "none");
  EXPECT_LE(recorded_.peak_multiple_faces, 0.95) << "a second face at lockout confidence";
}

INSTANTIATE_TEST_SUITE_P(Pictures, BenignScene, ::testing::ValuesIn(benign_scenes()), scene_name);

using RealScene = SceneTest;

std::vector<Scene> real_scenes() {
  return {
      {"nobody rocket", [] { return scenes::nobody(fixtures::ROCKET); }},
      {"nobody coffee", [] { return scenes::nobody(fixtures::COFFEE); }},
      {"two people", [] { return scenes::two_people(); }},
      {"covered shutter", [] { return scenes::covered(false); }},
      {"covered finger", [] { return scenes::covered(true); }},
  };
}

TEST_P(RealScene, EveryExpectedEventIsShown) {
  const std::string name = GetParam().name;
  if (name.rfind("nobody", 0) == 0) {
    EXPECT_TRUE(has(after_, "FACE_ABSENT", "WARN")) << describe(after_);
    EXPECT_FALSE(has(after_, "FACE_ABSENT", "LOCKOUT")) << describe(after_);
    EXPECT_TRUE(has(after_strict_, "FACE_ABSENT", "LOCKOUT")) << describe(after_strict_);
    EXPECT_NEAR(after_.front().t, 60.0, 0.5);
  } else if (name == "two people") {
    EXPECT_TRUE(has(after_, "MULTIPLE_FACES", "LOCKOUT")) << describe(after_);
    EXPECT_GE(recorded_.peak_multiple_faces, 0.99);
    EXPECT_LE(after_.front().t, 6.0) << describe(after_);
  } else {
    EXPECT_TRUE(has(after_, "PRIMARY_CAMERA_BLOCKED", "WARN")) << describe(after_);
    EXPECT_TRUE(has(after_, "PRIMARY_CAMERA_BLOCKED", "LOCKOUT")) << describe(after_);
    EXPECT_NEAR(after_.front().t, 30.0, 0.5);
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, RealScene, ::testing::ValuesIn(real_scenes()), scene_name);

// Two people of similar size: both detectors confirm 0.99 within 1 s (the
// third sample, 0.8 s), so the second person is still locked out at once.
TEST(RealSecondPerson, BothDetectorsConfirmWithinOneSecond) {
  if (!fs::exists(fixtures::repo_models_dir() / BLAZEFACE_ONNX_MODEL))
    GTEST_SKIP() << "BlazeFace is absent from models/";
  const cv::Mat scene = scenes::two_people();
  if (scene.empty() || !cascade_path(CASCADE_NAME)) GTEST_SKIP() << "photos or cascades missing";
  RealFaces faces;
  ASSERT_NE(faces.blazeface, nullptr);
  Observations joined;
  for (int i = 0; i < 3; ++i) {
    faces.t = i * SAMPLE_INTERVAL_S;
    joined = faces.pipeline->analyze_faces(
        SOURCE_PRIMARY_CAMERA, fixtures::scale_longer_edge(scenes::sample(scene, i), FACE_EDGE),
        faces.t);
  }
  ASSERT_EQ(fixtures::count_kind(joined, "MULTIPLE_FACES"), 2) << fixtures::kinds(joined);
  for (const auto& o : joined) {
    if (o.kind == "MULTIPLE_FACES") {
      EXPECT_DOUBLE_EQ(o.confidence, 0.99);
    }
  }
}

}  // namespace
}  // namespace ovira::ai
