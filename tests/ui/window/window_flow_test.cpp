// The window against the reference examination server: sign-in, the Terms
// with a drawn signature, the exam list, refresh, released papers, sign-out
// and the forced sign-out when the account signs in elsewhere.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <fstream>
#include <set>

#include "app/api/api_client.h"
#include "app/database/local_store.h"
#include "app/exam/runtime/runtime_session.h"
#include "app/proctoring/copy_pack.h"
#include "app/ui/main_window.h"
#include "app/ui/screens/camera_setup_screen.h"
#include "app/ui/screens/consent_screen.h"
#include "app/ui/screens/exam_details_screen.h"
#include "app/ui/screens/exam_list_screen.h"
#include "app/ui/screens/exam_screen.h"
#include "app/ui/screens/login_screen.h"
#include "app/ui/screens/result_screen.h"
#include "app/ui/screens/terms_screen.h"
#include "app/ui/widgets/exam_widgets.h"
#include "app/ui/widgets/overlays.h"
#include "ui/window/test_helpers.h"
#include "ui/window/window_fixture.h"

namespace ovira::ui::testing {
namespace {

using Page = MainWindow::Page;

// Base of the tests that drive a whole MainWindow against the server. SetUp leaves the window
// visible on its first page with no work running. The helpers act through the widgets a student
// would use and wait on busy() or on the page, because replies arrive through the event loop.
class WindowFlow : public ExamServerFixture {
 protected:
  void SetUp() override {
    ExamServerFixture::SetUp();
    // The text overrides live outside the window, so they are cleared before it is built;
    // otherwise the texts of an earlier test could show up in this one.
    proctoring::copy::apply(Json::object());
    window_ = std::make_unique<MainWindow>();
    // Takes the place of the system's document viewer: the path is noted and success reported, so
    // no other program starts during a test.
    window_->set_document_opener([this](const QString& path) {
      opened_.push_back(path.toStdString());
      return true;
    });
    window_->set_terms_retry_waits(0.05, 0.05);
    window_->resize(SHOT_WIDTH, SHOT_HEIGHT);
    window_->show();
    ASSERT_TRUE(wait_for([&] { return !window_->busy(); }));
  }
  // The window goes before the server. Waiting for busy() lets requests in flight finish while
  // there is still something to answer them, and the base class then stops the server. The window
  // is tested for null because SetUp may have ended before making it.
  void TearDown() override {
    if (window_) {
      EXPECT_TRUE(wait_for([&] { return !window_->busy(); }, 60));
    }
    window_.reset();
    ExamServerFixture::TearDown();
  }

  // Waits for the request to end and for the overlay to go, but does not judge the outcome, so the
  // tests of failed sign-ins can use it as well. Callers check the page themselves.
  void type_and_sign_in(const QString& user, const QString& password) {
    auto* login = window_->login_screen();
    login->username_field()->setText(user);
    login->password_field()->setText(password);
    login->submit_button()->click();
    ASSERT_TRUE(
        wait_for([&] { return !window_->busy() && !window_->loading_overlay()->isVisible(); }));
  }

  // Signs the demo student in and accepts the Terms.
  void sign_in_past_terms() {
    type_and_sign_in(DEMO_USER, DEMO_PASSWORD);
    ASSERT_EQ(window_->current_page(), Page::TERMS);
    sign_terms();
    ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::EXAM_LIST; }));
  }

  // Reads the Terms to the end as a student scrolls.
  static void scroll_to_end(screens::TermsScreen* terms) {
    QScrollBar* bar = terms->text_view()->verticalScrollBar();
    bar->setValue(bar->maximum());
  }

  // The steps must keep this order: the agree box is disabled until the text was read to its end,
  // and Accept needs both the tick and a signature. The helper returns when the request is over
  // without checking the page, since a refused acceptance stays on the Terms.
  void sign_terms() {
    auto* terms = window_->terms_screen();
    // Lets pending layout events run first. Before the text is laid out the scroll bar may have no
    // range, and its maximum would not be the end of the text.
    QCoreApplication::processEvents();
    scroll_to_end(terms);
    ASSERT_TRUE(wait_for([&] { return terms->read_to_end(); }, 5));
    terms->agree_box()->setChecked(true);
    // A stroke of 140 px in steps of one, which sends 141 points through the pad's real mouse
    // handling.
    draw_line(terms->pad(), 60, 40, 140);
    ASSERT_TRUE(terms->accept_button()->isEnabled());
    terms->accept_button()->click();
    ASSERT_TRUE(wait_for([&] { return !window_->busy(); }));
  }

  std::unique_ptr<MainWindow> window_;
  std::vector<std::string> opened_;
};

