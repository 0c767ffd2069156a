/*
 * Builds the dialogs shown when an exam is closed or locked, and the page a student sees after
 * submitting. closed_kind() reduces a reason string to one of four kinds, and the closing title,
 * texts, status line and note branch on that kind, not on the raw reason. ResultScreen creates its
 * widgets once in the constructor; show_report() fills them from a ResultReport and ends by
 * putting the upload panel back to 0%, so the upload calls belong after it. Those calls share
 * can_leave_, upload_complete_ and upload_failed_, which drive the headline, the button's label
 * and whether it can be clicked. The screen uploads nothing itself: it emits done and retry_upload
 * and leaves the work to its owner.
 */
#include "app/ui/screens/result_screen.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/ui/brand_logo.h"
#include "app/ui/qt_text.h"
#include "app/ui/ui_copy.h"

namespace ovira::ui::screens {

using Json = nlohmann::ordered_json;

// The match is exact and case-sensitive, with no trimming: "Admin" or "reset " comes back as
// "time_up".
QString closed_kind(const QString& reason) {
  if (reason == QLatin1String("admin") || reason == QLatin1String("class_changed") ||
      reason == QLatin1String("reset")) {
    return reason;
  }
  return QStringLiteral("time_up");
}

QString closed_status_line(const QString& reason) {
  const QString kind = closed_kind(reason);
  if (kind == QLatin1String("reset")) {
    return copy::text({"exam", "closed_by_reset"}, "The exam team has reset this exam…");
  }
  if (kind == QLatin1String("admin")) {
    return copy::text({"exam", "closed_by_admin"},
                      "Your exam has been submitted by the invigilator…");
  }
  if (kind == QLatin1String("class_changed")) {
    return copy::text({"exam", "closed_by_class_change"},
                      "This exam is not for your class/stream any more. Saving your answers…");
  }
  return copy::text({"exam", "closed_by_server"},
                    "Your exam time is over. Submitting your answers…");
}

// "admin" and "time_up" share the last title; the dialog's heading is what tells those two apart.
QString closed_title(const QString& reason) {
  const QString kind = closed_kind(reason);
  if (kind == QLatin1String("reset")) {
    return copy::text({"exam", "closed_reset_title"}, "Exam reset");
  }
  if (kind == QLatin1String("class_changed")) {
    return copy::text({"exam", "closed_class_title"}, "Exam closed");
  }
  return copy::text({"exam", "closed_title"}, "Exam submitted");
}

// The server's message can replace the body for "reset" and "class_changed" only; for "admin" and
// "time_up" it is ignored and the fixed body is shown.
std::pair<QString, QString> closed_texts(const QString& reason, const QString& message) {
  const QString kind = closed_kind(reason);
  // Trimmed first, so a message of nothing but spaces or line breaks counts as empty and the
  // built-in body is used.
  const QString server = message.trimmed();
  if (kind == QLatin1String("reset")) {
    return {copy::text({"exam", "closed_reset_heading"}, "Your exam has been reset."),
            !server.isEmpty()
                ? server
                : copy::text({"exam", "closed_reset_body"},
                             "The exam team has reset this exam. Start it again from your exam "
                             "list: you begin from the first question.")};
  }
  if (kind == QLatin1String("class_changed")) {
    return {copy::text({"exam", "closed_class_heading"},
                       "This exam is no longer for your class/stream."),
            !server.isEmpty()
                ? server
                : copy::text({"exam", "closed_class_body"},
                             "Your class or stream was changed in your Zephyrion registration. "
                             "Please start the correct exam from your exam list.")};
  }
  if (kind == QLatin1String("admin")) {
    return {copy::text({"exam", "closed_admin_heading"},
                       "Your exam has been submitted by the invigilator."),
            copy::text({"exam", "closed_admin_body"},
                       "The answers saved up to that moment have been submitted. You do not need "
                       "to do anything else.")};
  }
  return {copy::text({"exam", "closed_time_heading"}, "Your exam time is over."),
          copy::text({"exam", "closed_time_body"},
                     "Your answers have been submitted automatically. You do not need to do "
                     "anything else.")};
}

// `at` goes into the invigilator's sentence alone: ("admin", "10:42") gives "Submitted by the
// invigilator at 10:42.", and an empty `at` drops the time.
QString closed_result_note(const QString& reason, const QString& at) {
  if (closed_kind(reason) == QLatin1String("admin")) {
    return at.isEmpty() ? QStringLiteral("Submitted by the invigilator.")
                        : QStringLiteral("Submitted by the invigilator at %1.").arg(at);
  }
  return QStringLiteral("Submitted automatically when the time was over.");
}

namespace {

// The common frame of the two closing dialogs: heading, body, one OK-like
// button (the default).
QDialog* closing_dialog(QWidget* parent, const QString& title, const QString& heading,
                        const QString& heading_colour, const QString& body,
                        const QString& button_text, const char* heading_name) {
  // Accepting or closing the dialog hides it but does not delete it. It lives until its parent is
  // destroyed or the caller deletes it, and with a null parent the caller is the sole owner.
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("ExamClosedDialog"));
  dialog->setWindowTitle(title);
  dialog->setModal(true);
  dialog->setMinimumWidth(480);
  dialog->setMaximumWidth(640);
  auto* col = new QVBoxLayout(dialog);
  col->setContentsMargins(20, 18, 20, 16);
  col->setSpacing(12);
  auto* h = new QLabel(heading, dialog);
  h->setObjectName(QString::fromLatin1(heading_name));
  h->setTextFormat(Qt::PlainText);
  h->setWordWrap(true);
  h->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  h->setStyleSheet(QStringLiteral("color:%1;font-size:18px;font-weight:800;").arg(heading_colour));
  auto* b = new QLabel(body, dialog);
  b->setObjectName(QStringLiteral("ExamClosedBody"));
  // The body may carry text from the server or the lockout notice, so it is shown as plain text
  // and any markup in it appears literally.
  b->setTextFormat(Qt::PlainText);
  b->setWordWrap(true);
  // 440 is the dialog's minimum width of 480 less the 20 px margins on the left and right; it
  // keeps the wrapped text from asking for a narrow, tall column.
  b->setMinimumWidth(440);
  b->setStyleSheet(QStringLiteral("color:#263238;font-size:14px;font-weight:600;"));
  col->addWidget(h);
  col->addWidget(b);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  auto* ok = new QPushButton(button_text, dialog);
  ok->setObjectName(QStringLiteral("primaryAction"));
  ok->setDefault(true);
  ok->setAutoDefault(true);
  QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  row->addWidget(ok);
  col->addLayout(row);
  return dialog;
}

}  // namespace

