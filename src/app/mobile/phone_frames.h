#pragma once

// Pictures from the phone are untrusted input: a JPEG decoder believes the
// size in the file's header (632 bytes claiming 30000×30000 pixels make it
// allocate gigabytes), and a peer may send far more often than the page does.
// Both are checked before anything is decoded.

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string_view>

namespace ovira::mobile {

// Largest WebSocket message accepted from the phone.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 2'000'000;
// Largest picture side decoded; phones are asked for 1280 at most.
inline constexpr int MAX_FRAME_SIDE = 1920;
// The page sends about 8 pictures a second; a steady 12 a second with short
// bursts of 4 is allowed, anything faster is dropped before decoding.
inline constexpr double MAX_FRAMES_PER_SECOND = 12.0;
inline constexpr double FRAME_BURST = 4.0;
// A progressive JPEG is decoded scan by scan, each pass over the whole
// picture: a small file with thousands of tiny scans costs seconds of work.
// Encoders use about ten; more than this is dropped before decoding.
inline constexpr std::size_t MAX_JPEG_SCANS = 50;

struct JpegSize {
  int width = 0;
  int height = 0;
};

// Width and height from a JPEG's start-of-frame header; none when the bytes
// are not a JPEG or the header cannot be found.
std::optional<JpegSize> jpeg_size(std::string_view bytes);

// Start-of-scan markers in a JPEG, counted by walking its segments and
// skipping the entropy-coded data; stops counting past `stop_after`.
std::size_t jpeg_scan_count(std::string_view bytes, std::size_t stop_after = MAX_JPEG_SCANS);

// Why a message is not decoded; empty when it may be.
enum class FrameVerdict { OK, NOT_JPEG, TOO_LARGE, TOO_FAST, TOO_MANY_SCANS };

// Rate limit over arrival times (monotonic seconds): a token bucket of
// FRAME_BURST refilled at MAX_FRAMES_PER_SECOND.
class FrameRateGate {
 public:
  bool admit(double now);

 private:
  double tokens_ = FRAME_BURST;
  std::optional<double> last_;
};

// Checks a binary message (size, header, rate) and decodes it as an 8-bit
// blue-green-red picture. Returns an empty picture with the verdict when it
// is dropped or does not decode (verdict OK with an empty picture).
cv::Mat decode_phone_frame(std::string_view bytes, double now, FrameRateGate& gate,
                           FrameVerdict* verdict = nullptr);

}  // namespace ovira::mobile
