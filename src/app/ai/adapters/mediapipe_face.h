#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ai/adapters/face_rules.h"
#include "app/ai/adapters/inference.h"
#include "app/ai/detector.h"

namespace cv {
class CascadeClassifier;
}

namespace ovira::ai {

// MediaPipe model files (optional, in the models folder).
inline constexpr const char* FACE_MODEL = "blaze_face_short_range.tflite";
inline constexpr const char* LANDMARKER_MODEL = "face_landmarker.task";
// The same short-range BlazeFace network exported to ONNX, which OpenCV's DNN
// module runs where the MediaPipe Tasks runtime is not installed.
inline constexpr const char* BLAZEFACE_ONNX_MODEL = "face_detection_front_128x128_barracuda.onnx";

// False where MediaPipe's tasks abort the whole process (macOS). `os` is a
// system name of platform_support (macos, windows, other).
bool mediapipe_safe_on(std::string_view os);
// The same for the system this build really runs on.
bool mediapipe_safe_on_this_platform();

// Face detector backend: faces in pixels of the given RGB picture.
class FaceDetectionBackend {
 public:
  virtual ~FaceDetectionBackend() = default;
  virtual std::vector<FaceBox> detect(const cv::Mat& rgb) = 0;
};

// Face landmarker backend: per face, landmarks in normalised image coordinates.
class LandmarkBackend {
 public:
  virtual ~LandmarkBackend() = default;
  virtual std::vector<std::vector<cv::Point2f>> detect(const cv::Mat& rgb) = 0;
};

// Short-range BlazeFace (128 x 128 input, 896 anchors) through the inference
// seam: channels-last RGB in [-1, 1], anchor decoding, sigmoid scores and
// non-maximum suppression.
class BlazeFaceDetector : public FaceDetectionBackend {
 public:
  static constexpr int INPUT_SIZE = 128;
  static constexpr double NMS_IOU = 0.3;

  explicit BlazeFaceDetector(std::unique_ptr<InferenceSession> session,
                             double min_score = MEDIAPIPE_CONFIDENCE);
  std::vector<FaceBox> detect(const cv::Mat& rgb) override;

 private:
  std::unique_ptr<InferenceSession> session_;
  double min_score_;
  std::vector<cv::Point2f> anchors_;
};

// Head-turn estimate: nose tip x minus the mean x of the two cheek points
// (indexes 234 and 454; on a smaller mesh the first and last points); 0 when
// the mesh is too small.
double estimate_yaw(const std::vector<cv::Point2f>& landmarks);

class MediaPipeFaceAdapter : public FaceDetector {
 public:
  static constexpr const char* NAME = "mediapipe_face";
  static constexpr double TOO_CLOSE_AREA = 0.5;
  // A face seen this recently (monotonic seconds) is looked for again where
  // it was when the detector finds none: a head lowered over paper or turned
  // to one side is still a student at the desk.
  static constexpr double PRESENCE_MEMORY_S = 10.0;

  // Loads from the setting `ai_models_dir`. Never throws.
  MediaPipeFaceAdapter();
  // `os` is the system to load for; the real one unless a test says otherwise.
  explicit MediaPipeFaceAdapter(const std::filesystem::path& models_dir,
                                std::optional<std::string> os = std::nullopt);
  // Uses the given backends (either may be null).
  MediaPipeFaceAdapter(std::unique_ptr<FaceDetectionBackend> detector,
                       std::unique_ptr<LandmarkBackend> landmarker);
  ~MediaPipeFaceAdapter() override;

  std::string name() const override { return NAME; }
  bool available() const { return detector_ != nullptr || landmarker_ != nullptr; }
  bool has_face_detector() const { return detector_ != nullptr; }
  bool has_landmarker() const { return landmarker_ != nullptr; }

  Observations analyze(const cv::Mat& frame) override;
  void close() override;

  // The clock for how recently a face was seen (monotonic seconds).
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

 private:
  void load(const std::filesystem::path& models_dir, std::string_view os);
  // Looks again where the face was last seen: the detector on that region
  // stretched back to height (a lowered head shows a face squashed from
  // above), then the profile cascade both ways. The face found and how the
  // head is held ("lowered" or "turned"), or none.
  std::optional<std::pair<FaceBox, std::string>> find_lowered_or_turned(const cv::Mat& rgb,
                                                                        const cv::Mat& gray,
                                                                        double now);

  std::unique_ptr<FaceDetectionBackend> detector_;
  std::unique_ptr<LandmarkBackend> landmarker_;
  std::shared_ptr<cv::CascadeClassifier> eyes_;
  bool eyes_tried_ = false;
  std::shared_ptr<cv::CascadeClassifier> profile_;
  bool profile_tried_ = false;
  FlagHistory eye_history_;
  std::function<double()> clock_;
  std::optional<cv::Rect2d> last_face_;  // fractions of the frame
  double last_face_at_ = 0.0;
};

}  // namespace ovira::ai
