#include "app/sync/sync_thread.h"

#include "app/core/text.h"
#include "app/logging/log.h"

namespace ovira::sync {

namespace {
const int json_type_id = qRegisterMetaType<ovira::sync::Json>("ovira::sync::Json");
}

SyncThread::SyncThread(database::LocalStore& store, const api::ApiClient& client, QObject* parent)
    : QThread(parent), store_(store), client_(client.clone()) {
  (void)json_type_id;
  setObjectName("sync");
}

void SyncThread::run() {
  auto log = logging::get_logger("sync");
  // Nothing is sent while signed out or while the server is unreachable.
  if (client_.token().empty() || !client_.ping()) return;
  try {
    SyncWorker worker(store_);
    worker.flush_http(client_);
    if (!worker.last_time_grants().empty()) Q_EMIT time_grants(worker.last_time_grants());
    if (!worker.last_timer().empty()) Q_EMIT server_timer(worker.last_timer());
    if (worker.last_proctoring_policy()) Q_EMIT proctoring_policy(*worker.last_proctoring_policy());
  } catch (const api::ApiError& e) {
    if (e.session_superseded()) {
      std::string text(core::trim(e.what()));
      if (text.empty()) text = api::SESSION_KICK_MESSAGE;
      Q_EMIT session_superseded(QString::fromStdString(text));
      return;
    }
    log->warning("Periodic sync failed: {}", e.what());
  } catch (const std::exception& e) {
    log->warning("Periodic sync failed: {}", e.what());
  }
}

}  // namespace ovira::sync
