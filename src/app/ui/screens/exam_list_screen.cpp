/*
 * Turns the server's exam records into rows and shows them as painted cards, with buttons that
 * follow the selected card. exam_rows settles each exam's state once, as a StartCase, a can_start
 * flag and the texts to show; set_exams stores those rows and fills the list in the same order, so
 * a list index is also an index into rows_. The delegate paints from the view stored in the item,
 * while apply_row_rule sets the start and paper buttons from rows_. Actions leave the screen as
 * signals. An upload strip above the list has its own state, and a timer asks for fresh data while
 * the screen is visible.
 */
#include "app/ui/screens/exam_list_screen.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "app/core/text.h"
#include "app/exam/json_values.h"
#include "app/exam/runtime/papers.h"
#include "app/ui/brand_logo.h"
#include "app/ui/qt_text.h"
#include "app/ui/ui_copy.h"

namespace ovira::ui::screens {

namespace jv = exam::json_values;

namespace {

// Pixel distances of a card: padding inside the border, the gap between title and details, and the
// margin between the border and the row's edge. sizeHint and paint both rely on them, so a change
// in one place of use must be matched in the other.
constexpr int PAD_X = 16;
constexpr int PAD_Y = 12;
constexpr int GAP = 4;
constexpr int MARGIN = 4;
const QString SEP = QStringLiteral("  \u00b7  ");

// The three states in which an attempt is over; exam_rows offers such an exam again only as a
// retake.
bool submitted_like(const std::string& status) {
  return status == "submitted" || status == "terminated" || status == "auto_submitted";
}

// A missing key and a value without a text form both give an empty string, so callers test for
// empty alone.
QString text_at(const api::Json& obj, std::string_view key) {
  const api::Json* v = jv::find(obj, key);
  if (v == nullptr) return {};
  return qs(jv::as_text(*v).value_or(""));
}

QFont sized(const QFont& base, int px, bool bold) {
  QFont f(base);
  f.setPixelSize(px);
  f.setBold(bold);
  return f;
}

// The huge height is just a limit that the text will not reach; the result is the height the
// wrapped lines really take.
int wrapped_height(const QFont& font, const QString& text, int width) {
  const QFontMetrics fm(font);
  return fm.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, text).height();
}

// Fonts and sizes used for both measuring and painting a card. Taking them from one function keeps
// the two in agreement.
struct CardMetrics {
  QFont title, details, pill;
  int pill_w = 0, pill_h = 0, text_w = 0;
};

// The text gets what the pill leaves over. With a row of 600 and a status 60 wide, the pill is 80
// and the text 600 - 8 - 32 - 80 - 16 = 464. Very narrow rows keep a text width of 120, so
// wrapping always has room to work with.
CardMetrics card_metrics(const QFont& base, const ExamRowView& view, int row_width) {
  CardMetrics m;
  m.title = sized(base, 15, true);
  m.details = sized(base, 13, false);
  m.pill = sized(base, 12, true);
  const QFontMetrics pfm(m.pill);
  m.pill_w = pfm.horizontalAdvance(view.status) + 20;
  m.pill_h = pfm.height() + 8;
  m.text_w = std::max(120, row_width - 2 * MARGIN - 2 * PAD_X - m.pill_w - 16);
  return m;
}

}  // namespace

// Background and text colour of the status pill for each tone that exam_rows sets. The painter
// uses "ok" for a tone not found here, so that entry must stay.
const std::map<QString, std::pair<QString, QString>>& tones() {
  static const std::map<QString, std::pair<QString, QString>> t = {
      {"ok", {"#e6f4ea", "#1b5e20"}},     {"progress", {"#fff4d6", "#8a5300"}},
      {"done", {"#eceff1", "#455a64"}},   {"upcoming", {"#e3edff", "#0b3d91"}},
      {"closed", {"#fdecea", "#b71c1c"}},
  };
  return t;
}

