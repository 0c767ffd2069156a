/*
 * Encodes text with libqrencode and paints each dark module as a filled square on a white picture.
 */
#include "app/mobile/qr_image.h"

#include <qrencode.h>

#include <memory>
#include <stdexcept>

namespace ovira::mobile {

cv::Mat make_qr_picture(const std::string& text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) throw std::runtime_error("cannot encode the pairing address as a QR code");
  const int modules = code->width;
  // The border counts on both sides: the smallest symbol, 21 modules wide, gives (21 + 4) * 6 =
  // 150 pixels.
  const int side = (modules + 2 * QR_BORDER_MODULES) * QR_MODULE_PIXELS;
  cv::Mat picture(side, side, CV_8UC3, cv::Scalar(255, 255, 255));
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      if ((code->data[y * modules + x] & 1) == 0) continue;  // bit 0: dark module
      const cv::Rect cell((x + QR_BORDER_MODULES) * QR_MODULE_PIXELS,
                          (y + QR_BORDER_MODULES) * QR_MODULE_PIXELS, QR_MODULE_PIXELS,
                          QR_MODULE_PIXELS);
      // picture(cell) is a view, so this writes into picture itself.
      picture(cell).setTo(cv::Scalar(0, 0, 0));
    }
  }
  return picture;
}

}  // namespace ovira::mobile
