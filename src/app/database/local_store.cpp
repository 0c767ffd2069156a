/*
 * Keeps exam attempts, answers, key/value pairs and an outbox of rows awaiting sync in one SQLite
 * file. After construction, database writes run through write(), one transaction under mutex_;
 * readers take mutex_ themselves, and the _locked helpers rely on their caller holding it. Saving
 * an answer also puts it in the outbox within the same transaction, and marking it synced updates
 * both tables. enqueue_soon passes rows to a background thread through a queue with its own mutex,
 * and the outbox listings wait for that queue to drain before they read.
 */
#include "app/database/local_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "app/config/settings.h"
#include "app/core/time_utils.h"
#include "app/logging/log.h"
#include "app/security/identifiers.h"

namespace ovira::database {

namespace fs = std::filesystem;

namespace {

// The whole list runs at each open, so every statement must tolerate existing objects. It adds no
// columns to an older table; migrate() does that, and it also creates the index on retry_after,
// since that column may not exist yet at this point.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS local_attempts ("
    " uuid TEXT PRIMARY KEY,"
    " exam_id INTEGER NOT NULL,"
    " candidate_id INTEGER NOT NULL,"
    " status TEXT NOT NULL,"
    " start_wall_utc TEXT NOT NULL,"
    " last_heartbeat_wall_utc TEXT NOT NULL,"
    " elapsed_ms INTEGER NOT NULL,"
    " remaining_ms INTEGER NOT NULL,"
    " duration_ms INTEGER NOT NULL,"
    " last_clock_rollback INTEGER NOT NULL DEFAULT 0,"
    " payload_json TEXT NOT NULL,"
    " updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS local_answers ("
    " idempotency_key TEXT PRIMARY KEY,"
    " attempt_uuid TEXT NOT NULL,"
    " question_id INTEGER NOT NULL,"
    " selected_labels TEXT,"
    " numerical_value REAL,"
    " status TEXT NOT NULL,"
    " time_spent_ms INTEGER NOT NULL DEFAULT 0,"
    " client_updated_at TEXT NOT NULL,"
    " synced INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS sync_outbox ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " idempotency_key TEXT UNIQUE NOT NULL,"
    " entity_type TEXT NOT NULL,"
    " payload TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT,"
    " synced_at TEXT,"
    " retry_after TEXT)",
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS ix_local_answers_attempt ON local_answers(attempt_uuid)",
    "CREATE INDEX IF NOT EXISTS ix_outbox_unsynced ON sync_outbox(synced_at)",
    // Only the pending rows, with their type: the send order is sorted from
    // this small index instead of a table lookup per pending row.
    "CREATE INDEX IF NOT EXISTS ix_outbox_pending_type ON sync_outbox(entity_type)"
    " WHERE synced_at IS NULL",
};

// These names become the JSON keys of a returned attempt, because attempt_query copies them from
// the result columns.
constexpr const char* kAttemptColumns =
    "uuid, exam_id, candidate_id, status, start_wall_utc, last_heartbeat_wall_utc, elapsed_ms,"
    " remaining_ms, duration_ms, last_clock_rollback, payload_json, updated_at";

// outbox_rows reads these columns by position, so the order here and the indexes 0 to 7 there must
// change together.
constexpr const char* kOutboxColumns =
    "id, idempotency_key, entity_type, payload, created_at, attempts, last_error, synced_at";

// Cuts UTF-8 text to at most `max_chars` code points without splitting one.
std::string cut_chars(const std::string& text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point and are not counted. With max_chars 2,
    // "aéb" is four bytes; the cut comes at i = 3, where b would be the third character, and
    // leaves "aé" whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// A missing or null field gives the fallback, booleans become 1 or 0, and fractions are cut toward
// zero, so 12.9 is stored as 12. Other types throw, which undoes the transaction when called
// inside write().
long long int_field(const Json& rec, const char* key, long long fallback = 0) {
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  throw std::invalid_argument(std::string("attempt record field ") + key + " is not a number");
}

// Unlike int_field this converts nothing: a number where text is expected throws.
std::string text_field(const Json& rec, const char* key, const std::string& fallback) {
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) return fallback;
  if (!it->is_string()) {
    throw std::invalid_argument(std::string("attempt record field ") + key + " is not text");
  }
  return it->get<std::string>();
}

// Tells a field that was given from one that was left out, a difference the fallbacks of int_field
// and text_field hide.
bool has_value(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && !it->is_null();
}

}  // namespace

