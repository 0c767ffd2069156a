/*
 * Records mouse strokes, paints them and exports them as an image. A left press opens a stroke in
 * strokes_, moves append points and add to ink_length_, and the release ends the stroke and emits
 * changed. paintEvent and to_png_base64 both draw through paint_strokes, so the screen and the
 * export show the same lines. A stroke holds at least one point from the start, which the code
 * that reads its last point relies on.
 */
#include "app/ui/widgets/signature_pad.h"

#include <QBuffer>
#include <QImage>
#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace ovira::ui::widgets {

namespace {

const QColor INK(0x0b, 0x1f, 0x4d);

QPen ink_pen(double width) {
  QPen pen(INK, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

void paint_strokes(QPainter& painter, const std::vector<std::vector<QPointF>>& strokes) {
  for (const auto& stroke : strokes) {
    // A click without movement leaves one point, which a polyline would not show; drawPoint with
    // the round cap gives a dot.
    if (stroke.size() == 1) {
      painter.drawPoint(stroke.front());
    } else if (stroke.size() > 1) {
      painter.drawPolyline(stroke.data(), static_cast<int>(stroke.size()));
    }
  }
}

}  // namespace

SignaturePad::SignaturePad(QWidget* parent) : QWidget(parent) {
  setObjectName("SignaturePad");
  setAccessibleName("Signature box");
  setAccessibleDescription("Draw your signature here with the mouse, trackpad or finger");
  setCursor(Qt::CrossCursor);
  setMinimumHeight(130);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // With touch events off, Qt turns touches into mouse events, so the handlers below serve fingers
  // too.
  setAttribute(Qt::WA_AcceptTouchEvents, false);
}

void SignaturePad::clear() {
  strokes_.clear();
  ink_length_ = 0.0;
  // Ends a stroke in progress: moves with the button still held add nothing until the next press.
  drawing_ = false;
  update();
  Q_EMIT changed();
}

void SignaturePad::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !isEnabled()) return;
  strokes_.push_back({event->position()});
  drawing_ = true;
  update();
}

void SignaturePad::mouseMoveEvent(QMouseEvent* event) {
  if (!drawing_ || !(event->buttons() & Qt::LeftButton) || strokes_.empty()) return;
  const QPointF p = event->position();
  if (!QRectF(rect()).contains(p)) return;
  auto& stroke = strokes_.back();
  const double step = QLineF(stroke.back(), p).length();
  // The distance is taken from the last stored point, so slow movement still adds up: of two moves
  // of 0.5 along a line, the first stores nothing and the second stores a step of 1.0.
  if (step < MIN_STEP) return;
  stroke.push_back(p);
  ink_length_ += step;
  update();
}

void SignaturePad::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !drawing_) return;
  drawing_ = false;
  Q_EMIT changed();
}

void SignaturePad::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPen border(isEnabled() ? QColor("#9fb0c8") : QColor("#cfd8e3"), 1.2, Qt::DashLine);
  painter.setPen(border);
  painter.setBrush(Qt::white);
  painter.drawRoundedRect(box, 8, 8);
  const double line_y = height() - 34;
  painter.setPen(QPen(QColor("#cfd8e3"), 1));
  painter.drawLine(QPointF(40, line_y), QPointF(width() - 24, line_y));
  painter.setPen(QPen(QColor("#90a4ae"), 1.6));
  painter.drawLine(QPointF(22, line_y - 8), QPointF(32, line_y + 2));
  painter.drawLine(QPointF(32, line_y - 8), QPointF(22, line_y + 2));
  if (strokes_.empty()) {
    painter.setPen(QColor("#90a4ae"));
    painter.drawText(QRectF(0, 0, width(), line_y - 4), Qt::AlignCenter, tr("Sign here"));
  }
  painter.setPen(ink_pen(PEN_WIDTH));
  paint_strokes(painter, strokes_);
}

QString SignaturePad::to_png_base64() const {
  std::vector<QPointF> all;
  for (const auto& s : strokes_) all.insert(all.end(), s.begin(), s.end());
  if (all.empty()) return {};
  double min_x = all.front().x(), max_x = min_x, min_y = all.front().y(), max_y = min_y;
  for (const auto& p : all) {
    min_x = std::min(min_x, p.x());
    max_x = std::max(max_x, p.x());
    min_y = std::min(min_y, p.y());
    max_y = std::max(max_y, p.y());
  }
  const double left = min_x - EXPORT_MARGIN;
  const double top = min_y - EXPORT_MARGIN;
  const double w = max_x + EXPORT_MARGIN - left;
  const double h = max_y + EXPORT_MARGIN - top;
  // The margins make w and h at least 24, so a single dot does not divide by zero. Ink 1200 by 100
  // gives 1224 by 124, scale 800 / 1224 = 0.654 and an image of 800 by 81. Small ink is not
  // enlarged, because scale stops at 1.0.
  const double scale = std::min({1.0, MAX_EXPORT_WIDTH / w, MAX_EXPORT_HEIGHT / h});
  const int out_w = std::max(1, static_cast<int>(std::lround(w * scale)));
  const int out_h = std::max(1, static_cast<int>(std::lround(h * scale)));
  QImage image(out_w, out_h, QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    // The block ends the painter before the image is saved.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);
    // Qt applies the later call first: a point is moved to the crop's origin and then scaled, so
    // margin and pen width shrink with the ink.
    painter.translate(-left, -top);
    painter.setPen(ink_pen(PEN_WIDTH));
    paint_strokes(painter, strokes_);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return QString::fromLatin1(bytes.toBase64());
}

}  // namespace ovira::ui::widgets
