// Local store and outbox push costs, each reported against the raw operation
// it wraps:
//  - save_answer (answer row + outbox row + commit) against a bare SQLite
//    insert-and-commit of one row on a file with the same settings;
//  - pending_outbox(30) over 100 000 outbox rows of which 1 000 are pending,
//    against a bare indexed SELECT of 30 pending ids;
//  - one flush_http push of 30 items to a loopback server against the bare
//    HTTP round trip of the same request body.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "app/api/api_client.h"
#include "app/database/local_store.h"
#include "app/logging/log.h"
#include "app/net/http.h"
#include "app/sync/sync_worker.h"
#include "bench_main.h"

namespace fs = std::filesystem;
using ovira::database::Json;
using ovira::database::LocalStore;

namespace {

// The folder is created on the first call and shared by every database below. The process id in
// its name keeps two simultaneous runs apart, and main removes it after the last run.
fs::path scratch_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("ovira_store_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Accepts DONE and ROW besides OK because it wraps sqlite3_step as well as open, exec and prepare.
// Any other code aborts the program, so a failed statement never ends up in a timing.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// ---- save_answer vs bare insert ------------------------------------------------

void BM_BareInsertCommit(benchmark::State& state) {
  const fs::path p = scratch_dir() / "bare.db";
  // Google Benchmark may call this function several times while it settles the iteration count,
  // and CREATE TABLE below would fail on a file left by the previous call.
  fs::remove(p);
  sqlite3* db = nullptr;
  check(sqlite3_open(p.c_str(), &db), db);
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db, "CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT NOT NULL)", nullptr, nullptr,
                     nullptr),
        db);
  sqlite3_stmt* st = nullptr;
  // Prepared once, so parsing the SQL is not timed. OR REPLACE is needed because keys repeat: a
  // plain INSERT would break the primary key on the 101st iteration.
  check(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t (k, v) VALUES (?1, ?2)", -1, &st, nullptr),
        db);
  long long i = 0;
  const std::string value = R"({"selected_labels":["A"],"status":"ANSWERED"})";
  for (auto _ : state) {
    // Keys run from att:0 to att:99 and then start again, so i = 100 rewrites att:0. The table
    // stays at 100 rows at most, and the cost does not drift with the iteration count.
    const std::string key = "att:" + std::to_string(i++ % 100);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(st), db);  // autocommit: one transaction, one commit
    // A stepped statement refuses new bindings until it is reset, so the next key could not be
    // bound without this.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_BareInsertCommit)->MinTime(2.0);

void BM_SaveAnswer(benchmark::State& state) {
  const fs::path p = scratch_dir() / "store.db";
  fs::remove(p);
  LocalStore store(p, "bench");
  long long i = 0;
  for (auto _ : state) {
    // Same cycle of 100 keys as the bare insert. The increment happens here, so the call below
    // sees the new i: the first call passes q = 0 and i = 1, the 101st q = 0 and i = 101.
    const long long q = i++ % 100;
    store.save_answer("att", q, std::vector<std::string>{"A"}, std::nullopt, "ANSWERED", i,
                      "att:" + std::to_string(q));
  }
}
BENCHMARK(BM_SaveAnswer)->MinTime(2.0);

// ---- pending_outbox with a long synced history ------------------------------------

constexpr int kHistory = 100000;
// The history holds exactly this many pending rows only while the number divides kHistory. Above
// kHistory the integer quotient becomes 0 and the modulo in history_store divides by zero.
// BM_PendingOutbox30 needs at least 30.
constexpr int kPending = 1000;

// Built once, by whichever select benchmark runs first and before its timed loop, so both measure
// against the same file.
fs::path history_store() {
  static const fs::path p = [] {
    // The LocalStore in the block below creates the schema and is closed again before the raw
    // connection opens; the INSERT relies on its sync_outbox table.
    const fs::path path = scratch_dir() / "history.db";
    { LocalStore create(path, "bench"); }
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    // One transaction for all the rows; otherwise each of the 100 000 inserts would commit on its
    // own.
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO sync_outbox (idempotency_key, entity_type, payload,"
                             " created_at, synced_at) VALUES (?1, ?2, ?3, 't', ?4)",
                             -1, &st, nullptr),
          db);
    const char* types[] = {"attempt_answer", "proctoring_event", "risk_score", "attempt_heartbeat"};
    for (int i = 0; i < kHistory; ++i) {
      const std::string key = std::string("k").append(std::to_string(i));
      const std::string payload = R"({"n":)" + std::to_string(i) + R"(,"labels":["A","C"]})";
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      // Pending rows have i divisible by 100, hence also by 4, so all of them are
      // "attempt_answer". The other three types occur only among the synced rows.
      sqlite3_bind_text(st, 2, types[i % 4], -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, payload.c_str(), -1, SQLITE_TRANSIENT);
      // Every 100th row is still pending: 1 000 of 100 000.
      if (i % (kHistory / kPending) == 0) {
        // sqlite3_reset keeps old bindings, so NULL must be bound explicitly: row 100 would
        // otherwise inherit the timestamp of row 99 and count as synced.
        sqlite3_bind_null(st, 4);
      } else {
        sqlite3_bind_text(st, 4, "2026-12-15T00:00:00+00:00", -1, SQLITE_STATIC);
      }
      check(sqlite3_step(st), db);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
    return path;
  }();
  return p;
}

void BM_BarePendingSelect(benchmark::State& state) {
  const fs::path p = history_store();
  sqlite3* db = nullptr;
  check(sqlite3_open(p.c_str(), &db), db);
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT id, payload FROM sync_outbox WHERE synced_at IS NULL"
                           " ORDER BY id LIMIT 30",
                           -1, &st, nullptr),
        db);
  for (auto _ : state) {
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    // Rewinds the finished query so that the next iteration runs it again from the first row.
    sqlite3_reset(st);
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_BarePendingSelect)->Unit(benchmark::kMicrosecond);

