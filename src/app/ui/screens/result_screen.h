#pragma once

// After submission: a card that confirms the submission (or says it is
// still pending), how the exam ended when the student did not press Submit,
// the server's marks for exams that publish them, and the submission's
// details. Also the exam-closed texts used by the window and the exam screen.

#include <QWidget>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

class QDialog;
class QLabel;
class QPushButton;
class QFrame;
class QGridLayout;
class QProgressBar;
class QVBoxLayout;

namespace ovira::ui::screens {

// "admin", "class_changed" and "reset" are their own kind; every other
// reason (an empty one included) is "time_up".
QString closed_kind(const QString& reason);
// The short line for the exam screen's save status while answers are sent.
QString closed_status_line(const QString& reason);
// Heading and body of the exam-closed dialog.
std::pair<QString, QString> closed_texts(const QString& reason, const QString& message = {});
// The exam-closed dialog's window title for the reason's kind.
QString closed_title(const QString& reason);
// The exam-closed dialog (modal; the caller opens or runs it).
QDialog* make_exam_closed_dialog(QWidget* parent, const QString& reason,
                                 const QString& message = {});
// Runs the exam-closed dialog; returns when the student closes it.
void show_exam_closed_dialog(QWidget* parent, const QString& reason, const QString& message = {});
// The lockout notice without the heading's sentence, each line trimmed.
QString lockout_body(const QString& notice);
QDialog* make_lockout_dialog(QWidget* parent, const QString& notice);
void show_lockout_dialog(QWidget* parent, const QString& notice);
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
  bool zephyrion_branding = false;
  std::optional<nlohmann::ordered_json> attempt;
};

// The round tick (submitted) or exclamation mark (pending) over the result
// card, drawn at its size so it stays crisp at any scale.
class StatusBadge : public QWidget {
  Q_OBJECT

 public:
  explicit StatusBadge(QWidget* parent = nullptr);
  void set_ok(bool ok);
  bool ok() const { return ok_; }
  // Edge length in px (72, 56 on a short window).
  void set_side(int side);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool ok_ = true;
};

class ResultScreen : public QWidget {
  Q_OBJECT

 public:
  explicit ResultScreen(QWidget* parent = nullptr);
  void show_report(const ResultReport& report);
  void apply_ui_copy();
  bool can_leave() const { return can_leave_; }

  // The evidence upload's progress, driven by the upload flow.
  // Running: percent clamped to 0-100; a non-empty message replaces the
  // status line.
  void set_upload_progress(int percent, const QString& message = {});
  // Running, at `percent` (default: where the bar is).
  void set_upload_busy(const QString& message, std::optional<int> percent = std::nullopt);
  // Finished (ok) or failed (Retry upload is offered).
  void set_upload_done(const QString& message, bool ok = true);
  // Nothing to upload for this exam: the panel is hidden.
  void set_no_upload();
  // The answers are confirmed on the server: the student may leave while
  // files upload.
  void allow_leave(bool allowed);
  bool upload_complete() const { return upload_complete_; }
  const QString& tone() const { return tone_; }
  QFrame* upload_panel() const { return upload_panel_; }
  QLabel* upload_headline() const { return upload_headline_; }
  QLabel* upload_status() const { return upload_status_; }
  QLabel* upload_percent() const { return upload_percent_; }
  QPushButton* retry_button() const { return retry_; }
  // Read by the window when an upload reports no total.
  QProgressBar* progress = nullptr;

  QLabel* title() const { return title_; }
  StatusBadge* badge() const { return badge_; }
  QLabel* score() const { return score_; }
  QLabel* details() const { return details_; }
  QLabel* note() const { return note_; }
  QPushButton* done_button() const { return done_; }
  QWidget* company_logo() const { return company_logo_; }
  QWidget* zephyrion_logo() const { return zephyrion_; }

 Q_SIGNALS:
  void done();
  void retry_upload();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString busy_headline() const;
  void update_button();
  void set_tone(const QString& tone);

  bool can_leave_ = false;
  bool upload_complete_ = false;
  bool upload_failed_ = false;
  bool compact_ = false;
  QString tone_;
  QVBoxLayout* card_layout_ = nullptr;
  QFrame* upload_panel_ = nullptr;
  QLabel* upload_headline_ = nullptr;
  QLabel* upload_percent_ = nullptr;
  QLabel* upload_status_ = nullptr;
  QPushButton* retry_ = nullptr;
  StatusBadge* badge_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* message_ = nullptr;
  QLabel* note_ = nullptr;
  QLabel* score_ = nullptr;
  QLabel* details_ = nullptr;
  QLabel* hint_ = nullptr;
  QPushButton* done_ = nullptr;
  QWidget* company_logo_ = nullptr;
  QWidget* zephyrion_ = nullptr;
};

}  // namespace ovira::ui::screens