// Lower ranks go first and an unknown type comes last. pending_outbox ranks types by a CASE in SQL
// on the same scale, so the two must be changed together.
int outbox_priority(std::string_view entity_type) {
  static constexpr std::string_view order[] = {ENTITY_PROCTORING_SESSION, ENTITY_ATTEMPT_HEARTBEAT,
                                               ENTITY_ATTEMPT_ANSWER,     ENTITY_PROCTORING_EVENT,
                                               ENTITY_RISK_SCORE,         ENTITY_EVIDENCE,
                                               ENTITY_ATTEMPT_STATUS};
  // The bound is the array's length written by hand; an entry added without raising it would never
  // be reached and would rank as 9.
  for (int i = 0; i < 7; ++i) {
    if (order[i] == entity_type) return i;
  }
  return 9;
}

// A prepared statement reused across calls; reset after every use.
class LocalStore::Statement {
 public:
  Statement(LocalStore& owner, const char* sql) : owner_(owner) {
    // When preparing fails SQLite leaves stmt_ null, so nothing leaks although the destructor does
    // not run after a throwing constructor.
    if (sqlite3_prepare_v2(owner.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      owner.fail("prepare");
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, const std::string& v) {
    // Parameter numbers start at 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries
    // such as a dumped JSON string may be passed.
    check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int i, long long v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  Statement& bind(int i, double v) {
    check(sqlite3_bind_double(stmt_, i, v));
    return *this;
  }
  Statement& bind_null(int i) {
    check(sqlite3_bind_null(stmt_, i));
    return *this;
  }
  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // fail() throws, so a busy or broken database never looks like the end of the rows.
    owner_.fail("step");
  }
  void run() {
    while (step()) {
    }
  }
  // sqlite3_reset alone keeps the old bindings. Clearing them returns each parameter to NULL,
  // which save_attempt relies on for the two it binds only sometimes.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  bool is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
  long long int64(int c) const { return sqlite3_column_int64(stmt_, c); }
  double real(int c) const { return sqlite3_column_double(stmt_, c); }
  std::string text(int c) const {
    // The text is fetched before its length: the first call may convert the value, and the byte
    // count must describe the converted form. NULL becomes an empty string.
    const auto* p = sqlite3_column_text(stmt_, c);
    const int n = sqlite3_column_bytes(stmt_, c);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
             : std::string();
  }
  int columns() const { return sqlite3_column_count(stmt_); }
  std::string name(int c) const { return sqlite3_column_name(stmt_, c); }
  // Keeps SQLite's own type for the value, so NULL stays distinct from empty text, which text()
  // would merge.
  Json value(int c) const {
    switch (sqlite3_column_type(stmt_, c)) {
      case SQLITE_NULL:
        return nullptr;
      case SQLITE_INTEGER:
        return int64(c);
      case SQLITE_FLOAT:
        return real(c);
      default:
        return text(c);
    }
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) owner_.fail("bind");
  }
  LocalStore& owner_;
  sqlite3_stmt* stmt_ = nullptr;
};

namespace {
// Resets a statement when the scope ends, whatever happened.
template <typename S>
struct ResetGuard {
  explicit ResetGuard(S& s) : st(s) {}
  // SQLite refuses new bindings on a statement that was stepped and not reset, and an unfinished
  // SELECT keeps its read open. Since the statements are cached, the next user would meet both.
  ~ResetGuard() { st.reset(); }
  ResetGuard(const ResetGuard&) = delete;
  ResetGuard& operator=(const ResetGuard&) = delete;
  S& st;
};
}  // namespace

namespace {
// Creates the database file owner-only (or narrows an existing one) before
// SQLite opens it: SQLite gives the -wal, -shm and journal files it creates
// the mode of the database file, so none of them is ever readable by others,
// not even while the schema is being built. Existing companions of an older
// store are narrowed too. Failures are left to SQLite's own open to report.
void create_owner_only(const fs::path& path) {
  // The mode counts only when the file is created; the fchmod below is what narrows a file that
  // already exists.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path companion = path.string() + suffix;
    if (fs::exists(companion, ec)) security::restrict_file_permissions(companion);
  }
}
}  // namespace

