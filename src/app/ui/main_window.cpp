#include "app/ui/main_window.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QUrl>
#include <filesystem>

#include "app/config/constants.h"
#include "app/config/settings.h"
#include "app/core/text.h"
#include "app/database/local_store.h"
#include "app/exam/json_values.h"
#include "app/logging/log.h"
#include "app/platform_support/os_hints.h"
#include "app/proctoring/copy_pack.h"
#include "app/sync/sync_thread.h"
#include "app/ui/qt_text.h"
#include "app/ui/screens/exam_details_screen.h"
#include "app/ui/screens/exam_list_screen.h"
#include "app/ui/screens/login_screen.h"
#include "app/ui/screens/terms_screen.h"
#include "app/ui/style.h"
#include "app/ui/widgets/overlays.h"

namespace ovira::ui {

namespace jv = exam::json_values;

namespace {

std::shared_ptr<logging::Logger> log() {
  return logging::get_logger("ui");
}

std::string trimmed_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      identity_check_(std::make_unique<UnavailableLoginIdentityCheck>()),
      open_document_([](const QString& path) {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
      }) {
  const auto settings = config::get_settings();
  setWindowTitle(qs(settings->app_name));
  resize(DEFAULT_WIDTH, DEFAULT_HEIGHT);
  setMinimumSize(960, 600);
  fit_minimum();
  setStyleSheet(style::app_qss());

  // Opening the store derives its key (PBKDF2), which takes a noticeable
  // moment; it opens beside the window's construction and is waited for
  // where it is first needed, so the sign-in page is not delayed by it.
  store_future_ = std::async(std::launch::async, []() -> std::unique_ptr<database::LocalStore> {
    try {
      return std::make_unique<database::LocalStore>();
    } catch (const std::exception& e) {
      // Without the store nothing can be kept on this computer; signing in
      // and the exam list still work.
      log()->error("Local store could not be opened: {}", e.what());
      return nullptr;
    }
  });
  api_ = api::ApiClient();
  admin_url_ = trimmed_url(api_.base_url());

  stack_ = new QStackedWidget(this);
  setCentralWidget(stack_);
  login_ = new screens::LoginScreen();
  terms_ = new screens::TermsScreen();
  exam_list_ = new screens::ExamListScreen();
  details_ = new screens::ExamDetailsScreen();
  install_page(Page::SIGN_IN, login_);
  install_page(Page::TERMS, terms_);
  install_page(Page::EXAM_LIST, exam_list_);
  install_page(Page::EXAM_DETAILS, details_);
  show_page(Page::SIGN_IN);

  loading_ = new widgets::LoadingOverlay(this);
  blocker_ = new widgets::NetworkBlockerOverlay(this);

  connect(login_, &screens::LoginScreen::logged_in, this, &MainWindow::login);
  connect(terms_, &screens::TermsScreen::accept_requested, this, &MainWindow::accept_terms);
  connect(terms_, &screens::TermsScreen::sign_out, this, &MainWindow::logout);
  connect(exam_list_, &screens::ExamListScreen::start_exam, this, &MainWindow::choose_exam);
  connect(exam_list_, &screens::ExamListScreen::logout, this, &MainWindow::logout);
  connect(exam_list_, &screens::ExamListScreen::open_paper, this, &MainWindow::open_paper);
  connect(exam_list_, &screens::ExamListScreen::refresh_requested, this,
          &MainWindow::refresh_exam_list);
  connect(details_, &screens::ExamDetailsScreen::back, this, &MainWindow::back_to_exams);

  sync_timer_.setInterval(static_cast<int>(settings->sync_interval_seconds * 1000));
  connect(&sync_timer_, &QTimer::timeout, this, &MainWindow::sync);
  sync_timer_.start();
  session_timer_.setInterval(SESSION_CHECK_INTERVAL_MS);
  connect(&session_timer_, &QTimer::timeout, this, &MainWindow::check_session);
  session_timer_.start();

  // The server's wording, fetched before anyone signs in.
  if (ServerCall* call = start_call("ui_copy", api::ApiClient(api_.base_url()), ui_copy_work())) {
    call->setObjectName("UiCopyPrefetchThread");
    connect(call, &ServerCall::succeeded, this, [this](const api::Json& copy) {
      if (copy.is_object()) apply_ui_copy(copy);
    });
  }
}

database::LocalStore* MainWindow::store() {
  if (store_future_.valid()) store_ = store_future_.get();
  return store_.get();
}

MainWindow::~MainWindow() {
  // Every call ends within its request time-out; none may outlive the window.
  for (auto& [kind, call] : calls_) {
    if (call) call->wait();
  }
  for (auto& call : paper_calls_) {
    if (call) call->wait();
  }
  if (sync_thread_) sync_thread_->wait();
  if (store_future_.valid()) store_future_.wait();
}

// ---- pages -------------------------------------------------------------------

void MainWindow::install_page(Page page, QWidget* widget) {
  if (auto it = pages_.find(page); it != pages_.end()) {
    stack_->removeWidget(it->second);
    it->second->deleteLater();
  }
  pages_[page] = widget;
  // Keep the stack in the order of the path.
  int index = 0;
  for (const auto& [p, w] : pages_) {
    if (p == page) break;
    ++index;
  }
  stack_->insertWidget(index, widget);
}

QWidget* MainWindow::page(Page page) const {
  const auto it = pages_.find(page);
  return it == pages_.end() ? nullptr : it->second;
}

std::optional<MainWindow::Page> MainWindow::current_page() const {
  for (const auto& [p, w] : pages_) {
    if (w == stack_->currentWidget()) return p;
  }
  return std::nullopt;
}

void MainWindow::show_page(Page page) {
  if (QWidget* w = this->page(page)) {
    stack_->setCurrentWidget(w);
    // Focus starts at the page's first control in reading order.
    if (QWidget* first = w->nextInFocusChain(); first && w->isAncestorOf(first)) {
      first->setFocus(Qt::TabFocusReason);
    }
  }
}

void MainWindow::set_login_identity_check(std::unique_ptr<LoginIdentityCheck> check) {
  identity_check_ = std::move(check);
}

void MainWindow::set_document_opener(std::function<bool(const QString&)> opener) {
  open_document_ = std::move(opener);
}

void MainWindow::set_terms_retry_waits(double first_s, double second_s) {
  terms_wait_first_s_ = first_s;
  terms_wait_second_s_ = second_s;
}

// ---- sizing ------------------------------------------------------------------

QSize MainWindow::fitted_minimum(const QRect& available) {
  return {std::min(960, available.width()), std::min(600, std::max(480, available.height() - 40))};
}

void MainWindow::fit_minimum() {
  QScreen* screen = this->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  setMinimumSize(fitted_minimum(screen->availableGeometry()));
}

void MainWindow::show_windowed() {
  fit_minimum();
  QScreen* screen = this->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
  if (screen == nullptr || area.width() < 1300 || area.height() < 860) {
    showMaximized();
    return;
  }
  setWindowState(windowState() & ~(Qt::WindowFullScreen | Qt::WindowMaximized));
  resize(DEFAULT_WIDTH, DEFAULT_HEIGHT);
  QRect frame = frameGeometry();
  frame.moveCenter(area.center());
  move(frame.topLeft());
  showNormal();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (loading_ != nullptr) loading_->fit_to_parent();
  if (blocker_ != nullptr && blocker_->isVisible()) blocker_->fit_to_parent();
}

// ---- background calls --------------------------------------------------------

bool MainWindow::running(const QString& kind) const {
  const auto it = calls_.find(kind);
  return it != calls_.end() && it->second && it->second->isRunning();
}

bool MainWindow::busy() const {
  return pending_calls_ > 0 || (sync_thread_ && !sync_thread_->isFinished());
}

ServerCall* MainWindow::start_call(const QString& kind, api::ApiClient client,
                                   ServerCall::Work work, const QString& fallback_text) {
  if (kind != QLatin1String("paper") && calls_.count(kind) && calls_[kind] &&
      !calls_[kind]->isFinished()) {
    return nullptr;
  }
  auto* call = new ServerCall(kind, std::move(client), std::move(work), fallback_text, this);
  ++pending_calls_;
  // Queued behind the call's result signals: once this runs, the result has
  // been handled (and any follow-up call counted).
  connect(
      call, &QThread::finished, this, [this] { --pending_calls_; }, Qt::QueuedConnection);
  connect(call, &QThread::finished, call, &QObject::deleteLater);
  if (kind == QLatin1String("paper")) {
    std::erase_if(paper_calls_, [](const QPointer<ServerCall>& c) { return c.isNull(); });
    paper_calls_.emplace_back(call);
  } else {
    calls_[kind] = call;
  }
  // Started once the caller has connected its handlers.
  QMetaObject::invokeMethod(
      call, [call] { call->start(); }, Qt::QueuedConnection);
  return call;
}

// ---- sign-in -----------------------------------------------------------------

void MainWindow::login(const QString& username, const QString& password) {
  if (running("login")) return;
  login_->clear_messages();
  login_->show_notice(QStringLiteral("Signing in\u2026"));
  loading_->show_message(QStringLiteral("Signing in"),
                         QStringLiteral("Checking your account with the exam server"));
  ServerCall* call = start_call("login", api::ApiClient(api_.base_url()),
                                login_work(to_std(username), to_std(password)));
  call->setObjectName("LoginThread");
  connect(call, &ServerCall::succeeded, this, [this, username](const api::Json& reply) {
    loading_->hide_overlay();
    login_ok(reply, username);
  });
  connect(call, &ServerCall::failed, this, [this](const CallFailure& failure) {
    loading_->hide_overlay();
    log()->warning("Login failed: {}", to_std(failure.text));
    // The typed user name stays; only the message changes.
    login_->show_error(failure.text);
    login_->password_field()->setFocus();
  });
}

void MainWindow::login_ok(const api::Json& reply, const QString& username) {
  const std::string role = jv::read_text(reply, "role");
  if (role == "admin") {
    login_->show_error(QStringLiteral("Administrators use the web console at %1 \u2014 not this "
                                      "exam app.")
                           .arg(qs(admin_url_)));
    return;
  }
  if (role != "student") {
    login_->show_error(QStringLiteral("This app is for students only."));
    return;
  }
  apply_ui_copy(reply.contains("_ui_copy") ? reply["_ui_copy"] : api::Json(nullptr));
  api_.set_token(jv::read_text(reply, "_token"));
  const api::Json* cand = jv::find(reply, "candidate");
  candidate_ = cand != nullptr && cand->is_object() ? *cand : api::Json::object();
  candidate_id_ = jv::read_int(candidate_, "id", 0);
  login_->clear_messages();
  // Nothing on the sign-in page needs the password any more.
  login_->clear_password();
  QString name = qs(jv::read_text(candidate_, "full_name"));
  if (name.isEmpty()) name = username;
  exam_list_->set_candidate_name(name);
  apply_exam_list(reply.contains("_exams") ? reply["_exams"] : api::Json::array());
  log()->info("Student signed in username={} exams={}", to_std(username), exam_payloads_.size());
  continue_after_login();
}

void MainWindow::logout() {
  end_session();
  show_page(Page::SIGN_IN);
}

void MainWindow::end_session() {
  identity_check_->stop();
  exam_locked_ = false;
  candidate_ = nullptr;
  candidate_id_ = 0;
  api_.set_token({});
  exam_payloads_.clear();
  exam_list_->set_pending_upload(false);
  exam_list_->set_exams({});
  loading_->hide_overlay();
  terms_->set_busy(false);
  // A shared computer: the next person must not find the password filled in.
  login_->clear_password();
}

void MainWindow::check_session() {
  if (!signed_in() || session_kick_in_progress_ || running("session")) return;
  ServerCall* call = start_call("session", api_, session_check_work());
  call->setObjectName("SessionCheckThread");
  const std::string token = api_.token();
  connect(call, &ServerCall::failed, this, [this, token](const CallFailure& failure) {
    if (failure.status == 401) {
      on_session_superseded(
          failure.text.trimmed().isEmpty() ? qs(api::SESSION_KICK_MESSAGE) : failure.text, token);
      return;
    }
    log()->debug("Session check skipped: {}", to_std(failure.text));
  });
}

void MainWindow::on_session_superseded(const QString& message, const std::string& token) {
  if (session_kick_in_progress_ || !signed_in()) return;
  if (token != api_.token()) {
    log()->info("Ignoring a session check of the previous sign-in");
    return;
  }
  session_kick_in_progress_ = true;
  log()->warning("Session superseded \u2014 forcing logout");
  QString notice = message.trimmed();
  if (notice.isEmpty()) notice = qs(api::SESSION_KICK_MESSAGE);
  end_session();
  show_windowed();
  show_page(Page::SIGN_IN);
  login_->show_lockout_notice(notice.replace(QStringLiteral("\n\n"), QStringLiteral(" ")));
  session_kick_in_progress_ = false;
}

void MainWindow::sync() {
  if (!signed_in() || store() == nullptr) return;
  if (sync_thread_ && !sync_thread_->isFinished()) return;
  auto* thread = new sync::SyncThread(*store(), api_, this);
  const std::string token = api_.token();
  connect(thread, &sync::SyncThread::session_superseded, this,
          [this, token](const QString& text) { on_session_superseded(text, token); });
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  sync_thread_ = thread;
  thread->start();
}

// ---- copy and exam list ------------------------------------------------------

void MainWindow::apply_ui_copy(const api::Json& payload) {
  if (payload.is_object()) proctoring::copy::apply(payload);
  login_->apply_ui_copy();
  exam_list_->apply_ui_copy();
}

void MainWindow::apply_exam_list(const api::Json& exams) {
  exam_payloads_.clear();
  if (exams.is_array()) {
    for (const auto& e : exams) {
      const api::Json* id = jv::find(e, "id");
      if (id == nullptr) continue;
      if (auto value = jv::as_int(*id)) exam_payloads_[*value] = e;
    }
  }
  exam_list_->set_exams(screens::exam_rows(exams));
}

void MainWindow::refresh_exam_list() {
  if (!signed_in() || exam_locked_ || current_page() != Page::EXAM_LIST || running("exam_list")) {
    exam_list_->set_refreshing(running("exam_list"));
    return;
  }
  exam_list_->set_refreshing(true);
  ServerCall* call = start_call("exam_list", api_, exam_list_work());
  call->setObjectName("ExamListRefreshThread");
  const std::string token = api_.token();
  connect(call, &ServerCall::succeeded, this, [this](const api::Json& exams) {
    if (!signed_in()) return;
    apply_exam_list(exams);
    log()->info("Exam list refreshed count={}", exam_payloads_.size());
  });
  connect(call, &ServerCall::failed, this, [this, token](const CallFailure& failure) {
    exam_list_->set_refreshing(false);
    if (failure.superseded) {
      on_session_superseded(failure.text, token);
      return;
    }
    exam_list_->set_status(QStringLiteral("Could not refresh exams: ") + failure.text);
  });
}

void MainWindow::back_to_exams() {
  show_page(Page::EXAM_LIST);
  refresh_exam_list();
}

void MainWindow::choose_exam(long long exam_id) {
  const auto it = exam_payloads_.find(exam_id);
  if (it == exam_payloads_.end()) return;
  // The exam run flow starts here; until it is part of the window the
  // details step stands in for it.
  details_->show_exam(it->second);
  show_page(Page::EXAM_DETAILS);
}

void MainWindow::open_paper(long long exam_id, const QString& kind) {
  if (!signed_in()) return;
  exam_list_->set_paper_busy(kind, true);
  exam_list_->set_status(QStringLiteral("Opening the PDF\u2026"));
  ServerCall* call = start_call("paper", api_, paper_download_work(exam_id, to_std(kind)),
                                QStringLiteral("Could not open the file. Try again."));
  call->setObjectName("PaperDownloadThread");
  connect(call, &ServerCall::succeeded, this, [this, kind](const api::Json& reply) {
    exam_list_->set_paper_busy(kind, false);
    const QString path = qs(jv::read_text(reply, "path"));
    const QFileInfo info(path);
    if (open_document_ && open_document_(path)) {
      exam_list_->set_status(QStringLiteral("Opened ") + info.fileName() +
                             QStringLiteral(" (saved in ") + info.absolutePath() +
                             QStringLiteral(")"));
    } else {
      exam_list_->set_status(QStringLiteral("Saved %1. Open it with a PDF viewer.").arg(path));
    }
  });
  connect(call, &ServerCall::failed, this, [this, kind](const CallFailure& failure) {
    exam_list_->set_paper_busy(kind, false);
    exam_list_->set_status(failure.text);
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Ovira"), failure.text,
                                QMessageBox::Ok, this);
    box->setObjectName("PaperFailedBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    // The paper may have been withdrawn.
    refresh_exam_list();
  });
}

// ---- account gates -----------------------------------------------------------

void MainWindow::continue_after_login() {
  const api::Json* terms = jv::find(candidate_, "terms");
  if (terms != nullptr && terms->is_object() && jv::read_flag(*terms, "accept_at_login", false)) {
    show_terms_page();
    log()->info("Terms & Conditions shown revision={}", jv::read_int(*terms, "revision_id", 0));
    return;
  }
  const api::Json* identity = jv::find(candidate_, "identity");
  if (identity != nullptr && identity->is_object() &&
      jv::read_flag(*identity, "verify_at_login", false)) {
    if (identity_check_->available()) {
      log()->info("Account identity verification started");
      const std::string token = api_.token();
      identity_check_->start(candidate_, [this, token](bool completed) {
        if (token != api_.token()) return;
        if (!completed) {
          logout();
          return;
        }
        candidate_["identity"]["verify_at_login"] = false;
        show_page(Page::EXAM_LIST);
      });
      return;
    }
    // The server asks for the check but this computer cannot run it: the
    // request stays on the server for a computer that can.
    log()->warning("Account identity verification unavailable on this computer");
  }
  show_page(Page::EXAM_LIST);
}

void MainWindow::show_terms_page() {
  const api::Json& terms = candidate_["terms"];
  QString roll = qs(jv::read_text(candidate_, "form_number"));
  if (roll.isEmpty()) roll = qs(jv::read_text(candidate_, "roll_number"));
  terms_->show_terms(terms, qs(jv::read_text(candidate_, "full_name")), roll);
  show_page(Page::TERMS);
}

void MainWindow::accept_terms(long long revision_id, const QString& signature) {
  if (running("terms") || !signed_in()) return;
  terms_->set_busy(true);
  loading_->show_message(QStringLiteral("Saving your acceptance"),
                         QStringLiteral("Sending your signature to the exam server"));
  api::Json request = {
      {"revision_id", revision_id > 0 ? api::Json(revision_id) : api::Json(nullptr)},
      {"signature", to_std(signature)},
      {"os", platform_support::current_os()},
      {"client_version", std::string(config::APP_VERSION)},
  };
  ServerCall* call =
      start_call("terms", api_,
                 terms_accept_work(std::move(request), terms_wait_first_s_, terms_wait_second_s_));
  call->setObjectName("TermsAcceptThread");
  const std::string token = api_.token();
  connect(call, &ServerCall::succeeded, this, [this](const api::Json& reply) {
    loading_->hide_overlay();
    terms_accepted(reply);
  });
  connect(call, &ServerCall::failed, this, [this, token](const CallFailure& failure) {
    loading_->hide_overlay();
    terms_failed(failure, token);
  });
}

void MainWindow::terms_accepted(const api::Json& reply) {
  if (!signed_in() || current_page() != Page::TERMS) return;
  terms_->set_busy(false);
  const api::Json* given = jv::find(reply, "terms");
  api::Json terms =
      given != nullptr && given->is_object() ? *given : api::Json{{"accept_at_login", false}};
  if (jv::read_flag(terms, "accept_at_login", false)) {
    log()->warning("Terms acceptance not confirmed by the server: {}", terms.dump());
    terms_->show_error();
    return;
  }
  terms["accept_at_login"] = false;
  candidate_["terms"] = terms;
  log()->info("Terms & Conditions accepted");
  continue_after_login();
}

void MainWindow::terms_failed(const CallFailure& failure, const std::string& token) {
  if (failure.superseded) {
    on_session_superseded(failure.text, token);
    return;
  }
  if (!signed_in() || current_page() != Page::TERMS) return;
  if (failure.status == 409 && failure.code == QLatin1String("TERMS_CHANGED")) {
    refetch_terms(failure.text);
    return;
  }
  terms_->set_busy(false);
  terms_->show_error(failure.text);
}

void MainWindow::refetch_terms(const QString& reason) {
  // The Terms changed while the page was open: read the current revision
  // and show it again, so the student signs what the server now holds.
  loading_->show_message(QStringLiteral("Loading the current Terms & Conditions"),
                         QStringLiteral("The Terms & Conditions have changed"));
  ServerCall* call = start_call("terms_fetch", api_, terms_fetch_work());
  if (call == nullptr) return;
  call->setObjectName("TermsFetchThread");
  const std::string token = api_.token();
  connect(call, &ServerCall::succeeded, this, [this, reason](const api::Json& reply) {
    loading_->hide_overlay();
    if (!signed_in() || current_page() != Page::TERMS) return;
    const api::Json* terms = jv::find(reply, "terms");
    if (terms == nullptr || !terms->is_object()) {
      terms_->set_busy(false);
      terms_->show_error(reason);
      return;
    }
    candidate_["terms"] = *terms;
    log()->info("Terms & Conditions changed on the server; showing revision={}",
                jv::read_int(*terms, "revision_id", 0));
    if (!jv::read_flag(*terms, "accept_at_login", false)) {
      continue_after_login();
      return;
    }
    show_terms_page();
    terms_->show_message(reason);
  });
  connect(call, &ServerCall::failed, this, [this, token](const CallFailure& failure) {
    loading_->hide_overlay();
    if (failure.superseded) {
      on_session_superseded(failure.text, token);
      return;
    }
    terms_->set_busy(false);
    terms_->show_error(failure.text);
  });
}

// ---- closing -----------------------------------------------------------------

void MainWindow::stop_upload_for_exit() {
  // No evidence upload runs from this window yet; nothing to pause.
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (exam_locked_) {
    const auto answer =
        QMessageBox::question(this, QStringLiteral("Exit exam"),
                              QStringLiteral("Leave the examination? Progress is saved locally."),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) {
      event->ignore();
      return;
    }
  }
  stop_upload_for_exit();
  event->accept();
}

}  // namespace ovira::ui
