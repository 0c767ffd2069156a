#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace ovira::mobile {

inline constexpr int QR_MODULE_PIXELS = 6;
inline constexpr int QR_BORDER_MODULES = 2;

// A QR code of `text`: the smallest symbol version that fits at error
// correction level M, 6-pixel modules, a 2-module quiet border, black on
// white, as an 8-bit three-channel picture (identical channels, so it reads
// the same as RGB or BGR). Throws std::runtime_error when it cannot be encoded.
cv::Mat make_qr_picture(const std::string& text);

}  // namespace ovira::mobile
