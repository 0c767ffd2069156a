// Face fingerprint and face verification: the comparison rules on fingerprints
// written by the test, the decision steps on a scripted detector, and the
// real recogniser (dlib here) and the histogram fallback on real photos.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/identity/face_model.h"
#include "app/identity/face_verify.h"
#include "app/identity/ocr_engine.h"
#include "cards.h"
#include "scripted_face.h"
#include "support/test_support.h"

namespace ovira::identity {
namespace {

namespace fs = std::filesystem;
using testing::PERSON_COSINE;
using testing::scripted_frame;
using testing::ScriptedFaceBackend;
using testing::vector_with_cosine;

// Builds a fingerprint whose similarity to fp(1.0) is the given cosine, so a test can place a
// comparison exactly on either side of a threshold. fp(0.29) against fp(1.0), for instance, scores
// 0.29.
FaceFingerprint fp(double cosine, const char* model = SFACE_MODEL_NAME) {
  return FaceFingerprint{model, vector_with_cosine(cosine)};
}

// ---- comparison rules --------------------------------------------------

TEST(FaceFingerprintRules, SimilarityAndComparability) {
  EXPECT_NEAR(similarity(vector_with_cosine(1.0), vector_with_cosine(0.31)), 0.31, 1e-12);
  // Vectors of unequal length score exactly 0.0 instead of failing, and so do empty ones.
  EXPECT_EQ(similarity(vector_with_cosine(1.0, 128), vector_with_cosine(1.0, 64)), 0.0);
  EXPECT_EQ(similarity({}, {}), 0.0);
  // An all-zero vector has no length to divide by. The result has to be a plain 0.0, because a NaN
  // would fail this check and would also answer false to every threshold comparison.
  EXPECT_EQ(similarity(std::vector<double>(128, 0.0), vector_with_cosine(1.0)), 0.0);
  EXPECT_TRUE(comparable(fp(1.0), fp(0.2)));
  // Same length, other model: different scales, never compared.
  EXPECT_FALSE(comparable(fp(1.0), fp(1.0, DLIB_MODEL_NAME)));
  // The right model name is not enough: 64 values under a name that otherwise carries the
  // full-length vector are refused too.
  EXPECT_FALSE(comparable(fp(1.0), FaceFingerprint{SFACE_MODEL_NAME, vector_with_cosine(1, 64)}));
  // Two empty model names are equal, yet they do not say which scale the numbers are on, so
  // equality alone must not make the pair comparable.
  EXPECT_FALSE(comparable(fp(1.0, ""), fp(1.0, "")));
}

TEST(FaceFingerprintRules, ThresholdsBelongToTheirModel) {
  const auto sface = thresholds_for_model(SFACE_MODEL_NAME);
  const auto dlib = thresholds_for_model(DLIB_MODEL_NAME);
  // The optionals are dereferenced below, so a missing entry has to end the test here.
  ASSERT_TRUE(sface && dlib);
  EXPECT_EQ(sface->different_below, 0.3);
  EXPECT_EQ(sface->id_photo_different_below, 0.2);
  // dlib's scale: different people score 0.88-0.91 there, so SFace's
  // thresholds would call everyone a match.
  EXPECT_GT(dlib->different_below, 0.911);
  // Together with the check above this pins dlib's limit to a narrow band, above 0.911 and below
  // 0.96.
  EXPECT_LT(dlib->different_below, 0.96);
  EXPECT_FALSE(thresholds_for_model("some-other-model"));
}

TEST(FaceFingerprintRules, ServerPayloadAndReference) {
  // After scaling, each of the 128 equal components is 1/sqrt(128), about 0.0883883, which has
  // more decimals than the payload may carry.
  FaceFingerprint f{DLIB_MODEL_NAME, unit_length(std::vector<double>(128, 0.123456789))};
  const auto payload = to_payload(f);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["model"], DLIB_MODEL_NAME);
  ASSERT_EQ((*payload)["v"].size(), 128U);
  for (const auto& x : (*payload)["v"]) {
    const double v = x.get<double>();
    // Multiplying by 1e5 must give a whole number, meaning at most five decimals. 0.08839 gives
    // 8839 and passes, while 0.0883883 would give 8838.83 and fail.
    EXPECT_NEAR(v * 1e5, std::round(v * 1e5), 1e-6);
  }
  EXPECT_FALSE(to_payload(std::nullopt));
  // A histogram fingerprint yields no payload, just like an absent one, so it is never offered to
  // the server as a reference.
  EXPECT_FALSE(to_payload(FaceFingerprint{HISTOGRAM_MODEL_NAME, vector_with_cosine(1, 64)}));

