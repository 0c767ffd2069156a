#pragma once

#include <map>
#include <opencv2/core/types.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "app/events/records.h"

namespace ovira::ai {

// Boxes are (x, y, width, height) in whatever units the caller uses (the
// Haar detector passes fractions of the frame).
using Box = cv::Rect2d;

double box_iou(const Box& a, const Box& b);

// One anonymous face track. A track number is not an identity.
struct FaceTrack {
  int track_id = 0;
  Box bbox;
  double visibility = 1.0;
  double movement = 0.0;
  std::optional<double> yaw;
  std::optional<double> pitch;
  double duration_absent_s = 0.0;
  bool identity_recognition = false;

  events::Json to_dict() const;
};

struct FaceTrackSnapshot {
  std::vector<FaceTrack> tracks;
  int face_count = 0;
  double duration_absent_s = 0.0;
};

// Anonymous face tracks between frames, matched by overlap.
class FaceTracker {
 public:
  static constexpr double IOU_THRESHOLD = 0.3;

  FaceTrackSnapshot update(const std::vector<Box>& boxes, double now,
                           const std::vector<double>& visibilities = {},
                           const std::vector<std::pair<double, double>>& poses = {});

 private:
  std::map<int, FaceTrack> tracks_;
  int next_id_ = 1;
  std::optional<double> absent_since_;
};

}  // namespace ovira::ai