TEST_F(WindowFlow, SignInTermsWithSignatureAndTheExamList) {
  EXPECT_EQ(window_->current_page(), Page::SIGN_IN);
  window_->login_screen()->username_field()->setText(DEMO_USER);
  save_screenshot(*window_, "01_sign_in");

  // The blanks around the name are on purpose: sign-in must still find the account "demo".
  type_and_sign_in(QStringLiteral("  demo  "), DEMO_PASSWORD);
  ASSERT_EQ(window_->current_page(), Page::TERMS);
  EXPECT_TRUE(window_->signed_in());
  EXPECT_TRUE(window_->login_screen()->password_field()->text().isEmpty());
  auto* terms = window_->terms_screen();
  EXPECT_EQ(terms->title_label()->text(), "Terms & Conditions");
  EXPECT_TRUE(terms->text_view()->toPlainText().contains("Online examination"));
  EXPECT_TRUE(terms->signer_label()->text().startsWith("Signed by Demo Student"))
      << terms->signer_label()->text().toStdString();
  save_screenshot(*window_, "02_terms");

  EXPECT_FALSE(terms->agree_box()->isEnabled()) << "nothing to tick before reading to the end";
  // Each condition is added alone and the button looked at in between: after reading, Accept is
  // still off; after the tick and the stroke it is on.
  scroll_to_end(terms);
  ASSERT_TRUE(wait_for([&] { return terms->read_to_end(); }, 5));
  EXPECT_FALSE(terms->accept_button()->isEnabled());
  terms->agree_box()->setChecked(true);
  draw_stroke(terms->pad(), {{40, 70}, {70, 30}, {100, 80}, {130, 30}, {170, 75}, {220, 50}});
  EXPECT_TRUE(terms->accept_button()->isEnabled());
  save_screenshot(*window_, "03_terms_signed");
  terms->accept_button()->click();
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::EXAM_LIST; }));

  const auto rows = server_rows(
      "SELECT revision_id, signature, os, client_version FROM "
      "terms_acceptances");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["revision_id"], 1);
  EXPECT_EQ(rows[0]["os"], "windows");
  // The column holds base64 text, which is decoded before the file signature is compared. In the
  // literal, the hex escape ends at 89 because P is not a hex digit.
  const QByteArray png =
      QByteArray::fromBase64(QByteArray::fromStdString(rows[0]["signature"].get<std::string>()));
  EXPECT_TRUE(png.startsWith("\x89PNG")) << "the signature is stored as a PNG";

  auto* list = window_->exam_list_screen();
  ASSERT_EQ(list->list()->count(), 2);
  EXPECT_TRUE(list->title_label()->text().startsWith("Hello Demo Student."));
  EXPECT_EQ(list->status_label()->text().toStdString(),
            "2 exam(s) assigned \u00b7 the list updates by itself every 30s");
  EXPECT_TRUE(list->start_button()->isEnabled());
  EXPECT_EQ(list->start_button()->text(), "Start exam");
  EXPECT_TRUE(list->auto_refresh_active());
  save_screenshot(*window_, "04_exam_list");

  // Start fetches the exam's details and shows the consent page; Cancel
  // returns to the list.
  list->list()->setCurrentRow(1);
  // The window asks the server for the details first, so the consent page comes later and has to
  // be waited for. No attempt is begun by this test, as it leaves by Cancel.
  list->start_button()->click();
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::CONSENT; }));
  EXPECT_FALSE(window_->consent_screen()->check->isChecked());
  save_screenshot(*window_, "05_consent");
  // The Cancel button is found by its object name "outline", which is also the kind of name a
  // stylesheet selects by. Renaming it would make findChild return null here.
  window_->consent_screen()->findChild<QPushButton*>("outline")->click();
  EXPECT_EQ(window_->current_page(), Page::EXAM_LIST);
  ASSERT_TRUE(wait_for([&] { return !window_->busy(); }));

  // The next sign-in of the same account skips the accepted Terms.
  list->sign_out_button()->click();
  EXPECT_EQ(window_->current_page(), Page::SIGN_IN);
  EXPECT_FALSE(window_->signed_in());
  // The acceptance recorded above belongs to the account on the server, so the list must come up
  // directly with no Terms page in between.
  type_and_sign_in(DEMO_USER, DEMO_PASSWORD);
  EXPECT_EQ(window_->current_page(), Page::EXAM_LIST);
}

TEST_F(WindowFlow, FailedSignInKeepsTheUserNameAndShowsTheStudentText) {
  type_and_sign_in(QStringLiteral("demo"), QStringLiteral("not-the-password"));
  auto* login = window_->login_screen();
  EXPECT_EQ(window_->current_page(), Page::SIGN_IN);
  EXPECT_FALSE(window_->signed_in());
  EXPECT_EQ(login->username_field()->text(), "demo");
  EXPECT_TRUE(login->error_label()->isVisibleTo(login));
  EXPECT_TRUE(login->error_label()->text().contains("Wrong user name or password."))
      << login->error_label()->text().toStdString();
  save_screenshot(*window_, "06_sign_in_wrong_password");

  // The server goes away: the text says so in student words with its code.
  server_->send_signal(SIGTERM);
  ASSERT_TRUE(server_->wait(20.0).has_value());
  // The server was stopped by hand, so the pointer is cleared; TearDown would otherwise signal the
  // process and wait for it a second time.
  server_.reset();
  login->password_field()->setText("whatever");
  login->submit_button()->click();
  ASSERT_TRUE(
      wait_for([&] { return !window_->busy() && login->error_label()->isVisibleTo(login); }));
  EXPECT_EQ(login->username_field()->text(), "demo");
  // A port on which nothing listens refuses the connection, and this is the code for that case.
  // The user name must survive this failure too.
  EXPECT_TRUE(login->error_label()->text().contains("(NET-REFUSED)"))
      << login->error_label()->text().toStdString();
  save_screenshot(*window_, "07_sign_in_server_down");
}

