#pragma once

// Face verification: is the person in front of the camera the person who was
// verified? Advisory only: every result allows the student to continue.

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/identity/face_model.h"

namespace ovira::identity {

inline constexpr const char* FACE_NOT_DETECTED = "FACE_NOT_DETECTED";
inline constexpr const char* FACE_MULTIPLE_DETECTED = "FACE_MULTIPLE_DETECTED";
inline constexpr const char* FACE_QUALITY_LOW = "FACE_QUALITY_LOW";
inline constexpr const char* FACE_MATCH = "FACE_MATCH";
inline constexpr const char* FACE_MISMATCH = "FACE_MISMATCH";
inline constexpr const char* FACE_VERIFICATION_ERROR = "FACE_VERIFICATION_ERROR";

inline constexpr const char* STAGE_PRE_EXAM = "PRE_EXAM";
inline constexpr const char* STAGE_DURING_EXAM = "DURING_EXAM";

inline constexpr const char* MSG_FACE_NOT_DETECTED =
    "Please look directly at the camera and make sure your face is clearly visible.";
inline constexpr const char* MSG_FACE_MULTIPLE =
    "Multiple faces detected. Please ensure only the student taking the examination is visible.";
inline constexpr const char* MSG_FACE_QUALITY_LOW =
    "Please sit closer and look directly at the camera so your face is clearly visible.";
inline constexpr const char* MSG_FACE_MATCH = "Face verification completed successfully.";
inline constexpr const char* MSG_FACE_MISMATCH_ACCOUNT =
    "Your face does not match the face verified for your account. Please sit facing the camera "
    "with your face clearly visible. The examination will continue.";
inline constexpr const char* MSG_FACE_MISMATCH_SESSION =
    "Your face looks different from the start of the exam. Please sit facing the camera with "
    "your face clearly visible. The examination will continue.";
inline constexpr const char* MSG_FACE_ERROR =
    "We were unable to complete face verification due to a technical issue. Please ensure your "
    "camera is working correctly.";

struct FaceVerifyResult {
  std::string result;
  std::string message;
  std::optional<double> confidence;
  std::optional<double> threshold;
  std::optional<FaceFingerprint> embedding;
  int face_count = 0;
  // "stage", "model", "box", "enrolled", "reason", "error", and the
  // service's "reference", "single_low", "session_enrolled",
  // "id_photo_similarity".
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  bool allow_continue = true;

  // Everything but the fingerprint's values ("embedding" gives its model and
  // length).
  nlohmann::ordered_json to_dict() const;
};

// Verifies one frame against `reference`. A reference that is not
// comparable (another model, a histogram, none) counts as missing: with
// `require_reference` that is "FACE_VERIFICATION_ERROR"/"no_registered_reference"
// (the new fingerprint is still returned), otherwise an enrolling match.
// Uses the face model when one is loaded, else the histogram fallback.
// `fallback_threshold` defaults to the setting `face_match_threshold`.
FaceVerifyResult verify_face_frame(const cv::Mat& frame,
                                   const std::optional<FaceFingerprint>& reference,
                                   bool require_reference,
                                   const std::string& stage = STAGE_PRE_EXAM,
                                   std::optional<double> fallback_threshold = std::nullopt);

// The fallback's 64-value grey-level histogram of the face in `box` (the
// whole frame without one), unit length; throws cv::Exception on bad input.
std::vector<double> embed_face(const cv::Mat& frame, std::optional<cv::Rect> box = std::nullopt);
double compare_embeddings(const std::vector<double>& a, const std::vector<double>& b);

// The comparison step alone, shared by both paths: given a fingerprint of the
// one face found, decide match, mismatch or enrolment.
FaceVerifyResult decide_face_match(FaceFingerprint fingerprint,
                                   const std::optional<FaceFingerprint>& reference,
                                   bool require_reference, double threshold,
                                   const char* mismatch_text);

}  // namespace ovira::identity
