#pragma once

#include <QMetaType>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/api/api_client.h"
#include "app/database/local_store.h"

namespace ovira::sync {

using Json = nlohmann::ordered_json;

// One push of the outbox: the pending items in send order, one request, the
// reply's verdicts written back, and the news that rides on the reply.
class SyncWorker {
 public:
  explicit SyncWorker(database::LocalStore& store) : store_(store) {}

  // Sends up to `batch_limit` (default SYNC_BATCH_LIMIT, at least 1) pending
  // items; returns the number of distinct keys the server reported synced.
  // With nothing pending no request is made and the news stays as it was.
  // An ApiError that means "signed in elsewhere" is raised; any other
  // failure of the request is logged and gives 0.
  int flush_http(api::ApiClient& client, std::optional<int> batch_limit = std::nullopt);

  const Json& last_time_grants() const { return last_time_grants_; }
  const Json& last_timer() const { return last_timer_; }
  const std::optional<Json>& last_proctoring_policy() const { return last_proctoring_policy_; }

 private:
  database::LocalStore& store_;
  Json last_time_grants_ = Json::array();
  Json last_timer_ = Json::array();
  std::optional<Json> last_proctoring_policy_;
};

}  // namespace ovira::sync

Q_DECLARE_METATYPE(ovira::sync::Json)