  // The server's reference back: "vector" (or "v"), scaled to unit length.
  nlohmann::json ref = {{"model", DLIB_MODEL_NAME}, {"vector", (*payload)["v"]}};
  const auto back = fingerprint_from_reference(ref);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->model, DLIB_MODEL_NAME);
  // Rounding shortens or lengthens all components alike here, so the direction is unchanged and
  // the round trip still scores 1 within 1e-9.
  EXPECT_NEAR(similarity(back->v, f.v), 1.0, 1e-9);
  EXPECT_TRUE(fingerprint_from_reference({{"model", "m"}, {"v", {1, 2}}}));
  // One defect per entry: no object at all, a null model, no model, a null vector, an element that
  // is not a number, and an empty vector. Each must give an empty result rather than throw.
  for (const nlohmann::json& bad :
       {nlohmann::json(nullptr), nlohmann::json{{"model", nullptr}, {"vector", {1, 2}}},
        nlohmann::json{{"vector", {1, 2}}}, nlohmann::json{{"model", "m"}, {"vector", nullptr}},
        nlohmann::json{{"model", "m"}, {"vector", {1, "x"}}},
        nlohmann::json{{"model", "m"}, {"vector", nlohmann::json::array()}}})
    EXPECT_FALSE(fingerprint_from_reference(bad)) << bad.dump();
}

TEST(FaceFingerprintRules, DecisionOnTheThreshold) {
  struct Case {
    double cosine;
    const char* code;
  };
  // The limit is exclusive: 0.30 lies on it and still matches, and 0.29 is the first value here
  // that does not. A negative cosine is an ordinary mismatch, not an error.
  for (const Case c : {Case{0.31, FACE_MATCH}, Case{0.30, FACE_MATCH}, Case{0.29, FACE_MISMATCH},
                       Case{-0.5, FACE_MISMATCH}}) {
    const auto r = decide_face_match(fp(c.cosine), fp(1.0), true, SFACE_DIFFERENT_BELOW,
                                     MSG_FACE_MISMATCH_ACCOUNT);
    EXPECT_EQ(r.result, c.code) << c.cosine;
    EXPECT_NEAR(*r.confidence, c.cosine, 1e-9);
    EXPECT_TRUE(r.embedding);
    // A mismatch is reported but does not block the student; the result code and allow_continue
    // are independent.
    EXPECT_TRUE(r.allow_continue);
  }
}

TEST(FaceFingerprintRules, ReferenceThatCannotBeComparedCountsAsMissing) {
  const FaceFingerprint histogram{HISTOGRAM_MODEL_NAME, vector_with_cosine(1.0, 64)};
  // The three references are none at all, one from the histogram and one from dlib. The new
  // fingerprint is SFace's at cosine 0.1, below the 0.3 limit, so a mismatch result would reveal
  // that a comparison had wrongly taken place.
  for (const auto& ref : {std::optional<FaceFingerprint>{}, std::optional(histogram),
                          std::optional(fp(1.0, DLIB_MODEL_NAME))}) {
    // With no reference required, the capture becomes the enrolment: a match with confidence 1.0,
    // marked as enrolled so that callers can tell it from a real comparison.
    const auto enrol = decide_face_match(fp(0.1), ref, false, 0.3, MSG_FACE_MISMATCH_ACCOUNT);
    EXPECT_EQ(enrol.result, FACE_MATCH);
    EXPECT_EQ(enrol.confidence, 1.0);
    EXPECT_EQ(enrol.metadata["enrolled"], true);

    // The same input with a reference required is an error instead, because nothing was verified.
    const auto required = decide_face_match(fp(0.1), ref, true, 0.3, MSG_FACE_MISMATCH_ACCOUNT);
    EXPECT_EQ(required.result, FACE_VERIFICATION_ERROR);
    EXPECT_EQ(required.metadata["reason"], "no_registered_reference");
    ASSERT_TRUE(required.embedding);  // the caller still gets the new fingerprint
    EXPECT_EQ(required.face_count, 1);
    EXPECT_TRUE(required.allow_continue);
  }
}

