// The window's supervised path against the reference server: consent leads
// to the camera set-up, the real webcam code reads a video file, the device
// check holds back an exam that lacks its camera or has two displays, the
// readiness report reaches the server; and the evidence upload after an
// exam, with its pause, restart and the server that cannot take files yet.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest/QTest>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <random>

#include "app/ai/pipeline.h"
#include "app/api/api_client.h"
#include "app/camera/primary_camera.h"
#include "app/config/settings.h"
#include "app/database/local_store.h"
#include "app/evidence/evidence_upload.h"
#include "app/exam/runtime/runtime_session.h"
#include "app/identity/face_model.h"
#include "app/identity/ocr_engine.h"
#include "app/mobile/mobile_gateway.h"
#include "app/proctoring/copy_pack.h"
#include "app/proctoring/live/components.h"
#include "app/proctoring/live/orchestrator.h"
#include "app/screen/screen_monitor.h"
#include "app/security/identifiers.h"
#include "app/ui/evidence_upload_thread.h"
#include "app/ui/main_window.h"
#include "app/ui/orchestrator_session.h"
#include "app/ui/screens/camera_setup_screen.h"
#include "app/ui/screens/consent_screen.h"
#include "app/ui/screens/exam_list_screen.h"
#include "app/ui/screens/exam_screen.h"
#include "app/ui/screens/login_screen.h"
#include "app/ui/screens/terms_screen.h"
#include "app/ui/widgets/camera_preview.h"
#include "app/ui/widgets/exam_widgets.h"
#include "app/ui/widgets/overlays.h"
#include "proctoring/live/live_rig.h"
#include "support/photo_video.h"
#include "ui/window/test_helpers.h"
#include "ui/window/window_fixture.h"

namespace ovira::ui::testing {
namespace {

using Page = MainWindow::Page;

QMessageBox* open_box() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

// The webcam as the window's proctoring opens it, reading a video of photos
// written into `dir`.
std::function<std::shared_ptr<proctoring::live::CameraSource>()> video_camera(const fs::path& dir) {
  const fs::path video = dir / "camera.avi";
  ovira::testing::write_photo_video(video, 400, 10.0, {640, 480}, 8);
  return [video] {
    return std::make_shared<proctoring::live::PrimaryCameraSource>(
        std::make_shared<camera::PrimaryCamera>(0, 640, 480,
                                                camera::CameraSeams::for_source(video.string())));
  };
}

void close_boxes() {
  while (QMessageBox* box = open_box()) {
    box->close();
    QCoreApplication::processEvents();
  }
}

class SupervisedFlow : public ExamServerFixture {
 protected:
  void SetUp() override {
    server_args_ = {"--storage", (dir_ / "storage").string()};
    ExamServerFixture::SetUp();
    proctoring::copy::apply(Json::object());
  }
  void TearDown() override {
    close_boxes();
    if (window_) {
      EXPECT_TRUE(wait_for([&] { return !window_->busy() && !window_->upload_running(); }, 60));
    }
    window_.reset();
    ExamServerFixture::TearDown();
  }

  void open_window() {
    window_ = std::make_unique<MainWindow>();
    window_->set_terms_retry_waits(0.05, 0.05);
    window_->resize(SHOT_WIDTH, SHOT_HEIGHT);
    window_->show();
    ASSERT_TRUE(wait_for([&] { return !window_->busy(); }));
  }

  void sign_in() {
    auto* login = window_->login_screen();
    login->username_field()->setText(DEMO_USER);
    login->password_field()->setText(DEMO_PASSWORD);
    login->submit_button()->click();
    ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::TERMS; }));
    auto* terms = window_->terms_screen();
    QCoreApplication::processEvents();
    QScrollBar* bar = terms->text_view()->verticalScrollBar();
    bar->setValue(bar->maximum());
    ASSERT_TRUE(wait_for([&] { return terms->read_to_end(); }, 5));
    terms->agree_box()->setChecked(true);
    draw_line(terms->pad(), 60, 40, 140);
    terms->accept_button()->click();
    ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::EXAM_LIST; }));
    ASSERT_TRUE(wait_for([&] { return !window_->busy(); }));
  }

  // Starts the exam whose name contains `name` and consents.
  void consent_to(const QString& name) {
    auto* list = window_->exam_list_screen();
    int row = -1;
    for (int i = 0; i < list->list()->count(); ++i) {
      list->list()->setCurrentRow(i);
      if (list->selected_row() != nullptr && list->selected_row()->label.contains(name)) row = i;
    }
    ASSERT_GE(row, 0);
    list->list()->setCurrentRow(row);
    list->start_button()->click();
    ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::CONSENT; }));
    window_->consent_screen()->check->setChecked(true);
    window_->consent_screen()->continue_button()->click();
    ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::CAMERA_SETUP; }));
    EXPECT_TRUE(window_->device_timer_active());
  }

  // From the exam list to the mock exam's page, the camera reading a video
  // of faces.
  void enter_mock_exam() {
    consent_to("Mock");
    auto* page = window_->camera_setup_screen();
    ASSERT_TRUE(wait_for([&] { return page->start_button()->isEnabled(); }, 30))
        << page->status_line()->text().toStdString();
    ASSERT_TRUE(wait_for(
        [&] { return page->status_line()->text().contains("Primary camera: Connected"); }, 30));
    page->start_button()->click();
    ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::EXAM; }, 60));
  }

  std::unique_ptr<MainWindow> window_;
};

