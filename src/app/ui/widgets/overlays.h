#pragma once

// What the student sees while the system works: a full-window loading
// overlay, the blocker that stops the exam while the internet is gone, and
// the connectivity chip of the exam header.

#include <QLabel>
#include <QProgressBar>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <optional>

namespace ovira::ui::widgets {

// Base of the two overlays: covers its parent, animates a line with 0-3
// trailing full stops every 400 ms.
class DotOverlay : public QWidget {
  Q_OBJECT

 public:
  static constexpr int DOT_INTERVAL_MS = 400;

  DotOverlay(QWidget* parent, QColor background);
  // The animated line as it is shown now.
  QString animated_text() const { return line_->text(); }
  // One tick of the animation (the timer calls it).
  void advance_dots();
  // Covers the parent's whole area.
  void fit_to_parent();

 protected:
  void start_animation(const QString& base, const QString& first_text);
  void stop_animation();
  void paintEvent(QPaintEvent* event) override;

  QLabel* line_ = nullptr;

 private:
  QColor background_;
  QTimer dots_timer_;
  QString base_;
  int dots_ = 0;
};

class LoadingOverlay : public DotOverlay {
  Q_OBJECT

 public:
  explicit LoadingOverlay(QWidget* parent);
  void show_message(const QString& message = QStringLiteral("Loading exam"),
                    const std::optional<QString>& hint = std::nullopt);
  void hide_overlay();
  QString hint_text() const { return hint_->text(); }

 private:
  QLabel* hint_ = nullptr;
  QProgressBar* bar_ = nullptr;
};

class NetworkBlockerOverlay : public DotOverlay {
  Q_OBJECT

 public:
  explicit NetworkBlockerOverlay(QWidget* parent);
  void show_blocker();
  void hide_blocker();
};

class ConnectivityIcon : public QLabel {
  Q_OBJECT

 public:
  explicit ConnectivityIcon(QWidget* parent = nullptr);
  // "online", "offline"; anything else shows the checking state.
  void set_state(const QString& state);
  const QString& state() const { return state_; }

 private:
  QString state_;
};

}  // namespace ovira::ui::widgets
