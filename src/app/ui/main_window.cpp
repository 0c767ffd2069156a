#include "app/ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <filesystem>

#include "app/api/errors.h"
#include "app/config/constants.h"
#include "app/config/settings.h"
#include "app/core/text.h"
#include "app/database/local_store.h"
#include "app/evidence/evidence_upload.h"
#include "app/exam/json_values.h"
#include "app/exam/records.h"
#include "app/exam/runtime/attempt_start.h"
#include "app/exam/runtime/runtime_session.h"
#include "app/logging/log.h"
#include "app/platform_support/os_hints.h"
#include "app/proctoring/copy_pack.h"
#include "app/sync/sync_thread.h"
#include "app/ui/evidence_upload_thread.h"
#include "app/ui/qt_text.h"
#include "app/ui/screens/consent_screen.h"
#include "app/ui/screens/exam_details_screen.h"
#include "app/ui/screens/exam_list_screen.h"
#include "app/ui/screens/exam_screen.h"
#include "app/ui/screens/login_screen.h"
#include "app/ui/screens/result_screen.h"
#include "app/ui/screens/terms_screen.h"
#include "app/ui/style.h"
#include "app/ui/ui_copy.h"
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
      open_document_(
          [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }),
      gates_(std::make_unique<NoDeviceGates>()) {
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
  consent_ = new screens::ConsentScreen();
  exam_screen_ = new screens::ExamScreen();
  result_ = new screens::ResultScreen();
  install_page(Page::CONSENT, consent_);
  install_page(Page::EXAM, exam_screen_);
  install_page(Page::RESULT, result_);
  show_page(Page::SIGN_IN);

  loading_ = new widgets::LoadingOverlay(this);
  blocker_ = new widgets::NetworkBlockerOverlay(this);
  install_supervision();

  connect(login_, &screens::LoginScreen::logged_in, this, &MainWindow::login);
  connect(terms_, &screens::TermsScreen::accept_requested, this, &MainWindow::accept_terms);
  connect(terms_, &screens::TermsScreen::sign_out, this, &MainWindow::logout);
  connect(exam_list_, &screens::ExamListScreen::start_exam, this, &MainWindow::choose_exam);
  connect(exam_list_, &screens::ExamListScreen::logout, this, &MainWindow::logout);
  connect(exam_list_, &screens::ExamListScreen::open_paper, this, &MainWindow::open_paper);
  connect(exam_list_, &screens::ExamListScreen::refresh_requested, this,
          &MainWindow::refresh_exam_list);
  connect(exam_list_, &screens::ExamListScreen::resume_upload, this,
          &MainWindow::resume_pending_upload);
  connect(details_, &screens::ExamDetailsScreen::back, this, &MainWindow::back_to_exams);
  connect(consent_, &screens::ConsentScreen::cancelled, this, &MainWindow::cancel_setup);
  connect(consent_, &screens::ConsentScreen::accepted, this, [this] {
    if (!selected_exam_.is_object()) return;
    pause_evidence_upload();
    gates_->run(selected_exam_, [this](bool passed, const QString& message) {
      if (passed) {
        begin_exam();
      } else if (!message.isEmpty()) {
        show_box(QStringLiteral("Exam"), message);
      }
    });
  });
  connect(exam_screen_, &screens::ExamScreen::submitted, this, &MainWindow::submit_exam);
  // Every saved answer goes out with the next push at once.
  connect(exam_screen_, &screens::ExamScreen::answers_saved, this, &MainWindow::sync);
  connect(result_, &screens::ResultScreen::done, this, &MainWindow::back_to_exams);
  connect(result_, &screens::ResultScreen::retry_upload, this, &MainWindow::retry_upload);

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
  // Pages are destroyed after this class's part of the object: nothing they
  // emit on the way may reach it.
  for (const auto& [p, w] : pages_) QObject::disconnect(w, nullptr, this, nullptr);
  QObject::disconnect(qApp, nullptr, this, nullptr);
  // The exam page outlives the attempt it shows (runtime_ goes first), and its
  // number field reports an edit when focus leaves it on the way out.
  if (exam_screen_ != nullptr) exam_screen_->unbind();
  // Every call ends within its request time-out; none may outlive the window.
  for (auto& [kind, call] : calls_) {
    if (call) call->wait();
  }
  for (auto& call : paper_calls_) {
    if (call) call->wait();
  }
  device_timer_.stop();
  if (proctor_) {
    proctor_->stop();
    proctor_.reset();
  }
  for (auto& thread : stop_threads_) {
    if (thread) thread->wait();
  }
  for (auto& thread : identity_uploads_) {
    if (thread) thread->wait();
  }
  for (auto& thread : final_pushes_) {
    if (thread) thread->wait();
  }
  if (face_thread_) face_thread_->wait();
  // Threads that have done their work but not yet ended.
  for (QThread* thread : findChildren<QThread*>()) thread->wait();
  // The upload threads share the store: they end before it goes.
  if (upload_thread_) {
    upload_thread_->request_stop();
    upload_thread_->wait();
  }
  if (trickle_thread_) trickle_thread_->wait();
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
  // Leaving full screen here is the window's own choice, never the student's.
  exam_fullscreen_ = false;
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

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || !exam_fullscreen_ || !exam_locked_) return;
  if (isFullScreen()) {
    if (fullscreen_exit_reported_) {
      fullscreen_exit_reported_ = false;
      log()->info("Exam window back in full screen");
      Q_EMIT exam_screen_->fullscreen_changed(true);
    }
    return;
  }
  // Window systems report states late, at times an older state after a
  // newer request: the state is judged once it has settled.
  QTimer::singleShot(FULLSCREEN_SETTLE_MS, this, &MainWindow::check_fullscreen);
}