// Continues a server stopped with SIGSTOP, whatever the test's outcome.
struct ServerResumer {
  ovira::testing::ChildProcess& server;
  ~ServerResumer() { server.send_signal(SIGCONT); }
};

QDialog* lockout_dialog() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (dialog != nullptr && dialog->isVisible() &&
        dialog->windowTitle() == QStringLiteral("Examination locked")) {
      return dialog;
    }
  }
  return nullptr;
}

int visible_lockout_dialogs() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    n += dialog != nullptr && dialog->isVisible() &&
         dialog->windowTitle() == QStringLiteral("Examination locked");
  }
  return n;
}

TEST_F(SupervisedFlow, TheMockExamStartsWithTheCameraReadingAVideoAndReportsReadiness) {
  const fs::path video = dir_ / "camera.avi";
  ovira::testing::write_photo_video(video, 400, 10.0, {640, 480}, 8);
  env_.set("CAMERA_SOURCE", video.string());
  open_window();
  sign_in();
  consent_to("Mock");
  auto* page = window_->camera_setup_screen();
  ASSERT_TRUE(wait_for([&] { return page->primary->has_picture(); }, 30))
      << page->status_line()->text().toStdString();
  ASSERT_TRUE(wait_for(
      [&] { return page->status_line()->text().contains("Primary camera: Connected"); }, 10));
  EXPECT_TRUE(page->fix_hint()->isHidden());
  EXPECT_TRUE(page->start_button()->isEnabled());
  save_screenshot(*window_, "36_camera_setup_ready");
  page->start_button()->click();
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::EXAM; }, 60));
  ASSERT_NE(window_->runtime(), nullptr);
  ASSERT_TRUE(wait_for(
      [&] { return !server_rows("SELECT overall_status FROM readiness_reports").empty(); }));
  const auto rows = server_rows("SELECT exam_id, report_json FROM readiness_reports");
  ASSERT_EQ(rows.size(), 1u);
  const Json report = Json::parse(rows[0]["report_json"].get<std::string>());
  EXPECT_EQ(report["camera_status"], "OK");
  EXPECT_EQ(rows[0]["exam_id"], window_->runtime()->exam.id);
  // The exam page opens with the time left and the camera's picture in its
  // tile, not 00:00:00 and an empty tile until the next tick.
  auto* exam = window_->exam_screen();
  EXPECT_TRUE(exam->timer_label()->text() == "01:00:00" ||
              exam->timer_label()->text().startsWith("00:59:"))
      << exam->timer_label()->text().toStdString();
  ASSERT_NE(exam->primary_preview, nullptr);
  EXPECT_FALSE(exam->primary_preview->pixmap().isNull());
  ASSERT_NE(window_->proctor(), nullptr);
  save_screenshot(*window_, "37_exam_supervised");
  // Signing out stops the camera and the device timer.
  window_->exam_screen()->stop_key_guard();
  QMetaObject::invokeMethod(window_->exam_list_screen(), "logout");
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::SIGN_IN; }));
  EXPECT_EQ(window_->proctor(), nullptr);
  EXPECT_FALSE(window_->device_timer_active());
}

TEST_F(SupervisedFlow, TheDeviceCheckHoldsBackAnExamWithoutItsCameraOrWithTwoDisplays) {
  env_.set("CAMERA_SOURCE", (dir_ / "no-such-camera.avi").string());
  open_window();
  sign_in();
  consent_to("Mock");
  auto* page = window_->camera_setup_screen();
  ASSERT_TRUE(wait_for(
      [&] { return page->status_line()->text().contains("Primary camera: Not connected"); }));
  page->start_button()->click();
  ASSERT_TRUE(wait_for([&] { return open_box() != nullptr; }));
  EXPECT_EQ(open_box()->windowTitle(), "Camera");
  EXPECT_TRUE(open_box()->text().startsWith("Primary camera is required."));
  save_screenshot(*window_, "38_camera_required_box");
  close_boxes();
  EXPECT_EQ(window_->current_page(), Page::CAMERA_SETUP);
  EXPECT_TRUE(server_rows("SELECT uuid FROM readiness_reports").empty());
  page->cancel_button()->click();
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::EXAM_LIST; }));
  EXPECT_EQ(window_->proctor(), nullptr);

  // Two connectors report connected: a second display.
  const fs::path drm = dir_ / "drm";
  for (const char* name : {"card0-eDP-1", "card0-HDMI-A-1"}) {
    fs::create_directories(drm / name);
    ovira::testing::write_text(drm / name / "status", "connected\n");
  }
  window_->set_proctor_factory(
      [drm, webcam = video_camera(dir_.path())](database::LocalStore& store, bool simulation) {
        auto parts = session_factories(simulation);
        parts.camera = webcam;
        parts.screen = [drm] {
          screen::ScreenSources sources;
          sources.inspect_environment = [drm](screen::EnvironmentInputs inputs) {
            inputs.displays = screen::list_drm_displays(drm.string());
            return screen::inspect_environment(inputs);
          };
          return std::make_shared<proctoring::live::ScreenMonitorSource>(
              std::make_shared<screen::ScreenMonitor>(sources));
        };
        return std::make_unique<OrchestratorSession>(store, simulation, std::move(parts));
      });
  consent_to("Mock");
  ASSERT_TRUE(wait_for([&] { return page->environment_warning()->isVisible(); }));
  EXPECT_TRUE(page->environment_warning()->text().contains("2 displays are connected"));
  EXPECT_FALSE(page->start_button()->isEnabled());
  ASSERT_TRUE(wait_for(
      [&] { return page->status_line()->text().contains("Primary camera: Connected"); }, 30));
  save_screenshot(*window_, "39_camera_setup_two_displays");
  // Even a click that reaches the check is refused with the count.
  QMetaObject::invokeMethod(page, "confirmed");
  ASSERT_TRUE(wait_for([&] { return open_box() != nullptr; }));
  EXPECT_EQ(open_box()->windowTitle(), "Displays");
  EXPECT_TRUE(open_box()->text().contains("2 displays are connected"));
  close_boxes();
  EXPECT_EQ(window_->current_page(), Page::CAMERA_SETUP);
  EXPECT_TRUE(server_rows("SELECT uuid FROM readiness_reports").empty());
}

