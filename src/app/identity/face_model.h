#pragma once

// The face fingerprint: a detector finds and aligns a face and a recogniser
// turns it into 128 numbers of unit length; two fingerprints of the same
// model are compared by cosine similarity.
//
// Recognisers, in order of preference:
//   - YuNet + SFace (OpenCV model zoo) through cv::FaceDetectorYN and
//     cv::FaceRecognizerSF, when both files are in a models folder;
//   - dlib's ResNet recogniser with its 5-point shape predictor and dlib's
//     HOG face detector, when SFace is absent;
//   - none: callers use the grey-level histogram fallback (face_verify.h),
//     which tells that a face is present, not who it is.
// Fingerprints of different models live on different scales: every
// fingerprint carries its model's name, thresholds belong to the model, and
// fingerprints of two models are never compared.

#include <array>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ovira::identity {

inline constexpr const char* SFACE_MODEL_NAME = "sface-2021dec";
inline constexpr const char* DLIB_MODEL_NAME = "dlib-resnet-v1";
inline constexpr const char* HISTOGRAM_MODEL_NAME = "histogram-64";

inline constexpr const char* SFACE_FILE = "face_recognition_sface_2021dec.onnx";
inline constexpr const char* YUNET_FILE = "face_detection_yunet_2023mar.onnx";
inline constexpr const char* DLIB_RECOGNISER_FILE = "dlib_face_recognition_resnet_model_v1.dat";
inline constexpr const char* DLIB_SHAPE_FILE = "shape_predictor_5_face_landmarks.dat";

inline constexpr int FINGERPRINT_LENGTH = 128;
inline constexpr int HISTOGRAM_LENGTH = 64;
// SFace: similarity below this is a mismatch (its published same-person
// value is 0.363).
inline constexpr double SFACE_DIFFERENT_BELOW = 0.3;
inline constexpr double SFACE_SAME_PERSON = 0.363;
inline constexpr double SFACE_ID_PHOTO_DIFFERENT_BELOW = 0.2;
// dlib: measured on the Debian photos (see the issue note); the cosine of
// dlib's published same-person distance 0.6 at the descriptors' typical
// length, checked against same-photo variants and different people.
inline constexpr double DLIB_DIFFERENT_BELOW = 0.92;
inline constexpr double DLIB_ID_PHOTO_DIFFERENT_BELOW = 0.90;

inline constexpr int MIN_FACE_WIDTH = 80;
// A face covering less than this share of the picture may be an ID photo.
inline constexpr double ID_PHOTO_MAX_AREA = 0.20;

inline constexpr const char* FACE_MODELS_MISSING =
    "face models not in models/ (run the build script)";

// Thresholds of one model: below `different_below` a live face is a
// mismatch; below `id_photo_different_below` a live face does not look like
// the photo printed on the ID (printed photos are older and flatter).
struct FaceThresholds {
  double different_below = SFACE_DIFFERENT_BELOW;
  double id_photo_different_below = SFACE_ID_PHOTO_DIFFERENT_BELOW;
};
// None for a model this program does not know.
std::optional<FaceThresholds> thresholds_for_model(const std::string& model);

// One detected face: box, five landmarks (right eye, left eye, nose tip,
// right and left mouth corner) and the detector's score.
struct FaceRow {
  cv::Rect2f box;
  std::array<cv::Point2f, 5> landmarks{};
  float score = 0.0F;

  // The detector's 15 numbers: x, y, width, height, the landmarks as x, y
  // pairs, score.
  std::array<float, 15> to_row() const;
  static FaceRow from_row(const float* row15);
};

// A face fingerprint, or the fallback's histogram, with the model that made
// it. The vector has unit length.
struct FaceFingerprint {
  std::string model;
  std::vector<double> v;

  bool empty() const { return v.empty(); }
};

// Cosine similarity; 0.0 when either is empty or their lengths differ.
double similarity(const std::vector<double>& a, const std::vector<double>& b);
// Whether two fingerprints can be compared: the same model, the same length.
bool comparable(const FaceFingerprint& a, const FaceFingerprint& b);
// Scales to unit length (1e-8 added to the norm).
std::vector<double> unit_length(const std::vector<double>& v);

// Server form {"model", "v": 128 values rounded to 5 decimals}; none for no
// fingerprint or a histogram (the server keeps only model fingerprints).
std::optional<nlohmann::ordered_json> to_payload(const std::optional<FaceFingerprint>& fp);
// The reference the server returns ({"model", "vector"}; "v" accepted too).
// None when it is missing, malformed or has no model name.
std::optional<FaceFingerprint> fingerprint_from_reference(const nlohmann::json& reference);

// A detector and recogniser pair; implementations are not thread-safe (the
// FaceModel serialises them).
class FaceBackend {
 public:
  virtual ~FaceBackend() = default;
  virtual std::string model_name() const = 0;
  // Faces, in any order.
  virtual std::vector<FaceRow> detect(const cv::Mat& bgr) = 0;
  // Raw fingerprint of one face (any length the model has), or none.
  virtual std::optional<std::vector<double>> fingerprint(const cv::Mat& bgr,
                                                         const FaceRow& face) = 0;
};

// The process-wide face model. Loaded once on first use, under one lock that
// also serialises every detection and fingerprint; a failed load is
// remembered and never retried. Safe to call from any thread.
class FaceModel {
 public:
  static FaceModel& instance();

  // True when a recogniser is loaded.
  bool available();
  // The recogniser's model name, or "" when none is loaded.
  std::string model_name();
  // The loaded model's thresholds (SFace's when none is loaded).
  FaceThresholds thresholds();

  // Faces, largest box first (empty when unavailable or the image is empty).
  std::vector<FaceRow> detect(const cv::Mat& bgr);
  // Unit-length fingerprint of one face, or none on failure (logged).
  std::optional<FaceFingerprint> fingerprint(const cv::Mat& bgr, const FaceRow& face);
  std::optional<FaceFingerprint> largest_face_fingerprint(const cv::Mat& bgr);
  // The photo printed on an ID: the face inside the card (given, or found as
  // the largest card-shaped outline), else on a picture without a card
  // outline the only face, or the smallest of several faces covering less
  // than 20 % of the picture. The student's own face beside the card is never
  // taken when the card can be seen.
  std::optional<FaceFingerprint> id_photo_fingerprint(
      const cv::Mat& bgr, std::optional<cv::Rect> card_region = std::nullopt);

  // Tests and tools: forget the loaded model (the next use loads again), or
  // install a backend of the caller's choosing (null = none available).
  static void reset_for_tests();
  static void set_backend_for_tests(std::unique_ptr<FaceBackend> backend);

 private:
  FaceModel() = default;
  void ensure_loaded();

  std::recursive_mutex mutex_;
  bool tried_ = false;
  std::unique_ptr<FaceBackend> backend_;
};

// The card outline in a picture: the largest four-cornered outline with the
// shape of an ID card covering 3–90 % of the picture, or none.
std::optional<cv::Rect> find_card_region(const cv::Mat& bgr);

// Backends (each in its own file); they throw std::exception when a file
// does not load.
std::unique_ptr<FaceBackend> make_sface_backend(const std::string& yunet_path,
                                                const std::string& sface_path);
std::unique_ptr<FaceBackend> make_dlib_backend(const std::string& shape_predictor_path,
                                               const std::string& recogniser_path);

}  // namespace ovira::identity
