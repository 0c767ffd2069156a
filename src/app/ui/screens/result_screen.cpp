#include "app/ui/screens/result_screen.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "app/ui/qt_text.h"
#include "app/ui/ui_copy.h"

namespace ovira::ui::screens {

using Json = nlohmann::ordered_json;

QString closed_kind(const QString& reason) {
  if (reason == QLatin1String("admin") || reason == QLatin1String("class_changed") ||
      reason == QLatin1String("reset")) {
    return reason;
  }
  return QStringLiteral("time_up");
}

QString closed_status_line(const QString& reason) {
  const QString kind = closed_kind(reason);
  if (kind == QLatin1String("reset")) {
    return copy::text({"exam", "closed_by_reset"}, "The exam team has reset this exam…");
  }
  if (kind == QLatin1String("admin")) {
    return QStringLiteral("The invigilator has ended your exam. Submitting your answers…");
  }
  if (kind == QLatin1String("class_changed")) {
    return QStringLiteral("This exam is no longer assigned to you. Saving your answers…");
  }
  return copy::text({"exam", "closed_by_server"},
                    "Your exam time is over. Submitting your answers…");
}

std::pair<QString, QString> closed_texts(const QString& reason, const QString& message) {
  const QString kind = closed_kind(reason);
  std::pair<QString, QString> out;
  if (kind == QLatin1String("reset")) {
    out = {copy::text({"exam", "closed_reset_heading"}, "Your exam has been reset."),
           copy::text({"exam", "closed_reset_body"},
                      "The exam team has reset this exam. Start it again from your exam list: you "
                      "begin from the first question.")};
  } else if (kind == QLatin1String("admin")) {
    out = {QStringLiteral("Your exam was submitted by the invigilator."),
           QStringLiteral("Your answers up to this moment have been submitted.")};
  } else if (kind == QLatin1String("class_changed")) {
    out = {QStringLiteral("This exam is no longer assigned to you."),
           QStringLiteral("Your class or stream changed. Your answers so far are kept.")};
  } else {
    out = {QStringLiteral("Your exam time is over."),
           QStringLiteral("Your answers were submitted automatically.")};
  }
  if (!message.trimmed().isEmpty()) out.second = message.trimmed();
  return out;
}

QString closed_result_note(const QString& reason, const QString& at) {
  const QString kind = closed_kind(reason);
  const QString when = at.isEmpty() ? QString() : QStringLiteral(" at ") + at;
  if (kind == QLatin1String("admin")) {
    return QStringLiteral("The invigilator submitted this exam") + when + QStringLiteral(".");
  }
  return QStringLiteral("The time ran out; your answers were submitted automatically") + when +
         QStringLiteral(".");
}

QString score_text(const Json& value) {
  if (!value.is_number()) return QStringLiteral("0");
  const double v = value.get<double>();
  if (std::floor(v) == v && std::fabs(v) < 1e15) return QString::number(static_cast<long long>(v));
  return QString::number(v, 'g', 10);
}

std::pair<QString, QString> attempt_note_and_label(const Json& attempt) {
  if (!attempt.is_object()) return {};
  const long long no = attempt.value("attempt_no", 1LL);
  const std::string counts =
      attempt.contains("result_attempt") && attempt["result_attempt"].is_string()
          ? attempt["result_attempt"].get<std::string>()
          : std::string("first");
  QString left;
  if (attempt.contains("attempts_left") && attempt["attempts_left"].is_number_integer()) {
    left = QStringLiteral(" Attempts left: %1.").arg(attempt["attempts_left"].get<long long>());
  }
  if (counts == "first" && no > 1) {
    return {QStringLiteral("Practice attempt %1: these marks do not change your official result "
                           "(attempt 1).%2")
                .arg(no)
                .arg(left),
            QStringLiteral("%1 (practice)").arg(no)};
  }
  QString rule;
  if (counts == "best") {
    rule = QStringLiteral(
        " Your best attempt counts as your result. You can take this exam again "
        "from your exam list while it is open.");
  } else if (counts == "latest") {
    rule = QStringLiteral(" Your latest attempt counts as your result.");
  }
  if (rule.isEmpty() && left.isEmpty() && no <= 1) return {QString(), QString::number(no)};
  return {QStringLiteral("Attempt %1.").arg(no) + rule + left, QString::number(no)};
}

ResultScreen::ResultScreen(QWidget* parent) : QWidget(parent) {
  setObjectName("ResultScreen");
  setStyleSheet(QStringLiteral(
      "QWidget#ResultScreen{background:qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #f5f8ff,stop:1 "
      "#e8eef8);} QFrame#ResultCard{background:white;border:1px solid #dde3ee;border-radius:16px;}"
      " QFrame#ScorePanel{background:#f3f6fd;border:1px solid #d6e0f5;border-radius:12px;}"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 8);
  // A short window (1366x768 with several subjects) scrolls the card instead
  // of squeezing its lines into each other; the button below stays in view.
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet(QStringLiteral(
      "QScrollArea,QWidget#ResultViewport,QWidget#ResultHolder{background:transparent;}"));
  scroll->viewport()->setObjectName("ResultViewport");
  auto* holder = new QWidget(scroll);
  holder->setObjectName("ResultHolder");
  auto* card = new QFrame(holder);
  card->setObjectName("ResultCard");
  card->setMaximumWidth(760);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(40, 32, 40, 28);
  col->setSpacing(14);
  badge_ = new QLabel(card);
  badge_->setAlignment(Qt::AlignCenter);
  title_ = new QLabel(card);
  title_->setAlignment(Qt::AlignCenter);
  title_->setWordWrap(true);
  title_->setStyleSheet(QStringLiteral("font-size:28px;font-weight:800;color:#0b3d91;"));
  note_ = new QLabel(card);
  note_->setWordWrap(true);
  note_->setTextFormat(Qt::PlainText);
  note_->setStyleSheet(QStringLiteral("color:#0b3d91;font-size:15px;font-weight:700;"));
  message_ = new QLabel(card);
  message_->setWordWrap(true);
  message_->setAlignment(Qt::AlignCenter);
  message_->setTextFormat(Qt::PlainText);
  message_->setStyleSheet(QStringLiteral("font-size:17px;font-weight:500;color:#37474f;"));
  score_ = new QLabel(card);
  score_->setObjectName("ScorePanel");
  score_->setWordWrap(true);
  score_->setTextFormat(Qt::RichText);
  score_->setAlignment(Qt::AlignCenter);
  score_->setContentsMargins(18, 14, 18, 14);
  details_ = new QLabel(card);
  details_->setTextFormat(Qt::RichText);
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  details_->setWordWrap(true);
  hint_ = new QLabel(card);
  hint_->setWordWrap(true);
  hint_->setAlignment(Qt::AlignCenter);
  hint_->setTextFormat(Qt::PlainText);
  hint_->setStyleSheet(QStringLiteral("color:#6b7a90;font-size:13px;"));
  for (QWidget* w :
       std::initializer_list<QWidget*>{badge_, title_, note_, message_, score_, details_, hint_}) {
    col->addWidget(w);
  }
  auto* centre = new QHBoxLayout();
  centre->addStretch(1);
  centre->addWidget(card, 4);
  centre->addStretch(1);
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->addStretch(1);
  column->addLayout(centre);
  column->addStretch(2);
  scroll->setWidget(holder);
  outer->addWidget(scroll, 1);
  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(32, 8, 32, 20);
  done_ = new QPushButton(this);
  done_->setObjectName("primaryAction");
  done_->setMinimumWidth(200);
  buttons->addStretch(1);
  buttons->addWidget(done_);
  buttons->addStretch(1);
  outer->addLayout(buttons);
  connect(done_, &QPushButton::clicked, this, &ResultScreen::done);
  apply_ui_copy();
}

void ResultScreen::apply_ui_copy() {
  done_->setText(copy::text({"result", "back_label"}, "Back to exams"));
}

void ResultScreen::show_report(const ResultReport& r) {
  can_leave_ = r.ok;
  badge_->setText(r.ok ? QStringLiteral("✔") : QStringLiteral("!"));
  badge_->setStyleSheet(
      QStringLiteral("font-size:40px;font-weight:800;color:white;background:%1;border-radius:36px;"
                     "min-width:72px;max-width:72px;min-height:72px;max-height:72px;")
          .arg(r.ok ? QStringLiteral("#2e7d32") : QStringLiteral("#e08a00")));
  badge_->setAccessibleName(r.ok ? QStringLiteral("Submitted") : QStringLiteral("Pending"));
  title_->setText(r.ok ? copy::text({"result", "success_title"},
                                    "Your examination has been successfully submitted.")
                       : copy::text({"result", "pending_title"}, "Submission is still pending."));
  note_->setText(r.closed_note);
  note_->setVisible(!r.closed_note.isEmpty());

  const bool has_result = r.server_result && r.server_result->is_object();
  message_->setText(
      copy::text({"result", "message"}, "Our team will inform you when the result is published."));
  message_->setVisible(!has_result);
  if (!r.ok) {
    // The answers are on this computer and in the outbox; they go out as soon
    // as the server can be reached.
    message_->setText(QStringLiteral(
        "Your answers are saved on this computer and will be delivered to the exam server "
        "automatically when the connection returns. Keep Ovira open or sign in again later."));
    message_->setVisible(true);
  }

  if (has_result) {
    const Json& s = *r.server_result;
    auto v = [&](const char* key) { return score_text(s.contains(key) ? s[key] : Json()); };
    // Accuracy as the server gives it; else correct over attempted of the
    // same summary.
    QString accuracy = v("accuracy");
    if (!s.contains("accuracy") && s.contains("attempted") && s["attempted"].is_number() &&
        s["attempted"].get<double>() > 0 && s.contains("correct") && s["correct"].is_number()) {
      const double pct = 100.0 * s["correct"].get<double>() / s["attempted"].get<double>();
      accuracy = score_text(Json(std::round(pct * 10.0) / 10.0));
    }
    QString html = QStringLiteral(
                       "<div style='color:#0b3d91;font-size:15px;font-weight:800;'>%1</div>"
                       "<div style='color:#0b3d91;font-size:30px;font-weight:800;'>%2 / %3 "
                       "<span style='color:#1b5e20;background:#e3f1e5;font-size:15px;'>&nbsp;%4%"
                       "&nbsp;</span></div>")
                       .arg(copy::text({"result", "score_title"}, "Your result").toHtmlEscaped(),
                            v("final_score"), v("max_score"), v("percentage"));
    html +=
        QStringLiteral(
            "<table width='100%' cellpadding='4'><tr>"
            "<td align='center'>Attempted<br><b style='color:#0b3d91;font-size:18px;'>%1</b></td>"
            "<td align='center'>Correct<br><b style='color:#1b5e20;font-size:18px;'>%2</b></td>"
            "<td align='center'>Incorrect<br><b style='color:#b71c1c;font-size:18px;'>%3</b></td>"
            "<td align='center'>Left blank<br><b style='color:#8a5300;font-size:18px;'>%4</b></td>"
            "<td align='center'>Accuracy<br><b style='color:#102a43;font-size:18px;'>%5%</b></td>"
            "</tr></table>")
            .arg(v("attempted"), v("correct"), v("incorrect"), v("unattempted"), accuracy);
    // Subjects: a list of maps with "subject", or the reference server's map
    // by subject name.
    Json subjects = Json::array();
    if (s.contains("subjects") && s["subjects"].is_array()) {
      subjects = s["subjects"];
    } else if (s.contains("subject_breakdown") && s["subject_breakdown"].is_object()) {
      for (const auto& [name, value] : s["subject_breakdown"].items()) {
        if (!value.is_object()) continue;
        Json row = value;
        row["subject"] = name;
        subjects.push_back(row);
      }
    }
    if (!subjects.empty()) {
      html += QStringLiteral("<table cellpadding='3' align='center'>");
      for (const auto& sub : subjects) {
        if (!sub.is_object()) continue;
        auto sv = [&](const char* key) {
          return score_text(sub.contains(key) ? sub[key] : Json());
        };
        html += QStringLiteral(
                    "<tr><td><b>%1</b></td><td style='color:#0b3d91;'><b>%2 / %3</b></td>"
                    "<td style='color:#546e7a;'>%4 correct, %5 incorrect</td></tr>")
                    .arg(qs(sub.value("subject", std::string())).toHtmlEscaped(), sv("marks"),
                         sv("max_score"), sv("correct"), sv("incorrect"));
      }
      html += QStringLiteral("</table>");
    }
    score_->setText(html);
    score_->setAccessibleName(
        QStringLiteral("Your result %1 out of %2").arg(v("final_score"), v("max_score")));
    score_->show();
  } else if (r.show_result) {
    score_->setText(copy::text({"result", "score_later"},
                               "Your result will be available once your answers reach the server")
                        .toHtmlEscaped());
    score_->show();
  } else {
    score_->hide();
  }

  const auto [attempt_note, attempt_label] =
      attempt_note_and_label(r.attempt ? *r.attempt : Json());
  QString rows;
  auto row = [&](const QString& key, const QString& value, const QString& style = {}) {
    if (value.isEmpty()) return;
    rows += QStringLiteral(
                "<tr><td style='color:#6b7a90;font-size:13px;font-weight:600;'>%1</td>"
                "<td style='color:#102a43;font-size:14px;font-weight:600;%3'>%2</td></tr>")
                .arg(key, value, style);
  };
  row(QStringLiteral("Exam"), r.exam_name.toHtmlEscaped());
  row(QStringLiteral("Student"), r.student_name.toHtmlEscaped());
  row(QStringLiteral("Form number"), r.roll_number.toHtmlEscaped());
  row(QStringLiteral("Attempt"), attempt_label.toHtmlEscaped());
  row(QStringLiteral("Submitted"), r.submitted_at.toHtmlEscaped());
  row(QStringLiteral("Status"),
      r.ok ? QStringLiteral("Submitted") : QStringLiteral("Pending / incomplete"),
      r.ok ? QStringLiteral("color:#1b5e20;font-weight:700;")
           : QStringLiteral("color:#8a5300;font-weight:700;"));
  row(QStringLiteral("Reference"), r.attempt_ref.toHtmlEscaped(),
      QStringLiteral("color:#455a64;font-size:12px;font-family:monospace;"));
  details_->setText(QStringLiteral("<table cellspacing='8'>") + rows + QStringLiteral("</table>"));
  const QString reopen = copy::text({"result", "reopen_hint"},
                                    "If submitted by mistake, contact your invigilator to reopen.");
  hint_->setText(attempt_note.isEmpty() ? reopen : attempt_note + QStringLiteral("\n\n") + reopen);
  done_->setEnabled(true);
}

}  // namespace ovira::ui::screens