// ---- evidence upload ---------------------------------------------------------

class UploadFlow : public SupervisedFlow {
 protected:
  struct Attempt {
    std::string uuid;
    std::string session;
  };

  // A submitted attempt of the mock exam on the server, known to the
  // window's store, with `files` voice clips waiting.
  Attempt attempt_with_files(int files) {
    api::ApiClient client = window_->api();
    const Json reply = client.start_attempt({{"exam_id", mock_exam_id()}});
    Attempt a{reply["attempt_uuid"].get<std::string>(), reply["session_uuid"].get<std::string>()};
    database::LocalStore& store = *window_->store();
    store.save_attempt({{"uuid", a.uuid},
                        {"exam_id", mock_exam_id()},
                        {"candidate_id", window_->candidate_id()},
                        {"status", "in_progress"}});
    store.enqueue(database::ENTITY_PROCTORING_SESSION, a.session,
                  {{"uuid", a.session}, {"attempt_uuid", a.uuid}});
    std::mt19937 gen(7);
    for (int i = 0; i < files; ++i) {
      const fs::path path = dir_ / "evidence" / (a.uuid + "_" + std::to_string(i) + ".wav");
      fs::create_directories(path.parent_path());
      std::string bytes(20000 + 1000 * i, '\0');
      for (auto& c : bytes) c = static_cast<char>(gen() & 0xff);
      ovira::testing::write_text(path, bytes);
      const std::string uuid = security::new_uuid();
      store.enqueue(database::ENTITY_EVIDENCE, "evidence:" + uuid,
                    {{"uuid", uuid},
                     {"path", path.string()},
                     {"kind", "audio"},
                     {"event_id", ""},
                     {"session_id", a.session},
                     {"attempt_uuid", a.uuid}});
      sent_[uuid] = path;
    }
    client.submit_attempt(a.uuid, {{"status", "submitted"}});
    store.close_attempt(a.uuid, "submitted");
    evidence::save_pending_upload_job(store, a.session, a.uuid, "Mock");
    return a;
  }

  long long mock_exam_id() {
    for (const auto& [id, exam] : window_->exam_payloads()) {
      if (exam.value("name", "").find("Mock") != std::string::npos) return id;
    }
    ADD_FAILURE() << "no mock exam";
    return 0;
  }

  // Every file sent is in the server's storage with the same bytes.
  void expect_stored(const Attempt& a) {
    for (const auto& [uuid, path] : sent_) {
      const fs::path stored = dir_ / "storage" / "evidence" / a.uuid / (uuid + ".wav");
      ASSERT_TRUE(fs::exists(stored)) << stored;
      EXPECT_EQ(security::file_sha256(stored), security::file_sha256(path));
    }
  }

  std::map<std::string, fs::path> sent_;
};

TEST_F(UploadFlow, AfterAnExamEveryFileReachesStorageAndTheStripFollows) {
  open_window();
  sign_in();
  const Attempt a = attempt_with_files(3);
  std::vector<int> shown;
  window_->set_upload_view({[&](int percent, const QString&) { shown.push_back(percent); }, {}});
  window_->set_pending_upload(a.session, a.uuid);
  window_->start_evidence_upload();
  EXPECT_TRUE(window_->upload_running());
  EXPECT_EQ(window_->exam_list_screen()->upload_state, "uploading");
  ASSERT_TRUE(wait_for([&] { return !window_->upload_running(); }, 120));
  ASSERT_TRUE(wait_for([&] {
    return window_->upload_message_ok() && window_->upload_message().startsWith("All data");
  }));
  EXPECT_EQ(window_->upload_message(), "All data uploaded successfully (3 file(s)). Thank you.");
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), 1);
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  expect_stored(a);
  EXPECT_EQ(window_->exam_list_screen()->upload_state, "hidden");
  EXPECT_FALSE(evidence::find_pending_upload_job(*window_->store(), window_->candidate_id()));
}

