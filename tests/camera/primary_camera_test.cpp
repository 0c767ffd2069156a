// PrimaryCamera on real captures: a live GStreamer source, video files made
// from Debian photos and their real end-of-stream failures, the machine's
// real "no camera" state, and Qt frames delivered from another thread.
#include "app/camera/primary_camera.h"

#include <gtest/gtest.h>

#include <QCameraDevice>
#include <QPointer>
#include <QVideoSink>
#include <future>

#include "app/config/capture_source.h"
#include "app/platform_support/os_hints.h"
#include "camera_test_support.h"
#include "support/photo_video.h"
#include "support/test_support.h"

namespace ovira::camera {
namespace {

namespace fs = std::filesystem;
using fixtures::fast_timings;
using fixtures::pump_until;
using fixtures::Reports;

// Opens through `inner` and counts the attempts.
struct CountingOpener {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  CaptureOpener wrap(CaptureOpener inner) {
    return [calls = calls, inner](int index, int backend) {
      ++*calls;
      return inner(index, backend);
    };
  }
};

CameraSeams opencv_only(CaptureOpener opener) {
  CameraSeams s;
  s.open_capture = std::move(opener);
  s.use_qt = false;
  s.single_source = true;
  s.timings = fast_timings();
  return s;
}

TEST(PrimaryCamera, LiveSourceDeliversFramesAndStopKeepsTheLastPicture) {
  CameraSeams seams = CameraSeams::for_source(fixtures::live_pipeline());
  Reports reports;  // outlives the camera and its threads
  PrimaryCamera cam(0, 640, 480, seams);
  reports.attach(cam);
  EXPECT_EQ(cam.state(), CAMERA_INITIALIZING);
  EXPECT_FALSE(cam.last_frame_mono());
  cam.start();
  ASSERT_TRUE(pump_until([&] { return cam.frames_received() >= 3; }));
  EXPECT_TRUE(cam.connected());
  EXPECT_EQ(cam.state(), CAMERA_READY);
  EXPECT_EQ(cam.last_error(), "");
  const auto first = cam.latest();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->image.size(), cv::Size(640, 480));
  EXPECT_EQ(first->image.type(), CV_8UC3);
  ASSERT_TRUE(pump_until([&] { return cam.latest() != first; }));
  EXPECT_GT(cam.latest()->mono, first->mono) << "a new frame carries a later time";

