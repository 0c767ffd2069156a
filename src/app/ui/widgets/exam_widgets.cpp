/*
 * Builds and drives the custom widgets of an exam screen, each fed by plain setter calls and
 * reporting back through Qt signals. Answer states enter the palette grid, which turns each into a
 * status, a colour and a spoken name, then refits its columns to the scroll area it follows.
 * Option cards wrap a check box or radio button and a transparent HTML view, and route left clicks
 * from either the card or the view into one activation path. The number field filters keys before
 * the line edit sees them. Pop-ups watch their parent, anchors and the pop-up above through event
 * filters and place themselves again when those move. Several widgets cache what they last showed,
 * so repeated calls with the same values cost little.
 */
#include "app/ui/widgets/exam_widgets.h"

#include <QAccessible>
#include <QButtonGroup>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextDocument>
#include <QTextFrame>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/config/constants.h"
#include "app/input/key_classifier.h"
#include "app/questions/renderer.h"
#include "app/ui/style.h"
#include "app/ui/ui_copy.h"

namespace ovira::ui::widgets {

namespace {

// Looks the status up in the style's colour table; a key the table lacks gives a neutral grey
// instead of failing.
QString colour_for(const std::string& status) {
  const auto& colours = style::nav_colors();
  const auto it = colours.find(status);
  return QString::fromStdString(it == colours.end() ? std::string("#cfd8dc") : it->second);
}

// `colour_key` is looked up in the navigator's colour table and `copy_key` in the copy pack, so
// the two may differ for one row: "Not answered" uses the colour of "visited".
struct LegendItem {
  const char* text;
  const char* colour_key;
  const char* copy_key;
};

// The order matters twice: the legend's labels are built from this array and later renamed by
// index from `legend_entries`, which walks it too. The last of the five is the one that gets a row
// to itself in two columns.
constexpr LegendItem LEGEND[] = {
    {"Answered", "answered", "answered"},
    {"Not answered", "visited", "not_answered"},
    {"Marked", "marked_for_review", "marked"},
    {"Not visited", "unvisited", "not_visited"},
    {"Answered & marked", "answered_and_marked", "answered_and_marked"},
};

}  // namespace

// An unknown status falls through to "not visited", the same words as a question never opened.
QString nav_status_words(const std::string& status) {
  if (status == config::NAV_ANSWERED) return QStringLiteral("answered");
  if (status == config::NAV_VISITED) return QStringLiteral("not answered");
  if (status == config::NAV_MARKED) return QStringLiteral("marked for review");
  if (status == config::NAV_ANSWERED_MARKED)
    return QStringLiteral("answered and marked for review");
  return QStringLiteral("not visited");
}

// ---- navigator -------------------------------------------------------------

QuestionNavigator::QuestionNavigator(QWidget* parent) : QWidget(parent) {
  setObjectName("QuestionNavigator");
  grid_ = new QGridLayout(this);
  grid_->setSpacing(SPACING);
  grid_->setContentsMargins(MARGIN, MARGIN, MARGIN, MARGIN);
  grid_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

// One widest button is set aside, then each further column costs the narrowest width plus one gap.
// With a width of 300 and buttons of 50, 292 px are usable and 1 + 242 / 54 gives 5 columns. The
// result lies between 1 and MAX_COLUMNS, which keeps the division in `relayout` valid.
int QuestionNavigator::columns_for(int width, int widest, int narrowest) {
  const int usable = width - 2 * MARGIN;
  const int columns = 1 + (usable - widest) / (narrowest + SPACING);
  // A viewport narrower than one button gives a negative quotient that
  // rounds towards zero; one column is the least.
  return std::clamp(usable < widest ? 1 : columns, 1, MAX_COLUMNS);
}

// Replaces the buttons; zero or a negative count leaves the grid empty. `current_` is not touched,
// so it can point past the new end until the next `refresh`.
void QuestionNavigator::set_count(int n) {
  for (QPushButton* b : buttons_) {
    grid_->removeWidget(b);
    b->hide();
    // Deletion waits for the event loop, so a rebuild started from a button's own click does not
    // destroy the sender under its signal. Until then the old button is hidden and out of the
    // grid.
    b->deleteLater();
  }
  buttons_.clear();
  // `shown_` and `hint_widths_` run parallel to `buttons_` by index, so the three must be reset
  // together; -1 marks a width not yet measured.
  shown_.assign(static_cast<std::size_t>(std::max(n, 0)), {std::string(), false});
  hint_widths_.assign(static_cast<std::size_t>(std::max(n, 0)), -1);
  for (int i = 0; i < n; ++i) {
    auto* b = new QPushButton(QString::number(i + 1), this);
    b->setObjectName("NavigatorButton");
    b->setMinimumSize(28, 28);
    b->setCursor(Qt::PointingHandCursor);
    b->setAccessibleName(QStringLiteral("Question %1, not visited").arg(i + 1));
    // The signal carries the zero-based index, while the caption and the spoken name count from 1.
    connect(b, &QPushButton::clicked, this, [this, i] { Q_EMIT jumped(i); });
    buttons_.push_back(b);
  }
  relayout();
}

// Measures only the buttons whose cached width was dropped, then moves the grid only if the column
// count changes. Without buttons the fallback width stands in for both measures.
void QuestionNavigator::fit_width(int width) {
  int widest = FALLBACK_WIDTH;
  int narrowest = FALLBACK_WIDTH;
  if (!buttons_.empty()) {
    widest = 0;
    narrowest = 1 << 20;
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
      if (hint_widths_[i] < 0) hint_widths_[i] = buttons_[i]->sizeHint().width();
      widest = std::max(widest, hint_widths_[i]);
      narrowest = std::min(narrowest, hint_widths_[i]);
    }
  }
  const int columns = columns_for(width, widest, narrowest);
  if (columns == columns_) return;
  columns_ = columns;
  relayout();
}

// Fills the grid row by row: with 5 columns, index 7 lands in row 1, column 2.
void QuestionNavigator::relayout() {
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    grid_->removeWidget(buttons_[i]);
    grid_->addWidget(buttons_[i], static_cast<int>(i) / columns_, static_cast<int>(i) % columns_);
  }
}

