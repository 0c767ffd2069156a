// The exam screen's widgets and the result page's texts, in process under the
// offscreen platform.

#include "app/ui/widgets/exam_widgets.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTabBar>
#include <QTextDocument>
#include <QToolButton>

#include "app/database/local_store.h"
#include "app/exam/runtime/runtime_session.h"
#include "app/proctoring/copy_pack.h"
#include "app/ui/brand_logo.h"
#include "app/ui/exam_gates.h"
#include "app/ui/main_window.h"
#include "app/ui/screens/consent_screen.h"
#include "app/ui/screens/exam_screen.h"
#include "app/ui/screens/result_screen.h"
#include "app/ui/style.h"
#include "support/test_support.h"
#include "ui/window/window_fixture.h"

namespace ovira::ui::testing {
namespace {

using namespace screens;
using namespace widgets;

// A PNG of `w` x `h` px as a data URI.
QString png_uri(int w, int h) {
  // The picture is encoded in memory through a QBuffer, which must be open before save() can write
  // to it. The plain fill gives each pixel a defined value.
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(QColor(200, 220, 255));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

// A running attempt on a real store, for the screen's bound states.
struct Attempt {
  // The order of these members matters: they are destroyed from the last to the first, so the
  // session goes before the store it was built on, and the store before the folder holding its
  // database.
  ovira::testing::TempDir dir;
  std::unique_ptr<database::LocalStore> store;
  std::unique_ptr<exam::RuntimeSession> session;

  // Makes one single-choice question for each entry in `subjects`, with ids counting from 1, so
  // three subjects give questions 1 to 3. Repeating a subject would give it several questions.
  Attempt(const std::vector<std::string>& subjects, bool branded = false) {
    store = std::make_unique<database::LocalStore>(dir / "local_state.db");
    exam::ExamInfo info;
    info.id = 1;
    info.name = "Mock test";
    info.duration_seconds = 3600;
    info.zephyrion_branding = branded;
    std::vector<exam::LoadedQuestion> questions;
    long long id = 0;
    for (const auto& subject : subjects) {
      exam::LoadedQuestion q;
      q.id = ++id;
      q.subject = subject;
      q.question_type = "single_correct";
      q.text = "<p>Question " + std::to_string(id) + "</p>";
      for (const char* label : {"A", "B", "C", "D"}) q.options.push_back({label, label});
      questions.push_back(std::move(q));
    }
    // The timer is started before it is moved into the session, so the attempt is already running
    // when a screen binds to it.
    exam::ExamTimer timer(static_cast<double>(info.duration_seconds));
    timer.start();
    session = std::make_unique<exam::RuntimeSession>(*store, info, 7, "widget-attempt",
                                                     exam::ExamEngine(std::move(questions)),
                                                     std::move(timer));
  }
};

TEST(ExamWidgets, NavigatorColumnsFollowTheWidth) {
  struct Case {
    int width, widest, narrowest, columns;
  } cases[] = {
      {300, 40, 40, 6},    // usable 292: 1 + (292 - 40) / 44
      {30, 40, 40, 1},     // narrower than one button
      {2000, 40, 40, 10},  // never more than ten
      {52, 40, 40, 1},
  };
  // By the first row's formula with whole-number division, 252 / 44 is 5, so six columns. For
  // width 52 the usable 44 leaves 4 / 44 = 0, so one column. Width 2000 would give 45 and is
  // capped at ten.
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
  // Two answers are passed for four buttons, and the second argument is the zero-based index of
  // the current question.
  nav.refresh({answered, marked}, 0);
  ASSERT_EQ(nav.buttons().size(), 4u);
  EXPECT_EQ(nav.buttons()[0]->accessibleName(), "Question 1, answered, current");
  // The mark takes precedence over the status: this answer is "visited", yet the name read out
  // speaks only of the mark.
  EXPECT_EQ(nav.buttons()[1]->accessibleName(), "Question 2, marked for review");
  // Fewer answers than buttons: the rest are not visited.
  EXPECT_EQ(nav.buttons()[3]->accessibleName(), "Question 4, not visited");
  // The current question is outlined in its style sheet, on top of being named "current" for
  // screen readers.
  EXPECT_TRUE(nav.buttons()[0]->styleSheet().contains("3px solid #0b3d91"));
  QSignalSpy jumped(&nav, &QuestionNavigator::jumped);
  nav.buttons()[2]->click();
  ASSERT_EQ(jumped.count(), 1);
  // The signal carries the zero-based index: the button named "Question 3" emits 2.
  EXPECT_EQ(jumped.at(0).at(0).toInt(), 2);
}

TEST(ExamWidgets, TimerTextAndLowTime) {
  TimerLabel label;
  // The low state begins strictly below five minutes: 299999 ms is low, 300000 is not. Part
  // seconds are cut off, negative time shows as zero, and the hours may grow to three digits.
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
  // These include unfinished input such as "-" or "-.", because the check has to let a number pass
  // through such states while it is typed. Either a point or a comma may separate the decimals.
  for (const char* ok : {"", "-", ".", "-.", "12", "-3,5", "0.25", "7."}) {
    EXPECT_TRUE(numerical_text_acceptable(ok)) << ok;
  }
  // Each of these can no longer become a number by typing on: a second separator, a minus sign out
  // of place, a plus sign or a letter.
  for (const char* bad : {"1.2.3", "--1", "1-", "e5", "1,2,3", "+4", "12a"}) {
    EXPECT_FALSE(numerical_text_acceptable(bad)) << bad;
  }
}

TEST(ExamWidgets, OptionCardSetCheckedIsSilentButLooksSelected) {
  // The same steps run for a radio button (false) and a check box (true), which differ only in
  // what a click does to a card that is already selected.
  for (bool multi : {false, true}) {
    HtmlOptionRow card("B", "<p>newton</p>", multi);
    QSignalSpy toggled(&card, &HtmlOptionRow::toggled);
    QSignalSpy changed(&card, &HtmlOptionRow::state_changed);
    // Selecting from code must not emit either signal, or restoring a saved answer would look like
    // the student changing it.
    card.setChecked(true);
    EXPECT_TRUE(card.isChecked());
    EXPECT_EQ(card.property("selected").toString(), "true");
    EXPECT_EQ(toggled.count() + changed.count(), 0);
    EXPECT_EQ(card.control()->accessibleName(), "(B) newton") << "the card reads its full text";
    card.activate_from_click();
    EXPECT_EQ(card.isChecked(), !multi) << "a radio stays on, a check box flips";
    // The two counts are added because the card reports a click through just one of the signals.
    // setChecked() added nothing above, so the sum belongs to the click alone.
    EXPECT_EQ(toggled.count() + changed.count(), multi ? 1 : 0);
  }
}

TEST(ExamScreenRules, TypeLabelsTwoColumnsChipAndNotices) {
  EXPECT_EQ(question_type_label("single_correct"), "Single correct — choose one");
  EXPECT_EQ(question_type_label("matrix_match"), "Matrix match");
  exam::LoadedQuestion q;
  q.subject = "Physics";
  // The index is zero-based, so 2 shows as "Q. 3". The question type was left at its default and
  // still gets the single-choice label.
  EXPECT_EQ(question_line(2, q), "Q. 3  ·  Physics  ·  Single correct — choose one");

  const QString forty_two(42, QLatin1Char('x'));
  // The limit is 42 visible characters for the longest option: 42 fits and 43 does not. The <p>
  // tags do not count towards it.
  EXPECT_TRUE(options_fit_two_columns({"<p>A</p>", "<p>B</p>", "<p>" + forty_two + "</p>", "C"}));
  EXPECT_FALSE(options_fit_two_columns({"<p>A</p>", "<p>" + forty_two + "y</p>"}));
  // One option alone, a table or a line break also rules out two columns, however short the text
  // is.
  EXPECT_FALSE(options_fit_two_columns({"<p>A</p>"}));
  EXPECT_FALSE(options_fit_two_columns({"<table><tr><td>1</td></tr></table>", "B"}));
  EXPECT_FALSE(options_fit_two_columns({"<p>one<br>two</p>", "B"}));

  // The copy pack is shared by the whole process, not held by a widget. Applying an empty object
  // makes the expectations below meet the built-in wording, whichever test ran before.
  proctoring::copy::apply(Json::object());
  // With the first argument true, the second is the count at which the student is logged out,
  // written as an ordinal. Zero means at the first key, so no count is shown. With false the
  // number has no effect.
  EXPECT_EQ(keyboard_rule_text(true, 5),
            "NUMBER KEYS ONLY — letters / shortcuts: warning, 5th time logs you out");
  EXPECT_EQ(keyboard_rule_text(true, 3),
            "NUMBER KEYS ONLY — letters / shortcuts: warning, 3rd time logs you out");
  EXPECT_EQ(keyboard_rule_text(true, 0), "NUMBER KEYS ONLY — a letter or shortcut logs you out");
  EXPECT_EQ(keyboard_rule_text(false, 3), "NUMBER KEYS ONLY — other keys give a warning");

  // Rounding halves upward would give 3 for the 150000 row, so these rows tell the two ways of
  // rounding apart.
  EXPECT_EQ(notice_minutes(90000), 2);   // 1.5 rounds to even
  EXPECT_EQ(notice_minutes(150000), 2);  // 2.5 rounds to even
  EXPECT_EQ(notice_minutes(20000), 1);   // at least one
  EXPECT_EQ(notice_minutes(120000), 2);
}

TEST(ExamScreenRules, NarrowAndShortWindows) {
  proctoring::copy::apply(Json::object());
  struct Case {
    int width, height;
    bool phone;
    const char* mark;
    int side_max, nav_height, preview_height;
  } cases[] = {
      {1366, 768, false, "Mark for Review", 280, 46, 150},  // (280-4) * 9/16 = 155 -> 150
      {1366, 700, false, "Mark for Review", 280, 40, 96},
      {1000, 768, false, "Mark", 220, 46, 121},           // (220-4) * 9/16 = 121.5
      {1366, 768, true, "Mark for Review", 280, 46, 75},  // ((276-6)/2) * 9/16 = 75
  };
  // Each row gets a fresh screen, so a layout chosen for an earlier size cannot help a later one
  // to pass.
  for (const auto& c : cases) {
    ExamScreen screen;
    screen.set_secondary_camera_visible(c.phone);
    screen.resize(c.width, c.height);
    screen.show();
    // The resize and layout events must be handled before sizes are read; until then the widgets
    // may still have their old geometry.
    QApplication::processEvents();
    EXPECT_EQ(screen.mark_button()->text(), c.mark) << c.width;
    EXPECT_EQ(screen.side_panel()->maximumWidth(), c.side_max) << c.width;
    EXPECT_EQ(screen.mark_button()->minimumHeight(), c.nav_height) << c.height;
    // With a phone the two tiles share the panel beside a 6 px gap: (280 - 4 - 6) / 2 = 135. With
    // one camera the tile has the full 276.
    const int width = c.phone ? (c.side_max - 4 - 6) / 2 : c.side_max - 4;
    // The preview keeps a 16:9 shape up to a cap that depends on the window height. At 1366 x 700
    // the 276 px width would give 155, but a window under 720 is held to 96.
    EXPECT_EQ(screen.primary_preview->height(), std::min(c.height < 720 ? 96 : 150, width * 9 / 16))
        << c.width << "x" << c.height;
    EXPECT_EQ(screen.secondary_preview->isVisible(), c.phone);
  }
  {
    // The header's count captions are never cut, whatever the window went
    // through: narrow (short captions), then wide again.
    ExamScreen screen;
    screen.setStyleSheet(style::app_qss());
    screen.resize(1000, 768);
    screen.show();
    QApplication::processEvents();
    screen.resize(SHOT_WIDTH, SHOT_HEIGHT);
    // Handling one layout event can post another, so several passes are made to let the header
    // settle before it is measured.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    const auto captions = screen.header_stats()->findChildren<QLabel*>("HeaderStatLabel");
    // Later checks compare the captions as a list, so their number is settled first.
    ASSERT_EQ(captions.size(), 3);
    QStringList texts;
    for (QLabel* l : captions) texts << l->text();
    EXPECT_EQ(texts, QStringList({"Answered", "Not answered", "Marked"}))
        << "the full captions are back";
    for (QLabel* l : captions) {
      EXPECT_GE(l->width(), l->sizeHint().width()) << l->text().toStdString();
      // The size hint alone could be wrong in the same way as the width, so the width is also
      // compared with the measured length of the text.
      EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text()))
          << l->text().toStdString();
    }
  }
  // Without camera supervision there is no tile at all.
  ExamScreen screen;
  screen.resize(SHOT_WIDTH, SHOT_HEIGHT);
  screen.show();
  // Done after show(), because a child of a hidden window is never reported visible and the check
  // below would then pass whatever this call did.
  screen.set_camera_previews_visible(false);
  EXPECT_FALSE(screen.primary_preview->isVisible());
}

TEST(ExamScreenRules, OptionPicturesWithinTheTwoColumnSize) {
  ovira::testing::TempDir dir;
  const QString wide_file = QString::fromStdString((dir / "wide.png").string());
  QImage wide(600, 100, QImage::Format_RGB32);
  // The memory of a new QImage is uninitialised, so it is filled before it is saved.
  wide.fill(Qt::white);
  ASSERT_TRUE(wide.save(wide_file));
  const QString small_file = QString::fromStdString((dir / "small.png").string());
  QImage small(100, 50, QImage::Format_RGB32);
  small.fill(Qt::white);
  ASSERT_TRUE(small.save(small_file));
  // `size` is the size the picture is shown at, or empty when it cannot be known. `two_columns` is
  // whether options containing it may sit side by side: 340 x 160 still may, while 300 x 170 is
  // too high and 400 x 100 too wide.
  struct Case {
    QString img;
    std::optional<QSize> size;
    bool two_columns;
  } cases[] = {
      {"<img src=\"" + png_uri(120, 80) + "\">", QSize(120, 80), true},
      {"<img src=\"" + png_uri(400, 100) + "\">", QSize(400, 100), false},
      {"<img src=\"" + png_uri(300, 170) + "\">", QSize(300, 170), false},
      // The attributes win over the picture's own size.
      {"<img width=\"340\" height=\"160\" src=\"" + png_uri(900, 900) + "\">", QSize(340, 160),
       true},
      // A width alone keeps the aspect ratio: 600 x 100 shown 300 wide is 50 high.
      {"<img src=\"file://" + wide_file + "\" width=\"300\">", QSize(300, 50), true},
      {"<img src='" + small_file + "'>", QSize(100, 50), true},
      {"<img src=\"" + wide_file + "\">", QSize(600, 100), false},
      // A picture that cannot be read has no known size.
      {"<img src=\"/nowhere/missing.png\">", std::nullopt, false},
      {"<img src=\"data:image/png;base64,AAAA\">", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(displayed_image_size(c.img), c.size) << c.img.left(80).toStdString();
    // Only the first of three options has the picture, so a single one that is too large or of
    // unknown size puts the whole list into one column.
    EXPECT_EQ(options_fit_two_columns({"<p>" + c.img + "</p>", "<p>B</p>", "<p>C</p>"}),
              c.two_columns)
        << c.img.left(80).toStdString();
  }
}

TEST(ExamWidgets, LegendTakesOneOrTwoColumnsWithTheWidth) {
  proctoring::copy::apply(Json::object());
  PaletteLegend legend;
  legend.apply_ui_copy();
  legend.show();
  QApplication::processEvents();
  const QStringList texts = legend.texts();
  int widest = 0;
  // Only the first four cells set the column width. The fifth has a row to itself when there are
  // two columns, so its length does not matter here.
  for (std::size_t i = 0; i < 4; ++i)
    widest = std::max(widest, legend.cells()[i]->sizeHint().width());
  // Two columns need twice the widest cell plus an 8 px gap, and one pixel less must fall back to
  // one. The first width comes again at the end to cover the way back from one column to two.
  for (int width : {2 * widest + 8, 2 * widest + 7, 280, 150, 2 * widest + 8}) {
    legend.resize(width, 200);
    legend.show();
    QApplication::processEvents();
    const int columns = width >= 2 * widest + 8 ? 2 : 1;
    EXPECT_EQ(legend.columns(), columns) << "width " << width;
    EXPECT_EQ(legend.texts(), texts) << "the texts survive a re-layout";
    const auto& cells = legend.cells();
    // Row by row; the fifth cell begins a row in two columns and spans it.
    EXPECT_EQ(cells[1]->y() == cells[0]->y(), columns == 2) << width;
    // The fifth cell comes after the fourth in both arrangements, so this holds without looking at
    // the column count.
    EXPECT_GT(cells[4]->y(), cells[3]->y());
    if (columns == 2) {
      EXPECT_GT(cells[4]->width(), cells[0]->width() + 8) << "the last cell spans the row";
    }
    // Five cells take 2 + 2 + 1 = 3 rows in two columns and 5 rows in one. The height must then be
    // at least 3 * 26 + 8 = 86 px or 5 * 26 + 8 = 138 px, or rows would be squeezed.
    const int rows = columns == 2 ? 3 : 5;
    EXPECT_GE(legend.minimumHeight(), rows * 26 + 8);
  }
}

TEST(ExamScreenLayout, SubjectTabsFitTheRowAndTheBrandFollowsTheExam) {
  proctoring::copy::apply(Json::object());
  const std::vector<std::string> many = {"Physics",         "Chemistry",         "Mathematics",
                                         "Biology",         "General Knowledge", "Mental Ability",
                                         "English Language"};
  struct Case {
    int width, height;
    std::vector<std::string> subjects;
  } cases[] = {
      {1366, 768, {"Physics", "Chemistry", "Mathematics"}},
      {1366, 768, many},
      {1000, 700, many},
  };
  for (const auto& c : cases) {
    // Only the first row, wide with three subjects, is a branded exam; the logo check below
    // repeats this condition. The attempt is declared before the screen so that it outlives the
    // screen, which is given a plain pointer to the session.
    Attempt attempt(c.subjects, c.width == 1366 && c.subjects.size() == 3);
    ExamScreen screen;
    screen.setStyleSheet(style::app_qss());
    screen.resize(c.width, c.height);
    screen.show();
    screen.bind(attempt.session.get());
    QApplication::processEvents();
    QApplication::processEvents();
    QTabBar* tabs = screen.subject_tabs();
    ASSERT_EQ(tabs->count(), static_cast<int>(c.subjects.size()));
    // The hint is every tab at its full size, side by side.
    EXPECT_LE(tabs->sizeHint().width(), tabs->width())
        << c.width << ": every subject is readable, none elided";
    EXPECT_LE(tabs->geometry().right(), screen.side_panel()->geometry().left())
        << "the row stays in its column";
    // isVisibleTo() asks about the logo's own setting relative to the screen, so the answer does
    // not depend on the state of the windows above it.
    EXPECT_EQ(screen.zephyrion_logo()->isVisibleTo(&screen),
              c.width == 1366 && c.subjects.size() == 3);
    if (c.subjects == many && c.width == 1366) save_screenshot(screen, "17a_exam_many_subjects");
  }
}

TEST(ResultScreenView, BadgeIsDrawnForEachState) {
  for (bool ok : {true, false}) {
    StatusBadge badge;
    badge.set_ok(ok);
    for (int side : {72, 56}) {
      badge.set_side(side);
      // The format needs an alpha channel, because the last check on the image reads the
      // transparency of a corner.
      QImage image(side, side, QImage::Format_ARGB32);
      image.fill(Qt::transparent);
      // Passing only DrawChildren leaves out the window background, which render() paints by
      // default and which would fill the corners.
      badge.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
      // Takes positions as fractions of the side, so the same probes serve both sizes: (0.5, 0.07)
      // is pixel (36, 5) at 72 px and (28, 3) at 56 px. name() leaves the alpha out, hence the
      // separate corner check.
      auto at = [&](double x, double y) {
        return image.pixelColor(static_cast<int>(x * side), static_cast<int>(y * side)).name();
      };
      // Halo between the inner circle and the edge, the inner circle, and
      // the white mark.
      EXPECT_EQ(at(0.5, 0.07), ok ? "#dcefe0" : "#fff0d0") << side;
      EXPECT_EQ(at(0.25, 0.5), ok ? "#2e7d32" : "#e08a00") << side;
      if (ok) {
        EXPECT_EQ(at(0.45, 0.63), "#ffffff") << "the tick's corner";
      } else {
        EXPECT_EQ(at(0.5, 0.45), "#ffffff") << "the stroke";
        EXPECT_EQ(at(0.5, 0.67), "#ffffff") << "the dot";
        EXPECT_EQ(at(0.5, 0.61), "#e08a00") << "a gap between stroke and dot";
      }
      EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "round: the corners stay clear";
    }
    EXPECT_EQ(badge.accessibleName(), ok ? "Submitted" : "Pending");
  }
}

TEST(ExamScreenPopups, PolicyIdentityAndTimeNotices) {
  proctoring::copy::apply(Json::object());
  // What one policy action must do on a fresh screen. Warnings can be closed and run on a timer,
  // with 10 s instead of 5 s for MULTIPLE_FACES. Pause and lockout cannot be closed, have no timer
  // and block the answers.
  struct Case {
    const char* action;
    const char* event;
    bool shown;
    const char* text;
    bool closable;
    int warn_ms;  // 0: no warning timer
    bool paused;
  } cases[] = {
      {"LOG_ONLY", "", false, "", false, 0, false},
      {"REQUIRE_RECONNECT", "", true, "WARNING — Look here", true, 5000, false},
      {"ESCALATE", "", true, "WARNING — Look here", true, 5000, false},
      {"WARN", "MULTIPLE_FACES", true, "IMPORTANT — Look here", true, 10000, false},
      {"PAUSE_EXAM", "", true, "EXAM PAUSED — Look here", false, 0, true},
      {"LOCKOUT", "", true, "EXAM LOCKED — Look here", false, 0, true},
  };
  for (const auto& c : cases) {
    ExamScreen screen;
    screen.resize(SHOT_WIDTH, SHOT_HEIGHT);
    screen.show();
    screen.show_policy(c.action, "Look here", c.event);
    auto* pop = screen.policy_popup();
    EXPECT_EQ(pop->isVisible(), c.shown) << c.action;
    // With no pop-up there is no text, button or timer to compare, so the row ends here.
    if (!c.shown) continue;
    EXPECT_EQ(pop->text(), c.text);
    EXPECT_EQ(pop->close_button()->isVisible(), c.closable) << c.action;
    EXPECT_FALSE(pop->auto_hide_active()) << "the screen's warning timer hides it, not its own";
    EXPECT_EQ(screen.warn_timer_active(), c.warn_ms > 0) << c.action;
    if (c.warn_ms > 0) {
      EXPECT_EQ(screen.warn_timer_interval(), c.warn_ms);
    }
    EXPECT_EQ(screen.paused_overlay, c.paused);
    // The answer options are disabled for exactly as long as the paused overlay is set; both are
    // lifted together by clear_policy() below.
    EXPECT_EQ(screen.options_box()->isEnabled(), !c.paused);
    EXPECT_TRUE(pop->testAttribute(Qt::WA_TransparentForMouseEvents));
    // QRect::right() is the last column inside the rectangle, left + width - 1, which is where the
    // extra 1 comes from.
    EXPECT_EQ(pop->geometry().right(), SHOT_WIDTH - 16 - 1) << "16 px from the right edge";
    // Clearing the warning leaves a pause up; clearing the policy lifts it.
    screen.clear_warn_banner();
    // After the warning has been cleared, only the rows that pause the exam may still show their
    // message.
    EXPECT_EQ(pop->isVisible(), c.paused);
    screen.clear_policy();
    EXPECT_FALSE(pop->isVisible());
    EXPECT_TRUE(screen.options_box()->isEnabled());
    EXPECT_FALSE(screen.paused_overlay);
  }

  ExamScreen screen;
  screen.setStyleSheet(style::app_qss());
  screen.resize(SHOT_WIDTH, SHOT_HEIGHT);
  screen.show();
  // A time correction: a closable pop-up with a 10 s timer; during a pause
  // it is added, in full, under the pause message.
  screen.show_time_corrected(90000);
  // The 90000 ms are 1.5 minutes and are shown as 2, by the same rounding that notice_minutes()
  // has.
  EXPECT_EQ(screen.policy_popup()->text(),
            "Your exam time was corrected to match the server (2 min less).");
  EXPECT_EQ(screen.warn_timer_interval(), 10000);
  screen.show_policy("PAUSE_EXAM", "Stay in view");
  screen.show_time_corrected(90000);
  EXPECT_EQ(screen.policy_popup()->text(),
            "EXAM PAUSED — Stay in view\n\nYour exam time was corrected to match the server (2 "
            "min less).");
  // A warning during the pause neither hides the pause message nor opens
  // the answers again; it is added under the rest, and a later one replaces
  // it; a pause message renewed (its countdown) keeps them.
  screen.show_policy("WARN", "Please look at the screen.", "LOOKING_AWAY");
  // The second warning must take the place of the first. If they were added up, the text compared
  // below would contain both.
  screen.show_policy("WARN", "Please keep the camera still.", "PRIMARY_CAMERA_MOVED");
  // The same pause again with a changed text, as a countdown sends it. Only the first part of the
  // pop-up may change.
  screen.show_policy("PAUSE_EXAM", "Stay in view (3s)");
  const QString held =
      "EXAM PAUSED — Stay in view (3s)\n\nYour exam time was corrected to match the server (2 "
      "min less).\n\nWARNING — Please keep the camera still.";
  EXPECT_EQ(screen.policy_popup()->text(), held);
  // Though a warning was the last thing added before the renewal, the pop-up must keep the pause's
  // rules: no close button and no answering.
  EXPECT_FALSE(screen.policy_popup()->close_button()->isVisible());
  EXPECT_FALSE(screen.options_box()->isEnabled());
  EXPECT_EQ(screen.save_status()->text(), "") << "nothing clipped under the clock";
  save_screenshot(screen, "16_exam_paused_popup");
  screen.clear_warn_banner();
  EXPECT_EQ(screen.policy_popup()->text(), held) << "the warning timer does not lift a pause";
  // The pause ends: the warning with it; the time notice still holds and
  // stands alone, closable, on its 10 s timer.
  screen.clear_policy();
  EXPECT_TRUE(screen.options_box()->isEnabled());
  EXPECT_EQ(screen.policy_popup()->text(),
            "Your exam time was corrected to match the server (2 min less).");
  EXPECT_TRUE(screen.policy_popup()->close_button()->isVisible());
  // The time notice gets its timer back once the pause no longer holds it, so it does not stay on
  // the screen for good.
  EXPECT_EQ(screen.warn_timer_interval(), 10000);
  // The same call that did nothing during the pause now removes the notice, because no pause is
  // holding the pop-up.
  screen.clear_warn_banner();
  EXPECT_FALSE(screen.policy_popup()->isVisible());
  // The next pause starts with its own message alone; a lockout drops what
  // was added to a pause.
  screen.show_policy("PAUSE_EXAM", "Stay in view");
  EXPECT_EQ(screen.policy_popup()->text(), "EXAM PAUSED — Stay in view");
  screen.show_policy("WARN", "Please keep the camera still.", "PRIMARY_CAMERA_MOVED");
  // A lockout replaces the message instead of joining it, so the camera warning added a step
  // earlier must be gone from the text.
  screen.show_policy("LOCKOUT", "Locked");
  EXPECT_EQ(screen.policy_popup()->text(), "EXAM LOCKED — Locked");
  screen.clear_policy();
  // A pause the exam ended in does not follow the student into the next
  // exam: unbinding lifts it with everything said during it.
  screen.show_policy("PAUSE_EXAM", "Stay in view");
  screen.show_time_corrected(90000);
  // No session was ever bound to this screen, so unbind() must also reset the pop-up state when
  // there is nothing to let go of.
  screen.unbind();
  EXPECT_FALSE(screen.paused_overlay);
  EXPECT_TRUE(screen.options_box()->isEnabled());
  EXPECT_FALSE(screen.policy_popup()->isVisible());
  screen.show_policy("WARN", "Please look at the screen.", "LOOKING_AWAY");
  // The exact text shows that neither the pause nor the time notice from before unbind() is still
  // waiting to be added.
  EXPECT_EQ(screen.policy_popup()->text(), "WARNING — Please look at the screen.");
  screen.clear_warn_banner();

  // The identity pop-up stacks under the policy pop-up and moves up when
  // that one is closed.
  screen.show_policy("WARN", "Please look at the screen", "LOOKING_AWAY");
  screen.show_identity_warning("The face did not match.");
  auto* id = screen.identity_popup();
  EXPECT_EQ(id->text(),
            "⚠ Face verification warning\nThe face did not match.\nYour examination will "
            "continue.");
  // The two pop-ups must not overlap: the upper edge of this one lies below the lower edge of the
  // policy pop-up.
  EXPECT_GT(id->y(), screen.policy_popup()->geometry().bottom());
  save_screenshot(screen, "17_exam_warning_popups");
  {
    // What shows through the pop-ups must not compete with their text: the
    // card's own colour, within a few steps, over the palette beneath.
    const QImage shot = static_cast<QWidget&>(screen).grab().toImage();
    struct Probe {
      ToastPopup* pop;
      QColor colour;
    } probes[] = {{screen.policy_popup(), QColor(183, 28, 28)}, {id, QColor(90, 60, 0)}};
    for (const auto& p : probes) {
      const QRect g = p.pop->geometry();
      // Samples one column, 8 px in from the left, at every third row. The top and bottom few
      // pixels are left out, so the edges of the card do not count.
      for (int y = g.top() + 6; y < g.bottom() - 4; y += 3) {
        const QColor c = shot.pixelColor(g.left() + 8, y);
        // Adds up the differences of the three colour channels. A pixel 20 steps away on each of
        // them gives 60 and just passes; one more step on any channel fails.
        EXPECT_LE(std::abs(c.red() - p.colour.red()) + std::abs(c.green() - p.colour.green()) +
                      std::abs(c.blue() - p.colour.blue()),
                  60)
            << p.pop->objectName().toStdString() << " at y " << y << ": " << c.name().toStdString();
      }
    }
  }
  screen.policy_popup()->close_button()->click();
  EXPECT_FALSE(screen.policy_popup()->isVisible());
  // A hidden widget keeps its geometry, so the closed pop-up still marks the place the identity
  // pop-up has to move into.
  EXPECT_LT(id->y(), screen.policy_popup()->geometry().bottom()) << "moved up";
  // The last argument switches the heading from a warning to a request to check the camera.
  screen.show_identity_warning("Check your camera. The exam will continue.", true);
  EXPECT_EQ(id->text(),
            "⚠ Face verification — please check camera\nCheck your camera. The exam will "
            "continue.");

  // A terminate asks for submission once.
  QSignalSpy submitted(&screen, &ExamScreen::submitted);
  // The action is sent twice because a policy may be repeated. Only the first may ask for
  // submission, so the signal count must stay at one while terminate_requested remains set.
  screen.show_policy("TERMINATE", "Ended");
  screen.show_policy("TERMINATE", "Ended");
  EXPECT_TRUE(screen.terminate_requested);
  EXPECT_EQ(submitted.count(), 1);
}

TEST(ResultTexts, ClosedDialogsAndLockout) {
  proctoring::copy::apply(Json::object());
  // One way an exam can be closed for the student. For "reset" a given message becomes the body
  // and an empty one falls back to the built-in text; "admin" and "backstop" must leave the
  // message out.
  struct Case {
    const char* reason;
    const char* message;
    const char* title;
    const char* heading;
    const char* body_start;
  } cases[] = {
      {"reset", "Start again at 10:00.", "Exam reset", "Your exam has been reset.",
       "Start again at 10:00."},
      {"reset", "", "Exam reset", "Your exam has been reset.", "The exam team has reset"},
      {"class_changed", "", "Exam closed", "This exam is no longer for your class/stream.",
       "Your class or stream was changed"},
      {"admin", "ignored", "Exam submitted", "Your exam has been submitted by the invigilator.",
       "The answers saved up to that moment"},
      {"backstop", "ignored", "Exam submitted", "Your exam time is over.",
       "Your answers have been submitted automatically."},
  };
  for (const auto& c : cases) {
    // The dialog is made without a parent, so no other object would delete it and the unique_ptr
    // has to.
    std::unique_ptr<QDialog> d(make_exam_closed_dialog(nullptr, c.reason, c.message));
    EXPECT_EQ(d->windowTitle(), c.title) << c.reason;
    EXPECT_TRUE(d->isModal());
    EXPECT_EQ(d->findChild<QLabel*>("ExamClosedHeading")->text(), c.heading) << c.reason;
    // Only the beginning is compared, so a body text may go on after it without breaking this row.
    EXPECT_TRUE(d->findChild<QLabel*>("ExamClosedBody")->text().startsWith(c.body_start))
        << c.reason;
  }
  // The time of day is optional: with "11:42" it ends the sentence, and without it the note has to
  // read as a whole sentence too.
  EXPECT_EQ(closed_result_note("admin", "11:42"), "Submitted by the invigilator at 11:42.");
  EXPECT_EQ(closed_result_note("server_time"), "Submitted automatically when the time was over.");
  EXPECT_EQ(closed_status_line("admin"), "Your exam has been submitted by the invigilator…");

  // The lockout notice repeats the heading: shown once, in the heading.
  std::unique_ptr<QDialog> lock(make_lockout_dialog(
      nullptr, "The examination has been locked.\n  Please sign in again to continue.  \n"));
  EXPECT_EQ(lock->windowTitle(), "Examination locked");
  // The first line of the message is dropped because it says the same as the heading, and the
  // spaces and line break around the rest are trimmed.
  EXPECT_EQ(lock->findChild<QLabel*>("ExamClosedBody")->text(),
            "Please sign in again to continue.");
  EXPECT_EQ(lock->findChild<QPushButton*>()->text(), "Sign in again");
  lock->resize(560, 200);
  save_screenshot(*lock, "23_lockout_dialog", false);
}

TEST(FixedEndLateStart, OnlyALateFreshStartIsWarned) {
  proctoring::copy::apply(Json::object());
  // The starting point for the cases below: 150 minutes are left of an exam of 180 * 60 seconds,
  // which is 180 minutes, so a start now loses 30 minutes.
  const Json base = {{"fixed_end_time", true},
                     {"fixed_end_minutes_left", 150},
                     {"fixed_end_local", "2026-12-15 13:30:00"},
                     {"duration_seconds", 180 * 60}};
  // Works on a copy, so each case differs from the late start in a single field and a failure
  // points to that field.
  auto with = [&](const char* key, Json value) {
    Json e = base;
    e[key] = std::move(value);
    return e;
  };
  const auto late = fixed_end_late_start(base);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->end_time, "13:30");
  EXPECT_EQ(late->text,
            "This exam ends at 13:30 for everyone.\n\nIf you start now, you have 150 minutes "
            "(not the full 180 minutes). The time keeps running if your exam is interrupted, and "
            "no extra time is given.");
  // An attempt that is running or paused is being resumed, not started, so there is no choice left
  // to warn about. After a submitted one the next start is fresh again.
  EXPECT_FALSE(fixed_end_late_start(with("attempt_status", "in_progress")));
  EXPECT_FALSE(fixed_end_late_start(with("attempt_status", "paused")));
  EXPECT_TRUE(fixed_end_late_start(with("attempt_status", "submitted")));
  // With all 180 minutes left nothing is lost. An unknown number of minutes also gives no warning,
  // and must not throw.
  EXPECT_FALSE(fixed_end_late_start(with("fixed_end_minutes_left", 180)));
  EXPECT_FALSE(fixed_end_late_start(with("fixed_end_minutes_left", nullptr)));
  EXPECT_FALSE(fixed_end_late_start(with("fixed_end_time", false)));
  // A bare time is accepted as well as a full date and time; both come out as hours and minutes.
  EXPECT_EQ(fixed_end_late_start(with("fixed_end_local", "13:30"))->end_time, "13:30");
}

TEST(ResultTexts, KindsScoresAndAttemptNotes) {
  for (const char* r : {"admin", "class_changed", "reset"}) EXPECT_EQ(closed_kind(r), r);
  // Every reason outside the three above, even an empty or unknown one, counts as time being up,
  // so a new reason from the server still gets a usable text.
  for (const char* r : {"", "server_time", "backstop", "time_up", "whatever"}) {
    EXPECT_EQ(closed_kind(r), "time_up") << r;
  }
  // Whole scores lose their decimals, others keep them, and a missing score reads as 0.
  EXPECT_EQ(score_text(Json(76.0)), "76");
  EXPECT_EQ(score_text(Json(12.5)), "12.5");
  EXPECT_EQ(score_text(Json()), "0");
  auto [note, label] = attempt_note_and_label(
      Json{{"attempt_no", 2}, {"result_attempt", "first"}, {"attempts_left", 0}});
  // The first attempt is the one that counts here, so the second is named as practice both in the
  // note and in the label. The number of attempts left is part of the text even when it is 0.
  EXPECT_EQ(note,
            "Practice attempt 2: these marks do not change your official result (attempt 1). "
            "Attempts left: 0.");
  EXPECT_EQ(label, "2 (practice)");
  // Assigns to the two names bound above. Without "attempts_left" the note gives no number and
  // says instead that the exam can be taken again.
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
  // The screen is never shown in this test, so isVisible() would be false for both logos;
  // isVisibleTo() still tells them apart.
  EXPECT_TRUE(screen.company_logo()->isVisibleTo(&screen));
  EXPECT_FALSE(screen.zephyrion_logo()->isVisibleTo(&screen)) << "no branding, no exam logo";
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
  r.zephyrion_branding = true;
  // The same screen gets a second report, so what the pending one put there must be replaced and
  // not added to.
  screen.show_report(r);
  EXPECT_TRUE(screen.zephyrion_logo()->isVisibleTo(&screen)) << "the exam's branding is shown";
  EXPECT_EQ(screen.title()->text(), "Your examination has been successfully submitted.");
  EXPECT_TRUE(screen.score()->text().contains("12 / 20"));
  EXPECT_EQ(screen.note()->text(), "Submitted automatically when the time was over.");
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
  // The accuracy is worked out when the server sends none: 1 / 5 is 20%. The angle brackets tie
  // the match to a whole piece of text in the markup and keep it apart from the 15% of the marks.
  EXPECT_TRUE(screen.score()->text().contains(">20%<")) << "1 correct of 5 attempted";
  EXPECT_TRUE(screen.score()->text().contains("Chemistry"));
}

TEST(ResultScreenView, UploadPanelFollowsTheUploadAndWhetherLeavingIsSafe) {
  proctoring::copy::apply(Json::object());
  ResultScreen screen;
  screen.resize(SHOT_WIDTH, SHOT_HEIGHT);
  screen.show();
  ResultReport r;
  r.exam_name = "Mock test";
  r.ok = false;
  screen.show_report(r);
  // Answers not on the server: the student waits, in the red tone.
  EXPECT_EQ(screen.tone(), "busy");
  EXPECT_EQ(screen.done_button()->text(), "Close exam");
  EXPECT_FALSE(screen.done_button()->isEnabled());
  EXPECT_EQ(screen.upload_status()->text(), "Preparing upload…");
  EXPECT_TRUE(screen.upload_headline()->text().startsWith("Your exam data is being uploaded."));
  // Progress above 100 is held at 100, in the bar as well as in the text.
  screen.set_upload_progress(150, "3 of 4 files");
  EXPECT_EQ(screen.progress->value(), 100);
  EXPECT_EQ(screen.upload_percent()->text(), "100%");
  // Without a percentage only the status line may change; a bar falling back would look like lost
  // progress.
  screen.set_upload_busy("Still sending");
  EXPECT_EQ(screen.progress->value(), 100) << "the bar stays where it was";
  EXPECT_EQ(screen.upload_status()->text(), "Still sending");
  QSignalSpy retry(&screen, &ResultScreen::retry_upload);
  screen.set_upload_done("2 files could not be sent.", false);
  EXPECT_TRUE(screen.retry_button()->isVisible());
  // Two things decide about leaving: whether the answers have reached the server and how the
  // upload went. Here both are against it, so only Retry upload is offered.
  EXPECT_FALSE(screen.done_button()->isEnabled()) << "failed upload, answers not confirmed";
  EXPECT_EQ(screen.upload_headline()->text(),
            "Upload incomplete. Do not close this window — click Retry upload.");
  save_screenshot(screen, "24_result_upload_failed");
  screen.retry_button()->click();
  EXPECT_EQ(retry.count(), 1);
  // The answers reach the server later: leaving is allowed.
  screen.allow_leave(true);
  // Leaving depends on the answers, not on the evidence files: the button opens although the
  // failed upload has not been repeated.
  EXPECT_TRUE(screen.done_button()->isEnabled());
  EXPECT_EQ(screen.done_button()->text(), "Back to exams");

  r.ok = true;
  // A new report begins a new upload display on the same screen, so the retry button from the
  // failed run must be gone below.
  screen.show_report(r);
  screen.set_upload_progress(40);
  EXPECT_EQ(screen.tone(), "background");
  EXPECT_EQ(screen.done_button()->text(), "Back to exams");
  EXPECT_TRUE(screen.done_button()->isEnabled());
  EXPECT_FALSE(screen.retry_button()->isVisible());
  save_screenshot(screen, "25_result_uploading");
  screen.set_upload_done({});
  EXPECT_EQ(screen.tone(), "done");
  EXPECT_EQ(screen.done_button()->text(), "Close exam");
  EXPECT_EQ(screen.progress->value(), 100);
  // Once the upload is done the percentage is hidden, while the bar stays full.
  EXPECT_FALSE(screen.upload_percent()->isVisible());
  EXPECT_EQ(screen.upload_status()->text(), "All exam data uploaded successfully.");
  save_screenshot(screen, "26_result_uploaded");

  // An exam without supervision has nothing to upload.
  screen.show_report(r);
  screen.set_no_upload();
  // With no upload to wait for, the whole panel goes and the student can leave at once.
  EXPECT_FALSE(screen.upload_panel()->isVisible());
  EXPECT_TRUE(screen.done_button()->isEnabled());
  EXPECT_EQ(screen.done_button()->text(), "Back to exams");
}

TEST(ConsentPage, InstructionsAndTheTick) {
  proctoring::copy::apply(Json::object());
  // An empty value, the text of a badly converted object and an import note are not instructions.
  // The result is then empty, so the caller can fall back to the built-in page.
  EXPECT_FALSE(normalize_exam_instructions(Json()).has_value());
  EXPECT_FALSE(normalize_exam_instructions(Json("[object Object]")).has_value());
  EXPECT_FALSE(normalize_exam_instructions(Json("Imported from paper API v2")).has_value());
  const QString hindi = QString(30, QChar(0x0915));
  // The languages are told apart by the text and not by the key: the Hindi text is filed under
  // "English" here, and the English one under "hi" has to be chosen.
  EXPECT_EQ(normalize_exam_instructions(
                Json{{"English", hindi.toStdString()}, {"hi", "Read everything carefully"}}),
            QString("Read everything carefully"));
  // Hindi text alone gives no result, rather than a page in the wrong language.
  EXPECT_FALSE(normalize_exam_instructions(Json(hindi.toStdString())).has_value());

  ConsentScreen page;
  page.resize(SHOT_WIDTH, SHOT_HEIGHT);
  QSignalSpy accepted(&page, &ConsentScreen::accepted);
  page.apply_exam(false, QString("<ul><li>Five short questions</li></ul>"));
  EXPECT_TRUE(page.document()->toPlainText().contains("Five short questions"));
  EXPECT_FALSE(page.continue_button()->isEnabled()) << "Continue starts disabled";
  page.check->setChecked(true);
  EXPECT_TRUE(page.continue_button()->isEnabled());
  page.check->setChecked(false);
  EXPECT_FALSE(page.continue_button()->isEnabled()) << "unticking disables it again";
  // Should the button be enabled without the tick after all, a click is
  // still refused with the warning.
  page.continue_button()->setEnabled(true);
  // click() does nothing on a disabled button, so without enabling it by force the refusal in the
  // page itself would never be reached.
  page.continue_button()->click();
  EXPECT_EQ(accepted.count(), 0);
  EXPECT_TRUE(page.warn->isVisibleTo(&page));
  page.check->setChecked(true);
  EXPECT_FALSE(page.warn->isVisibleTo(&page)) << "ticking hides the warning";
  page.continue_button()->click();
  EXPECT_EQ(accepted.count(), 1);
  // The page is reused from one exam to the next, so the tick from the last exam must not count as
  // consent to this one.
  page.apply_exam(true, std::nullopt);
  EXPECT_FALSE(page.check->isChecked());
  EXPECT_FALSE(page.continue_button()->isEnabled()) << "a new exam needs a new tick";
  save_screenshot(page, "22_consent");
}

TEST(ConsentPage, BrandSubtitleAndThePaletteLegendInInstructions) {
  proctoring::copy::apply(Json::object());
  ConsentScreen page;
  page.resize(SHOT_WIDTH, SHOT_HEIGHT);
  // The page has to be shown, because a hidden widget gets its resize event only when it is shown,
  // and the subtitle depends on the height.
  page.show();
  const QString picture = "<img src=\"" + png_uri(40, 20) + "\" alt=\"palette\">";
  // In each row either the legend takes the picture's place or the picture stays, never both. The
  // words are found despite capitals, extra spaces or a line break, but only near the picture.
  struct Case {
    QString html;
    bool legend;   // the picture became the legend
    bool picture;  // a picture is left in the page
  } cases[] = {
      {"<p>The Question   Palette on the right:</p><p>" + picture + "</p><p>Good luck</p>", true,
       false},
      {"<p>the question\npalette shows</p>" + picture, true, false},
      // Too far from the words: the picture is not the palette.
      {"<p>Question palette</p><p>" + QString(620, QLatin1Char('x')) + "</p>" + picture, false,
       true},
      {"<p>No palette words here.</p>" + picture, false, true},
  };
  for (const auto& c : cases) {
    const QString html = instructions_html(c.html);
    EXPECT_EQ(html.contains("Answered &amp; marked"), c.legend) << c.html.left(60).toStdString();
    // The placeholder is for internal use and must not reach the page, whether or not a legend was
    // put in.
    EXPECT_FALSE(html.contains(PALETTE_TOKEN));
    EXPECT_EQ(html.contains("<img"), c.picture) << c.html.left(60).toStdString();
  }
  const QString legend = palette_legend_html();
  for (const char* text : {"Answered", "Not answered", "Marked", "Not visited"}) {
    // The match covers the end of the cell, since "Answered" alone would also be found in
    // "Answered & marked".
    EXPECT_TRUE(legend.contains(QString(">") + text + "</td>")) << text;
  }
  page.apply_exam(false, cases[0].html, true);
  EXPECT_TRUE(page.document()->toPlainText().contains("Not visited"));
  EXPECT_TRUE(page.zephyrion_logo()->isVisibleTo(&page));
  EXPECT_TRUE(page.subtitle()->isVisibleTo(&page));
  save_screenshot(page, "22a_consent_branded_legend");
  page.apply_exam(false, std::nullopt, false);
  EXPECT_FALSE(page.zephyrion_logo()->isVisibleTo(&page));
  page.resize(SHOT_WIDTH, 699);
  QApplication::processEvents();
  // The limit is exactly 700 px: at 699 the subtitle goes, and at 700 below it must come back.
  EXPECT_FALSE(page.subtitle()->isVisibleTo(&page)) << "a short window drops the subtitle";
  page.resize(SHOT_WIDTH, 700);
  QApplication::processEvents();
  EXPECT_TRUE(page.subtitle()->isVisibleTo(&page));
}

TEST(ConsentPage, PlainBlocksKeepWrappedLinesTogether) {
  // A block of plain text and the pieces of markup it must or must not turn into. The pieces
  // include some style, because a heading and a paragraph with the same words differ only there.
  struct Case {
    const char* block;
    std::vector<const char*> present;  // in this order
    std::vector<const char*> absent;
  } cases[] = {
      // An indented line continues the bullet above it.
      {"Your place\n• Keep water on the desk before you begin\n  so you do not leave the frame",
       {">Your place</p>", "<li", "before you begin so you do not leave the frame</li>"},
       {"<p style=\"margin-top:4px;margin-bottom:4px;font-size:15px;line-height:150%;"
        "color:#243b53;\">so you do not"}},
      // Lines wrapped by hand are one paragraph.
      {"Only number keys may be used. Other keys are\nblocked. A letter gives a warning.",
       {"Other keys are blocked. A letter gives a warning.</p>"},
       {}},
      // A short line over a list is its subheading; 61 characters is a paragraph.
      {"System\n\n• One display only", {"font-weight:700;color:#102a43;\">System</p>", "<li"}, {}},
      {"This line has sixty-one characters in it, counted with care!!\n• item",
       {"line-height:150%;color:#243b53;\">This line has"},
       {"font-weight:700;color:#102a43;\">This line"}},
      // A rule-framed line is a section band.
      {"══════════\n DO\n══════════\n• Stay in frame",
       {"letter-spacing:0.6px;\">DO</td>", "<li"},
       {}},
  };
  for (const auto& c : cases) {
    const QString html = plain_block_html(QString::fromUtf8(c.block));
    qsizetype from = 0;
    for (const char* part : c.present) {
      const qsizetype at = html.indexOf(QString::fromUtf8(part), from);
      EXPECT_GE(at, 0) << c.block << " lacks " << part << "\n" << html.toStdString();
      // The next search starts where this piece was found, which enforces the order. After a
      // missing piece the position stays, so the remaining ones are still checked and reported.
      if (at >= 0) from = at;
    }
    for (const char* part : c.absent) {
      EXPECT_FALSE(html.contains(QString::fromUtf8(part))) << c.block << " has " << part;
    }
  }

  // The built-in page: the wrapped tail stays in its bullet, and the phone
  // line sits right under the laptop camera line when a phone is required.
  proctoring::copy::apply(Json::object());
  // Going through a document gives the text as the student reads it, so tags between two words
  // cannot break the searches below.
  QTextDocument doc;
  doc.setHtml(consent_html(true, std::nullopt));
  const QString text = doc.toPlainText();
  EXPECT_TRUE(text.contains("before you begin so you do not leave the camera frame"));
  const auto laptop = text.indexOf("Your laptop camera (primary)");
  const auto phone = text.indexOf("A mobile phone camera on the local");
  const auto mic = text.indexOf("Microphone sound level");
  // indexOf() gives -1 for a missing line. With the laptop line known to exist, the two
  // comparisons after this also fail if the phone or the microphone line is missing.
  ASSERT_GE(laptop, 0);
  EXPECT_GT(phone, laptop);
  EXPECT_LT(phone, mic);
  doc.setHtml(consent_html(false, std::nullopt));
  EXPECT_FALSE(doc.toPlainText().contains("A mobile phone camera"));
}

TEST(ExamGatesDefault, OnlyExamsWithoutDevicesPass) {
  // Flags may come as numbers or as true and false. A missing camera flag means the camera is
  // required, while a missing microphone or phone flag does not block the exam.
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
    // Starts as the opposite of the expected result, so the row fails if the callback is never
    // called.
    bool passed = !c.passes;
    QString message;
    // The callback writes to local variables that are read right afterwards, so run() has to
    // answer before it returns.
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
