// The real server over loopback HTTP: sign-in, attempts, sync, submission,
// gates, evidence and papers, bad input, restarts.
#include <gtest/gtest.h>

#include <set>

#include "admin.h"
#include "crypto.h"
#include "db.h"
#include "http_support.h"

using namespace ovira::server;
using namespace ovira::server::testing;

namespace {

// Nothing here signs in, because a client needs these routes before it has a token. Health is
// answered under two paths, /api/health and /health, and both must keep working.
TEST_P(BackendTest, HealthAndUiCopyNeedNoSignIn) {
  Reply h = http("GET", server->url() + "/api/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.json()["ok"], true);
  EXPECT_EQ(http("GET", server->url() + "/health").json()["ok"], true);
  Reply c = http("GET", server->url() + "/api/ui-copy");
  EXPECT_EQ(c.status, 200);
  EXPECT_TRUE(c.json()["ui_copy"].is_object());
  // A path that no route matches must still give a JSON object with an "error" field, so a client
  // can parse a 404 like any other refusal.
  Reply missing = http("GET", server->url() + "/api/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.json().contains("error"));
}

// Follows one account through two sign-ins. The first token works until the second sign-in
// succeeds and is then refused with its own code, so a client can tell "signed in elsewhere" from
// a wrong password although both are 401.
TEST_P(BackendTest, SignInSupersedesTheEarlierToken) {
  Reply bad = login("demo", "wrong-password");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.json()["code"], "INVALID_CREDENTIALS");
  // An unknown user name gets the same 401 as a wrong password for an existing one.
  EXPECT_EQ(login("nobody", "whatever-pw").status, 401);

  Reply ok = login();
  ASSERT_EQ(ok.status, 200);
  Json j = ok.json();
  EXPECT_EQ(j["role"], "student");
  EXPECT_EQ(j["user"]["username"], "demo");
  EXPECT_EQ(j["candidate"]["roll_number"], "DEMO-0001");
  EXPECT_EQ(j["candidate"]["terms"]["accept_at_login"], true);
  std::string first = j["token"];
  EXPECT_EQ(get("/api/student/me", first).status, 200);

  // This second sign-in to the same account is what ends `first`; nothing else happens between the
  // accepted request above and the refused one below.
  std::string second = sign_in();
  Reply kicked = get("/api/student/me", first);
  EXPECT_EQ(kicked.status, 401);
  EXPECT_EQ(kicked.json()["code"], "SESSION_SUPERSEDED");
  EXPECT_NE(kicked.json()["error"].get<std::string>().find("another device"), std::string::npos);
  // Every route refuses the old token the same way, the sync included.
  EXPECT_EQ(post("/api/student/sync", first, Json{{"items", Json::array()}}).json()["code"],
            "SESSION_SUPERSEDED");
  EXPECT_EQ(get("/api/student/me", second).status, 200);

  // A token the server never issued and a request with no Authorization header at all both end in
  // 401.
  EXPECT_EQ(get("/api/student/me", "made-up-token").status, 401);
  EXPECT_EQ(http("GET", server->url() + "/api/student/me").status, 401);
  // Only hashes of tokens are stored.
  Db db(server->db_url());
  // SELECT 1 yields a value only when a row matches, so has_value() is an existence test. Looking
  // up the raw token must find nothing; the lookup by its SHA-256 then proves the row is there,
  // since the first check alone would also pass on an empty table.
  EXPECT_FALSE(
      db.scalar_int("SELECT 1 FROM auth_tokens WHERE token_hash = ?", {second}).has_value());
  EXPECT_TRUE(db.scalar_int("SELECT 1 FROM auth_tokens WHERE token_hash = ?", {sha256_hex(second)})
                  .has_value());
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
  // stored value starts with this prefix.
  EXPECT_EQ(db.scalar_text("SELECT password_hash FROM users WHERE username = 'demo'")
                ->rfind("pbkdf2_sha256$", 0),
            0u);
}

// Reads the seeded exams as a student sees them, in the list, in the detail and as a paper. The
// assignment is deleted last, because exam 2 is refused from then on.
TEST_P(BackendTest, ExamListDetailAndPaper) {
  std::string t = sign_in();
  Json exams = get("/api/student/exams", t).json()["exams"];
  ASSERT_EQ(exams.size(), 2u);
  EXPECT_EQ(exams[0]["proctoring_preset"], "PRACTICE");
  EXPECT_EQ(exams[0]["show_result_after_submit"], true);
  EXPECT_EQ(exams[0]["attempts"]["attempts_left"], 3);
  EXPECT_EQ(exams[1]["can_start"], true);
  // An exam the student has not started reports an empty string as its attempt status, not null,
  // and can_start is true beside it.
  EXPECT_EQ(exams[1]["attempt_status"], "");
  EXPECT_TRUE(exams[1]["marking_scheme"].is_object());
  EXPECT_EQ(get("/api/student/exams/2", t).json()["exam"]["id"], 2);
  EXPECT_EQ(get("/api/student/exams/999", t).status, 404);
  // An id that is not a number is answered like an exam that does not exist, with 404 and not 400.
  EXPECT_EQ(get("/api/student/exams/abc", t).status, 404);

  Json p = paper(t, MOCK);
  EXPECT_EQ(p["exam"]["id"], 2);
  // The sets drop repeats, so the comparisons after the loop demand exactly these types and
  // subjects: a missing one fails, and so does an unexpected extra one.
  std::set<std::string> types, subjects;
  bool formula = false, image = false;
  for (const auto& q : p["questions"]) {
    types.insert(q["question_type"].get<std::string>());
    subjects.insert(q["subject"].get<std::string>());
    std::string text = q["text"];
    // The flags gather over the whole paper: one question with a $$ formula and one with an <img
    // tag are enough, and they may be different questions.
    formula |= text.find("$$") != std::string::npos;
    image |= text.find("<img") != std::string::npos;
    if (q["question_type"] != "numerical") {
      EXPECT_EQ(q["options"].size(), 4u);
    }
  }
  EXPECT_EQ(types, (std::set<std::string>{"single_correct", "multiple_correct", "numerical"}));
  EXPECT_EQ(subjects, (std::set<std::string>{"Physics", "Chemistry", "Mathematics"}));
  EXPECT_TRUE(formula);
  EXPECT_TRUE(image);

  // An exam the student is not assigned to is refused with the class-change code.
  {
    // The inner block ends the test's own Db handle before the next request. The row is removed
    // behind the server's back, so the 403 below shows that the assignment is looked up per
    // request and not remembered from sign-in.
    Db db(server->db_url());
    db.run("DELETE FROM exam_assignments WHERE exam_id = 2");
  }
  Reply gone = get("/api/student/exams/2/paper", t);
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(gone.json()["code"], "CLASS_CHANGED");
}

// One long sequence in which each step needs the state the last one left: a once-only exam is
// started, recovered, submitted, refused, reopened twice, and then the practice exam is used up
// through its three attempts.
TEST_P(BackendTest, AttemptStartFreshRecoveredAlreadyGivenAndRetakes) {
  std::string t = sign_in();
  std::string uuid = new_uuid();
  Json fresh = start(t, MOCK, uuid);
  EXPECT_EQ(fresh["recovered"], false);
  EXPECT_EQ(fresh["attempt_uuid"], uuid);
  // A fresh attempt has the whole duration left: 60 minutes x 60 x 1000 = 3600000 ms.
  EXPECT_EQ(fresh["remaining_ms"], 3600000);
  EXPECT_FALSE(fresh.contains("attempt"));  // once-only exam: no retake information

  Json items =
      Json::array({answer_item(uuid, fresh["question_order"][0], Json::array({"A"}), nullptr)});
  // The answer is stored before the second start so that the recovery has something to hand back.
  sync(t, items);
  // The server looks for a running attempt of this student and exam, not for the id sent: a new id
  // still yields the first `uuid`. The client has to adopt the id in the reply, or its later syncs
  // would name an attempt the server does not know.
  Json again = start(t, MOCK, new_uuid());  // another computer, another local id
  EXPECT_EQ(again["recovered"], true);
  EXPECT_EQ(again["attempt_uuid"], uuid);
  // The question order has to survive recovery, or the student would find the questions rearranged
  // on the second computer.
  EXPECT_EQ(again["question_order"], fresh["question_order"]);
  ASSERT_EQ(again["answers"].size(), 1u);
  EXPECT_EQ(again["answers"][0]["selected_labels"], Json::array({"A"}));

  Reply sub = post("/api/student/attempts/" + uuid + "/submit", t,
                   Json{{"status", "submitted"}, {"answers", Json::array()}});
  ASSERT_EQ(sub.status, 200) << sub.body;
  // Sending the submitted attempt's own id does not bring it back. Once a once-only exam is
  // submitted, a start is a 409 until an administrator reopens it.
  Reply given = post("/api/student/attempts", t, Json{{"exam_id", MOCK}, {"attempt_uuid", uuid}});
  EXPECT_EQ(given.status, 409);
  EXPECT_EQ(given.json()["error"],
            "This exam can be given only once and was already submitted. Ask your invigilator to "
            "reopen if needed.");

  // Reopened by an administrator: the same attempt continues with the time
  // it had left (not zero), or the time the administrator gives.
  auto reopen = server->admin({"reopen", "--attempt", uuid});
  ASSERT_EQ(reopen.exit_status, 0) << reopen.err;
  Json back = start(t, MOCK, uuid);
  EXPECT_EQ(back["recovered"], true);
  EXPECT_EQ(back["reopened"], true);
  // No heartbeat had lowered the time before the submission, so what was left is still the full
  // 3600000 ms.
  EXPECT_EQ(back["remaining_ms"], 3600000);
  // Once the continued attempt has sent a heartbeat, it is an ordinary
  // running attempt again: a later recovery is charged for wall time.
  sync(t, Json::array({{{"entity_type", "attempt_heartbeat"},
                        {"idempotency_key", uuid + ":hb-after-reopen"},
                        {"payload",
                         {{"attempt_uuid", uuid},
                          {"elapsed_ms", 1000},
                          {"remaining_ms", 3599000},
                          {"last_heartbeat_wall_utc", "2030-01-01T00:00:00.000000+00:00"},
                          {"current_question_index", 0},
                          {"status", "in_progress"},
                          {"paused", false}}}}}));
  EXPECT_EQ(start(t, MOCK, uuid)["reopened"], false);
  // The attempt has to be closed again before the second reopen can be tried. An empty object is a
  // valid submission body.
  ASSERT_EQ(post("/api/student/attempts/" + uuid + "/submit", t, Json::object()).status, 200);
  // The given seconds replace the time left and are not added to it: the heartbeat had reported
  // 3599000 ms, yet the next start returns 600 x 1000 = 600000 ms.
  ASSERT_EQ(server->admin({"reopen", "--attempt", uuid, "--seconds", "600"}).exit_status, 0);
  EXPECT_EQ(start(t, MOCK, uuid)["remaining_ms"], 600000);

  // Retakes: numbered attempts keep the first attempt's question and option
  // order, whatever the client shuffled for the retake.
  std::string p1 = new_uuid();
  // The id is turned into text because it serves as a key of the option_order object, and JSON
  // object keys are strings.
  const std::string q0 =
      std::to_string(paper(t, PRACTICE)["questions"][0]["id"].get<std::int64_t>());
  // Posted directly and not through start(), so that the test can choose the option order.
  // Reversed labels, D to A, differ from the natural order, so finding them again in the retake
  // shows that they were carried over.
  Reply first_reply = post("/api/student/attempts", t,
                           {{"exam_id", PRACTICE},
                            {"attempt_uuid", p1},
                            {"session_uuid", new_uuid()},
                            {"question_order", Json::array()},
                            {"option_order", {{q0, {"D", "C", "B", "A"}}}},
                            {"start_wall_utc", "2026-12-15T04:00:00.000000+00:00"},
                            {"remaining_ms", 900000},
                            {"elapsed_ms", 0}});
  ASSERT_EQ(first_reply.status, 200) << first_reply.body;
  Json first = first_reply.json();
  EXPECT_EQ(first["attempt"]["attempt_no"], 1);
  ASSERT_EQ(post("/api/student/attempts/" + p1 + "/submit", t, Json::object()).status, 200);
  // Starting with the closed attempt's id opens a new attempt instead of recovering the old one:
  // the practice exam allows retakes, where the once-only exam above answered 409.
  Json retake = start(t, PRACTICE, p1);
  EXPECT_EQ(retake["recovered"], false);
  EXPECT_NE(retake["attempt_uuid"], p1);  // the closed attempt's id is never reused
  EXPECT_EQ(retake["attempt"]["attempt_no"], 2);
  EXPECT_EQ(retake["attempt"]["shows_marks"], true);
  EXPECT_EQ(retake["question_order"], first["question_order"]);
  EXPECT_EQ(retake["option_order"], (Json{{q0, {"D", "C", "B", "A"}}}));
  // The second attempt must be submitted first; while it was still running, the next start would
  // recover it and attempt_no would stay 2.
  post("/api/student/attempts/" + retake["attempt_uuid"].get<std::string>() + "/submit", t,
       Json::object());
  Json third = start(t, PRACTICE);
  EXPECT_EQ(third["attempt"]["attempt_no"], 3);
  post("/api/student/attempts/" + third["attempt_uuid"].get<std::string>() + "/submit", t,
       Json::object());
  // The exam allowed three attempts and all three are used, so the exam says it cannot be started,
  // and a start sent anyway is refused with 409.
  Json practice = get("/api/student/exams/1", t).json()["exam"];
  EXPECT_EQ(practice["attempts"]["attempts_left"], 0);
  EXPECT_EQ(practice["can_start"], false);
  EXPECT_EQ(post("/api/student/attempts", t, Json{{"exam_id", PRACTICE}}).status, 409);
}

// Sends one batch that holds good, early and broken items together, then the same batch again,
// then competing saves of one answer. A bad item must be sorted out by itself and must not hold
// back the good ones around it.
TEST_P(BackendTest, SyncIsIdempotentAndSortsItemsIntoSyncedWaitingFailed) {
  std::string t = sign_in();
  std::string attempt = new_uuid(), session = new_uuid(), event = new_uuid(), evidence = new_uuid();
  Json fresh = start(t, MOCK, attempt);
  // Real question ids are taken from the started attempt, because an answer to an id outside the
  // paper, such as 999999 below, ends in the failed list.
  std::int64_t q0 = fresh["question_order"][0], q1 = fresh["question_order"][1];
  // The session item stands first and the good event, risk score and evidence name it. The second
  // event names a session that was never sent. The last four items are broken in different ways:
  // an unknown question, an unknown attempt, an unknown entity type and a missing payload.
  Json items = Json::array(
      {{{"entity_type", "proctoring_session"},
        {"idempotency_key", session},
        {"payload",
         {{"uuid", session},
          {"attempt_uuid", attempt},
          {"hardware_profile", "LOW"},
          {"sample_fps", 1},
          {"ai_mode", "cpu"}}}},
       {{"entity_type", "attempt_heartbeat"},
        {"idempotency_key", attempt + ":hb"},
        {"payload",
         {{"attempt_uuid", attempt},
          {"elapsed_ms", 60000},
          {"remaining_ms", 3540000},
          {"last_heartbeat_wall_utc", "2020-01-01T04:01:00.000000+00:00"},
          {"current_question_index", 3},
          {"status", "in_progress"},
          {"paused", false}}}},
       answer_item(attempt, q0, Json::array({"B"}), nullptr),
       answer_item(attempt, q1, Json::array({"A", "C"}), nullptr),
       {{"entity_type", "proctoring_event"},
        {"idempotency_key", event},
        {"payload",
         {{"event_id", event},
          {"session_id", session},
          {"timestamp", "2026-12-15T04:00:30.000000+00:00"},
          {"event_type", "FACE_ABSENT"},
          {"source", "camera"},
          {"confidence", 0.8},
          {"severity", "MEDIUM"},
          {"duration", 4.5},
          {"risk_contribution", 3.0},
          {"action", "WARNING"},
          {"metadata", {{"cheating", false}}},
          {"attempt_uuid", attempt},
          {"action_taken", "WARNING"}}}},
       {{"entity_type", "risk_score"},
        {"idempotency_key", new_uuid()},
        {"payload",
         {{"score", 12.5},
          {"band", "LOW"},
          {"breakdown", Json::object()},
          {"session_id", session},
          {"attempt_uuid", attempt}}}},
       {{"entity_type", "evidence"},
        {"idempotency_key", evidence},
        {"payload",
         {{"uuid", evidence},
          {"session_id", session},
          {"attempt_uuid", attempt},
          {"event_id", event},
          {"path", "/home/s/clip.mp4"},
          {"kind", "clip"}}}},
       {{"entity_type", "proctoring_event"},
        {"idempotency_key", new_uuid()},
        {"payload",
         {{"event_id", new_uuid()}, {"session_id", new_uuid()}, {"event_type", "PHONE_DETECTED"}}}},
       answer_item(attempt, 999999, Json::array({"A"}), nullptr),
       answer_item(new_uuid(), q0, Json::array({"A"}), nullptr),
       {{"entity_type", "mystery"}, {"idempotency_key", "k-mystery"}, {"payload", Json::object()}},
       {{"entity_type", "attempt_answer"}, {"idempotency_key", "no-payload"}}});

  Json r1 = sync(t, items);
  // The twelve items must be fully accounted for. Seven are synced: session, heartbeat, two
  // answers, event, risk score and evidence. One waits and four fail, and 7 + 1 + 4 = 12.
  EXPECT_EQ(r1["synced"].size(), 7u) << r1.dump();
  EXPECT_EQ(r1["waiting"].size(), 1u);
  // Waiting differs from failed: the item itself is sound but arrived before its session, so the
  // client should keep it and send it again later.
  EXPECT_EQ(r1["waiting"][0]["reason"], "session not synced yet");
  EXPECT_EQ(r1["failed"].size(), 4u);
  // Both lists are present even with nothing to report, so a client can loop over them without
  // testing for null.
  EXPECT_TRUE(r1["time_grants"].is_array());
  EXPECT_TRUE(r1["timer"].is_array());

  // Counts the rows of the five tables the batch writes to; taken before and after the repeat, it
  // shows any duplicate whichever kind of item caused it.
  auto snapshot = [&] {
    return std::vector<std::int64_t>{count("SELECT COUNT(*) FROM attempt_answers"),
                                     count("SELECT COUNT(*) FROM proctoring_sessions"),
                                     count("SELECT COUNT(*) FROM proctoring_events"),
                                     count("SELECT COUNT(*) FROM risk_scores"),
                                     count("SELECT COUNT(*) FROM evidence")};
  };
  auto before = snapshot();
  // Six rows come from seven synced items, because the heartbeat updates the attempt's own row and
  // adds none.
  EXPECT_EQ(before, (std::vector<std::int64_t>{2, 1, 1, 1, 1}));
  Json r2 = sync(t, items);  // the same batch again (a lost reply, two pushes at once)
  // The repeat reports the same items as synced although nothing new is stored; otherwise a client
  // that lost the first reply would keep them in its outbox forever.
  EXPECT_EQ(r2["synced"], r1["synced"]);
  EXPECT_EQ(snapshot(), before);
  // The values must also be right, not just the row counts. The heartbeat's 60000 ms reached the
  // attempt, and the event's duration of 4.5 seconds is stored as 4500 ms.
  EXPECT_EQ(count("SELECT elapsed_ms FROM exam_attempts WHERE id = 1"), 60000);
  EXPECT_EQ(count("SELECT duration_ms FROM proctoring_events"), 4500);

  // A newer save of the same answer replaces it; an older late copy does not.
  sync(t, Json::array({answer_item(attempt, q0, Json::array({"C"}), nullptr,
                                   "2026-12-15T04:05:00.000000+00:00")}));
  // Arrives last but was saved earlier, at 04:02 against 04:05, so the saved time decides and not
  // the order of arrival: C stays and D is dropped.
  sync(t, Json::array({answer_item(attempt, q0, Json::array({"D"}), nullptr,
                                   "2026-12-15T04:02:00.000000+00:00")}));
  // Starting again recovers the running attempt, which makes it a way to read the stored answers
  // back through the API.
  Json rec = start(t, MOCK);
  for (const auto& a : rec["answers"])
    if (a["question_id"] == q0) {
      EXPECT_EQ(a["selected_labels"], Json::array({"C"}));
    }
  // The position comes from the heartbeat in the batch and was not disturbed by the later answer
  // saves.
  EXPECT_EQ(rec["current_question_index"], 3);
}

// The administrator acts from outside while the student's computer only syncs. Each change must
// reach it in the next sync reply, even when the sync carries no items.
TEST_P(BackendTest, TimeGrantsCloseAndPolicyNewsRideOnSync) {
  std::string t = sign_in();
  std::string attempt = new_uuid();
  start(t, MOCK, attempt);
  auto g = server->admin({"grant-time", "--attempt", attempt, "--seconds", "300"});
  ASSERT_EQ(g.exit_status, 0) << g.err;
  Json r = sync(t, Json::array());
  ASSERT_EQ(r["time_grants"].size(), 1u);
  EXPECT_EQ(r["time_grants"][0]["attempt_uuid"], attempt);
  // 300 seconds are handed over as 300 x 1000 = 300000 ms.
  EXPECT_EQ(r["time_grants"][0]["applied_extra_ms"], 300000);
  EXPECT_EQ(sync(t, Json::array())["time_grants"].size(), 0u);  // handed out once
  // Though the notice is gone from the sync replies, the grant itself stays with the attempt, so a
  // computer that recovers it later still learns of the extra time.
  EXPECT_EQ(start(t, MOCK)["extra_time_seconds"], 300);

  // `r` is the reply from before the policy was changed, so the field is null there; the next sync
  // after the change carries the new policy as revision 1.
  EXPECT_TRUE(r["proctoring_policy"].is_null());
  auto p = server->admin(
      {"set-policy", "--exam", "2", "--preset", "STANDARD", "--logout-on-violation", "false"});
  ASSERT_EQ(p.exit_status, 0) << p.err;
  Json pol = sync(t, Json::array())["proctoring_policy"];
  EXPECT_EQ(pol["attempt_uuid"], attempt);
  EXPECT_EQ(pol["proctoring_preset"], "STANDARD");
  EXPECT_EQ(pol["logout_on_violation"], false);
  EXPECT_EQ(pol["revision"], 1);

  auto c = server->admin({"close", "--attempt", attempt, "--reason", "admin", "--message",
                          "Invigilator ended the exam."});
  ASSERT_EQ(c.exit_status, 0) << c.err;
  Json timer = sync(t, Json::array())["timer"];
  ASSERT_EQ(timer.size(), 1u);
  EXPECT_EQ(timer[0]["closed"], true);
  EXPECT_EQ(timer[0]["closed_reason"], "admin");
  // A client that submits after the administrator has closed the attempt gets no error: the reply
  // names the reason and carries the message to show to the student.
  Json sub =
      post("/api/student/attempts/" + attempt + "/submit", t, Json{{"status", "auto_submitted"}})
          .json();
  EXPECT_EQ(sub["closed_by_server"], true);
  EXPECT_EQ(sub["closed_reason"], "admin");
  EXPECT_EQ(sub["message"], "Invigilator ended the exam.");
  // The closing is announced until the client has submitted; after that the timer list is empty
  // again.
  EXPECT_EQ(sync(t, Json::array())["timer"].size(), 0u);

  // Administrator commands refuse what does not exist, with JSON and a status.
  auto bad = server->admin({"grant-time", "--attempt", new_uuid(), "--seconds", "60"});
  EXPECT_NE(bad.exit_status, 0);
  EXPECT_NE(bad.err.find("\"error\""), std::string::npos);

  // What the exam asks of the devices: only the given settings change, and
  // the exam handed to the computer says so.
  const Json before = get("/api/student/exams/2", t).json()["exam"];
  // Asserted first so that the false below is a real change and not the value the exam had anyway.
  ASSERT_EQ(before["primary_camera_required"], true);
  auto d = server->admin({"set-devices", "--exam", "2", "--secondary-camera", "true",
                          "--secondary-disconnect-policy", "WARN", "--secondary-grace-seconds",
                          "12", "--primary-camera", "false"});
  ASSERT_EQ(d.exit_status, 0) << d.err;
  Json exam = get("/api/student/exams/2", t).json()["exam"];
  EXPECT_EQ(exam["secondary_camera_required"], true);
  EXPECT_EQ(exam["secondary_camera_disconnect_policy"], "WARN");
  EXPECT_EQ(exam["secondary_camera_grace_seconds"], 12);
  EXPECT_EQ(exam["primary_camera_required"], false);
  EXPECT_EQ(exam["microphone_required"], before["microphone_required"]) << "left as it was";
  EXPECT_EQ(exam["pause_timer_on_policy_pause"], before["pause_timer_on_policy_pause"])
      << "left as it was";
  // Pairs a command with a piece of text its error must contain. The cases are no setting at all,
  // a policy outside the choices, a grace of 0 below the minimum of 1, "yes" for a boolean, an
  // unknown exam, and a valid setting beside an unknown option, which must sink the whole command.
  struct Refused {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"set-devices", "--exam", "2"}, "nothing to change"},
      {{"set-devices", "--exam", "2", "--secondary-disconnect-policy", "LOCK"}, "WARN, PAUSE"},
      {{"set-devices", "--exam", "2", "--secondary-grace-seconds", "0"}, "1 to 86400"},
      {{"set-devices", "--exam", "2", "--microphone", "yes"}, "true or false"},
      {{"set-devices", "--exam", "999", "--microphone", "true"}, "no exam"},
      {{"set-devices", "--exam", "2", "--microphone", "true", "--grace-seconds", "5"},
       "unknown option --grace-seconds"},
  };
  for (const auto& r : refused) {
    auto out = server->admin(r.args);
    EXPECT_NE(out.exit_status, 0) << r.says;
    EXPECT_NE(out.err.find(r.says), std::string::npos) << out.err;
  }
  // Still the 12 set earlier, so the refused commands left the exam as it was.
  EXPECT_EQ(get("/api/student/exams/2", t).json()["exam"]["secondary_camera_grace_seconds"], 12);
}