void QuestionNavigator::follow(QScrollArea* area) {
  area_ = area;
  // The grid chooses its columns to suit the viewport, so sideways scrolling is switched off.
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->viewport()->installEventFilter(this);
}

// A new font or style can change the size hints, so the cached widths are dropped here; they are
// measured again at the next `fit_width`, not at once.
void QuestionNavigator::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) {
    std::fill(hint_widths_.begin(), hint_widths_.end(), -1);
  }
}

bool QuestionNavigator::eventFilter(QObject* watched, QEvent* event) {
  if (area_ && watched == area_->viewport() && event->type() == QEvent::Resize) {
    // The viewport's width leaves out the vertical scroll bar, which the scroll area's own width
    // would include. The event is passed on, not consumed.
    fit_width(area_->viewport()->width());
  }
  return QWidget::eventFilter(watched, event);
}

// Restyles just the buttons whose status or current mark changed, then refits and scrolls. Moving
// from question 3 to 4 with the statuses unchanged touches two buttons: one loses the thick
// border, the other gains it.
void QuestionNavigator::refresh(const std::vector<exam::AnswerState>& answers, int current) {
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    const std::string status =
        i < answers.size() ? exam::nav_status(answers[i]) : std::string(config::NAV_UNVISITED);
    const bool is_current = static_cast<int>(i) == current;
    if (i < shown_.size() && shown_[i].first == status && shown_[i].second == is_current) continue;
    if (i < shown_.size()) shown_[i] = {status, is_current};
    const QString colour = colour_for(status);
    buttons_[i]->setStyleSheet(
        QStringLiteral("QPushButton{background:%1;color:white;border-radius:4px;border:%2;}"
                       "QPushButton:hover,QPushButton:pressed{background:%1;}")
            .arg(colour, is_current ? QStringLiteral("3px solid #0b3d91")
                                    : QStringLiteral("1px solid white")));
    // The border is 3 px on the current button and 1 px elsewhere, so a restyle can change the
    // size hint and the cached width no longer holds.
    hint_widths_[i] = -1;
    buttons_[i]->setProperty("nav_status", QString::fromStdString(status));
    QString name = QStringLiteral("Question %1, %2").arg(i + 1).arg(nav_status_words(status));
    if (is_current) name += QStringLiteral(", current");
    buttons_[i]->setAccessibleName(name);
  }
  current_ = current;
  if (area_) {
    fit_width(area_->viewport()->width());
    // A changed column count gives the buttons new positions only once the layout has run, so
    // scrolling waits for the next turn of the event loop. With `this` as context the call is
    // dropped if the navigator is destroyed first.
    QTimer::singleShot(0, this, &QuestionNavigator::scroll_to_current);
  }
}