// Turns text shaped like YYYY-MM-DD HH:MM into day, month name, year and time: month 03 picks
// entry 2, "Mar", and day 7 prints as "07". Seconds or anything else after 16 characters is
// dropped. Text of another shape comes back unchanged, so the student still sees something.
QString short_date(const QString& text) {
  static const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The fixed positions read below, up to index 15, need at least 16 characters.
  if (text.size() < 16) return text;
  const QString head = text.left(16);
  auto digits = [&](int from, int n, int& out) {
    bool ok = false;
    const QString part = head.mid(from, n);
    // toInt alone would also take a sign or leading space, such as "+7", so each character is
    // checked first.
    for (QChar c : part) {
      if (!c.isDigit()) return false;
    }
    out = part.toInt(&ok);
    return ok;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  // The separators are checked as strictly as the numbers: a "T" between date and time returns the
  // text as it came.
  if (!digits(0, 4, y) || head[4] != QLatin1Char('-') || !digits(5, 2, mo) ||
      head[7] != QLatin1Char('-') || !digits(8, 2, d) || head[10] != QLatin1Char(' ') ||
      !digits(11, 2, h) || head[13] != QLatin1Char(':') || !digits(14, 2, mi)) {
    return text;
  }
  // The month check also keeps the index into MONTHS within the table.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59) return text;
  return QStringLiteral("%1 %2 %3, %4:%5")
      .arg(d, 2, 10, QLatin1Char('0'))
      .arg(QString::fromLatin1(MONTHS[mo - 1]))
      .arg(y)
      .arg(h, 2, 10, QLatin1Char('0'))
      .arg(mi, 2, 10, QLatin1Char('0'));
}

// Wording for an exam that ends at one moment for everybody. The clock time is characters 11 to 15
// of a full date and time; a shorter value is used whole.
QString fixed_end_text(const api::Json& exam) {
  const QString local = text_at(exam, "fixed_end_local");
  const QString time = local.size() >= 16 ? local.mid(11, 5) : local;
  QString text = copy::replace_token(
      copy::text({"exam_list", "fixed_end"}, "Ends {time} for everyone"), "time", time);
  const std::string status = to_std(text_at(exam, "attempt_status"));
  const api::Json* left = jv::find(exam, "fixed_end_minutes_left");
  // The minutes left are added only when a student who has not begun would get less than the full
  // time. With 5400 seconds the full time is 90: at 75 left the note appears, at 90 it does not. A
  // paused or running attempt gets no such note.
  if (left != nullptr && status != "paused" && status != "in_progress") {
    const auto minutes_left = jv::as_int(*left);
    const std::int64_t full = jv::read_int(exam, "duration_seconds", 0) / 60;
    if (minutes_left && *minutes_left < full) {
      text +=
          copy::replace_token(copy::text({"exam_list", "fixed_end_left"}, ", {minutes} min left"),
                              "minutes", QString::number(*minutes_left));
    }
  }
  return text;
}

// Makes one row per active exam, in the order received. Input that is not an array gives no rows,
// and entries that are not objects are skipped. An exam without is_active counts as active.
std::vector<ExamRow> exam_rows(const api::Json& exams) {
  std::vector<ExamRow> rows;
  if (!exams.is_array()) return rows;
  for (const api::Json& e : exams) {
    if (!e.is_object()) continue;
    if (!jv::read_flag(e, "is_active", true)) continue;
    const std::string status = to_std(text_at(e, "attempt_status"));
    const api::Json* can_start_value = jv::find(e, "can_start");
    // The server's can_start wins when present. Without it, an exam not yet attempted or one with
    // an open attempt may be started. Most branches below then set their own value.
    bool can_start = can_start_value != nullptr
                         ? jv::truthy(*can_start_value)
                         : (status.empty() || status == "paused" || status == "in_progress");
    // Stays empty when the exam has no availability object, so neither window branch applies to
    // it.
    std::string window_status;
    if (const api::Json* avail = jv::find(e, "availability"); avail && avail->is_object()) {
      window_status = to_std(text_at(*avail, "window_status"));
    }
    const api::Json* attempts = jv::find(e, "attempts");
    // From here on, a null attempts means the exam carries no attempt data, and a finished exam is
    // then treated as once only.
    if (attempts != nullptr && !attempts->is_object()) attempts = nullptr;
    const QString refused = text_at(e, "start_refused_reason");
    const bool done = submitted_like(status);

    ExamRow row;
    row.id = jv::read_int(e, "id", 0);
    QString badge, pill, tone = QStringLiteral("ok");
    StartCase start_case = StartCase::NOT_AVAILABLE;
    // The first matching branch wins, so the order is the rule: a finished attempt is settled
    // first, then an open one, then a refusal, and the start window last. An open attempt can
    // therefore be continued even if the window has ended.
    if (done && attempts != nullptr && jv::read_flag(e, "can_retake", false)) {
      std::int64_t taken = jv::read_int(*attempts, "attempts_taken", 0);
      // The exam is already submitted here, so a count of 0 is read as 1 and the next try is
      // number 2. With 2 taken, the retake is number 3.
      if (taken == 0) taken = 1;
      row.retake_number = static_cast<int>(taken + 1);
      badge = QStringLiteral(" \u2014 SUBMITTED, RETAKE #%1").arg(row.retake_number);
      pill = QStringLiteral("Retake");
      can_start = true;
      start_case = StartCase::RETAKE;
    } else if (done && attempts == nullptr) {
      badge = QStringLiteral(" \u2014 SUBMITTED (once only)");
      pill = QStringLiteral("Submitted");
      tone = QStringLiteral("done");
      can_start = false;
      start_case = StartCase::SUBMITTED;
    } else if (done) {
      const api::Json* left = jv::find(*attempts, "attempts_left");
      // Only a real 0 means no attempts are left. A missing value, or one that is not a number,
      // leaves this false.
      const bool none_left = left != nullptr && jv::as_int(*left).value_or(-1) == 0;
      badge = window_status == "ended" ? QStringLiteral(" \u2014 SUBMITTED, window closed")
                                       : QStringLiteral(" \u2014 SUBMITTED");
      if (none_left) badge += QStringLiteral(", NO ATTEMPTS LEFT");
      pill = none_left ? copy::text({"exam_list", "retakes_used"}, "All attempts used")
                       : QStringLiteral("Submitted");
      tone = QStringLiteral("done");
      can_start = false;
      // An ended window takes precedence over used-up attempts for the button's wording, while the
      // pill above looks at the attempts alone.
      start_case = window_status == "ended" ? StartCase::WINDOW_CLOSED
                   : none_left              ? StartCase::NO_ATTEMPTS_LEFT
                                            : StartCase::SUBMITTED;
    } else if (status == "paused" || status == "in_progress") {
      // Overrides the server's can_start, so the row for an open attempt can always be selected
      // and continued.
      badge = QStringLiteral(" \u2014 IN PROGRESS (continue)");
      pill = QStringLiteral("In progress");
      tone = QStringLiteral("progress");
      can_start = true;
      start_case = StartCase::CONTINUE;
    } else if (!refused.isEmpty() && status.empty()) {
      // A refusal matters only before the first attempt; the same condition further down puts its
      // reason into the details.
      badge = QStringLiteral(" \u2014 ANOTHER SET TAKEN");
      pill = copy::text({"exam_list", "another_set_pill"}, "Another set taken");
      tone = QStringLiteral("closed");
      can_start = false;
      start_case = StartCase::ANOTHER_SET_TAKEN;
    } else if (window_status == "not_started") {
      // The opening time is shown with its time zone, or with "your time" when the record names
      // none.
      QString zone = text_at(e, "candidate_timezone");
      if (zone.isEmpty()) zone = QStringLiteral("your time");
      const QString opens =
          short_date(text_at(e, "scheduled_start_local")) + QStringLiteral(" (") + zone + ")";
      badge = QStringLiteral(" \u2014 opens ") + opens;
      pill = QStringLiteral("Opens ") + opens;
      tone = QStringLiteral("upcoming");
      can_start = false;
      start_case = StartCase::NOT_OPEN_YET;
    } else if (window_status == "ended") {
      badge =
          QStringLiteral(" \u2014 start closed ") + short_date(text_at(e, "scheduled_end_local"));
      pill = QStringLiteral("Closed");
      tone = QStringLiteral("closed");
      can_start = false;
      start_case = StartCase::WINDOW_CLOSED;
    } else {
      // The one branch that keeps can_start as worked out above. The pill reads "Available" in
      // both cases; the start button tells them apart.
      badge = QStringLiteral(" \u2014 available");
      pill = QStringLiteral("Available");
      start_case = can_start ? StartCase::START : StartCase::NOT_AVAILABLE;
    }

    const std::int64_t minutes = jv::read_int(e, "duration_seconds", 0) / 60;
    const std::int64_t questions = jv::read_int(e, "question_count", 0);
    const QString name = text_at(e, "name");
    // label is the row as one line of plain text and becomes the list item's text; the card is
    // painted from the view built at the end. The name is added outside arg, so a "%1" in it stays
    // as typed.
    QString label = name + QStringLiteral("  (%1 min, %2 Q)").arg(minutes).arg(questions) + badge;
    QStringList details = {QStringLiteral("%1 min").arg(minutes),
                           QStringLiteral("%1 questions").arg(questions)};
    const QString grade = text_at(e, "grade");
    QString stream = text_at(e, "stream");
    if (!grade.isEmpty() || !stream.isEmpty()) {
      QStringList tag;
      if (!grade.isEmpty()) tag << QStringLiteral("Class ") + grade;
      if (!stream.isEmpty()) {
        if (stream.compare(QLatin1String("PRE_NURTURE"), Qt::CaseInsensitive) == 0) {
          stream = QStringLiteral("Pre-nurture");
        }
        tag << stream;
      }
      const QString joined = tag.join(QStringLiteral(" \u00b7 "));
      label += QStringLiteral(" [") + joined + "]";
      details << joined;
    }
    if (attempts != nullptr) {
      // Anything but "best" or "latest", including a missing value, is shown as the first attempt
      // being official.
      const std::string counts = to_std(text_at(*attempts, "result_attempt"));
      if (counts == "best") {
        details << copy::text({"exam_list", "retake_best_note"}, "Your best attempt counts");
      } else if (counts == "latest") {
        details << copy::text({"exam_list", "retake_latest_note"}, "Your last attempt counts");
      } else {
        details << copy::text({"exam_list", "retake_official_note"},
                              "Attempt 1 is your official result");
      }
      const std::int64_t taken = jv::read_int(*attempts, "attempts_taken", 0);
      // Nothing is shown for 0. 1 gives "1 attempt taken" and 3 gives "3 attempts taken".
      if (taken != 0) {
        details << QStringLiteral("%1 attempt%2 taken").arg(taken).arg(taken == 1 ? "" : "s");
      }
      if (const api::Json* left = jv::find(*attempts, "attempts_left")) {
        details << QStringLiteral("%1 left").arg(qs(jv::as_text(*left).value_or("")));
      }
    } else if (done) {
      details << QStringLiteral("once only");
    }
    std::vector<std::pair<QString, QString>> papers;
    QStringList paper_labels;
    // The pairs go into the view, where the paper buttons look them up by kind. For the note,
    // labels after the first are lower-cased so that they read as one phrase joined by "and".
    for (const auto& [kind, paper_label] : exam::released_papers(e)) {
      papers.emplace_back(qs(kind), qs(paper_label));
      paper_labels << (paper_labels.isEmpty() ? qs(paper_label) : qs(paper_label).toLower());
    }
    if (!paper_labels.isEmpty()) {
      details << copy::replace_token(copy::text({"exam_list", "papers_note"}, "{papers} available"),
                                     "papers", paper_labels.join(QStringLiteral(" and ")));
    }
    // The refusal reason takes the place of the end time. The end time needs both of its fields
    // and is left out for a finished exam.
    if (!refused.isEmpty() && status.empty()) {
      details << refused;
    } else if (!text_at(e, "fixed_end_time").isEmpty() &&
               !text_at(e, "fixed_end_local").isEmpty() && !done) {
      const QString fixed = fixed_end_text(e);
      details << fixed;
      label += QStringLiteral(" \u2014 ") + fixed;
    }
    row.label = label;
    row.can_start = can_start;
    row.start_case = start_case;
    // The details are joined into a single string here, so the card can wrap them as one text.
    row.view = ExamRowView{name, details.join(SEP), pill, tone, papers};
    rows.push_back(std::move(row));
  }
  return rows;
}

// Only START, CONTINUE and RETAKE describe something the button can do; the other cases explain
// why it is disabled. NOT_AVAILABLE leaves the switch for the shared text at the end.
QString start_wording(const ExamRow& row) {
  switch (row.start_case) {
    case StartCase::CONTINUE:
      return copy::text({"exam_list", "continue_label"}, "Continue exam");
    case StartCase::RETAKE:
      return copy::replace_token(copy::text({"exam_list", "retake_label"}, "Retake (attempt {n})"),
                                 "n", QString::number(row.retake_number));
    case StartCase::START:
      return copy::text({"exam_list", "start_label"}, "Start exam");
    case StartCase::ANOTHER_SET_TAKEN:
      return copy::text({"exam_list", "another_set_label"}, "Ask the exam team to allow this set");
    case StartCase::WINDOW_CLOSED:
      return QStringLiteral("Exam window closed");
    case StartCase::NO_ATTEMPTS_LEFT:
      return copy::text({"exam_list", "retakes_used"}, "All attempts used");
    case StartCase::SUBMITTED:
      return QStringLiteral("You have already submitted this exam");
    case StartCase::NOT_OPEN_YET:
      return QStringLiteral("Exam not open yet");
    case StartCase::NOT_AVAILABLE:
      break;
  }
  return QStringLiteral("Exam not available");
}

// ---- card painting ----------------------------------------------------------

QSize ExamRowDelegate::sizeHint(const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  // An item without a view is sized, and in paint also drawn, as an ordinary list item.
  const QVariant data = index.data(ROW_VIEW_ROLE);
  if (!data.canConvert<ExamRowView>()) return QStyledItemDelegate::sizeHint(option, index);
  const auto view = data.value<ExamRowView>();
  // The height depends on where the text wraps, so a width is needed first: the list's viewport,
  // else the given rectangle, else 600.
  int width = 600;
  if (const auto* list = qobject_cast<const QListWidget*>(option.widget)) {
    width = list->viewport()->width();
  } else if (option.rect.width() > 0) {
    width = option.rect.width();
  }
  const CardMetrics m = card_metrics(option.font, view, width);
  // With a title 20 high and details 17 high: 20 + 4 + 17, plus 24 padding and 8 margin, makes 73.
  // paint stacks the parts in the same way, so a new line of text has to be added in both.
  const int h = wrapped_height(m.title, view.name, m.text_w) + GAP +
                wrapped_height(m.details, view.details, m.text_w) + 2 * PAD_Y + 2 * MARGIN;
  return {width, h};
}

void ExamRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  const QVariant data = index.data(ROW_VIEW_ROLE);
  if (!data.canConvert<ExamRowView>()) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  const auto view = data.value<ExamRowView>();
  const CardMetrics m = card_metrics(option.font, view, option.rect.width());
  const bool selected = option.state & QStyle::State_Selected;
  const bool hovered = option.state & QStyle::State_MouseOver;
  // Paired with restore at the end, because the view uses the same painter for the next rows.
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  // The margin leaves a strip around the card, which separates neighbouring cards.
  const QRectF card = QRectF(option.rect).adjusted(MARGIN, MARGIN, -MARGIN, -MARGIN);
  painter->setBrush(QColor(selected ? "#e3edff" : hovered ? "#f5f8ff" : "#ffffff"));
  painter->setPen(selected ? QPen(QColor("#0b3d91"), 1.5) : QPen(QColor("#dde3ee"), 1));
  painter->drawRoundedRect(card, 8, 8);

  const int left = static_cast<int>(card.left()) + PAD_X;
  const int top = static_cast<int>(card.top()) + PAD_Y;
  const int title_h = wrapped_height(m.title, view.name, m.text_w);
  painter->setFont(m.title);
  painter->setPen(QColor(selected ? "#0b3d91" : "#102a43"));
  // The rectangle is 2 pixels wider than the measured width, which leaves slack so that a line
  // that just fitted does not wrap again and outgrow its height.
  painter->drawText(QRect(left, top, m.text_w + 2, title_h), Qt::TextWordWrap, view.name);
  painter->setFont(m.details);
  painter->setPen(QColor("#5b6b82"));
  // Measured again with the same font and width as in sizeHint; the title's height decides where
  // the details start.
  const int details_h = wrapped_height(m.details, view.details, m.text_w);
  painter->drawText(QRect(left, top + title_h + GAP, m.text_w + 2, details_h), Qt::TextWordWrap,
                    view.details);

  const auto tone_it = tones().find(view.tone);
  const auto& colours = tone_it != tones().end() ? tone_it->second : tones().at("ok");
  // The pill sits 16 from the card's right edge and is centred in height. In a 600 wide row the
  // card is 592: 16 padding, 464 text, 16 gap, 80 pill and 16 again. A radius of half its height
  // gives it round ends.
  const QRectF pill(card.right() - 16 - m.pill_w, card.center().y() - m.pill_h / 2.0, m.pill_w,
                    m.pill_h);
  painter->setPen(Qt::NoPen);
  painter->setBrush(QColor(colours.first));
  painter->drawRoundedRect(pill, m.pill_h / 2.0, m.pill_h / 2.0);
  painter->setFont(m.pill);
  painter->setPen(QColor(colours.second));
  painter->drawText(pill, Qt::AlignCenter, view.status);
  painter->restore();
}