// ---- decision steps on a scripted detector ------------------------------

class ScriptedFaceTest : public ::testing::Test {
 protected:
  // Installs a scripted backend in the process-wide FaceModel. Ownership moves to the model, so
  // the raw pointer is taken before the move and may be used only while that backend stays
  // installed.
  void SetUp() override {
    auto b = std::make_unique<ScriptedFaceBackend>();
    backend_ = b.get();
    FaceModel::set_backend_for_tests(std::move(b));
  }
  // FaceModel outlives the test, so without this reset the scripted backend would answer in the
  // tests that follow.
  void TearDown() override { FaceModel::reset_for_tests(); }
  ScriptedFaceBackend* backend_ = nullptr;
};

TEST_F(ScriptedFaceTest, ModelPathCodes) {
  struct Case {
    cv::Mat frame;
    const char* code;
    int faces;
  };
  const auto ref = fp(1.0);
  // The third frame argument is the face's side in pixels: 79 is too small and 80 is accepted. The
  // first selects the scripted person, where 1 still matches the reference and 2 falls just below
  // the limit at 0.29.
  for (const auto& c : {Case{scripted_frame(0, 0), FACE_NOT_DETECTED, 0},
                        Case{scripted_frame(0, 2), FACE_MULTIPLE_DETECTED, 2},
                        Case{scripted_frame(0, 1, 79), FACE_QUALITY_LOW, 1},
                        Case{scripted_frame(0, 1, 80), FACE_MATCH, 1},
                        Case{scripted_frame(1, 1, 200), FACE_MATCH, 1},
                        Case{scripted_frame(2, 1, 200), FACE_MISMATCH, 1}}) {
    // The 0.62 passed here must not be used: with a recogniser present the threshold comes from
    // its model, as the check on r.threshold shows. The histogram path is where 0.62 applies.
    const auto r = verify_face_frame(c.frame, ref, true, STAGE_DURING_EXAM, 0.62);
    EXPECT_EQ(r.result, c.code);
    EXPECT_EQ(r.face_count, c.faces);
    EXPECT_EQ(r.threshold, SFACE_DIFFERENT_BELOW);
    EXPECT_EQ(r.metadata["stage"], STAGE_DURING_EXAM);
    EXPECT_EQ(r.metadata["model"], SFACE_MODEL_NAME);
    EXPECT_TRUE(r.allow_continue);
  }
  const auto low = verify_face_frame(scripted_frame(0, 1, 79), ref, true);
  // The rejected face's box is reported with the result, with its side of 79 showing why it was
  // refused.
  EXPECT_EQ(low.metadata["box"], nlohmann::ordered_json::array({20, 100, 79, 79}));
  EXPECT_EQ(low.message, MSG_FACE_QUALITY_LOW);
  const auto mismatch = verify_face_frame(scripted_frame(2), ref, true);
  EXPECT_EQ(mismatch.message, MSG_FACE_MISMATCH_ACCOUNT);
  EXPECT_NEAR(*mismatch.confidence, 0.29, 1e-9);
}

TEST_F(ScriptedFaceTest, FingerprintFailureIsATechnicalError) {
  // Person 0 would match this reference, so the error below can come only from the failed
  // fingerprint. Such a failure must not be reported as a mismatch.
  backend_->fail = true;
  const auto r = verify_face_frame(scripted_frame(0), fp(1.0), true);
  EXPECT_EQ(r.result, FACE_VERIFICATION_ERROR);
  EXPECT_EQ(r.metadata["reason"], "fingerprint_failed");
  EXPECT_EQ(r.message, MSG_FACE_ERROR);
  EXPECT_TRUE(r.allow_continue);
}