QDialog* make_exam_closed_dialog(QWidget* parent, const QString& reason, const QString& message) {
  const auto [heading, body] = closed_texts(reason, message);
  return closing_dialog(parent, closed_title(reason), heading, QStringLiteral("#0b3d91"), body,
                        QStringLiteral("OK"), "ExamClosedHeading");
}

void show_exam_closed_dialog(QWidget* parent, const QString& reason, const QString& message) {
  QDialog* d = make_exam_closed_dialog(parent, reason, message);
  d->exec();
  // exec() has returned but the dialog still exists as a hidden child; without this, each call
  // would leave another one under the parent.
  delete d;
}

// The dialog's heading label already shows the heading's sentence, so it is cut from the notice.
// With the default heading, "The examination has been locked.\n  See the office. " becomes "See
// the office.": the first line is left empty and the final trim removes it. Blank lines between
// two lines of text stay.
QString lockout_body(const QString& notice) {
  const QString heading = copy::text({"lockout", "heading"}, "The examination has been locked.");
  QString text = notice;
  // Each exact, case-sensitive occurrence is removed; a notice that words the sentence differently
  // keeps it in the body.
  if (!heading.isEmpty()) text.remove(heading);
  QStringList lines = text.split(QLatin1Char('\n'));
  for (QString& line : lines) line = line.trimmed();
  return lines.join(QLatin1Char('\n')).trimmed();
}

// The heading has to come from the same copy key that lockout_body() removes; with another key the
// sentence could show twice.
QDialog* make_lockout_dialog(QWidget* parent, const QString& notice) {
  return closing_dialog(parent, copy::text({"lockout", "title"}, "Examination locked"),
                        copy::text({"lockout", "heading"}, "The examination has been locked."),
                        QStringLiteral("#b71c1c"), lockout_body(notice),
                        copy::text({"lockout", "button"}, "Sign in again"), "LockoutHeading");
}

void show_lockout_dialog(QWidget* parent, const QString& notice) {
  QDialog* d = make_lockout_dialog(parent, notice);
  d->exec();
  delete d;
}

QString score_text(const Json& value) {
  // A number held in a JSON string is not a number here: "12" in quotes shows as 0, as null does.
  if (!value.is_number()) return QStringLiteral("0");
  const double v = value.get<double>();
  // Whole values print without a decimal point. The 1e15 limit keeps the cast well inside long
  // long and in the range where a double holds whole numbers exactly.
  if (std::floor(v) == v && std::fabs(v) < 1e15) return QString::number(static_cast<long long>(v));
  // Ten significant digits hide binary rounding noise: 100.0 / 3 shows as 33.33333333. Values of
  // 1e15 and above also come here and print with an exponent.
  return QString::number(v, 'g', 10);
}

