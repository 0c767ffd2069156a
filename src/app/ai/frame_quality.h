#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <utility>

#include "app/events/records.h"

namespace ovira::ai {

// Picture tests shared by the face detectors.
inline constexpr double COVERED_MAX_STD = 6.0;
inline constexpr double COVERED_MAX_MEAN = 120.0;
inline constexpr double BLACK_MAX_MEAN = 25.0;
inline constexpr double BLACK_MAX_VARIANCE = 40.0;
inline constexpr double ENHANCE_DARK_MEAN = 80.0;
inline constexpr double ENHANCE_FLAT_STD = 32.0;
inline constexpr double CLAHE_CLIP_LIMIT = 2.5;
inline constexpr int CLAHE_TILES = 8;

// A closed shutter, a finger or tape on the lens, or a camera sending black.
// Returns the flag and {"mean", "blurred_std", "variance"}. A real room keeps
// a blurred deviation of tens of grey levels; a shutter shows only sensor
// noise, which the blur removes even when auto-exposure lifts it to grey.
std::pair<bool, events::Json> looks_covered(const cv::Mat& gray);

// A dark or washed-out picture (sampled on every fourth pixel each way).
bool needs_enhancement(const cv::Mat& gray);

// CLAHE contrast boost of a grey picture.
cv::Mat enhance_gray(const cv::Mat& gray);

// The same boost on the lightness channel only, so colours stay natural.
cv::Mat enhance_bgr(const cv::Mat& bgr);

// Grey version of a BGR, BGRA or grey frame.
cv::Mat to_gray(const cv::Mat& frame);

// Notes when frames arrive so that a stalled camera can be told from a working
// one. One thread writes, another reads: the last arrival is atomic.
class FrameQualityMonitor {
 public:
  static constexpr double KEEP_SECONDS = 5.0;

  void note_arrival(std::optional<double> now = std::nullopt);
  // Seconds since the last arrival, or none before the first.
  std::optional<double> seconds_since_frame(std::optional<double> now = std::nullopt) const;
  // Arrivals within the last 5 seconds.
  std::size_t recent_arrivals() const;

 private:
  std::atomic<double> last_arrival_{-1.0};
  std::atomic<bool> has_arrival_{false};
  mutable std::mutex mutex_;
  std::deque<double> arrivals_;
};

}  // namespace ovira::ai
