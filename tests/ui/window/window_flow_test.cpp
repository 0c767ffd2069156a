// The window against the reference examination server: sign-in, the Terms
// with a drawn signature, the exam list, refresh, released papers, sign-out
// and the forced sign-out when the account signs in elsewhere.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <fstream>

#include "app/api/api_client.h"
#include "app/proctoring/copy_pack.h"
#include "app/ui/main_window.h"
#include "app/ui/screens/exam_details_screen.h"
#include "app/ui/screens/exam_list_screen.h"
#include "app/ui/screens/login_screen.h"
#include "app/ui/screens/terms_screen.h"
#include "app/ui/widgets/overlays.h"
#include "ui/window/test_helpers.h"
#include "ui/window/window_fixture.h"

namespace ovira::ui::testing {
namespace {

using Page = MainWindow::Page;

class WindowFlow : public ExamServerFixture {
 protected:
  void SetUp() override {
    ExamServerFixture::SetUp();
    proctoring::copy::apply(Json::object());
    window_ = std::make_unique<MainWindow>();
    window_->set_document_opener([this](const QString& path) {
      opened_.push_back(path.toStdString());
      return true;
    });
    window_->set_terms_retry_waits(0.05, 0.05);
    window_->resize(SHOT_WIDTH, SHOT_HEIGHT);
    window_->show();
    ASSERT_TRUE(wait_for([&] { return !window_->busy(); }));
  }
  void TearDown() override {
    if (window_) {
      EXPECT_TRUE(wait_for([&] { return !window_->busy(); }, 60));
    }
    window_.reset();
    ExamServerFixture::TearDown();
  }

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

  void sign_terms() {
    auto* terms = window_->terms_screen();
    QCoreApplication::processEvents();
    scroll_to_end(terms);
    ASSERT_TRUE(wait_for([&] { return terms->read_to_end(); }, 5));
    terms->agree_box()->setChecked(true);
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

  // Start leads to the exam details step; back returns to the list.
  list->list()->setCurrentRow(1);
  list->start_button()->click();
  ASSERT_EQ(window_->current_page(), Page::EXAM_DETAILS);
  EXPECT_FALSE(window_->exam_details_screen()->title_label()->text().isEmpty());
  save_screenshot(*window_, "05_exam_details");
  window_->exam_details_screen()->back_button()->click();
  EXPECT_EQ(window_->current_page(), Page::EXAM_LIST);
  ASSERT_TRUE(wait_for([&] { return !window_->busy(); }));

  // The next sign-in of the same account skips the accepted Terms.
  list->sign_out_button()->click();
  EXPECT_EQ(window_->current_page(), Page::SIGN_IN);
  EXPECT_FALSE(window_->signed_in());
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
  server_.reset();
  login->password_field()->setText("whatever");
  login->submit_button()->click();
  ASSERT_TRUE(
      wait_for([&] { return !window_->busy() && login->error_label()->isVisibleTo(login); }));
  EXPECT_EQ(login->username_field()->text(), "demo");
  EXPECT_TRUE(login->error_label()->text().contains("(NET-REFUSED)"))
      << login->error_label()->text().toStdString();
  save_screenshot(*window_, "07_sign_in_server_down");
}

TEST_F(WindowFlow, SignInElsewhereSignsThisWindowOutOnce) {
  sign_in_past_terms();
  const std::string first_token = window_->api().token();

  // The same account signs in on another computer.
  api::ApiClient other(url_);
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
  admin({"set-terms", "--file", html.string()});

  sign_terms();
  ASSERT_EQ(window_->current_page(), Page::TERMS) << "the old revision is refused";
  auto* terms = window_->terms_screen();
  EXPECT_EQ(terms->revision_id(), 2);
  EXPECT_TRUE(terms->text_view()->toPlainText().contains("second revision"));
  EXPECT_TRUE(terms->error_label()->text().contains("have changed"))
      << terms->error_label()->text().toStdString();
  EXPECT_FALSE(terms->agree_box()->isChecked());
  EXPECT_EQ(terms->accept_button()->text(), "Accept and continue");
  EXPECT_TRUE(terms->sign_out_button()->isEnabled());
  save_screenshot(*window_, "10_terms_changed");

  sign_terms();
  ASSERT_TRUE(wait_for([&] { return window_->current_page() == Page::EXAM_LIST; }));
  const auto rows = server_rows("SELECT revision_id FROM terms_acceptances");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["revision_id"], 2);
}

TEST_F(WindowFlow, ServerCopyIsShownAsPlainText) {
  const fs::path file = dir_ / "copy.json";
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
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(login->submit_button()->text(), "Enter");
  // An override that cannot be formatted falls back to the built-in text.
  EXPECT_EQ(window_->exam_list_screen()->title_label()->text(),
            "Hello Demo Student. Choose an assigned exam.");
  window_->show_page(Page::SIGN_IN);
  save_screenshot(*window_, "11_sign_in_server_copy");
  proctoring::copy::apply(Json::object());
}

TEST_F(WindowFlow, OverlaysCoverTheWindow) {
  window_->loading_overlay()->show_message(QStringLiteral("Signing in"),
                                           QStringLiteral("Checking your account"));
  save_screenshot(*window_, "12_loading_overlay");
  EXPECT_EQ(window_->loading_overlay()->geometry(), window_->rect());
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

}  // namespace
}  // namespace ovira::ui::testing
