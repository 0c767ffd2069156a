// Two server processes on one database, as behind one address in a large
// centre: a sign-in on one supersedes the other's, two computers starting
// the same exam at the same moment get one attempt, and the same sync sent
// to both stores each record once.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "app/core/time_utils.h"
#include "http_support.h"
#include "service.h"

using namespace ovira::server;
using namespace ovira::server::testing;

namespace {

using MultiProcessTest = BackendTest;

Reply post_to(const std::string& url, const std::string& path, const std::string& token,
              const Json& body) {
  return http("POST", url + path, body.dump(),
              {"Authorization: Bearer " + token, "Content-Type: application/json",
               "X-Ovira-Version: 0.2.11"});
}

// Runs `a` and `b` on two threads released at the same moment.
template <typename A, typename B>
void at_once(A a, B b) {
  std::latch go(3);
  std::thread ta([&] {
    go.arrive_and_wait();
    a();
  });
  std::thread tb([&] {
    go.arrive_and_wait();
    b();
  });
  go.arrive_and_wait();
  ta.join();
  tb.join();
}

TEST_P(MultiProcessTest, ServersOnOneDatabaseAgree) {
  ovira::testing::TempDir second_dir;
  ServerProcess second(second_dir.path(), *server);
  const std::string a = server->url(), b = second.url();

  // Sign-in takeover across processes.
  const std::string on_a = sign_in();
  Reply login_b = http("POST", b + "/api/auth/login",
                       Json{{"username", "demo"}, {"password", DEMO_PASSWORD}}.dump(),
                       {"Content-Type: application/json"});
  ASSERT_EQ(login_b.status, 200) << login_b.body;
  const std::string on_b = login_b.json()["token"];
  Reply old = get("/api/student/me", on_a);
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.json()["code"], "SESSION_SUPERSEDED");
  EXPECT_EQ(get("/api/student/me", on_b).status, 200);

  // The same exam started on both at once, several times: one attempt each
  // round, and both computers are given it.
  std::string attempt;
  for (int round = 0; round < 4; ++round) {
    auto body = [](const std::string& uuid) {
      return Json{{"exam_id", MOCK},
                  {"attempt_uuid", uuid},
                  {"session_uuid", new_uuid()},
                  {"remaining_ms", 900000},
                  {"elapsed_ms", 0},
                  {"question_order", Json::array()},
                  {"option_order", Json::object()}};
    };
    Reply ra, rb;
    at_once([&] { ra = post_to(a, "/api/student/attempts", on_b, body(new_uuid())); },
            [&] { rb = post_to(b, "/api/student/attempts", on_b, body(new_uuid())); });
    ASSERT_EQ(ra.status, 200) << ra.body;
    ASSERT_EQ(rb.status, 200) << rb.body;
    EXPECT_EQ(ra.json()["attempt_uuid"], rb.json()["attempt_uuid"]) << "round " << round;
    EXPECT_EQ(count("SELECT COUNT(*) FROM exam_attempts WHERE exam_id = 2 AND status <> 'reset'"),
              1)
        << "round " << round;
    attempt = ra.json()["attempt_uuid"];
    if (round < 3) {
      ASSERT_EQ(server->admin({"reset", "--attempt", attempt}).exit_status, 0);
    }
  }

  // The same outbox sent to both at once, twice: each record stored once.
  const Json order = start(on_b, MOCK, attempt)["question_order"];
  ASSERT_GE(order.size(), 10u);
  Json items = Json::array();
  for (int i = 0; i < 10; ++i)
    items.push_back(answer_item(attempt, order[i], Json::array({"A"}), nullptr,
                                iso_from_epoch(ovira::core::wall_seconds() - 30 + i)));
  for (int round = 0; round < 2; ++round) {
    Reply ra, rb;
    at_once(
        [&] {
          ra = post_to(a, "/api/student/sync", on_b, Json{{"items", items}});
        },
        [&] {
          rb = post_to(b, "/api/student/sync", on_b, Json{{"items", items}});
        });
    ASSERT_EQ(ra.status, 200) << ra.body;
    ASSERT_EQ(rb.status, 200) << rb.body;
    EXPECT_EQ(ra.json()["synced"].size(), 10u) << ra.body;
    EXPECT_EQ(rb.json()["synced"].size(), 10u) << rb.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempt_answers"), 10);
  // The database password never reaches a log.
  EXPECT_EQ(server->log().find(MariaDbServer::PASSWORD), std::string::npos);
  EXPECT_EQ(second.log().find(MariaDbServer::PASSWORD), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Db, MultiProcessTest, both_backends(), backend_name);

}  // namespace
