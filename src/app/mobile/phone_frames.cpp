/*
 * Checks a picture message from its raw bytes and decodes it only when it passes.
 * decode_phone_frame() reads the size with jpeg_size(), counts scans with jpeg_scan_count(), asks
 * the FrameRateGate for a slot and then calls OpenCV. The two walkers step through the same marker
 * segments; the first stops at the frame header, the second goes on through the image data. The
 * gate comes last, so messages refused for their form use up none of the rate.
 */
#include "app/mobile/phone_frames.h"

#include <algorithm>
#include <opencv2/imgcodecs.hpp>

namespace ovira::mobile {

namespace {

int byte_at(std::string_view b, std::size_t i) {
  return static_cast<unsigned char>(b[i]);
}

bool is_start_of_frame(int marker) {
  // SOF0–SOF15 except DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

std::optional<JpegSize> jpeg_size(std::string_view b) {
  if (b.size() < 4 || byte_at(b, 0) != 0xFF || byte_at(b, 1) != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (byte_at(b, i) != 0xFF) return std::nullopt;
    const int marker = byte_at(b, i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;  // markers without a length
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // image data before a frame header
    const std::size_t length =
        (static_cast<std::size_t>(byte_at(b, i + 2)) << 8) | byte_at(b, i + 3);
    if (length < 2) return std::nullopt;
    if (is_start_of_frame(marker)) {
      // The header holds two marker bytes, two of length, one of precision, then height and width,
      // high byte first: 0x02 0xD0 is 2 * 256 + 208 = 720.
      if (i + 9 > b.size() || length < 7) return std::nullopt;
      JpegSize s;
      s.height = (byte_at(b, i + 5) << 8) | byte_at(b, i + 6);
      s.width = (byte_at(b, i + 7) << 8) | byte_at(b, i + 8);
      return s;
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 leads
    // to 20.
    i += 2 + length;
  }
  return std::nullopt;
}

std::size_t jpeg_scan_count(std::string_view b, std::size_t stop_after) {
  std::size_t scans = 0;
  if (b.size() < 4 || byte_at(b, 0) != 0xFF || byte_at(b, 1) != 0xD8) return 0;
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (byte_at(b, i) != 0xFF) return scans;
    const int marker = byte_at(b, i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;
      continue;
    }
    if (marker == 0xD9) return scans;
    const std::size_t length =
        (static_cast<std::size_t>(byte_at(b, i + 2)) << 8) | byte_at(b, i + 3);
    if (length < 2) return scans;
    i += 2 + length;
    if (marker != 0xDA) continue;
    // One past the limit is enough for the caller's test: with a limit of 50 the walk ends at 51.
    if (++scans > stop_after) return scans;
    // Entropy-coded data runs to the next marker; inside it 0xFF is
    // followed by a stuffed zero or a restart marker.
    while (i + 1 < b.size()) {
      if (byte_at(b, i) != 0xFF) {
        ++i;
        continue;
      }
      const int next = byte_at(b, i + 1);
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        i += 2;
      } else if (next == 0xFF) {
        ++i;
      } else {
        break;
      }
    }
  }
  return scans;
}

bool FrameRateGate::admit(double now) {
  // After a burst of 4 at time 0 the bucket is empty; at 0.05 s it holds 0.6 and refuses, at 0.1 s
  // it holds 1.2, admits and keeps 0.2.
  if (last_) tokens_ = std::min(FRAME_BURST, tokens_ + (now - *last_) * MAX_FRAMES_PER_SECOND);
  last_ = std::max(now, last_.value_or(now));
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

cv::Mat decode_phone_frame(std::string_view bytes, double now, FrameRateGate& gate,
                           FrameVerdict* verdict) {
  const auto set = [&](FrameVerdict v) {
    if (verdict) *verdict = v;
  };
  const auto size = jpeg_size(bytes);
  if (!size || bytes.size() > MAX_MESSAGE_BYTES) {
    set(FrameVerdict::NOT_JPEG);
    return {};
  }
  // A side of zero is reported as TOO_LARGE too.
  if (size->width <= 0 || size->height <= 0 || size->width > MAX_FRAME_SIDE ||
      size->height > MAX_FRAME_SIDE) {
    set(FrameVerdict::TOO_LARGE);
    return {};
  }
  if (jpeg_scan_count(bytes, MAX_JPEG_SCANS) > MAX_JPEG_SCANS) {
    set(FrameVerdict::TOO_MANY_SCANS);
    return {};
  }
  if (!gate.admit(now)) {
    set(FrameVerdict::TOO_FAST);
    return {};
  }
  set(FrameVerdict::OK);
  // Wraps the message without copying it; imdecode() only reads the bytes, and the size limit
  // above keeps the length within int.
  const cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
  cv::Mat frame;
  try {
    frame = cv::imdecode(raw, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    frame.release();
  }
  return frame;
}

}  // namespace ovira::mobile