TEST_F(UploadFlow, AStartDuringAPauseRestartsOnceTheThreadEnds) {
  open_window();
  sign_in();
  const Attempt a = attempt_with_files(2);
  // The run waits for late files; the test holds it there.
  std::atomic<bool> release{false};
  std::atomic<bool> waiting{false};
  std::atomic<int> threads{0};
  window_->set_upload_options([&](EvidenceUploadThread& thread) {
    ++threads;
    evidence::UploadOptions o;
    o.late_file_wait = 1.0;
    o.sleep = [&](double) {
      waiting = true;
      while (!release.load()) QThread::msleep(5);
    };
    thread.set_options(o);
  });
  window_->set_pending_upload(a.session, a.uuid);
  window_->start_evidence_upload();
  ASSERT_TRUE(window_->upload_running());
  ASSERT_TRUE(wait_for([&] { return waiting.load(); }, 60));
  window_->pause_evidence_upload();
  // A new start (the next submission) while the paused thread still runs:
  // marked for a restart.
  window_->start_evidence_upload();
  EXPECT_EQ(threads.load(), 1);
  release = true;
  ASSERT_TRUE(wait_for([&] { return threads.load() == 2; }, 60)) << "no restart";
  ASSERT_TRUE(wait_for(
      [&] {
        return !window_->upload_running() && window_->upload_message_ok() &&
               window_->upload_message().startsWith("All");
      },
      120))
      << window_->upload_message().toStdString();
  expect_stored(a);
}

class UploadWithoutStorage : public UploadFlow {
 protected:
  void SetUp() override {
    ExamServerFixture::SetUp();  // no --storage: the server cannot take files
    proctoring::copy::apply(Json::object());
  }
};

TEST_F(UploadWithoutStorage, TheServerNotReadyIsToldOnTheResultAndTheStrip) {
  open_window();
  sign_in();
  const Attempt a = attempt_with_files(2);
  window_->set_pending_upload(a.session, a.uuid);
  window_->start_evidence_upload();
  ASSERT_TRUE(
      wait_for([&] { return !window_->upload_running() && !window_->upload_message_ok(); }, 120));
  EXPECT_EQ(window_->upload_message(),
            "Upload incomplete: the exam server is not ready to receive files yet. Please tell "
            "your invigilator, then click Retry upload.");
  EXPECT_EQ(window_->upload_error(), "the exam server is not ready to receive files yet");
  EXPECT_EQ(window_->exam_list_screen()->upload_state, "failed");
  EXPECT_EQ(window_->exam_list_screen()->upload_message()->text(),
            "2 exam data file(s) could not be uploaded yet (the exam server is not ready to "
            "receive files yet). Your answers are safe. Check the internet, then click Retry "
            "upload.");
  save_screenshot(*window_, "40_exam_list_upload_failed");
}

}  // namespace
}  // namespace ovira::ui::testing

