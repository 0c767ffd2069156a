/*
 * Runs the ID card and face checks for one candidate, keeps their outcome as session state,
 * reports them as events and builds the upload payload. IdentityCheckRunner does this work on a
 * thread of its own, one job at a time. check_mutex_ keeps whole checks apart, while state_mutex_
 * is held for short stretches, so state and summary can be read during a long check. Order
 * matters: the ID check stores the fingerprint of the photo on the card, which a later pre-exam
 * face check compares with the live face, and the pre-exam face in turn serves as reference during
 * the exam when no registered one is usable.
 */
#include "app/identity/identity_service.h"

#include <pthread.h>

#include <QByteArray>
#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/config/constants.h"
#include "app/config/settings.h"
#include "app/core/time_utils.h"
#include "app/logging/log.h"
#include "app/security/identifiers.h"

namespace ovira::identity {

namespace {

std::shared_ptr<logging::Logger> log() {
  return logging::get_logger("identity");
}

// A candidate field as text ("" when missing or null; numbers written out).
std::string field_text(const nlohmann::json& c, const char* key) {
  if (!c.is_object()) return {};
  const auto it = c.find(key);
  if (it == c.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_number()) return it->dump();
  return {};
}

// The matcher takes a missing value, not an empty one, to mean there is nothing to compare.
std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// An empty or null entry does not stop the search: with "full_name" empty and "name" set, the
// latter is returned.
std::string first_of(const nlohmann::json& c, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string v = field_text(c, k);
    if (!v.empty()) return v;
  }
  return {};
}

const char* id_event_type(const std::string& code) {
  if (code == ID_MATCH) return "ID_CARD_MATCH";
  if (code == ID_PARTIAL_MATCH) return "ID_CARD_PARTIAL_MATCH";
  if (code == ID_UNREADABLE) return "ID_CARD_UNREADABLE";
  return "ID_CARD_MISMATCH";  // ID_MISMATCH, ID_NOT_AN_ID
}

double round3(double x) {
  return std::round(x * 1000.0) / 1000.0;
}

// Goes through text because the two JSON types store objects in different containers.
OJson to_ojson(const nlohmann::json& j) {
  return OJson::parse(j.dump());
}

}  // namespace

// A candidate that is not a JSON object becomes an empty one, so later lookups simply find
// nothing.
IdentityVerificationService::IdentityVerificationService(IdentityServiceOptions options)
    : candidate_(options.candidate.is_object() ? std::move(options.candidate)
                                               : nlohmann::json::object()),
      exam_id_(std::move(options.exam_id)),
      attempt_uuid_(std::move(options.attempt_uuid)),
      event_sink_(std::move(options.event_sink)),
      registered_(std::move(options.registered_face_embedding)),
      now_iso_(options.now_iso ? std::move(options.now_iso)
                               : std::function<std::string()>(core::iso_utc_now)) {
  // Settings are read when at least one of the two values is missing, and a value given in the
  // options wins over its setting. Both are fixed from here on.
  if (!options.face_match_threshold || !options.face_warning_cooldown_seconds) {
    const auto settings = config::get_settings();
    face_match_threshold_ = options.face_match_threshold.value_or(settings->face_match_threshold);
    warning_cooldown_ =
        options.face_warning_cooldown_seconds.value_or(settings->face_warning_cooldown_seconds);
  } else {
    face_match_threshold_ = *options.face_match_threshold;
    warning_cooldown_ = *options.face_warning_cooldown_seconds;
  }
}

nlohmann::json IdentityVerificationService::exam_id() const {
  return exam_id_;
}

// Takes the lock because emit_event may read the value on the checking thread at the same time.
void IdentityVerificationService::set_attempt_uuid(std::optional<std::string> uuid) {
  std::lock_guard lock(state_mutex_);
  attempt_uuid_ = std::move(uuid);
}

// Returns a copy made under the lock, so the caller sees one consistent moment even if a check
// goes on.
IdentitySessionState IdentityVerificationService::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

double IdentityVerificationService::face_threshold_setting() const {
  return face_match_threshold_;
}

