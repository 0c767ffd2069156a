// The MariaDB/MySQL back end (MariaDB Connector/C): server-side prepared
// statements for every query, results buffered on the client so that a
// statement may run while another one's rows are still being read, and the
// same SQL text as on SQLite (ANSI quotes, UTC, strict mode).
#include "db.h"

#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "stmt_cache.h"

namespace ovira::server {

namespace {

// Selects the errors that DbError reports through is_constraint(): duplicate keys, foreign keys in
// both directions, NULL in a column that forbids it, and failed checks.
bool is_constraint_errno(unsigned e) {
  return e == ER_DUP_ENTRY || e == ER_DUP_KEY || e == ER_NO_REFERENCED_ROW_2 ||
         e == ER_ROW_IS_REFERENCED_2 || e == ER_NO_REFERENCED_ROW || e == ER_ROW_IS_REFERENCED ||
         e == ER_BAD_NULL_ERROR || e == 4025 /* CONSTRAINT_FAILED */ ||
         e == 3819 /* check constraint (MySQL) */;
}

// Client errors that mean the connection is gone (server restarted, network).
bool is_lost_errno(unsigned e) {
  return e == 2006 /* CR_SERVER_GONE_ERROR */ || e == 2013 /* CR_SERVER_LOST */ ||
         e == 2055 /* CR_SERVER_LOST_EXTENDED */;
}

// Copies the connection's error into a DbError and throws it. A lost connection is noted in *lost
// first, which makes alive() false and keeps statements from going back to the cache. Only a
// deadlock counts as a conflict; a lock wait that timed out does not.
[[noreturn]] void fail_conn(MYSQL* c, std::string_view what, bool* lost) {
  const unsigned e = mysql_errno(c);
  if (is_lost_errno(e)) *lost = true;
  throw DbError(fmt::format("{}: {}", what, mysql_error(c)), static_cast<int>(e),
                is_constraint_errno(e), e == ER_LOCK_DEADLOCK);
}

// The same for a statement handle, which keeps its own error number and text apart from the
// connection's.
[[noreturn]] void fail_stmt(MYSQL_STMT* s, std::string_view what, bool* lost) {
  const unsigned e = mysql_stmt_errno(s);
  if (is_lost_errno(e)) *lost = true;
  throw DbError(fmt::format("{}: {}", what, mysql_stmt_error(s)), static_cast<int>(e),
                is_constraint_errno(e), e == ER_LOCK_DEADLOCK);
}

bool digits(std::string_view s, std::size_t from, std::size_t n) {
  if (from + n > s.size()) return false;
  for (std::size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The server's own time stamps are ISO 8601 UTC text
// ("2026-12-15T04:00:00.123456+00:00"); a TIMESTAMP column takes
// "2026-12-15 04:00:00.123456" (the session runs in UTC).
std::optional<std::string> iso_utc_to_sql(const std::string& s) {
  // The shortest accepted text has 25 characters: 19 up to the seconds and 6 for +00:00. Text that
  // does not match, including one with another offset, returns nothing, and execute() then binds
  // it unchanged.
  if (s.size() < 25 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2) || s[10] != 'T' || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) ||
      s[16] != ':' || !digits(s, 17, 2))
    return std::nullopt;
  if (s.compare(s.size() - 6, 6, "+00:00") != 0) return std::nullopt;
  std::size_t end = 19;
  if (s.size() > 25) {
    // With a fraction, 26 characters are fixed: the 19, the dot and the offset. The 32 characters
    // of 2026-12-15T04:00:00.123456+00:00 leave 32 - 26 = 6 digits, the most allowed, and the copy
    // ends at index 26, before the offset.
    if (s[19] != '.' || !digits(s, 20, s.size() - 26) || s.size() - 26 > 6) return std::nullopt;
    end = s.size() - 6;
  }
  std::string out = s.substr(0, end);
  out[10] = ' ';
  return out;
}

// The way back from iso_utc_to_sql: utc is true for TIMESTAMP columns and false for DATETIME and
// DATE. The UTC form writes all six fraction digits even when they are zero, so these stamps have
// one length and sort as text in time order.
std::string time_text(const MYSQL_TIME& t, bool utc) {
  if (utc)
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", t.year, t.month, t.day,
                       t.hour, t.minute, t.second, t.second_part);
  // Local wall-clock times keep the form they were written in.
  if (t.second == 0 && t.second_part == 0)
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

struct CloseMariaStmt {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtCache = ovira::server::StmtCache<MYSQL_STMT*, CloseMariaStmt>;

// One use of a prepared statement. The first step() after construction or reset() sends the
// parameters, executes and buffers the result; each successful step() then copies one row into
// row_, where the getters read it. The row count, insert id and lost flag are pointers into
// MariaDb, so a statement must be destroyed before its connection object.
class MariaStmt : public StmtImpl {
 public:
  MariaStmt(MYSQL* conn, std::string_view sql, int* changes, std::int64_t* insert_id, bool* lost,
            StmtCache* cache = nullptr)
      : conn_(conn),
        changes_(changes),
        insert_id_(insert_id),
        lost_(lost),
        cache_(cache),
        text_(sql) {
    // The one SQLite form the server's statements use that MariaDB spells differently.
    if (text_.rfind("INSERT OR IGNORE", 0) == 0) text_.replace(0, 16, "INSERT IGNORE");
    // Looks up the rewritten text, the same key the destructor uses to give the handle back. Only
    // when no handle comes out is a new one prepared.
    if (cache_) stmt_ = cache_->take(text_);
    if (!stmt_) {
      stmt_ = mysql_stmt_init(conn_);
      if (!stmt_) fail_conn(conn_, "prepare", lost_);
      if (mysql_stmt_prepare(stmt_, text_.data(), text_.size()) != 0) {
        if (is_lost_errno(mysql_stmt_errno(stmt_))) *lost_ = true;
        // The error is copied before the handle is closed, because its message lives in the
        // handle. The close has to happen here: the destructor does not run when the constructor
        // throws.
        DbError e(fmt::format("prepare: {}", mysql_stmt_error(stmt_)),
                  static_cast<int>(mysql_stmt_errno(stmt_)));
        mysql_stmt_close(stmt_);
        throw e;
      }
    }
    // The server's own parameter count sets the size. A parameter that is never bound keeps the
    // variant's first alternative and is sent as NULL.
    params_.resize(mysql_stmt_param_count(stmt_));
    blob_.resize(params_.size());
  }
  ~MariaStmt() override {
    if (meta_) mysql_free_result(meta_);
    // A statement that failed, or whose connection is gone, is not reused.
    if (cache_ && !failed_ && !*lost_) {
      // Drops the buffered rows so that the next user of the handle does not start with an old
      // result.
      mysql_stmt_free_result(stmt_);
      cache_->give_back(text_, stmt_);
    } else {
      mysql_stmt_close(stmt_);
    }
  }

