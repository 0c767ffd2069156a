/*
 * Thins out a detector's face boxes by size, shape and position, checks boxes for eyes, and names
 * the placement of a single face. filter_secondary_faces sorts largest first, and
 * drop_faces_without_eyes depends on that order, since it takes index 0 as the main face and keeps
 * it unchecked. FlagHistory holds the only state here: the newest flags, up to its capacity.
 */
#include "app/ai/adapters/face_rules.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "app/ai/face_tracker.h"

namespace ovira::ai {

std::vector<FaceBox> filter_secondary_faces(std::vector<FaceBox> faces, FaceSource source) {
  std::stable_sort(faces.begin(), faces.end(),
                   [](const FaceBox& a, const FaceBox& b) { return a.box.area() > b.box.area(); });
  if (faces.size() <= 1) return faces;
  const FaceBox main = faces.front();
  // The floor of 1 keeps the area limit above zero for an empty main box. For a main face of 200 x
  // 200 px the limit is 0.42 * 40000 = 16800, so a 120 x 120 face (14400) is dropped.
  const double main_area = std::max(main.box.area(), 1.0);
  const double mcx = main.box.x + main.box.width / 2, mcy = main.box.y + main.box.height / 2;
  const double main_side = std::max(main.box.width, main.box.height);
  std::vector<FaceBox> kept{main};
  for (std::size_t i = 1; i < faces.size(); ++i) {
    const FaceBox& f = faces[i];
    if (f.box.area() < MIN_SECONDARY_AREA_RATIO * main_area) continue;
    const double aspect = f.box.width / std::max(f.box.height, 1.0);
    if (aspect < SECONDARY_MIN_ASPECT || aspect > SECONDARY_MAX_ASPECT) continue;
    const double cx = f.box.x + f.box.width / 2, cy = f.box.y + f.box.height / 2;
    // The limit grows with the main face: at a longer side of 200 px, another centre must be at
    // least 250 px away.
    if (std::hypot(cx - mcx, cy - mcy) < NEAR_FACE_DIST_FACTOR * main_side) continue;
    if (source == FaceSource::HAAR && box_iou(f.box, main.box) > HAAR_MAIN_OVERLAP_IOU) continue;
    if (source == FaceSource::MEDIAPIPE && f.score < MEDIAPIPE_SECONDARY_SCORE) continue;
    kept.push_back(f);
  }
  return kept;
}

bool has_eyes(const cv::Mat& gray, const cv::Rect2d& box, cv::CascadeClassifier& eye_cascade) {
  const cv::Rect region_raw(static_cast<int>(std::floor(box.x)),
                            static_cast<int>(std::floor(box.y)), static_cast<int>(box.width),
                            static_cast<int>(box.height * 0.65));
  const cv::Rect region = region_raw & cv::Rect(0, 0, gray.cols, gray.rows);
  // A box outside the picture gives an empty intersection and ends here, before the crop.
  if (region.width < 12 || region.height < 8) return false;
  cv::Mat roi = gray(region);
  if (roi.cols < 200) {
    const double f = 200.0 / roi.cols;
    cv::Mat big;
    cv::resize(roi, big, cv::Size(200, std::max(1, static_cast<int>(std::lround(roi.rows * f)))), 0,
               0, cv::INTER_LINEAR);
    roi = big;
  }
  // Measured after the enlargement: a crop 50 px wide becomes 200 wide, so eyes under 20 px are
  // ignored.
  const int min_eye = std::max(12, roi.cols / 10);
  std::vector<cv::Rect> eyes;
  eye_cascade.detectMultiScale(roi, eyes, 1.1, 3, 0, cv::Size(min_eye, min_eye));
  return !eyes.empty();
}

std::vector<FaceBox> drop_faces_without_eyes(const std::vector<FaceBox>& faces, const cv::Mat& gray,
                                             cv::CascadeClassifier& eye_cascade) {
  std::vector<FaceBox> kept;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    if (i == 0 || has_eyes(gray, faces[i].box, eye_cascade)) kept.push_back(faces[i]);
  }
  return kept;
}

std::string face_placement(double cx, double cy, double area, double too_close_area) {
  // Position is tested before size, so a tiny face at the edge counts as out of frame, not too
  // far.
  if (cx < 0.18 || cx > 0.82 || cy < 0.15 || cy > 0.95) return "FACE_OUT_OF_FRAME";
  if (area < 0.03) return "FACE_TOO_FAR";
  if (area > too_close_area) return "FACE_TOO_CLOSE";
  return "FACE_PRESENT";
}

void FlagHistory::push(bool flag) {
  flags_.push_back(flag);
  while (flags_.size() > capacity_) flags_.pop_front();
}

int FlagHistory::count_true() const {
  return static_cast<int>(std::count(flags_.begin(), flags_.end(), true));
}

}  // namespace ovira::ai
