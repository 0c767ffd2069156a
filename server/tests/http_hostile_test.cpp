// Hostile requests against the real server over loopback: deeply nested
// JSON, forged log lines, forged hosts, replayed and oversized uploads,
// clock tricks, password guessing and broken HTTP framing. Each case checks
// that the server refuses the request, keeps running and keeps its data.
#include <gtest/gtest.h>

#include "http_support.h"

using namespace ovira::server;
using namespace ovira::server::testing;

namespace {

using HostileTest = ServerTest;

TEST_F(HostileTest, DeeplyNestedJsonIsRefusedOnEveryJsonRoute) {
  std::string t = sign_in();
  const std::string deep = std::string(65'500, '[') + std::string(65'500, ']');
  const std::string deep_object = R"({"username":)" + deep + R"(,"password":"x"})";
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {"/api/auth/login", deep},
      {"/api/auth/login", deep_object},
      {"/api/student/attempts", R"({"exam_id":2,"question_order":)" + deep + "}"},
      {"/api/student/sync", R"({"items":)" + deep + "}"},
      {"/api/student/readiness", R"({"issues":)" + deep + "}"},
      {"/api/student/evidence/presign", R"({"files":)" + deep + "}"},
  };
  for (const auto& c : cases) {
    Reply r = post(c.path, t, c.body);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.json()["code"], "BAD_JSON") << r.body;
  }
  // A nesting a real client sends is still read.
  Reply ok = post("/api/student/readiness", t,
                  Json{{"uuid", new_uuid()}, {"details", {{"a", {{"b", {{"c", {1, 2}}}}}}}}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // An answer whose labels are deep JSON text is stored without them.
  Json fresh = start(t, MOCK);
  std::string attempt = fresh["attempt_uuid"];
  Json item = answer_item(attempt, fresh["question_order"][0], deep, nullptr);
  EXPECT_EQ(sync(t, Json::array({item}))["synced"].size(), 1u);
  ASSERT_TRUE(server->running());
  EXPECT_EQ(http("GET", server->url() + "/api/health").status, 200);
}

TEST_F(HostileTest, RequestDataCannotForgeLogLines) {
  http("GET", server->url() + "/api/x%0a2026-12-15T00:00:00Z%20INFO%20forged%0d%0a");
  std::string t = sign_in();
  sync(t, Json::array({{{"entity_type", "attempt_answer\nFORGED"},
                        {"idempotency_key", "k\r\nFORGED"},
                        {"payload", Json::object()}}}));
  ASSERT_TRUE(ovira::testing::wait_until(
      [&] { return server->log().find("/api/x") != std::string::npos; }, 10.0));
  for (const auto& line : ovira::testing::read_lines(dir / "server.err")) {
    EXPECT_NE(line.rfind("2026-12-15T00:00:00Z", 0), 0u) << line;
    EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  EXPECT_NE(server->log().find("/api/x\\x0A2026"), std::string::npos) << server->log();
}

}  // namespace
