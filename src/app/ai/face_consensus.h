#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/ai/detector.h"

namespace ovira::ai {

// What one face detector reported for one face sample.
struct FaceReport {
  std::string detector;  // the detector's name()
  Observations observations;
};

// A second face seen only by the weaker detector, while the stronger one saw
// exactly one face in the same sample, is kept at this confidence: below
// every multiple-faces confidence threshold of the presets (0.7 and 0.8), so
// it is recorded by the detector and never becomes a warning or a lockout.
inline constexpr double UNCORROBORATED_SECOND_FACE_CONFIDENCE = 0.55;

// How many faces a detector's observations say it saw: 0 for an absence,
// 1 for a placement finding, the "faces" count (at least 2) for several;
// none when it said nothing about faces (no model, an error).
std::optional<int> faces_seen(const Observations& observations);

// Joins the reports of one sample into one list, in report order, so that
// one detector's miss cannot overrule another's sighting:
//  - when any detector saw a face, absence ("FACE_ABSENT") and covered-lens
//    ("CAMERA_BLOCKED") findings of the sample are dropped: a lens that shows
//    a face is not covered, and a face seen is not absent;
//  - a "MULTIPLE_FACES" of the Haar detector while the BlazeFace/MediaPipe
//    detector saw exactly one face is lowered to
//    UNCORROBORATED_SECOND_FACE_CONFIDENCE and marked "corroborated": false
//    (a poster or a pattern the stronger detector rejects). Two detectors
//    that both see several faces keep their confidences.
Observations reconcile_face_reports(const std::vector<FaceReport>& reports);

}  // namespace ovira::ai