  void bind(int index, const DbValue& value, bool blob) override {
    if (index < 1 || static_cast<std::size_t>(index) > params_.size())
      throw DbError(fmt::format("bind: no parameter {}", index), 0);
    params_[index - 1] = value;
    blob_[index - 1] = blob;
  }

  bool step() override {
    // Any failure leaves the statement in a state not worth reusing.
    failed_ = true;
    if (!executed_) execute();
    // No metadata means no result set, as for an INSERT. The statement has run once, and further
    // calls return false without running it again until reset().
    if (!meta_) {
      failed_ = false;
      return false;
    }
    const int rc = mysql_stmt_fetch(stmt_);
    // Only 1 is an error. Text columns are bound with empty buffers, so a good row may come back
    // as MYSQL_DATA_TRUNCATED; that is expected, and the row is read as usual.
    if (rc == 1) fail_stmt(stmt_, "fetch", lost_);
    if (rc != MYSQL_NO_DATA) read_row();
    failed_ = false;
    return rc != MYSQL_NO_DATA;
  }

  void reset() override {
    if (meta_) {
      mysql_stmt_free_result(stmt_);
      mysql_free_result(meta_);
      meta_ = nullptr;
    }
    mysql_stmt_reset(stmt_);
    executed_ = false;
    // The old values become NULL, so every parameter has to be bound again before the next step().
    for (auto& p : params_) p = nullptr;
  }