// ---- the screen -------------------------------------------------------------

ExamListScreen::ExamListScreen(QWidget* parent) : QWidget(parent) {
  // The widgets are created from top to bottom; connections and first texts follow at the end,
  // when everything they touch exists.
  setObjectName("ExamListScreen");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 16, 24, 16);
  layout->setSpacing(10);
  layout->addWidget(new brand::BrandLogo(40, false, this), 0, Qt::AlignLeft);

  auto* header = new QHBoxLayout();
  title_ = new QLabel(QStringLiteral("Assigned examinations"), this);
  title_->setObjectName("ScreenTitle");
  title_->setTextFormat(Qt::PlainText);
  title_->setWordWrap(true);
  refresh_ = new QPushButton(this);
  refresh_->setObjectName("secondary");
  refresh_->setToolTip(QStringLiteral("Load newly assigned exams from the server"));
  header->addWidget(title_, 1);
  header->addWidget(refresh_, 0, Qt::AlignTop);
  layout->addLayout(header);

  status_ = new QLabel(
      QStringLiteral("Tip: if an exam was just assigned, click Refresh or wait for auto-update."),
      this);
  status_->setObjectName("ExamListStatus");
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  status_->setStyleSheet("font-size: 13px; color: #546e7a;");
  layout->addWidget(status_);

  strip_ = new QWidget(this);
  strip_->setObjectName("UploadAlert");
  // Lets the background that style_strip sets by style sheet be painted on this bare widget.
  strip_->setAttribute(Qt::WA_StyledBackground);
  auto* strip_row = new QHBoxLayout(strip_);
  strip_row->setContentsMargins(14, 10, 10, 10);
  auto* strip_column = new QVBoxLayout();
  strip_text_ = new QLabel(strip_);
  strip_text_->setTextFormat(Qt::PlainText);
  strip_text_->setWordWrap(true);
  strip_bar_ = new QProgressBar(strip_);
  strip_bar_->setTextVisible(false);
  strip_bar_->setFixedHeight(8);
  strip_bar_->setRange(0, 100);
  strip_bar_->setAccessibleName(QStringLiteral("Upload progress"));
  strip_column->addWidget(strip_text_);
  strip_column->addWidget(strip_bar_);
  strip_button_ = new QPushButton(strip_);
  strip_row->addLayout(strip_column, 1);
  strip_row->addWidget(strip_button_, 0, Qt::AlignVCenter);
  // The strip stays out of sight until style_strip is given a state that has a look.
  strip_->hide();
  layout->addWidget(strip_);

  list_ = new QListWidget(this);
  list_->setObjectName("ExamList");
  list_->setAccessibleName(QStringLiteral("Assigned exams"));
  list_->setWordWrap(true);
  list_->setTextElideMode(Qt::ElideNone);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Reports pointer moves without a pressed button, which the hover colour of the cards depends
  // on.
  list_->setMouseTracking(true);
  list_->setSpacing(2);
  // Lays the rows out again when the list is resized. Card heights follow the width, so they would
  // otherwise be stale.
  list_->setResizeMode(QListView::Adjust);
  // Cards differ in height with their wrapped text, so one measured size must not be used for all
  // rows.
  list_->setUniformItemSizes(false);
  // The list does not take ownership of a delegate; passing it as the parent makes sure the
  // delegate is deleted with it.
  list_->setItemDelegate(new ExamRowDelegate(list_));
  list_->setStyleSheet(
      "QListWidget#ExamList::item { padding: 12px 14px; border: 1px solid transparent; "
      "font-weight: normal; }"
      "QListWidget#ExamList::item:selected { border: 1px solid transparent; font-weight: normal; "
      "}");
  layout->addWidget(list_, 1);

  auto* footer = new QHBoxLayout();
  sign_out_ = new QPushButton(this);
  sign_out_->setObjectName("secondary");
  sign_out_->setMinimumHeight(40);
  footer->addWidget(sign_out_);
  footer->addStretch(1);
  QWidget* previous = sign_out_;
  // One hidden button per known kind of paper. apply_row_rule shows those released for the
  // selected exam, and previous chains them into the tab order.
  for (const auto& kind : exam::KINDS) {
    auto* button = new QPushButton(QString::fromUtf8(kind.label), this);
    button->setObjectName("secondary");
    button->setMinimumHeight(40);
    button->setToolTip(
        QStringLiteral("Opens the PDF in your computer's PDF viewer (you can save or print it)"));
    button->hide();
    const QString k = QString::fromUtf8(kind.kind);
    paper_buttons_[k] = button;
    footer->addWidget(button);
    setTabOrder(previous, button);
    previous = button;
    // The row is looked up at the time of the click, not stored, since the selection and the rows
    // can change. Nothing is emitted unless the row still lists this kind.
    connect(button, &QPushButton::clicked, this, [this, k] {
      const ExamRow* row = selected_row();
      if (row == nullptr || !row->view) return;
      for (const auto& [kind_name, label] : row->view->papers) {
        if (kind_name == k) {
          Q_EMIT open_paper(row->id, k);
          return;
        }
      }
    });
  }
  start_ = new QPushButton(this);
  start_->setObjectName("ExamListStart");
  start_->setMinimumWidth(260);
  start_->setMinimumHeight(40);
  start_->setEnabled(false);
  footer->addWidget(start_);
  layout->addLayout(footer);

  // Together with the chain made in the loop, the Tab key goes from Refresh to the strip, the
  // list, Sign out, the paper buttons and Start.
  setTabOrder(refresh_, strip_button_);
  setTabOrder(strip_button_, list_);
  setTabOrder(list_, sign_out_);
  setTabOrder(previous, start_);

  // Only set up here; showEvent starts the timer. A timeout emits refresh_requested directly,
  // without the busy text that a click on Refresh shows.
  auto_refresh_.setInterval(AUTO_REFRESH_MS);
  connect(&auto_refresh_, &QTimer::timeout, this, &ExamListScreen::refresh_requested);
  connect(refresh_, &QPushButton::clicked, this, &ExamListScreen::on_refresh_clicked);
  connect(sign_out_, &QPushButton::clicked, this, &ExamListScreen::logout);
  connect(strip_button_, &QPushButton::clicked, this, &ExamListScreen::resume_upload);
  connect(start_, &QPushButton::clicked, this, &ExamListScreen::on_start);
  connect(list_, &QListWidget::currentRowChanged, this, [this] { apply_row_rule(); });
  // Activating a row, for example with Enter, obeys the start button, so it cannot start what the
  // button would not.
  connect(list_, &QListWidget::itemActivated, this, [this] {
    if (start_->isEnabled()) on_start();
  });
  // Needs all widgets, as it also runs apply_row_rule, which sets the start and paper buttons.
  apply_ui_copy();
  start_->setText(copy::text({"exam_list", "start_label"}, "Start exam"));
  start_->setAccessibleName(start_->text());
}

