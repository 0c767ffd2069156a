#pragma once

// The identity checks of one sign-in or one exam: the photo ID check, the
// face check before the exam and the repeated face checks during it. The
// service keeps the results, counts mismatches, turns every step into an
// identity event, decides which face is the reference and builds the package
// sent to the server.
//
// Its one rule: an identity result never signs the student out, locks or
// ends the exam. Mismatches are warnings recorded for review
// ("WARNING_CONTINUE").
//
// Threads: every public method of IdentityVerificationService is safe to call
// from any thread. Checks are serialised (one at a time); `summary`,
// `state` and `should_show_warning` may be called while a check runs. The
// event sink is called on the thread that runs the check. OCR takes seconds
// and a face check a few hundred milliseconds, so the window never runs a
// check itself: it hands it to an IdentityCheckRunner (one worker thread) and
// receives the result in a callback on that worker thread, which it posts
// back to the window thread (for example with
// QMetaObject::invokeMethod(widget, ..., Qt::QueuedConnection)).

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/identity/face_verify.h"
#include "app/identity/id_card.h"

namespace ovira::identity {

using OJson = nlohmann::ordered_json;

// SFace's: a live face below this similarity to the ID photo does not look
// like the photo. Other models use their own (FaceThresholds).
inline constexpr double ID_PHOTO_DIFFERENT_BELOW = SFACE_ID_PHOTO_DIFFERENT_BELOW;
inline constexpr int JPEG_MAX_EDGE = 1280;
inline constexpr std::size_t JPEG_MAX_BYTES = 1'200'000;

inline constexpr const char* MSG_FACE_SESSION_ENROLLED =
    "Face captured clearly. It will be used to check that the same person stays for the whole "
    "exam.";
inline constexpr const char* MSG_FACE_ID_PHOTO_DIFFERS =
    "Your face does not look like the photo on your ID. This has been recorded for review; you "
    "can continue.";
inline constexpr const char* MSG_FACE_CHECK_PASSED = "Face check passed.";

// Upload package stages.
inline constexpr const char* UPLOAD_STAGE_LOGIN = "LOGIN";
inline constexpr const char* UPLOAD_STAGE_EXAM = "EXAM";

// (event type, confidence, payload). May throw: failures are logged and
// ignored.
using IdentityEventSink =
    std::function<void(const std::string& event_type, double confidence, const OJson& payload)>;

struct IdentitySessionState {
  std::optional<IdMatchResult> id_result;
  std::optional<FaceVerifyResult> face_result;
  std::optional<FaceFingerprint> session_face_embedding;
  int face_mismatch_count = 0;
  int multiple_face_count = 0;
  std::optional<std::string> first_verification_at;
  std::optional<std::string> last_verification_at;
  std::vector<OJson> events;
  double last_warning_at_mono = 0.0;
  std::optional<FaceFingerprint> id_photo_embedding;
  std::optional<double> id_photo_similarity;
  std::optional<FaceFingerprint> reference_face_embedding;
  // The last 3 during-exam comparisons (true = mismatch), oldest first.
  std::deque<bool> recent_low;
};

struct IdentityServiceOptions {
  // The server's candidate record: "id", "form_number", "roll_number",
  // "full_name", "name", "registration_number" (any may be missing).
  nlohmann::json candidate = nlohmann::json::object();
  // The exam's id (number or text) or null.
  nlohmann::json exam_id = nullptr;
  std::optional<std::string> attempt_uuid;
  IdentityEventSink event_sink;
  // The fingerprint the account was verified with (from the server's
  // reference, see fingerprint_from_reference). One made by another model
  // than the one loaded here counts as none.
  std::optional<FaceFingerprint> registered_face_embedding;
  // Settings; unset → `face_match_threshold`, `face_warning_cooldown_seconds`.
  std::optional<double> face_match_threshold;
  std::optional<double> face_warning_cooldown_seconds;
  // Wall clock of event times and check times (ISO 8601 UTC); tests inject.
  std::function<std::string()> now_iso;
};

// Result of an ID check: {"quality", "ocr_engine"} (or {"quality"} when the
// quality gate failed) and the match result.
struct IdCheckOutcome {
  OJson info;
  IdMatchResult result;
};

class IdentityVerificationService {
 public:
  explicit IdentityVerificationService(IdentityServiceOptions options);

