/*
 * Turns one camera frame into a face verdict by one of two routes. With a recogniser loaded, the
 * frame goes through the shared face model; without one, or when the frame is empty, a cascade
 * detector and a grey-level histogram take over. Both routes stop early unless exactly one face is
 * found, then pass its fingerprint to the same decision step, which compares it with the
 * reference. Each route supplies its own threshold, because histogram and model similarities are
 * on different scales. Exceptions from detection and fingerprinting become error verdicts with the
 * reason in the metadata.
 */
#include "app/identity/face_verify.h"

#include <mutex>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "app/ai/cascades.h"
#include "app/config/settings.h"
#include "app/logging/log.h"

namespace ovira::identity {

namespace {

using OJson = nlohmann::ordered_json;

std::shared_ptr<logging::Logger> log() {
  return logging::get_logger("identity");
}

OJson box_json(const cv::Rect2f& b) {
  return OJson::array({int(std::lround(b.x)), int(std::lround(b.y)), int(std::lround(b.width)),
                       int(std::lround(b.height))});
}

// Builds a verdict reached without a comparison; the caller's finish step adds threshold and
// stage.
FaceVerifyResult make(const char* code, const char* message, int faces) {
  FaceVerifyResult r;
  r.result = code;
  r.message = message;
  r.face_count = faces;
  return r;
}

// The fallback's frontal-face cascade, loaded once; a classifier is not safe
// on two threads at once, so its use is serialised too.
std::mutex g_cascade_mutex;

// Also receives empty frames while a recogniser is loaded, so the no_frame verdict is produced
// here for both routes.
FaceVerifyResult fallback_path(const cv::Mat& frame,
                               const std::optional<FaceFingerprint>& reference,
                               bool require_reference, const std::string& stage, double threshold) {
  static std::shared_ptr<cv::CascadeClassifier> cascade;
  static bool cascade_tried = false;
  auto finish = [&](FaceVerifyResult r) {
    r.threshold = threshold;
    r.metadata["stage"] = stage;
    return r;
  };
  if (frame.empty()) {
    auto r = make(FACE_VERIFICATION_ERROR, MSG_FACE_ERROR, 0);
    r.metadata["reason"] = "no_frame";
    return finish(std::move(r));
  }
  std::vector<cv::Rect> faces;
  try {
    cv::Mat grey;
    if (frame.channels() == 3) {
      cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    } else if (frame.channels() == 4) {
      cv::cvtColor(frame, grey, cv::COLOR_BGRA2GRAY);
    } else {
      grey = frame;
    }
    // Held until the try block ends, so it covers the two statics, the one-time load and the
    // detection itself.
    std::lock_guard lock(g_cascade_mutex);
    if (!cascade_tried) {
      // Set before loading, so a load that fails or throws is not repeated for each frame; later
      // calls find no cascade and end in the error verdict below.
      cascade_tried = true;
      cascade = ai::load_cascade(ai::CASCADE_NAME);
    }
    if (!cascade) throw std::runtime_error("face cascade not found");
    // Faces under 60 by 60 pixels are not reported, so here a small face ends as not detected
    // rather than as low quality.
    cascade->detectMultiScale(grey, faces, 1.1, 5, 0, cv::Size(60, 60));
  } catch (const std::exception& e) {
    log()->warning("Face detect failed: {}", e.what());
    auto r = make(FACE_VERIFICATION_ERROR, MSG_FACE_ERROR, 0);
    r.metadata["error"] = std::string(e.what()).substr(0, 200);
    return finish(std::move(r));
  }
  if (faces.empty()) return finish(make(FACE_NOT_DETECTED, MSG_FACE_NOT_DETECTED, 0));
  if (faces.size() > 1)
    return finish(make(FACE_MULTIPLE_DETECTED, MSG_FACE_MULTIPLE, int(faces.size())));
  FaceFingerprint histogram;
  histogram.model = HISTOGRAM_MODEL_NAME;
  try {
    histogram.v = embed_face(frame, faces.front());
  } catch (const std::exception& e) {
    auto r = make(FACE_VERIFICATION_ERROR, MSG_FACE_ERROR, 1);
    r.metadata["error"] = std::string(e.what()).substr(0, 200);
    return finish(std::move(r));
  }
  auto r = decide_face_match(std::move(histogram), reference, require_reference, threshold,
                             MSG_FACE_MISMATCH_SESSION);
  r.metadata["box"] = box_json(cv::Rect2f(faces.front()));
  return finish(std::move(r));
}

}  // namespace

// Writes only the fingerprint's model and length, not its values; an unset confidence, threshold
// or embedding becomes null.
OJson FaceVerifyResult::to_dict() const {
  OJson d;
  d["result"] = result;
  d["message"] = message;
  d["confidence"] = confidence ? OJson(*confidence) : OJson(nullptr);
  d["threshold"] = threshold ? OJson(*threshold) : OJson(nullptr);
  d["embedding"] =
      embedding ? OJson{{"model", embedding->model}, {"length", embedding->v.size()}} : OJson();
  d["face_count"] = face_count;
  d["metadata"] = metadata;
  d["allow_continue"] = allow_continue;
  return d;
}

// Without a box the whole frame is used. A box reaching past the frame is clipped to it, and one
// wholly outside leaves nothing and throws.
std::vector<double> embed_face(const cv::Mat& frame, std::optional<cv::Rect> box) {
  cv::Mat crop = box ? frame(*box & cv::Rect(0, 0, frame.cols, frame.rows)) : frame;
  if (crop.empty()) throw std::runtime_error("empty face crop");
  cv::Mat grey, small;
  if (crop.channels() == 3) {
    cv::cvtColor(crop, grey, cv::COLOR_BGR2GRAY);
  } else if (crop.channels() == 4) {
    cv::cvtColor(crop, grey, cv::COLOR_BGRA2GRAY);
  } else {
    grey = crop;
  }
  // A fixed 64 by 64 size gives 4096 counted pixels whatever the size of the face.
  cv::resize(grey, small, cv::Size(64, 64), 0, 0, cv::INTER_AREA);
  std::vector<double> hist(HISTOGRAM_LENGTH, 0.0);
  for (int y = 0; y < small.rows; ++y) {
    const uchar* row = small.ptr<uchar>(y);
    // Each bin spans four grey levels: 200 * 64 / 256 gives bin 50, and 255 gives 63, the last
    // one.
    for (int x = 0; x < small.cols; ++x) hist[size_t(row[x]) * HISTOGRAM_LENGTH / 256] += 1.0;
  }
  return unit_length(hist);
}

// Sees no model names, so the caller must make sure both vectors come from the same model; equal
// length alone does not show that.
double compare_embeddings(const std::vector<double>& a, const std::vector<double>& b) {
  return similarity(a, b);
}

// A reference from another model or of another length counts as no reference. Then
// require_reference decides: an error when set, otherwise a match marked as enrolled, whose
// confidence of 1.0 is fixed, not measured. The new fingerprint is returned in every case.
FaceVerifyResult decide_face_match(FaceFingerprint fingerprint,
                                   const std::optional<FaceFingerprint>& reference,
                                   bool require_reference, double threshold,
                                   const char* mismatch_text) {
  FaceVerifyResult r;
  r.face_count = 1;
  r.threshold = threshold;
  const bool usable = reference && comparable(*reference, fingerprint);
  if (!usable) {
    if (require_reference) {
      r.result = FACE_VERIFICATION_ERROR;
      r.message = MSG_FACE_ERROR;
      r.metadata["reason"] = "no_registered_reference";
    } else {
      r.result = FACE_MATCH;
      r.message = MSG_FACE_MATCH;
      r.confidence = 1.0;
      r.metadata["enrolled"] = true;
    }
    r.embedding = std::move(fingerprint);
    return r;
  }
  // Must come before the fingerprint is moved into the result below.
  const double score = similarity(fingerprint.v, reference->v);
  r.confidence = score;
  // A score equal to the threshold matches: at 0.3, a score of 0.3 passes and 0.29 does not.
  if (score >= threshold) {
    r.result = FACE_MATCH;
    r.message = MSG_FACE_MATCH;
  } else {
    r.result = FACE_MISMATCH;
    r.message = mismatch_text;
  }
  r.embedding = std::move(fingerprint);
  return r;
}

FaceVerifyResult verify_face_frame(const cv::Mat& frame,
                                   const std::optional<FaceFingerprint>& reference,
                                   bool require_reference, const std::string& stage,
                                   std::optional<double> fallback_threshold) {
  // Applies only to the histogram route; the model route uses its own model's threshold.
  const double fallback = fallback_threshold.value_or(config::get_settings()->face_match_threshold);
  auto& model = FaceModel::instance();
  if (frame.empty() || !model.available())
    return fallback_path(frame, reference, require_reference, stage, fallback);

  const std::string name = model.model_name();
  const double threshold = model.thresholds().different_below;
  // Rebuilds the metadata so that stage and model come first, since ordered JSON keeps insertion
  // order.
  auto finish = [&](FaceVerifyResult r) {
    r.threshold = threshold;
    OJson meta;
    meta["stage"] = stage;
    meta["model"] = name;
    for (auto it = r.metadata.begin(); it != r.metadata.end(); ++it) meta[it.key()] = it.value();
    r.metadata = std::move(meta);
    return r;
  };
  try {
    const auto faces = model.detect(frame);
    if (faces.empty()) return finish(make(FACE_NOT_DETECTED, MSG_FACE_NOT_DETECTED, 0));
    if (faces.size() > 1)
      return finish(make(FACE_MULTIPLE_DETECTED, MSG_FACE_MULTIPLE, int(faces.size())));
    const FaceRow& face = faces.front();
    // Compares the unrounded width, so a face 79.6 pixels wide is refused although its reported
    // box says 80.
    if (face.box.width < float(MIN_FACE_WIDTH)) {
      auto r = make(FACE_QUALITY_LOW, MSG_FACE_QUALITY_LOW, 1);
      r.metadata["box"] = box_json(face.box);
      return finish(std::move(r));
    }
    auto fp = model.fingerprint(frame, face);
    if (!fp) {
      auto r = make(FACE_VERIFICATION_ERROR, MSG_FACE_ERROR, 1);
      r.metadata["box"] = box_json(face.box);
      r.metadata["reason"] = "fingerprint_failed";
      return finish(std::move(r));
    }
    auto r = decide_face_match(std::move(*fp), reference, require_reference, threshold,
                               MSG_FACE_MISMATCH_ACCOUNT);
    r.metadata["box"] = box_json(face.box);
    return finish(std::move(r));
  } catch (const std::exception& e) {
    log()->warning("Face verification failed: {}", e.what());
    // The face count is 0 here even if the exception came after a face had been found.
    auto r = make(FACE_VERIFICATION_ERROR, MSG_FACE_ERROR, 0);
    r.metadata["error"] = std::string(e.what()).substr(0, 200);
    return finish(std::move(r));
  }
}

}  // namespace ovira::identity
