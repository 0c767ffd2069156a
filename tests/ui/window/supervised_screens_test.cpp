// The camera set-up page and the identity page on their own: status lines
// and reasons, the environment warning, the preview's reduction, the
// certificate fingerprint beside the phone guide; the identity steps, the
// result texts, a picture that is not an image, and the way out for a
// student whose face the detector keeps missing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <deque>
#include <fstream>
#include <mutex>
#include <opencv2/imgcodecs.hpp>

#include "app/mobile/qr_image.h"
#include "app/ui/screens/camera_setup_screen.h"
#include "app/ui/screens/identity_screen.h"
#include "app/ui/style.h"
#include "app/ui/widgets/camera_preview.h"
#include "support/photo_video.h"
#include "ui/window/window_fixture.h"

namespace ovira::ui::testing {
namespace {

using screens::CameraSetupScreen;
using screens::IdentityVerificationScreen;

// Standalone pages take the window's stylesheet, so their screenshots show
// what the student sees.
void styled(QWidget& page) {
  // A stylesheet set on a widget reaches its children too, so one call on the page is enough. Font
  // sizes and paddings come from it, which makes it matter for layout checks as well as for the
  // pictures.
  page.setStyleSheet(style::app_qss());
}

// One page goes through every case in turn, so each call must overwrite the line, the preview and
// the hint left by the one before. A known state decides the wording by itself. An unknown state
// falls back to the detail text, and a detail that is too long gives way to a general pointer.
TEST(CameraSetupScreen, StatusLineReasonsAndPreviewTexts) {
  struct Case {
    QString state;
    QString detail;
    QString line;     // primary status text expected in the line
    QString preview;  // second line of the primary preview
  };
  // At 41 characters the detail is refused and the line says to see the steps below, while the 11
  // characters of "Device busy" are shown. A change to the length limit has to keep these two
  // cases on their own sides.
  const QString long_detail(41, QLatin1Char('x'));
  // The same reason is spelt in two ways: it continues a sentence in the status line and starts
  // small there, but stands alone in the preview and starts with a capital. CAMERA_NOT_FOUND
  // carries the detail "x" to show that a known state ignores it.
  const std::vector<Case> cases = {
      {"CAMERA_BLOCKED", "", "Primary camera: Not connected \u2014 camera is covered",
       "Camera is covered"},
      {"CAMERA_PERMISSION_DENIED", "",
       "Primary camera: Not connected \u2014 camera permission needed", "Camera permission needed"},
      {"CAMERA_NOT_FOUND", "x", "Primary camera: Not connected \u2014 no camera found",
       "No camera found"},
      {"CAMERA_INITIALIZING", "", "Primary camera: Not connected \u2014 starting\u2026",
       "Starting\u2026"},
      {"SOMETHING_ELSE", "Device busy", "Primary camera: Not connected \u2014 device busy",
       "Device busy"},
      {"SOMETHING_ELSE", long_detail, "Primary camera: Not connected \u2014 see the steps below",
       "See the steps below"},
  };
  CameraSetupScreen page;
  for (const auto& c : cases) {
    // The detail comes before the state here, the reverse of their order in Case. Both are
    // strings, so a swap would still compile. OPTIONAL adds no line for the phone, which is why
    // the accessible name can equal the primary line exactly.
    page.set_device_status(false, "OPTIONAL", c.detail, c.state, "Plug the camera in.");
    EXPECT_TRUE(page.status_line()->text().contains(c.line.toHtmlEscaped()))
        << c.state.toStdString();
    // Screen readers hear the line itself.
    EXPECT_EQ(page.status_line()->accessibleName(), c.line);
    EXPECT_TRUE(page.status_line()->text().contains("#b71c1c"));
    EXPECT_EQ(page.primary->text(), "Primary camera\n" + c.preview);
    EXPECT_FALSE(page.fix_hint()->isHidden());
    EXPECT_EQ(page.fix_hint()->text(), "Plug the camera in.");
  }
  // Detail, state and hint are left to their defaults. The hint of the last failing case must
  // disappear and the red must turn green on the same page, as when a student plugs the camera in.
  page.set_device_status(true, "OPTIONAL");
  EXPECT_TRUE(page.status_line()->text().contains("Primary camera: Connected"));
  EXPECT_TRUE(page.status_line()->text().contains("#1b5e20"));
  EXPECT_EQ(page.status_line()->accessibleName(), "Primary camera: Connected");
  EXPECT_TRUE(page.fix_hint()->isHidden());
  EXPECT_EQ(page.primary->text(), "Primary camera\nConnected");
}

TEST(CameraSetupScreen, SecondaryStatusesAndTheFingerprintByThePairingLink) {
  EXPECT_EQ(screens::secondary_status_label("NEEDS_PAIRING"), "Needs pairing");
  EXPECT_FALSE(screens::secondary_status_ready("NEEDS_PAIRING"));
  EXPECT_TRUE(screens::secondary_status_ready("OPTIONAL"));
  EXPECT_EQ(screens::secondary_status_label("WAITING"), "Waiting for your phone");

  CameraSetupScreen page;
  styled(page);
  EXPECT_EQ(page.heading()->text(), "Connect camera");
  EXPECT_TRUE(page.guide()->isHidden());
  page.set_secondary_required(true);
  EXPECT_EQ(page.heading()->text(), "Connect cameras");
  // Two addresses are offered for the same code, and the link line shows the first of them.
  page.set_pairing({"https://192.168.1.20:8443/pair/abc", "https://10.0.0.2:8443/pair/abc"},
                   "K7Q2-9XZ");
  page.set_certificate_fingerprint("AB:CD:EF:01");
  EXPECT_EQ(page.link_line()->text(), "Phone camera link: https://192.168.1.20:8443/pair/abc");
  EXPECT_EQ(page.code_field()->text(), "K7Q2-9XZ");
  EXPECT_TRUE(page.fingerprint_line()->text().endsWith("AB:CD:EF:01"));
  EXPECT_TRUE(
      page.guide()->text().contains("Tap Continue / Advanced / Visit anyway, then Allow "
                                    "camera."));
  page.set_device_status(true, "NEEDS_PAIRING");
  const QString line = page.status_line()->text();
  const int second = line.indexOf("Secondary camera: Needs pairing");
  // indexOf gives -1 when the phone's line is missing, and the backward search below needs a real
  // position to start from. The primary camera is connected, so a red found after the line break
  // belongs to the phone's entry.
  ASSERT_GT(second, 0);
  // The dot right before the phone's line is red.
  EXPECT_GT(line.lastIndexOf("#b71c1c", second), line.indexOf("<br>"));
  EXPECT_EQ(page.secondary->text(), "Secondary camera\nNeeds pairing");
  EXPECT_EQ(page.status_line()->accessibleName(),
            "Primary camera: Connected\nSecondary camera: Needs pairing");
  // The pairing code's picture, as the gateway makes it.
  page.set_qr(
      widgets::frame_to_image(mobile::make_qr_picture("https://192.168.1.20:8443/pair/abc"), 1024));
  page.resize(SHOT_WIDTH, SHOT_HEIGHT);
  page.primary->show_frame(ovira::testing::photo_frame(1, {640, 480}));
  save_screenshot(page, "30_camera_setup_phone");
  // visibleRegion is empty for a widget that is hidden or scrolled out of its viewport. The check
  // therefore has to follow save_screenshot, which shows the page and lets its layout settle at
  // 1366 x 768.
  EXPECT_FALSE(page.fingerprint_line()->visibleRegion().isEmpty())
      << "the certificate fingerprint is seen without scrolling";
}

TEST(CameraSetupScreen, EnvironmentWarningHoldsBothPartsAndDisablesStart) {
  CameraSetupScreen page;
  styled(page);
  // Two causes are reported in one call and share one label: the display count opens the text and
  // the program's name must still be found in it. Neither message may replace the other.
  page.set_environment_status(2, true, false, "Zoom");
  EXPECT_FALSE(page.environment_warning()->isHidden());
  const QString text = page.environment_warning()->text();
  EXPECT_TRUE(
      text.startsWith("WARNING \u2014 2 displays are connected (blank or mirrored screens "
                      "still count). "));
  EXPECT_TRUE(text.contains("Zoom"));
  EXPECT_FALSE(page.start_button()->isEnabled());
  page.resize(SHOT_WIDTH, SHOT_HEIGHT);
  save_screenshot(page, "31_camera_setup_environment");
  // The same page gets a status with one display and no program named. The warning must go and
  // Start must work again, so a student can put things right without leaving the page.
  page.set_environment_status(1, false, true);
  EXPECT_TRUE(page.environment_warning()->isHidden());
  EXPECT_TRUE(page.start_button()->isEnabled());
}

TEST(CameraPreview, LargeFramesAreReducedAndGreyFramesShown) {
  const cv::Mat big(1080, 1920, CV_8UC3, cv::Scalar(255, 0, 0));  // blue in BGR
  // A width of 1920 is brought down to 480, a quarter, so the height of 1080 becomes 270. The
  // pixel check guards the channel order: OpenCV keeps blue first, and without the swap this
  // picture would come out red.
  const QImage image = widgets::frame_to_image(big);
  EXPECT_EQ(image.size(), QSize(480, 270));
  EXPECT_EQ(QColor(image.pixel(10, 10)), QColor(0, 0, 255));
  // cv::Mat takes rows before columns while QSize takes width before height, so 100 by 50 turns
  // into 50 by 100. The frame is narrower than 480 and keeps its size.
  const QImage grey = widgets::frame_to_image(cv::Mat(100, 50, CV_8UC1, cv::Scalar(77)));
  EXPECT_EQ(grey.size(), QSize(50, 100));
  EXPECT_EQ(qGray(grey.pixel(3, 3)), 77);
  // A very flat frame: 3 rows scaled by 480/1000 give 1.44, which has to end as 1, because an
  // image of height 0 would be null. The pixels are not initialised, so nothing but the size is
  // looked at.
  EXPECT_EQ(widgets::frame_to_image(cv::Mat(3, 1000, CV_8UC3)).size(), QSize(480, 1));

  widgets::CameraPreview tile("Primary camera");
  tile.show_frame(big);
  EXPECT_TRUE(tile.has_picture());
  tile.show_status(true);  // a picture stays
  EXPECT_TRUE(tile.has_picture());
  // Losing the camera drops the last picture and puts the reason in its place, so an old frame is
  // not taken for a live one.
  tile.show_status(false, "Camera is covered");
  EXPECT_FALSE(tile.has_picture());
  EXPECT_EQ(tile.text(), "Primary camera\nCamera is covered");
}

// A service that answers from a script and notes the threads it ran on.
class ScriptedChecks : public IdentityChecks {
 public:
  // Each check takes one result from the front of its queue. Calling front() on an empty deque is
  // undefined, so a test must queue at least as many results as the checks it sets off, retries
  // included.
  std::deque<IdentityOutcome> id_results;
  std::deque<IdentityOutcome> face_results;
  std::vector<Qt::HANDLE> threads;
  std::string last_id_code, last_face_code;
  // The checks are called on worker threads, so both take this lock before they touch the queues,
  // the thread list or the last code. Tests read the list after click() has seen the check finish.
  std::mutex mutex;

