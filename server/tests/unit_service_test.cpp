// The request handler in-process with a clock the test moves: link expiry,
// sign-in expiry, exam windows and the fixed-end server clock.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "admin.h"
#include "app/core/time_utils.h"
#include "crypto.h"
#include "db.h"
#include "demo.h"
#include "schema.h"
#include "service.h"
#include "support/test_support.h"

using namespace ovira::server;

namespace {

// Drives ExamService::handle directly, with no network, against a fresh SQLite file filled with
// demo data. SetUp signs in as the demo student, and call() then adds that token to each request
// that brings no authorization header of its own. The service reads its time from the now member,
// so a test moves the clock by changing that number. start() and sync() wrap the two most used
// requests, and many tests change rows through db to set up a case or read them to see what was
// stored.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<Db>((dir / "exam.db").string());
    create_or_migrate(*db);
    seed_demo(*db, std::string("demo-secret-pw"));
    make_service((dir / "storage").string());
    // The service must exist before this request. The token is still empty here, so the sign-in
    // goes out without an authorization header.
    token = call("POST", "/api/auth/login", R"({"username":"demo","password":"demo-secret-pw"})")
                .second["token"];
  }
  // Replaces the service but keeps the database, clock and token, so a test can switch settings
  // halfway. The tweak runs after the defaults and can therefore override them.
  void make_service(const std::string& storage,
                    const std::function<void(ServiceConfig&)>& tweak = {}) {
    ServiceConfig cfg;
    cfg.storage_dir = storage;
    cfg.signing_secret = "unit-test-key";
    cfg.token_ttl_seconds = 3600;
    if (tweak) tweak(cfg);
    // The lambda reads now through this on each call, so later changes to the clock reach a
    // service that is already built.
    service = std::make_unique<ExamService>(*db, cfg, [this] { return now; });
  }
  std::pair<int, Json> call(const std::string& method, const std::string& path,
                            const std::string& body = "",
                            std::map<std::string, std::string> headers = {},
                            std::map<std::string, std::string> query = {}) {
    HttpRequest r;
    r.method = method;
    r.path = path;
    r.body = body;
    r.query = std::move(query);
    r.headers = std::move(headers);
    // A header given by the caller wins. Map keys are case-sensitive, so header names must be
    // passed in lower case.
    if (!token.empty() && !r.headers.count("authorization"))
      r.headers["authorization"] = "Bearer " + token;
    r.origin = "http://127.0.0.1:9";
    HttpReply reply = service->handle(r);
    last_body = reply.body;
    // With exceptions switched off, a body that is not JSON gives a discarded value instead of
    // throwing, and the status can still be checked.
    return {reply.status, Json::parse(reply.body, nullptr, false)};
  }
  Json start(std::int64_t exam) {
    auto [status, j] = call("POST", "/api/student/attempts",
                            Json{{"exam_id", exam}, {"attempt_uuid", new_uuid()}}.dump());
    EXPECT_EQ(status, 200) << last_body;
    return j;
  }
  // An empty list is useful too: the reply still carries timer and time_grants, so tests use it to
  // let the server act on the current clock.
  Json sync(const Json& items) {
    auto [status, j] = call("POST", "/api/student/sync", Json{{"items", items}}.dump());
    EXPECT_EQ(status, 200) << last_body;
    return j;
  }

  // This is 09:30 in Asia/Kolkata, the zone used for the scheduled times below.
  double now = *ovira::core::parse_iso_seconds("2026-12-15T04:00:00+00:00");
  ovira::testing::TempDir dir;
  std::unique_ptr<Db> db;
  // Declared after db, so it is destroyed before the database it was given by reference.
  std::unique_ptr<ExamService> service;
  std::string token;
  std::string last_body;
};