// Gives null for an unknown kind, so the caller has to check.
QPushButton* ExamListScreen::paper_button(const QString& kind) const {
  const auto it = paper_buttons_.find(kind);
  return it == paper_buttons_.end() ? nullptr : it->second;
}

// The pointer leads into rows_ and is good only until set_exams replaces them; do not keep it. An
// empty list or no selection gives null.
const ExamRow* ExamListScreen::selected_row() const {
  const int index = list_->currentRow();
  if (index < 0 || index >= static_cast<int>(rows_.size())) return nullptr;
  return &rows_[static_cast<std::size_t>(index)];
}

void ExamListScreen::set_exams(const std::vector<ExamRow>& rows) {
  // The selection is kept by position. If row 3 was selected and only two rows arrive, the first
  // is selected instead.
  const int remembered = list_->currentRow();
  {
    // clear and setCurrentRow would otherwise fire currentRowChanged and run apply_row_rule while
    // the list and rows_ do not match yet. Because of the blocking, that function is called by
    // hand afterwards.
    const QSignalBlocker block(list_);
    list_->clear();
    rows_ = rows;
    for (const auto& row : rows_) {
      // Giving the list as parent also appends the item, which keeps item order equal to row
      // order.
      auto* item = new QListWidgetItem(row.label, list_);
      if (row.view) {
        item->setData(ROW_VIEW_ROLE, QVariant::fromValue(*row.view));
        item->setData(Qt::AccessibleDescriptionRole, row.view->details);
      }
    }
    if (!rows_.empty()) {
      const int index =
          remembered >= 0 && remembered < static_cast<int>(rows_.size()) ? remembered : 0;
      list_->setCurrentRow(index);
    }
  }
  apply_row_rule();
  set_status(QStringLiteral("%1 exam(s) assigned \u00b7 the list updates by itself every %2s")
                 .arg(rows_.size())
                 .arg(AUTO_REFRESH_MS / 1000));
  // Ends the busy state that a click on Refresh began.
  set_refreshing(false);
}

