/*
 * Runs the exam page: it shows the current question, takes the answer by mouse or number field,
 * saves it through the bound session and reacts to the clock, the keyboard and policy messages.
 * bind() attaches a session and starts the 200 ms timer that drives tick(); unbind() detaches it.
 * Navigation goes through move_with(), which stores the answer, moves the engine and calls
 * render(), and render() sets building_ so that filling the widgets is not taken for the student's
 * input. Rendered HTML and measured layouts are cached by question index until bind() or an image
 * retry drops them. The pause flag paused_overlay decides how policy messages, time notices and
 * the pairing panel appear, and submitted_ keeps submitted() to one emission per binding.
 */
#include "app/ui/screens/exam_screen.h"

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabBar>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "app/config/constants.h"
#include "app/exam/runtime/runtime_session.h"
#include "app/input/key_classifier.h"
#include "app/logging/log.h"
#include "app/questions/html_assets.h"
#include "app/questions/image_alpha.h"
#include "app/questions/renderer.h"
#include "app/ui/brand_logo.h"
#include "app/ui/qt_text.h"
#include "app/ui/ui_copy.h"
#include "app/ui/widgets/exam_widgets.h"
#include "app/ui/widgets/overlays.h"

namespace ovira::ui::screens {

namespace {

std::shared_ptr<logging::Logger> log() {
  return logging::get_logger("ui");
}

// to_chars() without a precision writes the shortest text that reads back as the same double, so a
// stored 0.1 returns to the field as "0.1" with no rounding digits. It adds no terminating zero,
// which is why the length is taken from res.ptr.
QString shortest(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return QString::fromLatin1(buf, static_cast<int>(res.ptr - buf));
}

// Called with 2 or more: keyboard_rule_text() has its own wording for a limit of 1. So 2 gives
// "2nd" and 4 gives "4th".
QString ordinal(int n) {
  if (n == 2) return QStringLiteral("2nd");
  if (n == 3) return QStringLiteral("3rd");
  return QString::number(n) + QStringLiteral("th");
}

}  // namespace

// Types other than the three known ones are made readable instead of being hidden: "MATCH_PAIRS"
// becomes "Match pairs". An empty type stays empty, and the check before words[0] is what makes
// that possible.
QString question_type_label(const std::string& type) {
  if (type == config::QUESTION_SINGLE) return QStringLiteral("Single correct — choose one");
  if (type == config::QUESTION_MULTIPLE) {
    return QStringLiteral("Multiple correct — choose one or more");
  }
  if (type == config::QUESTION_NUMERICAL) return QStringLiteral("Numerical — type your answer");
  QString words = qs(type).replace(QLatin1Char('_'), QLatin1Char(' ')).toLower();
  if (!words.isEmpty()) words[0] = words[0].toUpper();
  return words;
}

// The index counts from zero as in the engine, so index 0 is shown as "Q. 1".
QString question_line(std::size_t index, const exam::LoadedQuestion& question) {
  const QString sep = QStringLiteral("  ·  ");
  return QStringLiteral("Q. ") + QString::number(index + 1) + sep + qs(question.subject) + sep +
         question_type_label(question.question_type);
}

// Works out how large a picture will be drawn, so the option layout can be chosen before anything
// is on screen. Width and height in the tag settle it without opening the picture; otherwise its
// own size is read. The result is empty when that size cannot be found, and the caller must treat
// this as a case of its own.
std::optional<QSize> displayed_image_size(const QString& img_tag) {
  static const QRegularExpression attr(
      QStringLiteral("\\b(src|width|height)\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))"),
      QRegularExpression::CaseInsensitiveOption);
  QString src;
  int width = -1;
  int height = -1;
  auto it = attr.globalMatch(img_tag);
  while (it.hasNext()) {
    const auto m = it.next();
    const QString name = m.captured(1).toLower();
    QString value = m.captured(2);
    // The pattern has one group each for double-quoted, single-quoted and bare values. A group
    // that took no part is null, while an empty quoted value is not, so isNull() finds the form
    // that was used.
    if (value.isNull()) value = m.captured(3);
    if (value.isNull()) value = m.captured(4);
    if (name == QLatin1String("src")) {
      src = value;
      continue;
    }
    bool ok = false;
    // "300px" and "300" both give 300. A value such as "50%" or "auto" fails the conversion and
    // leaves -1, which counts as not given.
    const int n = value.trimmed().remove(QStringLiteral("px")).toInt(&ok);
    if (ok && n >= 0) (name == QLatin1String("width") ? width : height) = n;
  }
  if (width >= 0 && height >= 0) return QSize(width, height);
  // The picture's own header: a data URI is decoded, a file is read.
  QSize natural;
  if (src.startsWith(QStringLiteral("data:"), Qt::CaseInsensitive)) {
    const qsizetype comma = src.indexOf(QLatin1Char(','));
    if (comma < 0) return std::nullopt;
    // The part before the comma names the coding of the data: base64 when it says so,
    // percent-encoding otherwise.
    const bool base64 = src.left(comma).contains(QStringLiteral(";base64"), Qt::CaseInsensitive);
    QByteArray bytes = src.mid(comma + 1).toLatin1();
    bytes = base64 ? QByteArray::fromBase64(bytes) : QByteArray::fromPercentEncoding(bytes);
    QBuffer buffer(&bytes);
    // A reader that cannot make out the data returns an invalid size, which the check further down
    // turns into an empty result.
    natural = QImageReader(&buffer).size();
  } else if (!src.isEmpty()) {
    QString path = src;
    if (path.startsWith(QStringLiteral("file://"), Qt::CaseInsensitive)) path.remove(0, 7);
    natural = QImageReader(path).size();
  }
  // Refusing an empty size here also keeps the division by the natural width below from dividing
  // by zero.
  if (!natural.isValid() || natural.isEmpty()) return std::nullopt;
  if (width >= 0) {
    // With only a width in the tag the height follows the picture's own shape: width 300 on a 600
    // x 200 picture gives 300 x 100.
    return QSize(width, static_cast<int>(std::lround(static_cast<double>(width) * natural.height() /
                                                     natural.width())));
  }
  return natural;
}

// One decision for the whole question: a single option with a table, a large picture or long text
// puts all options in one column. Fewer than two options have nothing to set side by side.
bool options_fit_two_columns(const std::vector<QString>& option_html) {
  if (option_html.size() < 2) return false;
  static const QRegularExpression img(QStringLiteral("<img\\b[^>]*>"),
                                      QRegularExpression::CaseInsensitiveOption);
  for (const QString& html : option_html) {
    if (html.contains(QStringLiteral("<table"), Qt::CaseInsensitive)) return false;
    auto images = img.globalMatch(html);
    while (images.hasNext()) {
      const auto size = displayed_image_size(images.next().captured(0));
      // A picture of unknown size counts as too large, because guessing small could cut it off.
      // The limits are inclusive: 340 x 160 still fits, 341 x 160 does not.
      if (!size || size->width() > 340 || size->height() > 160) return false;
    }
    QTextDocument doc;
    doc.setHtml(html);
    // The length is measured on the text as the student sees it, so tags and entities do not count
    // towards the 42 characters. Trimming first keeps a break at either end from looking like a
    // second line.
    const QString plain = doc.toPlainText().trimmed();
    if (plain.size() > 42 || plain.contains(QLatin1Char('\n')) ||
        plain.contains(QChar::LineSeparator) || plain.contains(QChar::ParagraphSeparator)) {
      return false;
    }
  }
  return true;
}

// The wording follows what a wrong key leads to. With locks and a limit of 1 the first one logs
// out; with locks and 3 the text says "3rd time"; without locks the limit plays no part and the
// text speaks of a warning. A limit of zero or less is read as 1.
QString keyboard_rule_text(bool locks, int logout_after) {
  if (logout_after <= 0) logout_after = 1;
  if (locks && logout_after <= 1) {
    return copy::text({"exam", "keyboard_rule_first"},
                      "NUMBER KEYS ONLY — a letter or shortcut logs you out");
  }
  if (locks) {
    return copy::replace_token(
        copy::text({"exam", "keyboard_rule_strikes"},
                   "NUMBER KEYS ONLY — letters / shortcuts: warning, {n} time logs you out"),
        QStringLiteral("n"), ordinal(logout_after));
  }
  return copy::text({"exam", "keyboard_rule_warn"}, "NUMBER KEYS ONLY — other keys give a warning");
}

int notice_minutes(std::int64_t lowered_ms) {
  // nearbyint() rounds a half to the even number in the default rounding mode: 150000 ms is 2.5
  // and gives 2, 210000 ms is 3.5 and gives 4. A loss of 20000 ms would round to 0, so the result
  // is raised to 1 and a notice never speaks of 0 minutes.
  const double minutes = std::nearbyint(static_cast<double>(lowered_ms) / 60000.0);
  return std::max(1, static_cast<int>(minutes));
}

// ---- camera preview --------------------------------------------------------

CameraPreviewTile::CameraPreviewTile(const QString& caption, bool compact, QWidget* parent)
    : QLabel(parent), caption_(caption) {
  setObjectName(compact ? "CameraPreviewCompact" : "CameraPreview");
  setAlignment(Qt::AlignCenter);
  setMinimumWidth(60);
  setStyleSheet(QStringLiteral("background:#102a43;color:#cfd8dc;border-radius:6px;"));
  setAccessibleName(caption);
  // The tile shows its caption until the first frame arrives.
  clear_frame();
}

// Each frame is scaled to the tile's size at that moment, keeping its shape, so what is left over
// shows the dark background. After a resize the old picture keeps its size until the next frame.
void CameraPreviewTile::set_frame(const QImage& frame) {
  setPixmap(
      QPixmap::fromImage(frame.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// A label shows either a picture or a text, so the caption has to be set again once the picture is
// gone.
void CameraPreviewTile::clear_frame() {
  setPixmap({});
  setText(caption_);
}

// ---- screen ----------------------------------------------------------------

ExamScreen::ExamScreen(QWidget* parent) : QWidget(parent) {
  setObjectName("ExamScreen");
  // The screen itself must be able to hold the focus: choose_key_mode() gives it the focus on
  // choice questions, where no input field takes the keys.
  setFocusPolicy(Qt::StrongFocus);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QFrame(this);
  header_ = header;
  header->setObjectName("HeaderBar");
  header->setStyleSheet(
      QStringLiteral("QFrame#HeaderBar{background:#0b3d91;} QLabel{color:white;}"));
  auto* hrow = new QHBoxLayout(header);
  hrow->setContentsMargins(8, 6, 10, 6);
  hrow->setSpacing(8);
  hrow->addWidget(new brand::BrandLogo(28, true, header), 0, Qt::AlignVCenter);
  zephyrion_ = new brand::ZephyrionLogo(24, true, header);
  hrow->addWidget(zephyrion_, 0, Qt::AlignVCenter);
  exam_name_ = new QLabel(QStringLiteral("Exam"), header);
  exam_name_->setWordWrap(true);
  exam_name_->setMinimumWidth(240);
  // Exam names come from data. As plain text, a name with angle brackets is shown as written and
  // not read as markup.
  exam_name_->setTextFormat(Qt::PlainText);
  exam_name_->setStyleSheet(QStringLiteral("font-weight:700;font-size:16px;"));
  hrow->addWidget(exam_name_, 2);
  hrow->addStretch(1);
  auto* net = new widgets::ConnectivityIcon(header);
  connectivity = net;
  hrow->addWidget(net);
  stats_ = new widgets::HeaderStats(header);
  hrow->addWidget(stats_);
  hrow->addSpacing(6);
  timer_ = new widgets::TimerLabel();
  timer_->setStyleSheet(QString());
  save_status_ = new QLabel();
  save_status_->setObjectName("AnswerSaveStatus");
  save_status_->setAlignment(Qt::AlignCenter);
  save_status_->setTextFormat(Qt::PlainText);
  save_status_->setAccessibleName(QStringLiteral("Save status"));
  timer_block_ = new widgets::TimerBlock(timer_, save_status_, header);
  hrow->addWidget(timer_block_);
  outer->addWidget(header);

  chip_ = new QLabel(this);
  chip_->setObjectName("KeyboardRuleChip");
  chip_->setWordWrap(true);
  chip_->setAlignment(Qt::AlignCenter);
  outer->addWidget(chip_);

  auto* body = new QHBoxLayout();
  body_ = body;
  body->setContentsMargins(20, 8, 12, 18);
  body->setSpacing(8);
  outer->addLayout(body, 1);

  auto* left = new QVBoxLayout();
  left_ = left;
  left->setSpacing(8);
  body->addLayout(left, 4);
  tabs_ = new QTabBar(this);
  tabs_->setExpanding(false);
  tabs_->setUsesScrollButtons(false);
  tabs_->setElideMode(Qt::ElideRight);
  tabs_->setFocusPolicy(Qt::NoFocus);
  // The signal also fires while bind() removes and adds tabs, and with -1 when the last one goes.
  // building_ and the range check drop those calls; a real click goes to the first question of the
  // subject.
  connect(tabs_, &QTabBar::currentChanged, this, [this](int i) {
    if (building_ || !runtime_ || i < 0 || i >= static_cast<int>(tab_subjects_.size())) return;
    const auto first =
        runtime_->engine.first_index_for_subject(tab_subjects_[static_cast<std::size_t>(i)]);
    if (first) jump_to(static_cast<int>(*first));
  });
  // Left-aligned: the bar is as wide as its tabs, never wider than the column.
  left->addWidget(tabs_, 0, Qt::AlignLeft);
  question_line_ = new QLabel(this);
  question_line_->setTextFormat(Qt::PlainText);
  question_line_->setStyleSheet(QStringLiteral("font-size:17px;font-weight:700;color:#102a43;"));
  left->addWidget(question_line_);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("ExamQuestionScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* panel = new QWidget();
  panel->setObjectName("ExamQuestionPanel");
  auto* pcol = new QVBoxLayout(panel);
  pcol->setContentsMargins(6, 6, 6, 6);
  pcol->setSpacing(8);
  retry_bar_ = new QFrame(panel);
  retry_bar_->setObjectName("ImageRetryBar");
  retry_bar_->setStyleSheet(QStringLiteral(
      "QFrame#ImageRetryBar{background:#fff7e6;border:1px solid #f0b429;border-radius:6px;}"
      "QFrame#ImageRetryBar QLabel{color:#7c5e10;font-weight:600;border:none;}"));
  auto* rrow = new QHBoxLayout(retry_bar_);
  rrow->setContentsMargins(10, 6, 10, 6);
  retry_text_ = new QLabel(retry_bar_);
  retry_text_->setWordWrap(true);
  retry_button_ = new QPushButton(QStringLiteral("Reload images"), retry_bar_);
  retry_button_->setFocusPolicy(Qt::NoFocus);
  rrow->addWidget(retry_text_, 1);
  rrow->addWidget(retry_button_);
  retry_bar_->hide();
  connect(retry_button_, &QPushButton::clicked, this, &ExamScreen::retry_images);
  pcol->addWidget(retry_bar_);
  stem_ = new widgets::HtmlContentView(true, 4000, panel);
  stem_->setAccessibleName(QStringLiteral("Question"));
  pcol->addWidget(stem_);
  options_box_ = new QWidget(panel);
  options_grid_ = new QGridLayout(options_box_);
  options_grid_->setContentsMargins(0, 0, 0, 0);
  options_grid_->setHorizontalSpacing(16);
  options_grid_->setVerticalSpacing(8);
  pcol->addWidget(options_box_);
  number_box_ = new QWidget(panel);
  auto* ncol = new QVBoxLayout(number_box_);
  ncol->setContentsMargins(0, 0, 0, 0);
  auto* ncap = new QLabel(QStringLiteral("Your answer"), number_box_);
  ncap->setObjectName("NumericalAnswerCaption");
  number_ = new widgets::NumericalAnswerEdit(number_box_);
  auto* nhint = new QLabel(
      QStringLiteral("Numbers only — use . for decimals and - for negative values."), number_box_);
  nhint->setObjectName("NumericalAnswerHint");
  ncol->addWidget(ncap);
  ncol->addWidget(number_);
  ncol->addWidget(nhint);
  number_box_->hide();
  pcol->addWidget(number_box_);
  pcol->addStretch(1);
  scroll->setWidget(panel);
  left->addWidget(scroll, 1);
  // textEdited comes with typing but not with setText(), so filling the field from the engine does
  // not save. editingFinished adds Enter and the loss of focus; a value already taken is then
  // found unchanged.
  connect(number_, &QLineEdit::textEdited, this, [this] { on_number_edited(); });
  connect(number_, &QLineEdit::editingFinished, this, [this] { on_number_edited(); });
  connect(number_, &widgets::NumericalAnswerEdit::disallowed_key, this,
          &ExamScreen::disallowed_key);
  connect(number_, &widgets::NumericalAnswerEdit::restricted_print, this,
          &ExamScreen::restricted_print);
  connect(number_, &widgets::NumericalAnswerEdit::restricted_screenshot, this,
          &ExamScreen::restricted_screenshot);

  auto* navbar = new QHBoxLayout();
  navbar->setContentsMargins(0, 4, 0, 0);
  navbar->setSpacing(6);
  // The order of the calls below is the order of the buttons from left to right. nav_buttons_
  // keeps them for apply_responsive(), which sets their height for short windows.
  auto make = [&](const QString& text, const char* style_name) {
    auto* b = new QPushButton(text, this);
    b->setMinimumHeight(46);
    nav_buttons_.push_back(b);
    if (style_name != nullptr) b->setProperty("style", QString::fromLatin1(style_name));
    // A click on a button must not take the focus away from the number field or the screen, where
    // choose_key_mode() has put it.
    b->setFocusPolicy(Qt::NoFocus);
    navbar->addWidget(b);
    return b;
  };
  previous_ = make(QStringLiteral("Previous"), nullptr);
  mark_ = make(QStringLiteral("Mark for Review"), "mark");
  clear_ = make(QStringLiteral("Clear"), "secondary");
  next_ = make(QStringLiteral("Save and Next"), nullptr);
  submit_ = make(QStringLiteral("Submit exam"), "danger");
  previous_->setObjectName("ExamPrevious");
  mark_->setObjectName("ExamMark");
  clear_->setObjectName("ExamClear");
  next_->setObjectName("ExamNext");
  submit_->setObjectName("ExamSubmit");
  connect(previous_, &QPushButton::clicked, this, &ExamScreen::go_previous);
  connect(mark_, &QPushButton::clicked, this, &ExamScreen::toggle_mark);
  connect(clear_, &QPushButton::clicked, this, &ExamScreen::clear_answer);
  connect(next_, &QPushButton::clicked, this, &ExamScreen::save_and_next);
  connect(submit_, &QPushButton::clicked, this, &ExamScreen::request_submit);
  left->addLayout(navbar);

  auto* side = new QWidget(this);
  side_ = side;
  side->setMinimumWidth(180);
  side->setMaximumWidth(280);
  auto* right = new QVBoxLayout(side);
  right->setContentsMargins(0, 0, 0, 0);
  palette_title_ = new QLabel(QStringLiteral("Question palette"), side);
  palette_title_->setObjectName("SidePanelTitle");
  right->addWidget(palette_title_);
  legend_ = new widgets::PaletteLegend(side);
  right->addWidget(legend_);
  nav_scroll_ = new QScrollArea(side);
  nav_scroll_->setWidgetResizable(true);
  nav_scroll_->setMinimumHeight(100);
  nav_scroll_->setFrameShape(QFrame::NoFrame);
  navigator_ = new widgets::QuestionNavigator();
  nav_scroll_->setWidget(navigator_);
  navigator_->follow(nav_scroll_);
  connect(navigator_, &widgets::QuestionNavigator::jumped, this, &ExamScreen::jump_to);
  right->addWidget(nav_scroll_, 1);
  right->addSpacing(6);
  camera_caption_ = new QLabel(QStringLiteral("Your camera"), side);
  camera_caption_->setObjectName("SidePanelTitle");
  right->addWidget(camera_caption_);
  auto* previews = new QHBoxLayout();
  previews->setSpacing(6);
  primary_preview = new CameraPreviewTile(QStringLiteral("Your camera"), true, side);
  secondary_preview = new CameraPreviewTile(QStringLiteral("Phone camera"), true, side);
  // The phone's tile stays hidden until set_secondary_camera_visible() turns it on.
  secondary_preview->hide();
  previews->addWidget(primary_preview);
  previews->addWidget(secondary_preview);
  right->addLayout(previews);
  body->addWidget(side, 1);
  // render() shows the keyboard rule on numerical questions; before the first question there is
  // nothing to type.
  chip_->hide();
  size_previews();

  policy_popup_ = new widgets::ToastPopup(this, QStringLiteral("PolicyBanner"), {header_, chip_});
  // A pause message with notes added under it can reach the pop-up's height
  // limit: its first line, what the student must do, stays in view.
  policy_popup_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // This pop-up is given the policy pop-up as its neighbour. Each place here that shows or
  // dismisses the policy pop-up therefore calls reposition() on this one afterwards, and new code
  // that does so must too.
  identity_popup_ = new widgets::ToastPopup(this, QStringLiteral("IdentityWarnBanner"),
                                            {header_, chip_}, policy_popup_);
  pairing_panel_ = new QFrame(this);
  pairing_panel_->setObjectName(QStringLiteral("PhonePairingPanel"));
  pairing_panel_->setStyleSheet(QStringLiteral(
      "QFrame#PhonePairingPanel{background:white;border:2px solid #1f4e79;border-radius:8px;}"
      "QLabel{border:none;color:#1a1a1a;font-size:14px;}"));
  {
    auto* row = new QHBoxLayout(pairing_panel_);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(16);
    pairing_qr_ = new QLabel(pairing_panel_);
    pairing_qr_->setFixedSize(180, 180);
    pairing_qr_->setScaledContents(true);
    pairing_qr_->setAccessibleName(QStringLiteral("QR code for pairing the phone again"));
    pairing_text_ = new QLabel(pairing_panel_);
    pairing_text_->setWordWrap(true);
    pairing_text_->setMinimumWidth(260);
    pairing_text_->setMaximumWidth(380);
    pairing_text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(pairing_qr_);
    row->addWidget(pairing_text_, 1);
  }
  pairing_panel_->hide();
  // The ✕ only hides the message (the event stays logged); the identity
  // pop-up moves up.
  connect(policy_popup_, &widgets::ToastPopup::closed, this, [this] {
    warn_timer_.stop();
    identity_popup_->reposition();
  });
  // Starting a running single-shot timer restarts it, so a second warning gets its full time and
  // is not taken down by the first one's timer.
  warn_timer_.setSingleShot(true);
  connect(&warn_timer_, &QTimer::timeout, this, [this] {
    // During a pause the pop-up carries the pause message, which has to stay until clear_policy()
    // ends the pause.
    if (!paused_overlay) {
      policy_popup_->dismiss();
      identity_popup_->reposition();
    }
  });
  identity_timer_.setSingleShot(true);
  connect(&identity_timer_, &QTimer::timeout, identity_popup_, &widgets::ToastPopup::dismiss);

  // Five ticks a second keep the displayed time close to the clock; the slower work of saving is
  // spaced out in tick() itself.
  ui_timer_.setInterval(200);
  connect(&ui_timer_, &QTimer::timeout, this, &ExamScreen::tick);
  apply_ui_copy();
  apply_responsive();
  // Start values until the caller sets the exam's own rule: locks on, with the logout at the third
  // wrong key.
  set_keyboard_locks(true, 3);
}

// Gives the keyboard back if the screen still holds it; grab() does nothing otherwise. The
// application's event filter needs no removal here, since Qt drops a destroyed object from it.
ExamScreen::~ExamScreen() {
  grab(false);
}

// Replaces the message boxes used by confirm() and inform(). An empty function brings the built-in
// box back.
void ExamScreen::set_dialogs(Confirm confirm, Inform inform) {
  confirm_ = std::move(confirm);
  inform_ = std::move(inform);
}

void ExamScreen::apply_ui_copy() {
  timer_block_->caption->setText(copy::text({"exam", "time_left_label"}, "Time left"));
  palette_title_->setText(copy::text({"exam", "palette_title"}, "Question palette"));
  previous_->setText(copy::text({"exam", "previous_label"}, "Previous"));
  // The short labels of a narrow window are chosen here and in apply_responsive(). Both places
  // must agree, or a new copy text would bring the long label back into a narrow window.
  mark_->setText(narrow_ ? QStringLiteral("Mark")
                         : copy::text({"exam", "mark_label"}, "Mark for Review"));
  clear_->setText(copy::text({"exam", "clear_label"}, "Clear"));
  QString next = copy::text({"exam", "next_label"}, "Save and Next");
  // The button saves before it moves, so a copy text of plain "Next" is replaced by the wording
  // that says so.
  if (next.trimmed() == QLatin1String("Next")) next = QStringLiteral("Save and Next");
  next_->setText(next);
  submit_->setText(narrow_ ? QStringLiteral("Submit")
                           : copy::text({"exam", "submit_label"}, "Submit exam"));
  legend_->apply_ui_copy();
  chip_->setText(keyboard_rule_text(locks_, logout_after_));
}

void ExamScreen::set_keyboard_locks(bool locks, int logout_after) {
  locks_ = locks;
  // The limit is stored already corrected, and apply_ui_copy() builds the same text again from the
  // stored values when the copy changes.
  logout_after_ = logout_after <= 0 ? 1 : logout_after;
  chip_->setText(keyboard_rule_text(locks_, logout_after_));
}

void ExamScreen::set_secondary_camera_visible(bool visible) {
  // Whether there is a phone camera and whether previews are shown at all are kept as two flags.
  // The phone's tile needs both, so the two setters can be called in either order without losing
  // what the other one said.
  secondary_shown_ = visible;
  secondary_preview->setVisible(visible && camera_shown_);
  camera_caption_->setText(visible ? QStringLiteral("Your cameras")
                                   : QStringLiteral("Your camera"));
  size_previews();
}

void ExamScreen::set_camera_previews_visible(bool visible) {
  camera_shown_ = visible;
  camera_caption_->setVisible(visible);
  primary_preview->setVisible(visible);
  secondary_preview->setVisible(visible && secondary_shown_);
  size_previews();
}

void ExamScreen::size_previews() {
  // Tiles keep a 16:9 shape of the side panel's width: a fixed height, so
  // the palette above never squeezes them to a line.
  int width = std::max(side_->maximumWidth() - 4, 120);
  if (secondary_shown_) width = (width - 6) / 2;
  // Worked through for a wide, tall window: 280 - 4 = 276 wide gives 155 high, cut to 150. With
  // two tiles each is (276 - 6) / 2 = 135 wide and 75 high. The panel's maximum width is used, not
  // its present one, so the result does not depend on the layout having run.
  const int height = std::min(short_ ? 96 : 150, width * 9 / 16);
  for (CameraPreviewTile* tile : {primary_preview, secondary_preview}) {
    tile->setMinimumWidth(60);
    tile->setMaximumWidth(width);
    tile->setFixedHeight(height);
  }
}

void ExamScreen::set_save_status(const QString& text, std::optional<bool> ok) {
  // Three tones: no value is neutral (saving, or nothing to say), true is green and false is red.
  const int tone = !ok ? 0 : (*ok ? 1 : 2);
  if (tone != save_tone_) {
    // A restyle costs a polish of the label: only when the colour changes.
    save_tone_ = tone;
    QString css = QStringLiteral("font-size:11px;");
    if (!ok) {
      css += QStringLiteral("color:#cfd8dc;font-weight:600;");
    } else if (*ok) {
      css += QStringLiteral("color:#a5d6a7;font-weight:700;");
    } else {
      css += QStringLiteral("color:#ef9a9a;font-weight:700;");
    }
    save_status_->setStyleSheet(css);
  }
  save_status_->setText(text);
  const QString name = text.isEmpty() ? QStringLiteral("Save status") : text;
  // An empty status is read out as "Save status", so the label is never nameless. The event tells
  // a screen reader about the new text and is sent only when the name differs, which avoids
  // repeating the same message.
  if (save_status_->accessibleName() != name) {
    save_status_->setAccessibleName(name);
    QAccessibleEvent ev(save_status_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&ev);
  }
}

// Attaches a session and shows its current question. The session is used through a plain pointer
// and not deleted here, so it must live until unbind() or the next bind(). Null clears the old
// state and stops there. The keyboard guard is not started here; start_key_guard() does that.
void ExamScreen::bind(exam::RuntimeSession* runtime) {
  runtime_ = runtime;
  submitted_ = false;
  terminate_requested = false;
  // -1 marks the first tick, which notes the five-second bucket without saving.
  last_bucket_ = -1;
  // The caches are keyed by question index, so entries kept from another exam would show its
  // questions under this one's numbers.
  stem_cache_.clear();
  option_cache_.clear();
  layout_cache_.clear();
  unloaded_cache_.clear();
  set_save_status({});
  if (runtime_ == nullptr) return;
  exam_name_->setText(qs(runtime_->exam.name));
  zephyrion_->setVisible(runtime_->exam.zephyrion_branding);
  building_ = true;
  while (tabs_->count() > 0) tabs_->removeTab(0);
  tab_subjects_.clear();
  std::set<std::string> seen;
  for (const auto& q : runtime_->questions()) {
    // insert() reports true the first time a subject is seen, so tabs appear in the order of the
    // questions: Physics, Chemistry, Physics gives two tabs. tab_subjects_ runs parallel to the
    // tabs and keeps an empty subject as it is, although its tab reads "General".
    if (seen.insert(q.subject).second) {
      tab_subjects_.push_back(q.subject);
      tabs_->addTab(qs(q.subject.empty() ? std::string("General") : q.subject));
    }
  }
  building_ = false;
  // The column has no reliable width until the layout has run, so the fitting waits for the event
  // loop.
  QTimer::singleShot(0, this, &ExamScreen::fit_tabs);
  navigator_->set_count(static_cast<int>(runtime_->engine.total()));
  ui_timer_.start();
  render();
  // The time left shows from the first paint, not a second later.
  tick();
}

void ExamScreen::fit_tabs() {
  const int available = left_->geometry().width();
  if (tabs_->count() == 0 || available <= 0) return;
  // Ever smaller tabs until every subject is readable in one row: the
  // application's look, then three tighter ones (a short window starts at
  // the first of those).
  static const char* const looks[] = {
      "",
      "QTabBar::tab{padding:7px 16px;font-size:14px;}",
      "QTabBar::tab{padding:7px 11px;font-size:13px;margin-right:4px;}",
      "QTabBar::tab{padding:6px 8px;font-size:12px;margin-right:3px;}",
  };
  int needed = 0;
  // The search starts again from the roomiest look allowed, so tabs that were tightened grow back
  // when the window gets wider. If no look fits, needed holds the width at the smallest one.
  for (int i = short_ ? 1 : 0; i < 4; ++i) {
    const QString look = QString::fromLatin1(looks[i]);
    // Setting a style sheet restyles the bar even when the text is the same, so an equal one is
    // skipped.
    if (tabs_->styleSheet() != look) tabs_->setStyleSheet(look);
    // The bar's hint is its tabs side by side at their full size.
    needed = tabs_->sizeHint().width();
    if (needed <= available) break;
  }
  // Still too wide at the smallest look: the bar takes the row and the
  // tabs elide at the right (they never scroll).
  tabs_->setMaximumWidth(std::min(needed, available));
}

void ExamScreen::unbind() {
  ui_timer_.stop();
  stop_key_guard();
  runtime_ = nullptr;
  // A pause or lockout belongs to the exam that ends here, and so does what
  // was said during it: the next exam opens with its answers open and no
  // old message.
  held_time_notice_.clear();
  // clear_policy() shows a held time notice again on its own. The notice has been emptied before
  // this call, so none is carried into the next exam.
  clear_policy();
  for (auto& pool : card_pool_) {
    // deleteLater() leaves the removal to the event loop, so a card whose signal led here is not
    // destroyed while its handler still runs. cards_ holds the same pointers and is cleared with
    // the pools.
    for (auto* c : pool) c->deleteLater();
    pool.clear();
  }
  cards_.clear();
}

// Renders the question on first use and keeps the result. The returned reference points into the
// cache and holds until bind() or retry_images() drops the entry.
const QString& ExamScreen::stem_html(std::size_t index) {
  auto it = stem_cache_.find(index);
  if (it != stem_cache_.end()) return it->second;
  const auto& q = runtime_->questions()[index];
  std::string html = questions::render_question_html(q.text);
  if (q.formula && !q.formula->empty()) {
    // The formula is wrapped in dollar signs so that it goes through the same renderer as formulas
    // written in the text.
    html += questions::render_question_html("<p>$" + *q.formula + "$</p>");
  }
  if (q.image_path && !q.image_path->empty()) {
    // The path is put into a quoted attribute; unescaped, a quotation mark in it would end the
    // attribute early.
    QString src = qs(*q.image_path).toHtmlEscaped();
    html += questions::render_question_html("<p><img src=\"" + src.toStdString() +
                                            "\" alt=\"question image\"></p>");
  }
  return stem_cache_.emplace(index, qs(html)).first->second;
}

const QString& ExamScreen::option_html(std::size_t index, std::size_t option) {
  const auto key = std::make_pair(index, option);
  auto it = option_cache_.find(key);
  if (it != option_cache_.end()) return it->second;
  const auto& opt = runtime_->questions()[index].options[option];
  return option_cache_.emplace(key, qs(questions::render_question_html(opt.text))).first->second;
}

const ExamScreen::OptionLayout& ExamScreen::option_layout(std::size_t index) {
  auto it = layout_cache_.find(index);
  if (it != layout_cache_.end()) return it->second;
  // Measured once per question: the plain-text fit and the see-through
  // pictures cost more than building the cards.
  const auto& q = runtime_->questions()[index];
  // shown and plain get one entry per option in the order of q.options, and build_options() reads
  // them by that position. The fit is measured on the HTML before its pictures are changed for
  // display.
  OptionLayout layout;
  std::vector<QString> htmls;
  for (std::size_t i = 0; i < q.options.size(); ++i) htmls.push_back(option_html(index, i));
  layout.two_columns = options_fit_two_columns(htmls);
  for (const QString& html : htmls) {
    layout.shown.push_back(qs(questions::transparent_white_images(to_std(html))));
    QTextDocument doc;
    doc.setHtml(html);
    layout.plain.push_back(doc.toPlainText());
  }
  return layout_cache_.emplace(index, std::move(layout)).first->second;
}

bool ExamScreen::has_unloaded_images(std::size_t index) {
  // The rendered HTML is kept until a retry drops it, and so is this answer.
  auto it = unloaded_cache_.find(index);
  if (it != unloaded_cache_.end()) return it->second;
  bool unloaded = questions::has_unloaded_images(to_std(stem_html(index)));
  const auto& q = runtime_->questions()[index];
  // Stops at the first failure, since one is enough to offer the retry bar.
  for (std::size_t i = 0; i < q.options.size() && !unloaded; ++i) {
    unloaded = questions::has_unloaded_images(to_std(option_html(index, i)));
  }
  return unloaded_cache_.emplace(index, unloaded).first->second;
}

bool ExamScreen::current_is_numerical() const {
  return runtime_ != nullptr && runtime_->engine.total() > 0 &&
         runtime_->engine.current().question_type == config::QUESTION_NUMERICAL;
}

// Fills the page from the engine's current question. Whatever the widgets hold and the engine does
// not is lost here, which is why callers read the number field first. building_ is set meanwhile,
// so the widgets' change signals do not come back as answers.
void ExamScreen::render() {
  if (runtime_ == nullptr || runtime_->engine.total() == 0) return;
  building_ = true;
  auto& engine = runtime_->engine;
  // The visit comes before refresh_counts(), so the palette and the header counts are taken from
  // the state after it.
  engine.visit_current();
  runtime_->begin_dwell(engine.current().id);
  const std::size_t index = engine.current_index;
  const auto& q = engine.current();
  question_line_->setText(question_line(index, q));
  stem_->set_question_html(stem_html(index));
  build_options();
  retry_bar_->setVisible(has_unloaded_images(index));
  retry_text_->setText(QStringLiteral("A picture in this question did not load."));
  refresh_counts();
  for (std::size_t i = 0; i < tab_subjects_.size(); ++i) {
    if (tab_subjects_[i] == q.subject) {
      // Moving the tab to follow the question must not act like a click on it, which would jump to
      // the subject's first question.
      const QSignalBlocker blocker(tabs_);
      tabs_->setCurrentIndex(static_cast<int>(i));
    }
  }
  building_ = false;
  // The number-keys rule is what the student needs to know while typing an
  // answer; on choice questions the options are clicked and the banner only
  // took room from the question.
  chip_->setVisible(current_is_numerical());
  // Who receives the keys depends on the question type, so it is decided again after each change
  // of question.
  choose_key_mode();
}

void ExamScreen::build_options() {
  // The cards go back to their pool: building a card (a rich-text view with
  // its own style) cost more than the rest of a question change.
  for (auto* c : cards_) {
    options_grid_->removeWidget(c);
    c->hide();
  }
  cards_.clear();
  // A button that is checked in an exclusive group cannot be unchecked with setChecked(false). The
  // old group has to go before the pooled cards take this question's answer, or an old choice
  // could stay checked. Deleting a group leaves its buttons alive.
  delete group_;
  group_ = nullptr;
  const std::size_t index = runtime_->engine.current_index;
  const auto& q = runtime_->engine.current();
  const auto& answer = runtime_->engine.current_answer();
  if (q.question_type == config::QUESTION_NUMERICAL) {
    options_box_->hide();
    number_box_->show();
    const QSignalBlocker blocker(number_);
    // The field is rewritten from the stored number and not from what was typed: "2.50" comes back
    // as "2.5", and a question without an answer gets an empty field.
    number_->setText(answer.numerical_value ? shortest(*answer.numerical_value) : QString());
    two_columns_ = false;
    return;
  }
  number_box_->hide();
  options_box_->show();
  const bool multi = q.question_type == config::QUESTION_MULTIPLE;
  const OptionLayout& layout = option_layout(index);
  two_columns_ = layout.two_columns;
  if (!multi) {
    group_ = new QButtonGroup(this);
    group_->setExclusive(true);
  }
  // A card gets its single or multiple form when it is built, so each form has its own pool.
  auto& pool = card_pool_[multi ? 1 : 0];
  for (std::size_t i = 0; i < q.options.size(); ++i) {
    widgets::HtmlOptionRow* card = nullptr;
    // A pool grows to the largest number of options met so far; a question with fewer leaves the
    // rest hidden. Signals are connected once, when a card is built, and still fit later questions
    // because the handler looks through cards_ at the time it runs.
    if (i < pool.size()) {
      card = pool[i];
      card->show_option(qs(q.options[i].label), layout.shown[i], layout.plain[i]);
    } else {
      card =
          new widgets::HtmlOptionRow(qs(q.options[i].label), layout.shown[i], multi, options_box_);
      connect(card, &widgets::HtmlOptionRow::toggled, this, [this](bool) { on_choice_changed(); });
      connect(card, &widgets::HtmlOptionRow::state_changed, this,
              [this](int) { on_choice_changed(); });
      pool.push_back(card);
    }
    const bool on = std::find(answer.selected_labels.begin(), answer.selected_labels.end(),
                              q.options[i].label) != answer.selected_labels.end();
    // This sends change signals like a click would; building_, set by render(), makes
    // on_choice_changed() ignore them. The card joins its group afterwards, so the group does not
    // interfere with the stored state.
    card->setChecked(on);
    if (group_ != nullptr) group_->addButton(card->control());
    // Two columns fill row by row: option 3, counted from zero, goes to row 1, column 1, and
    // option 4 starts row 2.
    const int row = two_columns_ ? static_cast<int>(i) / 2 : static_cast<int>(i);
    const int col = two_columns_ ? static_cast<int>(i) % 2 : 0;
    options_grid_->addWidget(card, row, col);
    card->show();
    cards_.push_back(card);
  }
  options_grid_->setColumnStretch(0, 1);
  // With one column the second gets no stretch; a value left over from a two-column question would
  // keep half the width empty.
  options_grid_->setColumnStretch(1, two_columns_ ? 1 : 0);
}

void ExamScreen::on_choice_changed() {
  if (building_ || runtime_ == nullptr) return;
  // A radio that is being unchecked by its group reports too; only the
  // final state is saved.
  std::vector<std::string> labels;
  // The labels are gathered from the cards, not from the signal's argument, so the answer is the
  // whole set as it now stands, in display order.
  for (auto* c : cards_) {
    if (c->isChecked()) labels.push_back(c->label.toStdString());
  }
  const auto& current = runtime_->engine.current_answer().selected_labels;
  // One click on a radio can report twice. The report that finds the stored answer already equal
  // ends here, so the click saves once.
  if (labels == current) return;
  set_save_status(QStringLiteral("Saving…"));
  runtime_->engine.set_choice(labels);
  // No report from save_current(), since after_save() sets the status for both outcomes.
  const bool ok = save_current(false);
  after_save(ok);
}

void ExamScreen::on_number_edited() {
  if (building_ || runtime_ == nullptr || !current_is_numerical()) return;
  set_save_status(QStringLiteral("Saving…"));
  // False means that the value did not change or is not yet a number. Typing "." after "3" still
  // reads as 3, so there is nothing to save and "Saving…" is taken away again.
  if (!read_number_field()) {
    set_save_status({});
    return;
  }
  after_save(save_current(false));
}

// Takes the field's text into the engine and returns whether the stored value changed. It does not
// save, so callers follow it with save_current(), and it must run before the engine moves or the
// number would go to the next question.
bool ExamScreen::read_number_field() {
  if (!current_is_numerical()) return false;
  QString text = number_->text().trimmed();
  // A comma is taken as the decimal mark: "2,5" reads as 2.5.
  text.replace(QLatin1Char(','), QLatin1Char('.'));
  auto& engine = runtime_->engine;
  const auto before = engine.current_answer().numerical_value;
  if (text.isEmpty()) {
    engine.set_numerical(std::nullopt);
    // Emptying the field removes the answer, which is a change only if there was one.
    return before.has_value();
  }
  // These are the beginnings of a number. The value stored before is kept until more is typed.
  if (text == QLatin1String("-") || text == QLatin1String(".") || text == QLatin1String("-.")) {
    return false;
  }
  bool ok = false;
  const double v = text.toDouble(&ok);
  if (!ok || !std::isfinite(v)) return false;
  engine.set_numerical(v);
  return !before || *before != v;
}

// Turns a failed save into a return value: an exception must not leave a Qt slot. The answer
// itself stays in the engine, so a later save can still store it. report is for callers that do
// not go on to after_save().
bool ExamScreen::save_current(bool report) {
  try {
    runtime_->save_current_answer();
    return true;
  } catch (const std::exception& e) {
    log()->error("Saving the answer failed: {}", e.what());
    if (report) set_save_status(QStringLiteral("Save failed — answer kept locally"), false);
    return false;
  }
}

void ExamScreen::after_save(bool ok) {
  if (ok) {
    set_save_status(QStringLiteral("Saved"), true);
  } else {
    set_save_status(QStringLiteral("Save failed — answer kept locally"), false);
  }
  refresh_counts();
  // Emitted after a failed save as well, so a listener must not read it as proof that the answer
  // is stored.
  Q_EMIT answers_saved();
}

void ExamScreen::refresh_counts() {
  if (runtime_ == nullptr) return;
  const auto& engine = runtime_->engine;
  std::vector<exam::AnswerState> states;
  states.reserve(engine.total());
  for (const auto& q : engine.questions) {
    const auto it = engine.answers.find(q.id);
    if (it != engine.answers.end()) {
      states.push_back(it->second);
    } else {
      // The palette is fed by position, so a question without an entry in answers still needs a
      // state. Leaving it out would shift the states of all later questions by one button.
      exam::AnswerState fresh;
      fresh.question_id = q.id;
      states.push_back(fresh);
    }
  }
  navigator_->refresh(states, static_cast<int>(engine.current_index));
  const auto c = engine.summary();
  stats_->set_counts(
      {{"answered", c.answered}, {"not_answered", c.not_answered}, {"marked", c.marked}});
}

// The shared path of navigation, and its order matters: the field is read and saved while its
// question is still the current one, then the engine moves, then the new question is drawn. A
// failed save is reported in the status but does not hold the student on the question.
void ExamScreen::move_with(const std::function<void()>& move) {
  if (runtime_ == nullptr) return;
  read_number_field();
  save_current(true);
  try {
    move();
  } catch (const exam::NavigationError&) {
    inform(QStringLiteral("Navigation"),
           QStringLiteral("Back navigation is disabled for this exam."));
    return;
  }
  render();
}

void ExamScreen::jump_to(int index) {
  // Negative values are stopped before the cast below, which would turn them into huge indexes.
  if (runtime_ == nullptr || index < 0) return;
  move_with([this, index] { runtime_->engine.go_to(static_cast<std::size_t>(index)); });
}

void ExamScreen::go_previous() {
  move_with([this] { runtime_->engine.previous(); });
}

void ExamScreen::save_and_next() {
  move_with([this] { runtime_->engine.next(); });
}

void ExamScreen::toggle_mark() {
  if (runtime_ == nullptr) return;
  // render() at the end rewrites the field from the engine, so a typed number is taken over first.
  // The save comes after the toggle and therefore includes the mark.
  read_number_field();
  runtime_->engine.toggle_mark();
  save_current(true);
  Q_EMIT answers_saved();
  render();
}

void ExamScreen::clear_answer() {
  if (runtime_ == nullptr) return;
  read_number_field();
  runtime_->engine.clear();
  {
    const QSignalBlocker blocker(number_);
    number_->clear();
  }
  // The emptied answer is saved like a given one; render() then unchecks the cards from the
  // engine's state.
  save_current(true);
  Q_EMIT answers_saved();
  render();
}

void ExamScreen::request_submit() {
  if (runtime_ == nullptr || submitted_) return;
  // The message box runs its own event loop, in which the exam timer keeps ticking.
  const bool yes = confirm(QStringLiteral("Submit"), QStringLiteral("Submit the examination now?"));
  // The time may have run out (and submitted) while the question was open.
  if (!yes || submitted_) return;
  finish_submit(true);
}

void ExamScreen::finish_submit(bool save_first) {
  ui_timer_.stop();
  stop_key_guard();
  // Set before the save and the signal, so a tick() or force_submit() that arrives meanwhile
  // returns at once. A save that fails here is logged and does not hold up the submission.
  submitted_ = true;
  if (save_first && runtime_ != nullptr) {
    read_number_field();
    save_current(false);
  }
  Q_EMIT submitted();
}

// Submits without asking, for example from outside this screen. The message, if there is one, is
// shown in red beside the clock.
void ExamScreen::force_submit(const QString& message) {
  if (submitted_) return;
  if (!message.isEmpty()) set_save_status(message, false);
  finish_submit(true);
}

void ExamScreen::tick() {
  if (runtime_ == nullptr || submitted_) return;
  const std::int64_t remaining = runtime_->timer.tick();
  timer_->set_ms(remaining);
  // Persist when the elapsed time enters a new five-second bucket: a paused
  // clock stays in its bucket and saves nothing.
  const std::int64_t bucket = runtime_->timer.elapsed_ms() / 5000;
  // An elapsed time of 12300 ms is bucket 2 and the next save comes at 15000 ms. With a tick each
  // 200 ms that is about one save in 25 ticks.
  if (bucket != last_bucket_) {
    const bool first = last_bucket_ < 0;
    // Updated before the attempt to save, so a failure is tried again in the next bucket and not
    // at each tick.
    last_bucket_ = bucket;
    if (!first) {
      // Off the window thread: the answers themselves are saved at each
      // click; this keeps the clock and position fresh for a restart.
      try {
        runtime_->persist_in_background();
        ++persist_count_;
      } catch (const std::exception& e) {
        log()->error("Could not persist the attempt: {}", e.what());
      }
    }
  }
  // Without auto_submit_on_timeout nothing is submitted here, and the exam stays open at the end
  // of its time.
  if (runtime_->timer.expired() && runtime_->exam.auto_submit_on_timeout) {
    log()->info("Exam time expired; submitting");
    finish_submit(true);
  }
}

void ExamScreen::show_time_notice(const QString& text) {
  // During a pause the pop-up holds the pause message: the notice is added
  // under it instead of replacing it.
  if (paused_overlay) {
    // One notice is held at a time; a newer one takes the place of the older. clear_policy() shows
    // it on its own after the pause.
    held_time_notice_ = text;
    show_held_message();
    return;
  }
  policy_popup_->popup(text, std::nullopt, true);
  warn_timer_.start(10000);
  identity_popup_->reposition();
}

void ExamScreen::show_time_corrected(std::int64_t lowered_ms) {
  show_time_notice(copy::replace_token(
      copy::text({"exam", "time_corrected"},
                 "Your exam time was corrected to match the server ({minutes} min less)."),
      QStringLiteral("minutes"), QString::number(notice_minutes(lowered_ms))));
}

void ExamScreen::show_fixed_end_lowered(std::int64_t lowered_ms) {
  show_time_notice(copy::replace_token(
      copy::text({"exam", "fixed_end_lowered"},
                 "This exam ends at a fixed time for everyone; {minutes} min could not be given "
                 "back."),
      QStringLiteral("minutes"), QString::number(notice_minutes(lowered_ms))));
}

// Expects an action that has been through shown_policy_action(): a raw "PAUSE_EXAM" would fall
// through to "WARNING". Warnings about other people get "IMPORTANT", and show_policy() also reads
// that prefix to show them for longer.
QString policy_prefix(const QString& action, const QString& event_type) {
  if (action == QLatin1String("PAUSE")) return QStringLiteral("EXAM PAUSED");
  if (action == QLatin1String("LOCKOUT")) return QStringLiteral("EXAM LOCKED");
  static const QStringList people = {"MULTIPLE_FACES", "MULTIPLE_PERSONS", "PERSON_ENTERED_FRAME",
                                     "SECOND_PERSON_PRESENT"};
  if (action == QLatin1String("WARN") && people.contains(event_type)) {
    return QStringLiteral("IMPORTANT");
  }
  return QStringLiteral("WARNING");
}

// Reduces the policy's actions to those show_policy() can display. An empty result means that
// nothing is shown; an unknown action passes through unchanged and appears as a plain message with
// no timer of its own.
QString shown_policy_action(const QString& action) {
  if (action == QLatin1String("PAUSE_EXAM")) return QStringLiteral("PAUSE");
  if (action == QLatin1String("REQUIRE_RECONNECT") || action == QLatin1String("ESCALATE")) {
    return QStringLiteral("WARN");
  }
  if (action == QLatin1String("LOG_ONLY")) return {};
  return action;
}

// Shows a policy action and carries out its effect on the page. A pause or lockout closes the
// answers until clear_policy(), a warning disappears after a while, and a termination ends the
// exam.
void ExamScreen::show_policy(const QString& action, const QString& message,
                             const QString& event_type) {
  const QString shown = shown_policy_action(action);
  if (shown.isEmpty()) return;
  const QString prefix = policy_prefix(shown, event_type);
  const bool warn = shown == QLatin1String("WARN");
  // While the exam is paused the pop-up keeps the pause message and the
  // answers stay closed: a warning meanwhile (the camera moved while the
  // phone is away) is added under it, as time notices are.
  if (warn && paused_overlay) {
    held_warning_ = prefix + QStringLiteral(" — ") + message;
    show_held_message();
    return;
  }
  if (shown == QLatin1String("PAUSE") || shown == QLatin1String("LOCKOUT")) {
    warn_timer_.stop();
    // Both boxes are closed, not just the visible one, because moving to another question can
    // bring up the other.
    options_box_->setEnabled(false);
    number_box_->setEnabled(false);
    // Set before update_pairing_panel(), which shows the panel only during a pause.
    paused_overlay = true;
    update_pairing_panel();
    held_message_ = prefix + QStringLiteral(" — ") + message;
    // A lockout ends the exam: what was said during the pause is over.
    if (shown == QLatin1String("LOCKOUT")) {
      held_time_notice_.clear();
      held_warning_.clear();
      pairing_set_ = false;
      update_pairing_panel();
    }
    show_held_message();
    return;
  }
  policy_popup_->popup(prefix + QStringLiteral(" — ") + message, std::nullopt, warn);
  identity_popup_->reposition();
  if (warn) {
    // A warning gets here only when no pause is running, so opening the answers cannot undo one.
    options_box_->setEnabled(true);
    number_box_->setEnabled(true);
    warn_timer_.start(prefix == QLatin1String("IMPORTANT") ? 10000 : 5000);
  } else if (shown == QLatin1String("TERMINATE")) {
    warn_timer_.stop();
    // Set before submitted() is emitted, so a slot connected to that signal can already tell a
    // termination from a normal submission.
    terminate_requested = true;
    // A second termination, or one after the exam was handed in, does not emit submitted() again.
    if (!submitted_) {
      submitted_ = true;
      ui_timer_.stop();
      stop_key_guard();
      Q_EMIT submitted();
    }
  }
}

// Builds the pop-up anew from its parts: the pause message first, then the time notice and the
// warning, each after a blank line. No timer is started, so it stays until clear_policy().
void ExamScreen::show_held_message() {
  QString text = held_message_;
  for (const QString* note : {&held_time_notice_, &held_warning_}) {
    if (!note->isEmpty()) text += QStringLiteral("\n\n") + *note;
  }
  policy_popup_->popup(text, std::nullopt, false);
  identity_popup_->reposition();
}

void ExamScreen::show_identity_warning(const QString& message, bool escalate) {
  QString text = escalate ? QStringLiteral("⚠ Face verification — please check camera")
                          : QStringLiteral("⚠ Face verification warning");
  text += QLatin1Char('\n') + message;
  // The reassurance is added unless the message already contains it, so it is not read twice.
  if (!message.contains(QStringLiteral("will continue"), Qt::CaseInsensitive)) {
    text += QStringLiteral("\nYour examination will continue.");
  }
  identity_popup_->popup(text, std::nullopt, true);
  // This pop-up has its own timer, so it runs out independently of a policy message: 12 seconds
  // when escalated, 8 otherwise.
  identity_timer_.start(escalate ? 12000 : 8000);
}

void ExamScreen::set_phone_pairing(const QImage& qr, const QString& link, const QString& code) {
  pairing_qr_->setPixmap(QPixmap::fromImage(qr));
  const QString text =
      QStringLiteral("Reconnect your phone camera: scan this QR code with the phone, or open %1 "
                     "in the phone's browser and enter the code %2.")
          .arg(link, code);
  pairing_text_->setText(text);
  pairing_text_->setAccessibleName(text);
  // An empty link withdraws the pairing, and the panel is hidden.
  pairing_set_ = !link.isEmpty();
  update_pairing_panel();
}

void ExamScreen::update_pairing_panel() {
  // The panel needs pairing data, a running pause and a phone camera in use. Code that changes one
  // of these has to call this method for the panel to follow.
  const bool show = pairing_set_ && paused_overlay && secondary_shown_;
  if (!show) {
    pairing_panel_->hide();
    return;
  }
  pairing_panel_->adjustSize();
  const QSize size = pairing_panel_->sizeHint();
  // The panel lies over the page outside its layouts, so it is centred by hand: 600 wide in a 1200
  // wide window starts at x = 300. resizeEvent() calls this again to keep it centred.
  pairing_panel_->setGeometry((width() - size.width()) / 2, (height() - size.height()) / 2,
                              size.width(), size.height());
  pairing_panel_->show();
  pairing_panel_->raise();
}

void ExamScreen::clear_warn_banner() {
  // A pause message is not a warning and stays; clear_policy() is the way to end it.
  if (paused_overlay) return;
  warn_timer_.stop();
  policy_popup_->dismiss();
  identity_popup_->reposition();
}

void ExamScreen::clear_policy() {
  // A warning added to the pause message is over with it; a time notice
  // still holds, so it is shown on its own as it would have been.
  const QString time_notice = held_time_notice_;
  held_message_.clear();
  held_time_notice_.clear();
  held_warning_.clear();
  warn_timer_.stop();
  policy_popup_->dismiss();
  identity_popup_->reposition();
  options_box_->setEnabled(true);
  number_box_->setEnabled(true);
  paused_overlay = false;
  update_pairing_panel();
  // This has to come after paused_overlay is false, otherwise show_time_notice() would hold the
  // notice back once more. The copy was taken above because the member is emptied.
  if (!time_notice.isEmpty()) show_time_notice(time_notice);
}

void ExamScreen::retry_images() {
  retry_button_->setEnabled(false);
  retry_button_->setText(QStringLiteral("Loading…"));
  // Returning to the event loop first gives the button a chance to show "Loading…" before the
  // pictures are fetched.
  QTimer::singleShot(0, this, [this] {
    // The exam may have been unbound between the click and this call.
    if (runtime_ != nullptr && runtime_->engine.total() > 0) {
      // Drop this question's rendered HTML so every failed picture is
      // downloaded afresh.
      const std::size_t index = runtime_->engine.current_index;
      stem_cache_.erase(index);
      layout_cache_.erase(index);
      unloaded_cache_.erase(index);
      for (auto it = option_cache_.begin(); it != option_cache_.end();) {
        // Option entries are keyed by question and option, so those of this question are picked
        // out by the first part. erase() returns the next entry, which keeps the loop valid.
        it = it->first.first == index ? option_cache_.erase(it) : std::next(it);
      }
      read_number_field();
      render();
    }
    retry_button_->setEnabled(true);
    retry_button_->setText(QStringLiteral("Reload images"));
    // render() has just set the bar's visibility afresh, so a bar that is still visible means that
    // a picture failed again.
    if (retry_bar_->isVisible()) {
      retry_text_->setText(
          QStringLiteral("The picture still did not load. Check the internet, then try again."));
    }
  });
}

// ---- keyboard --------------------------------------------------------------

void ExamScreen::grab(bool on) {
  // grabbed_ pairs each grab with one release, so callers can ask for the state they need without
  // knowing the present one.
  if (on == grabbed_) return;
  grabbed_ = on;
  if (on) {
    grabKeyboard();
  } else {
    releaseKeyboard();
  }
}

void ExamScreen::choose_key_mode() {
  // While one of our boxes is open the grab must not return, or the box would get no keys.
  // confirm() and inform() call this again after closing.
  if (!key_guard_ || runtime_ == nullptr || dialog_open_) return;
  number_->guard_on = true;
  if (current_is_numerical()) {
    // On numerical questions the field takes the keys and applies its own guard through guard_on.
    // On the others the screen grabs the keyboard, so keys reach keyPressEvent() wherever the
    // focus was.
    grab(false);
    number_->setFocus();
  } else {
    grab(true);
    setFocus();
  }
}

void ExamScreen::start_key_guard() {
  if (!key_guard_) qApp->installEventFilter(this);
  // Set before choose_key_mode(), which does nothing while the guard is off.
  key_guard_ = true;
  choose_key_mode();
}

void ExamScreen::stop_key_guard() {
  if (key_guard_) qApp->removeEventFilter(this);
  key_guard_ = false;
  number_->guard_on = false;
  grab(false);
}

bool ExamScreen::confirm(const QString& title, const QString& text) {
  // Our own box must get the keys: let go of the grab while it is open.
  dialog_open_ = true;
  grab(false);
  bool yes = false;
  if (confirm_) {
    yes = confirm_(title, text);
  } else {
    // "No" is the default button, so pressing Enter by habit does not agree.
    yes = QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No,
                                QMessageBox::No) == QMessageBox::Yes;
  }
  dialog_open_ = false;
  // If the exam ended while the box was open, the guard is off by now, and this call leaves the
  // keyboard free.
  choose_key_mode();
  return yes;
}

void ExamScreen::inform(const QString& title, const QString& text) {
  dialog_open_ = true;
  grab(false);
  if (inform_) {
    inform_(title, text);
  } else {
    QMessageBox::information(this, title, text);
  }
  dialog_open_ = false;
  choose_key_mode();
}

// Asks whether guard_key() would refuse this key, without emitting a signal. Qt sends the shortcut
// question before the key press of the same stroke, so reporting here too would count one key
// twice.
bool ExamScreen::guard_overrides(QKeyEvent* key) const {
  return input::classify_exam_key(key->key(), key->modifiers(), false,
                                  input::NativeKey{key->nativeVirtualKey(),
                                                   key->nativeScanCode()}) == input::KEY_LOCKOUT;
}

bool ExamScreen::guard_key(QKeyEvent* event) {
  const auto key = event->key();
  const auto mods = event->modifiers();
  // Printing and screenshots are tested before the general rule, so they go out as their own
  // signals and not as a disallowed key.
  if (input::is_print_combo(key, mods)) {
    if (!event->isAutoRepeat()) Q_EMIT restricted_print();
    return true;
  }
  if (input::is_screenshot_combo(key, mods)) {
    if (!event->isAutoRepeat()) Q_EMIT restricted_screenshot();
    return true;
  }
  if (input::classify_exam_key(
          key, mods, false,
          input::NativeKey{event->nativeVirtualKey(), event->nativeScanCode()}) ==
      input::KEY_LOCKOUT) {
    // A key held down keeps being swallowed but is reported once, so leaning on a key does not use
    // up several strikes.
    if (!event->isAutoRepeat()) Q_EMIT disallowed_key();
    return true;
  }
  return false;
}

bool ExamScreen::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if ((type != QEvent::KeyPress && type != QEvent::ShortcutOverride) || !key_guard_ ||
      runtime_ == nullptr) {
    return QWidget::eventFilter(watched, event);
  }
  // The filter sits on the whole application and also sees keys sent to objects that are not
  // widgets, such as a window's native counterpart; the cast leaves those out.
  auto* widget = qobject_cast<QWidget*>(watched);
  // The exam's own window has its grab and its own handlers; only keys
  // typed into another window of ours (a dialog) are judged here.
  if (widget == nullptr || widget->window() == window()) return QWidget::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  if (type == QEvent::ShortcutOverride) {
    // A dialog's own shortcuts (a button's Alt+letter, Ctrl+C copying a
    // box's text) must reach the guard as key presses, not run.
    if (guard_overrides(key) || input::is_print_combo(key->key(), key->modifiers()) ||
        input::is_screenshot_combo(key->key(), key->modifiers())) {
      event->accept();
      return true;
    }
    return QWidget::eventFilter(watched, event);
  }
  if (key->modifiers().testFlag(Qt::ControlModifier)) {
    // These signals report the clipboard keys; whether the key is also blocked is decided by
    // guard_key() below.
    if (key->key() == Qt::Key_C) Q_EMIT clipboard_action(QStringLiteral("COPY"));
    if (key->key() == Qt::Key_V) Q_EMIT clipboard_action(QStringLiteral("PASTE"));
    if (key->key() == Qt::Key_X) Q_EMIT clipboard_action(QStringLiteral("CUT"));
  }
  if (guard_key(key)) {
    event->accept();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

bool ExamScreen::event(QEvent* event) {
  // Accepting the shortcut question makes Qt deliver the stroke as an ordinary key press, which
  // then reaches keyPressEvent(). Numerical questions are left out because there the number field
  // takes the keys.
  if (event->type() == QEvent::ShortcutOverride && key_guard_ && runtime_ != nullptr &&
      !current_is_numerical()) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (guard_overrides(key)) {
      event->accept();
      return true;
    }
  }
  if (event->type() == QEvent::WindowActivate) Q_EMIT focus_changed(true);
  // Qt also deactivates a window when another one of the same program comes to the front, so our
  // own dialogs can cause this signal too.
  if (event->type() == QEvent::WindowDeactivate) Q_EMIT focus_changed(false);
  return QWidget::event(event);
}

void ExamScreen::keyPressEvent(QKeyEvent* event) {
  const auto key = event->key();
  const auto mods = event->modifiers();
  if (mods.testFlag(Qt::ControlModifier)) {
    if (key == Qt::Key_C) Q_EMIT clipboard_action(QStringLiteral("COPY"));
    if (key == Qt::Key_V) Q_EMIT clipboard_action(QStringLiteral("PASTE"));
    if (key == Qt::Key_X) Q_EMIT clipboard_action(QStringLiteral("CUT"));
  }
  // Without a guard, or with the number field in focus, the key takes its normal way; the field
  // does its own checking.
  if (!key_guard_ || runtime_ == nullptr || (current_is_numerical() && number_->hasFocus())) {
    QWidget::keyPressEvent(event);
    return;
  }
  guard_key(event);
  // Accepted whatever guard_key() answered, so a key that is allowed but has no use here does not
  // travel on to a parent.
  event->accept();
}

void ExamScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  apply_responsive();
  update_pairing_panel();
}

void ExamScreen::apply_responsive() {
  // Sizes of exactly 1100 and 720 still count as wide and tall. Both flags are set first because
  // the rest of this method, size_previews() and fit_tabs() read them.
  narrow_ = width() < 1100;
  short_ = height() < 720;
  stats_->set_compact(narrow_);
  chip_->setStyleSheet(
      QStringLiteral("QLabel#KeyboardRuleChip{background:#c62828;color:white;font-weight:700;"
                     "padding:%1;font-size:%2px;}")
          .arg(narrow_ ? QStringLiteral("3px 8px") : QStringLiteral("5px 12px"))
          .arg(narrow_ ? 12 : 13));
  side_->setMinimumWidth(narrow_ ? 160 : 180);
  side_->setMaximumWidth(narrow_ ? 220 : 280);
  mark_->setText(narrow_ ? QStringLiteral("Mark")
                         : copy::text({"exam", "mark_label"}, "Mark for Review"));
  submit_->setText(narrow_ ? QStringLiteral("Submit")
                           : copy::text({"exam", "submit_label"}, "Submit exam"));
  for (QPushButton* b : nav_buttons_) b->setMinimumHeight(short_ ? 40 : 46);
  body_->setContentsMargins(20, short_ ? 3 : 8, 12, short_ ? 8 : 18);
  left_->setSpacing(short_ ? 5 : 8);
  // The columns do not have their new widths yet at this point, so the tabs are fitted once the
  // event loop runs.
  QTimer::singleShot(0, this, &ExamScreen::fit_tabs);
  // Comes after the side panel's new maximum width, from which the tiles take their size.
  size_previews();
  refresh_counts();
}

}  // namespace ovira::ui::screens