std::pair<QString, QString> attempt_note_and_label(const Json& attempt) {
  // Both strings come back empty, which makes show_report() leave out the Attempt row and show
  // only the reopen hint.
  if (!attempt.is_object()) return {};
  // A missing attempt_no counts as attempt 1; when the key is present it must hold a number, since
  // the default covers only a missing key.
  const long long no = attempt.value("attempt_no", 1LL);
  // A missing or non-string result_attempt falls back to "first", the rule under which later
  // attempts are practice.
  const std::string counts =
      attempt.contains("result_attempt") && attempt["result_attempt"].is_string()
          ? attempt["result_attempt"].get<std::string>()
          : std::string("first");
  QString left;
  if (attempt.contains("attempts_left") && attempt["attempts_left"].is_number_integer()) {
    // The leading space is part of the text because this is appended straight after another
    // sentence.
    left = QStringLiteral(" Attempts left: %1.").arg(attempt["attempts_left"].get<long long>());
  }
  // With attempt 2 and 3 left, the note reads "Practice attempt 2: … (attempt 1). Attempts left:
  // 3." and the label "2 (practice)". Attempt 1 under the same rule falls through to the code
  // below.
  if (counts == "first" && no > 1) {
    return {QStringLiteral("Practice attempt %1: these marks do not change your official result "
                           "(attempt 1).%2")
                .arg(no)
                .arg(left),
            QStringLiteral("%1 (practice)").arg(no)};
  }
  // Stays empty for "first" and for a value not listed here, so an unknown rule promises the
  // student nothing.
  QString rule;
  if (counts == "best") {
    rule = QStringLiteral(
        " Your best attempt counts as your result. You can take this exam again "
        "from your exam list while it is open.");
  } else if (counts == "latest") {
    rule = QStringLiteral(" Your latest attempt counts as your result.");
  }
  // A first attempt with no special rule and no count of attempts left has nothing to explain: the
  // note is empty and the label is just "1".
  if (rule.isEmpty() && left.isEmpty() && no <= 1) return {QString(), QString::number(no)};
  return {QStringLiteral("Attempt %1.").arg(no) + rule + left, QString::number(no)};
}

StatusBadge::StatusBadge(QWidget* parent) : QWidget(parent) {
  setObjectName("ResultBadge");
  set_side(72);
  setAccessibleName(QStringLiteral("Submitted"));
}

void StatusBadge::set_ok(bool ok) {
  ok_ = ok;
  // The badge paints a symbol and no text, so the accessible name is what a screen reader can
  // announce; it has to change together with ok_.
  setAccessibleName(ok ? QStringLiteral("Submitted") : QStringLiteral("Pending"));
  update();
}

void StatusBadge::set_side(int side) {
  setFixedSize(side, side);
  update();
}

// Positions are fractions of the shorter side s, so the drawing keeps its proportions at each size
// set by set_side().
void StatusBadge::paintEvent(QPaintEvent*) {
  const double s = std::min(width(), height());
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(ok_ ? "#dcefe0" : "#fff0d0"));
  p.drawEllipse(QRectF(0, 0, s, s));
  // At 72 px the inset is 10.08, so the strong inner circle is 51.84 px wide and the pale one
  // behind it shows as a ring.
  const double inset = 0.14 * s;
  p.setBrush(QColor(ok_ ? "#2e7d32" : "#e08a00"));
  p.drawEllipse(QRectF(inset, inset, s - 2 * inset, s - 2 * inset));
  // The stroke is 5.4 px at a side of 72 and 4.2 px at 56; the 3 px minimum takes over below 40
  // px.
  QPen pen(Qt::white, std::max(3.0, 0.075 * s), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  if (ok_) {
    QPainterPath tick;
    tick.moveTo(0.33 * s, 0.52 * s);
    tick.lineTo(0.45 * s, 0.64 * s);
    tick.lineTo(0.68 * s, 0.39 * s);
    p.drawPath(tick);
  } else {
    p.drawLine(QPointF(0.5 * s, 0.33 * s), QPointF(0.5 * s, 0.55 * s));
    // A point drawn with the thick, round-capped pen comes out as a filled dot, the lower part of
    // the exclamation mark.
    p.drawPoint(QPointF(0.5 * s, 0.67 * s));
  }
}