TEST_F(ScriptedFaceTest, TheFingerprintRecordsTheModelThatMadeIt) {
  // Replaces the backend installed by SetUp, so backend_ must not be used in the rest of this
  // test.
  FaceModel::set_backend_for_tests(std::make_unique<ScriptedFaceBackend>(DLIB_MODEL_NAME));
  // A reference made by SFace is not comparable with dlib's fingerprint.
  const auto r = verify_face_frame(scripted_frame(0), fp(1.0, SFACE_MODEL_NAME), true);
  EXPECT_EQ(r.result, FACE_VERIFICATION_ERROR);
  EXPECT_EQ(r.metadata["reason"], "no_registered_reference");
  ASSERT_TRUE(r.embedding);
  EXPECT_EQ(r.embedding->model, DLIB_MODEL_NAME);
  EXPECT_EQ(r.metadata["model"], DLIB_MODEL_NAME);
  // The threshold follows the model now in use even though no comparison took place.
  EXPECT_EQ(r.threshold, DLIB_DIFFERENT_BELOW);
  EXPECT_EQ((*to_payload(r.embedding))["model"], DLIB_MODEL_NAME);
}

TEST_F(ScriptedFaceTest, IdPhotoChoiceWithoutACardOutline) {
  // A 1000×1000 picture with no card outline: 40 % = 632 px square, 5 % = 223 px.
  const cv::Mat plain(1000, 1000, CV_8UC3, cv::Scalar(40, 40, 40));
  // Makes a detector row with a square box of side w; the side is what tells the candidate faces
  // apart below.
  auto row = [](float w) {
    FaceRow r;
    r.box = cv::Rect2f(10, 10, w, w);
    return r;
  };
  // Scripts the detected faces and reports which one was fingerprinted. The index of the vector's
  // largest value serves as a tag, expected to be the box side modulo 128: 632 gives 120, 223
  // gives 95, 283 gives 27 and 100 gives 100, so no two candidates within a case share a tag.
  auto chosen = [&](std::vector<FaceRow> rows) -> std::optional<int> {
    backend_->fixed_rows = std::move(rows);
    const auto f = FaceModel::instance().id_photo_fingerprint(plain);
    if (!f) return std::nullopt;
    return int(std::max_element(f->v.begin(), f->v.end()) - f->v.begin());
  };
  // The student's face (40 %) and the card photo (5 %): the card photo.
  EXPECT_EQ(chosen({row(632), row(223)}), 223 % 128);
  // Only the large face: it (exactly one face).
  EXPECT_EQ(chosen({row(632)}), 632 % 128);
  // Two large faces and no small one: none.
  EXPECT_EQ(chosen({row(632), row(600)}), std::nullopt);
  // A live face at 8 % and the printed photo at 1 %: the smaller one.
  EXPECT_EQ(chosen({row(283), row(100)}), 100 % 128);
  // No face at all must give an empty result, not a fingerprint of something arbitrary.
  EXPECT_EQ(chosen({}), std::nullopt);
}

TEST(FaceModelLoading, PlaceholderFilesLeaveTheModelUnavailableForGood) {
  ovira::testing::TempDir dir;
  // Every model file exists by name but holds only 10 or 900 bytes, so a check for existence alone
  // would not reject them.
  for (const char* name : {YUNET_FILE, SFACE_FILE, DLIB_SHAPE_FILE, DLIB_RECOGNISER_FILE}) {
    std::ofstream(dir.path() / name)
        << std::string(name == std::string(SFACE_FILE) ? 900 : 10, 'x');
  }
  set_identity_model_dirs(std::vector<fs::path>{dir.path()});
  // Forgets any model loaded by an earlier test, so that the next instance() call loads from the
  // directory just set.
  FaceModel::reset_for_tests();
  EXPECT_FALSE(FaceModel::instance().available());
  EXPECT_EQ(FaceModel::instance().model_name(), "");
  // Real files appearing later are not looked at again in this process.
  set_identity_model_dirs(std::vector<fs::path>{OVIRA_MODELS_DIR});
  // The directories changed but there was no reset, so the failed load is remembered. Retrying
  // requires reset_for_tests().
  EXPECT_FALSE(FaceModel::instance().available());
  // Detection without a model returns an empty list, so callers need no separate guard before
  // calling it.
  EXPECT_TRUE(FaceModel::instance().detect(cv::imread(testing::ASTRONAUT)).empty());
  set_identity_model_dirs(std::nullopt);
  // Without this, the remembered failure would carry over into later tests.
  FaceModel::reset_for_tests();
}