LocalStore::LocalStore(std::optional<fs::path> db_path, std::optional<std::string> passphrase)
    : clock_([] { return core::iso_utc_now(); }) {
  std::shared_ptr<const config::Settings> settings;
  // Settings are loaded only if an argument is missing, so a caller that gives both does not need
  // them.
  if (!db_path || !passphrase) settings = config::get_settings();
  path_ = db_path ? *db_path : settings->local_store_path;
  cipher_ = std::make_unique<StoreCipher>(passphrase ? *passphrase : settings->local_store_key);

  std::error_code ec;
  // An error here is dropped on purpose: if the directory is missing, opening the database fails
  // and reports it.
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
  create_owner_only(path_);
  if (sqlite3_open_v2(path_.string().c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. It carries the error message and
    // must still be closed, so the message is copied out first.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("Cannot open local store: " + msg);
  }
  try {
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA foreign_keys=ON");
    // Schema and migration share one transaction, so a failure halfway leaves the file's tables as
    // they were.
    begin();
    create_schema();
    migrate();
    commit();
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the connection is closed by
    // hand. The statements cached by migrate() go first, as sqlite3_close refuses while any is
    // left.
    rollback();
    statements_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
  // Already owner-only from the start; this narrows files that another
  // program put beside the store meanwhile.
  security::restrict_file_permissions(path_);
  security::restrict_file_permissions(path_.string() + "-wal");
  security::restrict_file_permissions(path_.string() + "-shm");
}

LocalStore::~LocalStore() {
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the queue's mutex so that the writer either sees the flag when it checks or is
    // already waiting and gets the wake-up.
    queue_stopping_ = true;
  }
  queue_wake_.notify_all();
  // Rows still queued are written before the connection closes.
  if (queue_writer_.joinable()) queue_writer_.join();
  // The cache is emptied after the writer has ended, since that thread uses it, and before
  // sqlite3_close, which needs all statements finalized.
  statements_.clear();
  if (db_) sqlite3_close(db_);
}

// The clock must return text in the fixed-width UTC form of iso_utc: pending_outbox compares it as
// text with retry_after, and the attempt queries sort by it.
void LocalStore::set_clock(std::function<std::string()> now_iso) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(now_iso);
}

// Reads clock_ without locking; callers hold mutex_, which set_clock takes to replace it.
std::string LocalStore::now() {
  return clock_();
}

void LocalStore::fail(const char* what) {
  // sqlite3_errmsg describes the latest call on the connection, so this must run straight after
  // the one that failed.
  throw StoreError(std::string("Local store ") + what + " failed: " + sqlite3_errmsg(db_));
}

// Compiles the SQL at its first use and keeps the statement in statements_. Later calls get the
// same object, so a user must finish with it, through a ResetGuard, before another takes it. The
// reference stays valid as the cache grows, because the map holds pointers.
LocalStore::Statement& LocalStore::prepare(const char* sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    it = statements_.emplace(sql, std::make_unique<Statement>(*this, sql)).first;
  }
  return *it->second;
}

void LocalStore::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before its buffer is freed; sqlite3_free accepts null.
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw StoreError("Local store statement failed: " + msg);
  }
}

void LocalStore::begin() {
  // IMMEDIATE takes the write lock at once. Contention with another process then shows here,
  // before the body has read anything, rather than at its first write.
  exec("BEGIN IMMEDIATE");
}
void LocalStore::commit() {
  exec("COMMIT");
}
void LocalStore::rollback() noexcept {
  // Autocommit is on when no transaction is open, which is also the case after SQLite has rolled
  // back by itself on some errors. The result is ignored so that the exception being handled stays
  // the one reported.
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Runs the body in one transaction and returns its result only after the commit, so a returned
// value means the rows are stored. An exception from the body or the commit undoes everything. The
// body must not call methods that use write() themselves, since SQLite rejects a BEGIN within a
// transaction.
template <typename F>
auto LocalStore::write(F&& body) {
  std::lock_guard lock(mutex_);
  begin();
  try {
    // A void result cannot be held in a variable across the commit, hence the two branches.
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      commit();
    } else {
      auto result = body();
      commit();
      return result;
    }
  } catch (...) {
    rollback();
    throw;
  }
}

void LocalStore::create_schema() {
  for (const char* sql : kSchema) exec(sql);
}

void LocalStore::migrate() {
  bool has_time_spent = false;
  {
    // table_info gives one row per column, with the name at index 1. The block ends this read
    // before the table is altered.
    auto& st = prepare("PRAGMA table_info(local_answers)");
    ResetGuard g(st);
    while (st.step()) {
      if (st.text(1) == "time_spent_ms") has_time_spent = true;
    }
  }
  // SQLite has no "add column if not exists", so the column is looked up first. A NOT NULL column
  // added this way needs a default for the rows already there.
  if (!has_time_spent) {
    exec("ALTER TABLE local_answers ADD COLUMN time_spent_ms INTEGER NOT NULL DEFAULT 0");
  }
  bool has_retry_after = false;
  {
    auto& st = prepare("PRAGMA table_info(sync_outbox)");
    ResetGuard g(st);
    while (st.step()) {
      if (st.text(1) == "retry_after") has_retry_after = true;
    }
  }
  // Rows already present get NULL, which pending_outbox takes as free to send.
  if (!has_retry_after) exec("ALTER TABLE sync_outbox ADD COLUMN retry_after TEXT");
  // The pending rows with their type and the time each may go again: the
  // send order is read from this small index alone.
  exec(
      "CREATE INDEX IF NOT EXISTS ix_outbox_pending_retry ON sync_outbox(entity_type, retry_after)"
      " WHERE synced_at IS NULL");
}