// Without a usable fingerprint check_face enrols the live face before the exam and falls back on
// the session's face during it.
std::optional<FaceFingerprint> IdentityVerificationService::usable_registered_embedding() const {
  if (!registered_ || registered_->empty()) return std::nullopt;
  // A fingerprint of another model is on another scale: as if there were none.
  if (registered_->model != FaceModel::instance().model_name()) return std::nullopt;
  return registered_;
}

// Takes state_mutex_ itself, so callers must have released it. The sink is called after the lock
// is dropped and may therefore read state() or summary(); the caller's check_mutex_ is still held,
// so the sink runs inside the check.
void IdentityVerificationService::emit_event(const std::string& type, double confidence,
                                             const OJson& metadata) {
  OJson payload;
  {
    std::lock_guard lock(state_mutex_);
    const std::string student = first_of(candidate_, {"id", "form_number", "roll_number"});
    payload["event_type"] = type;
    payload["severity"] = "WARNING";
    payload["action_taken"] = "WARNING_CONTINUE";
    payload["confidence_score"] = confidence;
    payload["timestamp"] = now_iso_();
    payload["student_id"] = student.empty() ? OJson(nullptr) : OJson(student);
    payload["exam_id"] = to_ojson(exam_id_);
    payload["attempt_id"] = attempt_uuid_ ? OJson(*attempt_uuid_) : OJson(nullptr);
    // Written last, so metadata replaces standard fields of the same name. check_face uses this:
    // without a confidence, its null replaces the 0.0 passed as argument.
    for (auto it = metadata.begin(); it != metadata.end(); ++it) payload[it.key()] = it.value();
    // Stored before the sink is called, so a failing sink does not lose the event for the session.
    state_.events.push_back(payload);
  }
  if (!event_sink_) return;
  try {
    event_sink_(type, confidence, payload);
  } catch (const std::exception& e) {
    log()->warning("Identity event sink failed: {}", e.what());
  }
}

// One clock reading serves both fields, so after the first check they are equal. The first time is
// set once and then kept.
void IdentityVerificationService::record_check_time() {
  std::lock_guard lock(state_mutex_);
  const std::string now = now_iso_();
  if (!state_.first_verification_at) state_.first_verification_at = now;
  state_.last_verification_at = now;
}

