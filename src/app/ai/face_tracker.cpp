/*
 * Follows face boxes from one call to the next by overlap and measures how long no face has been
 * there. Each update() matches the new boxes against the tracks of the call before and then
 * replaces that set. A single call without boxes therefore ends all tracks, and a returning face
 * gets a new number.
 */
#include "app/ai/face_tracker.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace ovira::ai {

double box_iou(const Box& a, const Box& b) {
  // Clamping at zero keeps boxes that lie apart from giving a negative side. Two 10 by 10 boxes
  // shifted by 5 along one axis share 50 of 150 and match at 0.33; shifted by 6 they share 40 of
  // 160, and 0.25 is too little.
  const double ix = std::max(0.0, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
  const double iy = std::max(0.0, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
  const double inter = ix * iy;
  const double uni = a.width * a.height + b.width * b.height - inter;
  return uni > 0.0 ? inter / uni : 0.0;
}

events::Json FaceTrack::to_dict() const {
  events::Json out = events::Json::object();
  out["track_id"] = track_id;
  out["bbox"] = {events::round_to(bbox.x, 4), events::round_to(bbox.y, 4),
                 events::round_to(bbox.width, 4), events::round_to(bbox.height, 4)};
  out["visibility"] = visibility;
  out["movement"] = events::round_to(movement, 4);
  out["identity_recognition"] = identity_recognition;
  return out;
}

FaceTrackSnapshot FaceTracker::update(const std::vector<Box>& boxes, double now,
                                      const std::vector<double>& visibilities,
                                      const std::vector<std::pair<double, double>>& poses) {
  std::map<int, FaceTrack> next;
  std::set<int> taken;
  FaceTrackSnapshot snap;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Box& box = boxes[i];
    // Track numbers start at 1, so 0 means no match. Boxes choose in list order, and a track taken
    // by an earlier box is closed to later ones.
    int best_id = 0;
    double best_iou = IOU_THRESHOLD;
    for (const auto& [id, track] : tracks_) {
      if (taken.count(id)) continue;
      const double iou = box_iou(box, track.bbox);
      if (iou > best_iou) {
        best_iou = iou;
        best_id = id;
      }
    }
    FaceTrack track;
    if (best_id != 0) {
      const FaceTrack& old = tracks_.at(best_id);
      track.track_id = best_id;
      track.movement = std::hypot(box.x - old.bbox.x, box.y - old.bbox.y);
      taken.insert(best_id);
    } else {
      track.track_id = next_id_++;
      taken.insert(track.track_id);
    }
    track.bbox = box;
    if (i < visibilities.size()) track.visibility = visibilities[i];
    if (i < poses.size()) {
      track.yaw = poses[i].first;
      track.pitch = poses[i].second;
    }
    next[track.track_id] = track;
    snap.tracks.push_back(track);
  }
  tracks_ = std::move(next);  // tracks no box continued end here
  if (!boxes.empty()) {
    absent_since_.reset();
    snap.duration_absent_s = 0.0;
  } else {
    // Empty calls at 10.0 and 12.5 give an absence of 0 and then 2.5 seconds.
    if (!absent_since_) absent_since_ = now;
    snap.duration_absent_s = now - *absent_since_;
  }
  for (auto& t : snap.tracks) t.duration_absent_s = snap.duration_absent_s;
  snap.face_count = static_cast<int>(snap.tracks.size());
  return snap;
}

}  // namespace ovira::ai
