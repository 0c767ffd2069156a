/*
 * Draws two translucent panels that cover their parent and a small status label. DotOverlay holds
 * the shared part: the derived constructors create the label line_, start_animation fills and
 * shows it, and a timer then calls advance_dots until stop_animation hides the panel.
 * LoadingOverlay and NetworkBlockerOverlay add their own labels and layout and wrap that pair in
 * public show and hide methods. ConnectivityIcon stands apart from the timer and changes its look
 * when set_state is called. line_ must be set before the animation starts, because the base
 * dereferences it.
 */
#include "app/ui/widgets/overlays.h"

#include <QPainter>
#include <QVBoxLayout>

#include "app/platform_support/os_hints.h"
#include "app/ui/qt_text.h"

namespace ovira::ui::widgets {

DotOverlay::DotOverlay(QWidget* parent, QColor background)
    : QWidget(parent), background_(background) {
  // The background comes from paintEvent, so style sheets are not asked to paint one.
  setAttribute(Qt::WA_StyledBackground, false);
  // Clicks and keys stay on the overlay while it covers the window.
  setAttribute(Qt::WA_NoMousePropagation);
  setFocusPolicy(Qt::StrongFocus);
  dots_timer_.setInterval(DOT_INTERVAL_MS);
  connect(&dots_timer_, &QTimer::timeout, this, &DotOverlay::advance_dots);
  // Hidden explicitly, so showing the parent later does not show the overlay with it.
  hide();
}

void DotOverlay::fit_to_parent() {
  // Without a parent the geometry stays as it is.
  if (parentWidget() != nullptr) setGeometry(parentWidget()->rect());
}

// Starting again while the overlay is shown is allowed: the count goes back to 0 and the timer
// restarts its interval. first_text stays until the first tick, then base with one full stop
// replaces it.
void DotOverlay::start_animation(const QString& base, const QString& first_text) {
  base_ = base;
  dots_ = 0;
  line_->setText(first_text);
  setAccessibleName(first_text);
  fit_to_parent();
  show();
  // Puts the overlay above siblings created after it, which would otherwise be drawn over it.
  raise();
  setFocus(Qt::OtherFocusReason);
  dots_timer_.start();
}

// Stopping an idle timer and hiding a hidden widget do nothing, so a hide call needs no show
// before it.
void DotOverlay::stop_animation() {
  dots_timer_.stop();
  hide();
}

void DotOverlay::advance_dots() {
  // Wraps after three: with the base "Loading exam" the ticks show one, two, three and then no
  // full stops, a cycle of 4 x 400 = 1600 ms.
  dots_ = (dots_ + 1) % 4;
  line_->setText(base_ + QString(dots_, QLatin1Char('.')));
  // Refitting on each tick lets the overlay follow a parent that was resized while it is shown.
  fit_to_parent();
}

void DotOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), background_);
}

LoadingOverlay::LoadingOverlay(QWidget* parent) : DotOverlay(parent, QColor(11, 61, 145, 220)) {
  setObjectName("LoadingOverlay");
  auto* layout = new QVBoxLayout(this);
  layout->setAlignment(Qt::AlignCenter);
  layout->setSpacing(14);
  line_ = new QLabel(QStringLiteral("Loading exam\u2026"), this);
  line_->setObjectName("LoadingMessage");
  // Plain text keeps a caller's message literal: tags in it are shown, not interpreted.
  line_->setTextFormat(Qt::PlainText);
  line_->setAlignment(Qt::AlignCenter);
  line_->setStyleSheet(
      "color: #ffffff; font-size: 22px; font-weight: 700; background: transparent;");
  hint_ = new QLabel(QStringLiteral("Preparing questions and proctoring session"), this);
  hint_->setObjectName("LoadingHint");
  hint_->setTextFormat(Qt::PlainText);
  hint_->setAlignment(Qt::AlignCenter);
  hint_->setWordWrap(true);
  hint_->setStyleSheet("color: #ffd54f; font-size: 14px; background: transparent;");
  bar_ = new QProgressBar(this);
  // A minimum and maximum of 0 make Qt show a busy bar, as there is no progress figure to report.
  bar_->setRange(0, 0);
  bar_->setTextVisible(false);
  bar_->setFixedWidth(280);
  bar_->setMinimumHeight(10);
  bar_->setAccessibleName(QStringLiteral("Working"));
  bar_->setStyleSheet(
      "QProgressBar { background: #1a4fb8; border: none; border-radius: 6px; min-height: 10px; }"
      "QProgressBar::chunk { background: #ffd54f; border-radius: 6px; }");
  layout->addWidget(line_, 0, Qt::AlignHCenter);
  layout->addWidget(hint_, 0, Qt::AlignHCenter);
  layout->addWidget(bar_, 0, Qt::AlignHCenter);
}