TEST_F(WindowFlow, SignInElsewhereSignsThisWindowOutOnce) {
  sign_in_past_terms();
  // Kept for the comparison further down: the second sign-in of this window must be given a new
  // token, or the two sessions could not be told apart.
  const std::string first_token = window_->api().token();

  // The same account signs in on another computer.
  api::ApiClient other(url_);
  // Signs in through a client of its own, apart from the window's, so the window learns of it only
  // by asking the server. check_session() does that now instead of leaving the test to wait for a
  // timer.
  other.login(DEMO_USER, DEMO_PASSWORD);
  window_->check_session();
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::SIGN_IN; }));
  auto* login = window_->login_screen();
  EXPECT_FALSE(window_->signed_in());
  EXPECT_EQ(login->notice_label()->objectName(), "LockoutNotice");
  EXPECT_TRUE(login->notice_label()->text().contains("another"))
      << login->notice_label()->text().toStdString();
  EXPECT_TRUE(login->password_field()->text().isEmpty());
  EXPECT_EQ(login->username_field()->text(), DEMO_USER);
  save_screenshot(*window_, "08_sign_in_after_session_taken_over");

  // A late report for the earlier sign-in does not sign out a new one.
  type_and_sign_in(DEMO_USER, DEMO_PASSWORD);
  ASSERT_EQ(window_->current_page(), Page::EXAM_LIST);
  EXPECT_NE(window_->api().token(), first_token);
  // Repeats the check with the new token. The earlier loss of the session must leave nothing
  // behind that signs this one out.
  window_->check_session();
  ASSERT_TRUE(wait_for([&] { return !window_->busy(); }));
  EXPECT_EQ(window_->current_page(), Page::EXAM_LIST);
  EXPECT_TRUE(window_->signed_in());
}

TEST_F(WindowFlow, RefreshFindsAReleasedPaperAndOpensIt) {
  sign_in_past_terms();
  auto* list = window_->exam_list_screen();
  list->list()->setCurrentRow(0);
  EXPECT_EQ(list->paper_button("question_paper")->isVisible(), false);
  // The paper is released after the list was loaded, so the button can appear through the refresh
  // and in no other way. Row 0 is taken to be exam 1, the one released here.
  release_paper(1, "question_paper");
  list->refresh_button()->click();
  ASSERT_TRUE(wait_for([&] { return !window_->busy(); }));
  EXPECT_EQ(list->list()->currentRow(), 0) << "the selection survives a refresh";
  QPushButton* paper = list->paper_button("question_paper");
  ASSERT_TRUE(paper->isVisible());
  EXPECT_FALSE(list->paper_button("answer_key")->isVisible());
  const auto* row = list->selected_row();
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->view->details.contains("Question paper available"));
  paper->click();
  ASSERT_TRUE(wait_for([&] { return !window_->busy(); }));
  ASSERT_EQ(opened_.size(), 1u);
  // The opener received a path, and the file behind it must already be complete: its first five
  // bytes are those that release_paper wrote and the server passed on.
  std::ifstream in(opened_[0], std::ios::binary);
  std::string head(5, '\0');
  in.read(head.data(), 5);
  EXPECT_EQ(head, "%PDF-");
  EXPECT_TRUE(list->status_label()->text().startsWith("Opened "))
      << list->status_label()->text().toStdString();
  EXPECT_TRUE(paper->isEnabled());
  save_screenshot(*window_, "09_exam_list_paper_opened");
}

TEST_F(WindowFlow, TermsChangedWhileOpenAreFetchedAndShownAgain) {
  type_and_sign_in(DEMO_USER, DEMO_PASSWORD);
  ASSERT_EQ(window_->current_page(), Page::TERMS);
  const fs::path html = dir_ / "terms.html";
  ovira::testing::write_text(html, "<p>Revised terms: the second revision.</p>");
  // The window still shows revision 1 while the server moves to revision 2. The acceptance sent
  // next names the old revision, and the server must refuse it.
  admin({"set-terms", "--file", html.string()});

  sign_terms();
  ASSERT_EQ(window_->current_page(), Page::TERMS) << "the old revision is refused";
  auto* terms = window_->terms_screen();
  EXPECT_EQ(terms->revision_id(), 2);
  EXPECT_TRUE(terms->text_view()->toPlainText().contains("second revision"));
  EXPECT_TRUE(terms->error_label()->text().contains("have changed"))
      << terms->error_label()->text().toStdString();
  // A tick given to the old text must not count for the new one, so the page starts over and
  // sign_terms() has to go through all its steps again below.
  EXPECT_FALSE(terms->agree_box()->isChecked());
  EXPECT_EQ(terms->accept_button()->text(), "Accept and continue");
  EXPECT_TRUE(terms->sign_out_button()->isEnabled());
  save_screenshot(*window_, "10_terms_changed");

  sign_terms();
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::EXAM_LIST; }));
  const auto rows = server_rows("SELECT revision_id FROM terms_acceptances");
  // One row with revision 2 shows both halves: the refused acceptance left no record, and the
  // second one was stored.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["revision_id"], 2);
}