void MainWindow::enter_exam_fullscreen() {
  exam_fullscreen_ = true;
  fullscreen_exit_reported_ = false;
  fullscreen_requested_at_ = mono_now();
  showFullScreen();
}

void MainWindow::check_fullscreen() {
  if (!exam_fullscreen_ || !exam_locked_ || isFullScreen()) return;
  if (mono_now() - fullscreen_requested_at_ < FULLSCREEN_GRACE_S) {
    // A late report of the state before the window's own request undid
    // it: ask again; the student did nothing.
    log()->info("Full screen undone by a late window state; asking again");
    enter_exam_fullscreen();
    return;
  }
  if (fullscreen_exit_reported_) return;
  fullscreen_exit_reported_ = true;
  log()->warning("Exam window left full screen");
  Q_EMIT exam_screen_->fullscreen_changed(false);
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
  upload_error_.clear();
  log()->info("Student signed in username={} exams={}", to_std(username), exam_payloads_.size());
  continue_after_login();
  resume_background_upload();
}

void MainWindow::logout() {
  end_session();
  show_page(Page::SIGN_IN);
}

void MainWindow::end_session() {
  pause_evidence_upload();
  identity_check_->stop();
  // A running attempt stays in the store for the next sign-in; a submission
  // in flight keeps its session until its reply has been handled.
  gates_->tear_down();
  if (!running("submit")) {
    exam_screen_->unbind();
    runtime_.reset();
  }
  exam_locked_ = false;
  lockout_running_ = false;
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
  connect(thread, &sync::SyncThread::time_grants, this, &MainWindow::on_time_grants);
  connect(thread, &sync::SyncThread::server_timer, this, &MainWindow::on_server_timer);
  connect(thread, &sync::SyncThread::proctoring_policy, this,
          &MainWindow::on_live_proctoring_policy);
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
    refresh_pending_upload_banner();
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
  refresh_pending_upload_banner();
  show_page(Page::EXAM_LIST);
  refresh_exam_list();
}