TEST_F(ServiceTest, UploadLinksExpire) {
  Json a = start(2);
  std::string file = new_uuid();
  auto [st, pre] =
      call("POST", "/api/student/evidence/presign",
           Json{{"attempt_uuid", a["attempt_uuid"]},
                {"files",
                 Json::array({{{"uuid", file}, {"filename", "snap.jpg"}, {"kind", "snapshot"}}})}}
               .dump());
  ASSERT_EQ(st, 200) << last_body;
  std::string url = pre["uploads"][0]["upload_url"];
  EXPECT_EQ(pre["uploads"][0]["content_type"], "image/jpeg");
  std::string key = pre["uploads"][0]["key"];
  auto q = url.find('?');
  std::map<std::string, std::string> query;
  std::string qs = url.substr(q + 1);
  // Relies on expires coming first and sig last. For "expires=100&sig=ab" the value starts at 8
  // and the ampersand is at 11, so 11 - 0 - 8 = 3 characters give "100".
  query["expires"] = qs.substr(qs.find("expires=") + 8, qs.find('&') - qs.find("expires=") - 8);
  query["sig"] = qs.substr(qs.find("sig=") + 4);
  std::map<std::string, std::string> headers = {{"content-type", "image/jpeg"}};
  now += 901;  // past the 900 s link lifetime
  auto [late, lj] = call("PUT", "/storage/" + key, "jpeg", headers, query);
  EXPECT_EQ(late, 403);
  EXPECT_EQ(lj["code"], "LINK_EXPIRED");
  // Now 899 s after the link was made, one second inside its lifetime. The same link works, so the
  // refused upload did not use it up.
  now -= 2;
  EXPECT_EQ(call("PUT", "/storage/" + key, "jpeg", headers, query).first, 200);
}

TEST_F(ServiceTest, StorageNotConfiguredIs503) {
  Json a = start(2);
  // The attempt is started while storage is still configured; only then is the service swapped for
  // one with an empty storage_dir. The empty file list means no single file can be the cause of
  // the 503.
  make_service("");
  auto [st, j] = call("POST", "/api/student/evidence/presign",
                      Json{{"attempt_uuid", a["attempt_uuid"]}, {"files", Json::array()}}.dump());
  EXPECT_EQ(st, 503);
  EXPECT_NE(j["error"].get<std::string>().find("not configured"), std::string::npos);
}

TEST_F(ServiceTest, SignInsExpire) {
  EXPECT_EQ(call("GET", "/api/student/me").first, 200);
  // One second past the 3600 s token lifetime set in make_service().
  now += 3601;
  auto [st, j] = call("GET", "/api/student/me");
  EXPECT_EQ(st, 401);
  EXPECT_EQ(j["code"], "TOKEN_EXPIRED");
}

TEST_F(ServiceTest, OldClientsAreToldToUpdate) {
  // value_json holds JSON, so the version keeps its own double quotes inside the SQL string. The
  // service was built before this insert, so the setting takes effect without a restart.
  db->run(
      "INSERT INTO application_settings (\"key\", value_json) VALUES ('min_client_version', "
      "'\"0.3.0\"')");
  auto [st, j] = call("GET", "/api/student/me", "",
                      {{"x-ovira-version", "0.2.11"}, {"authorization", "Bearer " + token}});
  EXPECT_EQ(st, 426);
  EXPECT_EQ(j["code"], "APP_UPDATE_REQUIRED");
  EXPECT_EQ(call("GET", "/api/student/me", "",
                 {{"x-ovira-version", "0.3.1"}, {"authorization", "Bearer " + token}})
                .first,
            200);
}

TEST_F(ServiceTest, ExamWindowGatesTheStart) {
  // Scheduled times are stored as local wall-clock text: 04:00 UTC plus 1800 s becomes 10:00 in
  // Asia/Kolkata.
  db->run("UPDATE exams SET scheduled_start_local = ? WHERE id = 2",
          {epoch_to_local(now + 1800, "Asia/Kolkata")});
  Json exam = call("GET", "/api/student/exams/2").second["exam"];
  EXPECT_EQ(exam["availability"]["window_status"], "not_started");
  EXPECT_EQ(exam["can_start"], false);
  auto [st, j] = call("POST", "/api/student/attempts", R"({"exam_id":2})");
  EXPECT_EQ(st, 403);
  EXPECT_EQ(j["code"], "NOT_STARTED");
  // One second after the opening time. This request names no attempt_uuid and is still accepted.
  now += 1801;
  EXPECT_EQ(call("POST", "/api/student/attempts", R"({"exam_id":2})").first, 200) << last_body;
}