  cam.stop();
  EXPECT_FALSE(cam.running());
  EXPECT_FALSE(cam.connected());
  EXPECT_EQ(cam.state(), CAMERA_DISCONNECTED);
  EXPECT_EQ(reports.status_list(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(cam.last_frame().empty()) << "the last good picture is kept";
  EXPECT_EQ(cam.student_status_message(), student_message(CAMERA_DISCONNECTED));
}

class FailedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = tmp_ / "first.avi";
    second_ = tmp_ / "second.avi";
    testing::write_photo_video(first_, 4, 5.0, {320, 240});
    testing::write_photo_video(second_, 40, 5.0, {320, 240});
  }
  testing::TempDir tmp_;
  fs::path first_, second_;
};

TEST_F(FailedReads, SixteenInARowReleaseTheHandleAndReportOneDisconnect) {
  auto failed = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> failed_at_disconnect{-1};
  CountingOpener opener;
  const std::string file = first_.string();
  PrimaryCamera cam(0, 320, 240, opencv_only(opener.wrap([&, file](int, int) -> CapturePtr {
                      // Every reopen starts the file again from its first frame.
                      failed->store(0);
                      return std::make_unique<fixtures::FileCapture>(file, failed);
                    })));
  cam.set_callbacks(nullptr, [&](bool connected) {
    if (!connected && failed_at_disconnect < 0) failed_at_disconnect = failed->load();
  });
  cam.start();
  ASSERT_TRUE(pump_until([&] { return opener.calls->load() >= 2; }));
  EXPECT_EQ(failed_at_disconnect.load(), 16);
  // Reopened on the next pass: the file's frames come again.
  ASSERT_TRUE(pump_until([&] { return cam.frames_received() >= 8; }));
  cam.stop();
}

TEST_F(FailedReads, FifteenInARowDoNot) {
  auto failed = std::make_shared<std::atomic<int>>(0);
  CountingOpener opener;
  const std::string a = first_.string(), b = second_.string();
  CameraSeams seams = opencv_only(opener.wrap([&, a, b](int, int) -> CapturePtr {
    return std::make_unique<fixtures::FileCapture>(a, failed, 15, b);
  }));
  seams.timings.frame_pause_s = 0.02;  // the second file lasts a while
  Reports reports;                     // outlives the camera and its threads
  PrimaryCamera cam(0, 320, 240, seams);
  reports.attach(cam);
  cam.start();
  // All of the first file, then the second after 15 failed reads.
  ASSERT_TRUE(pump_until([&] { return cam.frames_received() >= 8; }));
  EXPECT_EQ(reports.status_list(), (std::vector<bool>{true}));
  EXPECT_EQ(opener.calls->load(), 1);
  EXPECT_GE(failed->load(), 15);
  cam.stop();
}

TEST(PrimaryCamera, WithNoCameraAtAllItReportsDisconnectedAndKeepsTrying) {
  CountingOpener opener;
  CameraSeams seams;  // the real devices: none on this machine
  seams.open_capture = opener.wrap(open_device);
  seams.timings = fast_timings();
  Reports reports;  // outlives the camera and its threads
  PrimaryCamera cam(0, 640, 480, seams);
  reports.attach(cam);
  cam.start();
  EXPECT_FALSE(cam.qt_active()) << "Qt lists no camera here";
  // Indexes 0, 1, 2 once per pass; at least two passes.
  ASSERT_TRUE(pump_until([&] { return opener.calls->load() >= 6; }));
  EXPECT_FALSE(cam.connected());
  EXPECT_EQ(cam.state(), CAMERA_DISCONNECTED);
  EXPECT_EQ(cam.last_error(),
            "Could not open the laptop camera. " + platform_support::camera_fix_hint());
  EXPECT_TRUE(cam.last_frame().empty());
  EXPECT_TRUE(reports.status_list().empty()) << "never connected, so no change to report";
  cam.stop();
}

TEST(PrimaryCamera, StopReturnsWhileADeviceIsStillOpening) {
  testing::TempDir tmp;
  const fs::path file = tmp / "clip.avi";
  testing::write_photo_video(file, 20, 5.0, {320, 240});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  auto seams = opencv_only([&, released, path = file.string()](int, int) -> CapturePtr {
    entered = true;
    released.wait();  // a device that takes its time to open
    return source_opener(path)(0, 0);
  });
  auto cam = std::make_unique<PrimaryCamera>(0, 320, 240, seams);
  Reports reports;
  reports.attach(*cam);
  cam->start();
  ASSERT_TRUE(testing::wait_until([&] { return entered.load(); }, 10.0));
  auto stopping = std::async(std::launch::async, [&] { cam->stop(); });
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "stop waited for the device";
  EXPECT_EQ(cam->state(), CAMERA_DISCONNECTED);
  release.set_value();
  // The late open is closed by its own thread and reports nothing.
  cam.reset();
  EXPECT_TRUE(reports.status_list().empty());
}

TEST(PrimaryCamera, RestartStreamReopensWithoutReportingADisconnect) {
  CountingOpener opener;
  auto seams = opencv_only(opener.wrap(source_opener(fixtures::live_pipeline())));
  Reports reports;  // outlives the camera and its threads
  PrimaryCamera cam(0, 640, 480, seams);
  reports.attach(cam);
  cam.restart_stream();  // not running: nothing happens
  EXPECT_EQ(opener.calls->load(), 0);
  EXPECT_FALSE(cam.running());

  cam.start();
  ASSERT_TRUE(pump_until([&] { return cam.connected(); }));
  cam.restart_stream();
  ASSERT_TRUE(pump_until([&] { return opener.calls->load() == 2; }));
  const long long before = cam.frames_received();
  ASSERT_TRUE(pump_until([&] { return cam.frames_received() > before + 2; }));
  EXPECT_EQ(reports.status_list(), (std::vector<bool>{true}));

  // Retry is stop then start: the student sees the camera come back.
  cam.retry();
  ASSERT_TRUE(pump_until([&] { return cam.connected(); }));
  EXPECT_EQ(reports.status_list(), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(reports.saw_state(CAMERA_RECOVERING));
  cam.stop();
}

// The Qt path with a camera that delivers nothing by itself; the test plays
// the camera by handing frames to the sink from another thread.
CameraSeams qt_seams(CaptureOpener fallback) {
  CameraSeams s;
  s.video_inputs = [] { return QList<QCameraDevice>{QCameraDevice()}; };
  s.qt_camera = [](const QCameraDevice&) -> QCamera* { return nullptr; };
  s.open_capture = std::move(fallback);
  s.single_source = true;
  s.timings = fast_timings();
  return s;
}

TEST(PrimaryCamera, QtFramesFromAnotherThreadOnlyTheNewestIsConverted) {
  CountingOpener opener;
  Reports reports;  // outlives the camera and its threads
  PrimaryCamera cam(0, 640, 480, qt_seams(opener.wrap([](int, int) { return CapturePtr(); })));
  reports.attach(cam);
  cam.start();
  ASSERT_TRUE(cam.qt_active());
  QVideoSink* sink = cam.qt_video_sink();
  ASSERT_NE(sink, nullptr);
  // Three 1080p frames arrive while the window thread is busy (it runs no
  // drain until the delivering thread is done).
  std::thread camera_thread([sink] {
    for (const int y : {50, 100, 150}) {
      sink->setVideoFrame(
          fixtures::uniform_frame(QVideoFrameFormat::Format_NV12, 1920, 1080, y, 128, 128));
    }
  });
  camera_thread.join();
  ASSERT_TRUE(pump_until([&] { return cam.frames_received() >= 1; }));
  fixtures::pump_for(0.2);
  EXPECT_EQ(cam.frames_received(), 1);
  const cv::Mat frame = cam.last_frame();
  EXPECT_EQ(frame.size(), cv::Size(1280, 720));
  EXPECT_NEAR(cv::mean(frame)[0], fixtures::yuv_to_bgr(150, 128, 128)[0], 2.0);
  EXPECT_TRUE(cam.connected());
  EXPECT_EQ(cam.state(), CAMERA_READY);
  EXPECT_EQ(reports.status_list(), (std::vector<bool>{true}));
  EXPECT_EQ(opener.calls->load(), 0) << "frames came, so OpenCV was never needed";
  cam.stop();
}

TEST(PrimaryCamera, QtCameraWithoutFramesHandsOverToOpenCV) {
  CountingOpener opener;
  auto seams = qt_seams(opener.wrap(source_opener(fixtures::live_pipeline())));
  seams.timings.qt_first_frame_s = 0.2;
  Reports reports;  // outlives the camera and its threads
  PrimaryCamera cam(0, 640, 480, seams);
  reports.attach(cam);
  cam.start();
  EXPECT_TRUE(cam.qt_active());
  EXPECT_EQ(opener.calls->load(), 0);
  ASSERT_TRUE(pump_until([&] { return cam.connected(); }));
  EXPECT_TRUE(reports.saw_state(CAMERA_RECOVERING));
  EXPECT_EQ(opener.calls->load(), 1);
  EXPECT_EQ(cam.last_frame().size(), cv::Size(640, 480));
  EXPECT_TRUE(cam.qt_active()) << "the Qt objects stay; whichever path delivers fills the frame";
  cam.stop();
}

TEST(PrimaryCamera, StopFromAWorkerThreadLeavesTheQtObjectsToTheWindowThread) {
  auto cam =
      std::make_unique<PrimaryCamera>(0, 640, 480, qt_seams([](int, int) { return CapturePtr(); }));
  cam->start();
  ASSERT_TRUE(cam->qt_active());
  QPointer<QVideoSink> sink = cam->qt_video_sink();
  std::thread worker([&] { cam->stop(); });
  worker.join();
  EXPECT_FALSE(cam->qt_active());
  EXPECT_FALSE(sink.isNull()) << "not destroyed on the worker";
  EXPECT_EQ(cam->state(), CAMERA_DISCONNECTED);
  ASSERT_TRUE(pump_until([&] { return sink.isNull(); })) << "destroyed later on the window thread";
  cam.reset();
}

}  // namespace
}  // namespace ovira::camera

namespace ovira::camera {
namespace {

TEST(PrimaryCamera, TestRigsNameTheCaptureSourceInASetting) {
  // Test builds only (the release preset and packages build without it).
  ASSERT_TRUE(config::test_capture_source_enabled());
  testing::EnvGuard env;
  env.set("CAMERA_SOURCE", " " + fixtures::live_pipeline() + " ");
  const CameraSeams seams = CameraSeams::for_client();
  EXPECT_FALSE(seams.use_qt);
  EXPECT_TRUE(seams.single_source);
  PrimaryCamera cam(0, 640, 480, seams);
  cam.start();
  ASSERT_TRUE(fixtures::pump_until([&] { return cam.frames_received() >= 1; }));
  EXPECT_EQ(cam.last_frame().size(), cv::Size(640, 480));
  cam.stop();

  env.unset("CAMERA_SOURCE");
  EXPECT_TRUE(CameraSeams::for_client().use_qt);
  EXPECT_FALSE(CameraSeams::for_client().single_source);
}

}  // namespace
}  // namespace ovira::camera