// Builds its answers from the stored key with one deliberate mistake, so the expected score is
// known in advance, then submits twice and compares the results.
TEST_P(BackendTest, SubmitScoresOnTheServerAndRepeatsTheSameAnswer) {
  std::string t = sign_in();
  Json p = paper(t, PRACTICE);
  auto key = answer_key(PRACTICE);
  std::string attempt = new_uuid();
  start(t, PRACTICE, attempt);
  // Right answers for everything but one wrong single-correct question.
  Json answers = Json::array();
  // Makes sure that exactly one single-correct question is spoiled: the first one met sets the
  // flag and the rest keep their right labels.
  bool wrong_done = false;
  for (const auto& q : p["questions"]) {
    const Json& right = key[q["id"].get<std::int64_t>()];
    Json a = {{"question_id", q["id"]},
              {"selected_labels", Json::array()},
              {"numerical_value", nullptr},
              {"status", "answered"},
              {"idempotency_key", attempt + ":" + std::to_string(q["id"].get<int>())}};
    // A numerical answer goes into numerical_value with the labels left empty; the other types do
    // the reverse.
    if (q["question_type"] == "numerical") {
      a["numerical_value"] = right["value"];
    } else {
      a["selected_labels"] = right["labels"];
      if (!wrong_done && q["question_type"] == "single_correct") {
        // Picks a label that is certain to be wrong: B when the right one is A, otherwise A.
        a["selected_labels"] =
            a["selected_labels"][0] == "A" ? Json::array({"B"}) : Json::array({"A"});
        wrong_done = true;
      }
    }
    answers.push_back(a);
  }
  // The client's own result is not trusted: a made-up score is ignored.
  Json body = {{"status", "submitted"},
               {"ended_at", "2026-12-15T04:10:00.000000+00:00"},
               {"answers", answers},
               {"result", {{"final_score", 999}}}};
  Reply r = post("/api/student/attempts/" + attempt + "/submit", t, body);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["show_result"], true);
  EXPECT_EQ(j["result"]["total_questions"], 5);
  EXPECT_EQ(j["result"]["correct"], 4);
  EXPECT_EQ(j["result"]["incorrect"], 1);
  // The maximum is 20 for five questions, so 4 each: four right answers give 16, and the wrong one
  // costs 1, which leaves 15.
  EXPECT_EQ(j["result"]["final_score"], 15.0);
  EXPECT_EQ(j["result"]["max_score"], 20.0);
  EXPECT_EQ(j["timezone"], "Asia/Kolkata");
  EXPECT_EQ(j["attempt"]["attempt_no"], 1);
  EXPECT_EQ(j["closed_by_server"], false);
  Reply again = post("/api/student/attempts/" + attempt + "/submit", t, body);
  // A repeated submission, as after a lost reply, returns the stored result, and the single row in
  // exam_results shows that it was not scored into a second one.
  EXPECT_EQ(again.json()["result"], j["result"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_results"), 1);

  // A once-only exam without marks after submission: no result in the reply.
  std::string mock = new_uuid();
  start(t, MOCK, mock);
  // The mock does not show marks, so the result is null here, while the status the client sent,
  // "terminated", is kept and returned.
  Json m =
      post("/api/student/attempts/" + mock + "/submit", t, Json{{"status", "terminated"}}).json();
  EXPECT_EQ(m["show_result"], false);
  EXPECT_TRUE(m["result"].is_null());
  EXPECT_EQ(m["status"], "terminated");
  EXPECT_EQ(post("/api/student/attempts/" + new_uuid() + "/submit", t, Json::object()).status, 404);
}

// Walks evidence through its three steps: presign returns a signed link, a PUT stores the bytes,
// and complete compares the stored bytes with the hash the client names. A file counts as uploaded
// only after the last step.
TEST_P(BackendTest, EvidencePresignUploadAndCompleteWithHashCheck) {
  std::string t = sign_in();
  std::string attempt = new_uuid(), file = new_uuid();
  start(t, MOCK, attempt);
  // The size of 11 matches the bytes sent later: "hello clip" is 10 characters and the newline
  // makes 11.
  Json presign = {{"attempt_uuid", attempt},
                  {"session_id", new_uuid()},
                  {"files", Json::array({{{"uuid", file},
                                          {"kind", "clip"},
                                          {"filename", "clip.mp4"},
                                          {"path", "/x/clip.mp4"},
                                          {"size", 11},
                                          {"content_type", "video/mp4"},
                                          {"event_id", ""}}})}};
  Reply pr = post("/api/student/evidence/presign", t, presign);
  ASSERT_EQ(pr.status, 200) << pr.body;
  Json up = pr.json()["uploads"][0];
  EXPECT_EQ(up["uuid"], file);
  EXPECT_EQ(up["content_type"], "video/mp4");
  std::string link = up["upload_url"];
  EXPECT_EQ(link.rfind(server->url() + "/storage/", 0), 0u) << link;

  std::string bytes = "hello clip\n";
  // Tampered signature, another content type, and a changed key are all refused.
  std::string tampered = link.substr(0, link.size() - 1) + (link.back() == '0' ? "1" : "0");
  // The last character of the signature was swapped for a different one, 0 becoming 1 and anything
  // else becoming 0, so the changed link can never equal the real one by chance.
  EXPECT_EQ(http("PUT", tampered, bytes, {"Content-Type: video/mp4"}).status, 403);
  EXPECT_EQ(http("PUT", link, bytes, {"Content-Type: image/png"}).status, 403);
  std::string other_key = link;
  // Swaps the file's id in the link for another one of the same form while the signature stays, so
  // the refusal is due to the key no longer matching what was signed.
  other_key.replace(other_key.find(file), file.size(), new_uuid());
  EXPECT_EQ(http("PUT", other_key, bytes, {"Content-Type: video/mp4"}).status, 403);
  // Dividing by 100 turns 400, 403 and 404 alike into 4, so any client error passes; which of them
  // is returned for a path that climbs out of the storage folder does not matter here.
  EXPECT_EQ(http("PUT", server->url() + "/storage/../exam.db?expires=1&sig=x", bytes,
                 {"Content-Type: video/mp4"})
                    .status /
                100,
            4);
  // The refused tries did not use up the link: the untouched one still works with the content type
  // it was signed for.
  Reply put = http("PUT", link, bytes, {"Content-Type: video/mp4"});
  ASSERT_EQ(put.status, 200) << put.body;

  Json wrong = {
      {"attempt_uuid", attempt},
      {"items",
       Json::array({{{"uuid", file}, {"key", up["key"]}, {"sha256", sha256_hex("other")}}})}};
  Json w = post("/api/student/evidence/complete", t, wrong).json();
  EXPECT_EQ(w["completed"].size(), 0u);
  EXPECT_EQ(w["failed"][0]["reason"], "sha256 mismatch");
  // Reads the uploaded flag itself and does not count rows: the mismatch must leave it at 0
  // although the bytes have arrived.
  EXPECT_EQ(count("SELECT uploaded FROM evidence"), 0);
  Json right = {
      {"attempt_uuid", attempt},
      {"items",
       Json::array({{{"uuid", file}, {"key", up["key"]}, {"sha256", sha256_hex(bytes)}}})}};
  // A mismatch is not final. The same file and key complete with the right hash, without sending
  // the bytes again.
  Json c = post("/api/student/evidence/complete", t, right).json();
  ASSERT_EQ(c["completed"].size(), 1u);
  EXPECT_EQ(c["completed"][0]["path"], up["key"]);
  EXPECT_EQ(count("SELECT uploaded FROM evidence"), 1);

  // A file name with path tricks only lends its ending; the storage key is built from ids.
  Json tricky = presign;
  std::string odd = new_uuid();
  tricky["files"][0]["uuid"] = odd;
  tricky["files"][0]["filename"] = "../../../exam.db/..\\x.MP4";
  Json tu = post("/api/student/evidence/presign", t, tricky).json()["uploads"][0];
  // From the odd name just the ending survives, in lower case: .MP4 becomes .mp4. The rest of the
  // key is the attempt's id and the file's id, so the slashes and dots in the name cannot steer
  // it.
  EXPECT_EQ(tu["key"], "evidence/" + attempt + "/" + odd + ".mp4");

  // Another student's attempt answers exactly like an unknown one: 404.
  {
    Db db(server->db_url());
    // A second student needs a user row to sign in with and a candidate row that belongs to it,
    // hence the two inserts.
    std::int64_t uid = upsert_user(db, "ravi", "ravi-password-1", "student");
    db.run("INSERT INTO candidates (user_id, roll_number, full_name) VALUES (?, 'R-2', 'Ravi')",
           {uid});
  }
  std::string other = sign_in("ravi", "ravi-password-1");
  // `presign` still names the first student's attempt, which does exist; the 404 must not reveal
  // that to someone else.
  EXPECT_EQ(post("/api/student/evidence/presign", other, presign).status, 404);
  presign["attempt_uuid"] = new_uuid();
  EXPECT_EQ(post("/api/student/evidence/presign", t, presign).status, 404);
}

TEST_P(BackendTest, BadInputGetsJsonErrorsAndChangesNothing) {
  std::string t = sign_in();
  // Each case is a path, a raw body and the expected status. They cover text that is not JSON, an
  // array in place of an object, values of the wrong type, unknown fields, missing fields, a value
  // outside the allowed set, and a body that is too long.
  struct Case {
    const char* path;
    std::string body;
    long status;
  } cases[] = {
      {"/api/student/attempts", "{not json", 400},
      {"/api/student/attempts", "[1,2]", 400},
      {"/api/student/attempts", R"({"exam_id":"2"})", 400},
      {"/api/student/attempts", R"({"exam_id":2,"surprise":true})", 400},
      {"/api/student/attempts", R"({"exam_id":2,"question_order":"1,2"})", 400},
      {"/api/student/sync", R"({"items":{}})", 400},
      {"/api/student/sync", R"({"items":[],"extra":1})", 400},
      {"/api/student/terms/accept", R"({"revision_id":"one","signature":"AAAA"})", 400},
      {"/api/student/terms/accept", R"({"revision_id":1})", 400},
      {"/api/student/identity/checks", R"({"stage":"LUNCH"})", 400},
      {"/api/student/evidence/presign", R"({"attempt_uuid":5,"files":[]})", 400},
      {"/api/auth/login", R"({"username":["demo"],"password":"x"})", 400},
      {"/api/student/attempts", std::string(9 * 1024 * 1024, ' '), 413},
  };
  // The requests carry a valid token, so a 401 cannot hide the check under test.
  for (const auto& c : cases) {
    Reply r = post(c.path, t, c.body);
    // The body is cut to 60 characters in the message, or a failure of the 9 MiB case would print
    // all of it. That body is blank and would not parse either, so its 413 shows that the size is
    // judged before the content.
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 60);
    EXPECT_TRUE(r.json().contains("error")) << r.body;
  }
  // Several bodies were nearly right, so the empty tables show that a request is refused as a
  // whole and not half carried out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_attempts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM terms_acceptances"), 0);
  // The path exists but not for this method, which is 405 and not the 404 of an unknown path.
  EXPECT_EQ(http("DELETE", server->url() + "/api/student/exams", "", {"Authorization: Bearer " + t})
                .status,
            405);
}