void MainWindow::show_box(const QString& title, const QString& text) {
  // Not modal: the event loop (and everything waiting on it) carries on.
  auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void MainWindow::show_closed_dialog(const QString& reason, const QString& message) {
  // On the next turn of the event loop, over the page the window shows by
  // then (the result page, or the exam list for a reset or class change).
  QTimer::singleShot(0, this, [this, reason, message] {
    QDialog* dialog = screens::make_exam_closed_dialog(this, reason, message);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
  });
}

void MainWindow::set_question_box(QuestionBox box) {
  question_box_ = std::move(box);
}

bool MainWindow::ask(const QString& title, const QString& text, const QString& ok_label) {
  if (question_box_) return question_box_(title, text, ok_label);
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Ok | QMessageBox::Cancel, this);
  box.button(QMessageBox::Ok)->setText(ok_label);
  box.setDefaultButton(QMessageBox::Ok);
  return box.exec() == QMessageBox::Ok;
}

std::optional<FixedEndLateStart> fixed_end_late_start(const api::Json& exam) {
  if (!jv::read_flag(exam, "fixed_end_time", false)) return std::nullopt;
  const api::Json* left_value = jv::find(exam, "fixed_end_minutes_left");
  if (left_value == nullptr) return std::nullopt;
  const auto left = jv::as_int(*left_value);
  if (!left) return std::nullopt;
  const std::string status = jv::read_text(exam, "attempt_status");
  // A continuing attempt is not warned: its time is already running.
  if (status == "paused" || status == "in_progress") return std::nullopt;
  const long long full = jv::read_int(exam, "duration_seconds", 0) / 60;
  if (*left >= full) return std::nullopt;
  const QString end = qs(jv::read_text(exam, "fixed_end_local"));
  FixedEndLateStart out;
  out.minutes_left = *left;
  out.full_minutes = full;
  out.end_time = end.size() >= 16 ? end.mid(11, 5) : end;
  QString text = copy::text({"exam_list", "fixed_end_late_start"},
                            "This exam ends at {time} for everyone.\n\nIf you start now, you "
                            "have {minutes} minutes (not the full {full} minutes). The time keeps "
                            "running if your exam is interrupted, and no extra time is given.");
  text = copy::replace_token(text, QStringLiteral("time"), out.end_time);
  text = copy::replace_token(text, QStringLiteral("minutes"), QString::number(out.minutes_left));
  out.text = copy::replace_token(text, QStringLiteral("full"), QString::number(out.full_minutes));
  return out;
}

bool MainWindow::confirm_fixed_end_start(const api::Json& exam) {
  const auto late = fixed_end_late_start(exam);
  if (!late) return true;
  log()->info("Fixed end late start: {} min of {}, ends {}", late->minutes_left, late->full_minutes,
              to_std(late->end_time));
  return ask(copy::text({"exam_list", "fixed_end_late_title"}, "Exam time"), late->text,
             copy::text({"exam_list", "fixed_end_late_continue"}, "Continue"));
}

void MainWindow::set_exam_gates(std::unique_ptr<ExamGates> gates) {
  gates_ = std::move(gates);
}

void MainWindow::choose_exam(long long exam_id) {
  const auto it = exam_payloads_.find(exam_id);
  if (it == exam_payloads_.end()) {
    show_box(QStringLiteral("Exam"),
             QStringLiteral("That exam is no longer in your assignment list. Sign in again."));
    return;
  }
  if (running("exam_detail") || running("exam_load")) return;
  loading_->show_message(QStringLiteral("Loading exam instructions"));
  const api::Json listed = it->second;
  ServerCall* call = start_call("exam_detail", api_, [exam_id, listed](api::ApiClient& client) {
    api::Json merged = listed;
    try {
      const api::Json detail = client.get_exam(exam_id);
      if (detail.is_object()) {
        for (const auto& [key, value] : detail.items()) merged[key] = value;
      }
    } catch (const std::exception& e) {
      log()->warning("Exam detail fetch failed: {}", e.what());
    }
    return merged;
  });
  if (call == nullptr) return;
  call->setObjectName("ExamDetailThread");
  connect(call, &ServerCall::succeeded, this, &MainWindow::on_exam_detail_ready);
  connect(call, &ServerCall::failed, this,
          [this, listed](const CallFailure&) { on_exam_detail_ready(listed); });
}

