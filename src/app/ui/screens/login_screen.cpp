#include "app/ui/screens/login_screen.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "app/ui/brand_logo.h"
#include "app/ui/ui_copy.h"

namespace ovira::ui::screens {

namespace {

constexpr const char* NOTICE_PLAIN = "color: #b45309; font-weight: 600;";
// The application stylesheet's LockoutNotice look, also set on the label so
// that its size follows the padding at once.
constexpr const char* LOCKOUT_LOOK =
    "QLabel#LockoutNotice { background: #b71c1c; color: #ffffff; font-size: 16px; "
    "font-weight: 800; padding: 16px; border-radius: 8px; border: 3px solid #7f0000; }";
constexpr const char* MUTED = "color: #5b6b82; font-size: 13px;";

}  // namespace

QString error_html(const QString& message) {
  const QString escaped = message.toHtmlEscaped();  // & < > "
  QString text = escaped;
  text.replace(QLatin1Char('\''), QStringLiteral("&#39;"));
  // An address runs up to white space or "<" (escaped text holds no "<");
  // one trailing . , ; or ) stays outside the link.
  static const QRegularExpression link(QStringLiteral(R"((https://[^\s<]+?)([.,;)]?)(?=\s|$))"));
  QString out;
  qsizetype last = 0;
  auto it = link.globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    out += text.mid(last, m.capturedStart() - last);
    const QString url = m.captured(1);
    out += QStringLiteral("<a href=\"%1\">%1</a>").arg(url) + m.captured(2);
    last = m.capturedEnd();
  }
  out += text.mid(last);
  return out;
}

LoginScreen::LoginScreen(QWidget* parent) : QWidget(parent) {
  setObjectName("LoginScreen");
  // The card scrolls when the window is too low for it (a long lockout
  // notice in the smallest window), rather than squeezing its messages.
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("LoginScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab goes from field to field, never to the page around them.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setStyleSheet(
      "QScrollArea#LoginScroll, QWidget#LoginScrollContent { background: transparent; }");
  auto* content = new QWidget(scroll);
  content->setObjectName("LoginScrollContent");
  scroll->setWidget(content);
  page->addWidget(scroll);
  auto* outer = new QVBoxLayout(content);
  outer->setContentsMargins(24, 24, 24, 24);
  auto* row = new QHBoxLayout();
  auto* card = new QFrame(content);
  card->setObjectName("LoginCard");
  card->setMinimumWidth(360);
  card->setMaximumWidth(440);
  // Preferred, not Maximum: a Maximum card is held to its size hint, whose
  // wrapped labels are measured at a guessed width, so a notice that wraps
  // to one more line at the card's real width was cut off. The stretches
  // around the card still take the spare height.
  card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  row->addStretch(1);
  row->addWidget(card, 2);
  row->addStretch(1);
  outer->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(2);

  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(36, 32, 36, 32);
  layout->setSpacing(10);
  layout->addWidget(new brand::BrandLogo(48, false, card), 0, Qt::AlignLeft);
  layout->addSpacing(10);
  title_ = new QLabel(card);
  title_->setObjectName("ScreenTitle");
  title_->setWordWrap(true);
  subtitle_ = new QLabel(card);
  subtitle_->setWordWrap(true);
  subtitle_->setStyleSheet("color: #5b6b82;");
  username_label_ = new QLabel(card);
  username_label_->setStyleSheet(MUTED);
  username_ = new QLineEdit(card);
  username_->setObjectName("LoginUsername");
  username_->setMinimumHeight(40);
  password_label_ = new QLabel(card);
  password_label_->setStyleSheet(MUTED);
  password_ = new QLineEdit(card);
  password_->setObjectName("LoginPassword");
  password_->setEchoMode(QLineEdit::Password);
  password_->setMinimumHeight(40);
  username_label_->setBuddy(username_);
  password_label_->setBuddy(password_);
  error_ = new QLabel(card);
  error_->setObjectName("LoginError");
  error_->setWordWrap(true);
  error_->setTextFormat(Qt::RichText);
  error_->setOpenExternalLinks(true);
  error_->setTextInteractionFlags(Qt::TextBrowserInteraction);
  error_->setStyleSheet("color: #c62828; font-weight: 700; font-size: 14px;");
  error_->hide();
  notice_ = new QLabel(card);
  notice_->setObjectName("LoginNotice");
  notice_->setWordWrap(true);
  notice_->setTextFormat(Qt::PlainText);
  notice_->setStyleSheet(NOTICE_PLAIN);
  notice_->hide();
  submit_ = new QPushButton(card);
  submit_->setObjectName("LoginSubmit");
  submit_->setMinimumHeight(42);
  submit_->setAutoDefault(false);
  for (QLabel* label : {title_, subtitle_, username_label_, password_label_}) {
    label->setTextFormat(Qt::PlainText);
  }

  layout->addWidget(title_);
  layout->addWidget(subtitle_);
  layout->addSpacing(14);
  layout->addWidget(username_label_);
  layout->addWidget(username_);
  layout->addSpacing(4);
  layout->addWidget(password_label_);
  layout->addWidget(password_);
  layout->addSpacing(6);
  layout->addWidget(error_);
  layout->addWidget(notice_);
  layout->addSpacing(6);
  layout->addWidget(submit_);

  setTabOrder(username_, password_);
  setTabOrder(password_, submit_);
  connect(submit_, &QPushButton::clicked, this, &LoginScreen::submit);
  connect(password_, &QLineEdit::returnPressed, this, &LoginScreen::submit);
  apply_ui_copy();
}