// Order of work: quality gate, OCR, fingerprint of the photo on the card, match against the
// candidate, and last the question whether the picture is an ID at all. The whole check holds
// check_mutex_, so it cannot overlap a face check.
IdCheckOutcome IdentityVerificationService::check_id_card_image(const cv::Mat& picture,
                                                                bool uploaded) {
  std::lock_guard check(check_mutex_);
  const nlohmann::json quality = assess_id_card_quality(picture);
  const bool ok = quality.value("ok", false);
  emit_event("ID_CARD_CAPTURED", ok ? 1.0 : 0.2,
             OJson{{"verification_stage", STAGE_PRE_EXAM},
                   {"quality", to_ojson(quality)},
                   {"event_uuid", security::new_uuid()}});
  // Ends before OCR and the face model. The capture event has already gone out, so such an attempt
  // leaves two events.
  if (!ok) {
    IdMatchResult r;
    r.result = ID_UNREADABLE;
    r.message = MSG_UNREADABLE;
    r.details = {{"quality", quality}};
    {
      std::lock_guard lock(state_mutex_);
      state_.id_result = r;
    }
    emit_event("ID_CARD_UNREADABLE", 0.2,
               OJson{{"verification_stage", STAGE_PRE_EXAM}, {"quality", to_ojson(quality)}});
    return {OJson{{"quality", to_ojson(quality)}}, r};
  }

  const IdCardOcrResult ocr = extract_id_card_fields(picture);

  // Optional extra: without a model, or after an exception, the check goes on and the later
  // comparison with the live face is left out.
  std::optional<FaceFingerprint> id_photo;
  if (FaceModel::instance().available()) {
    try {
      id_photo = FaceModel::instance().id_photo_fingerprint(picture);
    } catch (const std::exception& e) {
      log()->warning("ID photo fingerprint failed: {}", e.what());
    }
  }

  IdMatchInput in;
  in.ocr_name = ocr.student_name;
  in.ocr_roll = ocr.roll_number;
  in.ocr_registration = ocr.registration_number;
  in.ocr_student_id = ocr.student_id;
  in.full_text = ocr.raw_text;
  in.readable = ocr.readable;
  // The first non-empty entry is the one compared. If both form number and roll number are set,
  // the form number alone is looked for on the card.
  in.name = non_empty(first_of(candidate_, {"full_name", "name"}));
  in.roll = non_empty(first_of(candidate_, {"form_number", "roll_number"}));
  in.registration = non_empty(field_text(candidate_, "registration_number"));
  in.student_id = non_empty(field_text(candidate_, "id"));
  IdMatchResult result = match_id_card_to_student(in);

  // An unreadable card keeps its request to capture again. The other results must also look like a
  // document, so a matching name on a plain sheet of paper becomes ID_NOT_AN_ID.
  if (result.result == ID_MATCH || result.result == ID_PARTIAL_MATCH ||
      result.result == ID_MISMATCH) {
    const IdDocumentCheck doc = check_id_document(picture, ocr.raw_text, uploaded);
    if (!doc.looks_like_id) {
      // Copied before the overwrite, so the details still show how the name comparison went.
      const std::string replaced = result.result;
      result.result = ID_NOT_AN_ID;
      result.message = MSG_NOT_AN_ID;
      result.details["document"] = doc.details;
      result.details["name_result"] = replaced;
    } else {
      nlohmann::json document = {{"reason", doc.reason}};
      for (auto it = doc.details.begin(); it != doc.details.end(); ++it)
        document[it.key()] = it.value();
      result.details["document"] = document;
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    // Replaces the fingerprint as well, even with an empty one, so that the photo of an earlier
    // card is not compared after this card had no usable photo.
    state_.id_result = result;
    state_.id_photo_embedding = id_photo;
  }
  emit_event(id_event_type(result.result), result.result == ID_MATCH ? 1.0 : 0.5,
             OJson{{"verification_stage", STAGE_PRE_EXAM},
                   {"id_card_result", result.result},
                   {"details", to_ojson(result.details)},
                   {"ocr_engine", ocr.engine}});
  record_check_time();
  return {OJson{{"quality", to_ojson(quality)}, {"ocr_engine", ocr.engine}}, result};
}

// Verifies one frame, then adjusts the plain result with what the session knows: earlier
// fingerprints, the photo on the ID and the last few comparisons. Events and counters come after
// these adjustments and so show the final result.
FaceVerifyResult IdentityVerificationService::check_face(const cv::Mat& frame,
                                                         const std::string& stage,
                                                         bool compare_to_session) {
  std::lock_guard check(check_mutex_);
  // The references are copied out first, so state_mutex_ is free while the face model works.
  const auto registered = usable_registered_embedding();
  std::optional<FaceFingerprint> session;
  std::optional<FaceFingerprint> id_photo;
  {
    std::lock_guard lock(state_mutex_);
    session = state_.session_face_embedding;
    id_photo = state_.id_photo_embedding;
  }
  const bool pre_exam = stage == STAGE_PRE_EXAM;

  // 1. The reference.
  std::optional<FaceFingerprint> reference;
  // Before the exam the registered face alone is a reference. During it, that face comes before
  // the session's, and without compare_to_session nothing is compared.
  if (pre_exam) {
    reference = registered;
  } else if (compare_to_session) {
    reference = registered ? registered : session;
  }

  // 2. Verify.
  FaceVerifyResult r =
      verify_face_frame(frame, reference, reference.has_value(), stage, face_match_threshold_);

  // A frame with no face, several faces or poor quality must not supply the session's fingerprint.
  // An error may, since verify_face_frame still returns the new fingerprint when the reference was
  // unusable.
  const bool kept_kind =
      r.result == FACE_MATCH || r.result == FACE_MISMATCH || r.result == FACE_VERIFICATION_ERROR;
  // An enrolling match compared nothing, so it must stay out of the recent comparisons below.
  const bool enrolled = r.metadata.value("enrolled", false);
  {
    std::lock_guard lock(state_mutex_);
    // 3. The first usable fingerprint becomes the session's.
    if (r.embedding && !state_.session_face_embedding && kept_kind)
      state_.session_face_embedding = r.embedding;
    // 4. Before the exam without a registered face: this face is the one the
    //    exam is checked against.
    if (pre_exam && !registered && r.result == FACE_MATCH && r.embedding) {
      // Unlike step 3 this also replaces an existing fingerprint: if the pre-exam check is
      // repeated, the latest match counts.
      state_.session_face_embedding = r.embedding;
      r.message = MSG_FACE_SESSION_ENROLLED;
      r.metadata["reason"] = "no_registered_reference";
      r.metadata["session_enrolled"] = true;
    }
    // 5. Post-check rules.
    if (pre_exam && r.result == FACE_MATCH && r.embedding) {
      // Set before the ID photo is compared, so the upload carries the live fingerprint even when
      // that comparison turns the match into a mismatch.
      state_.reference_face_embedding = r.embedding;
      // Similarities of fingerprints from different models have no common scale, hence the test
      // before the comparison.
      if (id_photo && comparable(*id_photo, *r.embedding)) {
        const double sim = round3(similarity(id_photo->v, r.embedding->v));
        state_.id_photo_similarity = sim;
        r.metadata["id_photo_similarity"] = sim;
        const double below = thresholds_for_model(id_photo->model)
                                 .value_or(FaceThresholds{})
                                 .id_photo_different_below;
        // Confidence and threshold change along with the result, so the event describes the
        // comparison that decided it.
        if (sim < below) {
          r.result = FACE_MISMATCH;
          r.message = MSG_FACE_ID_PHOTO_DIFFERS;
          r.confidence = sim;
          r.threshold = below;
          r.face_count = 1;
          r.metadata["reason"] = "id_photo_differs";
        }
      }
    } else if (!pre_exam && compare_to_session && !enrolled &&
               (r.result == FACE_MATCH || r.result == FACE_MISMATCH) && reference) {
      const bool low = r.result == FACE_MISMATCH;
      // Adds this result first, so it counts among the last three. Low, good, low holds two lows
      // and is a mismatch; after low, good, good, low the first has dropped out and one remains.
      state_.recent_low.push_back(low);
      while (state_.recent_low.size() > 3) state_.recent_low.pop_front();
      r.metadata["reference"] = registered ? "verified_account" : "exam_start";
      if (low) {
        const auto lows = std::count(state_.recent_low.begin(), state_.recent_low.end(), true);
        // A single low comparison is passed as a match and marked "single_low"; it does not raise
        // the mismatch count in step 7.
        if (lows < 2) {
          r.result = FACE_MATCH;
          r.message = MSG_FACE_CHECK_PASSED;
          r.metadata["single_low"] = true;
        } else {
          r.message = registered ? MSG_FACE_MISMATCH_ACCOUNT : MSG_FACE_MISMATCH_SESSION;
        }
      }
    }
  }

  // 6. Events.
  if (r.result == FACE_MATCH || r.result == FACE_MISMATCH || r.result == FACE_VERIFICATION_ERROR) {
    // FACE_CAPTURED tells that a face was taken, not how well it matched, so a missing or zero
    // confidence is sent as 1.0.
    const double c = r.confidence && *r.confidence != 0.0 ? *r.confidence : 1.0;
    emit_event("FACE_CAPTURED", c, OJson{{"verification_stage", stage}});
  }
  OJson meta;
  meta["verification_stage"] = stage;
  meta["confidence_score"] = r.confidence ? OJson(*r.confidence) : OJson(nullptr);
  // Results without a threshold of their own report the configured one.
  meta["threshold"] = r.threshold.value_or(face_match_threshold_);
  meta["action_taken"] = "WARNING_CONTINUE";
  meta["face_count"] = r.face_count;
  for (const char* key :
       {"model", "reason", "reference", "single_low", "session_enrolled", "id_photo_similarity"}) {
    if (r.metadata.contains(key)) meta[key] = r.metadata[key];
  }
  // The event has another name than the result code in this one case; otherwise the code is the
  // event type.
  const std::string type =
      r.result == FACE_MULTIPLE_DETECTED ? std::string("MULTIPLE_FACE_DETECTED") : r.result;
  emit_event(type, r.confidence.value_or(0.0), meta);

  // 7. Counters, result, time.
  {
    std::lock_guard lock(state_mutex_);
    // Counts the adjusted result: a differing ID photo adds one, a tolerated single low does not.
    if (r.result == FACE_MISMATCH) ++state_.face_mismatch_count;
    if (r.result == FACE_MULTIPLE_DETECTED) ++state_.multiple_face_count;
    state_.face_result = r;
  }
  record_check_time();
  return r;
}

// Returning true starts the cooldown, so ask only when the warning will really be shown. With 30
// seconds and a warning at 100, a call at 120 gives false and one at 130 true. A stored time of 0
// or less means no warning so far.
bool IdentityVerificationService::should_show_warning(double now_mono) {
  std::lock_guard lock(state_mutex_);
  if (state_.last_warning_at_mono > 0.0 &&
      now_mono - state_.last_warning_at_mono < warning_cooldown_)
    return false;
  state_.last_warning_at_mono = now_mono;
  return true;
}

OJson IdentityVerificationService::summary() const {
  std::lock_guard lock(state_mutex_);
  const std::string name = first_of(candidate_, {"full_name", "name"});
  // Prefers the form number, whereas emit_event prefers "id", so "student_id" can differ between
  // summary and events.
  const std::string id = first_of(candidate_, {"form_number", "roll_number", "id"});
  OJson s;
  s["student_name"] = name.empty() ? OJson(nullptr) : OJson(name);
  s["student_id"] = id.empty() ? OJson(nullptr) : OJson(id);
  s["id_card_verification"] = state_.id_result ? OJson(state_.id_result->result) : OJson(nullptr);
  s["face_verification"] = state_.face_result ? OJson(state_.face_result->result) : OJson(nullptr);
  s["face_mismatch_count"] = state_.face_mismatch_count;
  s["multiple_face_count"] = state_.multiple_face_count;
  s["first_verification_time"] =
      state_.first_verification_at ? OJson(*state_.first_verification_at) : OJson(nullptr);
  s["last_verification_time"] =
      state_.last_verification_at ? OJson(*state_.last_verification_at) : OJson(nullptr);
  return s;
}

// Works on one snapshot of the state, so results and details in the payload belong together. A
// picture that is empty or cannot be encoded small enough is sent as null.
OJson check_payload(const IdentityVerificationService& service, const std::string& stage,
                    const nlohmann::json& exam_id, const cv::Mat& id_picture,
                    const cv::Mat& face_picture) {
  const IdentitySessionState st = service.state();
  auto image = [](const cv::Mat& m) {
    auto b64 = encode_jpeg(m);
    return b64 ? OJson(*b64) : OJson(nullptr);
  };
  OJson details = OJson::object();
  if (auto fp = to_payload(st.reference_face_embedding)) details["face_embedding"] = *fp;
  if (st.id_photo_similarity) details["id_photo_similarity"] = *st.id_photo_similarity;
  if (st.id_result) details["id_card"] = to_ojson(st.id_result->details);
  OJson p;
  p["stage"] = stage;
  // The exam is named for the exam stage alone; other stages send null even if an id was passed
  // in.
  p["exam_id"] = stage == UPLOAD_STAGE_EXAM ? to_ojson(exam_id) : OJson(nullptr);
  p["id_card_result"] = st.id_result ? OJson(st.id_result->result) : OJson(nullptr);
  p["face_result"] = st.face_result ? OJson(st.face_result->result) : OJson(nullptr);
  p["id_image"] = image(id_picture);
  p["face_image"] = image(face_picture);
  p["client_version"] = std::string(config::APP_VERSION);
  p["details"] = std::move(details);
  return p;
}

// Returns Base64 text of a JPEG within the size limits, or nothing when the picture is empty,
// encoding fails or the lowest quality is still too large.
std::optional<std::string> encode_jpeg(const cv::Mat& picture) {
  if (picture.empty()) return std::nullopt;
  try {
    cv::Mat img = picture;
    const int longer = std::max(img.cols, img.rows);
    // Capped at 1, so small pictures are not enlarged. If the limit were 1000, a 2000 by 1500
    // picture would become 1000 by 750.
    const double scale = std::min(1.0, double(JPEG_MAX_EDGE) / longer);
    if (scale < 1.0) {
      cv::Mat small;
      cv::resize(img, small, cv::Size(int(img.cols * scale), int(img.rows * scale)), 0, 0,
                 cv::INTER_AREA);
      img = small;
    }
    std::vector<uchar> bytes;
    // The first quality that fits is used, so detail is given up only as needed.
    for (int quality : {85, 75, 60, 45}) {
      bytes.clear();
      if (!cv::imencode(".jpg", img, bytes, {cv::IMWRITE_JPEG_QUALITY, quality})) continue;
      // The limit applies to the JPEG bytes; Base64 then adds a third, so 300000 bytes become
      // 400000 characters.
      if (bytes.size() <= JPEG_MAX_BYTES) {
        const QByteArray raw(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<qsizetype>(bytes.size()));
        return raw.toBase64().toStdString();
      }
    }
  } catch (const cv::Exception& e) {
    log()->warning("Identity picture could not be encoded: {}", e.what());
  }
  return std::nullopt;
}

// The thread starts inside the initialiser list and uses the mutex, condition variable and flags
// at once, so the class must declare those before thread_.
IdentityCheckRunner::IdentityCheckRunner(std::shared_ptr<IdentityVerificationService> service)
    : service_(std::move(service)), thread_([this] { run(); }) {}

// A check already running is waited for, and its callback may still be called during destruction.
// The runner must not be destroyed from its own thread, which cannot join itself.
IdentityCheckRunner::~IdentityCheckRunner() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    job_ = nullptr;  // a check not yet started is dropped
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// There is one slot and no queue: while a job waits or runs, a new one is refused, and false means
// its callback will not be called.
bool IdentityCheckRunner::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stop_ || running_ || job_) return false;
    job_ = std::move(job);
  }
  cv_.notify_all();
  return true;
}