void MainWindow::on_exam_detail_ready(const api::Json& exam) {
  loading_->hide_overlay();
  const api::Json* id = jv::find(exam, "id");
  std::optional<std::int64_t> exam_id;
  if (id != nullptr) exam_id = jv::as_int(*id);
  if (!exam_id) {
    show_box(QStringLiteral("Exam"),
             QStringLiteral("Could not load that exam. Try Refresh exams."));
    return;
  }
  exam_payloads_[*exam_id] = exam;
  selected_exam_ = exam;
  if (!confirm_fixed_end_start(exam)) return;
  const api::Json* instructions = jv::find(exam, "instructions");
  consent_->apply_exam(
      jv::read_flag(exam, "secondary_camera_required", false),
      screens::normalize_exam_instructions(instructions ? *instructions : api::Json(nullptr)),
      jv::read_flag(exam, "zephyrion_branding", false));
  show_page(Page::CONSENT);
}

void MainWindow::cancel_setup() {
  gates_->tear_down();
  back_to_exams();
  resume_background_upload();
}

void MainWindow::begin_exam() {
  if (!selected_exam_.is_object() || store() == nullptr) return;
  if (running("exam_load")) return;
  loading_->show_message(QStringLiteral("Loading exam"));
  const long long exam_id = jv::read_int(selected_exam_, "id", 0);
  const auto session = gates_->session_id();
  log()->info("Start exam clicked exam_id={} session={}", exam_id, session.value_or("none"));
  loaded_ = std::make_shared<std::unique_ptr<exam::RuntimeSession>>();
  auto slot = loaded_;
  database::LocalStore* local = store();
  const long long candidate = candidate_id_;
  ServerCall* call = start_call(
      "exam_load", api_,
      [slot, local, exam_id, candidate, session](api::ApiClient& client) {
        try {
          log()->info("Loading exam paper via API exam_id={}", exam_id);
          const api::Json paper = client.get_paper(exam_id);
          const api::Json* exam_obj = jv::find(paper, "exam");
          const api::Json* items = jv::find(paper, "questions");
          exam::ExamInfo info =
              exam::ExamInfo::from_dict(exam_obj != nullptr ? *exam_obj : api::Json::object());
          auto questions =
              exam::questions_from_payload(items != nullptr ? *items : api::Json::array());
          log()->info("Paper loaded questions={} — registering attempt", questions.size());
          if (questions.empty()) throw api::StudentFacingError("This exam has no questions.");
          *slot = exam::start_or_recover(*local, info, candidate, questions, session, client);
          log()->info("Attempt ready uuid={}", (*slot)->attempt_uuid);
          return api::Json{{"attempt_uuid", (*slot)->attempt_uuid}};
        } catch (const std::exception& e) {
          log()->error("Starting exam failed: {}", e.what());
          throw;
        }
      },
      QStringLiteral("Could not start the exam. Try again."));
  if (call == nullptr) return;
  call->setObjectName("ExamLoadThread");
  connect(call, &ServerCall::succeeded, this, [this](const api::Json&) { exam_loaded(); });
  connect(call, &ServerCall::failed, this, &MainWindow::exam_load_failed);
}

