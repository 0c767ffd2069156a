#pragma once

#include <QApplication>
#include <QMouseEvent>
#include <QPointF>
#include <QWidget>
#include <vector>

namespace ovira::ui::testing {

// A real left-button stroke through `points` (press, moves, release).
inline void draw_stroke(QWidget* w, const std::vector<QPointF>& points) {
  auto send = [w](QEvent::Type type, QPointF p, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent e(type, p, w->mapToGlobal(p), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
  };
  send(QEvent::MouseButtonPress, points.front(), Qt::LeftButton, Qt::LeftButton);
  for (std::size_t i = 1; i < points.size(); ++i) {
    send(QEvent::MouseMove, points[i], Qt::NoButton, Qt::LeftButton);
  }
  send(QEvent::MouseButtonRelease, points.back(), Qt::LeftButton, Qt::NoButton);
}

// A horizontal stroke of `length` px (in steps of 1 px) from (x, y).
inline void draw_line(QWidget* w, double x, double y, double length) {
  std::vector<QPointF> pts;
  for (double d = 0; d <= length + 1e-9; d += 1.0) pts.emplace_back(x + d, y);
  draw_stroke(w, pts);
}

}  // namespace ovira::ui::testing