bool IdentityCheckRunner::submit_face_check(cv::Mat frame, std::string stage,
                                            bool compare_to_session,
                                            std::function<void(FaceVerifyResult)> done) {
  // The job holds its own reference to the service. The frame is handed over without copying
  // pixels, so the caller must not write into that buffer afterwards.
  auto service = service_;
  return submit([service, frame = std::move(frame), stage = std::move(stage), compare_to_session,
                 done = std::move(done)] {
    FaceVerifyResult r = service->check_face(frame, stage, compare_to_session);
    // Runs on the checking thread while the runner still counts as busy, so submitting from the
    // callback returns false. If the check throws, the callback is skipped.
    if (done) done(std::move(r));
  });
}

bool IdentityCheckRunner::submit_id_check(cv::Mat picture, bool uploaded,
                                          std::function<void(IdCheckOutcome)> done) {
  auto service = service_;
  return submit([service, picture = std::move(picture), uploaded, done = std::move(done)] {
    IdCheckOutcome r = service->check_id_card_image(picture, uploaded);
    if (done) done(std::move(r));
  });
}

bool IdentityCheckRunner::busy() const {
  std::lock_guard lock(mutex_);
  return running_ || static_cast<bool>(job_);
}

// Also returns when the runner is stopping. Calling it from within a job would wait for that same
// job to end.
void IdentityCheckRunner::wait_idle() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return (!running_ && !job_) || stop_; });
}

void IdentityCheckRunner::run() {
  // Linux limits thread names to 15 characters; this one has 14.
  pthread_setname_np(pthread_self(), "identity-check");
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || static_cast<bool>(job_); });
    if (!job_) return;  // stopping
    auto job = std::move(job_);
    // A moved-from std::function is in an unspecified state, and an empty job_ is what marks the
    // slot as free.
    job_ = nullptr;
    // Set before the lock is released, so submit and busy see no gap between the job waiting and
    // running.
    running_ = true;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      // Catching here keeps one failed check from ending the thread.
      log()->warning("Identity check failed: {}", e.what());
    }
    lock.lock();
    running_ = false;
    // Wakes wait_idle, which waits on the same condition variable as this loop.
    cv_.notify_all();
    if (stop_) return;
  }
}

}  // namespace ovira::identity
