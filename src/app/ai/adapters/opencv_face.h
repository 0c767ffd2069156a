#pragma once

#include <functional>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>

#include "app/ai/adapters/face_rules.h"
#include "app/ai/detector.h"
#include "app/ai/face_tracker.h"

namespace cv {
class CascadeClassifier;
}

namespace ovira::ai {

// The Haar-cascade face detector. It needs no model download, so the
// pipeline has it from the start. Works hard against false second faces:
// secondary boxes must look like faces, sit apart from the main face, show an
// eye, and persist before the finding counts as confirmed.
class OpenCVFaceFallback : public Detector {
 public:
  static constexpr const char* NAME = "opencv_haar_face";
  static constexpr double TOO_CLOSE_AREA = 0.45;
  static constexpr double MOTION_THRESHOLD = 45.0;

  OpenCVFaceFallback();
  ~OpenCVFaceFallback() override;

  std::string name() const override { return NAME; }
  Observations analyze(const cv::Mat& frame) override;

  // The clock for face tracks and absence (monotonic seconds).
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

  bool has_main_cascade() const { return main_ != nullptr; }
  bool has_eye_cascade() const { return eyes_ != nullptr; }

  // Faces after overlap merging, largest first (main cascade, then the
  // alternative one when the main one finds nothing).
  std::vector<FaceBox> find_faces(const cv::Mat& gray);

 private:
  std::shared_ptr<cv::CascadeClassifier> main_;
  std::shared_ptr<cv::CascadeClassifier> alt_;
  std::shared_ptr<cv::CascadeClassifier> eyes_;
  FlagHistory eye_history_;
  FaceTracker tracker_;
  cv::Mat previous_gray_;
  std::function<double()> clock_;
};

}  // namespace ovira::ai
