/*
 * Turns a --db value into a connection and puts one interface over the two back ends: the parsed
 * address selects SQLite or MariaDB, and statements and transactions forward to the implementation
 * that was opened. A query runs by preparing a statement, binding parameters numbered from 1,
 * stepping to a row and reading columns numbered from 0; the one-call helpers do that whole
 * sequence themselves. A transaction begins in its constructor and must be committed explicitly,
 * or its destructor rolls it back. Statements and transactions work through the connection object,
 * so they must end before it does.
 */
#include "db.h"

#include <cstdlib>

namespace ovira::server {

DbTarget DbTarget::parse(const std::string& db_url, const std::string& password) {
  DbTarget t;
  const std::string scheme = "mysql://";
  if (db_url.rfind(scheme, 0) != 0) {
    if (db_url.find("://") != std::string::npos)
      throw std::invalid_argument("--db must be a file or mysql://USER@HOST:PORT/DATABASE");
    t.path = db_url;
    return t;
  }
  t.backend = DbBackend::MARIADB;
  std::string rest = db_url.substr(scheme.size());
  const auto at = rest.find('@');
  const auto slash = rest.find('/');
  if (at == std::string::npos || slash == std::string::npos || at > slash)
    throw std::invalid_argument("--db must look like mysql://USER@HOST:PORT/DATABASE");
  t.user = rest.substr(0, at);
  if (t.user.find(':') != std::string::npos)
    throw std::invalid_argument(
        "put the database password in OVIRA_DB_PASSWORD, not in the --db address");
  std::string hostport = rest.substr(at + 1, slash - at - 1);
  t.database = rest.substr(slash + 1);
  // host, host:port, [v6], [v6]:port
  std::string port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string::npos)
      throw std::invalid_argument("--db must look like mysql://USER@HOST:PORT/DATABASE");
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':')
        throw std::invalid_argument("--db must look like mysql://USER@HOST:PORT/DATABASE");
      port_text = hostport.substr(close + 2);
    }
    // Takes the host from between the brackets. In [::1]:3307 the closing bracket is at index 4,
    // so the port text starts at 6 and the host is the 3 characters from index 1, "::1".
    hostport = hostport.substr(1, close - 1);
  } else if (const auto colon = hostport.find(':'); colon != std::string::npos) {
    port_text = hostport.substr(colon + 1);
    hostport = hostport.substr(0, colon);
  }
  if (!port_text.empty() || hostport.empty()) {
    try {
      std::size_t used = 0;
      t.port = std::stoi(port_text, &used);
      // stoi stops at the first character that is not a digit, so the used length is compared too:
      // "33x6" parses as 33 with 2 of 4 characters used and is refused. The catch gives this error
      // and stoi's own the same message.
      if (used != port_text.size() || t.port <= 0 || t.port > 65535)
        throw std::out_of_range(port_text);
    } catch (const std::exception&) {
      throw std::invalid_argument("the port in --db must be a number from 1 to 65535");
    }
  }
  t.host = hostport;
  if (t.user.empty() || t.host.empty() || t.database.empty() ||
      t.database.find_first_of("/?#`\"'") != std::string::npos)
    throw std::invalid_argument("--db must look like mysql://USER@HOST:PORT/DATABASE");
  t.password = password;
  return t;
}

std::string DbTarget::display() const {
  if (backend == DbBackend::SQLITE) return path;
  // A colon in the host means IPv6. The brackets that parse() removed go back on, since the port's
  // colon would be ambiguous without them.
  const bool v6 = host.find(':') != std::string::npos;
  return "mysql://" + user + "@" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) +
         "/" + database;
}

std::string db_password_from_env() {
  const char* v = std::getenv("OVIRA_DB_PASSWORD");
  return v ? std::string(v) : std::string();
}

Stmt::Stmt(Db& db, std::string_view sql) : impl_(db.impl().prepare(sql)) {}
Stmt::~Stmt() = default;

Stmt& Stmt::bind(int index, const DbValue& value) {
  impl_->bind(index, value, false);
  return *this;
}

Stmt& Stmt::bind_all(const std::vector<DbValue>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  return *this;
}

Stmt& Stmt::bind_blob(int index, const std::string& bytes) {
  impl_->bind(index, bytes, true);
  return *this;
}

bool Stmt::step() {
  return impl_->step();
}
void Stmt::reset() {
  impl_->reset();
}
bool Stmt::is_null(int col) const {
  return impl_->is_null(col);
}
std::int64_t Stmt::get_int(int col) const {
  return impl_->get_int(col);
}
double Stmt::get_double(int col) const {
  return impl_->get_double(col);
}
std::string Stmt::get_text(int col) const {
  return impl_->get_text(col);
}
std::string Stmt::get_blob(int col) const {
  return impl_->get_text(col);
}
// The null test comes first because the plain getters cannot express NULL; the MariaDB one, for
// instance, returns empty text for it.
std::optional<std::string> Stmt::get_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_text(col);
}
std::optional<std::int64_t> Stmt::get_opt_int(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_int(col);
}
std::optional<double> Stmt::get_opt_double(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_double(col);
}

Db::Db(const std::string& db_url) : Db(DbTarget::parse(db_url, db_password_from_env())) {}

Db::Db(const DbTarget& target) : target_(target) {
  impl_ = target_.backend == DbBackend::SQLITE ? open_sqlite(target_.path) : open_mariadb(target_);
  // The secret is not kept once connected.
  target_.password.clear();
}

Db::~Db() = default;

void Db::exec(std::string_view sql) {
  impl_->exec(sql);
}

// The first step() executes the statement, so the count is read after the loop. It belongs to the
// connection, and the next statement overwrites it.
int Db::run(std::string_view sql, const std::vector<DbValue>& params) {
  Stmt st(*this, sql);
  st.bind_all(params);
  while (st.step()) {
  }
  return impl_->changes();
}

std::int64_t Db::last_insert_id() const {
  return impl_->last_insert_id();
}

// Nothing is returned both when there is no row and when the first column is NULL; a caller cannot
// tell the two apart.
std::optional<std::int64_t> Db::scalar_int(std::string_view sql,
                                           const std::vector<DbValue>& params) {
  Stmt st(*this, sql);
  st.bind_all(params);
  if (!st.step()) return std::nullopt;
  return st.get_opt_int(0);
}

std::optional<std::string> Db::scalar_text(std::string_view sql,
                                           const std::vector<DbValue>& params) {
  Stmt st(*this, sql);
  st.bind_all(params);
  if (!st.step()) return std::nullopt;
  return st.get_opt_text(0);
}

Transaction::Transaction(Db& db) : db_(db) {
  db_.impl().begin_write(std::nullopt);
}

Transaction::Transaction(Db& db, Account account) : db_(db) {
  db_.impl().begin_write(account.user_id);
}

Transaction::~Transaction() {
  if (!done_) {
    try {
      db_.impl().rollback();
    } catch (const DbError&) {
      // The transaction is already gone (the connection rolled it back).
    }
  }
}

void Transaction::commit() {
  db_.impl().commit();
  // Reached only when the commit succeeded. If it throws, done_ stays false and the destructor
  // still tries a rollback.
  done_ = true;
}

}  // namespace ovira::server
