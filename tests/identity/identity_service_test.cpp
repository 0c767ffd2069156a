// The identity verification service: references, enrolment, forgiveness of a
// single low score, the ID-photo comparison, events, warning pacing, the
// upload package and picture encoding, and the worker that keeps checks off
// the window thread.

#include "app/identity/identity_service.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <QByteArray>
#include <atomic>
#include <filesystem>
#include <future>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "app/identity/ocr_engine.h"
#include "cards.h"
#include "scripted_face.h"

namespace ovira::identity {
namespace {

namespace fs = std::filesystem;
using testing::scripted_frame;
using testing::ScriptedFaceBackend;
using testing::vector_with_cosine;

// Keeps the type and confidence of each event in arrival order and drops the JSON payload, so
// tests read the payload from state().events instead. The returned sink captures this, so the log
// must stay at the same address for as long as a service may call it.
struct SinkLog {
  std::vector<std::pair<std::string, double>> calls;
  IdentityEventSink sink() {
    return [this](const std::string& type, double c, const OJson&) { calls.emplace_back(type, c); };
  }
};

// The face backend is process-wide state, so it is replaced before each test and reset after it.
// Services are built inside the test bodies and die before sink_ and clock_, which their callbacks
// reach through the fixture pointer.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FaceModel::set_backend_for_tests(std::make_unique<ScriptedFaceBackend>());
  }
  void TearDown() override { FaceModel::reset_for_tests(); }

  // Builds a service for one candidate in exam 7. Passing no fingerprint selects the path where
  // the first clear face is enrolled. The 0.62 match threshold is not what the SFace checks
  // report: their events carry 0.3, which is why 0.31 passes and 0.29 counts as low.
  IdentityServiceOptions options(std::optional<FaceFingerprint> registered = std::nullopt) {
    IdentityServiceOptions o;
    o.candidate = {{"id", 42}, {"form_number", "F-1001"}, {"full_name", "Asha Verma"}};
    o.exam_id = 7;
    o.attempt_uuid = "attempt-1";
    o.event_sink = sink_.sink();
    o.registered_face_embedding = std::move(registered);
    o.face_match_threshold = 0.62;
    o.face_warning_cooldown_seconds = 30.0;
    // A fake clock that moves one second per call: the first call gives second 10, the next 11.
    // Two events therefore never share a time, and the seconds stay two valid digits for the first
    // 50 calls (10 to 59).
    o.now_iso = [this] { return "2026-12-15T10:00:" + std::to_string(10 + clock_++) + "+00:00"; };
    return o;
  }
  // With the default cosine of 1.0 the stored vector is person 0's, so a frame of person p scores
  // exactly PERSON_COSINE[p] against it. The model name is stored with the vector and decides
  // whether it can be used at all.
  static FaceFingerprint registered(double cosine = 1.0, const char* model = SFACE_MODEL_NAME) {
    return FaceFingerprint{model, vector_with_cosine(cosine)};
  }

  SinkLog sink_;
  int clock_ = 0;
};