TEST_F(WindowFlow, ServerCopyIsShownAsPlainText) {
  const fs::path file = dir_ / "copy.json";
  // Two kinds of difficult text: markup in a title, which must be shown letter by letter, and a
  // template whose last brace is never closed, which cannot be formatted.
  ovira::testing::write_text(
      file, R"({"login": {"title": "<b>Welcome</b> to the mock", "submit_label": "Enter"},
               "exam_list": {"hello_template": "Hi {name}! {oops"}})");
  admin({"set-ui-copy", "--file", file.string()});
  // The copy arrives with the sign-in reply.
  type_and_sign_in(DEMO_USER, DEMO_PASSWORD);
  auto* login = window_->login_screen();
  QLabel* title = login->findChild<QLabel*>("ScreenTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "<b>Welcome</b> to the mock");
  // With the automatic format a QLabel would take the tags for rich text and show a bold word.
  // Plain text has to be set explicitly.
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(login->submit_button()->text(), "Enter");
  // An override that cannot be formatted falls back to the built-in text.
  EXPECT_EQ(window_->exam_list_screen()->title_label()->text(),
            "Hello Demo Student. Choose an assigned exam.");
  window_->show_page(Page::SIGN_IN);
  save_screenshot(*window_, "11_sign_in_server_copy");
  // Takes the overrides away again, as they would outlast this window.
  proctoring::copy::apply(Json::object());
}

TEST_F(WindowFlow, OverlaysCoverTheWindow) {
  window_->loading_overlay()->show_message(QStringLiteral("Signing in"),
                                           QStringLiteral("Checking your account"));
  save_screenshot(*window_, "12_loading_overlay");
  EXPECT_EQ(window_->loading_overlay()->geometry(), window_->rect());
  // The overlay is a child of the window and no layout resizes it for free, so it has to follow
  // each resize. The events are processed before its geometry is compared with the window's.
  window_->resize(1000, 640);
  QCoreApplication::processEvents();
  EXPECT_EQ(window_->loading_overlay()->geometry(), window_->rect());
  window_->loading_overlay()->hide_overlay();
  window_->network_blocker()->show_blocker();
  save_screenshot(*window_, "13_network_blocker");
  EXPECT_EQ(window_->network_blocker()->geometry(), window_->rect());
  window_->network_blocker()->hide_blocker();
  EXPECT_FALSE(window_->network_blocker()->isVisible());
}

// ---- the exam run flow -------------------------------------------------------

class ExamFlow : public WindowFlow {
 protected:
  // Signs in, starts the practice exam and consents; the exam page is shown.
  void start_practice() {
    // The row's data can be had for the selected row only, so the loop selects each row in turn to
    // read its label. It ends with the last row selected, which is why the practice exam has to be
    // selected again afterwards.
    auto* list = window_->exam_list_screen();
    int practice = -1;
    for (int i = 0; i < list->list()->count(); ++i) {
      list->list()->setCurrentRow(i);
      const auto* row = list->selected_row();
      if (row != nullptr && row->label.contains("Practice")) practice = i;
    }
    ASSERT_GE(practice, 0) << "the demo's practice exam is listed";
    list->list()->setCurrentRow(practice);
    list->start_button()->click();
    ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::CONSENT; }));
    auto* consent = window_->consent_screen();
    EXPECT_FALSE(consent->continue_button()->isEnabled()) << "Continue waits for the tick";
    consent->check->setChecked(true);
    consent->continue_button()->click();
    // The camera set-up comes for every exam; the practice exam needs no
    // camera, so Start exam goes on without one.
    ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::CAMERA_SETUP; }));
    window_->camera_setup_screen()->start_button()->click();
    ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::EXAM; }))
        << "the practice exam did not load";
    ASSERT_NE(window_->runtime(), nullptr);
    // Message boxes would block the test, so both are replaced. The question is answered with yes,
    // which lets a submission go through, and notices have their titles collected in boxes_.
    screen()->set_dialogs([](const QString&, const QString&) { return true; },
                          [this](const QString& title, const QString&) { boxes_ << title; });
  }

  screens::ExamScreen* screen() { return window_->exam_screen(); }

  // Answers the current question by its type: the first option, all
  // options of a multiple-correct question, or 42 in the number field.
  void answer_current() {
    // Goes through the same widgets as a student and ends by checking that the answer was saved.
    // It changes the current question only, so moving on is left to the caller.
    auto* s = screen();
    const auto& q = window_->runtime()->engine.current();
    if (q.question_type == "numerical") {
      s->numerical_field()->setText("4");
      // setText() does not emit textEdited, which Qt keeps for typing, so the signal is sent by
      // hand. Two steps, "4" and then "42", act like two key presses, and the later value must
      // win.
      Q_EMIT s->numerical_field()->textEdited("4");
      s->numerical_field()->setText("42");
      Q_EMIT s->numerical_field()->textEdited("42");
    } else if (q.question_type == "multiple_correct") {
      // Each click switches one card, so going over all of them once on an unanswered question
      // selects every option.
      for (auto* card : s->option_cards()) card->activate_from_click();
    } else {
      ASSERT_FALSE(s->option_cards().empty());
      s->option_cards().front()->activate_from_click();
    }
    EXPECT_EQ(s->save_status()->text(), "Saved");
  }

  QStringList boxes_;
};

