#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ai/face_consensus.h"
#include "app/ai/face_tracker.h"

namespace ovira::ai {

// A picture of a face (a poster, a photo on a shelf) is seen by the face
// detectors as well as a person is, and it passes every shape and eye test.
// What it never does is move: a real person, even one sitting still on
// purpose, shifts by more than camera noise within seconds, and so does the
// student in front of the camera.
//
// StillFaceJudge follows every face each detector reports from sample to
// sample. A face whose box leaves its place by more than camera noise (in
// two samples in a row) has moved, for good; its place is then taken anew,
// so that it is known when it last moved. A face that has never moved while
// another face in the picture moved (while it was in view, or up to
// STUDENT_LOOKBACK_S before it appeared) is a still face. When the faces of
// a "MULTIPLE_FACES" are one moving face (the student) and still faces, the
// finding is held: it is replaced by the student's own placement finding,
// with the still faces' boxes in its metadata, and once a face has kept
// still for STILL_REPORT_S a "STILL_FACE_IN_VIEW" observation (no rule in
// the catalog: log only, low severity) carries its box and how long it has
// been still, so that a reviewer can judge it. Two moving faces are two
// people; faces of which none has moved (a frozen picture, or nobody moving
// yet) give no evidence either way and are left as the detectors reported
// them. Which face is the largest does not matter: a poster can be as large
// in the picture as the student's face.
class StillFaceJudge {
 public:
  // A face "moved" when its centre left its place by more than this share
  // of its size (the longer box side), or its size changed by more than
  // MOVE_SIZE_RATIO either way. Camera noise moves BlazeFace's box on a still
  // picture by about 2 % of the face size and its size by up to 5 %; a
  // student at work shifts by 10-20 % within seconds. The line sits close
  // to the noise on purpose: a student who hardly moves must still count as
  // moving, or a person walking in beside them would look like the only
  // moving face.
  static constexpr double MOVE_FRACTION = 0.07;
  static constexpr double MOVE_SIZE_RATIO = 1.2;
  // Samples in a row that must show the face out of its first place.
  static constexpr int MOVED_SAMPLES = 2;
  // A box continues a track when its centre is within this share of the
  // track's last size; a face that jumped further within LINK_S of being
  // seen elsewhere is the same face, moving fast (walking in).
  static constexpr double MATCH_FRACTION = 0.75;
  static constexpr double LINK_S = 1.3;
  static constexpr double LINK_FRACTION = 3.0;
  // The student's motion counts when it happened while the still face was
  // in view or up to this long before it was first seen.
  static constexpr double STUDENT_LOOKBACK_S = 10.0;
  // Tracks not seen for this long are forgotten (a poster hidden behind the
  // student for a minute keeps its verdict when it reappears).
  static constexpr double FORGET_S = 120.0;
  // The held face is logged once it has been still this long, then at most
  // once per STILL_REPORT_EVERY_S.
  static constexpr double STILL_REPORT_S = 20.0;
  static constexpr double STILL_REPORT_EVERY_S = 60.0;

  static constexpr const char* STILL_FACE_KIND = "STILL_FACE_IN_VIEW";

  // Judges one sample's reports (one per face detector) and returns them
  // with held second faces replaced. `now` is monotonic seconds.
  std::vector<FaceReport> judge(std::vector<FaceReport> reports, double now);

 private:
  struct Track {
    Box anchor;
    Box last;
    double first_seen = 0.0;
    double last_seen = 0.0;
    int away = 0;
    bool moved = false;
    double last_motion = 0.0;  // when it last moved (valid once moved)
    std::optional<double> last_report;
  };
  struct DetectorState {
    std::vector<Track> tracks;
  };

  // The track each box continues (new tracks for new faces), in box order.
  std::vector<Track*> follow(DetectorState& state, const std::vector<Box>& boxes, double now);
  Observations judge_report(const std::string& detector, Observations observations, double now);

  std::map<std::string, DetectorState> detectors_;
};

// Face boxes (fractions of the frame, largest first) of a face observation:
// the "boxes" of the MediaPipe/BlazeFace detector or the track boxes of the
// Haar detector.
std::vector<Box> observation_face_boxes(const Observation& observation);

}  // namespace ovira::ai