TEST(FaceModelLoading, BrokenSFaceFilesFallBackToDlib) {
  if (!fs::exists(fs::path(OVIRA_MODELS_DIR) / DLIB_RECOGNISER_FILE))
    GTEST_SKIP() << "dlib face models not in models/ (run scripts/fetch-models.sh)";
  ovira::testing::TempDir dir;
  // Large enough to count, but not ONNX: OpenCV refuses them.
  for (const char* name : {YUNET_FILE, SFACE_FILE})
    std::ofstream(dir.path() / name) << std::string(5000, 'x');
  // The broken pair comes from the first directory and the dlib files from the second. The order
  // matters, since the real directory may hold usable files under the same names.
  set_identity_model_dirs(std::vector<fs::path>{dir.path(), OVIRA_MODELS_DIR});
  FaceModel::reset_for_tests();
  EXPECT_EQ(FaceModel::instance().model_name(), DLIB_MODEL_NAME);
  set_identity_model_dirs(std::nullopt);
  FaceModel::reset_for_tests();
}

// ---- the histogram fallback on real photos ------------------------------

TEST(FaceFallback, HistogramPathOnRealPhotos) {
  // A null backend stands for a model that could not be loaded, which sends verify_face_frame down
  // the histogram path.
  FaceModel::set_backend_for_tests(nullptr);  // no recogniser
  const cv::Mat astronaut = cv::imread(testing::ASTRONAUT);
  const cv::Mat coffee = cv::imread(testing::COFFEE);
  ASSERT_FALSE(astronaut.empty());
  ASSERT_FALSE(coffee.empty());

  const auto enrol = verify_face_frame(astronaut, std::nullopt, false, STAGE_PRE_EXAM, 0.62);
  EXPECT_EQ(enrol.result, FACE_MATCH);
  EXPECT_EQ(enrol.metadata["enrolled"], true);
  ASSERT_TRUE(enrol.embedding);
  EXPECT_EQ(enrol.embedding->model, HISTOGRAM_MODEL_NAME);
  EXPECT_EQ(enrol.embedding->v.size(), size_t(HISTOGRAM_LENGTH));
  // The model entry in the metadata is written for a recogniser only; the histogram is identified
  // by the embedding's model name.
  EXPECT_FALSE(enrol.metadata.contains("model"));

  // The enrolled fingerprint comes back as the reference. The same picture gives the same
  // histogram, hence a confidence of 1.0, and here the caller's 0.62 is the threshold in force.
  const auto again = verify_face_frame(astronaut, enrol.embedding, true, STAGE_DURING_EXAM, 0.62);
  EXPECT_EQ(again.result, FACE_MATCH);
  EXPECT_NEAR(*again.confidence, 1.0, 1e-9);
  EXPECT_EQ(again.threshold, 0.62);

  // A model fingerprint from an earlier capture is not comparable.
  const auto other = verify_face_frame(astronaut, fp(1.0), true, STAGE_DURING_EXAM, 0.62);
  EXPECT_EQ(other.result, FACE_VERIFICATION_ERROR);
  EXPECT_EQ(other.metadata["reason"], "no_registered_reference");

  EXPECT_EQ(verify_face_frame(coffee, std::nullopt, false).result, FACE_NOT_DETECTED);
  // An empty frame is a technical error, kept apart from a good frame without a face such as the
  // coffee picture above.
  const auto none = verify_face_frame(cv::Mat(), std::nullopt, false);
  EXPECT_EQ(none.result, FACE_VERIFICATION_ERROR);
  EXPECT_EQ(none.metadata["reason"], "no_frame");
  // This test has no fixture to clean up after it, and the null backend would otherwise stay in
  // place.
  FaceModel::reset_for_tests();
}