void MainWindow::exam_loaded() {
  if (!loaded_ || !*loaded_) return;
  if (!signed_in()) {
    // Signed out while the paper was loading: the attempt waits in the store.
    loaded_.reset();
    return;
  }
  runtime_ = std::move(*loaded_);
  loaded_.reset();
  server_close_reason_.reset();
  server_close_message_.clear();
  bool keep_evidence = true;
  if (runtime_->attempt_info && runtime_->attempt_info->is_object()) {
    const auto& info = *runtime_->attempt_info;
    keep_evidence = info.contains("keep_evidence") && info["keep_evidence"].is_boolean()
                        ? info["keep_evidence"].get<bool>()
                        : jv::read_int(info, "attempt_no", 1) <= 1;
  }
  gates_->attempt_started(runtime_->attempt_uuid, keep_evidence);
  exam_screen_->bind(runtime_.get());
  exam_screen_->set_camera_previews_visible(
      jv::read_flag(selected_exam_, "primary_camera_required", true) ||
      jv::read_flag(selected_exam_, "secondary_camera_required", false));
  exam_screen_->set_secondary_camera_visible(
      jv::read_flag(selected_exam_, "secondary_camera_required", false));
  exam_screen_->set_keyboard_locks(runtime_->exam.logout_on_violation, 3);
  if (proctor_) sync_keyboard_rule_chip();
  exam_locked_ = true;
  focus_away_ = false;
  if (runtime_->exam.fullscreen_required) {
    enter_exam_fullscreen();
    Q_EMIT exam_screen_->fullscreen_changed(true);
  }
  show_page(Page::EXAM);
  // The camera tiles show the picture the set-up page already had, instead
  // of waiting for the next device tick.
  show_camera_previews(true);
  exam_screen_->start_key_guard();
  start_connectivity_monitor();
  sync();
  loading_->hide_overlay();
  log()->info("Exam UI shown attempt={} questions={}", runtime_->attempt_uuid,
              runtime_->engine.total());
}

void MainWindow::exam_load_failed(const CallFailure& failure) {
  loading_->hide_overlay();
  loaded_.reset();
  if (failure.superseded) {
    on_session_superseded(failure.text, api_.token());
    return;
  }
  if (failure.code == QLatin1String("CLASS_CHANGED")) {
    cancel_setup();
    show_closed_dialog(QStringLiteral("class_changed"), failure.text);
    return;
  }
  show_box(QStringLiteral("Exam"), QStringLiteral("Could not load questions: ") + failure.text);
}

void MainWindow::on_time_grants(const api::Json& grants) {
  if (!runtime_ || runtime_->submitted() || !grants.is_array()) return;
  std::int64_t sum = 0;
  for (const auto& g : grants) {
    const std::string uuid = jv::read_text(g, "attempt_uuid");
    if (!uuid.empty() && uuid != runtime_->attempt_uuid) continue;
    const auto extra = jv::read_int(g, "applied_extra_ms", 0);
    if (extra > 0) sum += extra;
  }
  if (sum <= 0) return;
  try {
    runtime_->timer.grant_extra_ms(sum);
    log()->info("Applied admin time grant +{}ms remaining={}", sum, runtime_->timer.remaining_ms());
    exam_screen_->set_save_status(
        QStringLiteral("+%1 min added by invigilator").arg(screens::notice_minutes(sum)), true);
  } catch (const std::exception& e) {
    log()->warning("Could not apply time grant: {}", e.what());
  }
}

void MainWindow::on_server_timer(const api::Json& timer) {
  if (!runtime_ || runtime_->submitted() || !timer.is_array()) return;
  std::vector<api::Json> kept;
  for (const auto& entry : timer) {
    const std::string uuid = jv::read_text(entry, "attempt_uuid");
    if (uuid.empty() || uuid == runtime_->attempt_uuid) kept.push_back(entry);
  }
  if (kept.empty()) return;
  const api::Json& latest = kept.back();
  bool closed = false;
  std::string reason;
  std::string message;
  for (const auto& e : kept) {
    if (!jv::read_flag(e, "closed", false)) continue;
    closed = true;
    if (reason.empty()) reason = jv::read_text(e, "closed_reason");
    if (message.empty()) message = jv::read_text(e, "message");
  }
  if (closed) {
    if (reason.empty()) reason = "time_up";
    server_close_reason_ = reason;
    server_close_message_ = message;
    log()->warning("Server closed attempt {} ({}); submitting", runtime_->attempt_uuid, reason);
    runtime_->timer.cap_remaining(0);
    if (current_page() == Page::EXAM) {
      exam_screen_->force_submit(screens::closed_status_line(qs(reason)));
    }
    return;
  }
  std::int64_t correction = 0;
  for (const auto& e : kept) correction = std::max(correction, jv::read_int(e, "corrected_ms", 0));
  if (correction <= 0) return;
  try {
    const std::int64_t before = runtime_->timer.remaining_ms();
    const bool lowered = runtime_->timer.cap_remaining(jv::read_int(latest, "remaining_ms", 0));
    if (!lowered) return;
    const std::int64_t by = before - runtime_->timer.remaining_ms();
    if (jv::read_flag(latest, "fixed_end", false)) {
      log()->info("Timer lowered to the fixed end for everyone (-{}ms)", by);
      runtime_->persist();
      if (correction >= 60000) exam_screen_->show_fixed_end_lowered(correction);
    } else {
      log()->warning("Server corrected exam time by {}ms", correction);
      runtime_->persist();
      exam_screen_->show_time_corrected(correction);
    }
  } catch (const std::exception& e) {
    log()->warning("Could not apply server time correction: {}", e.what());
  }
}