// ---- attempts -------------------------------------------------------------

void LocalStore::save_attempt(const Json& record) {
  if (!record.is_object()) throw std::invalid_argument("attempt record must be an object");
  const std::string uuid = text_field(record, "uuid", "");
  if (uuid.empty()) throw std::invalid_argument("attempt record needs a uuid");
  Json payload = Json::object();
  if (auto it = record.find("payload"); it != record.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("attempt payload must be an object");
    payload = *it;
  }
  // Done before the transaction: dump() throws on text that is not UTF-8, and here there is
  // nothing to undo yet.
  const std::string payload_text = payload.dump();
  write([&] {
    // Taken once, so the default times and updated_at of a new row agree exactly.
    const std::string ts = now();
    // For a known uuid, exam_id and candidate_id keep their first values. Status, heartbeat,
    // elapsed and remaining time, rollback flag and payload are overwritten even when the record
    // leaves them out, so an update without a status sets the row to "in_progress".
    auto& st = prepare(
        "INSERT INTO local_attempts (uuid, exam_id, candidate_id, status, start_wall_utc,"
        " last_heartbeat_wall_utc, elapsed_ms, remaining_ms, duration_ms, last_clock_rollback,"
        " payload_json, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)"
        " ON CONFLICT(uuid) DO UPDATE SET status=excluded.status,"
        " start_wall_utc=COALESCE(?13, start_wall_utc), duration_ms=COALESCE(?14, duration_ms),"
        " last_heartbeat_wall_utc=excluded.last_heartbeat_wall_utc,"
        " elapsed_ms=excluded.elapsed_ms, remaining_ms=excluded.remaining_ms,"
        " last_clock_rollback=excluded.last_clock_rollback,"
        " payload_json=excluded.payload_json, updated_at=excluded.updated_at");
    ResetGuard g(st);
    st.bind(1, uuid)
        .bind(2, int_field(record, "exam_id"))
        .bind(3, int_field(record, "candidate_id"))
        .bind(4, text_field(record, "status", "in_progress"))
        .bind(5, text_field(record, "start_wall_utc", ts))
        .bind(6, text_field(record, "last_heartbeat_wall_utc", ts))
        .bind(7, int_field(record, "elapsed_ms"))
        .bind(8, int_field(record, "remaining_ms"))
        .bind(9, int_field(record, "duration_ms"))
        .bind(10, int_field(record, "last_clock_rollback") ? 1LL : 0LL)
        .bind(11, payload_text)
        .bind(12, ts);
    // The timer's start moves later after a pause and its duration grows
    // with extra time; an existing row follows both when the record names
    // them, so a restart charges neither the pause nor loses the extra time.
    if (has_value(record, "start_wall_utc")) st.bind(13, text_field(record, "start_wall_utc", ts));
    // Left unbound, ?14 is NULL and COALESCE keeps the stored value: a row with 3600000 keeps it
    // when the record names no duration, although ?9 then holds 0.
    if (has_value(record, "duration_ms")) st.bind(14, int_field(record, "duration_ms"));
    st.run();
  });
}

// Returns the first row as an object keyed by column name, or nothing when no row matches.
// payload_json stays text; it is not parsed here.
std::optional<Json> LocalStore::attempt_query(const char* sql,
                                              const std::function<void(Statement&)>& bind) {
  std::lock_guard lock(mutex_);
  auto& st = prepare(sql);
  ResetGuard g(st);
  bind(st);
  if (!st.step()) return std::nullopt;
  Json row = Json::object();
  for (int c = 0; c < st.columns(); ++c) row[st.name(c)] = st.value(c);
  return row;
}

std::optional<Json> LocalStore::get_attempt(const std::string& uuid) {
  static const std::string sql =
      std::string("SELECT ") + kAttemptColumns + " FROM local_attempts WHERE uuid=?1";
  return attempt_query(sql.c_str(), [&](Statement& st) { st.bind(1, uuid); });
}

std::optional<Json> LocalStore::find_in_progress(long long candidate_id) {
  // A paused attempt counts as in progress. The latest update wins, and rowid settles rows with
  // the same timestamp.
  static const std::string sql =
      std::string("SELECT ") + kAttemptColumns +
      " FROM local_attempts WHERE candidate_id=?1 AND status IN ('in_progress','paused')"
      " ORDER BY updated_at DESC, rowid DESC LIMIT 1";
  return attempt_query(sql.c_str(), [&](Statement& st) { st.bind(1, candidate_id); });
}