// An absent hint keeps the one shown last, so a hint from an earlier call stays until another
// replaces it; an empty string clears it. The accessible description is refreshed either way.
void LoadingOverlay::show_message(const QString& message, const std::optional<QString>& hint) {
  if (hint) hint_->setText(*hint);
  setAccessibleDescription(hint_->text());
  start_animation(message, message + QStringLiteral("\u2026"));
}

void LoadingOverlay::hide_overlay() {
  stop_animation();
}

NetworkBlockerOverlay::NetworkBlockerOverlay(QWidget* parent)
    : DotOverlay(parent, QColor(33, 33, 33, 235)) {
  setObjectName("NetworkBlockerOverlay");
  auto* layout = new QVBoxLayout(this);
  layout->setAlignment(Qt::AlignCenter);
  layout->setSpacing(16);
  auto* title = new QLabel(QStringLiteral("Internet is not available"), this);
  title->setTextFormat(Qt::PlainText);
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet(
      "color: #ffffff; font-size: 26px; font-weight: 800; background: transparent;");
  auto* body = new QLabel(this);
  body->setTextFormat(Qt::PlainText);
  body->setAlignment(Qt::AlignCenter);
  body->setWordWrap(true);
  body->setMaximumWidth(720);
  body->setText(QStringLiteral("The exam is paused until the connection returns.\n") +
                qs(platform_support::network_fix_hint()) +
                QStringLiteral("\nDo not close this window. Answers already saved stay on this "
                               "computer."));
  body->setStyleSheet("color: #ffcc80; font-size: 15px; background: transparent;");
  line_ = new QLabel(QStringLiteral("Waiting for internet\u2026"), this);
  line_->setTextFormat(Qt::PlainText);
  line_->setAlignment(Qt::AlignCenter);
  line_->setStyleSheet("color: #eeeeee; font-size: 14px; background: transparent;");
  layout->addWidget(title, 0, Qt::AlignHCenter);
  layout->addWidget(body, 0, Qt::AlignHCenter);
  layout->addWidget(line_, 0, Qt::AlignHCenter);
  setAccessibleName(title->text());
  // Set once here, since start_animation replaces the accessible name but leaves the description.
  setAccessibleDescription(body->text());
}

void NetworkBlockerOverlay::show_blocker() {
  start_animation(QStringLiteral("Waiting for internet"),
                  QStringLiteral("Waiting for internet\u2026"));
}

void NetworkBlockerOverlay::hide_blocker() {
  stop_animation();
}

ConnectivityIcon::ConnectivityIcon(QWidget* parent) : QLabel(parent) {
  setObjectName("ConnectivityIcon");
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignCenter);
  setFixedHeight(28);
  setMinimumWidth(118);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  set_state(QStringLiteral("unknown"));
}

void ConnectivityIcon::set_state(const QString& state) {
  struct Look {
    const char* text;
    const char* fg;
    const char* bg;
    const char* border;
    const char* tip;
  };
  static const Look online{"\u25cf Internet OK", "#1b5e20", "#e8f5e9", "#a5d6a7",
                           "Connected to the exam server"};
  static const Look offline{"\u25cf No Internet", "#b71c1c", "#ffebee", "#ef9a9a",
                            "Cannot reach the exam server"};
  static const Look checking{"\u25cf Checking\u2026", "#5d4037", "#fff8e1", "#ffe082",
                             "Checking connectivity"};
  // The string is stored as given even when the look falls back: after "unknown", state() returns
  // "unknown" while the chip reads Checking.
  state_ = state;
  const Look& look = state == QLatin1String("online")    ? online
                     : state == QLatin1String("offline") ? offline
                                                         : checking;
  // The literals hold non-ASCII characters, the dot and the ellipsis, so they are decoded as
  // UTF-8.
  setText(QString::fromUtf8(look.text));
  setToolTip(QString::fromUtf8(look.tip));
  setAccessibleName(QString::fromUtf8(look.tip));
  // The selector uses the object name set in the constructor; if one changes without the other,
  // the colours no longer apply.
  setStyleSheet(
      QStringLiteral("QLabel#ConnectivityIcon { color: %1; background: %2; border: 1px "
                     "solid %3; border-radius: 4px; padding: 2px 8px; font-weight: 700; }")
          .arg(QString::fromUtf8(look.fg), QString::fromUtf8(look.bg),
               QString::fromUtf8(look.border)));
}

}  // namespace ovira::ui::widgets
