#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <random>
#include <sstream>
#include <thread>

#include "app/database/local_store.h"
#include "support/test_support.h"

using ovira::database::Json;
using ovira::database::LocalStore;
using ovira::testing::TempDir;

namespace {

struct Reported {
  std::vector<std::string> answer_keys;
  long long last_heartbeat = -1;
};

// Reads the lines the child completed; a torn last line is ignored.
Reported read_report(const std::filesystem::path& out) {
  Reported r;
  std::string text = ovira::testing::read_text(out);
  const auto end = text.rfind('\n');
  text = end == std::string::npos ? "" : text.substr(0, end + 1);
  std::istringstream in(text);
  std::string kind, value;
  while (in >> kind >> value) {
    if (kind == "A") r.answer_keys.push_back(value);
    if (kind == "H") r.last_heartbeat = std::stoll(value);
  }
  return r;
}

std::string integrity(const std::filesystem::path& p) {
  sqlite3* db = nullptr;
  sqlite3_open(p.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::string result = "failed";
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return result;
}

}  // namespace

// A writer killed with SIGKILL at a random moment: every save that returned
// before the kill is in the reopened store with its outbox row, and the file
// passes SQLite's integrity check. Several rounds reuse the same file, so
// recovery of a torn write-ahead log is exercised too.
TEST(LocalStoreCrash, EverySaveThatReturnedSurvivesSigkill) {
  TempDir dir;
  const auto db = dir / "data" / "local_state.db";
  std::mt19937 rng(std::random_device{}());
  long long next_seq = 0;
  for (int round = 0; round < 4; ++round) {
    const auto out = dir / ("out" + std::to_string(round) + ".txt");
    const std::string attempt = "crash-" + std::to_string(round);
    const int min_lines = std::uniform_int_distribution<int>(5, 120)(rng);
    {
      ovira::testing::ChildProcess child(STORE_CRASH_WRITER,
                                         {db.string(), attempt, std::to_string(next_seq)}, {}, out,
                                         dir / "err.txt");
      ASSERT_TRUE(ovira::testing::wait_until(
          [&] {
            return read_report(out).answer_keys.size() >= static_cast<std::size_t>(min_lines);
          },
          60.0))
          << ovira::testing::read_text(dir / "err.txt");
      // A random extra moment so the kill lands anywhere inside a save.
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
      child.send_signal(SIGKILL);
      const auto ended = child.wait(10.0);
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->term_signal, SIGKILL);
    }
    const Reported rep = read_report(out);
    ASSERT_GE(rep.answer_keys.size(), static_cast<std::size_t>(min_lines));
    EXPECT_EQ(integrity(db), "ok");

    LocalStore store(db, "crash-test");
    std::map<std::string, Json> answers;
    for (auto& row : store.list_answers(attempt)) answers[row["idempotency_key"]] = row;
    std::map<std::string, Json> outbox;
    for (auto& row : store.list_outbox("attempt_answer", 100000)) {
      outbox[row["idempotency_key"]] = row;
    }
    for (const auto& key : rep.answer_keys) {
      ASSERT_TRUE(answers.count(key)) << "lost answer " << key;
      ASSERT_TRUE(outbox.count(key)) << "lost outbox row " << key;
      const Json& payload = outbox[key]["payload"];
      EXPECT_EQ(payload["idempotency_key"], key);
      EXPECT_EQ(payload["selected_labels"], answers[key]["selected_labels"]);
      EXPECT_EQ(payload["time_spent_ms"], answers[key]["time_spent_ms"]);
    }
    // At most the save in flight went further than the report.
    EXPECT_LE(answers.size(), rep.answer_keys.size() + 1);
    const auto hb = store.list_outbox("attempt_heartbeat");
    if (rep.last_heartbeat >= 0) {
      ASSERT_EQ(hb.size(), 1u + static_cast<std::size_t>(round));
      const Json& mine = hb.back();
      EXPECT_EQ(mine["idempotency_key"], attempt + ":hb");
      EXPECT_GE(mine["payload"]["seq"].get<long long>(), rep.last_heartbeat);
    }
    next_seq += static_cast<long long>(rep.answer_keys.size()) + 10;
  }
}
