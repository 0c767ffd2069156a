/*
 * Finds faces in grey frames with Haar cascades and reports absence, placement or several faces,
 * along with a covered camera and movement between frames. `analyze` searches the picture, retries
 * on an enhanced copy if needed, thins out doubtful extra faces and feeds the rest to the tracker
 * before choosing an observation. Without the main cascade the face part is skipped, while the
 * cover and motion checks still run. The tracker, the eye history and the previous grey frame
 * carry over from call to call, so frames must be passed in order.
 */
#include "app/ai/adapters/opencv_face.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "app/ai/cascades.h"
#include "app/ai/frame_quality.h"
#include "app/core/time_utils.h"
#include "app/logging/log.h"

namespace ovira::ai {

namespace {

std::vector<FaceBox> detect_merged(cv::CascadeClassifier& cascade, const cv::Mat& gray,
                                   double scale_step, int neighbours, int min_side) {
  std::vector<cv::Rect> hits;
  cascade.detectMultiScale(gray, hits, scale_step, neighbours, cv::CASCADE_SCALE_IMAGE,
                           cv::Size(min_side, min_side));
  std::vector<FaceBox> boxes;
  for (const auto& r : hits) boxes.push_back({cv::Rect2d(r), 1.0});
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const FaceBox& a, const FaceBox& b) { return a.box.area() > b.box.area(); });
  std::vector<FaceBox> kept;
  for (const auto& b : boxes) {
    bool distinct = true;
    for (const auto& k : kept) {
      if (box_iou(b.box, k.box) >= HAAR_NMS_IOU) {
        distinct = false;
        break;
      }
    }
    if (distinct) kept.push_back(b);
  }
  return kept;
}

}  // namespace

OpenCVFaceFallback::OpenCVFaceFallback()
    : main_(load_cascade(CASCADE_NAME)),
      alt_(load_cascade(ALT_CASCADE_NAME)),
      eyes_(load_cascade(EYE_CASCADE_NAME)),
      clock_(core::monotonic_seconds) {
  auto log = logging::get_logger("ai.opencv");
  if (!main_) log->warning("Haar cascade not available \u2014 face-count heuristics disabled");
  if (!alt_ || !eyes_) {
    log->info("Optional Haar cascades missing (alt2={} eyes={})", alt_ ? "True" : "False",
              eyes_ ? "True" : "False");
  }
}

OpenCVFaceFallback::~OpenCVFaceFallback() = default;

std::vector<FaceBox> OpenCVFaceFallback::find_faces(const cv::Mat& gray) {
  if (!main_) return {};
  // The smallest accepted face grows with the frame: 1280x720 gives 720 / 14 = 51 pixels, while
  // 640x480 gives 34 and is raised to 36.
  const int min_side = std::max(36, std::min(gray.cols, gray.rows) / 14);
  auto faces = detect_merged(*main_, gray, 1.12, 6, min_side);
  // The second cascade costs another full search, so it runs only when the first finds nothing.
  if (faces.empty() && alt_) faces = detect_merged(*alt_, gray, 1.1, 4, min_side);
  return faces;
}