  IdCheckOutcome check_id_card_image(const cv::Mat& picture, bool uploaded = false);
  // `stage` STAGE_PRE_EXAM or STAGE_DURING_EXAM.
  FaceVerifyResult check_face(const cv::Mat& frame, const std::string& stage = STAGE_PRE_EXAM,
                              bool compare_to_session = false);
  // Warning pacing: false within `face_warning_cooldown_seconds` of the last
  // shown warning; otherwise remembers `now_mono` and returns true.
  bool should_show_warning(double now_mono);
  // "student_name", "student_id", "id_card_verification", "face_verification",
  // "face_mismatch_count", "multiple_face_count", "first_verification_time",
  // "last_verification_time".
  OJson summary() const;

  IdentitySessionState state() const;
  const nlohmann::json& candidate() const { return candidate_; }
  nlohmann::json exam_id() const;
  void set_attempt_uuid(std::optional<std::string> uuid);
  // The registered fingerprint when it is comparable with the loaded model.
  std::optional<FaceFingerprint> usable_registered_embedding() const;

 private:
  void emit_event(const std::string& type, double confidence, const OJson& metadata);
  void record_check_time();
  double face_threshold_setting() const;

  nlohmann::json candidate_;
  nlohmann::json exam_id_;
  std::optional<std::string> attempt_uuid_;
  IdentityEventSink event_sink_;
  std::optional<FaceFingerprint> registered_;
  double face_match_threshold_;
  double warning_cooldown_;
  std::function<std::string()> now_iso_;

  std::mutex check_mutex_;          // one check at a time
  mutable std::mutex state_mutex_;  // state_, attempt_uuid_
  IdentitySessionState state_;
};

// The upload package for the server's identity-check route. `stage` is
// UPLOAD_STAGE_LOGIN or UPLOAD_STAGE_EXAM; pictures may be empty. The raw OCR
// text is never included.
OJson check_payload(const IdentityVerificationService& service, const std::string& stage,
                    const nlohmann::json& exam_id, const cv::Mat& id_picture,
                    const cv::Mat& face_picture);

// Base64 JPEG, the longer side at most 1280 pixels and at most 1,200,000
// bytes (quality 85, then 75, 60, 45); none for an empty picture or when no
// quality fits.
std::optional<std::string> encode_jpeg(const cv::Mat& picture);

// Runs identity checks on one worker thread (named "identity-check"), one at
// a time, so that neither the OCR nor a face check ever runs on the window
// thread. At most one check is pending or running: a submit while busy
// returns false and does nothing (a during-exam tick then simply skips).
// `done` is called on the worker thread.
class IdentityCheckRunner {
 public:
  explicit IdentityCheckRunner(std::shared_ptr<IdentityVerificationService> service);
  // Waits for a running check to finish; its callback still runs.
  ~IdentityCheckRunner();
  IdentityCheckRunner(const IdentityCheckRunner&) = delete;
  IdentityCheckRunner& operator=(const IdentityCheckRunner&) = delete;

  bool submit_face_check(cv::Mat frame, std::string stage, bool compare_to_session,
                         std::function<void(FaceVerifyResult)> done);
  bool submit_id_check(cv::Mat picture, bool uploaded, std::function<void(IdCheckOutcome)> done);
  bool busy() const;
  // Blocks until no check is pending or running (tests, shutdown).
  void wait_idle();
  const std::shared_ptr<IdentityVerificationService>& service() const { return service_; }

 private:
  bool submit(std::function<void()> job);
  void run();

  std::shared_ptr<IdentityVerificationService> service_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace ovira::identity
