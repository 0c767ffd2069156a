/*
 * Finds faces in pictures and turns them into unit-length vectors that can be compared by cosine
 * similarity. FaceModel is the shared entry point: it loads a backend on first use, trying SFace
 * and then dlib, and guards it with mutex_. Detection returns faces largest first, and the
 * functions that pick a face rely on that order. For identity cards, find_card_region looks for
 * the card's outline so that the printed photo is preferred over the holder's own face. Missing
 * models or a failed fingerprint give an empty result and a log entry.
 */
#include "app/identity/face_model.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect/face.hpp>

#include "app/identity/ocr_engine.h"
#include "app/logging/log.h"

namespace ovira::identity {

namespace {

std::shared_ptr<logging::Logger> log() {
  return logging::get_logger("identity");
}

// YuNet + SFace through OpenCV's face interfaces.
class SFaceBackend : public FaceBackend {
 public:
  // The size given here is only a starting value, since detect sets the real one. The numbers
  // after it are the score threshold, the overlap threshold for merging boxes and the number of
  // candidates kept.
  SFaceBackend(const std::string& yunet, const std::string& sface)
      : detector_(cv::FaceDetectorYN::create(yunet, "", cv::Size(320, 320), 0.8F, 0.3F, 5000)),
        recogniser_(cv::FaceRecognizerSF::create(sface, "")) {
    if (detector_.empty() || recogniser_.empty())
      throw std::runtime_error("OpenCV could not create the face detector or recogniser");
  }

  std::string model_name() const override { return SFACE_MODEL_NAME; }

  std::vector<FaceRow> detect(const cv::Mat& bgr) override {
    // The detector is resized to the picture instead of resizing the picture.
    detector_->setInputSize(bgr.size());
    cv::Mat faces;
    detector_->detect(bgr, faces);
    std::vector<FaceRow> rows;
    for (int i = 0; i < faces.rows; ++i) {
      // from_row reads indexes 0 to 14, so a narrower row would be read past its end.
      if (faces.cols < 15) break;
      rows.push_back(FaceRow::from_row(faces.ptr<float>(i)));
    }
    return rows;
  }

  std::optional<std::vector<double>> fingerprint(const cv::Mat& bgr, const FaceRow& face) override {
    const auto row = face.to_row();
    // The matrix wraps the array without copying it, so row must stay alive through alignCrop. The
    // cast is needed because the constructor takes a non-const pointer.
    cv::Mat row_mat(1, 15, CV_32F, const_cast<float*>(row.data()));
    cv::Mat aligned, feature;
    recogniser_->alignCrop(bgr, row_mat, aligned);
    recogniser_->feature(aligned, feature);
    // Flattened to one row of one channel and converted to 64-bit, because the iterators below
    // read the elements as double.
    cv::Mat flat = feature.reshape(1, 1);
    flat.convertTo(flat, CV_64F);
    return std::vector<double>(flat.begin<double>(), flat.end<double>());
  }