TEST_F(ExamFlow, TakeSubmitSeeMarksAndRetake) {
  sign_in_past_terms();
  start_practice();
  auto* s = screen();
  auto* rt = window_->runtime();
  // Read once before the run; it fixes the loop length and the later counts. At least three
  // questions are needed for the steps below.
  const std::size_t total = rt->engine.total();
  ASSERT_GE(total, 3u);
  save_screenshot(*window_, "10_exam_first_question");
  EXPECT_TRUE(s->question_line_label()->text().startsWith("Q. 1  ·  "));
  EXPECT_EQ(s->navigator()->buttons().size(), total);
  EXPECT_TRUE(s->keyboard_grabbed() || rt->engine.current().question_type == "numerical");
  EXPECT_FALSE(s->primary_preview->isVisible()) << "the practice exam uses no camera";
  ASSERT_TRUE(rt->exam.fullscreen_required) << "the practice exam asks for full screen";
  // The window system may take a moment to grant full screen, so the state is polled and not read
  // at once.
  EXPECT_TRUE(wait_for([&] { return window_->isFullScreen(); }, 5)) << "full screen on load";

  std::set<std::string> types;
  int drawn_formulas = 0;
  for (std::size_t i = 0; i < total; ++i) {
    types.insert(rt->engine.current().question_type);
    // Formulas (in the text or the question's formula field) are drawn, never
    // shown as TeX source.
    const QString stem_text = s->stem()->toPlainText();
    EXPECT_FALSE(stem_text.contains('$') || stem_text.contains('\\'))
        << "question " << i + 1 << " shows TeX source: " << stem_text.toStdString();
    // Drawn formulas are images within the text's HTML. Counting them shows that they were really
    // drawn, since the check above for TeX signs would also pass if a formula were simply left
    // out.
    drawn_formulas += s->stem()->toHtml().count(QStringLiteral("<img"));
    answer_current();
    // The second question, index 1, is the one marked. The header's "Marked: 1" and the palette
    // button at index 1 are checked against this further down.
    if (i == 1) {
      s->toggle_mark();
      EXPECT_TRUE(rt->engine.current_answer().marked);
      save_screenshot(*window_, "11_exam_marked");
    }
    EXPECT_EQ(s->keyboard_chip()->isVisible(), rt->engine.current().question_type == "numerical")
        << "the number-keys banner belongs to numerical questions";
    if (rt->engine.current().question_type == "numerical")
      save_screenshot(*window_, "12_exam_numerical");
    // After the last question there is nothing to move to, so the loop stays there and the test
    // leaves it through the palette.
    if (i + 1 < total) s->save_and_next();
  }
  EXPECT_TRUE(types.count("single_correct")) << "the practice paper has a single-correct question";
  EXPECT_TRUE(types.count("numerical"));
  EXPECT_GT(drawn_formulas, 0) << "the practice paper's formulas are drawn as pictures";
  EXPECT_TRUE(window_->isFullScreen()) << "full screen holds while the exam runs";
  // Change the first answer: back through the palette.
  s->jump_to(0);
  EXPECT_EQ(rt->engine.current_index, 0u);
  // The option at index 1 replaces the one chosen first, so a single label must remain. After that
  // the answer is cleared, left and revisited, because the cards are kept between visits and could
  // still show the old tick. Choosing again at the end makes the question count as answered.
  if (rt->engine.current().question_type == "single_correct" && s->option_cards().size() > 1) {
    s->option_cards()[1]->activate_from_click();
    EXPECT_EQ(rt->engine.current_answer().selected_labels.size(), 1u);
    // Clear on a question shown before: its kept cards follow the answer.
    s->clear_answer();
    for (auto* card : s->option_cards()) EXPECT_FALSE(card->isChecked());
    s->save_and_next();
    s->jump_to(0);
    for (auto* card : s->option_cards()) EXPECT_FALSE(card->isChecked());
    s->option_cards()[1]->activate_from_click();
    EXPECT_TRUE(s->option_cards()[1]->isChecked());
    EXPECT_EQ(rt->engine.current_answer().selected_labels.size(), 1u);
  }
  const auto counts = rt->engine.summary();
  // Changing an answer must not count twice: the first question was answered, cleared and answered
  // again, and the sum is still the number of questions.
  EXPECT_EQ(counts.answered, static_cast<int>(total));
  EXPECT_TRUE(s->header_stats()->text().contains("Marked: 1"));
  EXPECT_TRUE(s->navigator()->buttons()[1]->accessibleName().startsWith(
      "Question 2, answered and marked for review"));
  save_screenshot(*window_, "13_exam_all_answered");

  // Copied as a string before submitting, since the runtime belongs to the running exam and the id
  // is needed afterwards for the result page and the database.
  const std::string attempt = rt->attempt_uuid;
  s->submit_button()->click();
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::RESULT; }));
  ASSERT_TRUE(wait_for([&] { return !window_->busy(); }));
  EXPECT_FALSE(window_->exam_locked());
  EXPECT_FALSE(window_->isFullScreen()) << "back to a window after the exam";
  auto* result = window_->result_screen();
  EXPECT_EQ(result->title()->text(), "Your examination has been successfully submitted.");
  EXPECT_TRUE(result->score()->isVisible()) << "the practice exam shows its marks";
  EXPECT_TRUE(result->details()->text().contains(QString::fromStdString(attempt)));
  save_screenshot(*window_, "14_result");

  auto rows = server_rows("SELECT status FROM exam_attempts WHERE uuid = '" + attempt + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0]["status"], "in_progress");
  // Choice answers are stored as labels and numerical ones as a value, so a row counts when either
  // column is filled. A row that was saved empty is left out, which makes the count comparable
  // with the number of questions.
  rows = server_rows(
      "SELECT COUNT(*) AS n FROM attempt_answers a JOIN exam_attempts t ON t.id = a.attempt_id "
      "WHERE t.uuid = '" +
      attempt +
      "' AND (a.selected_labels IS NOT NULL OR a.numerical_value "
      "IS NOT NULL)");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["n"], static_cast<int>(total)) << "every answer reached the server";

  // Retake: a new attempt with no answers.
  result->done_button()->click();
  ASSERT_TRUE(
      wait_for([&] { return window_->current_page() == Page::EXAM_LIST && !window_->busy(); }));
  start_practice();
  // Starting again after a submission must open a new attempt; with the old id the earlier answers
  // would come back.
  EXPECT_NE(window_->runtime()->attempt_uuid, attempt);
  EXPECT_EQ(window_->runtime()->engine.summary().answered, 0);
}

