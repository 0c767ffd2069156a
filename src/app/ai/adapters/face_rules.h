#pragma once

#include <deque>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <string>
#include <vector>

namespace cv {
class CascadeClassifier;
}

namespace ovira::ai {

// Rules shared by both face detectors.
inline constexpr int FACE_CONFIRM_WINDOW = 5;
inline constexpr int FACE_CONFIRM_FRAMES = 3;
inline constexpr double MIN_SECONDARY_AREA_RATIO = 0.42;
inline constexpr double SECONDARY_MIN_ASPECT = 0.55;
inline constexpr double SECONDARY_MAX_ASPECT = 1.55;
inline constexpr double NEAR_FACE_DIST_FACTOR = 1.25;
inline constexpr double HAAR_NMS_IOU = 0.35;
inline constexpr double HAAR_MAIN_OVERLAP_IOU = 0.15;
inline constexpr double MEDIAPIPE_SECONDARY_SCORE = 0.65;
inline constexpr double MEDIAPIPE_CONFIDENCE = 0.62;
inline constexpr int LANDMARKER_FACES = 2;
inline constexpr double YAW_THRESHOLD = 0.35;

// A face box in pixels with the detector's score (1.0 when it gives none).
struct FaceBox {
  cv::Rect2d box;
  double score = 1.0;
  // Landmarks in pixels where the detector gives them (BlazeFace: right
  // eye, left eye, nose tip, mouth, right ear, left ear); empty otherwise.
  std::vector<cv::Point2d> keypoints{};
};

enum class FaceSource { HAAR, MEDIAPIPE };

// Keeps the largest face and only those others that look like a real second
// face: large enough, face-shaped and not right beside the main face (a hand,
// a pen by the mouth, hair). Returns the faces largest first.
std::vector<FaceBox> filter_secondary_faces(std::vector<FaceBox> faces, FaceSource source);

// Whether the top 65 % of the box shows an eye.
bool has_eyes(const cv::Mat& gray, const cv::Rect2d& box, cv::CascadeClassifier& eye_cascade);

// Keeps the first (largest) face and each other one that shows an eye.
std::vector<FaceBox> drop_faces_without_eyes(const std::vector<FaceBox>& faces, const cv::Mat& gray,
                                             cv::CascadeClassifier& eye_cascade);

// Placement kind of a single face from its centre and area (fractions of the
// frame): "FACE_OUT_OF_FRAME", "FACE_TOO_FAR", "FACE_TOO_CLOSE" or "FACE_PRESENT".
std::string face_placement(double cx, double cy, double area, double too_close_area);

// A bounded history of flags; counts the true ones.
class FlagHistory {
 public:
  explicit FlagHistory(std::size_t capacity = FACE_CONFIRM_WINDOW) : capacity_(capacity) {}
  void push(bool flag);
  int count_true() const;
  std::size_t size() const { return flags_.size(); }

 private:
  std::size_t capacity_;
  std::deque<bool> flags_;
};

}  // namespace ovira::ai