TEST_F(ServiceTest, NoRegisteredFaceTheFirstClearFaceBecomesTheReference) {
  IdentityVerificationService s(options());
  const auto pre = s.check_face(scripted_frame(0));
  EXPECT_EQ(pre.result, FACE_MATCH);
  EXPECT_EQ(pre.message, MSG_FACE_SESSION_ENROLLED);
  EXPECT_EQ(pre.metadata["session_enrolled"], true);
  EXPECT_EQ(pre.metadata["reason"], "no_registered_reference");
  ASSERT_TRUE(s.state().session_face_embedding);
  ASSERT_TRUE(s.state().reference_face_embedding);

  // During the exam: the same face passes; a different one (0.29 < 0.3) is
  // forgiven once, and a second low within the last three is a mismatch.
  const auto same = s.check_face(scripted_frame(0), STAGE_DURING_EXAM, true);
  // This good check puts the first entry, false, in the window of recent results; the low that
  // follows makes it {false, true}, and one low is not enough for a mismatch.
  EXPECT_EQ(same.result, FACE_MATCH);
  EXPECT_EQ(same.metadata["reference"], "exam_start");
  const auto first_low = s.check_face(scripted_frame(2), STAGE_DURING_EXAM, true);
  EXPECT_EQ(first_low.result, FACE_MATCH);
  EXPECT_EQ(first_low.message, MSG_FACE_CHECK_PASSED);
  EXPECT_EQ(first_low.metadata["single_low"], true);
  const auto second_low = s.check_face(scripted_frame(2), STAGE_DURING_EXAM, true);
  EXPECT_EQ(second_low.result, FACE_MISMATCH);
  EXPECT_EQ(second_low.message, MSG_FACE_MISMATCH_SESSION);
  // A mismatch during the exam is reported but does not block the candidate.
  EXPECT_TRUE(second_low.allow_continue);
  // Two good checks push the lows out of the last three: forgiven again.
  s.check_face(scripted_frame(0), STAGE_DURING_EXAM, true);
  s.check_face(scripted_frame(0), STAGE_DURING_EXAM, true);
  // The window goes from {false, true, true} through {true, true, false} to {true, false, false};
  // adding this low drops the oldest entry and leaves {false, false, true}, a single low again.
  EXPECT_EQ(s.check_face(scripted_frame(2), STAGE_DURING_EXAM, true).metadata["single_low"], true);

  const auto st = s.state();
  // Three low scores were seen, but the two forgiven ones are not counted as mismatches.
  EXPECT_EQ(st.face_mismatch_count, 1);
  EXPECT_EQ(st.recent_low, std::deque<bool>({false, false, true}));
  const OJson summary = s.summary();
  EXPECT_EQ(summary["student_name"], "Asha Verma");
  // The summary identifies the student by form number, whereas events carry the candidate's id,
  // "42".
  EXPECT_EQ(summary["student_id"], "F-1001");
  EXPECT_EQ(summary["face_verification"], FACE_MATCH);
  // Stays null until an ID card has been checked.
  EXPECT_EQ(summary["id_card_verification"], nullptr);
  EXPECT_EQ(summary["face_mismatch_count"], 1);
  EXPECT_EQ(summary["first_verification_time"], st.first_verification_at.value());
  EXPECT_NE(summary["first_verification_time"], summary["last_verification_time"]);
}

TEST_F(ServiceTest, RegisteredFaceIsTheReferenceBeforeAndDuringTheExam) {
  IdentityVerificationService s(options(registered()));
  const auto pre = s.check_face(scripted_frame(1));  // 0.31 ≥ 0.3
  EXPECT_EQ(pre.result, FACE_MATCH);
  EXPECT_NEAR(*pre.confidence, 0.31, 1e-9);
  // A usable registered face is compared directly, so nothing is enrolled from the live frame.
  EXPECT_FALSE(pre.metadata.contains("session_enrolled"));
  const auto during = s.check_face(scripted_frame(4), STAGE_DURING_EXAM, true);
  EXPECT_EQ(during.metadata["reference"], "verified_account");
  s.check_face(scripted_frame(2), STAGE_DURING_EXAM, true);  // forgiven
  const auto low = s.check_face(scripted_frame(2), STAGE_DURING_EXAM, true);
  EXPECT_EQ(low.result, FACE_MISMATCH);
  // The wording follows the reference in use: here the account's face, and the exam-start face
  // when there is no registered one.
  EXPECT_EQ(low.message, MSG_FACE_MISMATCH_ACCOUNT);

  // The pre-exam check against the registered face has no forgiveness.
  IdentityVerificationService fresh(options(registered()));
  EXPECT_EQ(fresh.check_face(scripted_frame(2)).result, FACE_MISMATCH);
}