ResultScreen::ResultScreen(QWidget* parent) : QWidget(parent) {
  setObjectName("ResultScreen");
  setStyleSheet(QStringLiteral(
      "QWidget#ResultScreen{background:qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #f5f8ff,stop:1 "
      "#e8eef8);} QFrame#ResultCard{background:white;border:1px solid #dde3ee;border-radius:16px;}"
      " QFrame#ScorePanel{background:#f3f6fd;border:1px solid #d6e0f5;border-radius:12px;}"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 8);
  // A short window (1366x768 with several subjects) scrolls the card instead
  // of squeezing its lines into each other; the button below stays in view.
  auto* scroll = new QScrollArea(this);
  // Lets the holder grow to the viewport's size; without it the holder would keep its own size and
  // the stretches below could not centre the card.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The scroll area, its viewport and the holder are made transparent so that the screen's
  // gradient shows through behind the card.
  scroll->setStyleSheet(QStringLiteral(
      "QScrollArea,QWidget#ResultViewport,QWidget#ResultHolder{background:transparent;}"));
  scroll->viewport()->setObjectName("ResultViewport");
  auto* holder = new QWidget(scroll);
  holder->setObjectName("ResultHolder");
  auto* card = new QFrame(holder);
  card->setObjectName("ResultCard");
  card->setMaximumWidth(760);
  auto* col = new QVBoxLayout(card);
  // Kept so that resizeEvent() can change the spacing and margins later.
  card_layout_ = col;
  col->setContentsMargins(40, 32, 40, 28);
  col->setSpacing(14);
  badge_ = new StatusBadge(card);
  title_ = new QLabel(card);
  title_->setAlignment(Qt::AlignCenter);
  title_->setWordWrap(true);
  title_->setStyleSheet(QStringLiteral("font-size:28px;font-weight:800;color:#0b3d91;"));
  note_ = new QLabel(card);
  note_->setWordWrap(true);
  note_->setTextFormat(Qt::PlainText);
  note_->setStyleSheet(QStringLiteral("color:#0b3d91;font-size:15px;font-weight:700;"));
  message_ = new QLabel(card);
  message_->setWordWrap(true);
  message_->setAlignment(Qt::AlignCenter);
  message_->setTextFormat(Qt::PlainText);
  message_->setStyleSheet(QStringLiteral("font-size:17px;font-weight:500;color:#37474f;"));
  upload_panel_ = new QFrame(card);
  upload_panel_->setObjectName("UploadPanel");
  auto* ucol = new QVBoxLayout(upload_panel_);
  ucol->setContentsMargins(18, 14, 18, 14);
  ucol->setSpacing(8);
  upload_headline_ = new QLabel(upload_panel_);
  upload_headline_->setObjectName("UploadHeadline");
  upload_headline_->setWordWrap(true);
  upload_headline_->setTextFormat(Qt::PlainText);
  auto* bar_row = new QHBoxLayout();
  progress = new QProgressBar(upload_panel_);
  progress->setObjectName("UploadProgress");
  progress->setRange(0, 100);
  progress->setTextVisible(false);
  progress->setFixedHeight(14);
  upload_percent_ = new QLabel(upload_panel_);
  upload_percent_->setObjectName("UploadPercent");
  upload_percent_->setMinimumWidth(56);
  upload_percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  bar_row->addWidget(progress, 1);
  bar_row->addWidget(upload_percent_);
  upload_status_ = new QLabel(upload_panel_);
  upload_status_->setObjectName("UploadStatus");
  upload_status_->setWordWrap(true);
  upload_status_->setTextFormat(Qt::PlainText);
  ucol->addWidget(upload_headline_);
  ucol->addLayout(bar_row);
  ucol->addWidget(upload_status_);
  score_ = new QLabel(card);
  // The QFrame#ScorePanel rule set on the screen applies to this label because QLabel is derived
  // from QFrame.
  score_->setObjectName("ScorePanel");
  score_->setWordWrap(true);
  score_->setTextFormat(Qt::RichText);
  score_->setAlignment(Qt::AlignCenter);
  score_->setContentsMargins(18, 14, 18, 14);
  details_ = new QLabel(card);
  details_->setTextFormat(Qt::RichText);
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  details_->setWordWrap(true);
  hint_ = new QLabel(card);
  hint_->setWordWrap(true);
  hint_->setAlignment(Qt::AlignCenter);
  hint_->setTextFormat(Qt::PlainText);
  hint_->setStyleSheet(QStringLiteral("color:#6b7a90;font-size:13px;"));
  // The order of this list is the order of the card from top to bottom. The element type is
  // spelled out because the pointers have different types.
  for (QWidget* w : std::initializer_list<QWidget*>{badge_, title_, note_, message_, upload_panel_,
                                                    score_, details_, hint_}) {
    col->addWidget(w);
  }
  // Must follow addWidget(): the layout can align only a widget it already holds.
  col->setAlignment(badge_, Qt::AlignHCenter);
  auto* centre = new QHBoxLayout();
  centre->addStretch(1);
  centre->addWidget(card, 4);
  centre->addStretch(1);
  auto* logos = new QHBoxLayout();
  logos->setSpacing(24);
  logos->addStretch(1);
  company_logo_ = new brand::BrandLogo(40, false, holder);
  logos->addWidget(company_logo_);
  zephyrion_ = new brand::ZephyrionLogo(40, false, holder);
  zephyrion_->hide();
  logos->addWidget(zephyrion_);
  logos->addStretch(1);
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->addLayout(logos);
  // One part of the spare height goes above the card and two below it, so the card sits a little
  // higher than the middle.
  column->addStretch(1);
  column->addLayout(centre);
  column->addStretch(2);
  scroll->setWidget(holder);
  outer->addWidget(scroll, 1);
  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(32, 8, 32, 20);
  buttons->setSpacing(12);
  retry_ = new QPushButton(this);
  retry_->setObjectName("outline");
  retry_->setMinimumWidth(180);
  retry_->hide();
  done_ = new QPushButton(this);
  done_->setObjectName("primaryAction");
  done_->setMinimumWidth(200);
  // Leaving stays blocked until allow_leave(), a finished upload, set_no_upload() or a successful
  // report enables the button.
  done_->setEnabled(false);
  buttons->addStretch(1);
  buttons->addWidget(retry_);
  buttons->addWidget(done_);
  buttons->addStretch(1);
  outer->addLayout(buttons);
  connect(done_, &QPushButton::clicked, this, &ResultScreen::done);
  connect(retry_, &QPushButton::clicked, this, &ResultScreen::retry_upload);
  upload_headline_->setText(busy_headline());
  upload_status_->setText(QStringLiteral("Preparing upload…"));
  // Also gives tone_ its first value, which resizeEvent() passes back to set_tone() when the size
  // class changes.
  set_tone(QStringLiteral("background"));
  // The two buttons were created without text; this call labels them.
  apply_ui_copy();
}

// Can be called again when the texts change. The headline is refreshed only while an upload is
// running, so a finished or failed message is not overwritten by the busy one.
void ResultScreen::apply_ui_copy() {
  retry_->setText(copy::text({"result", "retry_label"}, "Retry upload"));
  update_button();
  if (!upload_complete_ && !upload_failed_) upload_headline_->setText(busy_headline());
}

QString ResultScreen::busy_headline() const {
  return can_leave_
             ? copy::text({"result", "upload_busy_background"},
                          "Your answers are saved. Exam data is uploading in the background.\nYou "
                          "can go back to your exams; keep Ovira open until the bar turns green.")
             : copy::text({"result", "upload_busy_wait"},
                          "Your exam data is being uploaded.\nPlease wait: your answers have not "
                          "reached the server yet.");
}

// Sets the label alone; callers enable or disable the button themselves. "Back" is offered when
// the student may leave but the upload is still running or has failed.
void ResultScreen::update_button() {
  const bool back = can_leave_ && !upload_complete_;
  done_->setText(back ? copy::text({"result", "back_label"}, "Back to exams")
                      : copy::text({"result", "close_label"}, "Close exam"));
}

void ResultScreen::set_tone(const QString& tone) {
  struct Look {
    const char *background, *border, *strong, *track, *fill;
  };
  // "busy" is red and "done" is green; another value, "background" included, gets the blue look.
  const Look look =
      tone == QLatin1String("busy")   ? Look{"#fff5f5", "#f5c2c2", "#b71c1c", "#ffdada", "#d32f2f"}
      : tone == QLatin1String("done") ? Look{"#eef8f0", "#b9dfc0", "#1b5e20", "#c8e6c9", "#2e7d32"}
                                      : Look{"#f2f6fd", "#cfdcf3", "#0b3d91", "#dbe5f6", "#1a56c4"};
  tone_ = tone;
  // The whole sheet is rebuilt because its font sizes depend on compact_ as well as on the tone.
  // The five-string arg() fills %1 to %5 at once, then each single arg() fills the lowest place
  // left: the headline's size goes to %6 and the percent's to %7, so their order matters.
  upload_panel_->setStyleSheet(
      QStringLiteral("QFrame#UploadPanel{background:%1;border:1px solid %2;border-radius:12px;}"
                     "QLabel{background:transparent;border:none;}"
                     "QLabel#UploadHeadline{color:%3;font-weight:700;font-size:%6px;}"
                     "QLabel#UploadPercent{color:%3;font-weight:800;font-size:%7px;}"
                     "QLabel#UploadStatus{color:#546e7a;font-size:13px;}"
                     "QProgressBar{background:%4;border:none;border-radius:7px;}"
                     "QProgressBar::chunk{background:%5;border-radius:7px;}")
          .arg(QString::fromLatin1(look.background), QString::fromLatin1(look.border),
               QString::fromLatin1(look.strong), QString::fromLatin1(look.track),
               QString::fromLatin1(look.fill))
          .arg(compact_ ? 14 : 16)
          .arg(compact_ ? 17 : 20));
}

// Puts the panel back into the running state from whichever state it was in. After a finished
// upload this clears upload_complete_, so the button again depends on can_leave_ alone.
void ResultScreen::set_upload_progress(int percent, const QString& message) {
  // -5 becomes 0 and 130 becomes 100, so the bar and the text beside it show the same number.
  percent = std::clamp(percent, 0, 100);
  upload_panel_->show();
  upload_complete_ = false;
  upload_failed_ = false;
  progress->setValue(percent);
  upload_percent_->setText(QStringLiteral("%1%").arg(percent));
  // set_upload_done() hides the percent label, so a retry has to bring it back.
  upload_percent_->show();
  upload_headline_->setText(busy_headline());
  set_tone(can_leave_ ? QStringLiteral("background") : QStringLiteral("busy"));
  if (!message.isEmpty()) upload_status_->setText(message);
  update_button();
  done_->setEnabled(can_leave_);
  retry_->hide();
}

void ResultScreen::set_upload_busy(const QString& message, std::optional<int> percent) {
  // A failed upload leaves the bar where it stopped, so a call without a percent carries on from
  // there and does not jump back to 0.
  set_upload_progress(percent.value_or(progress->value()), message);
}

void ResultScreen::set_upload_done(const QString& message, bool ok) {
  upload_panel_->show();
  upload_percent_->hide();
  if (ok) {
    upload_complete_ = true;
    upload_failed_ = false;
    progress->setValue(100);
    upload_headline_->setText(
        copy::text({"result", "upload_done"}, "Upload complete. You can now click Close exam."));
    set_tone(QStringLiteral("done"));
    upload_status_->setText(
        message.isEmpty() ? QStringLiteral("All exam data uploaded successfully.") : message);
    update_button();
    // A finished upload is enough to leave, even if allow_leave() was not called.
    done_->setEnabled(true);
    retry_->hide();
    return;
  }
  upload_complete_ = false;
  upload_failed_ = true;
  upload_headline_->setText(
      can_leave_ ? copy::text({"result", "upload_incomplete_background"},
                              "Upload incomplete. Click Retry upload, or go back to your exams: "
                              "the files stay on this computer and upload later.")
                 : copy::text({"result", "upload_incomplete_wait"},
                              "Upload incomplete. Do not close this window — click Retry upload."));
  // Failure uses the same red look as an upload the student has to wait for; there is no separate
  // tone for it.
  set_tone(QStringLiteral("busy"));
  // Unlike the running and finished cases, an empty message here clears the status line.
  upload_status_->setText(message);
  update_button();
  // Until the answers are confirmed, Retry upload is the only button that can be clicked; after
  // that the student may also go back and leave the files for later.
  done_->setEnabled(can_leave_);
  retry_->show();
}

void ResultScreen::set_no_upload() {
  // Nothing was recorded for upload (an exam without supervision): no panel,
  // and nothing to wait for.
  upload_complete_ = true;
  upload_failed_ = false;
  upload_panel_->hide();
  retry_->hide();
  // The button only leads back to the exam list; with no upload to wait
  // for it says so.
  done_->setText(copy::text({"result", "back_label"}, "Back to exams"));
  done_->setEnabled(true);
}

void ResultScreen::allow_leave(bool allowed) {
  can_leave_ = allowed;
  if (!upload_complete_ && !upload_failed_) upload_headline_->setText(busy_headline());
  update_button();
  // Taking the permission back does not lock the button once the upload is complete.
  done_->setEnabled(can_leave_ || upload_complete_);
}

void ResultScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool compact = height() < 760;
  // Work is done only when the height crosses 760 px, so dragging the window does not rebuild the
  // style sheets at each step. compact_ starts false, which matches the sizes set in the
  // constructor.
  if (compact == compact_) return;
  compact_ = compact;
  // The larger value of each pair here repeats the constructor's; change both places together, or
  // the look will differ after the window has been made short and tall again.
  title_->setStyleSheet(
      QStringLiteral("font-size:%1px;font-weight:800;color:#0b3d91;").arg(compact_ ? 22 : 28));
  message_->setStyleSheet(
      QStringLiteral("font-size:%1px;font-weight:500;color:#37474f;").arg(compact_ ? 15 : 17));
  badge_->set_side(compact_ ? 56 : 72);
  card_layout_->setSpacing(compact_ ? 10 : 14);
  card_layout_->setContentsMargins(compact_ ? QMargins(28, 20, 28, 18) : QMargins(40, 32, 40, 28));
  // Same tone, new font sizes: set_tone() reads the compact_ value just changed above.
  set_tone(tone_);
}