  IdentityOutcome check_id_card_image(const cv::Mat& picture, bool) override {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(picture.empty());
    threads.push_back(QThread::currentThreadId());
    IdentityOutcome out = id_results.front();
    id_results.pop_front();
    last_id_code = out.code;
    return out;
  }
  IdentityOutcome check_face(const cv::Mat&, const std::string& stage, bool) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(stage, "PRE_EXAM");
    threads.push_back(QThread::currentThreadId());
    IdentityOutcome out = face_results.front();
    face_results.pop_front();
    last_face_code = out.code;
    return out;
  }
  // A check that has not run yet is reported as null, not as an empty string, so both keys are
  // present from the start.
  IdentityJson summary() const override {
    IdentityJson s = IdentityJson::object();
    s["id_card_verification"] = last_id_code.empty() ? IdentityJson() : IdentityJson(last_id_code);
    s["face_verification"] = last_face_code.empty() ? IdentityJson() : IdentityJson(last_face_code);
    return s;
  }
  bool should_show_warning(double) override { return true; }
  int face_mismatch_count() const override { return 0; }
  void set_attempt_uuid(const std::string&) override {}
  IdentityJson check_payload(const std::string&, std::optional<long long>, const cv::Mat&,
                             const cv::Mat&) override {
    return IdentityJson::object();
  }
};

class IdentityScreenTest : public ::testing::Test {
 protected:
  // The page is really shown, because click() insists on visible buttons and several tests ask
  // isVisible(), which is false for the children of a hidden page. The completed signal is
  // counted, so a test can tell one emission from two.
  void SetUp() override {
    service_ = std::make_shared<ScriptedChecks>();
    frame_ = ovira::testing::photo_frame(1, {640, 480});
    styled(page_);
    page_.resize(SHOT_WIDTH, SHOT_HEIGHT);
    page_.show();
    QObject::connect(&page_, &IdentityVerificationScreen::completed, &page_,
                     [this](std::shared_ptr<IdentityChecks>) { ++completed_; });
  }
  void configure(const QString& mode) {
    page_.configure(
        service_, [this] { return frame_; }, mode,
        Json{{"full_name", "Asha Verma"}, {"form_number", "VK12345678"}});
  }
  // Clicks as a student could, hence the check that the button is visible, then runs the event
  // loop until the check started by the click is over. For a button that starts no check the wait
  // ends at once.
  void click(QPushButton* b) {
    ASSERT_TRUE(b->isVisible()) << b->text().toStdString();
    b->click();
    ASSERT_TRUE(wait_for([&] { return !page_.checking(); }, 20));
  }
  // The service and the frame are declared before the page, so they are destroyed after it. The
  // page's frame source reads frame_ through the fixture.
  std::shared_ptr<ScriptedChecks> service_;
  cv::Mat frame_;
  IdentityVerificationScreen page_;
  int completed_ = 0;
};

TEST_F(IdentityScreenTest, SignInModeWordsAndAnUnreadableUpload) {
  configure("login");
  EXPECT_EQ(page_.title_label()->text(), "Verify your account");
  EXPECT_EQ(page_.back_button()->text(), "Sign out");
  EXPECT_TRUE(page_.notice_steps()->text().contains("3. Continue to your exams."));
  save_screenshot(page_, "32_identity_notice_login");
  click(page_.continue_button());
  EXPECT_EQ(page_.step(), "id");
  // Continue appears only after a check.
  EXPECT_FALSE(page_.continue_button()->isVisible());
  // The name ends in .png but the content is text, so it is the decoding that fails and not the
  // choice of file. The temporary stream closes at the end of its statement, so the file is
  // complete before the upload reads it.
  const fs::path bogus = fs::temp_directory_path() / "ovira_not_an_image.png";
  std::ofstream(bogus) << "this is not a picture";
  page_.set_file_picker([&] { return QString::fromStdString(bogus.string()); });
  click(page_.upload_button());
  EXPECT_EQ(page_.warning_box()->text(),
            "\u26a0 Could not read that image. Please try another file.");
  EXPECT_TRUE(page_.capture_button()->isVisible());
  EXPECT_TRUE(page_.upload_button()->isVisible());
  // The unreadable file must be turned away before the service is asked. This test queues no
  // results, so a call would find an empty script.
  EXPECT_TRUE(service_->threads.empty());
  fs::remove(bogus);
}

TEST_F(IdentityScreenTest, MismatchesContinueAndChecksRunOffTheWindowThread) {
  configure("exam");
  EXPECT_EQ(page_.title_label()->text(), "Student identity verification");
  // An ID mismatch lets the student go on at once with "Continue anyway", but several faces in the
  // picture offer a retry only. The script holds one ID result and two face results for that path.
  service_->id_results = {{"ID_MISMATCH", "The name on the ID does not match."}};
  service_->face_results = {{"FACE_MULTIPLE_DETECTED", "More than one face is visible."},
                            {"FACE_MATCH", "Face captured clearly."}};
  click(page_.continue_button());
  click(page_.capture_button());
  EXPECT_TRUE(page_.frozen());
  EXPECT_EQ(page_.continue_button()->text(), "Continue anyway");
  EXPECT_TRUE(page_.warning_box()->isVisible());
  save_screenshot(page_, "33_identity_id_mismatch");
  click(page_.continue_button());
  ASSERT_EQ(page_.step(), "face");
  click(page_.capture_button());
  EXPECT_FALSE(page_.continue_button()->isVisible());
  EXPECT_TRUE(page_.retry_button()->isVisible());
  // Retry unfreezes the picture and starts no check by itself; the next capture takes the second
  // face result from the queue.
  click(page_.retry_button());
  EXPECT_FALSE(page_.frozen());
  click(page_.capture_button());
  EXPECT_EQ(page_.continue_button()->text(), "Continue");
  click(page_.continue_button());
  ASSERT_EQ(page_.step(), "summary");
  EXPECT_EQ(page_.id_row()->text(), "!   Photo ID:  Name did not match \u2014 recorded for review");
  EXPECT_EQ(page_.face_row()->text(), "\u2713   Face:  Face clearly visible");
  // Each row takes its tone's colours.
  EXPECT_EQ(page_.id_row()->property("tone").toString(), "warn");
  EXPECT_EQ(page_.face_row()->property("tone").toString(), "ok");
  EXPECT_EQ(page_.continue_button()->text(), "Continue to exam");
  save_screenshot(page_, "34_identity_summary");
  click(page_.continue_button());
  EXPECT_EQ(completed_, 1);
  // One ID check and two face checks make three entries. The count is asserted first, since the
  // loop below would pass on an empty list without having proved anything.
  ASSERT_EQ(service_->threads.size(), 3u);
  for (Qt::HANDLE t : service_->threads) EXPECT_NE(t, QThread::currentThreadId());
  // The page hands back the pictures at the camera's 640 x 480, not at the reduced size used for
  // previews.
  const auto [id_picture, face_picture] = page_.captured_images();
  EXPECT_EQ(id_picture.size(), frame_.size());
  EXPECT_EQ(face_picture.size(), frame_.size());
}

TEST_F(IdentityScreenTest, AFaceMissedThreeTimesOffersContinueAnyway) {
  configure("exam");
  service_->id_results = {{"ID_UNREADABLE", "Your ID could not be read."}};
  service_->face_results = {{"FACE_NOT_DETECTED", "No face found."},
                            {"FACE_QUALITY_LOW", "Face not clear."},
                            {"FACE_NOT_DETECTED", "No face found."}};
  click(page_.continue_button());
  click(page_.capture_button());
  click(page_.continue_button());
  // Both kinds of miss count: "not detected" and "quality low" bring the counter to 1, 2 and 3,
  // and Retry does not set it back. Continue shows up on the third miss. There is no retry after
  // it, so that the last result stays on the page for the checks below.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    click(page_.capture_button());
    EXPECT_EQ(page_.faceless_tries(), attempt);
    EXPECT_EQ(page_.continue_button()->isVisible(), attempt == 3) << attempt;
    if (attempt < 3) click(page_.retry_button());
  }
  EXPECT_EQ(page_.continue_button()->text(), "Continue anyway");
  EXPECT_TRUE(page_.warning_box()->text().contains("recorded for review"));
  save_screenshot(page_, "35_identity_face_continue_anyway");
  click(page_.continue_button());
  EXPECT_EQ(page_.id_row()->text(),
            "!   Photo ID:  ID was not readable \u2014 recorded for review");
  EXPECT_EQ(page_.face_row()->text(), "!   Face:  Face not found \u2014 recorded for review");
  // A new check starts counting again.
  configure("exam");
  EXPECT_EQ(page_.faceless_tries(), 0);
}

// An empty code means that the check was not made and has its own tone. A code without a text of
// its own is turned into words, so FACE_SOMETHING_NEW reads "Face something new" and the student
// sees no raw code.
TEST(IdentityResultText, TonesAndUnknownCodes) {
  EXPECT_EQ(screens::identity_result_text("").first, "skip");
  EXPECT_EQ(screens::identity_result_text("").second, "Not checked");
  EXPECT_EQ(screens::identity_result_text("FACE_SOMETHING_NEW").second, "Face something new");
  EXPECT_EQ(screens::identity_row_text("Face", ""), "\u2013   Face:  Not checked");
}

}  // namespace
}  // namespace ovira::ui::testing
