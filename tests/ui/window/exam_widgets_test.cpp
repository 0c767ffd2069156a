// The exam screen's widgets and the result page's texts, in process under the
// offscreen platform.

#include "app/ui/widgets/exam_widgets.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>

#include "app/proctoring/copy_pack.h"
#include "app/ui/exam_gates.h"
#include "app/ui/screens/consent_screen.h"
#include "app/ui/screens/exam_screen.h"
#include "app/ui/screens/result_screen.h"
#include "ui/window/window_fixture.h"

namespace ovira::ui::testing {
namespace {

using namespace screens;
using namespace widgets;

TEST(ExamWidgets, NavigatorColumnsFollowTheWidth) {
  struct Case {
    int width, widest, narrowest, columns;
  } cases[] = {
      {300, 40, 40, 6},    // usable 292: 1 + (292 - 40) / 44
      {30, 40, 40, 1},     // narrower than one button
      {2000, 40, 40, 10},  // never more than ten
      {52, 40, 40, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuestionNavigator::columns_for(c.width, c.widest, c.narrowest), c.columns)
        << "width " << c.width;
  }
}

TEST(ExamWidgets, NavigatorColoursNamesAndMissingAnswers) {
  QuestionNavigator nav;
  nav.set_count(4);
  exam::AnswerState answered;
  answered.question_id = 1;
  answered.selected_labels = {"A"};
  answered.status = "answered";
  exam::AnswerState marked;
  marked.question_id = 2;
  marked.marked = true;
  marked.status = "visited";
  nav.refresh({answered, marked}, 0);
  ASSERT_EQ(nav.buttons().size(), 4u);
  EXPECT_EQ(nav.buttons()[0]->accessibleName(), "Question 1, answered, current");
  EXPECT_EQ(nav.buttons()[1]->accessibleName(), "Question 2, marked for review");
  // Fewer answers than buttons: the rest are not visited.
  EXPECT_EQ(nav.buttons()[3]->accessibleName(), "Question 4, not visited");
  EXPECT_TRUE(nav.buttons()[0]->styleSheet().contains("3px solid #0b3d91"));
  QSignalSpy jumped(&nav, &QuestionNavigator::jumped);
  nav.buttons()[2]->click();
  ASSERT_EQ(jumped.count(), 1);
  EXPECT_EQ(jumped.at(0).at(0).toInt(), 2);
}

TEST(ExamWidgets, TimerTextAndLowTime) {
  TimerLabel label;
  struct Case {
    std::int64_t ms;
    const char* text;
    bool low;
  } cases[] = {{299999, "00:04:59", true},
               {300000, "00:05:00", false},
               {-5000, "00:00:00", true},
               {3909000, "01:05:09", false},
               {360000000, "100:00:00", false}};
  for (const auto& c : cases) {
    label.set_ms(c.ms);
    EXPECT_EQ(label.text(), c.text);
    EXPECT_EQ(label.low(), c.low) << c.ms;
    EXPECT_TRUE(label.accessibleName().startsWith("Time left "));
  }
}

TEST(ExamWidgets, NumberFieldAcceptsDecimalsWhileTyping) {
  for (const char* ok : {"", "-", ".", "-.", "12", "-3,5", "0.25", "7."}) {
    EXPECT_TRUE(numerical_text_acceptable(ok)) << ok;
  }
  for (const char* bad : {"1.2.3", "--1", "1-", "e5", "1,2,3", "+4", "12a"}) {
    EXPECT_FALSE(numerical_text_acceptable(bad)) << bad;
  }
}

TEST(ExamWidgets, OptionCardSetCheckedIsSilentButLooksSelected) {
  for (bool multi : {false, true}) {
    HtmlOptionRow card("B", "<p>newton</p>", multi);
    QSignalSpy toggled(&card, &HtmlOptionRow::toggled);
    QSignalSpy changed(&card, &HtmlOptionRow::state_changed);
    card.setChecked(true);
    EXPECT_TRUE(card.isChecked());
    EXPECT_EQ(card.property("selected").toString(), "true");
    EXPECT_EQ(toggled.count() + changed.count(), 0);
    EXPECT_EQ(card.control()->accessibleName(), "(B) newton") << "the card reads its full text";
    card.activate_from_click();
    EXPECT_EQ(card.isChecked(), !multi) << "a radio stays on, a check box flips";
    EXPECT_EQ(toggled.count() + changed.count(), multi ? 1 : 0);
  }
}

TEST(ExamScreenRules, TypeLabelsTwoColumnsChipAndNotices) {
  EXPECT_EQ(question_type_label("single_correct"), "Single correct — choose one");
  EXPECT_EQ(question_type_label("matrix_match"), "Matrix match");
  exam::LoadedQuestion q;
  q.subject = "Physics";
  EXPECT_EQ(question_line(2, q), "Q. 3  ·  Physics  ·  Single correct — choose one");

  const QString forty_two(42, QLatin1Char('x'));
  EXPECT_TRUE(options_fit_two_columns({"<p>A</p>", "<p>B</p>", "<p>" + forty_two + "</p>", "C"}));
  EXPECT_FALSE(options_fit_two_columns({"<p>A</p>", "<p>" + forty_two + "y</p>"}));
  EXPECT_FALSE(options_fit_two_columns({"<p>A</p>"}));
  EXPECT_FALSE(options_fit_two_columns({"<table><tr><td>1</td></tr></table>", "B"}));
  EXPECT_FALSE(options_fit_two_columns({"<p>one<br>two</p>", "B"}));

  proctoring::copy::apply(Json::object());
  EXPECT_EQ(keyboard_rule_text(true, 5),
            "NUMBER KEYS ONLY — letters / shortcuts: warning, 5th time logs you out");
  EXPECT_EQ(keyboard_rule_text(true, 3),
            "NUMBER KEYS ONLY — letters / shortcuts: warning, 3rd time logs you out");
  EXPECT_EQ(keyboard_rule_text(true, 0), "NUMBER KEYS ONLY — a letter or shortcut logs you out");
  EXPECT_EQ(keyboard_rule_text(false, 3), "NUMBER KEYS ONLY — other keys give a warning");

  EXPECT_EQ(notice_minutes(90000), 2);   // 1.5 rounds to even
  EXPECT_EQ(notice_minutes(150000), 2);  // 2.5 rounds to even
  EXPECT_EQ(notice_minutes(20000), 1);   // at least one
  EXPECT_EQ(notice_minutes(120000), 2);
}

TEST(ResultTexts, KindsScoresAndAttemptNotes) {
  for (const char* r : {"admin", "class_changed", "reset"}) EXPECT_EQ(closed_kind(r), r);
  for (const char* r : {"", "server_time", "backstop", "time_up", "whatever"}) {
    EXPECT_EQ(closed_kind(r), "time_up") << r;
  }
  EXPECT_EQ(score_text(Json(76.0)), "76");
  EXPECT_EQ(score_text(Json(12.5)), "12.5");
  EXPECT_EQ(score_text(Json()), "0");
  auto [note, label] = attempt_note_and_label(
      Json{{"attempt_no", 2}, {"result_attempt", "first"}, {"attempts_left", 0}});
  EXPECT_EQ(note,
            "Practice attempt 2: these marks do not change your official result (attempt 1). "
            "Attempts left: 0.");
  EXPECT_EQ(label, "2 (practice)");
  std::tie(note, label) =
      attempt_note_and_label(Json{{"attempt_no", 1}, {"result_attempt", "best"}});
  EXPECT_EQ(note,
            "Attempt 1. Your best attempt counts as your result. You can take this exam again "
            "from your exam list while it is open.");
  EXPECT_EQ(label, "1");
}

TEST(ResultScreenView, PendingAndMarks) {
  proctoring::copy::apply(Json::object());
  ResultScreen screen;
  screen.resize(SHOT_WIDTH, SHOT_HEIGHT);
  ResultReport r;
  r.exam_name = "Practice Test";
  r.attempt_ref = "abc-123";
  r.ok = false;
  screen.show_report(r);
  EXPECT_EQ(screen.title()->text(), "Submission is still pending.");
  EXPECT_TRUE(screen.details()->text().contains("Pending / incomplete"));
  EXPECT_FALSE(screen.can_leave());
  save_screenshot(screen, "20_result_pending");

  r.ok = true;
  r.show_result = true;
  r.server_result = Json{{"final_score", 12.0},
                         {"max_score", 20.0},
                         {"percentage", 60.0},
                         {"attempted", 4},
                         {"correct", 3},
                         {"incorrect", 1},
                         {"unattempted", 1},
                         {"accuracy", 75.0},
                         {"subjects", Json::array({Json{{"subject", "Physics"},
                                                        {"marks", 8},
                                                        {"max_score", 12},
                                                        {"correct", 2},
                                                        {"incorrect", 0}}})}};
  r.closed_note = closed_result_note("time_up", "11:42");
  screen.show_report(r);
  EXPECT_EQ(screen.title()->text(), "Your examination has been successfully submitted.");
  EXPECT_TRUE(screen.score()->text().contains("12 / 20"));
  EXPECT_EQ(screen.note()->text(),
            "The time ran out; your answers were submitted automatically at 11:42.");
  save_screenshot(screen, "21_result_marks");

  // The reference server's summary: no accuracy, subjects by name.
  r.server_result =
      Json{{"final_score", 3.0},
           {"max_score", 20.0},
           {"percentage", 15.0},
           {"attempted", 5},
           {"correct", 1},
           {"incorrect", 4},
           {"unattempted", 0},
           {"subject_breakdown",
            {{"Chemistry", {{"marks", -1}, {"max_score", 4}, {"correct", 0}, {"incorrect", 1}}}}}};
  screen.show_report(r);
  EXPECT_TRUE(screen.score()->text().contains(">20%<")) << "1 correct of 5 attempted";
  EXPECT_TRUE(screen.score()->text().contains("Chemistry"));
}

TEST(ConsentPage, InstructionsAndTheTick) {
  proctoring::copy::apply(Json::object());
  EXPECT_FALSE(normalize_exam_instructions(Json()).has_value());
  EXPECT_FALSE(normalize_exam_instructions(Json("[object Object]")).has_value());
  EXPECT_FALSE(normalize_exam_instructions(Json("Imported from paper API v2")).has_value());
  const QString hindi = QString(30, QChar(0x0915));
  EXPECT_EQ(normalize_exam_instructions(
                Json{{"English", hindi.toStdString()}, {"hi", "Read everything carefully"}}),
            QString("Read everything carefully"));
  EXPECT_FALSE(normalize_exam_instructions(Json(hindi.toStdString())).has_value());

  ConsentScreen page;
  page.resize(SHOT_WIDTH, SHOT_HEIGHT);
  QSignalSpy accepted(&page, &ConsentScreen::accepted);
  page.apply_exam(false, QString("<ul><li>Five short questions</li></ul>"));
  EXPECT_TRUE(page.document()->toPlainText().contains("Five short questions"));
  page.continue_button()->click();
  EXPECT_EQ(accepted.count(), 0);
  EXPECT_TRUE(page.warn->isVisibleTo(&page));
  page.check->setChecked(true);
  page.continue_button()->click();
  EXPECT_EQ(accepted.count(), 1);
  save_screenshot(page, "22_consent");
}

TEST(ExamGatesDefault, OnlyExamsWithoutDevicesPass) {
  struct Case {
    Json exam;
    bool passes;
  } cases[] = {
      {Json{{"primary_camera_required", 0}}, true},  // the server's integer flags
      {Json{{"primary_camera_required", false}}, true},
      {Json{{"primary_camera_required", 1}}, false},
      {Json::object(), false},  // unknown: the camera is required
      {Json{{"primary_camera_required", false}, {"microphone_required", true}}, false},
      {Json{{"primary_camera_required", false}, {"secondary_camera_required", 1}}, false},
  };
  NoDeviceGates gates;
  for (const auto& c : cases) {
    bool passed = !c.passes;
    QString message;
    gates.run(c.exam, [&](bool ok, const QString& text) {
      passed = ok;
      message = text;
    });
    EXPECT_EQ(passed, c.passes) << c.exam.dump();
    EXPECT_EQ(message.isEmpty(), c.passes) << "a refusal says why";
  }
}

}  // namespace
}  // namespace ovira::ui::testing