  bool is_null(int col) const override {
    return std::holds_alternative<std::nullptr_t>(value(col));
  }
  // Converts whatever the column holds: 2.9 gives 2, the text "12ab" gives 12, and NULL gives 0.
  // Callers that must tell NULL from 0 need is_null() first.
  std::int64_t get_int(int col) const override {
    const DbValue& v = value(col);
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    if (auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
    return 0;
  }
  double get_double(int col) const override {
    const DbValue& v = value(col);
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
    return 0.0;
  }
  std::string get_text(int col) const override {
    const DbValue& v = value(col);
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
    return {};
  }

 private:
  const DbValue& value(int col) const {
    static const DbValue null_value = nullptr;
    // A column outside the row, or any column before the first row was read, counts as NULL
    // instead of failing.
    if (col < 0 || static_cast<std::size_t>(col) >= row_.size()) return null_value;
    return row_[static_cast<std::size_t>(col)];
  }

  void execute() {
    // The bind structures point into the vectors below, so these get their full size now and are
    // not resized afterwards. They have to live only until mysql_stmt_execute returns.
    std::vector<MYSQL_BIND> binds(params_.size());
    std::vector<std::string> texts(params_.size());
    std::vector<std::int64_t> ints(params_.size());
    std::vector<double> doubles(params_.size());
    std::vector<my_bool> nulls(params_.size(), 0);
    for (std::size_t i = 0; i < params_.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const DbValue& v = params_[i];
      if (std::holds_alternative<std::nullptr_t>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
        nulls[i] = 1;
        b.is_null = &nulls[i];
      } else if (auto* n = std::get_if<std::int64_t>(&v)) {
        ints[i] = *n;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (auto* d = std::get_if<double>(&v)) {
        doubles[i] = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
      } else {
        const auto& s = std::get<std::string>(v);
        // Blob bytes are never rewritten. Other text in the server's UTC form is converted by its
        // shape alone, without regard to the column it goes to.
        auto converted = blob_[i] ? std::nullopt : iso_utc_to_sql(s);
        texts[i] = converted ? *converted : s;
        b.buffer_type = blob_[i] ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = texts[i].data();
        b.buffer_length = static_cast<unsigned long>(texts[i].size());
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0)
      fail_stmt(stmt_, "bind", lost_);
    if (mysql_stmt_execute(stmt_) != 0) fail_stmt(stmt_, "step", lost_);
    executed_ = true;
    *changes_ = static_cast<int>(mysql_stmt_affected_rows(stmt_));
    // A statement that reports no id leaves the earlier one in place, so last_insert_id() still
    // answers after a later statement that generated none.
    if (const auto id = mysql_stmt_insert_id(stmt_); id != 0)
      *insert_id_ = static_cast<std::int64_t>(id);
    meta_ = mysql_stmt_result_metadata(stmt_);
    if (!meta_) return;
    // Until the result is stored the connection is busy with it, and another statement on it would
    // fail as out of sync.
    if (mysql_stmt_store_result(stmt_) != 0) fail_stmt(stmt_, "step", lost_);
    const unsigned n = mysql_num_fields(meta_);
    fields_ = mysql_fetch_fields(meta_);
    // The result binds point into these members, and every fetch writes through them. They are
    // sized before the addresses are taken and must keep that size until the next execute().
    out_.assign(n, MYSQL_BIND{});
    out_ints_.assign(n, 0);
    out_doubles_.assign(n, 0.0);
    out_times_.assign(n, MYSQL_TIME{});
    out_lengths_.assign(n, 0);
    out_nulls_.assign(n, 0);
    out_errors_.assign(n, 0);
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = out_[i];
      std::memset(&b, 0, sizeof b);
      b.length = &out_lengths_[i];
      b.is_null = &out_nulls_[i];
      b.error = &out_errors_[i];
      switch (fields_[i].type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &out_ints_[i];
          break;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
        // Decimals arrive as double, so get_text() prints the shortest form of the double: 1.50
        // reads as "1.5".
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &out_doubles_[i];
          break;
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_DATE:
          b.buffer_type = fields_[i].type;
          b.buffer = &out_times_[i];
          break;
        default:
          // Text and bytes: the length first, the data by fetch_column.
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = nullptr;
          b.buffer_length = 0;
          break;
      }
    }
    if (mysql_stmt_bind_result(stmt_, out_.data()) != 0) fail_stmt(stmt_, "bind result", lost_);
  }

  void read_row() {
    const std::size_t n = out_.size();
    // Each column starts as NULL, so one flagged null can simply be skipped.
    row_.assign(n, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
      if (out_nulls_[i]) continue;
      switch (out_[i].buffer_type) {
        case MYSQL_TYPE_LONGLONG:
          row_[i] = out_ints_[i];
          break;
        case MYSQL_TYPE_DOUBLE:
          row_[i] = out_doubles_[i];
          break;
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_DATE:
          row_[i] = time_text(out_times_[i], out_[i].buffer_type == MYSQL_TYPE_TIMESTAMP);
          break;
        default: {
          // The fetch reported the full length although it copied no data, so the string gets its
          // exact size and one call from offset 0 fills it. An empty text needs no call and stays
          // an empty string, distinct from NULL.
          std::string data(out_lengths_[i], '\0');
          if (!data.empty()) {
            MYSQL_BIND b;
            std::memset(&b, 0, sizeof b);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = data.data();
            b.buffer_length = static_cast<unsigned long>(data.size());
            if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(i), 0) != 0)
              fail_stmt(stmt_, "fetch", lost_);
          }
          row_[i] = std::move(data);
        }
      }
    }
  }