void QuestionNavigator::scroll_to_current() {
  // The call may arrive late: the scroll area may be gone, which clears the guarded pointer, or
  // `set_count` may have shortened the list since.
  if (!area_ || current_ < 0 || current_ >= static_cast<int>(buttons_.size())) return;
  QPushButton* b = buttons_[static_cast<std::size_t>(current_)];
  if (b == nullptr) return;
  // The vertical margin of half a button plus 4 px keeps part of the neighbouring row in sight; a
  // button 28 px high gets 18 px.
  area_->ensureWidgetVisible(b, 0, b->height() / 2 + 4);
}

// ---- legend ----------------------------------------------------------------

PaletteLegend::PaletteLegend(QWidget* parent) : QWidget(parent) {
  setObjectName("PaletteLegend");
  grid_ = new QGridLayout(this);
  grid_->setHorizontalSpacing(8);
  grid_->setVerticalSpacing(6);
  grid_->setContentsMargins(0, 2, 0, 6);
  // The side panel decides the width and the legend follows it (one or two
  // columns); the two-column width must not hold the panel open.
  grid_->setSizeConstraint(QLayout::SetNoConstraint);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
  for (const LegendItem& item : LEGEND) {
    auto* cell = new QWidget(this);
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* chip = new QFrame(cell);
    chip->setFixedSize(16, 16);
    chip->setStyleSheet(QStringLiteral("background:%1;border:1px solid #607d8b;border-radius:3px;")
                            .arg(colour_for(item.colour_key)));
    auto* label = new QLabel(QString::fromUtf8(item.text), cell);
    label->setStyleSheet(QStringLiteral("color:#102a43;font-size:13px;font-weight:600;"));
    label->setWordWrap(false);
    label->setMinimumHeight(20);
    row->addWidget(chip);
    row->addWidget(label, 1);
    labels_.push_back(label);
    cells_.push_back(cell);
  }
  // `columns_` starts at 0, so this first call is not taken for a repeat and does place the cells.
  lay_out(2);
}

// Places the cells again for 1 or 2 columns and returns early when nothing changes, which keeps
// repeated resizes cheap. `columns` is a divisor here and must be at least 1.
void PaletteLegend::lay_out(int columns) {
  if (columns == columns_) return;
  columns_ = columns;
  for (QWidget* cell : cells_) grid_->removeWidget(cell);
  const int count = static_cast<int>(cells_.size());
  for (int i = 0; i < count; ++i) {
    // A last cell that begins a row spans it.
    const bool spans = i == count - 1 && i % columns == 0;
    grid_->addWidget(cells_[static_cast<std::size_t>(i)], i / columns, i % columns, 1,
                     spans ? columns : 1);
  }
  // Rounds up: five cells in two columns need (5 + 1) / 2 = 3 rows, giving a minimum height of 3 *
  // 26 + 8 = 86 px, against 138 px in one column.
  const int rows = (count + columns - 1) / columns;
  // Runs over as many rows as there are cells, not just those in use, so that going from five rows
  // to three clears the minimum height left on the last two.
  for (int r = 0; r < count; ++r) grid_->setRowMinimumHeight(r, r < rows ? 22 : 0);
  setMinimumHeight(rows * 26 + 8);
}

void PaletteLegend::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  int widest = 0;
  // The fifth cell is left out of the measure because it spans both columns and so does not limit
  // their width.
  for (std::size_t i = 0; i < cells_.size() && i < 4; ++i) {
    widest = std::max(widest, cells_[i]->sizeHint().width());
  }
  lay_out(width() >= 2 * widest + 8 ? 2 : 1);
}

std::vector<LegendEntry> legend_entries() {
  std::vector<LegendEntry> out;
  for (const LegendItem& item : LEGEND) {
    out.push_back(
        {copy::text({"exam", "legend", item.copy_key}, item.text), colour_for(item.colour_key)});
  }
  return out;
}

// Changes the texts only; the column choice is reconsidered at the next resize.
void PaletteLegend::apply_ui_copy() {
  const auto entries = legend_entries();
  for (std::size_t i = 0; i < labels_.size() && i < entries.size(); ++i) {
    labels_[i]->setText(entries[i].text);
  }
}

QStringList PaletteLegend::texts() const {
  QStringList out;
  for (QLabel* l : labels_) out << l->text();
  return out;
}