TEST_F(ExamFlow, TimeOutWhileTheSubmitQuestionIsOpenSubmitsOnce) {
  sign_in_past_terms();
  start_practice();
  auto* s = screen();
  int submitted = 0;
  QObject::connect(s, &screens::ExamScreen::submitted, [&] { ++submitted; });
  // The time runs out while the student is being asked.
  s->set_dialogs(
      [&](const QString&, const QString&) {
        // Runs while request_submit() is still waiting for its reply: the clock is cut to zero and
        // tick() submits the exam. The handler then says yes, and that late reply must not submit
        // it a second time.
        window_->runtime()->timer.cap_remaining(0);
        s->tick();
        return true;
      },
      {});
  s->request_submit();
  EXPECT_EQ(submitted, 1);
  // Further requests and ticks after the submission must change nothing, so the counter stays at
  // 1.
  s->request_submit();
  s->tick();
  EXPECT_EQ(submitted, 1);
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::RESULT; }));
  // The time running out came first, so the note names it as the reason although the student
  // agreed to submit as well.
  EXPECT_TRUE(window_->result_screen()->note()->text().startsWith("Submitted automatically"));
}

TEST_F(ExamFlow, ServerDownAtSubmitKeepsTheAnswersForDelivery) {
  sign_in_past_terms();
  start_practice();
  answer_current();
  const std::string attempt = window_->runtime()->attempt_uuid;
  server_->send_signal(SIGTERM);
  ASSERT_TRUE(server_->wait(20.0).has_value());
  server_.reset();
  screen()->submit_button()->click();
  // The limit is 90 seconds in place of the usual 30, because the window has to give up on a
  // server that is gone before it can show the page.
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::RESULT; }, 90));
  auto* result = window_->result_screen();
  EXPECT_EQ(result->title()->text(), "Submission is still pending.");
  EXPECT_TRUE(result->findChildren<QLabel*>().size() > 0);
  bool told = false;
  for (auto* l : result->findChildren<QLabel*>()) {
    // The sentence is looked for in every label of the page, so the test does not depend on which
    // of them carries it.
    told = told || l->text().contains("will be delivered");
  }
  EXPECT_TRUE(told) << "the student is told the answers will be delivered";
  // The promise on the page rests on this: the submission must lie in the local store, where it
  // can be sent later.
  const auto pending = window_->store()->pending_outbox(100);
  EXPECT_FALSE(pending.empty()) << "the submission waits in the outbox";
  save_screenshot(*window_, "15_result_pending");
}