// Brings the footer in line with the selected row. It runs after a change of selection, of the
// rows or of the texts, and may be repeated freely.
void ExamListScreen::apply_row_rule() {
  const ExamRow* row = selected_row();
  // With nothing selected, Start keeps its ordinary wording but is disabled, and no paper can be
  // opened.
  if (row == nullptr) {
    start_->setEnabled(false);
    start_->setText(copy::text({"exam_list", "start_label"}, "Start exam"));
    start_->setAccessibleName(start_->text());
    for (auto& [kind, button] : paper_buttons_) button->hide();
    return;
  }
  for (auto& [kind, button] : paper_buttons_) {
    bool released = false;
    QString label;
    if (row->view) {
      for (const auto& [k, l] : row->view->papers) {
        if (k == kind) {
          released = true;
          label = l;
        }
      }
    }
    button->setVisible(released);
    if (released) {
      // The button is shared by all rows, so one disabled through set_paper_busy is enabled again
      // here.
      button->setEnabled(true);
      // The text key is built from the kind, with the label from the exam record as the fallback.
      button->setText(copy::text({"exam_list", to_std(kind + "_label")}, to_std(label)));
      button->setAccessibleName(button->text());
    }
  }
  start_->setEnabled(row->can_start);
  start_->setText(start_wording(*row));
  start_->setAccessibleName(start_->text());
}