// Person 3 scores only 0.15 against person 0, far below 0.3. A match here therefore proves that
// the registered vector was ignored and the live face enrolled in its place, after which the exam
// check compares person 3 with itself.
TEST_F(ServiceTest, RegisteredFaceOfAnotherModelCountsAsNone) {
  IdentityVerificationService s(options(registered(1.0, DLIB_MODEL_NAME)));
  EXPECT_FALSE(s.usable_registered_embedding());
  const auto pre = s.check_face(scripted_frame(3));
  EXPECT_EQ(pre.result, FACE_MATCH);
  EXPECT_EQ(pre.metadata["session_enrolled"], true);
  EXPECT_EQ(s.check_face(scripted_frame(3), STAGE_DURING_EXAM, true).metadata["reference"],
            "exam_start");
}

TEST_F(ServiceTest, IdPhotoThatDiffersTurnsAMatchIntoAMismatchButTheFaceStaysTheReference) {
  IdentityVerificationService s(options());
  // The ID photo is person 0 (the scripted detector reads pixel (0, 0)); the
  // live face, person 3, is 0.15 from it.
  cv::Mat id_picture = testing::draw_card({});
  testing::mark_frame(id_picture, 0, 1, 200);
  s.check_id_card_image(id_picture, true);
  ASSERT_TRUE(s.state().id_photo_embedding);

  const auto r = s.check_face(scripted_frame(3));
  EXPECT_EQ(r.result, FACE_MISMATCH);
  EXPECT_EQ(r.message, MSG_FACE_ID_PHOTO_DIFFERS);
  EXPECT_EQ(r.metadata["reason"], "id_photo_differs");
  EXPECT_NEAR(*r.confidence, 0.15, 1e-9);
  // The ID photo has its own, lower limit: 0.15 fails 0.2, while a live comparison needs 0.3.
  EXPECT_EQ(r.threshold, 0.2);
  EXPECT_EQ(r.metadata["id_photo_similarity"], 0.15);
  EXPECT_EQ(s.state().id_photo_similarity, 0.15);
  // The live face is kept although the result is a mismatch, so later checks still have something
  // to compare with.
  ASSERT_TRUE(s.state().reference_face_embedding);

  const OJson p = check_payload(s, UPLOAD_STAGE_LOGIN, 7, id_picture, scripted_frame(3));
  EXPECT_EQ(p["stage"], "LOGIN");
  // Exam 7 is passed in, but the LOGIN stage sends null.
  EXPECT_EQ(p["exam_id"], nullptr);
  EXPECT_EQ(p["face_result"], FACE_MISMATCH);
  EXPECT_EQ(p["details"]["face_embedding"]["model"], SFACE_MODEL_NAME);
  EXPECT_EQ(p["details"]["face_embedding"]["v"].size(), 128U);
  EXPECT_EQ(p["details"]["id_photo_similarity"], 0.15);
  EXPECT_TRUE(p["details"].contains("id_card"));
  EXPECT_TRUE(p["id_image"].is_string());
  EXPECT_TRUE(p["face_image"].is_string());

  // The same face as the photo passes (1.0 ≥ 0.2).
  EXPECT_EQ(s.check_face(scripted_frame(0)).result, FACE_MATCH);
}