namespace ovira::ui::testing {
namespace {

// Exam-time supervision on the real orchestrator, the camera reading a video
// of faces: the server's rule changes reach the running policy, the focus a
// print shortcut takes is not held against the student, a lost network
// stops the clock behind the blocker, and the third disallowed key locks the
// exam once, its events reaching the server before the sign-in is forgotten.
TEST_F(SupervisedFlow, RuleChangesCaptureGraceNetworkBlockerAndTheLockout) {
  const fs::path video = dir_ / "camera.avi";
  ovira::testing::write_photo_video(video, 600, 10.0, {640, 480}, 8);
  env_.set("CAMERA_SOURCE", video.string());
  env_.set("CONNECTIVITY_POLL_SECONDS", "1");
  env_.set("CONNECTIVITY_OFFLINE_BLOCK_SECONDS", "1");
  config::reset_settings_cache();
  open_window();
  sign_in();
  enter_mock_exam();
  auto* session = dynamic_cast<OrchestratorSession*>(window_->proctor());
  ASSERT_NE(session, nullptr);
  auto recorded = [session](const std::string& type) {
    int n = 0;
    for (const auto& e : session->orchestrator().recent_events()) n += e.event_type == type;
    return n;
  };
  const std::string exam_id = std::to_string(window_->runtime()->exam.id);
  auto* exam = window_->exam_screen();
  // Acts on the exam's own modal box once it is open (its loop runs inside
  // the call that opened it).
  auto when_box_opens = [](std::function<void(QMessageBox*)> act) {
    auto* poll = new QTimer;
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [poll, tries, act] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr && ++*tries < 200) return;
      poll->stop();
      poll->deleteLater();
      if (box != nullptr) act(box);
    });
    poll->start(50);
  };

  // The Submit box, answered No again and again under the high-security
  // rules: the box takes the focus from the exam window, which is not
  // leaving the exam.
  for (int i = 0; i < 3; ++i) {
    when_box_opens([](QMessageBox* box) { box->button(QMessageBox::No)->click(); });
    exam->request_submit();
    // A window manager gives the focus back to the window the box came
    // from; the offscreen platform leaves it nowhere until asked.
    window_->activateWindow();
    wait_for([] { return false; }, 0.6);
  }
  EXPECT_FALSE(exam->submitted_flag());
  EXPECT_EQ(recorded("SCREEN_FOCUS_LOST") + recorded("APPLICATION_FOCUS_LOST"), 0);
  EXPECT_FALSE(window_->lockout_running());

  // The practice rules from the server, while the exam runs: no lockouts.
  EXPECT_TRUE(session->forces_lockout("PRINT_ATTEMPT"));
  admin({"set-policy", "--exam", exam_id, "--preset", "PRACTICE"});
  ASSERT_TRUE(wait_for(
      [&] {
        window_->sync();
        return !session->forces_lockout("PRINT_ATTEMPT");
      },
      30));
  EXPECT_FALSE(session->forces_lockout("DISALLOWED_KEYBOARD_INPUT"));
  EXPECT_EQ(exam->keyboard_chip()->text(), screens::keyboard_rule_text(false, 3));

  // A print shortcut: warned, and the focus its tool takes is forgiven.
  window_->handle_restricted_capture(true);
  ASSERT_TRUE(wait_for([&] { return recorded("PRINT_ATTEMPT") == 1; }, 10));
  window_->app_state_changed(Qt::ApplicationInactive);
  window_->app_state_changed(Qt::ApplicationActive);
  QCoreApplication::processEvents();
  EXPECT_EQ(recorded("SCREEN_FOCUS_LOST"), 0);
  EXPECT_FALSE(window_->lockout_running());
  // Past the grace, leaving the window counts.
  window_->set_monotonic_clock([] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           5.0;
  });
  window_->app_state_changed(Qt::ApplicationInactive);
  ASSERT_TRUE(wait_for([&] { return recorded("SCREEN_FOCUS_LOST") == 1; }, 10));
  window_->app_state_changed(Qt::ApplicationActive);
  // Practice warns without a logout, and says so.
  ASSERT_TRUE(wait_for([&] { return exam->policy_popup()->text().contains("You left the exam window"); }, 10));
  EXPECT_FALSE(exam->policy_popup()->text().contains("logged out")) << exam->policy_popup()->text().toStdString();

  // The keyboard guard goes on inside the exam's own box: a letter typed
  // there is a disallowed key, Escape only closes the box.
  const int keys_before = recorded("DISALLOWED_KEYBOARD_INPUT");
  when_box_opens([](QMessageBox* box) {
    QTest::keyClick(box, Qt::Key_Q);
    QTest::keyClick(box, Qt::Key_Escape);
  });
  exam->request_submit();
  window_->activateWindow();
  ASSERT_TRUE(wait_for([&] { return recorded("DISALLOWED_KEYBOARD_INPUT") == keys_before + 1; }, 10));
  EXPECT_FALSE(exam->submitted_flag());

  // The exam asked for full screen: the student leaving it is recorded once,
  // coming back records nothing.
  ASSERT_TRUE(window_->runtime()->exam.fullscreen_required);
  ASSERT_TRUE(wait_for([&] { return window_->isFullScreen(); }, 5));
  EXPECT_EQ(recorded("FULLSCREEN_EXIT"), 0);
  window_->showNormal();
  ASSERT_TRUE(wait_for([&] { return recorded("FULLSCREEN_EXIT") == 1; }, 10));
  window_->showFullScreen();
  wait_for([] { return false; }, 1.5);
  EXPECT_TRUE(window_->isFullScreen());
  EXPECT_EQ(recorded("FULLSCREEN_EXIT"), 1);
  window_->set_monotonic_clock(nullptr);

  // The network goes: the blocker covers the exam and the clock stands.
  {
    server_->send_signal(SIGSTOP);
    ServerResumer resume{*server_};
    ASSERT_TRUE(wait_for([&] { return window_->network_blocker()->isVisible(); }, 30));
    ASSERT_TRUE(window_->runtime()->timer.paused());
    // The label refreshes once a second: let it catch up with the paused clock.
    wait_for([] { return false; }, 1.2);
    const QString shown = exam->timer_label()->text();
    const std::int64_t left = window_->runtime()->timer.remaining_ms();
    wait_for([] { return false; }, 2.5);
    EXPECT_EQ(exam->timer_label()->text(), shown);
    EXPECT_EQ(window_->runtime()->timer.remaining_ms(), left);
    save_screenshot(*window_, "41_exam_network_blocked");
    server_->send_signal(SIGCONT);
    ASSERT_TRUE(wait_for([&] { return !window_->network_blocker()->isVisible(); }, 30));
    EXPECT_FALSE(window_->runtime()->timer.paused());
    // The time the network was gone is not taken from the student.
    ASSERT_TRUE(wait_for([&] { return window_->runtime()->timer.remaining_ms() < left; }, 5));
    EXPECT_GT(window_->runtime()->timer.remaining_ms(), left - 3000);
  }

  // The high-security rules again: the third disallowed key locks the exam.
  admin({"set-policy", "--exam", exam_id, "--preset", "HIGH_SECURITY"});
  ASSERT_TRUE(wait_for(
      [&] {
        window_->sync();
        return session->forces_lockout("DISALLOWED_KEYBOARD_INPUT");
      },
      30));
  EXPECT_EQ(exam->keyboard_chip()->text(), screens::keyboard_rule_text(true, 3));
  for (int i = 1; i <= 2; ++i) {
    window_->handle_disallowed_keyboard();
    ASSERT_TRUE(
        wait_for([&] { return recorded("DISALLOWED_KEYBOARD_INPUT") == keys_before + 1 + i; }, 10));
    EXPECT_FALSE(window_->lockout_running());
  }
  window_->handle_disallowed_keyboard();
  ASSERT_TRUE(wait_for([&] { return lockout_dialog() != nullptr; }, 10));
  // A late policy call and a further key change nothing: one dialog.
  window_->on_policy("LOCKOUT", "again", "DISALLOWED_KEYBOARD_INPUT");
  window_->handle_disallowed_keyboard();
  wait_for([] { return false; }, 2.0);
  EXPECT_EQ(visible_lockout_dialogs(), 1);
  EXPECT_EQ(window_->final_pushes_started(), 1);
  save_screenshot(*window_, "42_exam_lockout");
  // The last push sends the keys with the sign-in the dialog is about to end.
  EXPECT_TRUE(window_->signed_in());
  ASSERT_TRUE(wait_for(
      [&] {
        return server_rows(
                   "SELECT uuid FROM proctoring_events WHERE event_type = "
                   "'DISALLOWED_KEYBOARD_INPUT'")
                   .size() == static_cast<std::size_t>(keys_before) + 4;  // one typed in the box
      },
      30));
  lockout_dialog()->accept();
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::SIGN_IN; }));
  EXPECT_FALSE(window_->signed_in());
  EXPECT_EQ(window_->proctor(), nullptr);
  // The attempt waits for the student's return.
  const auto attempts = server_rows("SELECT status FROM exam_attempts");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["status"], "in_progress");
}