void ResultScreen::show_report(const ResultReport& r) {
  zephyrion_->setVisible(r.zephyrion_branding);
  // Has to be set before the set_upload_busy() call at the end, which reads it to choose the
  // headline, the tone and whether the button is enabled.
  can_leave_ = r.ok;
  badge_->set_ok(r.ok);
  title_->setText(r.ok ? copy::text({"result", "success_title"},
                                    "Your examination has been successfully submitted.")
                       : copy::text({"result", "pending_title"}, "Submission is still pending."));
  note_->setText(r.closed_note);
  note_->setVisible(!r.closed_note.isEmpty());

  // A server result that is present but not a JSON object counts as no result.
  const bool has_result = r.server_result && r.server_result->is_object();
  message_->setText(
      copy::text({"result", "message"}, "Our team will inform you when the result is published."));
  // The promise of a later announcement makes no sense beside the marks, so it is hidden when they
  // are shown; a pending submission shows its own message either way.
  message_->setVisible(!has_result);
  if (!r.ok) {
    // The answers are on this computer and in the outbox; they go out as soon
    // as the server can be reached.
    message_->setText(QStringLiteral(
        "Your answers are saved on this computer and will be delivered to the exam server "
        "automatically when the connection returns. Keep Ovira open or sign in again later."));
    message_->setVisible(true);
  }

  if (has_result) {
    const Json& s = *r.server_result;
    // The contains() check must come first, because operator[] on a const JSON object requires the
    // key to exist. A missing key becomes null and shows as "0".
    auto v = [&](const char* key) { return score_text(s.contains(key) ? s[key] : Json()); };
    // Accuracy as the server gives it; else correct over attempted of the
    // same summary.
    QString accuracy = v("accuracy");
    // The server's own accuracy wins whenever the key is present. The test for attempted above 0
    // avoids a division by zero; if it fails, accuracy stays "0".
    if (!s.contains("accuracy") && s.contains("attempted") && s["attempted"].is_number() &&
        s["attempted"].get<double>() > 0 && s.contains("correct") && s["correct"].is_number()) {
      const double pct = 100.0 * s["correct"].get<double>() / s["attempted"].get<double>();
      // Rounded to one decimal: 17 correct of 23 is 73.913…, times 10 rounds to 739, and the page
      // shows 73.9.
      accuracy = score_text(Json(std::round(pct * 10.0) / 10.0));
    }
    // The label renders rich text, so the title from the copy texts is escaped; the marks come
    // from score_text() and are bare numbers. The second % in %4% is the printed percent sign.
    QString html = QStringLiteral(
                       "<div style='color:#0b3d91;font-size:15px;font-weight:800;'>%1</div>"
                       "<div style='color:#0b3d91;font-size:30px;font-weight:800;'>%2 / %3 "
                       "<span style='color:#1b5e20;background:#e3f1e5;font-size:15px;'>&nbsp;%4%"
                       "&nbsp;</span></div>")
                       .arg(copy::text({"result", "score_title"}, "Your result").toHtmlEscaped(),
                            v("final_score"), v("max_score"), v("percentage"));
    html +=
        QStringLiteral(
            "<table width='100%' cellpadding='4'><tr>"
            "<td align='center'>Attempted<br><b style='color:#0b3d91;font-size:18px;'>%1</b></td>"
            "<td align='center'>Correct<br><b style='color:#1b5e20;font-size:18px;'>%2</b></td>"
            "<td align='center'>Incorrect<br><b style='color:#b71c1c;font-size:18px;'>%3</b></td>"
            "<td align='center'>Left blank<br><b style='color:#8a5300;font-size:18px;'>%4</b></td>"
            "<td align='center'>Accuracy<br><b style='color:#102a43;font-size:18px;'>%5%</b></td>"
            "</tr></table>")
            .arg(v("attempted"), v("correct"), v("incorrect"), v("unattempted"), accuracy);
    // Subjects: a list of maps with "subject", or the reference server's map
    // by subject name.
    Json subjects = Json::array();
    if (s.contains("subjects") && s["subjects"].is_array()) {
      subjects = s["subjects"];
    } else if (s.contains("subject_breakdown") && s["subject_breakdown"].is_object()) {
      for (const auto& [name, value] : s["subject_breakdown"].items()) {
        if (!value.is_object()) continue;
        // Works on a copy, since the report is const, and adds the name from the key: "Physics":
        // {"marks": 12} becomes {"marks": 12, "subject": "Physics"}, the shape the loop below
        // reads.
        Json row = value;
        row["subject"] = name;
        subjects.push_back(row);
      }
    }
    if (!subjects.empty()) {
      html += QStringLiteral("<table cellpadding='3' align='center'>");
      for (const auto& sub : subjects) {
        if (!sub.is_object()) continue;
        auto sv = [&](const char* key) {
          return score_text(sub.contains(key) ? sub[key] : Json());
        };
        html += QStringLiteral(
                    "<tr><td><b>%1</b></td><td style='color:#0b3d91;'><b>%2 / %3</b></td>"
                    "<td style='color:#546e7a;'>%4 correct, %5 incorrect</td></tr>")
                    .arg(qs(sub.value("subject", std::string())).toHtmlEscaped(), sv("marks"),
                         sv("max_score"), sv("correct"), sv("incorrect"));
      }
      html += QStringLiteral("</table>");
    }
    score_->setText(html);
    // Gives assistive tools one plain sentence in place of the HTML tables.
    score_->setAccessibleName(
        QStringLiteral("Your result %1 out of %2").arg(v("final_score"), v("max_score")));
    // show() is needed because an earlier report without marks may have hidden this label; the
    // screen can be filled more than once.
    score_->show();
  } else if (r.show_result) {
    // Reached when marks are to be shown but none have arrived. The label is rich text, so the
    // plain sentence is escaped.
    score_->setText(copy::text({"result", "score_later"},
                               "Your result will be available once your answers reach the server")
                        .toHtmlEscaped());
    score_->show();
  } else {
    score_->hide();
  }

  // Without an attempt map a null value is passed in, and both strings come back empty.
  const auto [attempt_note, attempt_label] =
      attempt_note_and_label(r.attempt ? *r.attempt : Json());
  QString rows;
  // An empty value leaves out its whole row. The value is put into the HTML as it stands, so
  // callers must escape text that comes from the report; the status texts are fixed literals.
  auto row = [&](const QString& key, const QString& value, const QString& style = {}) {
    if (value.isEmpty()) return;
    rows += QStringLiteral(
                "<tr><td style='color:#6b7a90;font-size:13px;font-weight:600;'>%1</td>"
                "<td style='color:#102a43;font-size:14px;font-weight:600;%3'>%2</td></tr>")
                .arg(key, value, style);
  };
  row(QStringLiteral("Exam"), r.exam_name.toHtmlEscaped());
  row(QStringLiteral("Student"), r.student_name.toHtmlEscaped());
  row(QStringLiteral("Form number"), r.roll_number.toHtmlEscaped());
  row(QStringLiteral("Attempt"), attempt_label.toHtmlEscaped());
  row(QStringLiteral("Submitted"), r.submitted_at.toHtmlEscaped());
  row(QStringLiteral("Status"),
      r.ok ? QStringLiteral("Submitted") : QStringLiteral("Pending / incomplete"),
      r.ok ? QStringLiteral("color:#1b5e20;font-weight:700;")
           : QStringLiteral("color:#8a5300;font-weight:700;"));
  row(QStringLiteral("Reference"), r.attempt_ref.toHtmlEscaped(),
      QStringLiteral("color:#455a64;font-size:12px;font-family:monospace;"));
  details_->setText(QStringLiteral("<table cellspacing='8'>") + rows + QStringLiteral("</table>"));
  const QString reopen = copy::text({"result", "reopen_hint"},
                                    "If submitted by mistake, contact your invigilator to reopen.");
  // The hint label is plain text, so the line breaks work as they are and nothing needs escaping.
  hint_->setText(attempt_note.isEmpty() ? reopen : attempt_note + QStringLiteral("\n\n") + reopen);
  upload_complete_ = false;
  upload_failed_ = false;
  // Shows the panel again at 0% and hides Retry upload. For an exam with nothing to upload,
  // set_no_upload() must therefore come after show_report(), or the panel would reappear.
  set_upload_busy(QStringLiteral("Preparing upload…"), 0);
}

}  // namespace ovira::ui::screens