TEST_F(ExamFlow, ConnectivityChipFollowsTheServerDownAndBack) {
  sign_in_past_terms();
  start_practice();
  auto* chip = screen()->connectivity;
  ASSERT_NE(chip, nullptr);
  ASSERT_TRUE(wait_for([&] { return chip->state() == "online"; }, 20))
      << chip->text().toStdString();
  EXPECT_EQ(chip->text(), "● Internet OK");
  save_screenshot(*window_, "18_exam_online");
  // The helper waits for the process to end, so from here on the port refuses connections and the
  // chip has a real outage to notice.
  stop_server();
  ASSERT_TRUE(wait_for([&] { return chip->state() == "offline"; }, 20));
  EXPECT_EQ(chip->text(), "● No Internet");
  save_screenshot(*window_, "19_exam_offline");
  // Comes back on the same port with the same database. The window keeps its address and session,
  // and the chip must recover without any action by the student.
  restart_server();
  ASSERT_TRUE(wait_for([&] { return chip->state() == "online"; }, 20))
      << "the chip shows the recovery";
  EXPECT_FALSE(window_->network_blocker()->isVisible());
  // The answers still go through after the outage.
  answer_current();
}

TEST_F(ExamFlow, PausedTimerPersistsNothingAndKeyGuardReleasesForDialogs) {
  sign_in_past_terms();
  start_practice();
  auto* s = screen();
  auto* rt = window_->runtime();
  // One tick with the clock running first, so that what is due to be stored has been stored before
  // the count is taken.
  s->tick();
  const int before = s->persist_count();
  rt->pause_timer("policy");
  // Storing depends on the remaining time and not on the number of ticks. With the clock paused
  // the time stays the same, so fifty ticks must add nothing.
  for (int i = 0; i < 50; ++i) s->tick();
  EXPECT_EQ(s->persist_count(), before) << "a paused clock stays in its five-second bucket";
  rt->resume_timer("policy");

  // Go to a choice question: the screen holds the keyboard, except while
  // our own box is open.
  for (std::size_t i = 0; i < rt->engine.total(); ++i) {
    if (rt->engine.current().question_type != "numerical") break;
    s->save_and_next();
  }
  ASSERT_TRUE(s->keyboard_grabbed());
  // Starts as true, the opposite of what is expected, so the check also fails if the question is
  // never asked.
  bool grabbed_in_dialog = true;
  s->set_dialogs(
      [&](const QString&, const QString&) {
        grabbed_in_dialog = s->keyboard_grabbed();
        // The student says no: the exam must go on, unsubmitted, with the keyboard taken back.
        return false;
      },
      {});
  s->request_submit();
  EXPECT_FALSE(grabbed_in_dialog);
  EXPECT_TRUE(s->keyboard_grabbed()) << "taken again after the box";
  EXPECT_FALSE(s->submitted_flag());

  // A letter earns one strike however long it is held; a digit none.
  int strikes = 0;
  QObject::connect(s, &screens::ExamScreen::disallowed_key, [&] { ++strikes; });
  QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
  // The last argument marks the event as an automatic repeat, which is what a held key produces.
  // The three events add up to one strike: one for the letter, none for its repeat and none for
  // the digit.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a", true);
  QKeyEvent digit(QEvent::KeyPress, Qt::Key_5, Qt::NoModifier, "5");
  QApplication::sendEvent(s, &letter);
  QApplication::sendEvent(s, &repeat);
  QApplication::sendEvent(s, &digit);
  EXPECT_EQ(strikes, 1);
}

TEST_F(ExamFlow, ServerGrantsTimeThenClosesTheAttempt) {
  sign_in_past_terms();
  start_practice();
  auto* rt = window_->runtime();
  const std::string uuid = rt->attempt_uuid;
  const std::int64_t before = rt->timer.remaining_ms();
  window_->on_time_grants(
      Json::array({Json{{"attempt_uuid", uuid}, {"applied_extra_ms", 90000}},
                   Json{{"attempt_uuid", "another"}, {"applied_extra_ms", 50000}}}));
  // The clock runs on during the call, hence the margin of one second either way. With the other
  // attempt's 50000 ms added as well, the upper bound would be missed by far.
  EXPECT_GE(rt->timer.remaining_ms(), before + 90000 - 1000);
  EXPECT_LT(rt->timer.remaining_ms(), before + 90000 + 1000)
      << "the other attempt's grant is ignored";
  // 90000 ms are a minute and a half, and the message speaks in whole minutes: it says 2.
  EXPECT_EQ(screen()->save_status()->text(), "+2 min added by invigilator");

  // A closed entry without a reason ends the exam as time up.
  window_->on_server_timer(Json::array({Json{{"attempt_uuid", uuid}, {"closed", true}}}));
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::RESULT; }));
  EXPECT_TRUE(window_->result_screen()->note()->text().startsWith("Submitted automatically"));
}