 private:
  cv::Ptr<cv::FaceDetectorYN> detector_;
  cv::Ptr<cv::FaceRecognizerSF> recogniser_;
};

std::optional<std::string> model_file(const char* name) {
  if (auto p = find_identity_model(name)) return p->string();
  return std::nullopt;
}

bool same_nonempty_length(const std::vector<double>& a, const std::vector<double>& b) {
  return !a.empty() && a.size() == b.size();
}

}  // namespace

std::optional<FaceThresholds> thresholds_for_model(const std::string& model) {
  if (model == SFACE_MODEL_NAME)
    return FaceThresholds{SFACE_DIFFERENT_BELOW, SFACE_ID_PHOTO_DIFFERENT_BELOW};
  if (model == DLIB_MODEL_NAME)
    return FaceThresholds{DLIB_DIFFERENT_BELOW, DLIB_ID_PHOTO_DIFFERENT_BELOW};
  return std::nullopt;
}

// The row layout is box in 0 to 3, five landmark pairs in 4 to 13 and score in 14; landmark 2, for
// example, lands in 8 and 9. from_row must mirror any change here.
std::array<float, 15> FaceRow::to_row() const {
  std::array<float, 15> r{};
  r[0] = box.x;
  r[1] = box.y;
  r[2] = box.width;
  r[3] = box.height;
  for (size_t i = 0; i < 5; ++i) {
    r[4 + 2 * i] = landmarks[i].x;
    r[5 + 2 * i] = landmarks[i].y;
  }
  r[14] = score;
  return r;
}

FaceRow FaceRow::from_row(const float* row15) {
  FaceRow f;
  f.box = cv::Rect2f(row15[0], row15[1], row15[2], row15[3]);
  for (size_t i = 0; i < 5; ++i) f.landmarks[i] = cv::Point2f(row15[4 + 2 * i], row15[5 + 2 * i]);
  f.score = row15[14];
  return f;
}

// Cosine of the angle between the vectors, whatever their lengths: {3, 4} and {4, 3} give 24 / 25
// = 0.96. Unusable input gives 0.0, which looks like a real low score, so comparable is the way to
// tell the two apart.
double similarity(const std::vector<double>& a, const std::vector<double>& b) {
  if (!same_nonempty_length(a, b)) return 0.0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const double denom = std::sqrt(na) * std::sqrt(nb);
  // Covers an all-zero vector as well as sums that overflowed or contain NaN.
  if (denom <= 0.0 || !std::isfinite(denom)) return 0.0;
  return dot / denom;
}

// Vectors from different models live in unrelated spaces, so equal length alone is not enough.
bool comparable(const FaceFingerprint& a, const FaceFingerprint& b) {
  return !a.model.empty() && a.model == b.model && same_nonempty_length(a.v, b.v);
}

std::vector<double> unit_length(const std::vector<double>& v) {
  double norm = 0;
  for (double x : v) norm += x * x;
  // The small term avoids dividing by zero: an all-zero vector stays all zero instead of becoming
  // NaN.
  norm = std::sqrt(norm) + 1e-8;
  std::vector<double> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
  return out;
}

std::optional<nlohmann::ordered_json> to_payload(const std::optional<FaceFingerprint>& fp) {
  if (!fp || fp->v.size() != FINGERPRINT_LENGTH || fp->model == HISTOGRAM_MODEL_NAME)
    return std::nullopt;
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  // Five decimals per value, so 0.123456 is sent as 0.12346.
  for (double x : fp->v) values.push_back(std::round(x * 1e5) / 1e5);
  return nlohmann::ordered_json{{"model", fp->model}, {"v", std::move(values)}};
}

std::optional<FaceFingerprint> fingerprint_from_reference(const nlohmann::json& reference) {
  if (!reference.is_object()) return std::nullopt;
  const auto model = reference.find("model");
  if (model == reference.end() || !model->is_string() || model->get<std::string>().empty())
    return std::nullopt;
  auto vec = reference.find("vector");
  // "vector" is preferred; "v", the key to_payload writes, is used when it is absent or null.
  if (vec == reference.end() || vec->is_null()) vec = reference.find("v");
  if (vec == reference.end() || !vec->is_array() || vec->empty()) return std::nullopt;
  FaceFingerprint fp;
  fp.model = model->get<std::string>();
  for (const auto& x : *vec) {
    // One entry that is not a number rejects the whole reference, since skipping it would shift
    // the later components.
    if (!x.is_number()) return std::nullopt;
    fp.v.push_back(x.get<double>());
  }
  // Rounded or unscaled stored values are brought back to unit length, like the fingerprints made
  // here.
  fp.v = unit_length(fp.v);
  return fp;
}

FaceModel& FaceModel::instance() {
  static FaceModel model;
  return model;
}

void FaceModel::ensure_loaded() {
  // Caller holds mutex_.
  if (tried_) return;
  // Set before loading, so a failure is remembered and the files are not tried again on every
  // call.
  tried_ = true;
  const auto yunet = model_file(YUNET_FILE);
  const auto sface = model_file(SFACE_FILE);
  std::string why = FACE_MODELS_MISSING;
  if (yunet && sface) {
    try {
      backend_ = make_sface_backend(*yunet, *sface);
      log()->info("Face recognition loaded  model={}", SFACE_MODEL_NAME);
      return;
    } catch (const std::exception& e) {
      // Falls through to dlib. The warning at the end names the last failure, or the missing
      // models if no load was attempted.
      why = e.what();
    }
  }
  const auto shape = model_file(DLIB_SHAPE_FILE);
  const auto recogniser = model_file(DLIB_RECOGNISER_FILE);
  if (shape && recogniser) {
    try {
      backend_ = make_dlib_backend(*shape, *recogniser);
      log()->info("Face recognition loaded  model={}", DLIB_MODEL_NAME);
      return;
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  log()->warning("Face recognition unavailable: {}", why);
}

bool FaceModel::available() {
  std::lock_guard lock(mutex_);
  ensure_loaded();
  return backend_ != nullptr;
}

std::string FaceModel::model_name() {
  std::lock_guard lock(mutex_);
  ensure_loaded();
  return backend_ ? backend_->model_name() : std::string();
}

FaceThresholds FaceModel::thresholds() {
  // model_name does the loading and locking; a model without known thresholds gets the default
  // values.
  return thresholds_for_model(model_name()).value_or(FaceThresholds{});
}

std::vector<FaceRow> FaceModel::detect(const cv::Mat& bgr) {
  if (bgr.empty()) return {};
  // Shares the caller's pixels. The conversions below change the channel count, so they write to a
  // new buffer and leave the caller's picture alone.
  cv::Mat colour = bgr;
  if (bgr.channels() == 1) cv::cvtColor(bgr, colour, cv::COLOR_GRAY2BGR);
  if (bgr.channels() == 4) cv::cvtColor(bgr, colour, cv::COLOR_BGRA2BGR);
  std::vector<FaceRow> rows;
  {
    // The backend keeps state between calls, such as the detector's input size, so only one thread
    // may use it at a time. Sorting needs no lock.
    std::lock_guard lock(mutex_);
    ensure_loaded();
    if (!backend_) return {};
    rows = backend_->detect(colour);
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const FaceRow& a, const FaceRow& b) { return a.box.area() > b.box.area(); });
  return rows;
}

std::optional<FaceFingerprint> FaceModel::fingerprint(const cv::Mat& bgr, const FaceRow& face) {
  if (bgr.empty()) return std::nullopt;
  try {
    cv::Mat colour = bgr;
    if (bgr.channels() == 1) cv::cvtColor(bgr, colour, cv::COLOR_GRAY2BGR);
    if (bgr.channels() == 4) cv::cvtColor(bgr, colour, cv::COLOR_BGRA2BGR);
    std::lock_guard lock(mutex_);
    ensure_loaded();
    if (!backend_) return std::nullopt;
    auto raw = backend_->fingerprint(colour, face);
    // Thrown to reach the handler below, so an empty result is logged like any other failure.
    if (!raw || raw->empty()) throw std::runtime_error("the recogniser returned no values");
    return FaceFingerprint{backend_->model_name(), unit_length(*raw)};
  } catch (const std::exception& e) {
    log()->warning("Face fingerprint failed: {}", e.what());
    return std::nullopt;
  }
}

std::optional<FaceFingerprint> FaceModel::largest_face_fingerprint(const cv::Mat& bgr) {
  const auto faces = detect(bgr);
  if (faces.empty()) return std::nullopt;
  // The face must go with the picture it was found in, as its box and landmarks are in that
  // picture's pixels.
  return fingerprint(bgr, faces.front());
}

// Searches the card alone when its region is given or found. Otherwise it works on the whole
// picture: a single face is taken unless a smaller one shows up on enlargement, and among several
// the smallest is taken if it is small enough.
std::optional<FaceFingerprint> FaceModel::id_photo_fingerprint(
    const cv::Mat& bgr, std::optional<cv::Rect> card_region) {
  if (bgr.empty() || !available()) return std::nullopt;
  if (!card_region) card_region = find_card_region(bgr);
  if (card_region) {
    // Clipped to the picture, because cropping outside it would throw.
    const cv::Rect r = *card_region & cv::Rect(0, 0, bgr.cols, bgr.rows);
    if (r.width < 16 || r.height < 16) return std::nullopt;
    // A printed photo is small: look at the card alone, enlarged so that its
    // shorter side has at least 600 pixels (at most 3 times).
    cv::Mat card = bgr(r).clone();
    // A 400 by 250 card is scaled by 600 / 250 = 2.4; one 100 pixels high would need 6 and gets 3,
    // and one 800 high stays at 1.
    const double scale = std::clamp(600.0 / std::min(card.cols, card.rows), 1.0, 3.0);
    if (scale > 1.0) cv::resize(card, card, cv::Size(), scale, scale, cv::INTER_CUBIC);
    const auto faces = detect(card);
    // No fallback to the whole picture here: a face outside the card could be the holder's own,
    // and comparing that with the holder would prove nothing.
    if (faces.empty()) return std::nullopt;
    return fingerprint(card, faces.front());
  }
  const auto faces = detect(bgr);
  if (faces.empty()) return std::nullopt;
  if (faces.size() == 1) {
    // One face and no card outline: the printed photo alone (an uploaded
    // card), or the holder's own face beside a printed photo too small for
    // the detector. Look again at twice the size for a smaller face
    // elsewhere before taking the one face.
    if (std::max(bgr.cols, bgr.rows) <= 1600) {
      cv::Mat larger;
      cv::pyrUp(bgr, larger);
      const cv::Rect2f& b = faces.front().box;
      // pyrUp doubles both dimensions, so the box found at the original size is doubled to match
      // the new coordinates.
      const cv::Rect2f seen(b.x * 2, b.y * 2, b.width * 2, b.height * 2);
      std::optional<FaceRow> smaller;
      for (const auto& f : detect(larger)) {  // largest first: the last kept is the smallest
        const cv::Point2f centre(f.box.x + f.box.width / 2, f.box.y + f.box.height / 2);
        // A centre inside the known box is most likely the same face found again, so only smaller
        // faces centred outside it qualify.
        if (!seen.contains(centre) && f.box.area() < seen.area()) smaller = f;
      }
      if (smaller) return fingerprint(larger, *smaller);
    }
    return fingerprint(bgr, faces.front());
  }
  const double picture = double(bgr.cols) * bgr.rows;
  // Largest first: the last small one is the smallest.
  for (auto it = faces.rbegin(); it != faces.rend(); ++it) {
    // The walk starts at the smallest face, so if that one is too large all the others are too,
    // and no fingerprint is given.
    if (it->box.area() < ID_PHOTO_MAX_AREA * picture) return fingerprint(bgr, *it);
  }
  return std::nullopt;
}

void FaceModel::reset_for_tests() {
  auto& m = instance();
  std::lock_guard lock(m.mutex_);
  m.backend_.reset();
  m.tried_ = false;
}

void FaceModel::set_backend_for_tests(std::unique_ptr<FaceBackend> backend) {
  auto& m = instance();
  std::lock_guard lock(m.mutex_);
  m.backend_ = std::move(backend);
  // Marks loading as done so that ensure_loaded does not replace the given backend; passing null
  // simulates missing models.
  m.tried_ = true;
}

// Returns the upright bounds of the largest outline that passes the size, fill, corner and shape
// tests, or nothing. An OpenCV error counts as no card found.
std::optional<cv::Rect> find_card_region(const cv::Mat& bgr) {
  if (bgr.empty()) return std::nullopt;
  try {
    cv::Mat grey, edges;
    if (bgr.channels() == 3) {
      cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    } else if (bgr.channels() == 4) {
      cv::cvtColor(bgr, grey, cv::COLOR_BGRA2GRAY);
    } else {
      grey = bgr;
    }
    cv::GaussianBlur(grey, grey, cv::Size(5, 5), 0);
    cv::Canny(grey, edges, 50, 150);
    // Thickens the edges to close small gaps, so that a broken card border can still form one
    // closed outline.
    cv::dilate(edges, edges, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(edges, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    const double picture = double(bgr.cols) * bgr.rows;
    std::optional<cv::Rect> best;
    double best_area = 0;
    for (const auto& c : contours) {
      const cv::RotatedRect rect = cv::minAreaRect(c);
      const double area = double(rect.size.width) * rect.size.height;
      // In a 1000 by 1000 picture the rectangle must cover 30,000 to 900,000 pixels, which drops
      // small clutter and the picture's own frame. Only candidates larger than the best so far go
      // on.
      if (area < 0.03 * picture || area > 0.90 * picture || area <= best_area) continue;
      // The outline must fill its rectangle (a card, not a curve or a face).
      if (cv::contourArea(c) < 0.85 * area) continue;
      std::vector<cv::Point> poly;
      cv::approxPolyDP(c, poly, 0.03 * cv::arcLength(c, true), true);
      // Up to six corners are allowed, since rounded or partly hidden corners add points to the
      // four of a rectangle.
      if (poly.size() < 4 || poly.size() > 6) continue;
      const double lo = std::min(rect.size.width, rect.size.height);
      const double hi = std::max(rect.size.width, rect.size.height);
      const double ratio = lo > 0 ? hi / lo : 0;
      // The ratio comes from the rotated rectangle, so a tilted or upright card is measured alike.
      // A bank-sized card of 85.60 by 53.98 mm has about 1.59; a square or a 2 to 1 strip is
      // refused.
      if (ratio < 1.25 || ratio > 1.95) continue;
      best = cv::boundingRect(c) & cv::Rect(0, 0, bgr.cols, bgr.rows);
      best_area = area;
    }
    return best;
  } catch (const cv::Exception& e) {
    log()->debug("card outline search failed: {}", e.what());
    return std::nullopt;
  }
}

std::unique_ptr<FaceBackend> make_sface_backend(const std::string& yunet_path,
                                                const std::string& sface_path) {
  return std::make_unique<SFaceBackend>(yunet_path, sface_path);
}

}  // namespace ovira::identity
