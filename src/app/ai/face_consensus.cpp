/*
 * Weighs the face findings of several detectors on one sample against each other. faces_seen()
 * reduces each report to a count; reconcile_face_reports() gathers those counts in a first pass
 * and filters the observations in a second. Two passes are needed because a face in a later report
 * must also remove an absence from an earlier one.
 */
#include "app/ai/face_consensus.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "app/ai/adapters/mediapipe_face.h"
#include "app/ai/adapters/opencv_face.h"

namespace ovira::ai {

namespace {

constexpr std::array<std::string_view, 4> PLACEMENT_KINDS = {"FACE_PRESENT", "FACE_OUT_OF_FRAME",
                                                             "FACE_TOO_FAR", "FACE_TOO_CLOSE"};

bool is_absence(const Observation& o) {
  return o.kind == "FACE_ABSENT" || o.kind == "CAMERA_BLOCKED";
}

}  // namespace

std::optional<int> faces_seen(const Observations& observations) {
  std::optional<int> seen;
  for (const auto& o : observations) {
    if (o.kind == "MULTIPLE_FACES") {
      int n = 2;
      const auto it = o.metadata.find("faces");
      // A missing or non-integer count reads as 2, and a stored 1 is raised to 2.
      if (it != o.metadata.end() && it->is_number_integer()) n = std::max(2, it->get<int>());
      return n;
    }
    if (std::find(PLACEMENT_KINDS.begin(), PLACEMENT_KINDS.end(), o.kind) != PLACEMENT_KINDS.end())
      seen = 1;
    else if (o.kind == "FACE_ABSENT" && !seen)
      seen = 0;
  }
  return seen;
}

Observations reconcile_face_reports(const std::vector<FaceReport>& reports) {
  bool face_seen = false;
  std::optional<int> stronger_count;
  for (const auto& r : reports) {
    const auto n = faces_seen(r.observations);
    if (n && *n > 0) face_seen = true;
    if (r.detector == MediaPipeFaceAdapter::NAME && n) stronger_count = n;
  }
  Observations out;
  for (const auto& r : reports) {
    const bool weaker = r.detector == OpenCVFaceFallback::NAME;
    for (const auto& o : r.observations) {
      if (face_seen && is_absence(o)) continue;
      // No count from the stronger detector, or a count of 0, leaves the confidence alone. With a
      // count of 1, 0.8 drops to 0.55 while 0.4 stays 0.4.
      if (weaker && stronger_count == 1 && o.kind == "MULTIPLE_FACES") {
        Observation lowered = o;
        lowered.confidence = std::min(o.confidence, UNCORROBORATED_SECOND_FACE_CONFIDENCE);
        lowered.metadata["corroborated"] = false;
        out.push_back(std::move(lowered));
        continue;
      }
      out.push_back(o);
    }
  }
  return out;
}

}  // namespace ovira::ai