void LoginScreen::apply_ui_copy() {
  title_->setText(copy::text({"login", "title"}, "Sign in to start your exam"));
  subtitle_->setText(copy::text({"login", "subtitle"}, "Secure online examination"));
  username_label_->setText(copy::text({"login", "username_label"}, "Username or form number"));
  username_->setPlaceholderText(copy::text({"login", "username_placeholder"}, "Enter username"));
  password_label_->setText(copy::text({"login", "password_label"}, "Password"));
  password_->setPlaceholderText(copy::text({"login", "password_placeholder"}, "Enter password"));
  submit_->setText(copy::text({"login", "submit_label"}, "Sign in"));
  // A field is named by its label, so a screen reader says what to type.
  username_->setAccessibleName(username_label_->text());
  password_->setAccessibleName(password_label_->text());
  submit_->setAccessibleName(submit_->text());
}

void LoginScreen::submit() {
  Q_EMIT logged_in(username_->text().trimmed(), password_->text());
}

void LoginScreen::show_error(const QString& message) {
  notice_->hide();
  if (message.isEmpty()) {
    error_->clear();
    error_->hide();
    return;
  }
  error_->setText(error_html(message));
  error_->setAccessibleName(message);
  error_->show();
}

void LoginScreen::show_notice(const QString& message) {
  error_->hide();
  notice_->setObjectName("LoginNotice");
  notice_->setStyleSheet(NOTICE_PLAIN);
  notice_->style()->unpolish(notice_);
  notice_->style()->polish(notice_);
  notice_->setText(message);
  notice_->setAccessibleName(message);
  notice_->show();
}

void LoginScreen::show_lockout_notice(const QString& message) {
  error_->hide();
  notice_->setObjectName("LockoutNotice");
  notice_->setStyleSheet(LOCKOUT_LOOK);
  notice_->style()->unpolish(notice_);
  notice_->style()->polish(notice_);
  notice_->setText(message);
  notice_->setAccessibleName(message);
  notice_->show();
}

void LoginScreen::clear_messages() {
  error_->clear();
  error_->hide();
  notice_->clear();
  notice_->hide();
  notice_->setObjectName("LoginNotice");
  notice_->setStyleSheet(NOTICE_PLAIN);
  notice_->style()->unpolish(notice_);
  notice_->style()->polish(notice_);
}

void LoginScreen::clear_password() {
  password_->clear();
}

}  // namespace ovira::ui::screens