// The invigilator's commands on the reference server reach the running exam
// through the sync reply, as they would during a real sitting.
TEST_F(ExamFlow, InvigilatorGrantsClosesReopensAndResets) {
  sign_in_past_terms();
  start_practice();
  answer_current();
  auto* rt = window_->runtime();
  const std::string uuid = rt->attempt_uuid;
  // Looks for a visible dialog on every call and keeps no pointer, since a dialog that was
  // accepted may still exist as a hidden child of the window or may be deleted by then.
  auto closed_dialog = [&]() -> QDialog* {
    for (auto* d : window_->findChildren<QDialog*>("ExamClosedDialog")) {
      if (d->isVisible()) return d;
    }
    return nullptr;
  };

  // grant-time: the minutes are added and said so.
  const std::int64_t before = rt->timer.remaining_ms();
  admin({"grant-time", "--attempt", uuid, "--seconds", "120"});
  // Asks for a sync now, so the test need not wait until the window does so by itself. The command
  // has already changed the database, and the reply brings the grant.
  window_->sync();
  ASSERT_TRUE(
      wait_for([&] { return screen()->save_status()->text() == "+2 min added by invigilator"; }));
  // Ten seconds are allowed here, more than for a direct call, as the exam clock runs while the
  // command's process starts and the reply travels.
  EXPECT_GE(rt->timer.remaining_ms(), before + 120000 - 10000);

  // A fixed-end correction lowers the clock and pops up its notice; a
  // server clock with more time left than ours changes nothing.
  const std::int64_t left = rt->timer.remaining_ms();
  // The entry has two effects: remaining_ms lowers the clock by two minutes, and corrected_ms of
  // 120000 becomes the "2 min" in the notice.
  window_->on_server_timer(Json::array({Json{{"attempt_uuid", uuid},
                                             {"corrected_ms", 120000},
                                             {"remaining_ms", left - 120000},
                                             {"fixed_end", true}}}));
  EXPECT_LE(rt->timer.remaining_ms(), left - 120000 + 1000);
  EXPECT_TRUE(screen()->policy_popup()->isVisible());
  EXPECT_EQ(screen()->policy_popup()->text(),
            "This exam ends at the same time for everyone. The 2 min lost while the exam was "
            "interrupted are not added back.");
  const std::int64_t lowered = rt->timer.remaining_ms();
  // Now the server claims ten minutes more than the window has. A correction may shorten the time
  // but not lengthen it, so the clock must stay where it was; added time comes through grants.
  window_->on_server_timer(Json::array({Json{{"attempt_uuid", uuid},
                                             {"corrected_ms", 120000},
                                             {"remaining_ms", lowered + 600000},
                                             {"fixed_end", true}}}));
  EXPECT_LE(rt->timer.remaining_ms(), lowered + 1000);

  // close --reason time_up: submitted, the result page and the dialog.
  admin({"close", "--attempt", uuid, "--reason", "time_up"});
  window_->sync();
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::RESULT; }));
  EXPECT_EQ(window_->result_screen()->note()->text(),
            "Submitted automatically when the time was over.");
  ASSERT_TRUE(wait_for([&] { return closed_dialog() != nullptr; }));
  EXPECT_EQ(closed_dialog()->findChild<QLabel*>("ExamClosedHeading")->text(),
            "Your exam time is over.");
  save_screenshot(*window_, "18_result_time_up");
  save_screenshot(*closed_dialog(), "18_time_up_dialog", false);
  // Closed so that the reset dialog at the end is not mistaken for this one: both carry the same
  // object name, and closed_dialog() goes by visibility.
  closed_dialog()->accept();
  ASSERT_TRUE(wait_for([&] { return !window_->busy(); }));
  auto rows = server_rows("SELECT status FROM exam_attempts WHERE uuid = '" + uuid + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0]["status"], "in_progress");

  // reopen: the same attempt continues with its answer.
  admin({"reopen", "--attempt", uuid, "--seconds", "600"});
  window_->result_screen()->done_button()->click();
  ASSERT_TRUE(
      wait_for([&] { return window_->current_page() == Page::EXAM_LIST && !window_->busy(); }));
  start_practice();
  ASSERT_NE(window_->runtime(), nullptr);
  EXPECT_EQ(window_->runtime()->attempt_uuid, uuid) << "the reopened attempt continues";
  EXPECT_GE(window_->runtime()->engine.summary().answered, 1);
  EXPECT_FALSE(window_->runtime()->timer.expired()) << "the reopened attempt has its 10 minutes";
  // Of the 600000 ms granted more than 500000 must be left, which allows for the time taken to go
  // through the list, the consent and the camera page again.
  EXPECT_GT(window_->runtime()->timer.remaining_ms(), 500000);
  // An expired clock would submit on this tick, so the page is checked right after it.
  screen()->tick();
  EXPECT_EQ(window_->current_page(), Page::EXAM) << "not submitted again at once";

  // reset: back to the exam list with the reset dialog; no result page.
  admin({"reset", "--attempt", uuid});
  window_->sync();
  // A reset discards the attempt, so the window leaves the exam without submitting. The runtime
  // must be gone as well, or answers of the old attempt could still be changed.
  ASSERT_TRUE(wait_for([&] { return closed_dialog() != nullptr && !window_->busy(); }));
  EXPECT_EQ(window_->current_page(), Page::EXAM_LIST);
  EXPECT_EQ(window_->runtime(), nullptr);
  EXPECT_EQ(closed_dialog()->findChild<QLabel*>("ExamClosedHeading")->text(),
            "Your exam has been reset.");
  save_screenshot(*closed_dialog(), "19_exam_reset_dialog", false);
  closed_dialog()->accept();
}

}  // namespace
}  // namespace ovira::ui::testing
