#pragma once

// Server calls of the window, each on a Qt worker thread with its own copy of
// the API client; results come back to the GUI thread as queued signals.

#include <QMetaType>
#include <QString>
#include <QThread>
#include <functional>
#include <string>

#include "app/api/api_client.h"

namespace ovira::ui {

// What a failed call reports: the student text, and the HTTP status and
// short code when the server answered.
struct CallFailure {
  QString text;
  int status = 0;
  QString code;
  bool superseded = false;
};

class ServerCall : public QThread {
  Q_OBJECT

 public:
  using Work = std::function<api::Json(api::ApiClient&)>;

  // `name` names the thread (LoginThread, ExamListRefreshThread, ...);
  // `fallback_text` is what a student reads when something other than an
  // ApiError or a StudentFacingError goes wrong.
  ServerCall(const QString& name, api::ApiClient client, Work work, QString fallback_text = {},
             QObject* parent = nullptr);

  // The sign-in token the call was started with.
  const std::string& token() const { return client_.token(); }

 Q_SIGNALS:
  void succeeded(const ovira::api::Json& reply);
  void failed(const ovira::ui::CallFailure& failure);

 protected:
  void run() override;

 private:
  api::ApiClient client_;
  Work work_;
  QString fallback_text_;
};

// Sign-in: login, then the server's copy (a failure only logged) and, for a
// student, the exam list; the reply gains "_ui_copy", "_exams", "_token".
ServerCall::Work login_work(std::string username, std::string password);
// The server's copy overrides without a token (failures logged at debug).
ServerCall::Work ui_copy_work();
// The exam list.
ServerCall::Work exam_list_work();
// The session check: `me`.
ServerCall::Work session_check_work();
// A released paper saved to disk: {"path": saved file}.
ServerCall::Work paper_download_work(long long exam_id, std::string kind);
// The current Terms, read from the account: {"terms": ...}.
ServerCall::Work terms_fetch_work();
// Terms acceptance: at most two tries; 400-499 and "signed in elsewhere" end
// the tries at once; waits `first_wait_s` after the first failed try and
// `second_wait_s` after the second.
ServerCall::Work terms_accept_work(api::Json request, double first_wait_s = 1.0,
                                   double second_wait_s = 2.0);

}  // namespace ovira::ui

Q_DECLARE_METATYPE(ovira::ui::CallFailure)