// Reached from the button and from activating a row; can_start is tested again so that both follow
// the row's rule.
void ExamListScreen::on_start() {
  const ExamRow* row = selected_row();
  if (row != nullptr && row->can_start) Q_EMIT start_exam(row->id);
}

// The button is disabled before the signal goes out, which stops repeated clicks. set_exams
// enables it again through set_refreshing.
void ExamListScreen::on_refresh_clicked() {
  set_status(QStringLiteral("Refreshing exam list\u2026"));
  refresh_->setEnabled(false);
  Q_EMIT refresh_requested();
}

void ExamListScreen::set_candidate_name(const QString& name) {
  // Kept so that apply_ui_copy can build the greeting again when its template changes.
  candidate_name_ = name;
  title_->setText(copy::format_named({"exam_list", "hello_template"},
                                     "Hello {name}. Choose an assigned exam.", {{"name", name}}));
}

void ExamListScreen::set_status(const QString& text) {
  status_->setText(text);
  status_->setAccessibleName(text);
}

void ExamListScreen::set_refreshing(bool busy) {
  refresh_->setEnabled(!busy);
  refresh_->setText(busy ? QStringLiteral("Refreshing\u2026")
                         : copy::text({"exam_list", "refresh_label"}, "Refresh exams"));
  refresh_->setAccessibleName(refresh_->text());
}