TEST_F(ServiceTest, EventsCarryTheStudentExamAndAttempt) {
  IdentityVerificationService s(options());
  // Changing the attempt after construction must affect the events that follow, so they carry
  // attempt-2 and not the value from the options.
  s.set_attempt_uuid("attempt-2");
  s.check_face(scripted_frame(0, 2));  // two faces
  s.check_face(scripted_frame(0));     // enrolled match
  const auto events = s.state().events;
  // The two-face frame gives one event and enrols nobody; the clear face gives two, FACE_CAPTURED
  // and then FACE_MATCH.
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0]["event_type"], "MULTIPLE_FACE_DETECTED");
  EXPECT_EQ(events[0]["confidence_score"], nullptr);  // the result has none
  EXPECT_EQ(events[0]["face_count"], 2);
  EXPECT_EQ(events[1]["event_type"], "FACE_CAPTURED");
  EXPECT_EQ(events[1]["confidence_score"], 1.0);
  EXPECT_EQ(events[2]["event_type"], "FACE_MATCH");
  for (const auto& e : events) {
    // Severity and action are the same for a successful match as for the two-face warning, so
    // readers must tell them apart by event_type.
    EXPECT_EQ(e["severity"], "WARNING");
    EXPECT_EQ(e["action_taken"], "WARNING_CONTINUE");
    EXPECT_EQ(e["student_id"], "42");
    EXPECT_EQ(e["exam_id"], 7);
    EXPECT_EQ(e["attempt_id"], "attempt-2");
    EXPECT_EQ(e["verification_stage"], STAGE_PRE_EXAM);
    EXPECT_TRUE(e["timestamp"].is_string());
  }
  EXPECT_EQ(events[2]["model"], SFACE_MODEL_NAME);
  EXPECT_EQ(events[2]["session_enrolled"], true);
  EXPECT_EQ(events[2]["threshold"], 0.3);
  ASSERT_EQ(sink_.calls.size(), 3U);
  // The sink takes a plain double, so a missing confidence reaches it as 0.0 while the stored
  // event keeps null.
  EXPECT_EQ(sink_.calls[0], std::make_pair(std::string("MULTIPLE_FACE_DETECTED"), 0.0));
  EXPECT_EQ(s.state().multiple_face_count, 1);
}

TEST_F(ServiceTest, SinkThatThrowsDoesNotStopTheCheck) {
  auto o = options();
  int calls = 0;
  o.event_sink = [&](const std::string&, double, const OJson&) {
    ++calls;
    throw std::runtime_error("outbox is closed");
  };
  IdentityVerificationService s(std::move(o));
  EXPECT_EQ(s.check_face(scripted_frame(0)).result, FACE_MATCH);
  // Both events of the enrolment reach the sink, so one exception does not stop later deliveries,
  // and both are still kept in the state.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(s.state().events.size(), 2U);
}

// With a cooldown of 30 seconds, 1020 is refused because only 20 have passed. The refusal does not
// restart the wait: 1031 is 31 seconds after the last warning shown and passes. It then becomes
// the new starting point, so 1031.5 is refused.
TEST_F(ServiceTest, WarningsArePaced) {
  IdentityVerificationService s(options());
  EXPECT_TRUE(s.should_show_warning(1000.0));
  EXPECT_FALSE(s.should_show_warning(1020.0));
  EXPECT_TRUE(s.should_show_warning(1031.0));
  EXPECT_FALSE(s.should_show_warning(1031.5));
}

TEST_F(ServiceTest, UnreadableIdPictureStopsAtTheQualityGate) {
  IdentityVerificationService s(options());
  const auto outcome = s.check_id_card_image(cv::Mat(100, 150, CV_8UC3, cv::Scalar(200, 0, 0)));
  EXPECT_EQ(outcome.result.result, ID_UNREADABLE);
  // A missing ocr_engine key shows that text recognition was never reached.
  EXPECT_FALSE(outcome.info.contains("ocr_engine"));
  EXPECT_EQ(outcome.info["quality"]["reason"], "low_resolution");
  const auto events = s.state().events;
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0]["event_type"], "ID_CARD_CAPTURED");
  EXPECT_EQ(events[0]["confidence_score"], 0.2);
  // 36 characters is the length of a UUID written with its hyphens.
  EXPECT_EQ(events[0]["event_uuid"].get<std::string>().size(), 36U);
  EXPECT_EQ(events[1]["event_type"], "ID_CARD_UNREADABLE");
  // A failed gate is not a completed check.
  EXPECT_FALSE(s.state().first_verification_at);
  EXPECT_EQ(s.summary()["id_card_verification"], ID_UNREADABLE);
}

