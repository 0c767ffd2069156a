#pragma once

// After submission: a card that confirms the submission (or says it is
// still pending), how the exam ended when the student did not press Submit,
// the server's marks for exams that publish them, and the submission's
// details. Also the exam-closed texts used by the window and the exam screen.

#include <QWidget>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

class QLabel;
class QPushButton;
class QFrame;
class QGridLayout;

namespace ovira::ui::screens {

// "admin", "class_changed" and "reset" are their own kind; every other
// reason (an empty one included) is "time_up".
QString closed_kind(const QString& reason);
// The short line for the exam screen's save status while answers are sent.
QString closed_status_line(const QString& reason);
// Heading and body of the exam-closed dialog.
std::pair<QString, QString> closed_texts(const QString& reason, const QString& message = {});
// The line on the result page; `at` is the submitted hour and minute.
QString closed_result_note(const QString& reason, const QString& at = {});
// Marks as shown: 76.0 → "76", 12.5 → "12.5", missing → "0".
QString score_text(const nlohmann::ordered_json& value);
// The attempt's note and label from the submit response's attempt map.
std::pair<QString, QString> attempt_note_and_label(const nlohmann::ordered_json& attempt);

struct ResultReport {
  QString exam_name;
  QString roll_number;
  QString attempt_ref;
  QString student_name;
  QString submitted_at;
  bool ok = true;
  bool show_result = false;
  std::optional<nlohmann::ordered_json> server_result;
  QString closed_note;
  std::optional<nlohmann::ordered_json> attempt;
};

class ResultScreen : public QWidget {
  Q_OBJECT

 public:
  explicit ResultScreen(QWidget* parent = nullptr);
  void show_report(const ResultReport& report);
  void apply_ui_copy();
  bool can_leave() const { return can_leave_; }

  QLabel* title() const { return title_; }
  QLabel* score() const { return score_; }
  QLabel* details() const { return details_; }
  QLabel* note() const { return note_; }
  QPushButton* done_button() const { return done_; }

 Q_SIGNALS:
  void done();

 private:
  bool can_leave_ = false;
  QLabel* badge_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* message_ = nullptr;
  QLabel* note_ = nullptr;
  QLabel* score_ = nullptr;
  QLabel* details_ = nullptr;
  QLabel* hint_ = nullptr;
  QPushButton* done_ = nullptr;
};

}  // namespace ovira::ui::screens