std::optional<Json> LocalStore::find_latest_for_exam(long long candidate_id, long long exam_id) {
  // Status is not tested, so unlike find_in_progress this can return a finished attempt.
  static const std::string sql = std::string("SELECT ") + kAttemptColumns +
                                 " FROM local_attempts WHERE candidate_id=?1 AND exam_id=?2"
                                 " ORDER BY updated_at DESC, rowid DESC LIMIT 1";
  return attempt_query(sql.c_str(),
                       [&](Statement& st) { st.bind(1, candidate_id).bind(2, exam_id); });
}

// Changes only the status and updated_at; timers and payload stay. An unknown uuid matches no row
// and is not reported.
void LocalStore::close_attempt(const std::string& uuid, const std::string& status) {
  write([&] {
    auto& st = prepare("UPDATE local_attempts SET status=?1, updated_at=?2 WHERE uuid=?3");
    ResetGuard g(st);
    st.bind(1, status).bind(2, now()).bind(3, uuid);
    st.run();
  });
}

void LocalStore::reopen_attempt(const std::string& uuid) {
  // The fresh updated_at also makes this attempt the candidate's newest, so find_in_progress will
  // pick it.
  close_attempt(uuid, "in_progress");
}

// ---- answers ----------------------------------------------------------------

std::string LocalStore::save_answer(const std::string& attempt_uuid, long long question_id,
                                    const std::optional<std::vector<std::string>>& selected_labels,
                                    std::optional<double> numerical_value,
                                    const std::string& status, long long time_spent_ms,
                                    const std::optional<std::string>& idempotency_key) {
  // Without a given key each save gets a new UUID and so a row of its own. Passing the key of an
  // earlier save updates that answer instead.
  const std::string key = idempotency_key ? *idempotency_key
                                          : attempt_uuid + ":" + std::to_string(question_id) + ":" +
                                                security::new_uuid();
  const long long spent = std::max(0LL, time_spent_ms);
  Json labels = selected_labels ? Json(*selected_labels) : Json(nullptr);
  // The answer and its outbox row are committed together, so a stored answer cannot lack its entry
  // for sending.
  return write([&] {
    const std::string ts = now();
    {
      auto& st = prepare(
          "INSERT INTO local_answers (idempotency_key, attempt_uuid, question_id,"
          " selected_labels, numerical_value, status, time_spent_ms, client_updated_at, synced)"
          " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,0)"
          " ON CONFLICT(idempotency_key) DO UPDATE SET selected_labels=excluded.selected_labels,"
          " numerical_value=excluded.numerical_value, status=excluded.status,"
          " client_updated_at=excluded.client_updated_at,"
          " time_spent_ms=MAX(local_answers.time_spent_ms, excluded.time_spent_ms), synced=0");
      ResetGuard g(st);
      st.bind(1, key).bind(2, attempt_uuid).bind(3, question_id);
      // No selection is stored as NULL and an empty one as "[]", so list_answers can tell them
      // apart.
      if (selected_labels) {
        st.bind(4, labels.dump());
      } else {
        st.bind_null(4);
      }
      if (numerical_value) {
        st.bind(5, *numerical_value);
      } else {
        st.bind_null(5);
      }
      st.bind(6, status).bind(7, spent).bind(8, ts);
      st.run();
    }
    // The upsert keeps the larger time, so it is read back for the payload: with 9000 stored and
    // 4000 passed in, the row stays at 9000 and 9000 is sent.
    long long stored = spent;
    {
      auto& st = prepare("SELECT time_spent_ms FROM local_answers WHERE idempotency_key=?1");
      ResetGuard g(st);
      st.bind(1, key);
      if (st.step()) stored = st.int64(0);
    }
    Json payload = Json::object();
    payload["attempt_uuid"] = attempt_uuid;
    payload["question_id"] = question_id;
    payload["selected_labels"] = labels;
    payload["numerical_value"] = numerical_value ? Json(*numerical_value) : Json(nullptr);
    payload["status"] = status;
    payload["time_spent_ms"] = stored;
    payload["client_updated_at"] = ts;
    payload["idempotency_key"] = key;
    // The outbox row carries the answer's own key, by which mark_synced_locked later finds both.
    enqueue_locked(ENTITY_ATTEMPT_ANSWER, key, payload, ts);
    return key;
  });
}