// ---- the real recogniser on real photos ---------------------------------

class RealFaceModelTest : public ::testing::Test {
 protected:
  // Loads the real model afresh and the two photos. A skip here leaves out the test body, but
  // GoogleTest still runs TearDown, so the cleanup there must work when nothing was loaded.
  void SetUp() override {
    if (!fs::exists(fs::path(OVIRA_MODELS_DIR) / DLIB_RECOGNISER_FILE))
      GTEST_SKIP() << "face models not in models/ (run scripts/fetch-models.sh)";
    set_identity_model_dirs(std::vector<fs::path>{OVIRA_MODELS_DIR});
    FaceModel::reset_for_tests();
    ASSERT_TRUE(FaceModel::instance().available());
    astronaut_ = cv::imread(testing::ASTRONAUT);
    hopper_ = cv::imread(testing::GRACE_HOPPER);
    // imread returns an empty picture for a missing file instead of throwing, so this has to be
    // checked explicitly.
    ASSERT_FALSE(astronaut_.empty());
    ASSERT_FALSE(hopper_.empty());
  }
  void TearDown() override {
    set_identity_model_dirs(std::nullopt);
    FaceModel::reset_for_tests();
  }
  cv::Mat astronaut_, hopper_;
};

TEST_F(RealFaceModelTest, SamePersonMatchesDifferentPeopleDoNot) {
  auto& model = FaceModel::instance();
  const auto astronaut = model.largest_face_fingerprint(astronaut_);
  const auto hopper = model.largest_face_fingerprint(hopper_);
  ASSERT_TRUE(astronaut && hopper);
  // Either recogniser may have been loaded, so names and limits are taken from the model rather
  // than from constants.
  EXPECT_EQ(astronaut->model, model.model_name());
  EXPECT_EQ(astronaut->v.size(), size_t(FINGERPRINT_LENGTH));

  // The same person, mirrored and darker (a webcam's view of the same face).
  cv::Mat same;
  cv::flip(astronaut_, same, 1);
  // Scales brightness by 0.7, so a value of 200 becomes 140; -1 keeps the pixel type.
  same.convertTo(same, -1, 0.7, 0);
  const auto match = verify_face_frame(same, astronaut, true, STAGE_DURING_EXAM);
  EXPECT_EQ(match.result, FACE_MATCH) << match.to_dict().dump();
  EXPECT_EQ(match.metadata["model"], model.model_name());

  const auto other = verify_face_frame(hopper_, astronaut, true, STAGE_DURING_EXAM);
  EXPECT_EQ(other.result, FACE_MISMATCH) << other.to_dict().dump();
  EXPECT_LT(*other.confidence, model.thresholds().different_below);
  EXPECT_TRUE(other.allow_continue);

  const cv::Mat coffee = cv::imread(testing::COFFEE);
  EXPECT_EQ(verify_face_frame(coffee, astronaut, true).result, FACE_NOT_DETECTED);

  // The astronaut at a third of her size: a face about 30 px wide is found
  // and reported as too small, not as missing.
  cv::Mat small;
  cv::resize(astronaut_, small, cv::Size(), 0.34, 0.34, cv::INTER_AREA);
  const auto low = verify_face_frame(small, astronaut, true);
  EXPECT_EQ(low.result, FACE_QUALITY_LOW) << low.to_dict().dump();
  EXPECT_TRUE(low.allow_continue);

  // Two people side by side.
  cv::Mat both(512, 1024, CV_8UC3);
  // copyTo writes into the region only when size and type agree; otherwise it would allocate a new
  // picture and leave `both` unchanged. The astronaut fits 512×512 as she is, whereas the other
  // photo is resized into its half.
  astronaut_.copyTo(both(cv::Rect(0, 0, 512, 512)));
  cv::resize(hopper_, both(cv::Rect(512, 0, 512, 512)), cv::Size(512, 512));
  EXPECT_EQ(verify_face_frame(both, astronaut, true).result, FACE_MULTIPLE_DETECTED);
}

