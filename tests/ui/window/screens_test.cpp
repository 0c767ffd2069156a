// The screens and widgets on their own: exam rows from server records, the
// Start button's wording, the sign-in messages, the Terms gate and signature,
// the overlays, the copy formatting and what a screen reader is told.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBrowser>

#include "app/proctoring/copy_pack.h"
#include "app/ui/accessibility.h"
#include "app/ui/brand_logo.h"
#include "app/ui/main_window.h"
#include "app/ui/screens/exam_list_screen.h"
#include "app/ui/screens/login_screen.h"
#include "app/ui/screens/terms_screen.h"
#include "app/ui/style.h"
#include "app/ui/ui_copy.h"
#include "app/ui/widgets/overlays.h"
#include "app/ui/widgets/signature_pad.h"
#include "ui/window/test_helpers.h"
#include "ui/window/window_fixture.h"

namespace ovira::ui::testing {
namespace {

using screens::ExamRow;
using screens::StartCase;

// Builds one server exam record from a fixed base: id 7, 7200 seconds, 30 questions. Keys in extra
// replace or add top-level fields only, so a nested object such as "attempts" goes in whole and is
// not merged with an earlier one. An empty extra leaves the base as it is, which is the plain
// startable exam.
Json exam(Json extra) {
  Json e = {{"id", 7}, {"name", "Mock Test"}, {"duration_seconds", 7200}, {"question_count", 30}};
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  return e;
}

// Turns one record into its row. The count is checked with EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value. A default row is returned for an empty
// result, so front() is never called on an empty vector.
ExamRow only_row(const Json& e) {
  const auto rows = screens::exam_rows(Json::array({e}));
  EXPECT_EQ(rows.size(), 1u);
  return rows.empty() ? ExamRow{} : rows.front();
}

TEST(ExamRows, CasesGiveBadgePillAndStartWording) {
  struct Case {
    const char* what;
    Json extra;
    const char* label_suffix;
    const char* pill;
    const char* tone;
    bool can_start;
    const char* start;
  };
  // The retake number is one more than attempts_taken: 1 taken gives "RETAKE #2" in the label and
  // "attempt 2" on the button. When several reasons apply, pill and button may name different
  // ones: with no attempts left and the window ended, the pill speaks of the attempts and the
  // button of the window. A "terminated" attempt is labelled as submitted.
  const Case cases[] = {
      {"fresh", {}, " \u2014 available", "Available", "ok", true, "Start exam"},
      {"server says no while open",
       {{"can_start", false}},
       " \u2014 available",
       "Available",
       "ok",
       false,
       "Exam not available"},
      {"in progress",
       {{"attempt_status", "in_progress"}},
       " \u2014 IN PROGRESS (continue)",
       "In progress",
       "progress",
       true,
       "Continue exam"},
      {"submitted once only",
       {{"attempt_status", "submitted"}},
       " \u2014 SUBMITTED (once only)",
       "Submitted",
       "done",
       false,
       "You have already submitted this exam"},
      {"retake",
       {{"attempt_status", "submitted"},
        {"can_retake", true},
        {"attempts", {{"attempts_taken", 1}}}},
       " \u2014 SUBMITTED, RETAKE #2",
       "Retake",
       "ok",
       true,
       "Retake (attempt 2)"},
      {"no attempts left, window ended",
       {{"attempt_status", "submitted"},
        {"availability", {{"window_status", "ended"}}},
        {"attempts", {{"attempts_taken", 2}, {"attempts_left", 0}}}},
       " \u2014 SUBMITTED, window closed, NO ATTEMPTS LEFT",
       "All attempts used",
       "done",
       false,
       "Exam window closed"},
      {"no attempts left",
       {{"attempt_status", "terminated"},
        {"attempts", {{"attempts_taken", 3}, {"attempts_left", 0}}}},
       " \u2014 SUBMITTED, NO ATTEMPTS LEFT",
       "All attempts used",
       "done",
       false,
       "All attempts used"},
      {"another set",
       {{"start_refused_reason", "You took set B."}},
       " \u2014 ANOTHER SET TAKEN",
       "Another set taken",
       "closed",
       false,
       "Ask the exam team to allow this set"},
      {"not open",
       {{"availability", {{"window_status", "not_started"}}},
        {"scheduled_start_local", "2026-10-10 08:30:00"},
        {"candidate_timezone", "Asia/Kolkata"}},
       " \u2014 opens 10 Oct 2026, 08:30 (Asia/Kolkata)",
       "Opens 10 Oct 2026, 08:30 (Asia/Kolkata)",
       "upcoming",
       false,
       "Exam not open yet"},
      {"start closed",
       {{"availability", {{"window_status", "ended"}}},
        {"scheduled_end_local", "2026-10-11 17:00"}},
       " \u2014 start closed 11 Oct 2026, 17:00",
       "Closed",
       "closed",
       false,
       "Exam window closed"},
  };
  for (const auto& c : cases) {
    const ExamRow row = only_row(exam(c.extra));
    SCOPED_TRACE(c.what);
    // Every label starts with the same part, since each case keeps the base exam: 7200 seconds /
    // 60 = 120 min, then 30 Q. Only the suffix depends on the case.
    EXPECT_EQ(row.label.toStdString(), std::string("Mock Test  (120 min, 30 Q)") + c.label_suffix);
    // ASSERT ends the test here if the row has no view, because the next lines dereference it.
    ASSERT_TRUE(row.view);
    EXPECT_EQ(row.view->status.toStdString(), c.pill);
    EXPECT_EQ(row.view->tone.toStdString(), c.tone);
    EXPECT_EQ(row.can_start, c.can_start);
    EXPECT_EQ(screens::start_wording(row).toStdString(), c.start);
  }
}

TEST(ExamRows, TheExamsOwnNameNeverDecidesTheStartButton) {
  // Names that hold the words the old wording rule searched for.
  for (const char* name : {"Enclosed spaces", "Opens and closes", "SUBMITTED essays",
                           "IN PROGRESS report", "RETAKE #9 drill"}) {
    SCOPED_TRACE(name);
    const ExamRow fresh = only_row(exam({{"name", name}}));
    EXPECT_TRUE(fresh.can_start);
    EXPECT_EQ(screens::start_wording(fresh), "Start exam");
    // The same name is tried again with the server's refusal. A name holding "closed" or
    // "SUBMITTED" must still give the general refusal text, not the wording for an ended window or
    // a sent exam.
    const ExamRow refused = only_row(exam({{"name", name}, {"can_start", false}}));
    EXPECT_EQ(screens::start_wording(refused), "Exam not available");
  }
}

TEST(ExamRows, DetailsTagsAttemptsPapersAndFixedEnd) {
  const auto rows = screens::exam_rows(Json::array(
      {exam({{"is_active", false}}),
       exam(
           {{"grade", "12"},
            {"stream", "pre_nurture"},
            {"attempt_status", "submitted"},
            {"can_retake", true},
            {"attempts", {{"attempts_taken", 2}, {"attempts_left", 1}, {"result_attempt", "best"}}},
            {"papers", {{{"kind", "answer_key"}}, {{"kind", "question_paper"}}}}}),
       exam({{"fixed_end_time", "2026-10-10T07:30:00+00:00"},
             {"fixed_end_local", "2026-10-10 13:00:00"},
             {"fixed_end_minutes_left", 90}}),
       exam({{"fixed_end_time", "2026-10-10T07:30:00+00:00"},
             {"fixed_end_local", "2026-10-10 13:00:00"},
             {"fixed_end_minutes_left", 90},
             {"attempt_status", "in_progress"}})}));
  // The first record is inactive and dropped, so rows[0] is the second record, and the two
  // fixed-end records are rows[1] and rows[2]. ASSERT guards the indexing below.
  ASSERT_EQ(rows.size(), 3u) << "an inactive exam gives no row";
  // With 2 attempts taken the next is #3. Grade and stream become one bracketed tag at the end of
  // the label, and the same tag text appears without brackets in the details.
  EXPECT_EQ(rows[0].label.toStdString(),
            "Mock Test  (120 min, 30 Q) \u2014 SUBMITTED, RETAKE #3 [Class 12 \u00b7 Pre-nurture]");
  EXPECT_EQ(rows[0].view->details.toStdString(),
            "120 min  \u00b7  30 questions  \u00b7  Class 12 \u00b7 Pre-nurture  \u00b7  Your best "
            "attempt counts  \u00b7  2 attempts taken  \u00b7  1 left  \u00b7  Question paper and "
            "answer key available");
  ASSERT_EQ(rows[0].view->papers.size(), 2u);
  // The record lists the answer key first, yet the question paper comes out first: the order of
  // the papers is set by the row builder, not by the server.
  EXPECT_EQ(rows[0].view->papers[0].first, "question_paper");
  // These two rows differ only in attempt_status. The minutes left are shown while the exam has
  // not been started; once it is in progress only the end time stays. The time comes from
  // fixed_end_local (13:00), not from the UTC value (07:30).
  EXPECT_TRUE(rows[1].view->details.endsWith("Ends 13:00 for everyone, 90 min left"));
  EXPECT_TRUE(rows[1].label.endsWith(" \u2014 Ends 13:00 for everyone, 90 min left"));
  EXPECT_TRUE(rows[2].view->details.endsWith("Ends 13:00 for everyone"));
}

TEST(ExamRows, ShortDates) {
  // Only "date, space, time" is reformatted, with or without seconds, and the seconds are dropped.
  // Other text, even an ISO time with a "T", comes back unchanged, so an unexpected server value
  // is still shown rather than lost.
  EXPECT_EQ(screens::short_date("2026-10-10 08:30:00"), "10 Oct 2026, 08:30");
  EXPECT_EQ(screens::short_date("2026-01-05 23:59"), "05 Jan 2026, 23:59");
  EXPECT_EQ(screens::short_date("2026-10-10T08:30:00"), "2026-10-10T08:30:00");
  EXPECT_EQ(screens::short_date("soon"), "soon");
}

TEST(ExamListScreen, SelectionRefreshesAndEmptyList) {
  screens::ExamListScreen screen;
  screen.resize(SHOT_WIDTH, SHOT_HEIGHT);
  std::vector<long long> started;
  QObject::connect(&screen, &screens::ExamListScreen::start_exam,
                   [&](long long id) { started.push_back(id); });
  Json exams = Json::array();
  for (int i = 1; i <= 3; ++i)
    exams.push_back(exam({{"id", i}, {"name", "Exam " + std::to_string(i)}}));
  // The second exam is refused by the server. It still gets a row that can be selected, but its
  // Start button must stay off.
  exams[1]["can_start"] = false;
  screen.set_exams(screens::exam_rows(exams));
  screen.list()->setCurrentRow(2);
  // The list is refilled with the same exams, as a periodic refresh would do. The selection has to
  // survive this, or a student's choice would jump away between choosing and pressing Start.
  screen.set_exams(screens::exam_rows(exams));
  EXPECT_EQ(screen.list()->currentRow(), 2) << "a refresh keeps the selected row";
  screen.set_exams(screens::exam_rows(Json::array({exams[0], exams[1]})));
  EXPECT_EQ(screen.list()->currentRow(), 0) << "a vanished row selects the first";
  screen.start_button()->click();
  screen.list()->setCurrentRow(1);
  EXPECT_FALSE(screen.start_button()->isEnabled());
  // Qt ignores click() on a disabled button, so no second id may be recorded. The only entry is id
  // 1, from the click made while the first row was selected.
  screen.start_button()->click();
  EXPECT_EQ(started, std::vector<long long>{1});
  // With no rows left there is nothing to start: the button goes off and its text returns to the
  // plain wording instead of keeping the refusal of the row selected before.
  screen.set_exams({});
  EXPECT_FALSE(screen.start_button()->isEnabled());
  EXPECT_EQ(screen.start_button()->text(), "Start exam");
  EXPECT_EQ(screen.status_label()->text().toStdString(),
            "0 exam(s) assigned \u00b7 the list updates by itself every 30s");
  screen.set_upload_failed("3 exam data file(s) could not be uploaded yet (upload error).");
  EXPECT_EQ(screen.upload_state, "failed");
  EXPECT_EQ(screen.upload_button()->text(), "Retry upload");
  // A percentage above 100 is shown as given and is not clamped. Starting an upload also replaces
  // the failed state set just before.
  screen.set_upload_running(140);
  EXPECT_EQ(screen.upload_state, "uploading");
  EXPECT_TRUE(screen.upload_message()->text().contains("(140%)"));
  save_screenshot(screen, "20_exam_list_empty_uploading");
  // Saying that nothing is pending hides the upload area even while its state is still
  // "uploading".
  screen.set_pending_upload(false);
  EXPECT_EQ(screen.upload_state, "hidden");
}

TEST(ExamListScreen, FiftyExamsLayOutAsCards) {
  screens::ExamListScreen screen;
  Json exams = Json::array();
  for (int i = 1; i <= 50; ++i) {
    // Every seventh name is long, to mix wrapped and single-line cards, and every fifth exam is
    // submitted, which gives 10 of 50. The others carry an empty attempt_status rather than
    // lacking the key.
    exams.push_back(exam({{"id", i},
                          {"name", "Weekly practice paper " + std::to_string(i) +
                                       (i % 7 == 0 ? " with a rather long name that wraps" : "")},
                          {"attempt_status", i % 5 == 0 ? "submitted" : ""}}));
  }
  screen.set_exams(screens::exam_rows(exams));
  screen.set_candidate_name("Aarav \u0936\u0930\u094d\u092e\u093e");
  EXPECT_EQ(screen.list()->count(), 50);
  save_screenshot(screen, "21_exam_list_fifty");
  const QRect first = screen.list()->visualItemRect(screen.list()->item(0));
  EXPECT_GE(first.height(), 50) << "a card holds a title and a details line";
}

TEST(LoginScreen, MessagesTrimmingAndLinks) {
  // Only https addresses become links, and the full stop that ends the sentence stays outside. The
  // next check shows that markup in a message is escaped and that a plain http address stays text.
  EXPECT_EQ(screens::error_html("See https://help.example.org/x."),
            "See <a href=\"https://help.example.org/x\">https://help.example.org/x</a>.");
  EXPECT_EQ(screens::error_html("Bad <b>tag</b> http://plain.example"),
            "Bad &lt;b&gt;tag&lt;/b&gt; http://plain.example");
  // One trailing mark stays outside the link.
  EXPECT_EQ(screens::error_html("(see https://a.example/b); then"),
            "(see <a href=\"https://a.example/b)\">https://a.example/b)</a>; then");

  screens::LoginScreen screen;
  std::vector<std::pair<QString, QString>> got;
  QObject::connect(&screen, &screens::LoginScreen::logged_in,
                   [&](const QString& u, const QString& p) { got.emplace_back(u, p); });
  screen.username_field()->setText("  asha  ");
  screen.password_field()->setText(" secret ");
  // The signal is emitted directly in place of a key press, so the screen needs neither focus nor
  // to be shown.
  emit screen.username_field()->returnPressed();
  EXPECT_TRUE(got.empty()) << "Return in the user-name field does nothing";
  emit screen.password_field()->returnPressed();
  ASSERT_EQ(got.size(), 1u);
  // The user name is trimmed before it is sent, but the password goes out exactly as typed,
  // because spaces can be part of it.
  EXPECT_EQ(got[0].first, "asha");
  EXPECT_EQ(got[0].second, " secret ");

  screen.show_lockout_notice("Signed out.");
  EXPECT_EQ(screen.notice_label()->objectName(), "LockoutNotice");
  screen.show_notice("Signing in\u2026");
  // A normal notice after a lockout notice must change the label's object name back. Otherwise the
  // same label would still be marked as a lockout.
  EXPECT_EQ(screen.notice_label()->objectName(), "LoginNotice");
  EXPECT_TRUE(screen.notice_label()->styleSheet().contains("#b45309"));
  screen.clear_password();
  EXPECT_TRUE(screen.password_field()->text().isEmpty());
  // The user name keeps its spaces in the field: trimming applies to the value sent, not to what
  // the student typed. Clearing the password leaves this field alone.
  EXPECT_EQ(screen.username_field()->text(), "  asha  ");
}

// A wrapped message in the sign-in card gets the whole height its text needs
// at the card's real width (the red lockout box has padding and a border).
TEST(LoginScreen, LongNoticesAndErrorsAreNotCutOff) {
  const QString lockout =
      "Only number keys are allowed during this examination. Letter keys and Ctrl, Alt or "
      "Windows-key shortcuts lock the exam. Please sign in again to continue. The examination "
      "has been locked. Please sign in again to continue. This is a policy lock, not a finding "
      "that you cheated.";
  const QString taken_over =
      "You signed in on another device. This session has been closed. Sign in again to continue.";
  struct Case {
    const char* what;
    QSize window;
    QString text;
    bool is_error;
  };
  const Case cases[] = {
      {"session taken over", {1366, 768}, taken_over, false},
      {"keyboard lockout", {1366, 768}, lockout, false},
      {"keyboard lockout, smallest window", {960, 600}, lockout, false},
      {"long error", {1366, 768}, lockout, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    screens::LoginScreen screen;
    // The application's style sheet is needed for a true measurement, since padding, border and
    // font change how much height the text takes.
    screen.setStyleSheet(style::app_qss());
    screen.resize(c.window);
    screen.show();
    QApplication::processEvents();
    if (c.is_error) {
      screen.show_error(c.text);
    } else {
      screen.show_lockout_notice(c.text);
    }
    // Setting the text posts layout work, and handling that can post more. The second pass lets
    // the follow-up work finish before the label is measured.
    QApplication::processEvents();
    QApplication::processEvents();
    QLabel* label = c.is_error ? screen.error_label() : screen.notice_label();
    ASSERT_TRUE(label->isVisible());
    // heightForWidth gives the height the wrapped text needs at the width the label really got. A
    // smaller actual height means that lines are hidden.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()))
        << "the message is cut off at " << label->width() << " px wide";
    if (!c.is_error && c.window.width() == 1366 && c.text == lockout) {
      save_screenshot(screen, "08a_sign_in_lockout_notice");
    }
  }
}

// A screen reader counts a scroll area's children, a scroll bar hides, and it
// asks for the last one it counted: there is no such child any more (Qt's
// own interface read past its list here and crashed the program).
TEST(Accessibility, ScrollAreaChildrenFollowTheScrollBarsAndRefuseStaleIndexes) {
  QScrollArea area;
  auto* content = new QWidget;
  // The content is 2000 px high in an area 200 px high, so the vertical bar appears. It is only
  // 200 px wide in an area of 300, so no horizontal bar joins the count.
  content->setMinimumSize(200, 2000);
  area.setWidget(content);
  area.resize(300, 200);
  area.show();
  QApplication::processEvents();
  // The accessibility cache owns an interface and deletes it with its widget.
  QAccessibleInterface* iface = ui::accessible_for(QStringLiteral("QScrollArea"), &area);
  ASSERT_NE(iface, nullptr);
  QAccessible::registerAccessibleInterface(iface);
  ASSERT_EQ(iface->childCount(), 2) << "the viewport and the vertical scroll bar";
  QAccessibleInterface* bar = iface->child(1);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(iface->indexOfChild(bar), 1);
  EXPECT_EQ(iface->indexOfChild(iface->child(0)), 0);
  EXPECT_EQ(iface->child(0)->object(), area.viewport());

  // The content now fits and the policy turns the bar off as well. Index 1, valid a moment ago,
  // must now give null, just like an index that never existed or a negative one.
  content->setMinimumSize(100, 100);
  area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QApplication::processEvents();
  EXPECT_EQ(iface->childCount(), 1);
  EXPECT_EQ(iface->child(1), nullptr) << "counted before the bar hid";
  EXPECT_EQ(iface->child(5), nullptr);
  EXPECT_EQ(iface->child(-1), nullptr);
  EXPECT_EQ(iface->indexOfChild(nullptr), -1);
  // Other classes keep Qt's interfaces.
  EXPECT_EQ(ui::accessible_for(QStringLiteral("QListView"), &area), nullptr);
}

TEST(SignaturePad, InkThresholdClearAndExport) {
  widgets::SignaturePad pad;
  pad.resize(400, 124);
  pad.show();
  int changes = 0;
  QObject::connect(&pad, &widgets::SignaturePad::changed, [&] { ++changes; });
  draw_line(&pad, 10, 50, 79);
  EXPECT_NEAR(pad.ink_length(), 79.0, 1e-9);
  // Ink adds up over strokes: 79 px is not yet a signature, while 79 + 2 = 81 is. The stroke count
  // alone does not decide it.
  EXPECT_FALSE(pad.is_signed());
  draw_line(&pad, 10, 80, 2);
  EXPECT_TRUE(pad.is_signed());
  // The signal comes once per stroke here, not once per point moved.
  EXPECT_EQ(changes, 2);
  pad.clear();
  EXPECT_EQ(pad.ink_length(), 0.0);
  // After clearing, the export is an empty string and not a picture of an empty pad, so callers
  // can tell that nothing was drawn.
  EXPECT_TRUE(pad.to_png_base64().isEmpty());

  auto decoded = [](const QString& b64) {
    return QImage::fromData(QByteArray::fromBase64(b64.toLatin1()), "PNG");
  };
  draw_stroke(&pad, {{100, 60}});
  // A dot has no extent, so the picture is all margin: 12 px on each side make 24 x 24. Small
  // drawings are not scaled up.
  EXPECT_EQ(decoded(pad.to_png_base64()).size(), QSize(24, 24)) << "a single dot";
  pad.clear();
  // Points spanning 1000 x 200 px: 1024 x 224 with the margin, scaled by 800/1024.
  pad.resize(1100, 300);
  draw_stroke(&pad, {{20, 20}, {520, 120}, {1020, 220}});
  // 1024 x 800/1024 = 800 wide, and 224 x 800/1024 = 175 high. The width is limited to 800 and the
  // proportions are kept.
  EXPECT_EQ(decoded(pad.to_png_base64()).size(), QSize(800, 175));
}

TEST(TermsScreen, ReadingGateOrderAndErrors) {
  screens::TermsScreen screen;
  // A fixed date keeps the signer line the same on every run.
  screen.set_today([] { return QDate(2027, 1, 5); });
  screen.resize(SHOT_WIDTH, SHOT_HEIGHT);
  screen.show();
  QString long_text;
  for (int i = 0; i < 120; ++i)
    long_text += QStringLiteral("<p>Paragraph %1 of the terms.</p>").arg(i);
  screen.show_terms({{"revision_id", 4}, {"body_html", long_text.toStdString()}}, "Asha Rao",
                    "F-12");
  EXPECT_EQ(screen.signer_label()->text().toStdString(),
            "Signed by Asha Rao, form number F-12 \u00b7 05 Jan 2027");
  ASSERT_TRUE(wait_for([] { return true; }, 0.2));
  QScrollBar* bar = screen.text_view()->verticalScrollBar();
  // The text must really overflow, or the positions 5 and 3 px before the end would not test the
  // gate.
  ASSERT_GT(bar->maximum(), 10);
  EXPECT_FALSE(screen.read_to_end());
  EXPECT_FALSE(screen.agree_box()->isEnabled());
  EXPECT_FALSE(screen.pad()->isEnabled());
  // The gate allows a small tolerance: 5 px short of the end is not read, 3 px short is. Scrolling
  // to the exact last pixel is not required.
  bar->setValue(bar->maximum() - 5);
  EXPECT_FALSE(screen.read_to_end());
  bar->setValue(bar->maximum() - 3);
  EXPECT_TRUE(screen.read_to_end());
  EXPECT_FALSE(screen.scroll_hint()->isVisible());
  EXPECT_TRUE(screen.agree_box()->isEnabled());
  // In a check box Qt reads a single ampersand as a keyboard shortcut mark, so the text holds two
  // for one to be shown.
  EXPECT_EQ(screen.agree_box()->text(), "I have read and agree to the Terms && Conditions.");

  std::vector<std::pair<long long, QString>> accepted;
  QObject::connect(&screen, &screens::TermsScreen::accept_requested,
                   [&](long long r, const QString& s) { accepted.emplace_back(r, s); });
  screen.agree_box()->setChecked(true);
  draw_line(screen.pad(), 30, 40, 120);
  EXPECT_TRUE(screen.clear_button()->isEnabled());
  // While saving, both accepting and signing out are blocked, so a request cannot be sent twice or
  // left midway. Ending the busy state brings the button back with the tick and signature still in
  // place, as the click below shows.
  screen.set_busy(true);
  EXPECT_EQ(screen.accept_button()->text(), "Saving\u2026");
  EXPECT_FALSE(screen.accept_button()->isEnabled());
  EXPECT_FALSE(screen.sign_out_button()->isEnabled());
  screen.set_busy(false);
  screen.accept_button()->click();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].first, 4);
  EXPECT_FALSE(accepted[0].second.isEmpty());
  screen.show_error("timeout");
  EXPECT_EQ(screen.error_label()->text().toStdString(),
            std::string(screens::TERMS_SAVE_FAILED) + "\n(timeout)");
  save_screenshot(screen, "22_terms_error");
  // Removing the signature is enough to block accepting again, though nothing here unticks the
  // box.
  screen.clear_button()->click();
  EXPECT_FALSE(screen.accept_button()->isEnabled());
  EXPECT_FALSE(screen.clear_button()->isEnabled());

