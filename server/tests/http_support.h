#pragma once

// A real ovira-exam-server process on a loopback port, and a small libcurl
// client to talk to it.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto.h"
#include "db.h"
#include "mariadb_fixture.h"
#include "support/test_support.h"

namespace ovira::server::testing {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct Reply {
  long status = 0;
  std::string body;
  std::string content_type;
  Json json() const {
    try {
      return Json::parse(body);
    } catch (const Json::parse_error&) {
      return nullptr;
    }
  }
};

inline std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

inline Reply http(const std::string& method, const std::string& url, const std::string& body = "",
                  const std::vector<std::string>& headers = {}) {
  CURL* c = curl_easy_init();
  Reply r;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) r.content_type = ct;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

// The port of a "http://host:port" address.
inline int port_of(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// Sends `bytes` as they are over a new loopback connection and returns
// everything the server sends back until it closes the connection or
// `timeout_seconds` pass. `closed` tells which of the two happened.
struct RawReply {
  std::string text;
  bool closed = false;
  long status() const {
    if (text.rfind("HTTP/1.", 0) != 0 || text.size() < 12) return 0;
    return std::stol(text.substr(9, 3));
  }
};
inline RawReply raw_http(const std::string& url, const std::string& bytes,
                         double timeout_seconds = 10.0) {
  RawReply r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return r;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_of(url)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
  std::size_t sent = 0;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        r.closed = true;
        break;
      }
      r.text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 65536),
                         MSG_NOSIGNAL);
      if (n < 0)
        sent = bytes.size();  // the server stopped reading; keep what it said
      else
        sent += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return r;
}

// Where a test's server keeps its data.
enum class Backend { SQLITE, MARIADB };

// Why a server on `backend` cannot run here ("" when it can): MariaDB needs
// the Debian package's mariadbd.
inline std::string backend_missing(Backend backend) {
  if (backend == Backend::MARIADB && !MariaDbServer::instance().available())
    return "MariaDB tests skipped: " + MariaDbServer::instance().reason();
  return {};
}

class ServerProcess {
 public:
  // Creates the database with the demo content (password given) once: a
  // SQLite file in `dir`, or a new database on the test MariaDB server.
  explicit ServerProcess(const fs::path& dir, std::vector<std::string> extra_args = {},
                         bool storage = true, Backend backend = Backend::SQLITE)
      : dir_(dir), storage_(storage), extra_args_(std::move(extra_args)) {
    db_ = backend == Backend::MARIADB ? MariaDbServer::instance().new_database()
                                      : (dir / "exam.db").string();
    auto init = admin({"init", "--demo", "--demo-password", "demo-secret-pw"});
    if (init.exit_status != 0) throw std::runtime_error("init failed: " + init.err);
    start();
  }
  // A further server on the database of `first` (already made), as a second
  // process behind the same address would be.
  ServerProcess(const fs::path& dir, const ServerProcess& first)
      : dir_(dir), storage_(true), extra_args_(first.extra_args_), db_(first.db_) {
    start();
  }
  ~ServerProcess() { stop(); }

  void start() {
    std::vector<std::string> args = {"serve", "--db", db_, "--host", "127.0.0.1", "--port", "0"};
    if (storage_) {
      args.push_back("--storage");
      args.push_back((dir_ / "storage").string());
    }
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    auto out = dir_ / "server.out";
    child_ = std::make_unique<ovira::testing::ChildProcess>(
        OVIRA_EXAM_SERVER, args,
        std::map<std::string, std::string>{{"OVIRA_SIGNING_SECRET", "test-signing-key"}}, out,
        dir_ / "server.err");
    bool up = ovira::testing::wait_until(
        [&] {
          for (const auto& line : ovira::testing::read_lines(out)) {
            auto j = Json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("listening")) {
              url_ = j["listening"].get<std::string>();
              return true;
            }
          }
          return false;
        },
        30.0);
    if (!up)
      throw std::runtime_error("server did not start: " +
                               ovira::testing::read_text(dir_ / "server.err"));
  }

  void stop() {
    if (!child_) return;
    child_->send_signal(SIGTERM);
    child_->wait(10.0);
    child_.reset();
  }

  ovira::testing::ProcessResult admin(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, {"--db", db_});
    return ovira::testing::run_process(OVIRA_EXAM_SERVER, args, {}, 60.0);
  }

  const std::string& url() const { return url_; }
  // The --db value: a SQLite file or a mysql:// address.
  const std::string& db_url() const { return db_; }
  fs::path storage_dir() const { return dir_ / "storage"; }
  // What the server wrote to standard error (its log) so far.
  std::string log() const { return ovira::testing::read_text(dir_ / "server.err"); }
  // Still serving (not crashed); a stopped process is reaped.
  bool running() { return child_ && !child_->wait(0.0); }

 private:
  fs::path dir_;
  bool storage_;
  std::vector<std::string> extra_args_;
  std::string db_;
  std::string url_;
  std::unique_ptr<ovira::testing::ChildProcess> child_;
};

