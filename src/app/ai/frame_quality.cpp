/*
 * Judges and improves single pictures, and keeps the arrival times of frames. The picture
 * functions hold no state and pass their input through to_gray() where they need one channel, so
 * colour frames work too. The monitor is separate: note_arrival() feeds both an atomic last time,
 * read without a lock, and a list under a mutex.
 */
#include "app/ai/frame_quality.h"

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "app/core/time_utils.h"

namespace ovira::ai {

cv::Mat to_gray(const cv::Mat& frame) {
  // A grey frame comes back as a header on the same pixels, not a copy, so writing into the result
  // would change the caller's picture.
  if (frame.channels() == 1) return frame;
  cv::Mat gray;
  cv::cvtColor(frame, gray, frame.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  return gray;
}

std::pair<bool, events::Json> looks_covered(const cv::Mat& gray_in) {
  const cv::Mat gray = to_gray(gray_in);
  cv::Mat small;
  // The fixed small size makes the blur cover the same share of the picture at any camera
  // resolution.
  cv::resize(gray, small, cv::Size(80, 60), 0, 0, cv::INTER_AREA);
  cv::GaussianBlur(small, small, cv::Size(7, 7), 0);
  cv::Scalar mean, stddev;
  cv::meanStdDev(small, mean, stddev);
  cv::Scalar full_mean, full_std;
  cv::meanStdDev(gray, full_mean, full_std);
  const double m = mean[0];
  const double blurred_std = stddev[0];
  const double variance = full_std[0] * full_std[0];
  const bool black = m < BLACK_MAX_MEAN && variance < BLACK_MAX_VARIANCE;
  // The limit on the mean spares bright plain scenes: a blurred deviation of 3 counts as covered
  // at mean 100 but not at mean 150.
  const bool featureless = blurred_std < COVERED_MAX_STD && m < COVERED_MAX_MEAN;
  events::Json info = events::Json::object();
  info["mean"] = events::round_to(m, 1);
  info["blurred_std"] = events::round_to(blurred_std, 2);
  info["variance"] = events::round_to(variance, 1);
  return {black || featureless, info};
}

bool needs_enhancement(const cv::Mat& gray_in) {
  const cv::Mat gray = to_gray(gray_in);
  if (gray.empty()) return false;
  // Rounding up keeps the last sample inside the picture: 481 rows give 121 samples, and the last
  // one reads row 480.
  cv::Mat sample((gray.rows + 3) / 4, (gray.cols + 3) / 4, gray.type());
  for (int y = 0; y < sample.rows; ++y) {
    for (int x = 0; x < sample.cols; ++x) sample.at<uchar>(y, x) = gray.at<uchar>(y * 4, x * 4);
  }
  cv::Scalar mean, stddev;
  cv::meanStdDev(sample, mean, stddev);
  return mean[0] < ENHANCE_DARK_MEAN || stddev[0] < ENHANCE_FLAT_STD;
}

cv::Mat enhance_gray(const cv::Mat& gray) {
  auto clahe = cv::createCLAHE(CLAHE_CLIP_LIMIT, cv::Size(CLAHE_TILES, CLAHE_TILES));
  cv::Mat out;
  clahe->apply(to_gray(gray), out);
  return out;
}

cv::Mat enhance_bgr(const cv::Mat& bgr) {
  if (bgr.channels() == 1) return enhance_gray(bgr);
  cv::Mat lab;
  cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
  std::vector<cv::Mat> planes;
  cv::split(lab, planes);
  auto clahe = cv::createCLAHE(CLAHE_CLIP_LIMIT, cv::Size(CLAHE_TILES, CLAHE_TILES));
  clahe->apply(planes[0], planes[0]);
  cv::merge(planes, lab);
  cv::Mat out;
  cv::cvtColor(lab, out, cv::COLOR_Lab2BGR);
  return out;
}

void FrameQualityMonitor::note_arrival(std::optional<double> now) {
  const double t = now.value_or(core::monotonic_seconds());
  // The time is stored before the flag, so a reader that sees the flag set never gets the initial
  // -1.
  last_arrival_.store(t);
  has_arrival_.store(true);
  std::lock_guard lock(mutex_);
  arrivals_.push_back(t);
  while (!arrivals_.empty() && t - arrivals_.front() > KEEP_SECONDS) arrivals_.pop_front();
}

std::optional<double> FrameQualityMonitor::seconds_since_frame(std::optional<double> now) const {
  if (!has_arrival_.load()) return std::nullopt;
  return now.value_or(core::monotonic_seconds()) - last_arrival_.load();
}

std::size_t FrameQualityMonitor::recent_arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_.size();
}

}  // namespace ovira::ai
