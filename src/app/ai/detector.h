#pragma once

#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "app/events/records.h"

namespace ovira::ai {

using events::Json;
using events::Observation;
using Observations = std::vector<Observation>;

// Sources that detectors and the pipeline write into observations.
inline constexpr const char* SOURCE_PRIMARY_CAMERA = "PRIMARY_CAMERA";
inline constexpr const char* SOURCE_SECONDARY_CAMERA = "SECONDARY_CAMERA";
inline constexpr const char* SOURCE_SYSTEM = "SYSTEM";

// One frame analyser. Frames are 8-bit BGR images (rows x cols x 3); some
// detectors also take a single-channel grey image. A detector never decides
// anything: it reports what it saw, and the event and policy engines judge.
//
// Instances keep per-session history and are not thread-safe: each one runs
// on a single thread for its whole life.
class Detector {
 public:
  static constexpr const char* NAME = "base";

  virtual ~Detector() = default;

  // The class's constant name, used in logs and by drop_face_detector().
  virtual std::string name() const { return NAME; }

  // Observations for one frame, possibly none. May throw; the pipeline turns
  // a failure into an "INFERENCE_ERROR" observation.
  virtual Observations analyze(const cv::Mat& frame) = 0;

  // Releases resources; nothing by default.
  virtual void close() {}
};

class FaceDetector : public Detector {
 public:
  static constexpr const char* NAME = "face";
  std::string name() const override { return NAME; }
};

class ObjectDetector : public Detector {
 public:
  static constexpr const char* NAME = "object";
  std::string name() const override { return NAME; }
};

// Builds an observation (metadata defaults to an empty object).
Observation make_observation(std::string source, std::string kind, double confidence,
                             Json metadata = Json::object());

// The JSON form used by replay tools: {"source", "kind", "confidence", "metadata"}.
Json observation_to_json(const Observation& obs);

}  // namespace ovira::ai