// Takes the student through the gates in turn: terms, then the identity check, then the readiness
// report. Each must be remembered by the server, so that a later sign-in no longer asks for it.
TEST_P(BackendTest, GatesTermsIdentityAndReadiness) {
  std::string t = sign_in();
  Reply acc = post("/api/student/terms/accept", t,
                   Json{{"revision_id", 1},
                        {"signature", base64_encode("png bytes")},
                        {"os", "linux"},
                        {"client_version", "0.2.11"}});
  ASSERT_EQ(acc.status, 200) << acc.body;
  EXPECT_EQ(acc.json()["terms"]["accept_at_login"], false);
  EXPECT_EQ(login().json()["candidate"]["terms"]["accept_at_login"], false);
  // The login() just above opened a newer session and so ended `t`; without a fresh token the
  // following requests would fail with 401.
  t = sign_in();
  // Revision 7 is not the one in force, so accepting it is a conflict, 409, and not a badly formed
  // request, 400.
  EXPECT_EQ(
      post("/api/student/terms/accept", t, Json{{"revision_id", 7}, {"signature", "AAAA"}}).status,
      409);

  // Before any accepted check there is no face to compare with, and the reply says so with null
  // and not with an error.
  EXPECT_TRUE(get("/api/student/identity/reference", t).json()["reference"].is_null());
  Json check = {
      {"stage", "LOGIN"},
      {"exam_id", nullptr},
      {"id_card_result", "ID_MATCH"},
      {"face_result", "FACE_MATCH"},
      {"id_image", base64_encode("jpeg1")},
      {"face_image", base64_encode("jpeg2")},
      {"client_version", "0.2.11"},
      {"details", {{"face_embedding", {{"model", "dlib-resnet-v1"}, {"v", {0.1, 0.2}}}}}}};
  // Only a fingerprint of the length a face model produces is accepted.
  Reply short_vec = post("/api/student/identity/checks", t, check);
  EXPECT_EQ(short_vec.status, 400) << short_vec.body;
  Json vec = Json::array();
  // The 128 values alternate between -0.0625 and 0.125. Both are exact in binary, so the vector
  // can be compared for equality after its trip through JSON and the database.
  for (int i = 0; i < 128; ++i) vec.push_back(i % 2 ? 0.125 : -0.0625);
  check["details"]["face_embedding"]["v"] = vec;
  // With the length now right, one text element among the numbers must still be refused; the next
  // step puts the good vector back.
  check["details"]["face_embedding"]["v"][5] = "x";
  EXPECT_EQ(post("/api/student/identity/checks", t, check).status, 400);
  check["details"]["face_embedding"]["v"] = vec;
  Reply ic = post("/api/student/identity/checks", t, check);
  ASSERT_EQ(ic.status, 200) << ic.body;
  EXPECT_EQ(ic.json()["decision"], "VERIFIED");
  EXPECT_EQ(ic.json()["identity"]["verify_at_login"], false);
  Json ref = get("/api/student/identity/reference", t).json()["reference"];
  EXPECT_EQ(ref["model"], "dlib-resnet-v1");
  // The vector of the accepted check became the student's reference, and the two refused ones left
  // no trace in it.
  EXPECT_EQ(ref["vector"], vec);
  // A partly read ID with a matching face is verified too; a mismatch is not.
  check["stage"] = "EXAM";
  check["exam_id"] = 2;
  check["id_card_result"] = "ID_PARTIAL_MATCH";
  EXPECT_EQ(post("/api/student/identity/checks", t, check).json()["decision"], "VERIFIED");
  check["id_card_result"] = "ID_MISMATCH";
  // A mismatch is not an error for the request: the check is accepted and its decision leaves the
  // matter to a person.
  EXPECT_EQ(post("/api/student/identity/checks", t, check).json()["decision"], "NEEDS_REVIEW");

  // The report's own uuid identifies it, so sending it again is answered with 200 but adds no row.
  Json report = {{"uuid", new_uuid()},
                 {"camera_status", "OK"},
                 {"overall_status", "READY_FOR_EXAM"},
                 {"exam_id", 2},
                 {"issues", Json::array()}};
  EXPECT_EQ(post("/api/student/readiness", t, report).status, 200);
  EXPECT_EQ(post("/api/student/readiness", t, report).status,
            200);  // the same report twice is kept once
  EXPECT_EQ(count("SELECT COUNT(*) FROM readiness_reports"), 1);
}