TEST_F(ServiceTest, FixedEndClockCorrectsAndCloses) {
  db->run("UPDATE exams SET scheduled_end_local = ? WHERE id = 2",
          {epoch_to_local(now + 1800, "Asia/Kolkata")});
  // An UPDATE creates no row, so this needs the exam_options row for exam 2 to exist already.
  db->run("UPDATE exam_options SET fixed_end_time = 1 WHERE exam_id = 2");
  Json exam = call("GET", "/api/student/exams/2").second["exam"];
  EXPECT_EQ(exam["fixed_end_time"], true);
  EXPECT_EQ(exam["fixed_end_minutes_left"], 30);
  Json a = start(2);
  EXPECT_EQ(a["fixed_end"], true);
  // The fixed end is 1800 s away, so the attempt gets 30 minutes although the exam itself runs for
  // 60.
  EXPECT_EQ(a["remaining_ms"], 1800000);
  std::string uuid = a["attempt_uuid"];
  // A computer that still believes in 50 minutes gets corrected to the fixed end.
  Json hb = {{"entity_type", "attempt_heartbeat"},
             {"idempotency_key", uuid + ":hb"},
             {"payload",
              {{"attempt_uuid", uuid},
               {"elapsed_ms", 1000},
               {"remaining_ms", 3000000},
               {"last_heartbeat_wall_utc", ovira::core::iso_utc_from_seconds(now)},
               {"status", "in_progress"}}}};
  Json timer = sync(Json::array({hb}))["timer"];
  ASSERT_EQ(timer.size(), 1u);
  EXPECT_EQ(timer[0]["fixed_end"], true);
  // The claimed 3,000,000 ms less the 1,800,000 ms really left gives a correction of 1,200,000 ms.
  EXPECT_EQ(timer[0]["corrected_ms"], 1200000);
  EXPECT_EQ(timer[0]["remaining_ms"], 1800000);
  EXPECT_EQ(timer[0]["closed"], false);
  now += 1801;
  // No heartbeat is sent: the sync alone closes the attempt, one second past the fixed end and
  // without the grace that the next test shows for an ordinary duration.
  timer = sync(Json::array())["timer"];
  ASSERT_EQ(timer.size(), 1u);
  EXPECT_EQ(timer[0]["closed"], true);
  EXPECT_EQ(timer[0]["closed_reason"], "time_up");
}

