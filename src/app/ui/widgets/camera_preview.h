#pragma once

// One camera's live picture in a dark tile: the camera set-up page's large
// previews and the exam page's compact side-panel tiles. Without a picture
// the tile names the camera and its state.

#include <QLabel>
#include <QString>
#include <opencv2/core.hpp>

class QImage;

namespace ovira::ui::widgets {

// A colour frame (blue-green-red) or a grey frame as a Qt image, its longer
// edge first reduced to `max_edge` px (sides cut to whole pixels, at least 1).
// A null image for an empty frame.
QImage frame_to_image(const cv::Mat& frame, int max_edge = 480);

class CameraPreview : public QLabel {
  Q_OBJECT

 public:
  explicit CameraPreview(const QString& title = QStringLiteral("Camera"), bool compact = false,
                         QWidget* parent = nullptr);

  void show_frame(const cv::Mat& frame);
  void show_status(bool connected, const QString& extra = {});
  bool has_picture() const { return has_picture_; }
  // The picture last shown, before scaling into the tile.
  const QImage& last_image() const { return image_; }

  QString title;

 private:
  bool has_picture_ = false;
  QImage image_;
};

}  // namespace ovira::ui::widgets