TEST_F(RealFaceModelTest, IdPhotoIsThePrintedFaceNotTheStudentHoldingTheCard) {
  auto& model = FaceModel::instance();
  const auto astronaut = model.largest_face_fingerprint(astronaut_);
  const auto hopper = model.largest_face_fingerprint(hopper_);
  ASSERT_TRUE(astronaut && hopper);
  // The astronaut holds a card that carries Grace Hopper's photo.
  const cv::Mat card = testing::draw_card({}, hopper_);
  cv::Rect region;
  // With a live face the card goes to the right. At 6° its bounding box is about 678×465, so it
  // starts near x = 572, clear of the live face that ends at 460.
  const cv::Mat scene = testing::place_on_scene(card, 6.0, astronaut_, &region);
  // Both faces must be detectable, or picking the printed one below would prove nothing.
  ASSERT_EQ(model.detect(scene).size(), 2U) << "both faces should be visible";

  const auto found = find_card_region(scene);
  ASSERT_TRUE(found);
  EXPECT_GT((*found & region).area(), 0.8 * region.area());

  // The choice must be the same whether the card's region is found by the model or handed in by
  // the caller.
  for (const auto& given : {std::optional<cv::Rect>{}, std::optional<cv::Rect>(region)}) {
    const auto photo = model.id_photo_fingerprint(scene, given);
    ASSERT_TRUE(photo);
    EXPECT_GT(similarity(photo->v, hopper->v), model.thresholds().id_photo_different_below);
    // The margin matters on dlib's scale, where even different people score around 0.9: the photo
    // must be clearly closer to its own person.
    EXPECT_GT(similarity(photo->v, hopper->v), similarity(photo->v, astronaut->v) + 0.05);
  }
  // No card outline (the card's edge blends into a white wall) and a printed
  // photo too small for the detector at full size: still the printed photo.
  cv::Mat plain = testing::draw_card({}, hopper_);
  const cv::Scalar wall(250, 250, 245);
  // Paints over the card's 4 px border with a 6 px line in the wall's colour, which leaves no edge
  // for the outline search.
  cv::rectangle(plain, {0, 0}, {639, 399}, wall, 6);
  // The card shrinks to 384×240 and its printed photo from 150×190 to about 90×114.
  cv::resize(plain, plain, cv::Size(), 0.6, 0.6, cv::INTER_AREA);
  cv::Mat wall_scene(720, 1280, CV_8UC3, wall);
  cv::Mat live;
  cv::resize(astronaut_, live, {420, 420}, 0, 0, cv::INTER_AREA);
  live.copyTo(wall_scene(cv::Rect(40, 150, 420, 420)));
  plain.copyTo(wall_scene(cv::Rect(800, 200, plain.cols, plain.rows)));
  ASSERT_FALSE(find_card_region(wall_scene));
  // Only the live face is found in a plain pass, so simply taking the smallest detected face would
  // return the wrong person.
  ASSERT_EQ(model.detect(wall_scene).size(), 1U) << "the printed photo should be too small";
  const auto small_photo = model.id_photo_fingerprint(wall_scene);
  ASSERT_TRUE(small_photo);
  EXPECT_GT(similarity(small_photo->v, hopper->v), similarity(small_photo->v, astronaut->v));

  // An uploaded photo of the card alone: its only face.
  const auto uploaded = model.id_photo_fingerprint(card);
  ASSERT_TRUE(uploaded);
  // The card alone is held to the stricter account limit, not the lower one for ID photos.
  EXPECT_GT(similarity(uploaded->v, hopper->v), model.thresholds().different_below);
}

}  // namespace
}  // namespace ovira::identity
