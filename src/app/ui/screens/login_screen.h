#pragma once

// The first screen: a centred card for the user name (or form number) and
// the password. It only collects the two values and shows messages; the
// main window signs in.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace ovira::ui::screens {

// The error text as rich text: escaped, with each https address that ends
// at white space or the end (one trailing . , ; or ) kept outside) a link.
QString error_html(const QString& message);

class LoginScreen : public QWidget {
  Q_OBJECT

 public:
  explicit LoginScreen(QWidget* parent = nullptr);

  void apply_ui_copy();
  void show_error(const QString& message);
  void show_notice(const QString& message);
  void show_lockout_notice(const QString& message);
  void clear_messages();
  // Empties the password field (sign-out, a forced sign-out, a lockout): the
  // next person at a shared computer must not find it filled in.
  void clear_password();

  QLineEdit* username_field() const { return username_; }
  QLineEdit* password_field() const { return password_; }
  QPushButton* submit_button() const { return submit_; }
  QLabel* error_label() const { return error_; }
  QLabel* notice_label() const { return notice_; }

 Q_SIGNALS:
  void logged_in(const QString& username, const QString& password);

 private:
  void submit();

  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QLabel* username_label_ = nullptr;
  QLabel* password_label_ = nullptr;
  QLineEdit* username_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLabel* error_ = nullptr;
  QLabel* notice_ = nullptr;
  QPushButton* submit_ = nullptr;
};

}  // namespace ovira::ui::screens
