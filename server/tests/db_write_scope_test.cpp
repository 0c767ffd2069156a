// Write transactions on real connections, on both back ends: a read-then-
// write of one account never interleaves with another of the same account
// (nor two database-wide ones with each other), and on MariaDB other
// accounts' writers go on meanwhile instead of queueing behind one lock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "db.h"
#include "mariadb_fixture.h"
#include "schema.h"

using namespace ovira::server;
using namespace ovira::server::testing;
using namespace std::chrono_literals;

namespace {

enum class Backend { SQLITE, MARIADB };

// Gives each test a database of its own, holding two students whose ids, 1 and 2, are the accounts
// the transactions name, and a one-row counter.
class WriteScopeTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::MARIADB) {
      // GTEST_SKIP returns from SetUp and the test body is then not run, so no test goes on with
      // an empty url_.
      if (!MariaDbServer::instance().available())
        GTEST_SKIP() << "MariaDB tests skipped: " << MariaDbServer::instance().reason();
      url_ = MariaDbServer::instance().new_database();
    } else {
      url_ = (dir_.path() / "exam.db").string();
    }
    Db db(url_);
    create_or_migrate(db);
    for (int user = 1; user <= 2; ++user)
      db.run(
          "INSERT INTO users (id, uuid, username, password_hash, role, is_active) "
          "VALUES (?, ?, ?, 'x', 'student', 1)",
          {std::int64_t{user}, "00000000-0000-4000-8000-00000000000" + std::to_string(user),
           "user" + std::to_string(user)});
    db.exec("CREATE TABLE tally (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
    db.exec("INSERT INTO tally (id, n) VALUES (1, 0)");
  }

  // Reads the tally and writes it back one higher, `rounds` times, each in
  // a transaction `begin` opens.
  template <typename Begin>
  void count_up(Begin begin, int rounds) {
    Db db(url_);
    for (int i = 0; i < rounds; ++i) {
      auto tx = begin(db);
      // The new value is worked out here and not in SQL (n = n + 1): if two writers both read 5,
      // both write 6 and one step is missing from the total, which is how the test notices
      // interleaving.
      const auto n = db.scalar_int("SELECT n FROM tally WHERE id = 1").value_or(-1);
      db.run("UPDATE tally SET n = ? WHERE id = 1", {n + 1});
      tx->commit();
    }
  }

  std::int64_t tally() {
    Db db(url_);
    return db.scalar_int("SELECT n FROM tally WHERE id = 1").value_or(-1);
  }

  ovira::testing::TempDir dir_;
  std::string url_;
};

// Two threads, each on its own connection, add 40 apiece, so the tally must stand at 80 after the
// first case and at 160 after the second; the row is not reset in between.
TEST_P(WriteScopeTest, ReadThenWriteOfOneScopeNeverInterleaves) {
  constexpr int ROUNDS = 40;
  const struct {
    const char* scope;
    std::function<std::unique_ptr<Transaction>(Db&)> begin;
  } cases[] = {
      {"one account",
       [](Db& db) { return std::make_unique<Transaction>(db, Transaction::Account{1}); }},
      {"database-wide", [](Db& db) { return std::make_unique<Transaction>(db); }},
  };
  std::int64_t expected = 0;
  for (const auto& c : cases) {
    std::thread other([&] { count_up(c.begin, ROUNDS); });
    count_up(c.begin, ROUNDS);
    other.join();
    expected += 2 * ROUNDS;
    EXPECT_EQ(tally(), expected) << c.scope << ": an update was lost";
  }
}

INSTANTIATE_TEST_SUITE_P(Db, WriteScopeTest, ::testing::Values(Backend::SQLITE, Backend::MARIADB),
                         [](const auto& info) {
                           return info.param == Backend::MARIADB ? "MariaDb" : "Sqlite";
                         });

using MariaDbWriteScopeTest = WriteScopeTest;

TEST_P(MariaDbWriteScopeTest, OtherAccountsGoOnWhileOneAccountsWritersWait) {
  Db holder(url_);
  // Stays open until the commit below, so whatever needs account 1 has to wait for this test.
  auto held = std::make_unique<Transaction>(holder, Transaction::Account{1});
  holder.run("UPDATE tally SET n = 100 WHERE id = 1");

  auto write_as = [this](std::int64_t user) {
    return std::async(std::launch::async, [this, user] {
      Db db(url_);
      Transaction tx(db, Transaction::Account{user});
      db.run("UPDATE users SET last_login_at = ? WHERE id = ?",
             {std::string("2026-12-15T04:00:00+00:00"), user});
      tx.commit();
    });
  };
  auto other = write_as(2);
  // The 20 s is only a ceiling for a slow machine: the first account's transaction is still open
  // here, so being ready at all shows that account 2 did not wait for it.
  EXPECT_EQ(other.wait_for(20s), std::future_status::ready)
      << "another account's writer waited for this one";
  other.get();

  auto same = write_as(1);
  // Still running after half a second means waiting, as the same write for account 2 had nothing
  // to wait for. The commit below must then let it through.
  EXPECT_EQ(same.wait_for(500ms), std::future_status::timeout)
      << "a second writer of the account did not wait";
  held->commit();
  EXPECT_EQ(same.wait_for(20s), std::future_status::ready);
  same.get();
  EXPECT_EQ(tally(), 100);
}

// Each transaction holds its own account and asks for the other's, a cycle that InnoDB breaks by
// rolling one of them back. That side gets a DbError marked as a conflict; the other gets its row
// and returns false.
TEST_P(MariaDbWriteScopeTest, ALockCycleIsReportedAsAConflictToRunAgain) {
  Db first(url_), second(url_);
  Transaction t1(first, Transaction::Account{1});
  Transaction t2(second, Transaction::Account{2});
  // Each now reaches for the other's account row.
  auto cross = [](Db& db, std::int64_t user) {
    // Each query blocks, so each needs its own thread.
    return std::async(std::launch::async, [&db, user]() -> bool {
      try {
        db.scalar_int("SELECT id FROM users WHERE id = ? FOR UPDATE", {user});
        return false;
      } catch (const DbError& e) {
        return e.is_conflict();
      }
    });
  };
  auto a = cross(first, 2);
  // Gives the first query time to be waiting before the second closes the cycle.
  std::this_thread::sleep_for(200ms);
  auto b = cross(second, 1);
  const bool conflict_a = a.get(), conflict_b = b.get();
  EXPECT_TRUE(conflict_a != conflict_b) << "exactly one side is undone and told to run again";
}

// The alias gives these cases a suite name of their own, so they can be instantiated for MariaDB
// alone.
INSTANTIATE_TEST_SUITE_P(Db, MariaDbWriteScopeTest, ::testing::Values(Backend::MARIADB),
                         [](const auto&) { return "MariaDb"; });

}  // namespace
