#pragma once

// The exams assigned to the student as a list of cards: name, a grey details
// line and a coloured status pill; the footer's Start button says what will
// happen or why the exam cannot start. Above the list a strip reports
// evidence files of earlier exams that still wait to upload.

#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/api/api_client.h"

namespace ovira::ui::screens {

// What the Start button says for a row, decided when the row is built from
// the exam record (never by reading the row's label, which holds the exam's
// own name).
enum class StartCase {
  START,              // can start
  CONTINUE,           // can start: an attempt is paused or in progress
  RETAKE,             // can start: a numbered retake
  ANOTHER_SET_TAKEN,  // cannot start: another set of the exam was taken
  WINDOW_CLOSED,      // cannot start: submitted and the window ended, or start closed
  NO_ATTEMPTS_LEFT,   // cannot start: every attempt used
  SUBMITTED,          // cannot start: already submitted
  NOT_OPEN_YET,       // cannot start: the window has not opened
  NOT_AVAILABLE,      // cannot start: the server says no
};

// The card of one row.
struct ExamRowView {
  QString name;
  QString details;
  QString status;
  QString tone = QStringLiteral("ok");
  std::vector<std::pair<QString, QString>> papers;  // (kind, label)
};

// One row of the list: the exam's id, a one-line summary (the item's text
// and what a screen reader reads), whether it can start, why (`start_case`,
// with the retake number) and the card.
struct ExamRow {
  long long id = 0;
  QString label;
  bool can_start = false;
  StartCase start_case = StartCase::NOT_AVAILABLE;
  int retake_number = 0;
  std::optional<ExamRowView> view;
};

// Item-data role of the card (Qt's user role + 1).
inline constexpr int ROW_VIEW_ROLE = Qt::UserRole + 1;
inline constexpr int AUTO_REFRESH_MS = 30000;

// Pill colours by tone: (background, text).
const std::map<QString, std::pair<QString, QString>>& tones();

// Server exam records to rows (inactive exams give none).
std::vector<ExamRow> exam_rows(const api::Json& exams);
// "Ends {time} for everyone" with the minutes left when they are short.
QString fixed_end_text(const api::Json& exam);
// "2026-10-10 08:30…" → "10 Oct 2026, 08:30"; other texts unchanged.
QString short_date(const QString& text);
// The Start button's wording for a row.
QString start_wording(const ExamRow& row);

class ExamRowDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class ExamListScreen : public QWidget {
  Q_OBJECT

 public:
  explicit ExamListScreen(QWidget* parent = nullptr);

  void set_exams(const std::vector<ExamRow>& rows);
  void set_candidate_name(const QString& name);
  void set_status(const QString& text);
  void set_refreshing(bool busy);
  void set_upload_running(int percent);
  void set_pending_upload(bool visible, const QString& detail = {}, int count = 0);
  void set_upload_failed(const QString& detail);
  void set_paper_busy(const QString& kind, bool busy);
  void apply_ui_copy();

  // "hidden", "uploading", "pending" or "failed".
  QString upload_state = QStringLiteral("hidden");

  QListWidget* list() const { return list_; }
  QPushButton* start_button() const { return start_; }
  QPushButton* refresh_button() const { return refresh_; }
  QPushButton* sign_out_button() const { return sign_out_; }
  QPushButton* paper_button(const QString& kind) const;
  QLabel* title_label() const { return title_; }
  QLabel* status_label() const { return status_; }
  QWidget* upload_strip() const { return strip_; }
  QLabel* upload_message() const { return strip_text_; }
  QPushButton* upload_button() const { return strip_button_; }
  bool auto_refresh_active() const { return auto_refresh_.isActive(); }
  // The row selected now, if any.
  const ExamRow* selected_row() const;

 Q_SIGNALS:
  void start_exam(long long exam_id);
  void open_paper(long long exam_id, const QString& kind);
  void logout();
  void resume_upload();
  void refresh_requested();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void apply_row_rule();
  void on_start();
  void on_refresh_clicked();
  void style_strip(const QString& state);

  QLabel* title_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QWidget* strip_ = nullptr;
  QLabel* strip_text_ = nullptr;
  QProgressBar* strip_bar_ = nullptr;
  QPushButton* strip_button_ = nullptr;
  QListWidget* list_ = nullptr;
  QPushButton* sign_out_ = nullptr;
  QPushButton* start_ = nullptr;
  std::map<QString, QPushButton*> paper_buttons_;
  std::vector<ExamRow> rows_;
  QString candidate_name_;
  QTimer auto_refresh_;
};

}  // namespace ovira::ui::screens

Q_DECLARE_METATYPE(ovira::ui::screens::ExamRowView)