Observations OpenCVFaceFallback::analyze(const cv::Mat& frame) {
  Observations out;
  if (frame.empty()) return out;
  const cv::Mat gray = to_gray(frame);
  const auto [covered, cover_info] = looks_covered(gray);
  if (covered)
    out.push_back(make_observation(SOURCE_PRIMARY_CAMERA, "CAMERA_BLOCKED", 0.8, cover_info));

  if (main_) {
    std::vector<FaceBox> faces = find_faces(gray);
    cv::Mat eye_image = gray;
    if (faces.empty() && !covered && needs_enhancement(gray)) {
      const cv::Mat enhanced = enhance_gray(gray);
      faces = find_faces(enhanced);
      // The eye check must look at the picture in which the faces were found, so the enhanced copy
      // is used only if it produced some.
      if (!faces.empty()) eye_image = enhanced;
    }
    faces = filter_secondary_faces(std::move(faces), FaceSource::HAAR);
    bool confirmed = false;
    if (faces.size() > 1) {
      if (eyes_) {
        // Several faces can shrink to one here, in which case the frame counts as false in the
        // history and is reported as a single face. Without the eye cascade nothing is recorded
        // and nothing can be confirmed.
        faces = drop_faces_without_eyes(faces, eye_image, *eyes_);
        eye_history_.push(faces.size() > 1);
        confirmed = faces.size() > 1 && eye_history_.count_true() >= FACE_CONFIRM_FRAMES;
      }
    } else {
      eye_history_.push(false);
    }

    const double fw = gray.cols, fh = gray.rows;
    std::vector<Box> norm;
    for (const auto& f : faces) {
      // Scaled to fractions of the frame and kept in the order of `faces`, so norm.front() below
      // is the same face as faces.front().
      norm.emplace_back(f.box.x / fw, f.box.y / fh, f.box.width / fw, f.box.height / fh);
    }
    // Called even with an empty list, because the absence duration reported below comes from this
    // snapshot.
    const FaceTrackSnapshot snap = tracker_.update(norm, clock_());
    Json track_data = Json::object();
    track_data["faces"] = snap.face_count;
    Json tracks = Json::array();
    for (const auto& t : snap.tracks) tracks.push_back(t.to_dict());
    track_data["tracks"] = tracks;

    if (faces.empty()) {
      Json meta = track_data;
      meta["duration_absent_s"] = events::round_to(snap.duration_absent_s, 3);
      out.push_back(make_observation(SOURCE_PRIMARY_CAMERA, "FACE_ABSENT", 0.85, meta));
    } else if (faces.size() == 1) {
      const Box& b = norm.front();
      const double cx = b.x + b.width / 2, cy = b.y + b.height / 2, area = b.width * b.height;
      // The returned string serves directly as the observation type and also selects the
      // confidence and the extra fields.
      const std::string kind = face_placement(cx, cy, area, TOO_CLOSE_AREA);
      Json meta = track_data;
      double confidence = 0.75;
      if (kind == "FACE_OUT_OF_FRAME") {
        confidence = 0.8;
        meta["center"] = {events::round_to(cx, 3), events::round_to(cy, 3)};
      } else if (kind == "FACE_TOO_FAR" || kind == "FACE_TOO_CLOSE") {
        confidence = 0.65;
        meta["area"] = events::round_to(area, 4);
      }
      out.push_back(make_observation(SOURCE_PRIMARY_CAMERA, kind, confidence, meta));
    } else {
      double largest = 0.0, smallest = faces.front().box.area();
      for (const auto& f : faces) {
        largest = std::max(largest, f.box.area());
        smallest = std::min(smallest, f.box.area());
      }
      // Smallest over largest face area: 100x100 and 80x80 give 0.64, which means 0.99 when
      // confirmed but 0.78 when there is no eye cascade.
      const double balance = smallest / std::max(largest, 1.0);
      double confidence;
      if (confirmed)
        confidence = balance >= 0.55 ? 0.99 : 0.93;
      else if (eyes_)
        confidence = 0.93;
      else
        confidence = balance >= 0.7 ? 0.93 : (balance >= 0.55 ? 0.78 : 0.58);
      Json meta = track_data;
      meta["detector"] = "haar";
      meta["area_balance"] = events::round_to(balance, 3);
      meta["eyes_confirmed"] = eyes_ != nullptr;
      out.push_back(make_observation(SOURCE_PRIMARY_CAMERA, "MULTIPLE_FACES", confidence, meta));
    }
  }

  // absdiff needs equal sizes, so the first frame and the first one after a resolution change give
  // no motion result.
  if (!previous_gray_.empty() && previous_gray_.size() == gray.size()) {
    cv::Mat diff;
    cv::absdiff(previous_gray_, gray, diff);
    const double motion = cv::mean(diff)[0];
    if (motion > MOTION_THRESHOLD) {
      // Confidence grows with the mean grey difference and is capped: 40 gives 0.5, and 76 or more
      // gives 0.95.
      out.push_back(make_observation(SOURCE_PRIMARY_CAMERA, "CAMERA_MOVED",
                                     std::min(motion / 80.0, 0.95),
                                     {{"motion", events::round_to(motion, 2)}}));
    }
  }
  // The clone owns its pixels, so a caller reusing its frame buffer cannot alter what the next
  // call compares against.
  previous_gray_ = gray.clone();
  return out;
}

}  // namespace ovira::ai
