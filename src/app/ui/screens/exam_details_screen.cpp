/*
 * Shows the name, length and question count of one exam, with a fixed note and a way back. The
 * constructor lays out the labels empty; show_exam fills them from the exam's JSON and can be
 * called again for another exam. The back button's click is passed on as the back signal, so
 * leaving the page is up to the receiver.
 */
#include "app/ui/screens/exam_details_screen.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/exam/json_values.h"
#include "app/ui/brand_logo.h"
#include "app/ui/qt_text.h"

namespace ovira::ui::screens {

namespace jv = exam::json_values;

ExamDetailsScreen::ExamDetailsScreen(QWidget* parent) : QWidget(parent) {
  setObjectName("ExamDetailsScreen");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 16, 24, 16);
  layout->setSpacing(12);
  layout->addWidget(new brand::BrandLogo(40, false, this), 0, Qt::AlignLeft);
  title_ = new QLabel(this);
  title_->setObjectName("ScreenTitle");
  // Exam names come from data, so they are shown as plain text and markup in them is not
  // interpreted.
  title_->setTextFormat(Qt::PlainText);
  title_->setWordWrap(true);
  facts_ = new QLabel(this);
  facts_->setTextFormat(Qt::PlainText);
  facts_->setWordWrap(true);
  facts_->setStyleSheet("color: #102a43; font-size: 15px;");
  note_ =
      new QLabel(QStringLiteral("This version of Ovira cannot open the exam itself yet. Tell your "
                                "invigilator, then go back to your exams."),
                 this);
  note_->setTextFormat(Qt::PlainText);
  note_->setWordWrap(true);
  note_->setStyleSheet(
      "color: #7a4a00; background: #fff8e6; border: 1px solid #f3dca4; border-radius: 8px; "
      "padding: 12px; font-weight: 600;");
  note_->setAccessibleName(note_->text());
  back_ = new QPushButton(QStringLiteral("Back to exams"), this);
  back_->setObjectName("secondary");
  back_->setMinimumHeight(40);
  back_->setAccessibleName(back_->text());
  layout->addWidget(title_);
  layout->addWidget(facts_);
  layout->addWidget(note_);
  layout->addStretch(1);
  auto* footer = new QHBoxLayout();
  footer->addWidget(back_);
  footer->addStretch(1);
  layout->addLayout(footer);
  connect(back_, &QPushButton::clicked, this, &ExamDetailsScreen::back);
}

// Missing numbers read as 0. The id is kept so that exam_id() matches the exam on display.
void ExamDetailsScreen::show_exam(const api::Json& exam) {
  exam_id_ = jv::read_int(exam, "id", 0);
  title_->setText(qs(jv::read_text(exam, "name")));
  title_->setAccessibleName(title_->text());
  // Whole minutes, rounded down: 5400 seconds give 90, and so do 5459.
  const auto minutes = jv::read_int(exam, "duration_seconds", 0) / 60;
  const auto questions = jv::read_int(exam, "question_count", 0);
  facts_->setText(QStringLiteral("%1 minutes \u00b7 %2 questions").arg(minutes).arg(questions));
  facts_->setAccessibleName(facts_->text());
}

}  // namespace ovira::ui::screens
