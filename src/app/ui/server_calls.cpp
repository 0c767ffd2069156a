/*
 * Runs one piece of server work on its own thread and reports the outcome as a signal. The
 * *_work() functions only build closures; nothing is sent until the thread starts and run() calls
 * the closure with the client held by the call. A closure returns JSON on success and throws on
 * failure, and run() turns the exception into a CallFailure. The type of the exception therefore
 * decides what the student reads.
 */
#include "app/ui/server_calls.h"

#include <chrono>
#include <exception>
#include <thread>

#include "app/api/errors.h"
#include "app/exam/runtime/papers.h"
#include "app/logging/log.h"
#include "app/ui/qt_text.h"

namespace ovira::ui {

namespace {

// Queued signals copy their arguments through Qt's metatype system, so both types are registered
// under the same full names that the signals use. The returned 0 only gives the constant a value.
const int metatypes_registered = [] {
  qRegisterMetaType<ovira::api::Json>("ovira::api::Json");
  qRegisterMetaType<ovira::ui::CallFailure>("ovira::ui::CallFailure");
  return 0;
}();

// Blocks the calling thread; zero or a negative number returns at once, which lets a caller switch
// the waits off.
void wait_seconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

ServerCall::ServerCall(const QString& name, api::ApiClient client, Work work, QString fallback_text,
                       QObject* parent)
    : QThread(parent),
      client_(std::move(client)),
      work_(std::move(work)),
      fallback_text_(std::move(fallback_text)) {
  (void)metatypes_registered;
  setObjectName(name);
}

void ServerCall::run() {
  CallFailure failure;
  try {
    // The work finishes before the signal is emitted, so a throw skips succeeded and ends in
    // failed.
    Q_EMIT succeeded(work_(client_));
    return;
  } catch (const api::ApiError& e) {
    failure.text = qs(api::student_error_text(e));
    // A status of 0 stands for an error that carries no HTTP status.
    failure.status = e.status().value_or(0);
    failure.code = qs(e.code().value_or(""));
    failure.superseded = e.session_superseded();
  } catch (const api::StudentFacingError& e) {
    failure.text = qs(api::student_error_text(e));
  } catch (const std::exception& e) {
    logging::get_logger("ui")->warning("{} failed: {}", to_std(objectName()), e.what());
    // The exception's own wording goes to the log; the student sees it only through
    // student_error_text(), and only when no fallback text was given.
    failure.text = fallback_text_.isEmpty() ? qs(api::student_error_text(e)) : fallback_text_;
  }
  Q_EMIT failed(failure);
}

ServerCall::Work login_work(std::string username, std::string password) {
  return [username = std::move(username), password = std::move(password)](api::ApiClient& client) {
    api::Json reply = client.login(username, password);
    // Stays null when the copy cannot be fetched, and the sign-in goes on. An error from
    // list_exams() is not caught here and fails the whole call.
    api::Json copy = nullptr;
    try {
      copy = client.get_ui_copy();
    } catch (const std::exception& e) {
      logging::get_logger("ui")->debug("UI copy fetch skipped: {}", e.what());
    }
    api::Json exams = api::Json::array();
    if (reply.is_object() && reply.value("role", std::string()) == "student") {
      exams = client.list_exams();
    }
    // The extras are added to the login reply so that one signal carries everything. For a role
    // other than student, "_exams" is an empty array.
    reply["_ui_copy"] = copy;
    reply["_exams"] = exams;
    reply["_token"] = client.token();
    return reply;
  };
}

ServerCall::Work ui_copy_work() {
  return [](api::ApiClient& client) {
    try {
      return client.get_ui_copy();
    } catch (const std::exception& e) {
      logging::get_logger("ui")->debug("UI copy fetch skipped: {}", e.what());
      // Rethrown after logging so that run() still emits failed.
      throw;
    }
  };
}

ServerCall::Work exam_list_work() {
  return [](api::ApiClient& client) { return client.list_exams(); };
}

ServerCall::Work session_check_work() {
  return [](api::ApiClient& client) { return client.me(); };
}

ServerCall::Work paper_download_work(long long exam_id, std::string kind) {
  return [exam_id, kind = std::move(kind)](api::ApiClient& client) {
    try {
      const auto path = exam::download_paper(client, exam_id, kind);
      return api::Json{{"path", path.string()}};
    } catch (const api::ApiError&) {
      // Passed on unchanged so that the status and code reach CallFailure; other errors are
      // replaced below by a sentence fit for students.
      throw;
    } catch (const std::exception& e) {
      logging::get_logger("ui")->warning("Paper download failed: {}", e.what());
      throw api::StudentFacingError("Could not open the file. Try again.");
    }
  };
}

ServerCall::Work terms_fetch_work() {
  return [](api::ApiClient& client) {
    const api::Json me = client.me();
    api::Json terms = api::Json::object();
    // Each level is checked before it is read, and a gap at any level yields an empty "terms"
    // object, not an error.
    if (me.is_object() && me.contains("candidate") && me["candidate"].is_object() &&
        me["candidate"].contains("terms") && me["candidate"]["terms"].is_object()) {
      terms = me["candidate"]["terms"];
    }
    return api::Json{{"terms", terms}};
  };
}

ServerCall::Work terms_accept_work(api::Json request, double first_wait_s, double second_wait_s) {
  return [request = std::move(request), first_wait_s, second_wait_s](api::ApiClient& client) {
    std::exception_ptr last;
    // With the default waits, two 503 answers mean try, 1 s, try, 2 s, then the error. A 403
    // leaves the loop after the first try without waiting. An error without a status counts as 0
    // and is tried again.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      try {
        return client.accept_terms(request);
      } catch (const api::ApiError& e) {
        last = std::current_exception();
        const int status = e.status().value_or(0);
        if (e.session_superseded() || (status >= 400 && status <= 499)) break;
      } catch (const std::exception&) {
        last = std::current_exception();
      }
      wait_seconds(attempt == 1 ? first_wait_s : second_wait_s);
    }
    try {
      // The loop ends only after a failure, so last is set by now. Rethrowing it keeps the
      // original type, which run() needs to choose its handler.
      std::rethrow_exception(last);
    } catch (const std::exception& e) {
      logging::get_logger("ui")->warning("Terms acceptance failed: {}", e.what());
      throw;
    }
  };
}

}  // namespace ovira::ui
