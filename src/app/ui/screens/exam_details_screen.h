#pragma once

// The step between the exam list and the exam's instructions: the chosen
// exam's name and facts. It stands in for the exam run flow until that flow
// is part of the window; the window replaces its Continue handling then.

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "app/api/api_client.h"

namespace ovira::ui::screens {

class ExamDetailsScreen : public QWidget {
  Q_OBJECT

 public:
  explicit ExamDetailsScreen(QWidget* parent = nullptr);

  void show_exam(const api::Json& exam);
  long long exam_id() const { return exam_id_; }

  QLabel* title_label() const { return title_; }
  QLabel* facts_label() const { return facts_; }
  QLabel* note_label() const { return note_; }
  QPushButton* back_button() const { return back_; }

 Q_SIGNALS:
  void back();

 private:
  QLabel* title_ = nullptr;
  QLabel* facts_ = nullptr;
  QLabel* note_ = nullptr;
  QPushButton* back_ = nullptr;
  long long exam_id_ = 0;
};

}  // namespace ovira::ui::screens