// Sets the strip's colours and visibility for a state. A name without a look, such as "hidden",
// hides the strip; the state is stored in either case, because apply_ui_copy reads it to choose
// the button text.
void ExamListScreen::style_strip(const QString& state) {
  struct Look {
    const char* bg;
    const char* border;
    const char* text;
  };
  static const std::map<QString, Look> looks = {
      {"uploading", {"#eef4ff", "#c9d8f5", "#0b3d91"}},
      {"pending", {"#fff8e6", "#f3dca4", "#7a4a00"}},
      {"failed", {"#fdecea", "#f5c2bf", "#b71c1c"}},
  };
  upload_state = state;
  const auto it = looks.find(state);
  if (it == looks.end()) {
    strip_->hide();
    return;
  }
  const Look& l = it->second;
  strip_->setStyleSheet(
      QStringLiteral("QWidget#UploadAlert { background: %1; border: 1px solid %2; "
                     "border-radius: 8px; }"
                     "QWidget#UploadAlert QLabel { color: %3; font-weight: bold; font-size: 14px; "
                     "background: transparent; }"
                     "QWidget#UploadAlert QProgressBar { background: %2; border: none; "
                     "border-radius: 4px; }"
                     "QWidget#UploadAlert QProgressBar::chunk { background: %3; "
                     "border-radius: 4px; }")
          .arg(QString::fromUtf8(l.bg), QString::fromUtf8(l.border), QString::fromUtf8(l.text)));
  strip_->show();
}