inline const char* DEMO_PASSWORD = "demo-secret-pw";
inline const std::int64_t PRACTICE = 1;  // the demo practice exam (three attempts, marks shown)
inline const std::int64_t MOCK = 2;      // the demo mock paper (once only)

// One server per test with the demo data, and the calls a student's client makes.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = backend_missing(backend()); !missing.empty())
      GTEST_SKIP() << missing;
    server = std::make_unique<ServerProcess>(dir.path(), server_args(), true, backend());
  }
  // The database back end of the server a test case starts.
  virtual Backend backend() const { return Backend::SQLITE; }
  // Extra command-line options of the server a test case starts.
  virtual std::vector<std::string> server_args() const { return {}; }

  Reply login(const std::string& user = "demo", const std::string& pw = DEMO_PASSWORD) {
    return http("POST", server->url() + "/api/auth/login",
                Json{{"username", user}, {"password", pw}}.dump(),
                {"Content-Type: application/json"});
  }
  std::string sign_in(const std::string& user = "demo", const std::string& pw = DEMO_PASSWORD) {
    Reply r = login(user, pw);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("token", "");
  }
  Reply get(const std::string& path, const std::string& token) {
    return http("GET", server->url() + path, "",
                {"Authorization: Bearer " + token, "Accept: application/json"});
  }
  Reply post(const std::string& path, const std::string& token, const std::string& body) {
    return http("POST", server->url() + path, body,
                {"Authorization: Bearer " + token, "Content-Type: application/json",
                 "X-Ovira-Version: 0.2.11"});
  }
  Reply post(const std::string& path, const std::string& token, const Json& body) {
    return post(path, token, body.dump());
  }

 public:
  // post() for helpers outside the fixture.
  Reply post_json(const std::string& path, const std::string& token, const Json& body) {
    return post(path, token, body.dump());
  }

 protected:
  Json start(const std::string& token, std::int64_t exam, const std::string& uuid = new_uuid(),
             long want = 200) {
    Json body = {{"exam_id", exam},
                 {"attempt_uuid", uuid},
                 {"session_uuid", new_uuid()},
                 {"question_order", Json::array()},
                 {"option_order", Json::object()},
                 {"start_wall_utc", "2026-12-15T04:00:00.000000+00:00"},
                 {"remaining_ms", 900000},
                 {"elapsed_ms", 0}};
    Reply r = post("/api/student/attempts", token, body);
    EXPECT_EQ(r.status, want) << r.body;
    return r.json();
  }
  static Json answer_item(const std::string& attempt, std::int64_t qid, const Json& labels,
                          const Json& value,
                          const std::string& updated = "2026-12-15T04:01:00.000000+00:00") {
    std::string key = attempt + ":" + std::to_string(qid);
    return {{"entity_type", "attempt_answer"},
            {"idempotency_key", key},
            {"payload",
             {{"attempt_uuid", attempt},
              {"question_id", qid},
              {"selected_labels", labels},
              {"numerical_value", value},
              {"status", "answered"},
              {"time_spent_ms", 1200},
              {"client_updated_at", updated},
              {"idempotency_key", key}}}};
  }
  Json sync(const std::string& token, const Json& items) {
    Reply r = post("/api/student/sync", token, Json{{"items", items}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // Question ids of an exam's paper with their correct labels / value.
  Json paper(const std::string& token, std::int64_t exam) {
    Reply r = get("/api/student/exams/" + std::to_string(exam) + "/paper", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // The answer key of an exam as the server's database holds it (the paper a
  // student receives has none): question id -> {"labels": [...], "value": x}.
  std::map<std::int64_t, Json> answer_key(std::int64_t exam) {
    Db db(server->db_url());
    std::map<std::int64_t, Json> key;
    Stmt q(db,
           "SELECT q.id, q.numerical_answer FROM exam_questions eq JOIN questions q ON q.id = "
           "eq.question_id WHERE eq.exam_id = ?");
    q.bind(1, exam);
    while (q.step())
      key[q.get_int(0)] = {{"labels", Json::array()},
                           {"value", q.is_null(1) ? Json(nullptr) : Json(q.get_double(1))}};
    for (auto& [id, k] : key) {
      Stmt o(db,
             "SELECT label FROM question_options WHERE question_id = ? AND is_correct = 1 ORDER "
             "BY display_order, id");
      o.bind(1, id);
      while (o.step()) k["labels"].push_back(o.get_text(0));
    }
    return key;
  }
  std::int64_t count(const std::string& sql) {
    Db db(server->db_url());
    return db.scalar_int(sql).value_or(-1);
  }

  ovira::testing::TempDir dir;
  std::unique_ptr<ServerProcess> server;
};

// ServerTest once per database back end.
class BackendTest : public ServerTest, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend backend() const override { return GetParam(); }
};

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::MARIADB ? "MariaDb" : "Sqlite";
}

// The parameters of a suite run once per back end.
inline auto both_backends() {
  return ::testing::Values(Backend::SQLITE, Backend::MARIADB);
}

}  // namespace ovira::server::testing