std::vector<Json> LocalStore::list_answers(const std::string& attempt_uuid) {
  std::lock_guard lock(mutex_);
  // An update keeps the rowid, so a changed answer stays at the place of its first save.
  auto& st = prepare(
      "SELECT idempotency_key, attempt_uuid, question_id, selected_labels, numerical_value,"
      " status, time_spent_ms, client_updated_at, synced FROM local_answers"
      " WHERE attempt_uuid=?1 ORDER BY rowid");
  ResetGuard g(st);
  st.bind(1, attempt_uuid);
  std::vector<Json> rows;
  while (st.step()) {
    Json row = Json::object();
    for (int c = 0; c < st.columns(); ++c) row[st.name(c)] = st.value(c);
    auto& labels = row["selected_labels"];
    // NULL stays null, and empty text is left alone because it would not parse as JSON.
    if (labels.is_string() && !labels.get<std::string>().empty()) {
      try {
        labels = Json::parse(labels.get<std::string>());
      } catch (const Json::exception&) {
        // One unreadable row fails the whole listing, rather than an answer going missing
        // unnoticed.
        throw StoreError("Unreadable selected_labels JSON in local_answers row " +
                         row["idempotency_key"].get<std::string>());
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- outbox -------------------------------------------------------------------

void LocalStore::enqueue_locked(const std::string& entity_type, const std::string& key,
                                const Json& payload, const std::string& now_text) {
  // Enqueuing a known key replaces the payload and makes the row pending and due at once, even if
  // it was sent or held back. Its id, type, creation time and attempts stay, so it keeps its place
  // and its next delay continues from the old count.
  auto& st = prepare(
      "INSERT INTO sync_outbox (idempotency_key, entity_type, payload, created_at)"
      " VALUES (?1,?2,?3,?4)"
      " ON CONFLICT(idempotency_key) DO UPDATE SET payload=excluded.payload, synced_at=NULL,"
      " retry_after=NULL");
  ResetGuard g(st);
  // Text from the system (a window title, a device name) may hold bytes
  // that are not UTF-8; they become U+FFFD rather than costing the row.
  st.bind(1, key)
      .bind(2, entity_type)
      .bind(3, payload.dump(-1, ' ', false, Json::error_handler_t::replace))
      .bind(4, now_text);
  st.run();
}

void LocalStore::enqueue(const std::string& entity_type, const std::string& idempotency_key,
                         const Json& payload) {
  // An earlier enqueue_soon for the same key must be written first, or its older payload would
  // later replace this one.
  flush_queued();
  write([&] { enqueue_locked(entity_type, idempotency_key, payload, now()); });
}

// Returns before anything is stored; a row that finally cannot be written is logged, not reported
// to the caller.
void LocalStore::enqueue_soon(const std::string& entity_type, const std::string& idempotency_key,
                              Json payload) {
  QueuedRow row{entity_type, idempotency_key, std::move(payload)};
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(row));
    // The thread starts with the first row, under the queue's mutex so that two callers cannot
    // both start one.
    if (!queue_writer_.joinable()) queue_writer_ = std::thread([this] { write_queued_loop(); });
  }
  queue_wake_.notify_one();
}

void LocalStore::flush_queued() {
  std::unique_lock lock(queue_mutex_);
  // An empty queue is not enough, as the writer may have taken the rows and still be writing them.
  // Call this before taking mutex_: the writer needs it to finish, and waiting while holding it
  // would deadlock.
  queue_idle_.wait(lock, [this] { return queue_.empty() && !queue_writing_; });
}

namespace {
// Five tries have four pauses of 250 ms between them, one second in all besides the time of the
// tries.
constexpr int QUEUED_WRITE_TRIES = 5;
constexpr auto QUEUED_WRITE_RETRY = std::chrono::milliseconds(250);
}  // namespace

void LocalStore::write_queued_loop() {
  // Linux limits a thread name to 15 characters; this one has 12.
  pthread_setname_np(pthread_self(), "outbox-write");
  std::vector<QueuedRow> batch;
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_wake_.wait(lock, [this] { return queue_stopping_ || !queue_.empty(); });
    // Waking with an empty queue means stopping. If rows remain at that moment they are written
    // first, and the next pass returns.
    if (queue_.empty()) return;
    batch.clear();
    // Takes all rows in one step, so that enqueue_soon callers do not wait for the disk.
    batch.swap(queue_);
    // Must be set before the unlock, or flush_queued could see the empty queue and return while
    // the batch is unwritten.
    queue_writing_ = true;
    lock.unlock();
    bool written = false;
    // Another program holding the file for a moment (a backup, a second
    // copy of the client starting) must not cost the rows: a few tries
    // over about a second before giving up on them.
    for (int attempt = 0; attempt < QUEUED_WRITE_TRIES && !written; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(QUEUED_WRITE_RETRY);
      try {
        // The batch is one transaction: a failed try leaves no row behind, so the next starts
        // over. Rows go in arrival order, so the last of several with the same key wins.
        write([&] {
          const std::string now_text = now();
          for (const auto& r : batch) enqueue_locked(r.entity_type, r.key, r.payload, now_text);
        });
        written = true;
      } catch (const std::exception&) {
      }
    }
    if (!written) {
      // One bad row must not take the others with it: each on its own.
      for (const auto& r : batch) {
        try {
          write([&] { enqueue_locked(r.entity_type, r.key, r.payload, now()); });
        } catch (const std::exception& e) {
          logging::get_logger("database")
              ->error("Outbox write failed for {} {}: {}", r.entity_type, r.key, e.what());
        }
      }
    }
    lock.lock();
    queue_writing_ = false;
    // Sent even when rows failed, or flush_queued would wait forever. Its return means the rows
    // were tried, not that each was stored.
    queue_idle_.notify_all();
  }
}

std::vector<Json> LocalStore::outbox_rows(Statement& st) {
  std::vector<Json> rows;
  while (st.step()) {
    Json row = Json::object();
    row["id"] = st.int64(0);
    row["idempotency_key"] = st.text(1);
    row["entity_type"] = st.text(2);
    try {
      row["payload"] = Json::parse(st.text(3));
    } catch (const Json::exception&) {
      throw StoreError("Unreadable payload JSON in sync_outbox row " + st.text(1));
    }
    row["created_at"] = st.text(4);
    row["attempts"] = st.int64(5);
    // These two may be NULL, and value() keeps that as JSON null.
    row["last_error"] = st.value(6);
    row["synced_at"] = st.value(7);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Json> LocalStore::pending_outbox(int limit) {
  flush_queued();
  // The inner query picks the ids from the pending-only index; only the
  // chosen rows are read in full. A row the server asked to hold back steps
  // aside until its time comes, then goes in its usual place.
  static const std::string priority =
      " CASE entity_type WHEN 'proctoring_session' THEN 0 WHEN 'attempt_heartbeat' THEN 1"
      " WHEN 'attempt_answer' THEN 2 WHEN 'proctoring_event' THEN 3 WHEN 'risk_score' THEN 4"
      " WHEN 'evidence' THEN 5 WHEN 'attempt_status' THEN 6 ELSE 9 END, id";
  // The inner query applies the limit in send order, and the outer one sorts again because IN
  // keeps no order. With evidence 1, answer 2 and session 3 pending and a limit of 2, the result
  // is 3, then 2. INDEXED BY makes preparing fail if the index from migrate() is missing.
  static const std::string sql =
      std::string("SELECT ") + kOutboxColumns +
      " FROM sync_outbox WHERE id IN (SELECT id FROM sync_outbox INDEXED BY ix_outbox_pending_retry"
      " WHERE synced_at IS NULL AND (retry_after IS NULL OR retry_after <= ?2) ORDER BY" +
      priority + " LIMIT ?1) ORDER BY" + priority;
  std::lock_guard lock(mutex_);
  const std::string now_text = now();
  auto& st = prepare(sql.c_str());
  ResetGuard g(st);
  st.bind(1, static_cast<long long>(limit)).bind(2, now_text);
  return outbox_rows(st);
}

std::vector<Json> LocalStore::unsynced_outbox(int limit) {
  flush_queued();
  // Ignores retry_after and type, so rows held back are included, oldest id first.
  static const std::string sql = std::string("SELECT ") + kOutboxColumns +
                                 " FROM sync_outbox WHERE synced_at IS NULL ORDER BY id LIMIT ?1";
  std::lock_guard lock(mutex_);
  auto& st = prepare(sql.c_str());
  ResetGuard g(st);
  st.bind(1, static_cast<long long>(limit));
  return outbox_rows(st);
}

std::vector<Json> LocalStore::list_outbox(const std::optional<std::string>& entity_type,
                                          int limit) {
  // A NULL ?1 switches the type filter off. Rows already synced are listed too.
  static const std::string sql = std::string("SELECT ") + kOutboxColumns +
                                 " FROM sync_outbox WHERE (?1 IS NULL OR entity_type=?1)"
                                 " ORDER BY id LIMIT ?2";
  flush_queued();
  std::lock_guard lock(mutex_);
  auto& st = prepare(sql.c_str());
  ResetGuard g(st);
  if (entity_type) {
    st.bind(1, *entity_type);
  } else {
    st.bind_null(1);
  }
  // SQLite takes a negative limit as no limit.
  st.bind(2, static_cast<long long>(limit));
  return outbox_rows(st);
}

bool LocalStore::mark_synced(const std::string& idempotency_key,
                             const std::optional<Json>& sent_payload) {
  return write(
      [&] { return mark_synced_locked(idempotency_key, sent_payload ? &*sent_payload : nullptr); });
}

int LocalStore::mark_synced_many(const std::vector<std::pair<std::string, Json>>& sent) {
  if (sent.empty()) return 0;
  // All marks share one transaction, so an unreadable row throws and undoes the others. Keys that
  // are gone or whose payload changed are not counted.
  return write([&] {
    int marked = 0;
    for (const auto& [key, payload] : sent) marked += mark_synced_locked(key, &payload) ? 1 : 0;
    return marked;
  });
}

// Without a sent payload the row is marked unconditionally, and the result is true even if the key
// matches nothing.
bool LocalStore::mark_synced_locked(const std::string& idempotency_key, const Json* sent_payload) {
  if (sent_payload) {
    // A key re-enqueued while its older payload was on the wire must stay
    // pending: the server has not seen the new payload yet.
    auto& st = prepare("SELECT payload FROM sync_outbox WHERE idempotency_key=?1");
    ResetGuard g(st);
    st.bind(1, idempotency_key);
    if (!st.step()) return false;
    Json stored;
    try {
      stored = Json::parse(st.text(0));
    } catch (const Json::exception&) {
      throw StoreError("Unreadable payload JSON in sync_outbox row " + idempotency_key);
    }
    // Parsed values are compared, so the formatting of the stored text does not matter.
    if (stored != *sent_payload) return false;
  }
  const std::string ts = now();
  {
    auto& st = prepare("UPDATE sync_outbox SET synced_at=?1 WHERE idempotency_key=?2");
    ResetGuard g(st);
    st.bind(1, ts).bind(2, idempotency_key);
    st.run();
  }
  // Keys that belong to no answer match nothing here, so other outbox types pass through
  // unchanged.
  auto& st = prepare("UPDATE local_answers SET synced=1 WHERE idempotency_key=?1");
  ResetGuard g(st);
  st.bind(1, idempotency_key);
  st.run();
  return true;
}

void LocalStore::defer_outbox(const std::string& idempotency_key, const std::string& reason) {
  write([&] {
    const std::string now_text = now();
    long long attempts = 0;
    {
      auto& st = prepare("SELECT attempts FROM sync_outbox WHERE idempotency_key=?1");
      ResetGuard g(st);
      st.bind(1, idempotency_key);
      // An unknown key leaves an empty transaction to commit and is not an error.
      if (!st.step()) return;
      attempts = st.int64(0);
    }
    // Counts from the store's own clock, the one pending_outbox compares with; the system clock
    // serves only if that text does not parse.
    const double base = core::parse_iso_seconds(now_text).value_or(core::wall_seconds());
    // The delay doubles with each earlier failure: 0 attempts give the base, 3 give eight times
    // the base, up to the maximum. Capping the exponent at 16 keeps the power small however high
    // the count grows.
    const double delay = std::min(
        OUTBOX_RETRY_MAX_SECONDS,
        OUTBOX_RETRY_BASE_SECONDS * std::pow(2.0, static_cast<double>(std::min(attempts, 16LL))));
    auto& st = prepare(
        "UPDATE sync_outbox SET attempts=attempts+1, last_error=?1, retry_after=?2"
        " WHERE idempotency_key=?3");
    ResetGuard g(st);
    st.bind(1, cut_chars(reason, OUTBOX_ERROR_MAX_CHARS))
        .bind(2, core::iso_utc_from_seconds(base + delay))
        .bind(3, idempotency_key);
    st.run();
  });
}

// Records the failure as defer_outbox does but leaves retry_after alone, so it adds no wait before
// the next send.
void LocalStore::mark_outbox_error(const std::string& idempotency_key, const std::string& error) {
  write([&] {
    auto& st = prepare(
        "UPDATE sync_outbox SET attempts=attempts+1, last_error=?1 WHERE idempotency_key=?2");
    ResetGuard g(st);
    st.bind(1, cut_chars(error, OUTBOX_ERROR_MAX_CHARS)).bind(2, idempotency_key);
    st.run();
  });
}

// ---- key/value ----------------------------------------------------------------

void LocalStore::set_kv(const std::string& key, const std::string& value) {
  write([&] {
    auto& st = prepare(
        "INSERT INTO kv (key, value) VALUES (?1,?2)"
        " ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    ResetGuard g(st);
    st.bind(1, key).bind(2, value);
    st.run();
  });
}

std::optional<std::string> LocalStore::get_kv(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& st = prepare("SELECT value FROM kv WHERE key=?1");
  ResetGuard g(st);
  st.bind(1, key);
  // A missing key gives nothing, while a stored empty value gives an empty string.
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

}  // namespace ovira::database
