/*
 * Shows the terms text and holds back the agreement box, the signature pad and the accept button
 * until the reader has reached the end. show_terms() loads a document and closes the gate,
 * check_read_gate() opens it from scroll bar signals, and apply_rules() turns the current state
 * into enabled or disabled controls. The flags read_to_end_ and busy_ are the shared state behind
 * those rules. An acceptance leaves as the accept_requested signal, and the owner steers the
 * screen afterwards through set_busy(), show_error() and show_message().
 */
#include "app/ui/screens/terms_screen.h"

#include <QHBoxLayout>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "app/exam/json_values.h"
#include "app/ui/brand_logo.h"
#include "app/ui/qt_text.h"
#include "app/ui/screens/reading_page.h"

namespace ovira::ui::screens {

namespace jv = exam::json_values;

// Empty parts drop out together with their separator: a name alone gives "Signed by Asha Rao · 05
// Jan 2027", a roll alone "Signed by form number F-12 · 05 Jan 2027".
QString signer_line(const QString& name, const QString& roll, const QDate& date) {
  // The month names are fixed English, so the line reads the same under any system locale. The
  // table counts from zero, hence month() - 1: January is 1 and picks entry 0.
  static const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const QString day = QStringLiteral("%1 %2 %3")
                          .arg(date.day(), 2, 10, QLatin1Char('0'))
                          .arg(QString::fromLatin1(MONTHS[date.month() - 1]))
                          .arg(date.year());
  QStringList who;
  if (!name.isEmpty()) who << name;
  if (!roll.isEmpty()) who << QStringLiteral("form number ") + roll;
  if (who.isEmpty()) return QStringLiteral("Signed on ") + day;
  return QStringLiteral("Signed by ") + who.join(QStringLiteral(", ")) +
         QStringLiteral(" \u00b7 ") + day;
}

// today_ is a replaceable function and not a stored date, so each show_terms() asks for the day
// again.
TermsScreen::TermsScreen(QWidget* parent)
    : QWidget(parent), today_([] { return QDate::currentDate(); }) {
  setObjectName("TermsScreen");
  setStyleSheet(reading::reading_qss());
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(32, 22, 32, 22);
  QVBoxLayout* column = reading::centred_column(outer);
  column->setSpacing(10);

  title_ = new QLabel(QString::fromUtf8(TERMS_DEFAULT_TITLE));
  // Plain text keeps a title that contains markup characters from being rendered as rich text,
  // since show_terms() puts the title from the reply here.
  title_->setTextFormat(Qt::PlainText);
  subtitle_ = new QLabel(QString::fromUtf8(TERMS_SUBTITLE));
  subtitle_->setTextFormat(Qt::PlainText);
  column->addWidget(reading::header(new brand::BrandLogo(36), title_, subtitle_));

  text_ = new QTextBrowser();
  text_->setObjectName("DocCard");
  // A clicked link neither replaces the terms inside the browser nor opens an outside program.
  text_->setOpenLinks(false);
  text_->setOpenExternalLinks(false);
  text_->document()->setDocumentMargin(26);
  text_->document()->setDefaultStyleSheet(reading::doc_css());
  text_->setAccessibleName(QString::fromUtf8(TERMS_DEFAULT_TITLE));
  column->addWidget(text_, 1);

  hint_ = new QLabel(QString::fromUtf8(TERMS_SCROLL_HINT));
  hint_->setObjectName("ScrollHint");
  hint_->setTextFormat(Qt::PlainText);
  column->addWidget(hint_, 0, Qt::AlignLeft);

  auto [panel, panel_layout] = reading::agree_panel();
  auto* row = new QHBoxLayout();
  row->setSpacing(20);
  auto* left = new QVBoxLayout();
  left->setSpacing(6);
  check_ = new QCheckBox(QString::fromUtf8(TERMS_CHECK_LABEL));
  // The visible label writes "&&" because a single ampersand in a check box marks a shortcut key;
  // the accessible name is spelled out with one.
  check_->setAccessibleName(QStringLiteral("I have read and agree to the Terms & Conditions."));
  sign_label_ = new QLabel(QString::fromUtf8(TERMS_SIGN_LABEL));
  sign_label_->setTextFormat(Qt::PlainText);
  sign_label_->setWordWrap(true);
  sign_label_->setStyleSheet("color: #334e68; font-size: 13px; font-weight: 600;");
  signer_ = new QLabel();
  signer_->setObjectName("SignerLine");
  signer_->setTextFormat(Qt::PlainText);
  signer_->setWordWrap(true);
  signer_->setStyleSheet("color: #627d98; font-size: 12px;");
  clear_ = new QPushButton(QStringLiteral("Clear signature"));
  clear_->setObjectName("outline");
  clear_->setMinimumHeight(34);
  clear_->setAccessibleName(clear_->text());
  left->addWidget(check_);
  left->addWidget(sign_label_);
  left->addWidget(signer_);
  left->addStretch(1);
  left->addWidget(clear_, 0, Qt::AlignLeft);
  pad_ = new widgets::SignaturePad();
  pad_->setFixedHeight(124);
  pad_->setMinimumWidth(360);
  sign_label_->setBuddy(pad_);
  row->addLayout(left, 1);
  row->addWidget(pad_, 1);
  panel_layout->addLayout(row);
  error_ = new QLabel();
  error_->setObjectName("FormError");
  error_->setTextFormat(Qt::PlainText);
  error_->setWordWrap(true);
  error_->hide();
  panel_layout->addWidget(error_);
  column->addWidget(panel);

  auto* footer = new QHBoxLayout();
  sign_out_ = new QPushButton(QStringLiteral("Sign out"));
  sign_out_->setObjectName("outline");
  sign_out_->setMinimumSize(120, 42);
  sign_out_->setAccessibleName(sign_out_->text());
  accept_ = new QPushButton(QString::fromUtf8(TERMS_ACCEPT_LABEL));
  accept_->setObjectName("primaryAction");
  accept_->setMinimumSize(220, 42);
  accept_->setAccessibleName(accept_->text());
  footer->addWidget(sign_out_);
  footer->addStretch(1);
  footer->addWidget(accept_);
  column->addLayout(footer);

  setTabOrder(text_, check_);
  setTabOrder(check_, pad_);
  setTabOrder(pad_, clear_);
  setTabOrder(clear_, sign_out_);
  setTabOrder(sign_out_, accept_);
  pad_->setFocusPolicy(Qt::StrongFocus);

  // Scrolling moves the value, while a new layout, for example after a resize, changes the range.
  // Both are watched because a text that comes to fit its view has nothing left to scroll.
  connect(text_->verticalScrollBar(), &QScrollBar::valueChanged, this,
          &TermsScreen::check_read_gate);
  connect(text_->verticalScrollBar(), &QScrollBar::rangeChanged, this,
          &TermsScreen::check_read_gate);
  connect(check_, &QCheckBox::toggled, this, &TermsScreen::apply_rules);
  connect(pad_, &widgets::SignaturePad::changed, this, &TermsScreen::apply_rules);
  connect(clear_, &QPushButton::clicked, pad_, &widgets::SignaturePad::clear);
  connect(accept_, &QPushButton::clicked, this, &TermsScreen::on_accept);
  connect(sign_out_, &QPushButton::clicked, this, &TermsScreen::sign_out);

  // No signal has run apply_rules() yet, so the closed state is set by hand. Sign out stays
  // usable.
  check_->setEnabled(false);
  clear_->setEnabled(false);
  pad_->setEnabled(false);
  accept_->setEnabled(false);
}

// Starts a fresh round for one revision: box, signature, error line and busy state from an earlier
// showing are all reset.
void TermsScreen::show_terms(const api::Json& terms, const QString& student_name,
                             const QString& roll_number) {
  revision_id_ = jv::read_int(terms, "revision_id", 0);
  signer_->setText(signer_line(student_name, roll_number, today_()));
  signer_->setAccessibleName(signer_->text());
  QString title = qs(jv::read_text(terms, "title"));
  if (title.isEmpty()) title = QString::fromUtf8(TERMS_DEFAULT_TITLE);
  title_->setText(title);
  text_->setAccessibleName(title);
  text_->setHtml(qs(jv::read_text(terms, "body_html")));
  text_->verticalScrollBar()->setValue(0);
  // Reset only after the text and scroll position have changed, because those changes can fire the
  // scroll bar signals and open the gate for a text nobody has read yet.
  read_to_end_ = false;
  {
    // Keeps toggled from running apply_rules() halfway through the reset; set_busy(false) below
    // runs it once the state is complete.
    const QSignalBlocker block(check_);
    check_->setChecked(false);
  }
  pad_->clear();
  hint_->show();
  error_->clear();
  error_->hide();
  set_busy(false);
  // The layout settles on the next turn of the event loop; a text that then
  // fits without scrolling opens the gate.
  QTimer::singleShot(0, this, &TermsScreen::check_read_gate);
}

// The gate opens one way. Scrolling back up does not close it; only show_terms() does.
void TermsScreen::check_read_gate() {
  if (read_to_end_) return;
  const QScrollBar* bar = text_->verticalScrollBar();
  // An empty range means the whole text is visible. Otherwise the last 4 units count as the end:
  // with a maximum of 500, a value of 496 opens the gate and 495 does not.
  if (bar->maximum() <= bar->minimum() || bar->value() >= bar->maximum() - 4) {
    read_to_end_ = true;
    hint_->hide();
    apply_rules();
  }
}

// Derives the buttons, box and pad from the state alone, so it can be called after any change and
// in any order.
void TermsScreen::apply_rules() {
  const bool open = read_to_end_ && !busy_;
  check_->setEnabled(open);
  pad_->setEnabled(open);
  // Clearing needs only some ink, whereas accepting asks the pad for is_signed().
  clear_->setEnabled(open && pad_->has_ink());
  const bool ready = read_to_end_ && check_->isChecked() && pad_->is_signed();
  accept_->setEnabled(!busy_ && ready);
  sign_out_->setEnabled(!busy_);
}

// Leaving the busy state does not simply enable the accept button; apply_rules() checks the
// conditions again.
void TermsScreen::set_busy(bool busy) {
  busy_ = busy;
  accept_->setText(busy ? QString::fromUtf8(TERMS_SAVING_LABEL)
                        : QString::fromUtf8(TERMS_ACCEPT_LABEL));
  accept_->setAccessibleName(accept_->text());
  apply_rules();
}

// The optional message goes in brackets on a second line below the fixed wording. busy_ is left
// alone, so a retry also needs set_busy(false).
void TermsScreen::show_error(const QString& message) {
  QString text = QString::fromUtf8(TERMS_SAVE_FAILED);
  if (!message.isEmpty()) text += QStringLiteral("\n(") + message + QStringLiteral(")");
  error_->setText(text);
  error_->setAccessibleName(text);
  error_->show();
}

// An empty message hides the error line.
void TermsScreen::show_message(const QString& message) {
  error_->setText(message);
  error_->setAccessibleName(message);
  error_->setVisible(!message.isEmpty());
}

void TermsScreen::on_accept() {
  // The conditions are tested again here, so the signal does not depend on the button's enabled
  // state being up to date.
  const bool ready = read_to_end_ && check_->isChecked() && pad_->is_signed();
  if (busy_ || !ready) return;
  error_->clear();
  error_->hide();
  // The revision stored by show_terms() travels with the signature, tying the acceptance to the
  // text that was shown. The busy state is not entered here but through set_busy().
  Q_EMIT accept_requested(revision_id_, pad_->to_png_base64());
}

void TermsScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The subtitle gives up its space in a low window: at 699 pixels it is hidden, at 700 it is
  // shown. The text view has the column's only stretch and takes the height that is freed.
  if (window() != nullptr) subtitle_->setVisible(window()->height() >= 700);
}

}  // namespace ovira::ui::screens
