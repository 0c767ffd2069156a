/*
 * Follows the face boxes of each detector from sample to sample and uses their motion to tell a
 * moving face from faces that never moved. judge() hands each report to judge_report(), which
 * reads the boxes, has follow() match them to tracks, and then either passes a finding on or
 * replaces it. Tracks persist between calls and are kept apart by detector name. The judge takes
 * no lock of its own, so the caller must serialise calls on one instance, with times that do not
 * run backwards.
 */
#include "app/ai/still_faces.h"

#include <algorithm>
#include <cmath>

#include "app/ai/adapters/face_rules.h"
#include "app/ai/adapters/mediapipe_face.h"
#include "app/ai/adapters/opencv_face.h"

namespace ovira::ai {

namespace {

double side_of(const Box& b) {
  // The tiny floor keeps the division in size_ratio() defined for a box of zero size.
  return std::max({b.width, b.height, 1e-6});
}

cv::Point2d centre_of(const Box& b) {
  return {b.x + b.width / 2, b.y + b.height / 2};
}

double centre_distance(const Box& a, const Box& b) {
  const cv::Point2d d = centre_of(a) - centre_of(b);
  return std::hypot(d.x, d.y);
}

// Larger side over smaller, so the result is at least 1 and growing and shrinking are judged
// alike.
double size_ratio(const Box& a, const Box& b) {
  const double sa = side_of(a), sb = side_of(b);
  return std::max(sa, sb) / std::min(sa, sb);
}

bool displaced(const Box& from, const Box& to) {
  // For a face with a side of 0.20, a centre shift above 0.014 counts as displaced, and so does a
  // side of 0.25 (ratio 1.25) with the centre unchanged.
  return centre_distance(from, to) > StillFaceJudge::MOVE_FRACTION * side_of(from) ||
         size_ratio(from, to) > StillFaceJudge::MOVE_SIZE_RATIO;
}

std::optional<Box> box_from_json(const Json& j) {
  // Anything but an array of four numbers gives no box, so malformed metadata is skipped rather
  // than throwing.
  if (!j.is_array() || j.size() != 4) return std::nullopt;
  for (const auto& v : j) {
    if (!v.is_number()) return std::nullopt;
  }
  return Box(j[0].get<double>(), j[1].get<double>(), j[2].get<double>(), j[3].get<double>());
}

Json box_to_json(const Box& b) {
  return Json::array({events::round_to(b.x, 4), events::round_to(b.y, 4),
                      events::round_to(b.width, 4), events::round_to(b.height, 4)});
}

bool is_placement(const std::string& kind) {
  return kind == "FACE_PRESENT" || kind == "FACE_OUT_OF_FRAME" || kind == "FACE_TOO_FAR" ||
         kind == "FACE_TOO_CLOSE";
}

// The single-face finding the detector would have made for the student's
// own face alone.
Observation placement_of(const Observation& original, const Box& main, const std::string& detector) {
  // The two detector families have their own area limit and confidences, so the replacement
  // matches what the reporting detector would give.
  const bool haar = detector == OpenCVFaceFallback::NAME;
  const double too_close =
      haar ? OpenCVFaceFallback::TOO_CLOSE_AREA : MediaPipeFaceAdapter::TOO_CLOSE_AREA;
  const double cx = main.x + main.width / 2, cy = main.y + main.height / 2;
  const double area = main.width * main.height;
  const std::string kind = face_placement(cx, cy, area, too_close);
  // Other metadata of the original finding carries over; the face count is overwritten because the
  // finding now speaks of one face.
  Json meta = original.metadata.is_object() ? original.metadata : Json::object();
  meta["faces"] = 1;
  double confidence = 0.75;
  if (kind == "FACE_OUT_OF_FRAME") {
    confidence = 0.8;
    meta["center"] = {events::round_to(cx, 3), events::round_to(cy, 3)};
  } else if (kind != "FACE_PRESENT") {
    confidence = haar ? 0.65 : 0.7;
    meta["area"] = events::round_to(area, 4);
  }
  return make_observation(original.source, kind, confidence, meta);
}

}  // namespace

std::vector<Box> observation_face_boxes(const Observation& observation) {
  std::vector<Box> out;
  const Json& meta = observation.metadata;
  if (!meta.is_object()) return out;
  // A "boxes" array takes precedence, even when it is empty; "tracks" is read only without one.
  // Unusable entries are dropped, so a position in the result may differ from the position in the
  // metadata.
  if (const auto it = meta.find("boxes"); it != meta.end() && it->is_array()) {
    for (const auto& b : *it) {
      if (auto box = box_from_json(b)) out.push_back(*box);
    }
    return out;
  }
  if (const auto it = meta.find("tracks"); it != meta.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (!t.is_object() || !t.contains("bbox")) continue;
      if (auto box = box_from_json(t["bbox"])) out.push_back(*box);
    }
  }
  return out;
}

