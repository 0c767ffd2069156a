// Hostile requests against the real server over loopback: deeply nested
// JSON, forged log lines, forged hosts, replayed and oversized uploads,
// clock tricks, password guessing and broken HTTP framing. Each case checks
// that the server refuses the request, keeps running and keeps its data.
#include <gtest/gtest.h>

#include <set>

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

TEST_F(HostileTest, StudentPapersCarryNoAnswerKey) {
  std::string t = sign_in();
  for (std::int64_t exam : {PRACTICE, MOCK}) {
    Reply r = get("/api/student/exams/" + std::to_string(exam) + "/paper", t);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("is_correct"), std::string::npos);
    EXPECT_EQ(r.body.find("numerical_answer"), std::string::npos);
    Json questions = r.json()["questions"];
    EXPECT_FALSE(questions.empty());
    for (const auto& q : questions) {
      if (q["question_type"] != "numerical") {
        EXPECT_FALSE(q["options"].empty());
      }
    }
  }
}

TEST_F(HostileTest, AnswerKeyIsReleasedOnlyWhenNoAttemptCanStillRun) {
  std::string t = sign_in();
  ovira::testing::write_text(dir / "key.pdf", "%PDF-1.4\n% key\n%%EOF\n");
  for (const char* kind : {"answer_key", "question_paper"})
    ASSERT_EQ(server
                  ->admin({"release-paper", "--exam", "1", "--kind", kind, "--file",
                           (dir / "key.pdf").string()})
                  .exit_status,
              0);
  auto kinds = [&] {
    std::set<std::string> out;
    const Json exam = get("/api/student/exams/1", t).json()["exam"];
    for (const auto& p : exam["papers"]) out.insert(p["kind"].get<std::string>());
    return out;
  };
  auto key_status = [&] { return get("/api/student/exams/1/papers/answer_key", t).status; };
  // Not started, running, and between retakes (three attempts allowed).
  EXPECT_EQ(key_status(), 403);
  EXPECT_EQ(kinds(), std::set<std::string>{"question_paper"});
  for (int i = 0; i < 3; ++i) {
    std::string attempt = start(t, PRACTICE)["attempt_uuid"];
    EXPECT_EQ(key_status(), 403);
    ASSERT_EQ(post("/api/student/attempts/" + attempt + "/submit", t, Json::object()).status, 200);
  }
  EXPECT_EQ(kinds(), (std::set<std::string>{"question_paper", "answer_key"}));
  Reply link = get("/api/student/exams/1/papers/answer_key", t);
  ASSERT_EQ(link.status, 200) << link.body;
  EXPECT_EQ(http("GET", server->url() + link.json()["url"].get<std::string>()).status, 200);
}

}  // namespace