// ---- header tiles ----------------------------------------------------------

HeaderStats::HeaderStats(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  const struct {
    const char* key;
    const char* caption;
    const char* short_caption;
    const char* accent;
  } tiles[] = {{"answered", "Answered", "Answered", "answered"},
               {"not_answered", "Not answered", "Not ans.", "visited"},
               {"marked", "Marked", "Marked", "marked_for_review"}};
  for (const auto& t : tiles) {
    auto* tile = new QFrame(this);
    tile->setObjectName("HeaderStat");
    tile->setStyleSheet(
        QStringLiteral("QFrame#HeaderStat{background:rgba(255,255,255,26);border-left:4px solid "
                       "%1;border-radius:6px;}")
            .arg(colour_for(t.accent)));
    auto* col = new QVBoxLayout(tile);
    col->setContentsMargins(10, 3, 12, 3);
    col->setSpacing(0);
    // The key names the entry read from the counts map, while the accent is a navigator status
    // used for the colour, hence "not_answered" beside "visited".
    Tile entry{t.key, QString::fromUtf8(t.caption), QString::fromUtf8(t.short_caption)};
    entry.value = new QLabel(QStringLiteral("0"), tile);
    entry.value->setObjectName("HeaderStatValue");
    entry.label = new QLabel(entry.caption, tile);
    entry.label->setObjectName("HeaderStatLabel");
    col->addWidget(entry.value);
    col->addWidget(entry.label);
    row->addWidget(tile);
    tiles_.push_back(entry);
  }
}

// A count missing from the map shows as 0. The labels are written first because `text`, which
// supplies the accessible name, reads the numbers back from them.
void HeaderStats::set_counts(const std::map<std::string, int>& counts) {
  for (Tile& t : tiles_) {
    const auto it = counts.find(t.key);
    t.value->setText(QString::number(it == counts.end() ? 0 : it->second));
  }
  setAccessibleName(text());
}

void HeaderStats::set_compact(bool compact) {
  for (Tile& t : tiles_) t.label->setText(compact ? t.short_caption : t.caption);
}

// Uses the full captions even when the tiles show the short ones, so the accessible name does not
// change with the compact layout.
QString HeaderStats::text() const {
  QStringList parts;
  for (const Tile& t : tiles_) parts << t.caption + QStringLiteral(": ") + t.value->text();
  return parts.join(QStringLiteral("  "));
}

// ---- timer -----------------------------------------------------------------

QString timer_text(std::int64_t remaining_ms) {
  const std::int64_t seconds = std::max<std::int64_t>(remaining_ms, 0) / 1000;
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
      .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

TimerLabel::TimerLabel(QWidget* parent) : QLabel(QStringLiteral("00:00:00"), parent) {
  setObjectName("TimerLabel");
  setAccessibleName(QStringLiteral("Time left 00:00:00"));
}

// Safe to call at any rate, as text, style and names are written only when they differ. The low
// state begins strictly below 300000 ms, so exactly 00:05:00 still has the normal look, and it is
// undone if the time rises again.
void TimerLabel::set_ms(std::int64_t remaining_ms) {
  const QString text = timer_text(remaining_ms);
  if (text != this->text()) setText(text);
  const bool low = remaining_ms < 300000;
  if (low != low_) {
    low_ = low;
    setStyleSheet(low ? QStringLiteral("color:#ff8a80;font-size:22px;font-weight:700;")
                      : QString());
    if (low) {
      // Told once when it turns low, not every second.
      QAccessibleEvent ev(this, QAccessible::Alert);
      QAccessible::updateAccessibility(&ev);
    }
  }
  // The name follows the minute so a screen reader is not flooded; the
  // description holds the exact time for whoever asks (it is not announced).
  const QString name = QStringLiteral("Time left %1%2")
                           .arg(text.left(text.size() - 3),
                                low ? QStringLiteral(", less than five minutes") : QString());
  if (name != accessibleName()) setAccessibleName(name);
  if (text != accessibleDescription()) setAccessibleDescription(text);
}

// Takes over both labels by making them its children, so they are destroyed with the block;
// neither may be null.
TimerBlock::TimerBlock(TimerLabel* timer, QLabel* save_status, QWidget* parent) : QWidget(parent) {
  setObjectName("TimerBlock");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(12, 2, 12, 2);
  col->setSpacing(0);
  caption = new QLabel(QStringLiteral("Time left"), this);
  caption->setObjectName("TimerCaption");
  // The cast gives the braced list a single element type; with a `TimerLabel*` among `QLabel*`
  // values it could not be deduced.
  for (QLabel* l : {caption, static_cast<QLabel*>(timer), save_status}) {
    l->setParent(this);
    col->addWidget(l, 0, Qt::AlignHCenter);
  }
}

// ---- HTML view -------------------------------------------------------------

HtmlContentView::HtmlContentView(bool compact, int max_height, QWidget* parent)
    : QTextBrowser(parent), compact_(compact), max_height_(max_height) {
  setObjectName("ExamHtmlView");
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setReadOnly(true);
  setAcceptRichText(true);
  setFrameShape(QFrame::StyledPanel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A compact view shows no scroll bar and has its height set by `fit_height`; a full view expands
  // and scrolls.
  if (compact_) {
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  } else {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  }
  document()->setDocumentMargin(8);
  setStyleSheet(
      QStringLiteral("QTextBrowser#ExamHtmlView{background:white;color:#111111;border:1px solid "
                     "#d7deed;border-radius:8px;padding:8px;}"));
  apply_light_palette();
}

// Sets the colours explicitly on both the widget and its viewport, since the viewport paints the
// area behind the text. In the see-through state the automatic background fill must be off too, or
// the card behind would be covered.
void HtmlContentView::apply_light_palette() {
  QPalette p = palette();
  if (see_through_) {
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::Window, Qt::transparent);
  } else {
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::Window, Qt::white);
  }
  p.setColor(QPalette::Text, QColor("#111111"));
  p.setColor(QPalette::WindowText, QColor("#111111"));
  p.setColor(QPalette::Highlight, QColor("#cfe0ff"));
  p.setColor(QPalette::HighlightedText, QColor("#0b3d91"));
  setPalette(p);
  viewport()->setPalette(p);
  setAutoFillBackground(!see_through_);
  viewport()->setAutoFillBackground(!see_through_);
}