void MainWindow::submit_exam() {
  if (!runtime_ || running("submit")) return;
  const bool terminated = exam_screen_->terminate_requested;
  const bool timed_out = runtime_->timer.expired();
  // The screen has stopped its timer; from here until the reply only the
  // submission touches the session (on its worker thread), behind the overlay.
  loading_->show_message(QStringLiteral("Submitting your answers"),
                         QStringLiteral("Sending your answers to the exam server"));
  exam::RuntimeSession* session = runtime_.get();
  auto outcome = std::make_shared<exam::SubmitOutcome>();
  ServerCall* call = start_call(
      "submit", api_,
      [session, outcome, timed_out, terminated](api::ApiClient& client) {
        *outcome = session->submit(timed_out, terminated, &client);
        return outcome->to_dict();
      },
      QStringLiteral("Your answers are saved on this computer and will be delivered to the exam "
                     "server automatically."));
  if (call == nullptr) return;
  call->setObjectName("ExamSubmitThread");
  connect(call, &ServerCall::succeeded, this, &MainWindow::exam_submitted);
  connect(call, &ServerCall::failed, this, [this](const CallFailure& failure) {
    // The session records the final state before it talks to the server; a
    // failure here is reported as a submission that has not reached it yet.
    log()->error("Exam submission failed: {}", to_std(failure.text));
    api::Json dict = {{"ok", false}, {"status", "submitted"}, {"message", to_std(failure.text)}};
    exam_submitted(dict);
  });
}