// A paper is not there for students until an administrator releases it; then the API hands out a
// signed link, and the file is fetched through that link.
TEST_P(BackendTest, ReleasedPapersUseShortLivedSignedLinks) {
  std::string t = sign_in();
  EXPECT_EQ(get("/api/student/exams/2/papers/question_paper", t).status, 404);
  std::string pdf = "%PDF-1.4\n% test paper\n%%EOF\n";
  ovira::testing::write_text(dir / "paper.pdf", pdf);
  ovira::testing::write_text(dir / "not.pdf", "<html>");
  // The name ends in .pdf but the content is HTML, so the refusal rests on what is in the file and
  // not on its name.
  EXPECT_NE(server
                ->admin({"release-paper", "--exam", "2", "--kind", "question_paper", "--file",
                         (dir / "not.pdf").string()})
                .exit_status,
            0);
  auto rel = server->admin({"release-paper", "--exam", "2", "--kind", "question_paper", "--file",
                            (dir / "paper.pdf").string(), "--name", "Mock 1: questions.pdf"});
  ASSERT_EQ(rel.exit_status, 0) << rel.err;
  Json exam = get("/api/student/exams/2", t).json()["exam"];
  ASSERT_EQ(exam["papers"].size(), 1u);
  EXPECT_EQ(exam["papers"][0]["kind"], "question_paper");
  Json link = get("/api/student/exams/2/papers/question_paper", t).json();
  EXPECT_EQ(link["file_name"], "Mock 1: questions.pdf");
  EXPECT_GT(link["expires_in"].get<int>(), 0);
  // The link is a path on the same server, hence the prefix, and it is fetched without an
  // Authorization header: the signature in it stands in for the token.
  Reply file = http("GET", server->url() + link["url"].get<std::string>());
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, pdf);
  EXPECT_EQ(file.content_type, "application/pdf");
  std::string tampered = link["url"].get<std::string>();
  // Both names are 14 characters long, the second filled up with underscores, so just the kind in
  // the link changes while its length and signature stay.
  tampered.replace(tampered.find("question_paper"), 14, "answer_key____");
  EXPECT_EQ(http("GET", server->url() + tampered).status / 100, 4);
  EXPECT_EQ(get("/api/student/exams/2/papers/../../paper", t).status / 100, 4);
}