void HtmlContentView::set_question_html(const QString& body_html) {
  apply_light_palette();
  const std::string body = body_html.isEmpty() ? std::string("<p></p>") : body_html.toStdString();
  setHtml(QString::fromStdString(questions::wrap_question_document(body)));
  // `setHtml` rebuilds the document together with its root frame, so the transparent frame
  // background has to be put back after each new text.
  if (see_through_) make_see_through();
  apply_light_palette();
  // The fit waits for the event loop so that pending layout work can give the view its real width
  // first.
  if (compact_) QTimer::singleShot(0, this, &HtmlContentView::fit_height);
}

// Switches the view to compact for good; nothing in this class turns it back.
void HtmlContentView::set_compact_html(const QString& body_html) {
  if (!compact_) {
    compact_ = true;
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  set_question_html(body_html);
}

void HtmlContentView::make_see_through() {
  see_through_ = true;
  document()->setDocumentMargin(2);
  QTextFrameFormat fmt = document()->rootFrame()->frameFormat();
  fmt.setBackground(Qt::transparent);
  document()->rootFrame()->setFrameFormat(fmt);
  apply_light_palette();
}

// Lays the text out at the viewport's width and fixes the widget's height to the result. Before
// the view has a width, 400 px is assumed, and 160 px is the least. `max_height_` must not be
// below the lower clamp bounds of 20 and 36, as `std::clamp` needs ordered limits.
void HtmlContentView::fit_height() {
  if (!compact_) return;
  int width =
      viewport()->width() > 0 ? viewport()->width() : (this->width() > 0 ? this->width() : 400);
  width = std::max(160, width);
  document()->setTextWidth(width);
  const double doc_h = document()->size().height();
  int h = 0;
  if (see_through_) {
    // The extra is what frame and padding take around the viewport. A text 43.6 px high in a
    // widget of 40 px with a viewport of 36 px gives 44 + 4 = 48.
    const int extra = std::max(0, height() - viewport()->height());
    h = std::clamp(static_cast<int>(doc_h + 0.5) + extra, 20, max_height_);
  } else {
    h = std::max(static_cast<int>(doc_h) + 20, fontMetrics().lineSpacing() + 24);
    h = std::clamp(h, 36, max_height_);
  }
  // Fixing the height causes a resize, and `resizeEvent` calls this method again; the comparison
  // ends that loop once the height has settled.
  if (h != height()) setFixedHeight(h);
}

void HtmlContentView::resizeEvent(QResizeEvent* event) {
  QTextBrowser::resizeEvent(event);
  if (compact_) fit_height();
}

// Lets a press on a compact view act on the option card that is its direct parent. The card's own
// filter on the viewport takes left presses earlier and consumes them, so one press does not
// toggle a check box twice.
void HtmlContentView::mousePressEvent(QMouseEvent* event) {
  if (compact_ && event->button() == Qt::LeftButton) {
    if (auto* card = qobject_cast<HtmlOptionRow*>(parentWidget())) {
      card->activate_from_click();
      event->accept();
      return;
    }
  }
  QTextBrowser::mousePressEvent(event);
}

// ---- option card -----------------------------------------------------------

HtmlOptionRow::HtmlOptionRow(const QString& label_, const QString& option_html, bool multi,
                             QWidget* parent)
    : QFrame(parent), label(label_), multi_(multi) {
  setObjectName("ExamOptionRow");
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  setMinimumHeight(54);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 8, 10, 8);
  row->setSpacing(10);
  const QString text = QStringLiteral("(") + label + QStringLiteral(")");
  if (multi_) {
    auto* box = new QCheckBox(text, this);
    connect(box, &QCheckBox::stateChanged, this, [this](int state) {
      update_look();
      Q_EMIT state_changed(state);
    });
    control_ = box;
  } else {
    auto* radio = new QRadioButton(text, this);
    // Qt's automatic exclusion works only among radio buttons with the same parent, and each of
    // these sits alone in its card. Choosing one card therefore clears no other from here; keeping
    // a single choice is up to the code that holds the cards.
    radio->setAutoExclusive(false);
    connect(radio, &QRadioButton::toggled, this, [this](bool on) {
      // The look is updated before the signal goes out, so a listener already finds the card in
      // its new state.
      update_look();
      Q_EMIT toggled(on);
    });
    control_ = radio;
  }
  control_->setObjectName("ExamOptionControl");
  body_ = new HtmlContentView(true, 900, this);
  body_->setObjectName("ExamOptionBody");
  body_->setStyleSheet(QStringLiteral("background:transparent;border:none;padding:2px;"));
  body_->setTextInteractionFlags(Qt::NoTextInteraction);
  body_->viewport()->setCursor(Qt::PointingHandCursor);
  body_->make_see_through();
  body_->viewport()->installEventFilter(this);
  row->addWidget(control_, 0, Qt::AlignVCenter);
  row->addWidget(body_, 1);
  // A temporary document strips the markup to get the plain text for the accessible name.
  QTextDocument plain;
  plain.setHtml(option_html);
  show_option(label, option_html, plain.toPlainText());
  update_look();
}