void BM_PendingOutbox30(benchmark::State& state) {
  LocalStore store(history_store(), "bench");
  for (auto _ : state) {
    auto rows = store.pending_outbox(30);
    if (rows.size() != 30) state.SkipWithError("expected 30 pending rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_PendingOutbox30)->Unit(benchmark::kMicrosecond);

// ---- one push of 30 items ----------------------------------------------------

// A minimal loopback HTTP server: reads one request per connection and
// answers with every idempotency key of its items as synced.
class SyncServer {
 public:
  // Port 0 lets the kernel pick a free port, and getsockname reads it back for url(). The thread
  // starts last, once the socket is listening and port_ is set.
  SyncServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: stop_ is set before shutdown wakes the blocked accept, so the loop sees it
  // and ends. The join keeps the members alive until the thread is done with them.
  ~SyncServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void loop() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string data;
      char buf[65536];
      std::size_t head = std::string::npos, length = 0;
      // A request can arrive in pieces. It is complete at head + 4 + length bytes, the 4 being the
      // blank line: with head = 120 and a length of 50, at 174 bytes.
      for (;;) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (head == std::string::npos && (head = data.find("\r\n\r\n")) != std::string::npos) {
          // The match is case-sensitive and must lie before the end of the headers, so the same
          // text in a body is ignored. Without it length stays 0 and the reply lists no keys.
          const auto cl = data.find("Content-Length: ");
          if (cl != std::string::npos && cl < head) length = std::stoul(data.substr(cl + 16));
        }
        if (head != std::string::npos && data.size() >= head + 4 + length) break;
      }
      Json synced = Json::array();
      if (head != std::string::npos && length > 0) {
        const Json request = Json::parse(data.substr(head + 4, length));
        for (const auto& item : request["items"]) synced.push_back(item["idempotency_key"]);
      }
      const std::string body = Json{{"synced", synced}}.dump();
      const std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Started on the first call, which both HTTP benchmarks make before their timed loops, and shared
// by them.
SyncServer& sync_server() {
  static SyncServer server;
  return server;
}

Json answer_payload(int q) {
  return Json{{"attempt_uuid", "att"},
              {"question_id", q},
              {"selected_labels", {"A", "C"}},
              {"numerical_value", nullptr},
              {"status", "ANSWERED"},
              {"time_spent_ms", 1234},
              {"client_updated_at", "2026-12-15T03:00:00.000000+00:00"},
              {"idempotency_key", "att:" + std::to_string(q)}};
}

// The request is built and serialised once, outside the loop, so only the exchange itself is
// timed. Its keys and payloads are those BM_FlushHttp30 enqueues.
void BM_BareHttpRoundTrip30(benchmark::State& state) {
  Json items = Json::array();
  for (int q = 0; q < 30; ++q) {
    items.push_back({{"entity_type", "attempt_answer"},
                     {"idempotency_key", "att:" + std::to_string(q)},
                     {"payload", answer_payload(q)}});
  }
  ovira::net::HttpRequest req;
  req.method = "POST";
  req.url = sync_server().url() + "/api/student/sync";
  req.body = Json{{"items", items}}.dump();
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  for (auto _ : state) benchmark::DoNotOptimize(ovira::net::http_request(req));
}
BENCHMARK(BM_BareHttpRoundTrip30)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_FlushHttp30(benchmark::State& state) {
  const fs::path p = scratch_dir() / "push.db";
  fs::remove(p);
  LocalStore store(p, "bench");
  ovira::api::ApiClient client(sync_server().url(), "token");
  ovira::sync::SyncWorker worker(store);
  for (auto _ : state) {
    // Each push uses up its 30 rows, so they are queued again off the clock. The keys repeat every
    // round, so this relies on enqueue making a synced key pending again.
    state.PauseTiming();
    for (int q = 0; q < 30; ++q)
      store.enqueue("attempt_answer", "att:" + std::to_string(q), answer_payload(q));
    state.ResumeTiming();
    const int n = worker.flush_http(client, 30);
    // A short push would look faster than it is, so it invalidates the run. The break is needed
    // because SkipWithError does not leave the loop by itself.
    if (n != 30) {
      std::fprintf(stderr, "synced %d\n", n);
      state.SkipWithError("push did not sync 30 items");
      break;
    }
  }
}
BENCHMARK(BM_FlushHttp30)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // Real time: these operations wait on a disk flush or a socket.
  const int status = ovira::bench::run_benchmarks(
      argc, argv,
      [](const ovira::bench::RatioReporter& reporter) {
        std::printf("\nRatios against the raw operation:\n");
        // These names must match the benchmark functions. The reporter strips suffixes such as
        // "/min_time:", but after a rename the lookup gives 0 and the ratio silently disappears.
        reporter.print_ratio("save_answer / bare insert+commit", "BM_SaveAnswer",
                             "BM_BareInsertCommit");
        reporter.print_ratio("pending_outbox(30) / bare indexed select", "BM_PendingOutbox30",
                             "BM_BarePendingSelect");
        reporter.print_ratio("flush_http(30) / bare HTTP round trip", "BM_FlushHttp30",
                             "BM_BareHttpRoundTrip30");
        const double f = reporter.nanoseconds("BM_FlushHttp30");
        const double h = reporter.nanoseconds("BM_BareHttpRoundTrip30");
        // Either time is 0 when a filter left that benchmark out. As an example, f = 2000 us and h
        // = 1500 us print 25%.
        if (f > 0 && h > 0) {
          std::printf("flush_http(30): %.1f us, %.0f%% outside the HTTP round trip\n", f / 1e3,
                      100.0 * (f - h) / f);
        }
      },
      ovira::bench::RatioReporter::Clock::Real);
  fs::remove_all(scratch_dir());
  return status;
}
