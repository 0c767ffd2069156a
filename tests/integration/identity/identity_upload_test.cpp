// The identity check's upload package against the real examination server
// over loopback: the demo student shows a drawn ID card with their name, roll
// number and Grace Hopper's photo and shows Grace Hopper's face; the package
// goes to the server, which stores the check as verified and keeps the face
// fingerprint as the account's reference. A later exam check fetches that
// reference and compares the live face with it. Real OCR and the real face
// recogniser (dlib here) run throughout.

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/api/api_client.h"
#include "app/identity/identity_service.h"
#include "app/identity/ocr_engine.h"
#include "http_support.h"
#include "identity/cards.h"
#include "support/test_support.h"

namespace ovira::identity {
namespace {

namespace fs = std::filesystem;
using ovira::server::testing::ServerProcess;
using ovira::testing::TempDir;

// Against a server on SQLite and on MariaDB (the face fingerprint and the
// photos are stored and read back through either).
class IdentityUploadTest : public ::testing::TestWithParam<ovira::server::testing::Backend> {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(OVIRA_MODELS_DIR) / "ocr") ||
        !fs::exists(fs::path(OVIRA_MODELS_DIR) / DLIB_RECOGNISER_FILE))
      GTEST_SKIP() << "OCR or face models not in models/ (run scripts/fetch-models.sh)";
    set_identity_model_dirs(std::vector<fs::path>{OVIRA_MODELS_DIR});
    FaceModel::reset_for_tests();
    TextBoxOcr::reset_for_tests();
    if (const std::string missing = ovira::server::testing::backend_missing(GetParam());
        !missing.empty())
      GTEST_SKIP() << missing;
    fs::create_directories(dir_.path() / "server");
    server_ = std::make_unique<ServerProcess>(dir_.path() / "server", std::vector<std::string>{},
                                              true, GetParam());
    client_ = std::make_unique<api::ApiClient>(server_->url(), "", 20.0);
    candidate_ = client_->login("demo", "demo-secret-pw")["candidate"];
    hopper_ = cv::imread(testing::GRACE_HOPPER);
    ASSERT_FALSE(hopper_.empty());
  }
  void TearDown() override {
    set_identity_model_dirs(std::nullopt);
    FaceModel::reset_for_tests();
    TextBoxOcr::reset_for_tests();
  }

  // The student's webcam picture: their face at 420 px on a 1280×720 frame.
  static cv::Mat webcam(const cv::Mat& face) {
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(70, 90, 110));
    cv::Mat scaled;
    cv::resize(face, scaled, cv::Size(420, 480), 0, 0, cv::INTER_AREA);
    scaled.copyTo(frame(cv::Rect(430, 120, 420, 480)));
    cv::flip(frame, frame, 1);  // webcams show a mirror image
    return frame;
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<api::ApiClient> client_;
  nlohmann::json candidate_;
  cv::Mat hopper_;
};

TEST_P(IdentityUploadTest, SignInCheckIsStoredAsVerifiedAndItsFaceBecomesTheReference) {
  ASSERT_TRUE(client_->get_identity_reference()["reference"].is_null());
  std::vector<std::string> sunk;
  IdentityServiceOptions options;
  options.candidate = candidate_;
  options.event_sink = [&](const std::string& type, double, const OJson&) { sunk.push_back(type); };
  IdentityVerificationService login(std::move(options));

  const std::string name = candidate_.value("full_name", "");
  const std::string roll = candidate_.value("roll_number", "");
  ASSERT_FALSE(name.empty());
  std::string upper_name = name;
  for (auto& c : upper_name) c = char(std::toupper(static_cast<unsigned char>(c)));
  const cv::Mat card = testing::draw_card({upper_name, roll}, hopper_);
  const cv::Mat id_picture = testing::place_on_scene(card, 5.0, hopper_);
  const auto id = login.check_id_card_image(id_picture, false);
  EXPECT_EQ(id.result.result, ID_MATCH) << id.result.details.dump();
  EXPECT_EQ(id.info["ocr_engine"], ENGINE_TEXT_BOX);
  ASSERT_TRUE(login.state().id_photo_embedding);

  const cv::Mat face_picture = webcam(hopper_);
  const auto face = login.check_face(face_picture);
  EXPECT_EQ(face.result, FACE_MATCH) << face.to_dict().dump();
  EXPECT_EQ(face.metadata["session_enrolled"], true);
  ASSERT_TRUE(face.metadata.contains("id_photo_similarity"));
  EXPECT_GE(face.metadata["id_photo_similarity"].get<double>(),
            FaceModel::instance().thresholds().id_photo_different_below);
  EXPECT_EQ(sunk, (std::vector<std::string>{"ID_CARD_CAPTURED", "ID_CARD_MATCH", "FACE_CAPTURED",
                                            "FACE_MATCH"}));

  const OJson package = check_payload(login, UPLOAD_STAGE_LOGIN, nullptr, id_picture, face_picture);
  EXPECT_FALSE(package.dump().find("QUORVANE") != std::string::npos);  // no raw OCR text
  const auto reply = client_->post_identity_check(nlohmann::json::parse(package.dump()));
  EXPECT_EQ(reply["decision"], "VERIFIED") << reply.dump();

  const auto reference = client_->get_identity_reference()["reference"];
  ASSERT_TRUE(reference.is_object()) << reference.dump();
  EXPECT_EQ(reference["model"], FaceModel::instance().model_name());
  EXPECT_EQ(reference["vector"].size(), size_t(FINGERPRINT_LENGTH));
  EXPECT_TRUE(reference["photo"].is_string());

  // A later exam: the reference from the server is the one compared with.
  IdentityServiceOptions exam_options;
  exam_options.candidate = candidate_;
  exam_options.exam_id = 2;
  exam_options.registered_face_embedding = fingerprint_from_reference(reference);
  IdentityVerificationService exam(std::move(exam_options));
  ASSERT_TRUE(exam.usable_registered_embedding());
  const auto again = exam.check_face(webcam(hopper_));
  EXPECT_EQ(again.result, FACE_MATCH) << again.to_dict().dump();
  EXPECT_FALSE(again.metadata.contains("session_enrolled"));
  EXPECT_GT(*again.confidence, 0.99);
  // Someone else sits down during the exam: recorded, never a lock-out.
  const cv::Mat astronaut = cv::imread(testing::ASTRONAUT);
  const auto other = exam.check_face(webcam(astronaut), STAGE_DURING_EXAM, true);
  EXPECT_EQ(other.metadata["reference"], "verified_account");
  EXPECT_EQ(other.metadata["single_low"], true);
  EXPECT_TRUE(other.allow_continue);
  const OJson exam_package = check_payload(exam, UPLOAD_STAGE_EXAM, 2, cv::Mat(), cv::Mat());
  EXPECT_EQ(exam_package["exam_id"], 2);
  EXPECT_EQ(exam_package["id_image"], nullptr);
  const auto exam_reply = client_->post_identity_check(nlohmann::json::parse(exam_package.dump()));
  // No ID was shown at the exam check; the face matched at its start.
  EXPECT_EQ(exam_reply["decision"], "VERIFIED") << exam_reply.dump();
}

INSTANTIATE_TEST_SUITE_P(Db, IdentityUploadTest, ovira::server::testing::both_backends(),
                         ovira::server::testing::backend_name);

}  // namespace
}  // namespace ovira::identity