void HtmlOptionRow::show_option(const QString& label_, const QString& option_html,
                                const QString& plain_text) {
  label = label_;
  const QString text = QStringLiteral("(") + label + QStringLiteral(")");
  if (control_->text() != text) control_->setText(text);
  body_->set_question_html(option_html);
  // The control reads the card's whole text, not just "(A)".
  const QString full = text + QStringLiteral(" ") + plain_text.simplified();
  control_->setAccessibleName(full);
  setAccessibleName(full);
}

// Acts like a click on the control: a multiple-choice card flips, a single-choice card is only
// ever switched on, so clicking it again emits nothing.
void HtmlOptionRow::activate_from_click() {
  if (multi_) {
    control_->setChecked(!control_->isChecked());
  } else {
    control_->setChecked(true);
  }
  update_look();
}

void HtmlOptionRow::setChecked(bool checked) {
  // Blocking the control's signals keeps a state set by code from being reported as the student's
  // choice. The connected lambdas do not run either, which is why the look is updated by hand
  // below.
  const QSignalBlocker blocker(control_);
  control_->setChecked(checked);
  update_look();
}

bool HtmlOptionRow::isChecked() const {
  return control_->isChecked();
}

void HtmlOptionRow::update_look() {
  const QString value = control_->isChecked() ? QStringLiteral("true") : QStringLiteral("false");
  if (property("selected").toString() == value) return;
  setProperty("selected", value);
  // Style sheet rules that depend on a property are not evaluated again when the property changes,
  // so the style is taken off and applied anew. The early return above spares that cost when the
  // state is the same.
  style()->unpolish(this);
  style()->polish(this);
}

void HtmlOptionRow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    activate_from_click();
    event->accept();
    return;
  }
  QFrame::mousePressEvent(event);
}

