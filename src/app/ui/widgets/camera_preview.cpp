/*
 * Converts camera frames to Qt images and shows them in a label that displays either the latest
 * picture or a status text. show_frame() and show_status() share has_picture_, which keeps a
 * "connected" report from wiping a live picture.
 */
#include "app/ui/widgets/camera_preview.h"

#include <QImage>
#include <QPixmap>
#include <algorithm>
#include <opencv2/imgproc.hpp>

namespace ovira::ui::widgets {

QImage frame_to_image(const cv::Mat& frame, int max_edge) {
  if (frame.empty()) return {};
  cv::Mat picture = frame;
  const int longer = std::max(frame.cols, frame.rows);
  // Only shrinks, never enlarges: 1280x720 with max_edge 640 has scale 0.5 and gives 640x360. The
  // floor of 1 keeps a very thin frame from rounding down to zero.
  if (longer > max_edge) {
    const double scale = static_cast<double>(max_edge) / longer;
    const int w = std::max(1, static_cast<int>(frame.cols * scale));
    const int h = std::max(1, static_cast<int>(frame.rows * scale));
    cv::resize(frame, picture, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  }
  if (picture.depth() != CV_8U) return {};
  if (picture.channels() == 1) {
    // QImage merely wraps the buffer here, so copy() is needed before the Mat releases it. The
    // step is passed because rows may be padded.
    return QImage(picture.data, picture.cols, picture.rows, static_cast<int>(picture.step),
                  QImage::Format_Grayscale8)
        .copy();
  }
  cv::Mat rgb;
  if (picture.channels() == 4) {
    cv::cvtColor(picture, rgb, cv::COLOR_BGRA2RGB);
  } else if (picture.channels() == 3) {
    cv::cvtColor(picture, rgb, cv::COLOR_BGR2RGB);
  } else {
    return {};
  }
  return QImage(rgb.data, rgb.cols, rgb.rows, static_cast<int>(rgb.step), QImage::Format_RGB888)
      .copy();
}

CameraPreview::CameraPreview(const QString& title_text, bool compact, QWidget* parent)
    : QLabel(parent), title(title_text) {
  setObjectName(QStringLiteral("CameraPreview"));
  setStyleSheet(
      QStringLiteral("background:#111;color:#ddd;border-radius:8px;"
                     "border:1px solid #333;padding:12px;"));
  setAlignment(Qt::AlignCenter);
  setWordWrap(true);
  setScaledContents(false);
  if (compact) {
    setMinimumSize(120, 70);
    setMaximumHeight(110);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  } else {
    setMinimumSize(320, 180);
    setMaximumHeight(720);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  }
  setAccessibleName(title);
  setText(title + QStringLiteral("\nDisconnected"));
}

void CameraPreview::show_frame(const cv::Mat& frame) {
  QImage image = frame_to_image(frame);
  // An empty or unsupported frame leaves the last picture in place.
  if (image.isNull()) return;
  image_ = image;
  setText({});
  // The floors give a usable target size even while the label is still very small.
  const int w = std::max({width(), minimumWidth(), 160});
  const int h = std::max({height(), minimumHeight(), 90});
  setPixmap(
      QPixmap::fromImage(image.scaled(QSize(w, h), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  has_picture_ = true;
}

void CameraPreview::show_status(bool connected, const QString& extra) {
  if (connected) {
    // A picture already proves the connection, so the text is not put over it.
    if (has_picture_) return;
    setText(title + QStringLiteral("\n") + (extra.isEmpty() ? QStringLiteral("Connected") : extra));
    return;
  }
  setPixmap({});
  // Cleared so that the next "connected" report can show its text until a new frame arrives.
  has_picture_ = false;
  image_ = QImage();
  setText(title + QStringLiteral("\n") +
          (extra.isEmpty() ? QStringLiteral("Disconnected") : extra));
}

}  // namespace ovira::ui::widgets
