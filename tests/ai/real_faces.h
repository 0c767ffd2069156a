#pragma once

// The real face detectors (BlazeFace from models/ and the Haar cascades) in
// the real AI pipeline, and the real event and policy engines that judge
// what they report: what a student at the camera would be shown.

#include <cmath>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/ai_test_support.h"
#include "app/ai/adapters/mediapipe_face.h"
#include "app/ai/adapters/opencv_face.h"
#include "app/ai/pipeline.h"
#include "app/events/event_engine.h"
#include "app/proctoring/policy_engine.h"

namespace ovira::ai::real_faces {

inline constexpr double SAMPLE_INTERVAL_S = 0.4;
inline constexpr int FACE_EDGE = 360;

// Passes a real detector through and keeps what it said last, so the test
// can tell what each detector saw before the pipeline joined them.
class Recording : public Detector {
 public:
  explicit Recording(DetectorPtr inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  Observations analyze(const cv::Mat& frame) override {
    last = inner_->analyze(frame);
    return last;
  }
  Observations last;

 private:
  DetectorPtr inner_;
};

// The real pipeline with BlazeFace and Haar, all on the recording's clock
// (pass `t` to analyze_faces as well).
struct RealFaces {
  std::unique_ptr<AIPipeline> pipeline;
  std::shared_ptr<Recording> blazeface, haar;
  double t = 0.0;

  RealFaces() {
    DetectorFactories f;
    f.face_fallback = [this] {
      auto h = std::make_shared<OpenCVFaceFallback>();
      h->set_clock([this] { return t; });
      haar = std::make_shared<Recording>(h);
      return haar;
    };
    f.mediapipe = [this]() -> DetectorPtr {
      auto mp = std::make_shared<MediaPipeFaceAdapter>(fixtures::repo_models_dir());
      if (!mp->available()) return nullptr;
      mp->set_clock([this] { return t; });
      blazeface = std::make_shared<Recording>(mp);
      return blazeface;
    };
    f.hardware = [] { return HardwareProfile{}; };
    pipeline = std::make_unique<AIPipeline>(false, f);
    pipeline->preload();
    pipeline->wait_until_loaded(60.0);
  }
};

// A decision that reached the student: a warning or a lockout.
struct Shown {
  double t;
  std::string event_type;
  std::string action;
};

// Plays the samples (one per SAMPLE_INTERVAL_S, looped when `seconds` is
// longer than they last) through a fresh event engine and the policy engine
// of the HIGH_SECURITY preset.
inline std::vector<Shown> replay(const std::vector<Observations>& samples, const Json& exam_settings,
                                 double seconds) {
  Json overrides = Json::object();
  if (!exam_settings.empty()) overrides["_settings"] = exam_settings;
  auto policy = std::make_shared<proctoring::PolicyEngine>(
      proctoring::PolicyEngine::from_preset("HIGH_SECURITY", overrides, true));
  events::EventEngine engine(1.5, 8.0, policy);
  std::vector<Shown> shown;
  const int total = static_cast<int>(std::lround(seconds / SAMPLE_INTERVAL_S));
  for (int i = 0; i < total; ++i) {
    const double t = i * SAMPLE_INTERVAL_S;
    for (const auto& event : engine.ingest(samples[i % samples.size()], "", t)) {
      const auto decision = policy->evaluate(event);
      if (decision.accepted && decision.action != events::ACTION_LOG_ONLY)
        shown.push_back({t, event.event_type, decision.action});
    }
  }
  return shown;
}

inline std::string describe(const std::vector<Shown>& shown) {
  if (shown.empty()) return "none";
  std::map<std::string, int> counts;
  for (const auto& s : shown) ++counts[s.event_type + " " + s.action];
  std::ostringstream out;
  for (const auto& [what, n] : counts) out << n << "x " << what << ", ";
  out << "first at " << std::fixed << std::setprecision(1) << shown.front().t << " s";
  return out.str();
}

inline bool has(const std::vector<Shown>& shown, const std::string& type, const std::string& action) {
  for (const auto& s : shown) {
    if (s.event_type == type && s.action == action) return true;
  }
  return false;
}

}  // namespace ovira::ai::real_faces
