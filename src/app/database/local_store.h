#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/database/store_cipher.h"

namespace ovira::database {

using Json = nlohmann::ordered_json;

// A database failure (locked or corrupt file, full disk, unreadable JSON in
// a row). Always raised to the caller; the store never swallows one.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Outbox entity types.
inline constexpr const char* ENTITY_PROCTORING_SESSION = "proctoring_session";
inline constexpr const char* ENTITY_ATTEMPT_HEARTBEAT = "attempt_heartbeat";
inline constexpr const char* ENTITY_ATTEMPT_ANSWER = "attempt_answer";
inline constexpr const char* ENTITY_PROCTORING_EVENT = "proctoring_event";
inline constexpr const char* ENTITY_RISK_SCORE = "risk_score";
inline constexpr const char* ENTITY_EVIDENCE = "evidence";
inline constexpr const char* ENTITY_ATTEMPT_STATUS = "attempt_status";

// Send priority of an entity type (lower goes first; unknown types last).
int outbox_priority(std::string_view entity_type);

// Longest error text kept on an outbox row.
inline constexpr std::size_t OUTBOX_ERROR_MAX_CHARS = 500;
// A row the server holds back ("waiting") or refuses waits this long before
// it is sent again, doubling with each try up to the maximum.
inline constexpr double OUTBOX_RETRY_BASE_SECONDS = 6.0;
inline constexpr double OUTBOX_RETRY_MAX_SECONDS = 60.0;

// The local SQLite store: attempts, answers, the outbox and a key/value
// table. One connection guarded by one lock; every operation runs and
// commits as one unit, so it is safe to share between threads.
class LocalStore {
 public:
  // Defaults: the LOCAL_STORE_PATH and LOCAL_STORE_KEY settings. Creates the
  // folder, opens with write-ahead logging and foreign keys, creates the
  // schema, migrates, commits and makes the file owner-only.
  explicit LocalStore(std::optional<std::filesystem::path> db_path = std::nullopt,
                      std::optional<std::string> passphrase = std::nullopt);
  ~LocalStore();
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The at-rest cipher built from the pass phrase. No column passes through
  // it today; every column holds plain text and JSON.
  const StoreCipher& cipher() const { return *cipher_; }

  // Replaces the source of "now" texts (tests); default iso_utc_now().
  void set_clock(std::function<std::string()> now_iso);

  // Attempts. `record` carries "uuid", "exam_id", "candidate_id", "status",
  // "start_wall_utc", "last_heartbeat_wall_utc", "elapsed_ms", "remaining_ms",
  // "duration_ms", "last_clock_rollback" and "payload" (a map). An existing
  // row keeps its exam and candidate; everything else follows the record
  // (the start and duration only when the record names them).
  void save_attempt(const Json& record);
  std::optional<Json> get_attempt(const std::string& uuid);
  std::optional<Json> find_in_progress(long long candidate_id);
  std::optional<Json> find_latest_for_exam(long long candidate_id, long long exam_id);
  void close_attempt(const std::string& uuid, const std::string& status);
  void reopen_attempt(const std::string& uuid);

  // Answers: the row and its outbox item under one key, in one commit.
  std::string save_answer(const std::string& attempt_uuid, long long question_id,
                          const std::optional<std::vector<std::string>>& selected_labels,
                          std::optional<double> numerical_value, const std::string& status,
                          long long time_spent_ms = 0,
                          const std::optional<std::string>& idempotency_key = std::nullopt);
  std::vector<Json> list_answers(const std::string& attempt_uuid);

  // Outbox. pending_outbox gives the rows due now in send order.
  void enqueue(const std::string& entity_type, const std::string& idempotency_key,
               const Json& payload);
  // Queues an outbox row for the store's own writer thread ("outbox-write")
  // and returns at once, for callers that must not wait for the disk (the
  // window's device tick). Queued rows are written in the order queued, the
  // rows queued meanwhile in one commit. Every read of the outbox and every
  // enqueue first waits for the rows queued before it, so no reader misses
  // one and no row overtakes an earlier one. A row that cannot be written
  // is logged: its caller has moved on.
  void enqueue_soon(const std::string& entity_type, const std::string& idempotency_key,
                    Json payload);
  // Waits until every row queued so far is written.
  void flush_queued();
  std::vector<Json> pending_outbox(int limit = 50);
  // Every row not yet accepted, including rows stepping aside for their
  // back-off: what still stands between the computer and the server.
  std::vector<Json> unsynced_outbox(int limit = 50);
  std::vector<Json> list_outbox(const std::optional<std::string>& entity_type = std::nullopt,
                                int limit = 5000);
  // Marks the key synced (and an answer row with the same key). With
  // `sent_payload`, only when the stored payload is still the one that was
  // sent; returns whether the row was marked.
  bool mark_synced(const std::string& idempotency_key,
                   const std::optional<Json>& sent_payload = std::nullopt);
  // mark_synced of many keys, each with the payload that was sent, in one
  // commit (one disk flush for a whole sync reply). Returns how many rows
  // were marked.
  int mark_synced_many(const std::vector<std::pair<std::string, Json>>& sent);
  void mark_outbox_error(const std::string& idempotency_key, const std::string& error);
  // Like mark_outbox_error, and the row steps aside: pending_outbox leaves it
  // out until its back-off has passed (OUTBOX_RETRY_BASE_SECONDS doubling per
  // try, at most OUTBOX_RETRY_MAX_SECONDS), so rows the server keeps holding
  // back never starve the rows behind them. Writing the key again sends it
  // at once.
  void defer_outbox(const std::string& idempotency_key, const std::string& reason);

  // Key/value.
  void set_kv(const std::string& key, const std::string& value);
  std::optional<std::string> get_kv(const std::string& key);

 private:
  class Statement;
  Statement& prepare(const char* sql);
  void exec(const char* sql);
  void begin();
  void commit();
  void rollback() noexcept;
  void create_schema();
  void migrate();
  std::string now();
  // Runs `body` inside one write transaction under the lock.
  template <typename F>
  auto write(F&& body);
  void enqueue_locked(const std::string& entity_type, const std::string& idempotency_key,
                      const Json& payload, const std::string& now_text);
  std::optional<Json> attempt_query(const char* sql, const std::function<void(Statement&)>& bind);
  std::vector<Json> outbox_rows(Statement& st);
  bool mark_synced_locked(const std::string& idempotency_key, const Json* sent_payload);
  [[noreturn]] void fail(const char* what);
  void write_queued_loop();

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<StoreCipher> cipher_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Statement>> statements_;
  std::function<std::string()> clock_;

  // Rows queued by enqueue_soon (queue_mutex_; never held with mutex_
  // while waiting).
  struct QueuedRow {
    std::string entity_type;
    std::string key;
    Json payload;
  };
  std::mutex queue_mutex_;
  std::condition_variable queue_wake_;
  std::condition_variable queue_idle_;
  std::vector<QueuedRow> queue_;
  bool queue_writing_ = false;
  bool queue_stopping_ = false;
  std::thread queue_writer_;  // started by the first queued row
};

}  // namespace ovira::database