// Presses on the HTML view go to its viewport, not to the card, so they are caught here; returning
// true stops the view from handling the press as well.
bool HtmlOptionRow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == body_->viewport() && event->type() == QEvent::MouseButtonPress &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    activate_from_click();
    return true;
  }
  return QFrame::eventFilter(watched, event);
}

// ---- number field ----------------------------------------------------------

bool numerical_text_acceptable(const QString& text) {
  static const QRegularExpression re(QStringLiteral("^-?\\d*[.,]?\\d*$"));
  return re.match(text).hasMatch();
}

NumericalAnswerEdit::NumericalAnswerEdit(QWidget* parent) : QLineEdit(parent) {
  setObjectName("HvNumericalAnswer");
  setProperty("hv_numerical_answer", true);
  setPlaceholderText(QStringLiteral("Enter numerical answer"));
  setMaximumWidth(360);
  setMinimumHeight(40);
  setAccessibleName(QStringLiteral("Your answer"));
  // The validator matches the whole text by itself, so the pattern needs no anchors; it must stay
  // in step with the one in `numerical_text_acceptable`.
  setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?\\d*[.,]?\\d*")), this));
}

// With the guard off this is an ordinary line edit. With it on, print and screenshot combinations
// are tested first so that they raise their own signals instead of the general one. Held keys
// repeat, so signals are sent for the first press only, while each repeat is still swallowed.
void NumericalAnswerEdit::keyPressEvent(QKeyEvent* event) {
  if (!guard_on) {
    QLineEdit::keyPressEvent(event);
    return;
  }
  const auto key = event->key();
  const auto mods = event->modifiers();
  if (input::is_print_combo(key, mods)) {
    if (!event->isAutoRepeat()) Q_EMIT restricted_print();
    event->accept();
    return;
  }
  if (input::is_screenshot_combo(key, mods)) {
    if (!event->isAutoRepeat()) Q_EMIT restricted_screenshot();
    event->accept();
    return;
  }
  const input::NativeKey native{event->nativeVirtualKey(), event->nativeScanCode()};
  const auto verdict = input::classify_exam_key(key, mods, true, native);
  if (verdict == input::KEY_ALLOW) {
    // A physical digit key types its digit whatever the layout says (a
    // French digit row sends "&", "é", ... without Shift).
    const int digit = input::physical_digit(native);
    if (digit >= 0 && !(key >= Qt::Key_0 && key <= Qt::Key_9)) {
      // `insert` replaces any selection and still goes through the validator, so this path keeps
      // to the same number format as normal typing.
      insert(QString::number(digit));
      event->accept();
      return;
    }
    QLineEdit::keyPressEvent(event);
    return;
  }
  if (verdict == input::KEY_LOCKOUT && !event->isAutoRepeat()) Q_EMIT disallowed_key();
  // Refused keys are accepted as events so that they do not travel on to the parent widget;
  // verdicts other than a lockout are dropped without a signal.
  event->accept();
}

// ---- pop-up ----------------------------------------------------------------

ToastPopup::ToastPopup(QWidget* parent, const QString& object_name, std::vector<QWidget*> anchors,
                       ToastPopup* stack_under)
    : QLabel(parent), stack_under_(stack_under) {
  setObjectName(object_name);
  setWordWrap(true);
  setAlignment(Qt::AlignCenter);
  setTextFormat(Qt::PlainText);
  // A new window or a focused widget would take the focus from the exam,
  // and losing the focus counts against the student.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_StyledBackground);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(14);
  shadow->setOffset(0, 2);
  shadow->setColor(QColor(0, 0, 0, 45));
  setGraphicsEffect(shadow);
  // The button is a child of the parent, not of the label, because a widget transparent to the
  // mouse keeps clicks from its children as well. Its position, visibility and stacking must
  // therefore be kept in step by hand.
  close_ = new QToolButton(parent);
  close_->setObjectName(object_name + QStringLiteral("Close"));
  close_->setText(QStringLiteral("✕"));
  close_->setToolTip(QStringLiteral("Hide this message"));
  close_->setAccessibleName(QStringLiteral("Close warning"));
  close_->setFixedSize(26, 26);
  close_->setFocusPolicy(Qt::NoFocus);
  close_->setCursor(Qt::PointingHandCursor);
  close_->setAutoRaise(true);
  close_->hide();
  connect(close_, &QToolButton::clicked, this, [this] {
    dismiss();
    Q_EMIT closed();
  });
  hide_timer_.setSingleShot(true);
  connect(&hide_timer_, &QTimer::timeout, this, &ToastPopup::hide);
  parent->installEventFilter(this);
  for (QWidget* a : anchors) {
    anchors_.emplace_back(a);
    a->installEventFilter(this);
  }
  if (stack_under != nullptr) stack_under->installEventFilter(this);
  // An explicit hide keeps the label down when the parent is shown later; otherwise Qt would show
  // it along with the parent.
  hide();
}

