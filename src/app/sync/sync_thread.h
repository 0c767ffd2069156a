#pragma once

#include <QString>
#include <QThread>

#include "app/api/api_client.h"
#include "app/database/local_store.h"
#include "app/sync/sync_worker.h"

namespace ovira::sync {

// One background push: health check, one SyncWorker push with
// SYNC_BATCH_LIMIT items, then the news as signals (queued to the receivers'
// threads). Works on its own copy of the client taken at construction, so a
// token change on the GUI thread does not reach a running push.
class SyncThread : public QThread {
  Q_OBJECT

 public:
  SyncThread(database::LocalStore& store, const api::ApiClient& client, QObject* parent = nullptr);

 Q_SIGNALS:
  void session_superseded(const QString& message);
  void time_grants(const ovira::sync::Json& grants);
  void server_timer(const ovira::sync::Json& timer);
  void proctoring_policy(const ovira::sync::Json& policy);

 protected:
  void run() override;

 private:
  database::LocalStore& store_;
  api::ApiClient client_;
};

}  // namespace ovira::sync
