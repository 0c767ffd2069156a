// The SQLite back end: one file, WAL, writers serialised by BEGIN IMMEDIATE.
#include <fmt/format.h>
#include <sqlite3.h>

#include "db.h"
#include "stmt_cache.h"

namespace ovira::server {

namespace {

// Reads the code and message from the connection, so it must run before another call on db
// replaces them; rc serves only when db is null. Extended codes keep the primary code in the low
// byte: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  throw DbError(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)), code,
                (code & 0xff) == SQLITE_CONSTRAINT);
}

struct FinalizeSqliteStmt {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtCache = ovira::server::StmtCache<sqlite3_stmt*, FinalizeSqliteStmt>;

// Borrows a compiled statement from the connection's cache for its lifetime and hands it back on
// destruction. It keeps a reference to the cache, so it must not outlive the SqliteDb that made
// it.
class SqliteStmt : public StmtImpl {
 public:
  SqliteStmt(sqlite3* db, std::string_view sql, StmtCache& cache)
      : db_(db), cache_(cache), text_(sql) {
    // The key is the owned copy of the SQL, because the destructor needs it after the caller's
    // view may be gone.
    stmt_ = cache_.take(text_);
    if (stmt_) return;
    const int rc = sqlite3_prepare_v3(db, text_.data(), static_cast<int>(text_.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    // Throwing here skips the destructor, so a failed prepare puts nothing in the cache.
    if (rc != SQLITE_OK) fail(db, rc, "prepare");
  }
  ~SqliteStmt() override {
    // Reset before it is kept: a statement left mid-way would hold its read
    // transaction open.
    sqlite3_reset(stmt_);
    // A reset keeps bound values; without this the next user of the same SQL would inherit them.
    sqlite3_clear_bindings(stmt_);
    cache_.give_back(text_, stmt_);
  }

  // Parameter indexes start at 1. The blob flag matters only for strings, and SQLITE_TRANSIENT
  // makes SQLite copy the bytes, so value may die before step().
  void bind(int index, const DbValue& value, bool blob) override {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(value)) {
      rc = sqlite3_bind_null(stmt_, index);
    } else if (auto* i = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(stmt_, index, *i);
    } else if (auto* d = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(stmt_, index, *d);
    } else if (blob) {
      const auto& s = std::get<std::string>(value);
      rc = sqlite3_bind_blob64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT);
    } else {
      const auto& s = std::get<std::string>(value);
      rc = sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
  }
  bool step() override {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc, "step");
  }
  // Needed before binding again: SQLite refuses to bind on a statement that has been stepped and
  // not reset.
  void reset() override {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // Ask this before reading the column: get_int turns NULL into 0 and get_text turns it into an
  // empty string.
  bool is_null(int col) const override { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::int64_t get_int(int col) const override { return sqlite3_column_int64(stmt_, col); }
  double get_double(int col) const override { return sqlite3_column_double(stmt_, col); }
  std::string get_text(int col) const override {
    // Fetch the pointer before the length, as the fetch may convert the value. An explicit length
    // keeps embedded zero bytes; a null pointer means NULL or a zero-length blob.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    if (!p) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }

 private:
  sqlite3* db_;
  StmtCache& cache_;
  std::string text_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb : public DbImpl {
 public:
  explicit SqliteDb(const std::string& path) {
    const int rc = sqlite3_open_v2(
        path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
      // A failed open can still leave a handle that owns the message, so copy the text before
      // closing.
      std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw DbError("cannot open database " + path + ": " + msg, rc);
    }
    sqlite3_busy_timeout(db_, 10000);
    // SQLite keeps this setting per connection, so it is needed on each open.
    exec("PRAGMA foreign_keys = ON");
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = NORMAL");
  }
  ~SqliteDb() override {
    // Cached statements must be finalized first, or sqlite3_close reports busy and leaves the
    // connection open.
    cache_.clear();
    sqlite3_close(db_);
  }

  std::unique_ptr<StmtImpl> prepare(std::string_view sql) override {
    return std::make_unique<SqliteStmt>(db_, sql, cache_);
  }
  void exec(std::string_view sql) override {
    char* err = nullptr;
    // sqlite3_exec needs a terminated string, which a string_view does not promise.
    const std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      const int code = sqlite3_extended_errcode(db_);
      throw DbError("exec: " + msg, code, (code & 0xff) == SQLITE_CONSTRAINT);
    }
  }
  int changes() const override { return sqlite3_changes(db_); }
  std::int64_t last_insert_id() const override { return sqlite3_last_insert_rowid(db_); }
  // One writer at a time on the file, whatever the scope.
  void begin_write(std::optional<std::int64_t> /*account*/) override { exec("BEGIN IMMEDIATE"); }
  void commit() override { exec("COMMIT"); }
  void rollback() override { exec("ROLLBACK"); }

 private:
  sqlite3* db_ = nullptr;
  StmtCache cache_;
};

}  // namespace

std::unique_ptr<DbImpl> open_sqlite(const std::string& path) {
  return std::make_unique<SqliteDb>(path);
}

}  // namespace ovira::server