// Reuses the one label, so a new message replaces the old. The label must be visible before
// `reposition`, since `place_close` hides the ✕ of an invisible pop-up, and raised before it, so
// that the ✕ ends up on top.
void ToastPopup::popup(const QString& text, std::optional<int> duration_ms, bool closable) {
  closable_ = closable;
  setText(text);
  setAccessibleName(text);
  show();
  raise();
  reposition();
  if (duration_ms && *duration_ms > 0) {
    hide_timer_.start(*duration_ms);
  } else {
    // Stops a timer left from an earlier message, which would otherwise hide this lasting one.
    hide_timer_.stop();
  }
  QAccessibleEvent ev(this, QAccessible::Alert);
  QAccessible::updateAccessibility(&ev);
}

void ToastPopup::dismiss() {
  hide_timer_.stop();
  hide();
}

// Works in the parent's coordinates, so each anchor must be a descendant of the parent and the
// pop-up above must share that parent.
void ToastPopup::reposition() {
  QWidget* parent = parentWidget();
  if (parent == nullptr) return;
  const bool compact = parent->width() < COMPACT_BELOW;
  if (property("compact").toBool() != compact) {
    setProperty("compact", compact);
    style()->unpolish(this);
    style()->polish(this);
  }
  // At least 200 px and at most MAX_WIDTH: a parent 1000 px wide gives 420 with the left edge at
  // 564, one 300 px wide gives 268.
  const int width = std::max(200, std::min(parent->width() - 2 * SIDE_MARGIN, MAX_WIDTH));
  int height = std::max(heightForWidth(width), sizeHint().height());
  // A long message is held to a third of the parent's height, though that limit is never under 60
  // px. The next line then guarantees 38 px, room for the 26 px button with 6 px above and below.
  height = std::min(height, std::max(60, parent->height() / 3));
  height = std::max(height, 26 + 12);
  int top = 8;
  for (const auto& a : anchors_) {
    if (a && a->isVisible()) {
      const QPoint bottom = a->mapTo(parent, QPoint(0, a->height()));
      top = std::max(top, bottom.y() + 8);
    }
  }
  // A visible pop-up above overrides the anchors. `QRect::bottom` is the last row inside the
  // rectangle, so 1 is added before the 8 px gap.
  if (stack_under_ && stack_under_->isVisible()) top = stack_under_->geometry().bottom() + 1 + 8;
  setGeometry(parent->width() - SIDE_MARGIN - width, top, width, height);
  place_close();
}

void ToastPopup::place_close() {
  if (!isVisible() || !closable_) {
    close_->hide();
    return;
  }
  // `right` is likewise the last column inside: for a label at 564 and 420 wide it is 983, which
  // puts the button at 984 - 6 - 26 = 952.
  close_->move(geometry().right() + 1 - 6 - close_->width(), geometry().top() + 6);
  close_->show();
  close_->raise();
}

bool ToastPopup::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (isVisible() && (type == QEvent::Resize || type == QEvent::Move || type == QEvent::Show ||
                      type == QEvent::Hide)) {
    // Positions are relative to the parent, so the parent's own moves do not matter, only its
    // size; for anchors and the pop-up above, moving, showing and hiding count too.
    if (watched != parentWidget() || type == QEvent::Resize) reposition();
  }
  return QLabel::eventFilter(watched, event);
}

void ToastPopup::showEvent(QShowEvent* event) {
  QLabel::showEvent(event);
  place_close();
}

// The ✕ is a sibling and would stay on screen after the timer hides the label, so it is hidden
// here, whichever way the label goes.
void ToastPopup::hideEvent(QHideEvent* event) {
  QLabel::hideEvent(event);
  close_->hide();
}

void ToastPopup::moveEvent(QMoveEvent* event) {
  QLabel::moveEvent(event);
  place_close();
}

void ToastPopup::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  place_close();
}

}  // namespace ovira::ui::widgets
