#pragma once

// A box the student signs in with the mouse, a trackpad or a finger. The
// signature travels as a PNG cropped to the ink.

#include <QPointF>
#include <QString>
#include <QWidget>
#include <vector>

namespace ovira::ui::widgets {

class SignaturePad : public QWidget {
  Q_OBJECT

 public:
  static constexpr double MIN_INK_LENGTH = 80.0;
  static constexpr double MIN_STEP = 0.8;
  static constexpr double PEN_WIDTH = 2.6;
  static constexpr int MAX_EXPORT_WIDTH = 800;
  static constexpr int MAX_EXPORT_HEIGHT = 300;
  static constexpr int EXPORT_MARGIN = 12;

  explicit SignaturePad(QWidget* parent = nullptr);

  void clear();
  bool is_signed() const { return ink_length_ >= MIN_INK_LENGTH; }
  double ink_length() const { return ink_length_; }
  bool has_ink() const { return !strokes_.empty(); }
  // Base64 of a PNG of the strokes, or empty when nothing was drawn.
  QString to_png_base64() const;

 Q_SIGNALS:
  void changed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::vector<std::vector<QPointF>> strokes_;
  double ink_length_ = 0.0;
  bool drawing_ = false;
};

}  // namespace ovira::ui::widgets
