// Evidence buffer and camera capture costs, as ratios against the raw
// operations they wrap, plus the ring's memory and the capture thread's
// share of one core.
//   push of a 360-px frame         vs a bare copy into a preallocated ring
//   a 15 s pre-roll clip           vs a bare cv::VideoWriter over the same frames
//   ring memory at 2 fps / 15 s    (MB, 480p and 720p cameras)
//   camera thread at 15 fps 1280x720 from a live GStreamer source (share of one core)
//   Qt frame conversion 1080p vs 720p (NV12)
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QVideoFrame>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <thread>

#include "app/camera/primary_camera.h"
#include "app/camera/qt_frame.h"
#include "app/evidence/capture/evidence_buffer.h"
#include "bench_main.h"

namespace {

namespace fs = std::filesystem;
using namespace ovira;

// The directory is made on the first call and the same path is returned afterwards. The process id
// in its name keeps two runs at the same time apart, and main deletes the whole tree at the end.
fs::path bench_dir() {
  static const fs::path dir = [] {
    const fs::path d =
        fs::temp_directory_path() / ("ovira-evidence-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

cv::Mat test_frame(cv::Size size, int seed) {
  cv::Mat m(size, CV_8UC3);
  cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(255));
  // The blur must come before the brightness shift only in the sense that both act on the finished
  // noise; the shift is seed % 50, so the 32 pre-roll frames are raised by 0 to 31, and the
  // addition saturates at 255 instead of wrapping.
  cv::GaussianBlur(m, m, {0, 0}, 3);  // a picture, not noise, so JPEG behaves
  m += cv::Scalar::all(seed % 50);
  return m;
}

const cv::Size FRAME_360{640, 360};

void BM_push_360(benchmark::State& state) {
  evidence::EvidenceBuffer buffer(2.0, 15.0, 15.0, bench_dir() / "push");
  const cv::Mat frame = test_frame(FRAME_360, 1);
  double t = 0;
  // The buffer reads t by reference, so adding 0.5 in the loop moves its clock by one 2 fps
  // interval per push, however fast the loop really runs.
  buffer.set_clock([&t] { return t; });
  for (auto _ : state) {
    t += 0.5;
    buffer.push(frame);
  }
}
BENCHMARK(BM_push_360);

void BM_bare_ring_copy(benchmark::State& state) {
  std::vector<cv::Mat> ring(32);
  // Every slot is allocated here with the frame's size and type, so copyTo below reuses the memory
  // and the loop times the copy alone. The 32 slots of 640 x 360 x 3 = 691,200 bytes make about 22
  // MB.
  for (auto& m : ring) m.create(FRAME_360, CV_8UC3);
  const cv::Mat frame = test_frame(FRAME_360, 1);
  std::size_t i = 0;
  for (auto _ : state) {
    frame.copyTo(ring[i++ % ring.size()]);
    benchmark::DoNotOptimize(ring.data());
  }
}
BENCHMARK(BM_bare_ring_copy);

// A 15 s pre-roll at 2 fps: the ring's 32 frames.
std::vector<evidence::TimedFrame> preroll() {
  std::vector<evidence::TimedFrame> frames;
  // Time stamps run from 0 to 15.5 s in steps of 0.5 s, matching the 2.0 fps given to both clip
  // writers.
  for (int i = 0; i < 32; ++i) frames.push_back({i * 0.5, test_frame(FRAME_360, i)});
  return frames;
}

void BM_clip_15s_preroll(benchmark::State& state) {
  const auto frames = preroll();
  const fs::path dir = bench_dir() / "clip";
  fs::create_directories(dir);
  for (auto _ : state) {
    const fs::path p = evidence::write_clip(frames, dir, "bench", 2.0);
    // Deleting the clip is kept out of the timing, and it stops files from piling up over the
    // iterations.
    state.PauseTiming();
    fs::remove(p);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_clip_15s_preroll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_bare_video_writer(benchmark::State& state) {
  const auto frames = preroll();
  const fs::path p = bench_dir() / "bare.avi";
  for (auto _ : state) {
    cv::VideoWriter w(p.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 2.0, FRAME_360);
    for (const auto& f : frames) w.write(f.frame);
    // Release finishes the file, so it has to happen before the timer is paused; opening, writing
    // and closing are then all counted, as they are for write_clip.
    w.release();
    state.PauseTiming();
    fs::remove(p);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_bare_video_writer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Builds a plain grey picture: luma 120 in plane 0 and neutral chroma 128 in the interleaved plane
// 1. The planes are writable only between map and unmap, and mappedBytes covers any padding at the
// row ends.
QVideoFrame nv12(int w, int h) {
  QVideoFrame f(QVideoFrameFormat(QSize(w, h), QVideoFrameFormat::Format_NV12));
  f.map(QVideoFrame::WriteOnly);
  std::memset(f.bits(0), 120, static_cast<size_t>(f.mappedBytes(0)));
  std::memset(f.bits(1), 128, static_cast<size_t>(f.mappedBytes(1)));
  f.unmap();
  return f;
}

// 1920 x 1080 has 2.25 times the pixels of 1280 x 720, so a 1080p / 720p ratio near 2.25 means the
// cost grows with the source size, and a lower one means it grows more slowly.
void BM_qt_convert_1080p(benchmark::State& state) {
  const QVideoFrame f = nv12(1920, 1080);
  for (auto _ : state) benchmark::DoNotOptimize(camera::video_frame_to_bgr(f).data);
}
BENCHMARK(BM_qt_convert_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_qt_convert_720p(benchmark::State& state) {
  const QVideoFrame f = nv12(1280, 720);
  for (auto _ : state) benchmark::DoNotOptimize(camera::video_frame_to_bgr(f).data);
}
BENCHMARK(BM_qt_convert_720p)->Unit(benchmark::kMillisecond)->UseRealTime();

// Full-size conversion through QImage, as a frame would be without scaling
// on its planes.
void BM_qt_convert_1080p_via_qimage(benchmark::State& state) {
  const QVideoFrame f = nv12(1920, 1080);
  for (auto _ : state) {
    QImage img = QVideoFrame(f).toImage().convertToFormat(QImage::Format_RGB888);
    benchmark::DoNotOptimize(img.constBits());
  }
}
BENCHMARK(BM_qt_convert_1080p_via_qimage)->Unit(benchmark::kMillisecond)->UseRealTime();

void report_ring_memory() {
  for (const cv::Size camera : {cv::Size(640, 480), cv::Size(1280, 720), cv::Size(1920, 1080)}) {
    evidence::EvidenceBuffer buffer(2.0, 15.0, 15.0, bench_dir() / "ring");
    const cv::Mat frame = test_frame(camera, 3);
    for (int i = 0; i < 100; ++i) buffer.push(frame);
    std::printf("ring memory at 2 fps / 15 s pre-roll, %dx%d camera: %zu frames, %.1f MB\n",
                camera.width, camera.height, buffer.ring_size(),
                static_cast<double>(buffer.ring_bytes()) / 1e6);
  }
}

// utime + stime of one thread, in seconds.
double thread_cpu_seconds(const std::string& task) {
  std::ifstream in(task + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The thread name stands in parentheses and may itself hold spaces or parentheses, so fields are
  // counted from the last one. An unreadable file gives an empty string and a result of 0.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // The text after the name starts at field 3, hence the first index; fields 14 and 15 are clock
  // ticks. With 100 ticks per second, 200 + 50 ticks give 2.5 s.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// An empty name sums all threads. The kernel keeps at most 15 characters of a thread name, which
// "primary-camera" with its 14 fits. Ended threads are no longer listed, so differences between
// two calls suit threads that live through both.
double named_threads_cpu(const std::string& name) {
  double total = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (name.empty() || c == name) total += thread_cpu_seconds(t.path().string());
  }
  return total;
}

void report_camera_cpu() {
  const std::string pipeline =
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=1280,height=720,framerate=15/1 "
      "! videoconvert ! appsink max-buffers=1 drop=true";
  camera::PrimaryCamera cam(0, 1280, 720, camera::CameraSeams::for_source(pipeline));
  cam.start();
  const auto wait_start = std::chrono::steady_clock::now();
  // Waiting for three frames keeps pipeline start-up out of the measurement; after 10 s without
  // them the report goes on regardless.
  while (cam.frames_received() < 3 &&
         std::chrono::steady_clock::now() - wait_start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double seconds = 10.0;
  const double cam0 = named_threads_cpu("primary-camera"), all0 = named_threads_cpu("");
  const long long frames0 = cam.frames_received();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The elapsed time is measured because a sleep may overrun. For example, 0.25 s of CPU time over
  // 10 s prints as 2.5 %.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cam1 = named_threads_cpu("primary-camera"), all1 = named_threads_cpu("");
  const long long frames = cam.frames_received() - frames0;
  // The camera is stopped only after the second reading, while its thread can still be found by
  // name.
  cam.stop();
  std::printf(
      "camera thread at 15 fps 1280x720 (GStreamer): %.1f %% of one core (%.1f frames/s taken); "
      "whole process incl. the GStreamer source and conversion: %.1f %%\n",
      100 * (cam1 - cam0) / wall, frames / wall, 100 * (all1 - all0) / wall);
}

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin when the application object is built, so this must be set first;
  // offscreen needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  // Conversions are compared on one thread each; OpenCV's worker threads
  // would hide their cost from the CPU clock.
  cv::setNumThreads(1);
  const int status =
      ovira::bench::run_benchmarks(argc, argv, [](const ovira::bench::RatioReporter& reporter) {
        reporter.print_ratio("EvidenceBuffer::push 360 px / bare ring copy", "BM_push_360",
                             "BM_bare_ring_copy");
        reporter.print_ratio("15 s pre-roll clip / bare VideoWriter", "BM_clip_15s_preroll",
                             "BM_bare_video_writer");
        reporter.print_ratio("Qt frame 1080p / 720p conversion", "BM_qt_convert_1080p",
                             "BM_qt_convert_720p");
        report_ring_memory();
        report_camera_cpu();
      });
  std::error_code ec;
  // The error code overload keeps a failed clean-up from throwing, and the benchmark status is
  // returned unchanged.
  fs::remove_all(bench_dir(), ec);
  return status;
}