  MYSQL* conn_;
  MYSQL_STMT* stmt_ = nullptr;
  int* changes_;
  std::int64_t* insert_id_;
  bool* lost_;
  StmtCache* cache_;
  std::string text_;
  bool failed_ = false;
  std::vector<DbValue> params_;
  std::vector<bool> blob_;
  bool executed_ = false;
  MYSQL_RES* meta_ = nullptr;
  MYSQL_FIELD* fields_ = nullptr;
  std::vector<MYSQL_BIND> out_;
  std::vector<std::int64_t> out_ints_;
  std::vector<double> out_doubles_;
  std::vector<MYSQL_TIME> out_times_;
  std::vector<unsigned long> out_lengths_;
  std::vector<my_bool> out_nulls_, out_errors_;
  std::vector<DbValue> row_;
};

// Splits a script into statements at ";" outside quotes; "--" comment lines go.
std::vector<std::string> split_statements(std::string_view sql) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (!quote && c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
      continue;
    }
    if (quote) {
      // A doubled quote closes and opens again at once, so the ";" in 'it''s; ok' stays inside the
      // text.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == ';') {
      // Pieces of nothing but white space are dropped, so a script may end with ";" or hold empty
      // statements.
      if (cur.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (cur.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(cur);
  return out;
}

// Owns the connection, the statement cache and the counters that its statements write to. Both
// ways of finishing a transaction go through end(), which also gives back the named lock.
class MariaDb : public DbImpl {
 public:
  explicit MariaDb(const DbTarget& t) : lock_name_("ovira-exam-server/" + t.database) {
    static std::once_flag library_once;
    // Initialising the library must not run in two threads at once; without this call the first
    // mysql_init would do it implicitly.
    std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
    conn_ = mysql_init(nullptr);
    if (!conn_) throw DbError("cannot start a database connection", 0);
    mysql_options(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const unsigned timeout = 10;
    mysql_options(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // Matched rows, not only changed ones, as SQLite counts them.
    if (!mysql_real_connect(conn_, t.host.c_str(), t.user.c_str(), t.password.c_str(),
                            t.database.c_str(), static_cast<unsigned>(t.port), nullptr,
                            CLIENT_FOUND_ROWS)) {
      // Text and number are copied out before mysql_close frees the handle that holds them.
      const std::string msg = mysql_error(conn_);
      const unsigned e = mysql_errno(conn_);
      mysql_close(conn_);
      conn_ = nullptr;
      throw DbError("cannot connect to the database " + t.display() + ": " + msg,
                    static_cast<int>(e));
    }
    // These settings last only for the session, so each new connection needs them. The UTC time
    // zone is what lets iso_utc_to_sql drop the offset and time_text write it back without
    // shifting the time.
    exec(
        "SET SESSION sql_mode = "
        "'ANSI_QUOTES,STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'; "
        "SET SESSION time_zone = '+00:00'; "
        "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED; "
        "SET SESSION innodb_lock_wait_timeout = 30; "
        "SET NAMES utf8mb4 COLLATE utf8mb4_bin");
  }
  ~MariaDb() override {
    // The cached handles belong to this connection, so the cache is emptied before it closes; the
    // member's own destructor would run too late.
    cache_.clear();
    if (conn_) mysql_close(conn_);
  }

  std::unique_ptr<StmtImpl> prepare(std::string_view sql) override {
    return std::make_unique<MariaStmt>(conn_, sql, &changes_, &insert_id_, &lost_, &cache_);
  }
  void exec(std::string_view sql) override {
    for (const auto& s : split_statements(sql)) {
      if (mysql_real_query(conn_, s.data(), s.size()) != 0) fail_conn(conn_, "exec", &lost_);
      // A result must be taken even when nobody wants it, or the next query on the connection
      // fails as out of sync.
      if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
      changes_ = static_cast<int>(mysql_affected_rows(conn_));
    }
  }
  int changes() const override { return changes_; }
  std::int64_t last_insert_id() const override { return insert_id_; }
  bool alive() const override { return !lost_; }

  void begin_write(std::optional<std::int64_t> account) override {
    if (!account) {
      // Database-wide writers one at a time across every process, as
      // SQLite's BEGIN IMMEDIATE gives them.
      MariaStmt lock(conn_, "SELECT GET_LOCK(?, 30)", &changes_, &insert_id_, &lost_, &cache_);
      lock.bind(1, lock_name_, false);
      // GET_LOCK returns 1 when the lock is held, 0 after 30 seconds of waiting and NULL on an
      // error. Anything but 1 stops here, before a transaction is open or named_lock_ is set, so
      // there is nothing to undo.
      if (!lock.step() || lock.is_null(0) || lock.get_int(0) != 1)
        throw DbError("the database stayed busy; try again", 0);
      named_lock_ = true;
    }
    try {
      exec("START TRANSACTION");
      if (account) {
        // The account's row, held to the end of the transaction: its other
        // writers (another request, another server process, an
        // administrator's change to one of its attempts) wait here, while
        // other accounts' writers go on.
        MariaStmt lock(conn_, "SELECT id FROM users WHERE id = ? FOR UPDATE", &changes_,
                       &insert_id_, &lost_, &cache_);
        lock.bind(1, *account, false);
        // Stepping runs the SELECT and so takes the row lock; the value itself is not used.
        while (lock.step()) {
        }
      }
    } catch (const DbError&) {
      try {
        // Cleans up here because the Transaction constructor is about to fail, so its destructor
        // will not run. end() also releases the named lock if it was taken.
        end("ROLLBACK");
      } catch (const DbError&) {
        // The first failure is the one to report.
      }
      throw;
    }
  }
  void commit() override { end("COMMIT"); }
  void rollback() override { end("ROLLBACK"); }

 private:
  // Ends the transaction and lets go of the named lock even when the end
  // fails (a lost connection has undone the transaction anyway).
  void end(const char* how) {
    try {
      exec(how);
    } catch (const DbError&) {
      release();
      throw;
    }
    // The lock is released only after the transaction has ended, so the next database-wide writer
    // finds this one's work already committed or undone.
    release();
  }
  void release() {
    if (!named_lock_) return;
    // Cleared before the attempt, so that a rollback following a failed commit does not release a
    // second time. Account transactions never set the flag and return above.
    named_lock_ = false;
    try {
      MariaStmt unlock(conn_, "DO RELEASE_LOCK(?)", &changes_, &insert_id_, &lost_, &cache_);
      unlock.bind(1, lock_name_, false);
      unlock.step();
    } catch (const DbError&) {
      // The lock goes with the connection.
    }
  }

  MYSQL* conn_ = nullptr;
  StmtCache cache_;
  bool lost_ = false;
  std::string lock_name_;
  bool named_lock_ = false;
  int changes_ = 0;
  std::int64_t insert_id_ = 0;
};

}  // namespace

std::unique_ptr<DbImpl> open_mariadb(const DbTarget& target) {
  return std::make_unique<MariaDb>(target);
}

}  // namespace ovira::server