void MainWindow::exam_submitted(const api::Json& outcome) {
  loading_->hide_overlay();
  if (!runtime_) return;
  const bool ok = jv::read_flag(outcome, "ok", false);
  const std::string attempt = runtime_->attempt_uuid;
  const std::string exam_name = runtime_->exam.name;
  const bool zephyrion_branding = runtime_->exam.zephyrion_branding;
  const bool timed_out = runtime_->timer.expired();
  const bool terminated = exam_screen_->terminate_requested;
  std::optional<std::string> reason;
  if (!terminated) {
    const std::string r = jv::read_text(outcome, "closed_reason");
    if (!r.empty()) {
      reason = r;
    } else if (server_close_reason_) {
      reason = server_close_reason_;
    } else if (timed_out) {
      reason = "time_up";
    }
  }
  std::string message = jv::read_text(outcome, "message");
  if (message.empty()) message = server_close_message_;
  server_close_reason_.reset();
  server_close_message_.clear();

  // Submitted-at: the server's local time when it is readable, else now.
  QString long_text;
  QString short_text;
  const std::string local = jv::read_text(outcome, "submitted_at_local");
  const QDateTime at =
      QDateTime::fromString(qs(local).left(16), QStringLiteral("yyyy-MM-dd HH:mm"));
  if (local.size() >= 16 && at.isValid()) {
    std::string tz = jv::read_text(outcome, "timezone");
    long_text = QLocale(QLocale::English).toString(at, QStringLiteral("dd MMM yyyy, HH:mm")) +
                QStringLiteral(" (") + (tz.empty() ? QStringLiteral("local time") : qs(tz)) +
                QStringLiteral(")");
    short_text = at.toString(QStringLiteral("HH:mm"));
  } else {
    const QDateTime now = QDateTime::currentDateTime();
    const int offset = now.offsetFromUtc();
    const QString sign = offset < 0 ? QStringLiteral("-") : QStringLiteral("+");
    const int abs_min = std::abs(offset) / 60;
    long_text = QLocale(QLocale::English).toString(now, QStringLiteral("dd MMM yyyy, HH:mm")) +
                QStringLiteral(" (UTC%1%2:%3)")
                    .arg(sign)
                    .arg(abs_min / 60, 2, 10, QLatin1Char('0'))
                    .arg(abs_min % 60, 2, 10, QLatin1Char('0'));
    short_text = now.toString(QStringLiteral("HH:mm"));
  }

  // Evidence exists only where proctoring ran a session.
  const bool evidence = gates_->session_id().has_value();
  const std::string session_id = gates_->session_id().value_or("");
  gates_->tear_down();
  exam_locked_ = false;
  exam_screen_->stop_key_guard();
  exam_screen_->unbind();
  if (exam_fullscreen_) show_windowed();
  set_pending_upload(session_id, attempt);
  if (database::LocalStore* local = store()) {
    try {
      evidence::save_pending_upload_job(*local, session_id, attempt, exam_name);
    } catch (const std::exception& e) {
      log()->warning("Could not persist pending upload job: {}", e.what());
    }
  }
  if (ok) {
    log()->info("Exam submission success attempt={} exam={} at={}", attempt, exam_name,
                to_std(long_text));
  } else {
    log()->error("Exam submission incomplete attempt={} detail={}", attempt, message);
  }
  const QString kind = reason ? screens::closed_kind(qs(*reason)) : QString();
  if (kind == QLatin1String("class_changed") || kind == QLatin1String("reset")) {
    log()->info("Exam closed by the server ({}); back to the exam list", *reason);
    runtime_.reset();
    back_to_exams();
    show_closed_dialog(kind, qs(message));
    start_evidence_upload();
    return;
  }
  screens::ResultReport report;
  report.exam_name = qs(exam_name);
  report.zephyrion_branding = zephyrion_branding;
  std::string roll = jv::read_text(candidate_, "form_number");
  if (roll.empty()) roll = jv::read_text(candidate_, "roll_number");
  std::string student = jv::read_text(candidate_, "full_name");
  if (student.empty()) student = jv::read_text(candidate_, "name");
  report.roll_number = qs(roll);
  report.student_name = qs(student);
  report.attempt_ref = qs(attempt);
  report.submitted_at = long_text;
  report.ok = ok;
  report.show_result = jv::read_flag(outcome, "show_result", false);
  if (const api::Json* r = jv::find(outcome, "student_result"); r != nullptr && r->is_object()) {
    report.server_result = *r;
  }
  if (const api::Json* a = jv::find(outcome, "attempt"); a != nullptr && a->is_object()) {
    report.attempt = *a;
  } else if (runtime_->attempt_info) {
    report.attempt = *runtime_->attempt_info;
  }
  if (reason) report.closed_note = screens::closed_result_note(qs(*reason), short_text);
  runtime_.reset();
  result_->show_report(report);
  // The evidence upload flow reports on the result page's panel; without a
  // proctoring session there is nothing to upload.
  if (!evidence) result_->set_no_upload();
  show_page(Page::RESULT);
  start_evidence_upload();
  if (reason) {
    log()->info("Exam ended without Submit: {}", *reason);
    show_closed_dialog(qs(*reason), qs(message));
  }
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

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!exam_locked_ && upload_running() && !upload_thread_->stop_requested()) {
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Upload in progress"),
        QStringLiteral("Exam data is still uploading (%1%). Your answers are already saved.\n\n"
                       "If you close Ovira now, the rest uploads the next time you open Ovira "
                       "and sign in. Close anyway?")
            .arg(upload_percent_),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) {
      event->ignore();
      return;
    }
  }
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