// Someone other than the account's verified person sits in front of the
// camera: the periodic face checks of the exam warn (the first mismatch is
// forgiven, the third counted one is escalated), the checks reach the server
// for review, and the exam is never locked for it.
TEST_F(SupervisedFlow, AFaceMismatchDuringTheExamWarnsAndNeverLocks) {
  if (!fs::exists(fs::path(OVIRA_MODELS_DIR) / identity::DLIB_RECOGNISER_FILE))
    GTEST_SKIP() << "dlib face models not in models/ (run scripts/fetch-models.sh)";
  identity::set_identity_model_dirs(std::vector<fs::path>{OVIRA_MODELS_DIR});
  identity::FaceModel::reset_for_tests();
  struct ModelsBack {
    ~ModelsBack() {
      identity::set_identity_model_dirs(std::nullopt);
      identity::FaceModel::reset_for_tests();
    }
  } models_back;

  // The account's verified face: the astronaut's portrait, as the server
  // keeps it from a sign-in check. The camera shows another person.
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", cv::imread(ovira::testing::debian_photos()[0]), jpeg);
  const QByteArray photo =
      QByteArray(reinterpret_cast<const char*>(jpeg.data()), static_cast<qsizetype>(jpeg.size()))
          .toBase64();
  const auto candidate = server_rows(
      "SELECT c.id FROM candidates c JOIN users u ON u.id = c.user_id WHERE u.username = '" +
      std::string(DEMO_USER) + "'");
  ASSERT_EQ(candidate.size(), 1u);
  {
    std::ofstream sql(dir_ / "reference.sql");
    sql << "INSERT INTO identity_references (candidate_id, model, vector, photo) VALUES ("
        << candidate[0]["id"].get<long long>() << ", NULL, NULL, '" << photo.toStdString()
        << "');\n";
  }
  ASSERT_EQ(
      std::system(("sqlite3 '" + db_ + "' < '" + (dir_ / "reference.sql").string() + "'").c_str()),
      0);
  admin({"set-setting", "--key", "identity_required", "--json", "true"});

  // Grace Hopper's portrait at its own proportions in a 640 x 480 picture.
  const cv::Mat hopper = cv::imread(ovira::testing::debian_photos()[1]);
  ASSERT_FALSE(hopper.empty());
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(110, 110, 110));
  const int width = hopper.cols * 480 / hopper.rows;
  cv::resize(hopper, frame(cv::Rect((640 - width) / 2, 0, width, 480)), cv::Size(width, 480), 0, 0,
             cv::INTER_AREA);
  const fs::path video = dir_ / "camera.avi";
  ovira::testing::write_stretch_video(video, {{frame, 30.0}}, 10.0);
  env_.set("CAMERA_SOURCE", video.string());
  env_.set("FACE_VERIFICATION_INTERVAL_SECONDS", "1");
  env_.set("FACE_WARNING_COOLDOWN_SECONDS", "0");
  config::reset_settings_cache();
  open_window();
  sign_in();
  enter_mock_exam();
  ASSERT_NE(window_->identity_service(), nullptr) << "the account asks for checks";

  auto* popup = window_->exam_screen()->identity_popup();
  const QString mismatch =
      "Your face does not match the face verified for your account. Please sit facing the "
      "camera with your face clearly visible. The examination will continue.";
  ASSERT_TRUE(wait_for([&] { return popup->isVisible() && popup->text().contains(mismatch); }, 90))
      << popup->text().toStdString();
  save_screenshot(*window_, "43_exam_face_mismatch");
  ASSERT_TRUE(wait_for(
      [&] {
        return popup->text().startsWith("\u26a0 Face verification \u2014 please check camera");
      },
      90))
      << popup->text().toStdString();
  EXPECT_EQ(window_->current_page(), Page::EXAM);
  EXPECT_FALSE(window_->lockout_running());
  EXPECT_EQ(lockout_dialog(), nullptr);
  EXPECT_TRUE(window_->signed_in());
  // The checks are recorded for a person to review.
  ASSERT_TRUE(wait_for(
      [&] {
        window_->sync();
        return !server_rows(
                    "SELECT uuid FROM proctoring_events WHERE event_type = "
                    "'FACE_MISMATCH'")
                    .empty();
      },
      60));
}