std::vector<StillFaceJudge::Track*> StillFaceJudge::follow(DetectorState& state,
                                                          const std::vector<Box>& boxes,
                                                          double now) {
  auto& tracks = state.tracks;
  // Old tracks go before matching starts, because the indices kept in match and taken must stay
  // valid until the end.
  tracks.erase(std::remove_if(tracks.begin(), tracks.end(),
                              [&](const Track& t) { return now - t.last_seen > FORGET_S; }),
               tracks.end());
  std::vector<int> match(boxes.size(), -1);
  std::vector<bool> taken(tracks.size(), false);
  // Near matches first (the same face, still or drifting), then fast moves
  // of a face seen elsewhere a moment ago.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (match[i] >= 0) continue;
      int best = -1;
      double best_dist = 0.0;
      for (std::size_t j = 0; j < tracks.size(); ++j) {
        if (taken[j]) continue;
        const Track& t = tracks[j];
        const double dist = centre_distance(t.last, boxes[i]);
        // For a track with side 0.20, the first pass takes a centre less than 0.15 away with a
        // similar size. The second takes one less than 0.60 away whatever its size, but only if
        // the track was seen within the last 1.3 s.
        const bool ok = pass == 0 ? dist < MATCH_FRACTION * side_of(t.last) &&
                                        size_ratio(t.last, boxes[i]) < 1.6
                                  : now - t.last_seen <= LINK_S &&
                                        dist < LINK_FRACTION * side_of(t.last);
        if (ok && (best < 0 || dist < best_dist)) {
          best = static_cast<int>(j);
          best_dist = dist;
        }
      }
      if (best < 0) continue;
      match[i] = best;
      // A track continues in at most one box per sample; without this, two faces close together
      // could share one history.
      taken[static_cast<std::size_t>(best)] = true;
      Track& t = tracks[static_cast<std::size_t>(best)];
      // One box out of place can be the detector's noise; two in a row are
      // a face that moved. Its new place is where the next move counts from.
      t.away = displaced(t.anchor, boxes[i]) ? t.away + 1 : 0;
      // The anchor stays put until a move is confirmed, so slow drift adds up. With side 0.20 and
      // 0.005 of drift per sample, the third sample is 0.015 away and the fourth confirms the
      // move.
      if (t.away >= MOVED_SAMPLES) {
        t.moved = true;
        t.last_motion = now;
        t.anchor = boxes[i];
        t.away = 0;
      }
      t.last = boxes[i];
      t.last_seen = now;
    }
  }
  // A box that continues no track starts one that has not moved yet, so a newcomer counts as still
  // until it has been displaced in two samples in a row.
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (match[i] >= 0) continue;
    Track t;
    t.anchor = t.last = boxes[i];
    t.first_seen = t.last_seen = now;
    tracks.push_back(t);
    match[i] = static_cast<int>(tracks.size()) - 1;
  }
  // Pointers are taken only now because push_back above may reallocate the tracks. They hold until
  // the next follow() on the same state.
  std::vector<Track*> out;
  for (int m : match) out.push_back(&tracks[static_cast<std::size_t>(m)]);
  return out;
}

Observations StillFaceJudge::judge_report(const std::string& detector, Observations observations,
                                          double now) {
  DetectorState& state = detectors_[detector];
  Observations out;
  for (auto& o : observations) {
    const bool several = o.kind == "MULTIPLE_FACES";
    // Single-face findings are followed too, so motion the student made while alone in view is
    // already known when a second face appears.
    const std::vector<Box> boxes =
        several || is_placement(o.kind) ? observation_face_boxes(o) : std::vector<Box>{};
    if (boxes.empty()) {
      out.push_back(std::move(o));
      continue;
    }
    const std::vector<Track*> tracks = follow(state, boxes, now);
    if (!several || boxes.size() < 2) {
      out.push_back(std::move(o));
      continue;
    }
    // The moving faces and the still ones; the student is the one that moves.
    std::vector<std::size_t> moving, still;
    for (std::size_t i = 0; i < tracks.size(); ++i) (tracks[i]->moved ? moving : still).push_back(i);
    // Every still face must pass the time test, or the finding stays as reported. For a face first
    // seen at 100 s, the student's last motion at 91 s is recent enough, while at 89 s it is not.
    bool held = moving.size() == 1 && !still.empty();
    if (held) {
      const double last_motion = tracks[moving.front()]->last_motion;
      for (std::size_t i : still) {
        held = held && last_motion >= tracks[i]->first_seen - STUDENT_LOOKBACK_S;
      }
    }
    if (!held) {
      out.push_back(std::move(o));
      continue;
    }
    const Box& student = boxes[moving.front()];
    Observation placement = placement_of(o, student, detector);
    Json still_faces = Json::array();
    for (std::size_t i : still) {
      still_faces.push_back({{"bbox", box_to_json(boxes[i])},
                             {"still_for_s", events::round_to(now - tracks[i]->first_seen, 1)}});
    }
    placement.metadata["still_faces"] = still_faces;
    out.push_back(std::move(placement));
    for (std::size_t i : still) {
      Track& t = *tracks[i];
      const double still_for = now - t.first_seen;
      // A face first seen at 100 s is reported from 120 s on, and again no earlier than 60 s after
      // that report. Both times live in the track, so a forgotten face starts over.
      if (still_for < STILL_REPORT_S) continue;
      if (t.last_report && now - *t.last_report < STILL_REPORT_EVERY_S) continue;
      t.last_report = now;
      Json meta = Json::object();
      meta["detector"] = detector;
      meta["bbox"] = box_to_json(boxes[i]);
      meta["student_bbox"] = box_to_json(student);
      meta["still_for_s"] = events::round_to(still_for, 1);
      meta["note"] = "a face that has not moved while the student did: a picture, not a person";
      out.push_back(make_observation(o.source, STILL_FACE_KIND, o.confidence, meta));
    }
  }
  return out;
}

std::vector<FaceReport> StillFaceJudge::judge(std::vector<FaceReport> reports, double now) {
  for (auto& r : reports) r.observations = judge_report(r.detector, std::move(r.observations), now);
  return reports;
}

}  // namespace ovira::ai
