#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ovira::server {

// A failure of the database (open, prepare, step, constraint).
class DbError : public std::runtime_error {
 public:
  DbError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }
  // A unique, foreign-key or check constraint refused the change.
  bool is_constraint() const;

 private:
  int code_;
};

// A value bound to a statement parameter. Every query goes through bound
// parameters; no outside text is ever pasted into SQL.
using DbValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Db;

// One prepared statement; rows are read with the typed getters after step().
class Stmt {
 public:
  Stmt(Db& db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int index, const DbValue& value);  // 1-based
  Stmt& bind_all(const std::vector<DbValue>& values);
  Stmt& bind_blob(int index, const std::string& bytes);
  // true while a row is available.
  bool step();
  void reset();

  bool is_null(int col) const;
  std::int64_t get_int(int col) const;
  double get_double(int col) const;
  std::string get_text(int col) const;
  std::string get_blob(int col) const;
  std::optional<std::string> get_opt_text(int col) const;
  std::optional<std::int64_t> get_opt_int(int col) const;
  std::optional<double> get_opt_double(int col) const;

 private:
  Db& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A SQLite connection with foreign keys on, WAL journaling and a busy
// time-out so that the serving process and an administrator command can use
// the same file at once.
class Db {
 public:
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(std::string_view sql);
  // Runs a statement that returns no rows; returns the number of changed rows.
  int run(std::string_view sql, const std::vector<DbValue>& params = {});
  std::int64_t last_insert_id() const;
  // First column of the first row, or nothing.
  std::optional<std::int64_t> scalar_int(std::string_view sql,
                                         const std::vector<DbValue>& params = {});
  std::optional<std::string> scalar_text(std::string_view sql,
                                         const std::vector<DbValue>& params = {});

  sqlite3* handle() { return db_; }
  const std::string& path() const { return path_; }

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when destroyed without commit().
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace ovira::server