// The phone camera the exam requires goes away mid-exam: a warning at once,
// and once the exam's grace has passed the exam pauses (overlay, clock held,
// as the exam asks); the phone's return lifts both.
TEST_F(SupervisedFlow, ALostPhoneCameraPausesTheExamAndItsReturnResumesIt) {
  const auto mock = server_rows("SELECT id FROM exams WHERE name LIKE '%Mock%'");
  ASSERT_EQ(mock.size(), 1u);
  const Json set =
      admin({"set-devices", "--exam", std::to_string(mock[0]["id"].get<int64_t>()),
             "--secondary-camera", "true", "--secondary-disconnect-policy", "PAUSE",
             "--secondary-grace-seconds", "3", "--pause-timer-on-policy-pause", "true"});
  ASSERT_EQ(set.value("secondary_camera_grace_seconds", 0), 3);
  auto phone = std::make_shared<proctoring::live::testing::ScriptedPhone>();
  open_window();
  window_->set_proctor_factory(
      [webcam = video_camera(dir_.path()), phone](database::LocalStore& store, bool simulation) {
        auto parts = session_factories(simulation);
        parts.camera = webcam;
        parts.phone = [phone] { return phone; };
        return std::make_unique<OrchestratorSession>(store, simulation, std::move(parts));
      });
  sign_in();

  // The phone streams a picture every 200 ms while it is connected.
  const cv::Mat desk = ovira::testing::photo_frame(2, {640, 480});
  bool streaming = false;
  QTimer stream;
  QObject::connect(&stream, &QTimer::timeout, [&] {
    if (streaming) phone->frame(desk);
  });
  stream.start(200);
  auto connect_phone = [&] {
    phone->status(proctoring::live::STATUS_CONNECTED);
    streaming = true;
  };

  consent_to("Mock");
  auto* page = window_->camera_setup_screen();
  connect_phone();
  ASSERT_TRUE(wait_for(
      [&] { return page->status_line()->text().contains("Primary camera: Connected"); }, 30));
  ASSERT_TRUE(wait_for([&] { return page->start_button()->isEnabled(); }, 30));
  page->start_button()->click();
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::EXAM; }, 60));
  auto* exam = window_->exam_screen();
  exam::RuntimeSession* runtime = window_->runtime();
  ASSERT_NE(runtime, nullptr);
  ASSERT_FALSE(runtime->timer.paused());

  streaming = false;
  phone->status(proctoring::live::STATUS_DISCONNECTED);
  ASSERT_TRUE(wait_for([&] { return exam->policy_popup()->isVisible(); }, 5));
  EXPECT_FALSE(exam->paused_overlay) << "a warning first, within the grace";
  ASSERT_TRUE(wait_for([&] { return exam->paused_overlay; }, 10));
  EXPECT_TRUE(exam->policy_popup()->text().contains("EXAM PAUSED"))
      << exam->policy_popup()->text().toStdString();
  ASSERT_TRUE(runtime->timer.paused());
  const std::int64_t left = runtime->timer.remaining_ms();
  wait_for([] { return false; }, 1.5);
  EXPECT_EQ(runtime->timer.remaining_ms(), left);
  save_screenshot(*window_, "44_exam_phone_lost_paused");
  // The loss is recorded once, for the reviewer, and never as cheating.
  std::vector<Json> lost;
  for (const auto& row : window_->store()->list_outbox(std::string("proctoring_event"))) {
    if (row["payload"].value("event_type", "") == "SECONDARY_CAMERA_DISCONNECTED")
      lost.push_back(row["payload"]);
  }
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["cheating"], false);

  connect_phone();
  ASSERT_TRUE(wait_for([&] { return !exam->paused_overlay; }, 5));
  EXPECT_FALSE(runtime->timer.paused());
  ASSERT_TRUE(wait_for([&] { return runtime->timer.remaining_ms() < left; }, 5));
  EXPECT_GT(runtime->timer.remaining_ms(), left - 3000) << "the pause was not charged";
  stream.stop();
  save_screenshot(*window_, "45_exam_phone_back");
}