TEST_F(ServiceTest, TheServersClockBoundsTimeLeftAndClosesAttemptsLongOverTime) {
  Json a = start(2);  // 60 minutes
  std::string uuid = a["attempt_uuid"];
  // Each heartbeat reuses one idempotency key, yet later ones must still be applied, as the
  // changed remaining_ms further down shows.
  auto heartbeat = [&](double elapsed_ms, double remaining_ms) {
    return sync(Json::array({{{"entity_type", "attempt_heartbeat"},
                              {"idempotency_key", uuid + ":hb"},
                              {"payload",
                               {{"attempt_uuid", uuid},
                                {"elapsed_ms", elapsed_ms},
                                {"remaining_ms", remaining_ms},
                                {"last_heartbeat_wall_utc", ovira::core::iso_utc_from_seconds(now)},
                                {"status", "in_progress"}}}}}));
  };
  // A column name cannot be bound as a parameter, so it is joined into the SQL; callers pass
  // literals only. A NULL or missing row reads as -1.
  auto stored = [&](const char* column) {
    return db
        ->scalar_int(std::string("SELECT ") + column + " FROM exam_attempts WHERE uuid = ?", {uuid})
        .value_or(-1);
  };
  // Half an hour in, a computer claiming 59 minutes left (its clock stopped)
  // is held to what the server's clock leaves.
  now += 1800;
  heartbeat(60'000, 59 * 60'000);
  // 3600 s less the 1800 s passed leaves 1,800,000 ms, below the claimed 3,540,000. The elapsed
  // time is taken as reported.
  EXPECT_EQ(stored("remaining_ms"), 1'800'000);
  EXPECT_EQ(stored("elapsed_ms"), 60'000);
  // Time used never goes back.
  heartbeat(1'000, 1'000'000);
  EXPECT_EQ(stored("elapsed_ms"), 60'000);
  // Granted time counts on the server's clock too.
  ASSERT_EQ(grant_time(*db, uuid, 600)["ok"], true);
  EXPECT_EQ(sync(Json::array())["time_grants"].size(), 1u);
  heartbeat(60'000, 59 * 60'000);
  // 60 minutes plus 10 granted, less 30 passed, leaves 40 minutes, or 2,400,000 ms. The claim of
  // 59 minutes is cut to that.
  EXPECT_EQ(stored("remaining_ms"), 2'400'000);
  // Past the end, the attempt still runs for the grace (a paused computer
  // may be catching up); after it, the server closes and scores it.
  now += 1800 + 600 + 14 * 60;
  // The clock is now 5040 s past the start and the attempt was allowed 4200 s, so it is 14 minutes
  // over. The old token has expired and is cleared so that the new sign-in does not carry it.
  token.clear();  // sign-ins in this fixture last an hour
  token = call("POST", "/api/auth/login", R"({"username":"demo","password":"demo-secret-pw"})")
              .second["token"];
  EXPECT_EQ(sync(Json::array())["timer"].size(), 0u);
  EXPECT_EQ(db->scalar_text("SELECT status FROM exam_attempts WHERE uuid = ?", {uuid}),
            "in_progress");
  // Now 16 minutes over, so the grace ends somewhere between the two checks.
  now += 120;
  Json timer = sync(Json::array())["timer"];
  ASSERT_EQ(timer.size(), 1u);
  EXPECT_EQ(timer[0]["closed"], true);
  EXPECT_EQ(timer[0]["closed_reason"], "time_up");
  EXPECT_EQ(db->scalar_text("SELECT status FROM exam_attempts WHERE uuid = ?", {uuid}),
            "auto_submitted");
  // Closing also scores the attempt, and leaves exactly one result row.
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM exam_results"), 1);
  // A submit that arrives after the server closed the attempt still gets 200, and the reply says
  // who closed it and why.
  auto [st, sub] = call("POST", "/api/student/attempts/" + uuid + "/submit", "{}");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(sub["closed_by_server"], true);
  EXPECT_EQ(sub["closed_reason"], "time_up");
}

TEST_F(ServiceTest, AnExamTakenAwayClosesTheRunningAttempt) {
  Json a = start(2);
  // The baseline: with nothing to correct or close, the timer list is empty. The clock does not
  // move in this test, so the later closing can only come from the deleted assignment.
  EXPECT_EQ(sync(Json::array())["timer"].size(), 0u);
  db->run("DELETE FROM exam_assignments WHERE exam_id = 2");
  Json timer = sync(Json::array())["timer"];
  ASSERT_EQ(timer.size(), 1u);
  EXPECT_EQ(timer[0]["attempt_uuid"], a["attempt_uuid"]);
  EXPECT_EQ(timer[0]["closed"], true);
  EXPECT_EQ(timer[0]["closed_reason"], "class_changed");
}

TEST_F(ServiceTest, ProctoringRecordsPushedBySyncAreCapped) {
  // Small limits let a handful of records reach each cap.
  make_service((dir / "storage").string(), [](ServiceConfig& c) {
    c.max_events_per_session = 3;
    c.max_risk_scores_per_session = 2;
    c.max_evidence_files_per_attempt = 2;
    c.max_record_json_bytes = 256;
  });
  const Json a = start(2);
  const std::string session = new_uuid();
  // The session is sent first and on its own, because the records below refer to it by uuid.
  ASSERT_EQ(
      sync(Json::array(
          {{{"entity_type", "proctoring_session"},
            {"idempotency_key", new_uuid()},
            {"payload", {{"uuid", session}, {"attempt_uuid", a["attempt_uuid"]}}}}}))["synced"]
          .size(),
      1u);
  const Json big_detail = {{"note", std::string(2000, 'x')}};
  // Puts the shared session into each payload and gives each item a new idempotency key, so no
  // record is taken for a repeat of another.
  auto item = [&](const char* type, Json payload) {
    payload["session_id"] = session;
    return Json{{"entity_type", type}, {"idempotency_key", new_uuid()}, {"payload", payload}};
  };
  Json items = Json::array();
  std::vector<std::string> event_ids;
  for (int i = 0; i < 5; ++i) {
    event_ids.push_back(new_uuid());
    // Only the first event carries the 2000-character note, far over the 256-byte limit; its id is
    // used below to read back what was stored.
    items.push_back(item("proctoring_event", {{"event_id", event_ids.back()},
                                              {"event_type", "FACE_MISSING"},
                                              {"metadata", i == 0 ? big_detail : Json::object()}}));
  }
  for (int i = 0; i < 3; ++i)
    items.push_back(item("risk_score", {{"score", 10.0 * i}, {"breakdown", big_detail}}));
  for (int i = 0; i < 3; ++i) items.push_back(item("evidence", {{"uuid", new_uuid()}}));
  const Json reply = sync(items);

  std::map<std::string, int> failed;
  for (const auto& f : reply["failed"]) ++failed[f["reason"].get<std::string>()];
  // Of 5 events, 3 scores and 3 evidence files, the caps of 3, 2 and 2 let 7 through and leave 4
  // failed.
  EXPECT_EQ(reply["synced"].size(), 3u + 2u + 2u) << reply.dump();
  // Comparing the whole map also proves that no other reason for failure turned up.
  EXPECT_EQ(failed, (std::map<std::string, int>{{"too many evidence files for this attempt", 1},
                                                {"too many proctoring events for this session", 2},
                                                {"too many risk scores for this session", 1}}));
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM proctoring_events"), 3);
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM risk_scores"), 2);
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM evidence"), 2);
  // Oversized details are replaced by a note; the records are kept.
  const Json metadata = Json::parse(*db->scalar_text(
      "SELECT metadata_json FROM proctoring_events WHERE uuid = ?", {event_ids[0]}));
  EXPECT_EQ(metadata["dropped"], "larger than 256 bytes");
  // The note records the length of the original JSON: 2000 characters plus 11 for the key, quotes
  // and braces, so 2011.
  EXPECT_EQ(Json::parse(*db->scalar_text("SELECT breakdown_json FROM risk_scores LIMIT 1"))["size"],
            big_detail.dump().size());
  // An event already stored is still acknowledged once the session is full.
  const Json again = sync(Json::array(
      {item("proctoring_event", {{"event_id", event_ids[1]}, {"event_type", "FACE_MISSING"}})}));
  // The idempotency key is new here, so the event is recognised by its event_id.
  EXPECT_EQ(again["synced"].size(), 1u) << again.dump();
}

TEST_F(ServiceTest, RetakesOfExamsThatKeepNoEvidenceAnswerNotKept) {
  db->run("UPDATE exam_options SET keep_evidence_on_retake = 0 WHERE exam_id = 1");
  auto presign = [this](const Json& attempt) {
    return call(
        "POST", "/api/student/evidence/presign",
        Json{{"attempt_uuid", attempt["attempt_uuid"]},
             {"files",
              Json::array({{{"uuid", new_uuid()}, {"filename", "a.wav"}, {"kind", "audio"}}})}}
            .dump());
  };
  Json first = start(1);
  auto [s1, j1] = presign(first);
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(j1["not_kept"], false);
  EXPECT_EQ(j1["uploads"][0]["content_type"], "audio/wav");
  // The first attempt has to be submitted so that the next start counts as a retake.
  ASSERT_EQ(
      call("POST", "/api/student/attempts/" + first["attempt_uuid"].get<std::string>() + "/submit",
           "{}")
          .first,
      200);
  Json second = start(1);
  EXPECT_EQ(second["attempt"]["keep_evidence"], false);
  auto [s2, j2] = presign(second);
  EXPECT_EQ(s2, 200);
  // Nothing to upload is a normal answer here, not an error: status 200, not_kept set and no
  // links.
  EXPECT_EQ(j2["not_kept"], true);
  EXPECT_TRUE(j2["uploads"].empty());
}

TEST_F(ServiceTest, PathTricksAndUnknownRoutes) {
  EXPECT_EQ(call("GET", "/api/student/../../etc/passwd").first, 400);
  // Unsigned like the request below it, but the dot segments give 400 where a well-formed path
  // gives 404.
  EXPECT_EQ(call("PUT", "/storage/evidence/../../exam.db", "x").first, 400);
  EXPECT_EQ(call("PUT", "/storage/evidence/x/y.mp4", "x").first, 404);
  EXPECT_EQ(call("GET", "/files/papers/1/..").first, 400);
  // The route exists for GET only, so a wrong method gives 405 and not 404.
  EXPECT_EQ(call("POST", "/api/student/exams").first, 405);
}

}  // namespace