// Shows progress without a button, as there is nothing to press while an upload runs.
void ExamListScreen::set_upload_running(int percent) {
  style_strip(QStringLiteral("uploading"));
  const QString pct = QString::number(percent);
  strip_text_->setText(copy::format_named(
      {"exam_list", "upload_running"},
      "Uploading exam data in the background ({percent}%). You can start or continue an exam "
      "now: the upload pauses during the exam and finishes afterwards.",
      {{"percent", pct}}));
  strip_text_->setAccessibleName(strip_text_->text());
  // A progress bar ignores a value outside its range, so without the clamp 101 would leave the old
  // position standing.
  strip_bar_->setValue(std::clamp(percent, 0, 100));
  strip_bar_->show();
  strip_button_->hide();
}

// A given detail text is shown instead of the standard sentence, and count is then not used.
void ExamListScreen::set_pending_upload(bool visible, const QString& detail, int count) {
  if (!visible) {
    style_strip(QStringLiteral("hidden"));
    return;
  }
  style_strip(QStringLiteral("pending"));
  strip_text_->setText(
      !detail.isEmpty()
          ? detail
          : copy::format_named({"exam_list", "upload_waiting"},
                               "{count} exam data file(s) from an earlier exam are still on this "
                               "computer. They upload in the background; you can start your exam.",
                               {{"count", QString::number(count)}}));
  strip_text_->setAccessibleName(strip_text_->text());
  strip_bar_->hide();
  strip_button_->setText(copy::text({"exam_list", "upload_now_label"}, "Upload now"));
  strip_button_->setAccessibleName(strip_button_->text());
  strip_button_->show();
}

void ExamListScreen::set_upload_failed(const QString& detail) {
  style_strip(QStringLiteral("failed"));
  strip_text_->setText(detail);
  strip_text_->setAccessibleName(detail);
  // The bar and the button swap places: a waiting or failed upload has a button and no bar, a
  // running one the reverse.
  strip_bar_->hide();
  strip_button_->setText(copy::text({"exam_list", "upload_retry_label"}, "Retry upload"));
  strip_button_->setAccessibleName(strip_button_->text());
  strip_button_->show();
}

void ExamListScreen::set_paper_busy(const QString& kind, bool busy) {
  if (QPushButton* b = paper_button(kind)) b->setEnabled(!busy);
}

// Writes the editable texts again without changing the screen's state, so it can be called at any
// time after construction.
void ExamListScreen::apply_ui_copy() {
  // The busy state is read back from the button, which counts as busy when it is disabled and
  // shows the busy text.
  set_refreshing(!refresh_->isEnabled() && refresh_->text() == QStringLiteral("Refreshing\u2026"));
  if (upload_state == QLatin1String("pending")) {
    strip_button_->setText(copy::text({"exam_list", "upload_now_label"}, "Upload now"));
  } else if (upload_state == QLatin1String("failed")) {
    strip_button_->setText(copy::text({"exam_list", "upload_retry_label"}, "Retry upload"));
  }
  strip_button_->setAccessibleName(strip_button_->text());
  sign_out_->setText(copy::text({"exam_list", "sign_out_label"}, "Sign out"));
  sign_out_->setAccessibleName(sign_out_->text());
  // Without a name the title keeps the neutral text from the constructor.
  if (!candidate_name_.isEmpty()) set_candidate_name(candidate_name_);
  apply_row_rule();
}

void ExamListScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The guard keeps a repeated show event from starting the interval over.
  if (!auto_refresh_.isActive()) auto_refresh_.start();
}

void ExamListScreen::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A hidden screen asks for no updates; the next show event starts a full interval.
  auto_refresh_.stop();
}

}  // namespace ovira::ui::screens