TEST(EncodeJpeg, LargePicturesShrinkAndOversizedOnesAreDropped) {
  EXPECT_FALSE(encode_jpeg(cv::Mat()));
  cv::Mat photo = cv::imread(testing::ASTRONAUT);
  ASSERT_FALSE(photo.empty());
  cv::Mat large;
  cv::resize(photo, large, cv::Size(4000, 3000));
  const auto b64 = encode_jpeg(large);
  ASSERT_TRUE(b64);
  const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(*b64));
  const cv::Mat back = cv::imdecode(std::vector<uchar>(raw.begin(), raw.end()), cv::IMREAD_COLOR);
  // The longer side is cut to 1280 and the shape is kept: 3000 × 1280 / 4000 = 960.
  EXPECT_EQ(back.cols, 1280);
  EXPECT_EQ(back.rows, 960);
  // The limit applies to the JPEG bytes, not to the longer base64 text, hence the decoding first.
  EXPECT_LE(raw.size(), qsizetype(JPEG_MAX_BYTES));

  // Colour noise at the largest size is over the limit at quality 85: a
  // lower quality is sent. (At 1280 pixels no picture stays over the limit
  // at quality 45; the "none" answer guards against a JPEG encoder failing.)
  cv::Mat noise(1280, 1280, CV_8UC3);
  cv::randu(noise, 0, 256);
  std::vector<uchar> at85;
  ASSERT_TRUE(cv::imencode(".jpg", noise, at85, {cv::IMWRITE_JPEG_QUALITY, 85}));
  // Checks the premise: if the noise fitted at quality 85, the lower-quality path would not be
  // exercised.
  ASSERT_GT(at85.size(), JPEG_MAX_BYTES);
  const auto lowered = encode_jpeg(noise);
  ASSERT_TRUE(lowered);
  const auto lowered_size = QByteArray::fromBase64(QByteArray::fromStdString(*lowered)).size();
  EXPECT_LE(lowered_size, qsizetype(JPEG_MAX_BYTES));
  // The lower bound catches an encoder that gives up far more quality than the limit demands.
  EXPECT_GT(lowered_size, qsizetype(JPEG_MAX_BYTES) / 4);
}

TEST_F(ServiceTest, RunnerKeepsChecksOffTheCallingThread) {
  auto service = std::make_shared<IdentityVerificationService>(options());
  // The callbacks run on the worker and capture locals by reference, so each one must have
  // finished before those locals go out of scope; the waits below ensure that.
  std::promise<std::pair<std::string, std::string>> got;
  std::atomic<int> done{0};
  {
    IdentityCheckRunner runner(service);
    ASSERT_TRUE(
        runner.submit_face_check(scripted_frame(0), STAGE_PRE_EXAM, false, [&](FaceVerifyResult r) {
          char name[32] = {};
          pthread_getname_np(pthread_self(), name, sizeof name);
          got.set_value({r.result, name});
        }));
    const auto [code, thread] = got.get_future().get();
    EXPECT_EQ(code, FACE_MATCH);
    EXPECT_EQ(thread, "identity-check");
    // The future is ready while the callback may still be returning, so busy() can only be tested
    // after the runner has gone idle.
    runner.wait_idle();
    EXPECT_FALSE(runner.busy());

    // One check at a time: while one is pending or running, a tick skips.
    std::promise<void> release;
    auto released = release.get_future().share();
    ASSERT_TRUE(
        runner.submit_face_check(scripted_frame(0), STAGE_DURING_EXAM, true, [&](FaceVerifyResult) {
          released.wait();
          ++done;
        }));
    EXPECT_TRUE(runner.busy());
    EXPECT_FALSE(runner.submit_id_check(cv::Mat(), false, [&](IdCheckOutcome) { ++done; }));
    release.set_value();
    runner.wait_idle();
    // The refused ID check is dropped, not queued: its callback would have raised this to 2.
    EXPECT_EQ(done.load(), 1);
    ASSERT_TRUE(runner.submit_face_check(scripted_frame(0), STAGE_DURING_EXAM, true,
                                         [&](FaceVerifyResult) { ++done; }));
    runner.wait_idle();
    EXPECT_EQ(done.load(), 2);
  }
  // Three accepted face checks give two events each; the refused submission leaves none.
  EXPECT_EQ(service->state().events.size(), 2U + 2U + 2U);
}

}  // namespace
}  // namespace ovira::identity
