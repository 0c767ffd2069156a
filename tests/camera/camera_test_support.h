#pragma once

// Real captures for camera tests: live GStreamer pipelines, video files made
// from Debian photos, a file capture whose reads fail a chosen number of
// times, and Qt frames of any layout.

#include <QCoreApplication>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/camera/primary_camera.h"

namespace ovira::camera::fixtures {

// Paced BGR frames like a webcam; the sink keeps only the newest frame.
inline std::string live_pipeline(int width = 640, int height = 480, int fps = 5) {
  return "videotestsrc is-live=true ! video/x-raw,width=" + std::to_string(width) +
         ",height=" + std::to_string(height) + ",framerate=" + std::to_string(fps) +
         "/1 ! videoconvert ! appsink max-buffers=1 drop=true";
}

// Short waits so failure and reopen rules run in milliseconds.
inline CameraTimings fast_timings() {
  CameraTimings t;
  t.qt_first_frame_s = 30.0;
  t.qt_drain_interval_ms = 40;
  t.reopen_wait_s = 0.05;
  t.frame_pause_s = 0.0;
  t.failed_read_pause_s = 0.0;
  t.open_read_gap_s = 0.01;
  return t;
}

// A video file read to its real end; every failed read is counted, and
// after `switch_after` of them in a row it continues with `next` (when
// given), as a camera that recovers by itself.
class FileCapture : public cv::VideoCapture {
 public:
  FileCapture(const std::string& file, std::shared_ptr<std::atomic<int>> failed,
              int switch_after = -1, std::string next = {})
      : failed_(std::move(failed)), switch_after_(switch_after), next_(std::move(next)) {
    open(file, cv::CAP_ANY);
  }
  bool read(cv::OutputArray image) override {
    if (cv::VideoCapture::read(image)) {
      streak_ = 0;
      return true;
    }
    ++*failed_;
    if (++streak_ == switch_after_ && !next_.empty()) {
      open(next_, cv::CAP_ANY);
      next_.clear();
    }
    return false;
  }

 private:
  std::shared_ptr<std::atomic<int>> failed_;
  int switch_after_;
  std::string next_;
  int streak_ = 0;
};

// What the camera reported, in order.
struct Reports {
  std::mutex m;
  std::vector<bool> status;
  std::vector<std::string> states;

  void attach(PrimaryCamera& cam) {
    cam.set_callbacks(nullptr, [this](bool c) {
      std::lock_guard lock(m);
      status.push_back(c);
    });
    cam.set_state_callback([this](const std::string& s, bool, const std::string&) {
      std::lock_guard lock(m);
      states.push_back(s);
    });
  }
  std::vector<bool> status_list() {
    std::lock_guard lock(m);
    return status;
  }
  std::vector<std::string> state_list() {
    std::lock_guard lock(m);
    return states;
  }
  bool saw_state(const std::string& s) {
    const auto list = state_list();
    return std::find(list.begin(), list.end(), s) != list.end();
  }
};

// Runs the window thread's events until `pred` holds or `timeout_s` passes.
inline bool pump_until(const std::function<bool()>& pred, double timeout_s = 20.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

inline void pump_for(double seconds) {
  pump_until([] { return false; }, seconds);
}

// A uniform Qt frame in `format` showing the colour (y, u, v) for YUV
// layouts or (b, g, r) for RGB layouts.
inline QVideoFrame uniform_frame(QVideoFrameFormat::PixelFormat format, int w, int h, int c0,
                                 int c1, int c2) {
  using PF = QVideoFrameFormat::PixelFormat;
  QVideoFrame f(QVideoFrameFormat(QSize(w, h), format));
  f.map(QVideoFrame::WriteOnly);
  auto fill_rows = [&](int plane, int rows, const std::vector<uint8_t>& pattern) {
    uchar* base = f.bits(plane);
    const int bpl = f.bytesPerLine(plane);
    for (int r = 0; r < rows; ++r) {
      for (int x = 0; x + static_cast<int>(pattern.size()) <= bpl; x += pattern.size()) {
        std::memcpy(base + r * bpl + x, pattern.data(), pattern.size());
      }
    }
  };
  const auto y = static_cast<uint8_t>(c0), u = static_cast<uint8_t>(c1),
             v = static_cast<uint8_t>(c2);
  switch (format) {
    case PF::Format_NV12:
      fill_rows(0, h, {y});
      fill_rows(1, h / 2, {u, v});
      break;
    case PF::Format_NV21:
      fill_rows(0, h, {y});
      fill_rows(1, h / 2, {v, u});
      break;
    case PF::Format_YUV420P:
      fill_rows(0, h, {y});
      fill_rows(1, h / 2, {u});
      fill_rows(2, h / 2, {v});
      break;
    case PF::Format_YV12:
      fill_rows(0, h, {y});
      fill_rows(1, h / 2, {v});
      fill_rows(2, h / 2, {u});
      break;
    case PF::Format_YUYV:
      fill_rows(0, h, {y, u, y, v});
      break;
    case PF::Format_UYVY:
      fill_rows(0, h, {u, y, v, y});
      break;
    case PF::Format_BGRA8888:
    case PF::Format_BGRX8888:
      fill_rows(0, h, {y, u, v, 255});
      break;
    case PF::Format_RGBA8888:
    case PF::Format_RGBX8888:
      fill_rows(0, h, {v, u, y, 255});
      break;
    case PF::Format_ARGB8888:
    case PF::Format_XRGB8888:
      fill_rows(0, h, {255, v, u, y});
      break;
    case PF::Format_ABGR8888:
    case PF::Format_XBGR8888:
      fill_rows(0, h, {255, y, u, v});
      break;
    case PF::Format_Y8:
      fill_rows(0, h, {y});
      break;
    default:
      break;
  }
  f.unmap();
  return f;
}

// The BGR colour OpenCV gives for (y, u, v).
inline cv::Vec3b yuv_to_bgr(int y, int u, int v) {
  cv::Mat i420(3, 2, CV_8UC1);
  i420.rowRange(0, 2).setTo(y);
  i420.at<uchar>(2, 0) = static_cast<uchar>(u);
  i420.at<uchar>(2, 1) = static_cast<uchar>(v);
  cv::Mat bgr;
  cv::cvtColor(i420, bgr, cv::COLOR_YUV2BGR_I420);
  return bgr.at<cv::Vec3b>(0, 0);
}

}  // namespace ovira::camera::fixtures