// A reset differs from a close: the client is told in the same way that its attempt has ended, but
// the student may start the once-only exam afresh.
TEST_P(BackendTest, ResetAttemptIsClosedForTheClientAndNoLongerCounts) {
  std::string t = sign_in();
  std::string attempt = new_uuid();
  start(t, MOCK, attempt);
  auto r = server->admin({"reset", "--attempt", attempt});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  Json timer = sync(t, Json::array())["timer"];
  ASSERT_EQ(timer.size(), 1u);
  EXPECT_EQ(timer[0]["closed"], true);
  EXPECT_EQ(timer[0]["closed_reason"], "reset");
  Json sub =
      post("/api/student/attempts/" + attempt + "/submit", t, Json{{"status", "auto_submitted"}})
          .json();
  EXPECT_EQ(sub["closed_by_server"], true);
  EXPECT_EQ(sub["closed_reason"], "reset");
  // The late submission above counts as the client's acknowledgement, so the notice is not
  // repeated.
  EXPECT_EQ(sync(t, Json::array())["timer"].size(), 0u);
  Json fresh = start(t, MOCK, attempt);  // the reset attempt's id is not reused
  EXPECT_EQ(fresh["recovered"], false);
  EXPECT_NE(fresh["attempt_uuid"], attempt);
  auto list = server->admin({"list-attempts", "--exam", "2"});
  ASSERT_EQ(list.exit_status, 0) << list.err;
  Json attempts = Json::parse(list.out)["attempts"];
  // The reset attempt stays on record beside the new one; it is marked and not deleted, and the
  // administrator's list shows both.
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0]["status"], "reset");
  EXPECT_EQ(attempts[1]["status"], "in_progress");
}

