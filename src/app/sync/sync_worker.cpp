#include "app/sync/sync_worker.h"

#include <algorithm>
#include <map>
#include <set>

#include "app/config/settings.h"
#include "app/logging/log.h"

namespace ovira::sync {

namespace {

std::shared_ptr<logging::Logger> log() {
  return logging::get_logger("sync");
}

// The value of `key` when it has the wanted kind, else nothing.
const Json* member(const Json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? nullptr : &*it;
}

}  // namespace

int SyncWorker::flush_http(api::ApiClient& client, std::optional<int> batch_limit) {
  const long long limit =
      std::max<long long>(1, batch_limit ? *batch_limit : config::get_settings()->sync_batch_limit);
  const auto pending = store_.pending_outbox(static_cast<int>(std::min<long long>(limit, 1 << 30)));
  if (pending.empty()) return 0;

  Json items = Json::array();
  std::map<std::string, Json> sent;  // key -> payload as sent
  for (const auto& row : pending) {
    const std::string key = row["idempotency_key"].get<std::string>();
    items.push_back({{"entity_type", row["entity_type"]},
                     {"idempotency_key", key},
                     {"payload", row["payload"]}});
    sent[key] = row["payload"];
  }

  Json reply;
  try {
    reply = client.sync_items(items);
  } catch (const api::ApiError& e) {
    if (e.session_superseded()) throw;
    log()->warning("API sync failed: {}", e.what());
    return 0;
  }

  std::set<std::string> synced;
  std::vector<std::pair<std::string, Json>> to_mark;
  if (const Json* list = member(reply, "synced"); list && list->is_array()) {
    for (const auto& k : *list) {
      if (!k.is_string()) continue;
      const std::string key = k.get<std::string>();
      if (!synced.insert(key).second) continue;
      auto it = sent.find(key);
      if (it == sent.end()) {
        // Only what this push sent can be confirmed by its reply.
        log()->warning("Sync reply confirmed a key that was not sent: {}", key);
        continue;
      }
      to_mark.emplace_back(key, it->second);
    }
  }
  // One commit for the whole reply; a key re-saved while this push was in
  // flight stays pending (its payload no longer matches what was sent).
  store_.mark_synced_many(to_mark);
  for (const char* verdict : {"waiting", "failed"}) {
    const Json* list = member(reply, verdict);
    if (!list || !list->is_array()) continue;
    for (const auto& entry : *list) {
      if (!entry.is_object()) continue;
      auto key = entry.find("idempotency_key");
      if (key == entry.end() || !key->is_string()) continue;
      std::string reason = verdict;
      if (auto r = entry.find("reason");
          r != entry.end() && r->is_string() && !r->get<std::string>().empty()) {
        reason = r->get<std::string>();
      }
      store_.defer_outbox(key->get<std::string>(), reason);
    }
  }

  const Json* grants = member(reply, "time_grants");
  last_time_grants_ = grants && grants->is_array() ? *grants : Json::array();
  last_timer_ = Json::array();
  if (const Json* timer = member(reply, "timer"); timer && timer->is_array()) {
    for (const auto& t : *timer) {
      if (t.is_object()) last_timer_.push_back(t);
    }
  }
  const Json* policy = member(reply, "proctoring_policy");
  last_proctoring_policy_ =
      policy && policy->is_object() ? std::optional<Json>(*policy) : std::nullopt;
  return static_cast<int>(synced.size());
}

}  // namespace ovira::sync
