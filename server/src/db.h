#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ovira::server {

// A failure of the database (open, prepare, step, constraint).
class DbError : public std::runtime_error {
 public:
  DbError(const std::string& what, int code, bool constraint = false, bool conflict = false)
      : std::runtime_error(what), code_(code), constraint_(constraint), conflict_(conflict) {}
  int code() const { return code_; }
  // A unique, foreign-key or check constraint refused the change.
  bool is_constraint() const { return constraint_; }
  // The database undid the whole transaction to break a lock cycle with
  // another one (a deadlock); running it again from the start is expected
  // to succeed.
  bool is_conflict() const { return conflict_; }

 private:
  int code_;
  bool constraint_;
  bool conflict_;
};

// A value bound to a statement parameter. Every query goes through bound
// parameters; no outside text is ever pasted into SQL.
using DbValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

enum class DbBackend { SQLITE, MARIADB };

// Where the database is: a SQLite file, or a MariaDB/MySQL server given as
// mysql://USER@HOST:PORT/DATABASE (the password never travels in the
// address; it comes from OVIRA_DB_PASSWORD).
struct DbTarget {
  DbBackend backend = DbBackend::SQLITE;
  std::string path;  // SQLite file
  std::string user, host, database;
  int port = 3306;
  std::string password;

  // Reads a --db value; throws std::invalid_argument with a readable text.
  // `password` is used for a server address (the SQLite file needs none).
  static DbTarget parse(const std::string& db_url, const std::string& password = "");
  // The address without any secret, for logs and command output.
  std::string display() const;
};

// Reads OVIRA_DB_PASSWORD (empty when unset).
std::string db_password_from_env();

class Db;

// How one back end runs a prepared statement (see db_sqlite.cpp, db_mariadb.cpp).
class StmtImpl {
 public:
  virtual ~StmtImpl() = default;
  virtual void bind(int index, const DbValue& value, bool blob) = 0;
  virtual bool step() = 0;
  virtual void reset() = 0;
  virtual bool is_null(int col) const = 0;
  virtual std::int64_t get_int(int col) const = 0;
  virtual double get_double(int col) const = 0;
  virtual std::string get_text(int col) const = 0;
};

class DbImpl {
 public:
  virtual ~DbImpl() = default;
  virtual std::unique_ptr<StmtImpl> prepare(std::string_view sql) = 0;
  // One or more statements separated by ";" (no parameters).
  virtual void exec(std::string_view sql) = 0;
  virtual int changes() const = 0;
  virtual std::int64_t last_insert_id() const = 0;
  // A write transaction, whichever process the others run in. With an
  // account (a user id) it excludes the other writers of that account;
  // without one, the other writers without one (see Transaction).
  virtual void begin_write(std::optional<std::int64_t> account) = 0;
  // false once the connection to the database server was lost.
  virtual bool alive() const { return true; }
  virtual void commit() = 0;
  virtual void rollback() = 0;
};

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
  std::unique_ptr<StmtImpl> impl_;
};

// A connection to the server's database. SQLite: foreign keys on, WAL
// journaling and a busy time-out so that the serving process and an
// administrator command can use the same file at once. MariaDB: strict SQL,
// UTC, ANSI quotes (the same statements run on both), read-committed.
class Db {
 public:
  // A SQLite path or a mysql:// address (password from OVIRA_DB_PASSWORD).
  explicit Db(const std::string& db_url);
  explicit Db(const DbTarget& target);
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

  DbBackend backend() const { return target_.backend; }
  const DbTarget& target() const { return target_; }
  // The database's address for output (a path, or mysql://user@host:port/db).
  std::string path() const { return target_.display(); }
  DbImpl& impl() { return *impl_; }

 private:
  DbTarget target_;
  std::unique_ptr<DbImpl> impl_;
};

// A write transaction, rolled back when destroyed without commit(). A
// read-then-write inside one sees no other writer of the same scope in
// between, whichever process it runs in:
// - an account's transaction (a student's request, an administrator's
//   change to one attempt) excludes the other transactions of that account
//   only, so students do not wait for each other (MariaDB: the account's
//   users row locked FOR UPDATE at the start);
// - a database-wide one (the other administrator commands, the schema)
//   excludes the other database-wide ones (MariaDB: a named lock); it meets
//   account transactions only on rows both change, where row locks order them.
// SQLite has one writer at a time for either (BEGIN IMMEDIATE). Statements
// read what was committed before them, and unique keys catch what two
// scopes could both insert.
class Transaction {
 public:
  explicit Transaction(Db& db);
  struct Account {
    std::int64_t user_id;
  };
  Transaction(Db& db, Account account);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

// Back-end constructors (one file each).
std::unique_ptr<DbImpl> open_sqlite(const std::string& path);
std::unique_ptr<DbImpl> open_mariadb(const DbTarget& target);

}  // namespace ovira::server
