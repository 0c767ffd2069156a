// Phone picture handling as a ratio against the raw operation it wraps:
//   decode_phone_frame on one 640×480 phone JPEG (header size check, rate
//   gate, decode) vs a bare cv::imdecode of the same bytes,
// plus resident memory before and after a flood of JPEGs whose headers claim
// 30000×30000 pixels (they must be dropped without allocating).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "app/mobile/phone_frames.h"
#include "bench_main.h"

namespace {

using namespace ovira;

std::string phone_jpeg() {
  cv::Mat img = cv::imread("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg");
  if (img.empty()) img = cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 120, 150));
  cv::resize(img, img, {640, 480});
  std::vector<uchar> buf;
  cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_QUALITY, 70});
  return std::string(buf.begin(), buf.end());
}

std::string claiming(std::string jpeg, int side) {
  for (std::size_t i = 2; i + 9 < jpeg.size();) {
    const int marker = static_cast<unsigned char>(jpeg[i + 1]);
    if (marker == 0xC0) {
      jpeg[i + 5] = jpeg[i + 7] = static_cast<char>(side >> 8);
      jpeg[i + 6] = jpeg[i + 8] = static_cast<char>(side & 0xFF);
      break;
    }
    i += 2 +
         ((static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]));
  }
  return jpeg;
}

void BM_phone_frame(benchmark::State& state) {
  const std::string jpeg = phone_jpeg();
  mobile::FrameRateGate gate;
  double now = 0.0;
  cv::Mat handed;  // the hand-off: the picture is shared, never copied
  for (auto _ : state) {
    now += 1.0;  // the page's pace: every picture passes the gate
    handed = mobile::decode_phone_frame(jpeg, now, gate);
    benchmark::DoNotOptimize(handed.data);
  }
}
BENCHMARK(BM_phone_frame);

void BM_bare_imdecode(benchmark::State& state) {
  const std::string jpeg = phone_jpeg();
  for (auto _ : state) {
    const cv::Mat raw(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data()));
    cv::Mat frame = cv::imdecode(raw, cv::IMREAD_COLOR);
    benchmark::DoNotOptimize(frame.data);
  }
}
BENCHMARK(BM_bare_imdecode);

}  // namespace

int main(int argc, char** argv) {
  return ovira::bench::run_benchmarks(argc, argv, [](const ovira::bench::RatioReporter& r) {
    r.print_ratio("decode_phone_frame / bare cv::imdecode (640x480 JPEG)", "BM_phone_frame",
                  "BM_bare_imdecode");

    // Flood: 20,000 oversized claims at the rate a hostile peer could send.
    const std::string huge = claiming(phone_jpeg(), 30000);
    mobile::FrameRateGate gate;
    const long before = ovira::bench::resident_kib();
    std::size_t decoded = 0;
    for (int i = 0; i < 20000; ++i)
      decoded += mobile::decode_phone_frame(huge, i * 0.001, gate).empty() ? 0 : 1;
    const long after = ovira::bench::resident_kib();
    std::printf(
        "flood of 20000 JPEGs claiming 30000x30000: %zu decoded, resident %ld KiB -> %ld KiB\n",
        decoded, before, after);
  });
}