// Starts a second server process on the fixture's database with a certificate made for this run.
// It needs no parameter for the back end, since encryption does not depend on where the data is
// kept.
TEST_F(ServerTest, ServesHttpsWithAGivenCertificate) {
  auto gen = ovira::testing::run_process(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1",
       "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  ASSERT_EQ(gen.exit_status, 0) << gen.err;
  auto out = dir / "tls.out";
  // Port 0 lets the system choose a free port, so the test cannot know the address beforehand and
  // has to read it from the server's output.
  ovira::testing::ChildProcess tls(
      OVIRA_EXAM_SERVER,
      {"serve", "--db", server->db_url(), "--port", "0", "--cert", (dir / "cert.pem").string(),
       "--key", (dir / "key.pem").string()},
      {}, out, dir / "tls.err");
  std::string url;
  ASSERT_TRUE(ovira::testing::wait_until(
      [&] {
        for (const auto& line : ovira::testing::read_lines(out)) {
          // Parsing with exceptions switched off turns a half-written or non-JSON line into a
          // discarded value, which is_object() rejects; the next poll reads the file again.
          auto j = Json::parse(line, nullptr, false);
          if (j.is_object() && j.contains("listening")) url = j["listening"];
        }
        return !url.empty();
      },
      30.0));
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  CURL* c = curl_easy_init();
  std::string body;
  // The joined address is a temporary that is gone after this statement. That is allowed because
  // libcurl copies the strings given to curl_easy_setopt.
  curl_easy_setopt(c, CURLOPT_URL, (url + "/api/health").c_str());
  // The certificate is self-signed, so it is named as its own authority. Verification stays
  // switched on, and CURLE_OK below therefore also means that the certificate was accepted.
  curl_easy_setopt(c, CURLOPT_CAINFO, (dir / "cert.pem").c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  curl_easy_cleanup(c);
  EXPECT_EQ(Json::parse(body, nullptr, false)["ok"], true) << body;
}

// Changes made with the administrator's commands must show in the running server's next replies;
// there is no restart between a command and its check.
TEST_P(BackendTest, AdministratorSettingsReachStudents) {
  ovira::testing::write_text(dir / "copy.json",
                             R"({"ui_copy":{"login":{"title":"Welcome to the mock"}}})");
  ASSERT_EQ(server->admin({"set-ui-copy", "--file", (dir / "copy.json").string()}).exit_status, 0);
  EXPECT_EQ(http("GET", server->url() + "/api/ui-copy").json()["ui_copy"]["login"]["title"],
            "Welcome to the mock");
  ovira::testing::write_text(dir / "bad.json", "[1,2]");
  // The file is valid JSON but an array, so the command refuses it for its shape.
  EXPECT_NE(server->admin({"set-ui-copy", "--file", (dir / "bad.json").string()}).exit_status, 0);

  std::string t = sign_in();
  ASSERT_EQ(
      post("/api/student/terms/accept", t, Json{{"revision_id", 1}, {"signature", "AAAA"}}).status,
      200);
  ovira::testing::write_text(dir / "terms.html", "<p>New rules.</p>");
  auto terms = server->admin({"set-terms", "--file", (dir / "terms.html").string()});
  ASSERT_EQ(terms.exit_status, 0) << terms.err;
  // This login ends the token in `t`, which is not used again; the checks that follow read the
  // candidate data from fresh sign-ins.
  Json cand = login().json()["candidate"];
  EXPECT_EQ(cand["terms"]["accept_at_login"], true);  // a new revision is accepted again
  EXPECT_EQ(cand["terms"]["revision_id"], 2);
  EXPECT_EQ(cand["identity"]["verify_at_login"], false);
  ASSERT_EQ(server->admin({"set-setting", "--key", "identity_verify_at_login", "--json", "true"})
                .exit_status,
            0);
  EXPECT_EQ(login().json()["candidate"]["identity"]["verify_at_login"], true);
  // The value is fine, so it is the unknown key that gets the command refused.
  EXPECT_NE(server->admin({"set-setting", "--key", "drop_tables", "--json", "true"}).exit_status,
            0);

  auto added = server->admin({"add-student", "--username", "meera", "--full-name", "Meera Iyer",
                              "--roll-number", "R-77", "--exams", "2"});
  ASSERT_EQ(added.exit_status, 0) << added.err;
  // No password was given, so the command makes one of 16 characters and prints it as JSON.
  // Signing in with it shows that the stored hash belongs to the printed text.
  std::string pw = Json::parse(added.out)["password"];
  EXPECT_EQ(pw.size(), 16u);
  std::string mt = sign_in("meera", pw);
  Json exams = get("/api/student/exams", mt).json()["exams"];
  ASSERT_EQ(exams.size(), 1u);
  EXPECT_EQ(exams[0]["id"], 2);
  // Exam 1 exists but was not in the --exams list, so it is refused with the same code as an
  // assignment taken away later.
  EXPECT_EQ(get("/api/student/exams/1", mt).json()["code"], "CLASS_CHANGED");
  // The roll number is new and the user name is not, so the refusal comes from the repeated name.
  EXPECT_NE(server
                ->admin({"add-student", "--username", "meera", "--full-name", "X", "--roll-number",
                         "R-78"})
                .exit_status,
            0);
}

// Stops and starts the server in the middle of an attempt. The old token must still be accepted
// and the same attempt found again, so neither may live in the process's memory alone.
TEST_P(BackendTest, StateSurvivesARestart) {
  std::string t = sign_in();
  std::string attempt = new_uuid();
  start(t, MOCK, attempt);
  server->stop();
  server->start();
  EXPECT_EQ(get("/api/student/me", t).status, 200);
  Json again = start(t, MOCK);
  EXPECT_EQ(again["recovered"], true);
  EXPECT_EQ(again["attempt_uuid"], attempt);
}

// Every case above on SQLite and on MariaDB (the transport-only HTTPS case
// once).
INSTANTIATE_TEST_SUITE_P(Db, BackendTest, both_backends(), backend_name);

}  // namespace