  // A short text needs no scrolling: the gate opens after one turn of the loop.
  screen.show_terms({{"body_html", "<p>Short.</p>"}});
  // The earlier terms were read to the end, but showing new ones closes the gate again. This
  // record also has no name, form number or title, so the signer line shrinks to the date and the
  // title falls back to its default.
  EXPECT_FALSE(screen.read_to_end());
  ASSERT_TRUE(wait_for([&] { return screen.read_to_end(); }, 2));
  EXPECT_EQ(screen.signer_label()->text(), "Signed on 05 Jan 2027");
  EXPECT_EQ(screen.title_label()->text(), "Terms & Conditions");
}

TEST(Overlays, DotsAndConnectivityStates) {
  QWidget parent;
  parent.resize(800, 600);
  widgets::LoadingOverlay overlay(&parent);
  overlay.show_message();
  EXPECT_EQ(overlay.animated_text(), "Loading exam\u2026");
  // The text starts with a single ellipsis character. The first step replaces it with one plain
  // dot, and then the count runs 1, 2, 3, 0 and back to 1.
  const char* expected[] = {"Loading exam.", "Loading exam..", "Loading exam...", "Loading exam",
                            "Loading exam."};
  for (const char* e : expected) {
    overlay.advance_dots();
    EXPECT_EQ(overlay.animated_text(), e);
  }
  EXPECT_EQ(overlay.hint_text(), "Preparing questions and proctoring session");
  overlay.show_message("Signing in", QString("Checking"));
  overlay.show_message("Again");
  EXPECT_EQ(overlay.hint_text(), "Checking") << "a hint stays until another is given";
  overlay.hide_overlay();
  EXPECT_FALSE(overlay.isVisible());

  widgets::ConnectivityIcon icon;
  EXPECT_EQ(icon.text(), "\u25cf Checking\u2026");
  icon.set_state("online");
  EXPECT_EQ(icon.text(), "\u25cf Internet OK");
  EXPECT_EQ(icon.accessibleName(), "Connected to the exam server");
  icon.set_state("offline");
  EXPECT_EQ(icon.toolTip(), "Cannot reach the exam server");
  // An unknown state is treated as "checking", so it claims neither a connection nor a loss of
  // one.
  icon.set_state("sideways");
  EXPECT_EQ(icon.toolTip(), "Checking connectivity");
}

TEST(Copy, NamedFormattingFallsBackOnBadOverrides) {
  using copy::try_format_named;
  EXPECT_EQ(try_format_named("Hi {name}", {{"name", "Asha"}}).value_or("x"), "Hi Asha");
  // Doubled braces stand for literal ones. An unknown name, an unclosed brace or a stray closing
  // brace gives no value at all instead of half-formatted text.
  EXPECT_EQ(try_format_named("{{literal}} {name}", {{"name", "A"}}).value_or("x"), "{literal} A");
  EXPECT_FALSE(try_format_named("Hi {nmae}", {{"name", "A"}}));
  EXPECT_FALSE(try_format_named("Hi {name", {{"name", "A"}}));
  EXPECT_FALSE(try_format_named("Hi name}", {{"name", "A"}}));
  // The override contains a placeholder that is not supplied. The whole override is then dropped
  // for the built-in wording: "3 waiting", not "3 files" with a gap.
  proctoring::copy::apply(Json{{"exam_list", {{"upload_waiting", "{count} files {bad}"}}}});
  EXPECT_EQ(
      copy::format_named({"exam_list", "upload_waiting"}, "{count} waiting", {{"count", "3"}}),
      "3 waiting");
  // The overrides live outside this test, so they are emptied again; otherwise later tests would
  // see the changed wording.
  proctoring::copy::apply(Json::object());
}

TEST(Window, MinimumSizeFollowsTheScreen) {
  // 960 x 600 is the usual minimum and is reduced on small screens, so that the window is never
  // forced to be larger than the screen. A height of 600 gives 560, while 800 x 480 is used in
  // full.
  EXPECT_EQ(MainWindow::fitted_minimum(QRect(0, 0, 1024, 600)), QSize(960, 560));
  EXPECT_EQ(MainWindow::fitted_minimum(QRect(0, 0, 800, 480)), QSize(800, 480));
  EXPECT_EQ(MainWindow::fitted_minimum(QRect(0, 0, 1920, 1080)), QSize(960, 600));
}

TEST(Branding, LogosIconAndTickAreDrawnFromSvg) {
  EXPECT_EQ(brand::logo_path(true).filename(), "quorvane-logo-on-dark.svg");
  EXPECT_EQ(brand::app_icon_path().filename(), "quorvane-ovira.svg");
  const QPixmap logo = brand::sharp_pixmap(brand::logo_path(), 40);
  ASSERT_FALSE(logo.isNull());
  // The size is compared in device-independent units, because on a high-density display the pixmap
  // may hold more real pixels than 40.
  EXPECT_EQ(logo.deviceIndependentSize().height(), 40);
  EXPECT_TRUE(brand::sharp_pixmap("/nonexistent/logo.svg", 40).isNull());
  brand::BrandLogo widget(48);
  EXPECT_TRUE(widget.has_image());
  EXPECT_TRUE(style::app_qss().contains("check-white.svg"));
  EXPECT_TRUE(style::app_qss().contains("DejaVu Sans"));
  brand::ZephyrionLogo z;
  Json branded = {{"zephyrion_branding", true}};
  z.show_for(&branded);
  EXPECT_FALSE(z.isHidden());
  // The pointer may be null, as when no exam data exists. This hides a logo that was shown before.
  z.show_for(nullptr);
  EXPECT_TRUE(z.isHidden());
}

// Every control a student can reach says what it is; fields are named by
// their labels, and Tab moves in reading order.
QWidget* next_tab_stop(QWidget* w) {
  // The focus chain is a ring, so the walk ends when it comes back to the start, and null means
  // there is no other stop. Hidden, disabled and click-only widgets are passed over, as the Tab
  // key does.
  for (QWidget* n = w->nextInFocusChain(); n != w; n = n->nextInFocusChain()) {
    if ((n->focusPolicy() & Qt::TabFocus) && n->isVisibleTo(w->window()) && n->isEnabled())
      return n;
  }
  return nullptr;
}

TEST(Accessibility, ControlsHaveNamesAndTabOrder) {
  screens::LoginScreen login;
  login.show();
  EXPECT_EQ(login.username_field()->accessibleName(), "Username or form number");
  EXPECT_EQ(login.password_field()->accessibleName(), "Password");
  EXPECT_EQ(next_tab_stop(login.username_field()), login.password_field());
  EXPECT_EQ(next_tab_stop(login.password_field()), login.submit_button());

  screens::TermsScreen terms;
  terms.show();
  screens::ExamListScreen list;
  list.show();
  // One exam gives the list a row and lets its Start button be enabled, so the names are checked
  // on a filled screen.
  list.set_exams(screens::exam_rows(Json::array({exam({})})));
  for (QWidget* screen : std::vector<QWidget*>{&login, &terms, &list}) {
    for (QWidget* w : screen->findChildren<QWidget*>()) {
      // Skipped are widgets that take no focus, scroll bars, hidden widgets and direct children of
      // a scroll area such as its viewport. For those children the area itself is checked and must
      // carry the name.
      if (w->focusPolicy() == Qt::NoFocus || qobject_cast<QScrollBar*>(w)) continue;
      if (!w->isVisibleTo(screen)) continue;
      if (w->parentWidget() && qobject_cast<QAbstractScrollArea*>(w->parentWidget())) continue;
      QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
      ASSERT_NE(iface, nullptr);
      EXPECT_FALSE(iface->text(QAccessible::Name).isEmpty())
          << screen->objectName().toStdString() << ": " << w->metaObject()->className() << " "
          << w->objectName().toStdString();
    }
  }
}

}  // namespace
}  // namespace ovira::ui::testing
