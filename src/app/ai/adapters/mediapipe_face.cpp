/*
 * Finds faces in a camera frame with BlazeFace and turns them into observations about presence,
 * placement, extra faces and head turn. MediaPipeFaceAdapter::analyze drives the work: detect,
 * retry on an enhanced picture, filter, check eyes, and, if nothing is left, search where the last
 * face was. State carries over between frames: the last face and its time feed that search, and
 * the eye history raises confidence in a second face. A landmark backend, if present, adds its own
 * observation independently. Without any backend, analyze returns nothing at all.
 */
#include "app/ai/adapters/mediapipe_face.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <system_error>

#include "app/ai/cascades.h"
#include "app/ai/face_tracker.h"
#include "app/ai/frame_quality.h"
#include "app/config/settings.h"
#include "app/core/time_utils.h"
#include "app/logging/log.h"
#include "app/platform_support/os_hints.h"

namespace ovira::ai {

namespace fs = std::filesystem;

namespace {
std::shared_ptr<logging::Logger> log() {
  return logging::get_logger("ai.mediapipe");
}

// Landmarks in the order of a face: both eyes above the mouth, the nose
// between them, the eyes apart. A lowered or turned head keeps this order;
// a pattern on a jumper rarely does.
bool plausible_landmarks(const FaceBox& f) {
  // Backends that give no landmarks pass unchecked; the test needs the first four points.
  if (f.keypoints.size() < 4) return true;
  const auto &re = f.keypoints[0], &le = f.keypoints[1], &nose = f.keypoints[2],
             &mouth = f.keypoints[3];
  // Image y grows downwards, so this is the lower eye, and it must still be above the mouth. In a
  // 100 x 100 box the nose may be up to 10 px above the higher eye or 5 px below the mouth, and
  // the eyes must be more than 15 px apart.
  const double eye_y = std::max(re.y, le.y);
  const double eye_gap = std::hypot(re.x - le.x, re.y - le.y);
  return eye_y < mouth.y && nose.y > std::min(re.y, le.y) - 0.1 * f.box.height &&
         nose.y < mouth.y + 0.05 * f.box.height && eye_gap > 0.15 * f.box.width;
}

Json box_fraction(const cv::Rect2d& b, double fw, double fh) {
  return Json::array({events::round_to(b.x / fw, 4), events::round_to(b.y / fh, 4),
                      events::round_to(b.width / fw, 4), events::round_to(b.height / fh, 4)});
}

double sigmoid(double x) {
  // The limits keep exp finite for extreme raw scores.
  x = std::clamp(x, -100.0, 100.0);
  return 1.0 / (1.0 + std::exp(-x));
}
}  // namespace

bool mediapipe_safe_on(std::string_view os) {
  return os != platform_support::MACOS;
}

bool mediapipe_safe_on_this_platform() {
  // The real system, never the copy preview (OVIRA_UI_OS): the abort is the
  // system's, whatever texts the student is shown.
  return mediapipe_safe_on(platform_support::system_os());
}

BlazeFaceDetector::BlazeFaceDetector(std::unique_ptr<InferenceSession> session, double min_score)
    : session_(std::move(session)), min_score_(min_score) {
  // Short-range anchors: a 16 x 16 grid (stride 8) with 2 anchors per cell,
  // then an 8 x 8 grid (stride 16) with 6 per cell; fixed anchor size.
  const struct {
    int grid;
    int per_cell;
  } layers[] = {{16, 2}, {8, 6}};
  for (const auto& l : layers) {
    for (int y = 0; y < l.grid; ++y) {
      for (int x = 0; x < l.grid; ++x) {
        for (int a = 0; a < l.per_cell; ++a) {
          // Anchors are cell centres as fractions of the square input, such as 0.5 / 16 = 0.03125
          // for the first column. The loop order must match the network's output rows: 16 * 16 * 2
          // = 512 anchors, then 8 * 8 * 6 = 384, which detect addresses by index.
          anchors_.emplace_back((x + 0.5f) / l.grid, (y + 0.5f) / l.grid);
        }
      }
    }
  }
}

std::vector<FaceBox> BlazeFaceDetector::detect(const cv::Mat& rgb) {
  if (rgb.empty()) return {};
  // Pad to a square (right and bottom), so boxes map back by one factor.
  const int side = std::max(rgb.cols, rgb.rows);
  // The picture sits at the top left, so mapping back needs no offset: a 640 x 480 frame gets a
  // side of 640, and one network pixel covers 5 frame pixels.
  cv::Mat square(side, side, CV_8UC3, cv::Scalar::all(0));
  rgb.copyTo(square(cv::Rect(0, 0, rgb.cols, rgb.rows)));
  cv::Mat small;
  cv::resize(square, small, cv::Size(INPUT_SIZE, INPUT_SIZE), 0, 0, cv::INTER_AREA);
  const int dims[] = {1, INPUT_SIZE, INPUT_SIZE, 3};
  cv::Mat input(4, dims, CV_32F);
  // This header shares the memory of input. Size and type match the conversion below, so convertTo
  // writes into the tensor itself instead of allocating another buffer. Byte values 0 and 255
  // become -1 and 1.
  cv::Mat view(INPUT_SIZE, INPUT_SIZE, CV_32FC3, input.ptr<float>());
  small.convertTo(view, CV_32FC3, 1.0 / 127.5, -1.0);

  const std::vector<cv::Mat> outputs = session_->run(input);
  // Outputs are told apart by size: scores 512 and 384, boxes 512 x 16 and 384 x 16.
  const float *s512 = nullptr, *s384 = nullptr, *r512 = nullptr, *r384 = nullptr;
  // Holds the converted matrices so that the raw pointers taken below stay valid through decoding.
  // When the vector grows only the headers move, not the pixel data.
  std::vector<cv::Mat> kept;
  for (const cv::Mat& o : outputs) {
    cv::Mat f;
    o.convertTo(f, CV_32F);
    // The values are read as one flat array, which needs memory without row gaps.
    if (!f.isContinuous()) f = f.clone();
    kept.push_back(f);
    const float* p = kept.back().ptr<float>();
    switch (f.total()) {
      case 512:
        s512 = p;
        break;
      case 384:
        s384 = p;
        break;
      case 512 * 16:
        r512 = p;
        break;
      case 384 * 16:
        r384 = p;
        break;
      default:
        break;
    }
  }
  if (!s512 || !s384 || !r512 || !r384) {
    throw std::runtime_error("BlazeFace model outputs have unexpected shapes");
  }
  std::vector<FaceBox> raw;
  const double to_px = static_cast<double>(side);
  for (std::size_t i = 0; i < anchors_.size(); ++i) {
    const bool first = i < 512;
    const float score_raw = first ? s512[i] : s384[i - 512];
    const double score = sigmoid(score_raw);
    if (score < min_score_) continue;
    const float* r = first ? r512 + i * 16 : r384 + (i - 512) * 16;
    // Offsets are in network pixels relative to the anchor. With r[0] = -6.4 and an anchor at
    // 0.53125 the centre is 0.48125, or 308 px for a side of 640. Width and height do not depend
    // on the anchor.
    const double cx = r[0] / INPUT_SIZE + anchors_[i].x;
    const double cy = r[1] / INPUT_SIZE + anchors_[i].y;
    const double w = r[2] / INPUT_SIZE, h = r[3] / INPUT_SIZE;
    cv::Rect2d box((cx - w / 2) * to_px, (cy - h / 2) * to_px, w * to_px, h * to_px);
    // Clipping uses the real picture, not the padded square, so a box lying wholly in the padding
    // becomes empty and is dropped. Landmarks are not clipped and may fall outside.
    box &= cv::Rect2d(0, 0, rgb.cols, rgb.rows);
    if (box.width <= 0 || box.height <= 0) continue;
    FaceBox face{box, score};
    for (int k = 0; k < 6; ++k) {
      face.keypoints.emplace_back((r[4 + 2 * k] / INPUT_SIZE + anchors_[i].x) * to_px,
                                  (r[5 + 2 * k] / INPUT_SIZE + anchors_[i].y) * to_px);
    }
    raw.push_back(std::move(face));
  }
  // Highest score first, so that in each overlapping group the strongest box is kept. Later boxes
  // are compared only with those already kept, so a rejected box cannot suppress another.
  std::stable_sort(raw.begin(), raw.end(),
                   [](const FaceBox& a, const FaceBox& b) { return a.score > b.score; });
  std::vector<FaceBox> faces;
  for (const auto& f : raw) {
    bool distinct = true;
    for (const auto& k : faces) {
      if (box_iou(f.box, k.box) > NMS_IOU) {
        distinct = false;
        break;
      }
    }
    if (distinct) faces.push_back(f);
  }
  return faces;
}

double estimate_yaw(const std::vector<cv::Point2f>& lm) {
  if (lm.size() < 2) return 0.0;
  const cv::Point2f& nose = lm[1];
  // Index 454 exists only from 455 points on. The result keeps its sign: a nose at 0.6 between
  // cheeks at 0.3 and 0.5 gives 0.2.
  const bool full = lm.size() > 454;
  const cv::Point2f& left = full ? lm[234] : lm.front();
  const cv::Point2f& right = full ? lm[454] : lm.back();
  const double yaw = nose.x - (left.x + right.x) / 2.0;
  return std::isfinite(yaw) ? yaw : 0.0;
}

MediaPipeFaceAdapter::MediaPipeFaceAdapter() : clock_(core::monotonic_seconds) {
  fs::path dir;
  try {
    dir = config::get_settings()->ai_models_dir;
  } catch (const std::exception& e) {
    // Leaving here keeps both backends null, so available() is false and analyze returns no
    // observations.
    log()->warning("MediaPipe face adapter unavailable: {}", e.what());
    return;
  }
  load(dir, platform_support::system_os());
}

MediaPipeFaceAdapter::MediaPipeFaceAdapter(const fs::path& models_dir,
                                           std::optional<std::string> os)
    : clock_(core::monotonic_seconds) {
  load(models_dir, os ? *os : platform_support::system_os());
}

// Given backends bypass load, and with it the check of the operating system.
MediaPipeFaceAdapter::MediaPipeFaceAdapter(std::unique_ptr<FaceDetectionBackend> detector,
                                           std::unique_ptr<LandmarkBackend> landmarker)
    : detector_(std::move(detector)),
      landmarker_(std::move(landmarker)),
      clock_(core::monotonic_seconds) {}

MediaPipeFaceAdapter::~MediaPipeFaceAdapter() = default;

void MediaPipeFaceAdapter::load(const fs::path& models_dir, std::string_view os) {
  if (!mediapipe_safe_on(os)) {
    log()->info("Skipping MediaPipe face models on macOS (Tasks Metal abort); using OpenCV Haar");
    return;
  }
  try {
    std::error_code ec;
    const fs::path onnx = models_dir / BLAZEFACE_ONNX_MODEL;
    // Files of 1000 bytes or less are passed over as no usable model. The error_code overloads do
    // not throw on file errors; failures while opening the model reach the catch below.
    if (fs::is_regular_file(onnx, ec) && fs::file_size(onnx, ec) > 1000) {
      detector_ = std::make_unique<BlazeFaceDetector>(open_inference_session(onnx));
    } else if (fs::is_regular_file(models_dir / FACE_MODEL, ec)) {
      log()->info("{} found, but this build has no MediaPipe Tasks runtime", FACE_MODEL);
    }
    // This only logs. load sets no landmarker, so the landmark step of analyze runs only with a
    // backend passed to the constructor.
    if (fs::is_regular_file(models_dir / LANDMARKER_MODEL, ec)) {
      log()->info("{} found, but this build has no MediaPipe Tasks runtime", LANDMARKER_MODEL);
    }
  } catch (const std::exception& e) {
    detector_.reset();
    landmarker_.reset();
    log()->warning("MediaPipe face adapter unavailable: {}", e.what());
  }
}

void MediaPipeFaceAdapter::close() {
  // Afterwards available() is false and analyze returns empty results. The last face, the eye
  // history and the loaded cascades stay.
  detector_.reset();
  landmarker_.reset();
}

std::optional<std::pair<FaceBox, std::string>> MediaPipeFaceAdapter::find_lowered_or_turned(
    const cv::Mat& rgb, const cv::Mat& gray, double now) {
  // analyze renews last_face_at_ when this search succeeds, so the ten seconds count from the
  // latest find of either kind.
  if (!detector_ || !last_face_ || now - last_face_at_ > PRESENCE_MEMORY_S) return std::nullopt;
  const double fw = rgb.cols, fh = rgb.rows;
  const cv::Rect2d last(last_face_->x * fw, last_face_->y * fh, last_face_->width * fw,
                        last_face_->height * fh);
  const cv::Rect2d frame_rect(0, 0, fw, fh);
  // The face found must be where the student was: about the same size, its
  // centre within the old box widened by a quarter each side.
  const auto in_place = [&](const cv::Rect2d& b) {
    // Only the horizontal centre and the width are tested, which leaves a lowered head free to
    // move down. For an old box at x = 100 with width 80, the centre must lie between 80 and 200
    // and the width between 40 and 144.
    const double cx = b.x + b.width / 2;
    return cx > last.x - 0.25 * last.width && cx < last.x + 1.25 * last.width &&
           b.width > 0.5 * last.width && b.width < 1.8 * last.width;
  };
  // A region twice the face's width, stretched by `k` to a square, so that
  // the face fills as much of the network's input as a face near the camera
  // does. A lowered head sits lower: the region's centre moves down with k.
  for (const double k : {2.0, 1.6, 1.0}) {
    // For a face 80 wide and k = 2 the region is 160 x 80, stretched to 160 x 160. The strongest
    // stretch comes first and the first match returns, so "lowered" is preferred to "turned"; k =
    // 1 only enlarges the face in the network's view.
    const double w = 2.0 * last.width, h = w / k;
    const double cy = last.y + last.height * (k > 1.0 ? 0.75 : 0.5);
    const cv::Rect2d region_d = cv::Rect2d(last.x - 0.5 * last.width, cy - h / 2, w, h) & frame_rect;
    const cv::Rect region(cvRound(region_d.x), cvRound(region_d.y), cvRound(region_d.width),
                          cvRound(region_d.height));
    if (region.width < 16 || region.height < 8) continue;
    // Rounding position and size separately can push the region a pixel past the edge, and
    // cropping there would throw.
    const cv::Rect clipped = region & cv::Rect(0, 0, rgb.cols, rgb.rows);
    if (clipped.width < 16 || clipped.height < 8) continue;
    cv::Mat stretched;
    cv::resize(rgb(clipped), stretched,
               cv::Size(clipped.width, std::max(1, cvRound(clipped.height * k))), 0, 0,
               cv::INTER_LINEAR);
    for (const FaceBox& f : detector_->detect(stretched)) {
      if (!plausible_landmarks(f)) continue;
      FaceBox mapped;
      mapped.score = f.score;
      // Only the vertical axis was stretched, so only y and height are divided by k before the
      // crop's origin is added: y = 60 at k = 2 in a crop starting at 200 becomes 230.
      mapped.box = cv::Rect2d(f.box.x + clipped.x, f.box.y / k + clipped.y, f.box.width,
                              f.box.height / k);
      for (const auto& p : f.keypoints) mapped.keypoints.emplace_back(p.x + clipped.x, p.y / k + clipped.y);
      if (!in_place(mapped.box)) continue;
      return std::make_pair(mapped, std::string(k > 1.0 ? "lowered" : "turned"));
    }
  }
  if (!profile_tried_) {
    // Set before loading, so a cascade that cannot be loaded is not looked for again on later
    // frames.
    profile_tried_ = true;
    profile_ = load_cascade(PROFILE_CASCADE_NAME);
  }
  if (profile_) {
    const cv::Rect2d region_d =
        cv::Rect2d(last.x - 0.5 * last.width, last.y - 0.3 * last.height, 2.0 * last.width,
                   1.8 * last.height) &
        frame_rect;
    const cv::Rect region(cvRound(region_d.x), cvRound(region_d.y), cvRound(region_d.width),
                          cvRound(region_d.height));
    const cv::Rect clipped = region & cv::Rect(0, 0, gray.cols, gray.rows);
    // Hits narrower than half the old face would fail in_place anyway, so the cascade need not
    // search for them.
    const int min_side = std::max(20, static_cast<int>(last.width * 0.5));
    if (clipped.width >= min_side && clipped.height >= min_side) {
      for (const bool mirrored : {false, true}) {
        cv::Mat roi;
        // The second pass flips the crop to catch profiles facing the other way. The flip writes
        // to a new matrix and leaves gray untouched.
        if (mirrored)
          cv::flip(gray(clipped), roi, 1);
        else
          roi = gray(clipped);
        std::vector<cv::Rect> hits;
        profile_->detectMultiScale(roi, hits, 1.1, 4, 0, cv::Size(min_side, min_side));
        for (const auto& h : hits) {
          // Turns a hit in the flipped crop back: x = 20 and width 60 in a crop 160 wide gives 160
          // - 20 - 60 = 80.
          const double x = mirrored ? clipped.width - h.x - h.width : h.x;
          const cv::Rect2d b(x + clipped.x, h.y + clipped.y, h.width, h.height);
          if (in_place(b)) return std::make_pair(FaceBox{b, 1.0}, std::string("turned"));
        }
      }
    }
  }
  return std::nullopt;
}

Observations MediaPipeFaceAdapter::analyze(const cv::Mat& frame) {
  Observations out;
  if (!available() || frame.empty()) return out;
  // A three-channel frame is shared, not copied. The conversions below change the channel count
  // and so allocate new memory, leaving the caller's frame as it was.
  cv::Mat bgr = frame;
  if (frame.channels() == 1) cv::cvtColor(frame, bgr, cv::COLOR_GRAY2BGR);
  if (frame.channels() == 4) cv::cvtColor(frame, bgr, cv::COLOR_BGRA2BGR);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  const cv::Mat gray = to_gray(bgr);

  if (detector_) {
    std::vector<FaceBox> faces = detector_->detect(rgb);
    cv::Mat eye_gray = gray;
    // The second detector run happens only when the first found nothing and the picture is poor
    // but not covered. If it finds faces, the eye check must use the enhanced picture too, since
    // eyes may not show in the original.
    if (faces.empty() && frame.channels() == 3 && !looks_covered(gray).first &&
        needs_enhancement(gray)) {
      const cv::Mat enhanced = enhance_bgr(bgr);
      cv::Mat enhanced_rgb;
      cv::cvtColor(enhanced, enhanced_rgb, cv::COLOR_BGR2RGB);
      faces = detector_->detect(enhanced_rgb);
      if (!faces.empty()) eye_gray = to_gray(enhanced);
    }
    faces = filter_secondary_faces(std::move(faces), FaceSource::MEDIAPIPE);
    std::optional<bool> eyes_ok;  // unknown without an eye check
    if (faces.size() > 1) {
      if (!eyes_tried_) {
        eyes_tried_ = true;
        eyes_ = load_cascade(EYE_CASCADE_NAME);
      }
      if (eyes_) {
        try {
          // If this throws, faces keeps its earlier content and eyes_ok stays unknown, so extra
          // faces are still reported, with the lower confidence.
          faces = drop_faces_without_eyes(faces, eye_gray, *eyes_);
          eyes_ok = true;
        } catch (const std::exception& e) {
          log()->debug("Eye check failed: {}", e.what());
        }
      }
    }
    const double now = clock_();
    std::string pose;
    if (faces.empty() && !looks_covered(gray).first) {
      if (auto found = find_lowered_or_turned(rgb, gray, now)) {
        faces.push_back(found->first);
        pose = found->second;
      }
    }
    const double fw = bgr.cols, fh = bgr.rows;
    // With no face found the old position stays, so following frames can go on searching there
    // until the memory runs out.
    if (!faces.empty()) {
      const cv::Rect2d& b = faces.front().box;
      last_face_ = cv::Rect2d(b.x / fw, b.y / fh, b.width / fw, b.height / fh);
      last_face_at_ = now;
    }
    Json boxes = Json::array();
    for (const auto& f : faces) boxes.push_back(box_fraction(f.box, fw, fh));
    const bool several = faces.size() > 1;
    // Pushed on each frame the detector handles, false ones included, so old confirmations move
    // out of the window. The current frame counts: true, false, true followed by true makes three
    // of the last five and gives 0.99.
    eye_history_.push(several && eyes_ok.value_or(false));
    if (faces.empty()) {
      out.push_back(make_observation(SOURCE_PRIMARY_CAMERA, "FACE_ABSENT", 0.8));
    } else if (several) {
      const bool confirmed =
          eyes_ok.value_or(false) && eye_history_.count_true() >= FACE_CONFIRM_FRAMES;
      Json meta = Json::object();
      meta["faces"] = faces.size();
      meta["detector"] = "mediapipe";
      meta["eyes_confirmed"] = eyes_ok ? Json(*eyes_ok) : Json(nullptr);
      meta["boxes"] = boxes;
      out.push_back(
          make_observation(SOURCE_PRIMARY_CAMERA, "MULTIPLE_FACES", confirmed ? 0.99 : 0.93, meta));
    } else {
      const cv::Rect2d& b = faces.front().box;
      const double cx = (b.x + b.width / 2) / fw, cy = (b.y + b.height / 2) / fh;
      const double area = (b.width / fw) * (b.height / fh);
      // Centre and area are fractions, so the limits hold at any resolution: a 320 x 240 box in a
      // 1280 x 720 frame has an area of about 0.083.
      const std::string kind = face_placement(cx, cy, area, TOO_CLOSE_AREA);
      Json meta = Json::object();
      double confidence = 0.75;
      if (kind == "FACE_OUT_OF_FRAME") {
        confidence = 0.8;
        meta["center"] = {events::round_to(cx, 3), events::round_to(cy, 3)};
        meta["area"] = events::round_to(area, 4);
      } else if (kind != "FACE_PRESENT") {
        confidence = 0.7;
        meta["area"] = events::round_to(area, 4);
      }
      meta["boxes"] = boxes;
      // Set only when the face came from the search around its last position.
      if (!pose.empty()) meta["pose"] = pose;
      out.push_back(make_observation(SOURCE_PRIMARY_CAMERA, kind, confidence, meta));
    }
  }

  if (landmarker_) {
    const auto faces = landmarker_->detect(rgb);
    if (!faces.empty()) {
      double yaw = 0.0;
      try {
        yaw = estimate_yaw(faces.front());
      } catch (const std::exception&) {
        yaw = 0.0;
      }
      // Either direction counts, and the size of the turn doubles as confidence, capped at 0.95: a
      // yaw of -0.4 is reported with confidence 0.4 and keeps its sign in the metadata.
      if (std::abs(yaw) > YAW_THRESHOLD) {
        out.push_back(make_observation(
            SOURCE_PRIMARY_CAMERA, "LOOKING_AWAY", std::min(std::abs(yaw), 0.95),
            {{"yaw", events::round_to(yaw, 3)}, {"note", "probabilistic_head_pose"}}));
      }
    }
  }
  return out;
}

}  // namespace ovira::ai