// A real phone (headless Chromium with its fake camera). On the camera page a
// pairing that expires unused is replaced by a new one, shown there. The
// phone pairs and drops mid-exam: after the grace the exam pauses and shows a
// new pairing (the old link no longer works); a second browser opens the new
// link and the exam resumes with its answers and clock intact.
TEST_F(SupervisedFlow, ADroppedPhoneIsPairedAgainFromThePauseAndTheExamGoesOn) {
  const std::string chromium = "/usr/lib/chromium/chromium";
  ASSERT_TRUE(fs::exists(chromium)) << "chromium is missing: run scripts/install-deps.sh";
  const auto mock = server_rows("SELECT id FROM exams WHERE name LIKE '%Mock%'");
  ASSERT_EQ(mock.size(), 1u);
  admin({"set-devices", "--exam", std::to_string(mock[0]["id"].get<int64_t>()),
         "--secondary-camera", "true", "--secondary-disconnect-policy", "PAUSE",
         "--secondary-grace-seconds", "3", "--pause-timer-on-policy-pause", "true"});
  env_.set("MOBILE_BIND_HOST", "127.0.0.1");
  env_.set("ENABLE_MDNS", "false");
  env_.set("MOBILE_ALLOW_LOCAL_PHONE", "1");  // the browser runs on this computer
  env_.set("PAIRING_TOKEN_TTL_SECONDS", "20");
  config::reset_settings_cache();
  open_window();
  window_->set_proctor_factory(
      [webcam = video_camera(dir_.path())](database::LocalStore& store, bool simulation) {
        auto parts = session_factories(simulation);
        parts.camera = webcam;
        return std::make_unique<OrchestratorSession>(store, simulation, std::move(parts));
      });
  sign_in();
  consent_to("Mock");
  auto* session = dynamic_cast<OrchestratorSession*>(window_->proctor());
  ASSERT_NE(session, nullptr);
  auto* gateway = session->orchestrator().phone()->gateway();
  ASSERT_NE(gateway, nullptr);
  const std::string key_pin = gateway->certificate_key_pin();
  auto phone_at = [&](const std::string& url, const std::string& name) {
    const std::string profile = "--user-data-dir=" + (dir_.path() / name).string();
    fs::create_directories(dir_.path() / name);
    return std::make_unique<ovira::testing::ChildProcess>(
        chromium,
        std::vector<std::string>{
            "--headless=new", "--no-sandbox", "--disable-gpu",
            "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
            "--ignore-certificate-errors-spki-list=" + key_pin,
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-first-run", "--log-level=3", profile, url},
        std::map<std::string, std::string>{}, dir_.path() / (name + ".out"),
        dir_.path() / (name + ".err"));
  };

  auto* page = window_->camera_setup_screen();
  const auto expired = session->pairing();
  ASSERT_TRUE(expired.has_value());
  const auto elapsed = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for(
      [&] {
        const auto now = session->pairing();
        return now && now->urls.value(0) != expired->urls.value(0);
      },
      40));
  const double renewed_after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - elapsed).count();
  const auto first = session->pairing();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(wait_for([&] { return page->link_line()->text().contains(first->urls.value(0)); }, 5))
      << "the camera page shows the new link";
  EXPECT_EQ(page->code_field()->text(), first->code);
  std::cout << "pairing renewed " << renewed_after << " s after the page opened (lifetime 20 s)\n";
  const std::string first_url = first->urls.value(0).toStdString();
  auto phone = phone_at(first_url, "phone1");
  ASSERT_TRUE(wait_for([&] { return session->secondary_status() == "CONNECTED"; }, 90));
  ASSERT_TRUE(wait_for([&] { return page->start_button()->isEnabled(); }, 60));
  page->start_button()->click();
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::EXAM; }, 60));
  auto* exam = window_->exam_screen();
  exam::RuntimeSession* runtime = window_->runtime();
  ASSERT_NE(runtime, nullptr);
  // The paper's order may be shuffled: answer the first question with options.
  for (int i = 0; i < static_cast<int>(runtime->engine.total()) && exam->option_cards().empty(); ++i)
    exam->jump_to(i);
  ASSERT_FALSE(exam->option_cards().empty());
  exam->option_cards().front()->activate_from_click();
  ASSERT_TRUE(wait_for([&] { return runtime->engine.summary().answered == 1; }, 10));

  // The phone's screen locks: the page is gone at once.
  phone->send_signal(SIGKILL);
  ASSERT_TRUE(phone->wait(20));
  ASSERT_TRUE(wait_for([&] { return exam->paused_overlay; }, 30));
  ASSERT_TRUE(wait_for([&] { return exam->phone_pairing_panel()->isVisible(); }, 10));
  ASSERT_TRUE(runtime->timer.paused());
  const std::int64_t left = runtime->timer.remaining_ms();
  const auto second = session->pairing();
  ASSERT_TRUE(second.has_value());
  const std::string second_url = second->urls.value(0).toStdString();
  EXPECT_NE(second_url, first_url) << "a new pairing, not the spent one";
  EXPECT_TRUE(exam->phone_pairing_text()->text().contains(second->urls.value(0)));
  EXPECT_TRUE(exam->phone_pairing_text()->text().contains(second->code));
  save_screenshot(*window_, "46_exam_phone_dropped_new_pairing");

  // The new link brings the phone back.
  const auto dropped_at = std::chrono::steady_clock::now();
  phone = phone_at(second_url, "phone2");
  ASSERT_TRUE(wait_for([&] { return !exam->paused_overlay; }, 90));
  std::cout << "exam resumed "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped_at).count()
            << " s after the second browser started\n";
  EXPECT_FALSE(exam->phone_pairing_panel()->isVisible());
  EXPECT_FALSE(runtime->timer.paused());
  EXPECT_EQ(runtime->engine.summary().answered, 1);
  EXPECT_LE(runtime->timer.remaining_ms(), left);
  EXPECT_GT(runtime->timer.remaining_ms(), left - 5000) << "the pause was not charged";
  save_screenshot(*window_, "47_exam_phone_paired_again");
  // The spent link lets nobody in: the phone stays the one connected.
  const std::uint64_t frames = gateway->frames_received();
  auto stale = phone_at(first_url, "stale");
  wait_for([] { return false; }, 6.0);
  EXPECT_EQ(session->secondary_status(), "CONNECTED");
  EXPECT_FALSE(exam->paused_overlay);
  EXPECT_GT(gateway->frames_received(), frames);
}

// --simulate: the same supervised exam with no devices at all; the window's
// black frames go through the scripted detector and become events.
TEST_F(SupervisedFlow, SimulationRunsTheSupervisedExamWithoutDevices) {
  env_.set("SIMULATION_MODE", "true");
  config::reset_settings_cache();
  open_window();
  sign_in();
  enter_mock_exam();
  auto* session = dynamic_cast<OrchestratorSession*>(window_->proctor());
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->primary_camera(), nullptr);
  EXPECT_TRUE(session->primary_connected());
  EXPECT_EQ(session->secondary_status(), "OPTIONAL");
  EXPECT_EQ(session->orchestrator().audio(), nullptr);
  EXPECT_EQ(session->orchestrator().phone(), nullptr);
  ASSERT_TRUE(session->orchestrator().pipeline().simulation() != nullptr);
  session->orchestrator().pipeline().simulation()->set_scenario("book_detected");
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& e : session->orchestrator().recent_events()) {
          if (e.event_type == "BOOK_DETECTED") return true;
        }
        return false;
      },
      30));
}

}  // namespace
}  // namespace ovira::ui::testing
