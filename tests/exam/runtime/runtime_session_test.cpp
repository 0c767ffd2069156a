// The runtime session against a real SQLite store in a temporary folder and,
// for submission, a loopback HTTP server; local recovery from that store.

#include "app/exam/runtime/runtime_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/api/api_client.h"
#include "app/core/time_utils.h"
#include "app/database/local_store.h"
#include "app/exam/runtime/recovery.h"
#include "app/sync/sync_worker.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"

namespace ovira::exam {
namespace {

using database::LocalStore;
using testing::LoopbackHttpServer;
using testing::LoopbackRequest;
using testing::LoopbackResponse;
using testing::TempDir;
using Labels = std::vector<std::string>;

// Wall time and monotonic time start from unrelated values, so a calculation that mixed the two
// would give an absurd duration instead of passing by luck.
constexpr double W0 = 1'765'770'000.0;
constexpr double M0 = 5'000.0;

// Both times move together in advance(); a test that needs a clock rollback sets `wall` alone. The
// closures from clock() hold `this`, so the object must stay in place and outlive the timers and
// sessions that read it.
struct FakeClock {
  double wall = W0;
  double mono = M0;
  void advance(double s) {
    wall += s;
    mono += s;
  }
  TimerClock clock() {
    return {[this] { return wall; }, [this] { return mono; }};
  }
};

// A numerical question gets the answer 9.81 with a tolerance of 0.01 and ignores `correct`. Other
// types get options A to D, flagged by whether their label is in `correct`. The marks of 4 and
// minus 1 feed the totals expected further down.
LoadedQuestion question(QuestionId id, std::string subject, std::string type, Labels correct = {}) {
  LoadedQuestion q;
  q.id = id;
  q.subject = std::move(subject);
  q.question_type = std::move(type);
  q.marks = 4;
  q.negative_marks = 1;
  if (q.question_type == "numerical") {
    q.numerical_answer = 9.81;
    q.numerical_tolerance = 0.01;
  } else {
    for (const char* l : {"A", "B", "C", "D"}) {
      q.options.push_back(
          {l, l, std::find(correct.begin(), correct.end(), std::string(l)) != correct.end()});
    }
  }
  return q;
}

// Tests move by position but check by id: positions 0, 1, 2 and 3 hold the questions 11, 12, 21
// and 22, so go_to(2) opens question 21.
std::vector<LoadedQuestion> paper() {
  return {question(11, "Physics", "single_correct", {"B"}),
          question(12, "Physics", "multiple_correct", {"A", "C"}),
          question(21, "Chemistry", "numerical"),
          question(22, "Chemistry", "single_correct", {"D"})};
}

ExamInfo exam_info(long long id = 7) {
  ExamInfo e;
  e.id = id;
  e.name = "Mock";
  e.duration_seconds = 3600;
  return e;
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : store(dir / "local_state.db", std::string("test pass phrase")) {
    // Times stamped by the store follow the fake clock as well. Recovery compares the age of
    // answer rows with that of the progress, which would be meaningless if one of them used real
    // time.
    store.set_clock([this] { return core::iso_utc_from_seconds(clock.wall); });
  }

  // Builds a session whose timer starts now with the full duration. Calling it again with the same
  // uuid acts as a restart with a fresh timer and engine, while the rows in the store remain.
  // `exam` is read for the timer and the engine before it is moved into the session.
  std::unique_ptr<RuntimeSession> make_session(const std::string& uuid = "att-1",
                                               ExamInfo exam = exam_info(), AnswerMap answers = {},
                                               std::size_t index = 0) {
    ExamTimer timer(static_cast<double>(exam.duration_seconds), clock.clock());
    timer.start();
    ExamEngine engine(paper(), exam.allow_back_navigation, index, std::move(answers));
    return std::make_unique<RuntimeSession>(store, std::move(exam), 42, uuid, std::move(engine),
                                            std::move(timer), "sess-1", clock.clock());
  }

  std::vector<Json> outbox(const std::string& type) { return store.list_outbox(type); }
  // Synced rows stay in the outbox with `synced_at` filled in, so outbox() still shows them while
  // this keeps the rows yet to be delivered.
  std::vector<Json> pending(const std::string& type) {
    std::vector<Json> out;
    for (auto& row : store.list_outbox(type)) {
      if (row["synced_at"].is_null()) out.push_back(row);
    }
    return out;
  }
  // The row holds the payload as JSON text in one column, so it has to be parsed a second time.
  Json attempt_payload(const std::string& uuid) {
    const auto row = store.get_attempt(uuid);
    EXPECT_TRUE(row);
    return Json::parse(row->at("payload_json").get<std::string>());
  }

  // The store comes last because it opens a file in `dir` and its clock callback reads `clock`;
  // being destroyed first, it is gone before either of them.
  TempDir dir;
  FakeClock clock;
  LocalStore store;
};

TEST_F(SessionTest, TwoSavesOfOneQuestionMakeOneAnswerRowAndOneOutboxRow) {
  auto s = make_session();
  s->engine.set_choice({"A"});
  s->save_current_answer();
  s->engine.set_choice({"B"});
  s->save_current_answer();
  const auto rows = outbox("attempt_answer");
  ASSERT_EQ(rows.size(), 1u);
  // The key is the attempt's uuid, a colon and the question id. The second save of question 11 has
  // the same key and therefore replaces the first row instead of adding one.
  EXPECT_EQ(rows[0]["idempotency_key"], "att-1:11");
  EXPECT_EQ(rows[0]["payload"]["selected_labels"], Json::array({"B"}));
  EXPECT_EQ(rows[0]["payload"]["status"], "answered");
  const auto answers = store.list_answers("att-1");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["selected_labels"], Json::array({"B"}));

  s->engine.go_to(2);
  // Zero is a real answer and must reach the payload as a number, not be taken for an empty field.
  s->engine.set_numerical(0.0);
  s->save_current_answer();
  const auto again = outbox("attempt_answer");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["idempotency_key"], "att-1:21");
  EXPECT_EQ(again[1]["payload"]["numerical_value"], 0.0);
}

TEST_F(SessionTest, DwellDoesNotCountTimeWithTheTimerStopped) {
  auto s = make_session();
  clock.advance(10);
  s->pause_timer("network");
  clock.advance(10);
  s->resume_timer("network");
  clock.advance(10);
  // 10 s before the pause and 10 s after it count; the 10 s between them do not.
  EXPECT_EQ(s->time_spent_ms(11), 20'000);

  // Moving on: the first question keeps its time, the next one starts at 0.
  s->engine.go_to(1);
  // go_to() moves the engine, while begin_dwell() closes the count of the question being left and
  // opens that of the next. A move on screen needs both calls.
  s->begin_dwell(12);
  clock.advance(5.5);
  EXPECT_EQ(s->time_spent_ms(11), 20'000);
  EXPECT_EQ(s->time_spent_ms(12), 5'500);

  // An expired timer counts nothing either.
  s->timer.cap_remaining(0);
  clock.advance(100);
  EXPECT_EQ(s->time_spent_ms(12), 5'500);

  // keep_running: a pause does not stop the clock, so the dwell counts on.
  auto k = make_session("att-2");
  k->timer.set_keep_running(true);
  k->pause_timer("policy");
  clock.advance(7);
  EXPECT_EQ(k->time_spent_ms(11), 7'000);
}

// The time on the current question runs up to the moment the clock stopped,
// whatever stopped it, and no further: an auto-submission at the time-out
// stores the 45 s spent on the last question.
TEST_F(SessionTest, DwellCountsUpToTheMomentTheClockStoppedWhateverStoppedIt) {
  struct Case {
    const char* name;
    // Each play leaves the session as it stands just before the automatic submission, which then
    // stores the time of question 12.
    std::function<void(RuntimeSession&)> play;  // starts 15 s into a 60 s exam, on question 12
    std::int64_t expected_ms;
  };
  const std::vector<Case> cases = {
      {"the time-out, seen by the screen's tick",
       [this](RuntimeSession& s) {
         // 15 s plus 45 s reach the 60 s limit exactly, so the extra 0.2 s before the submission
         // must not show up in the stored time.
         clock.advance(45);
         s.timer.tick();
         clock.advance(0.2);  // the auto-submission comes a tick later
       },
       45'000},
      {"the time-out, seen first by the submission",
       [this](RuntimeSession& s) {
         // The last tick sees 59.9 s, with 0.1 s left. The submission comes 3 s later, but just
         // that 0.1 s may be added: 44.9 + 0.1 gives 45,000 ms.
         clock.advance(44.9);
         s.timer.tick();
         clock.advance(3);
       },
       45'000},
      {"the server ends the exam",
       [this](RuntimeSession& s) {
         clock.advance(30);
         // Capping the remaining time at zero ends the exam 30 s into question 12, well before the
         // 60 s are used, and the 10 s after it are ignored.
         s.timer.cap_remaining(0);
         clock.advance(10);
       },
       30'000},
      {"a pause made on the timer itself",
       [this](RuntimeSession& s) {
         clock.advance(20);
         // This pause bypasses the session's pause_timer(), so the dwell has to follow the timer's
         // own state: 20 s before and 5 s after make 25,000 ms.
         s.timer.pause("policy");
         clock.advance(100);
         s.timer.resume("policy");
         clock.advance(5);
       },
       25'000},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExamInfo e = exam_info();
    e.duration_seconds = 60;
    // The cases share one store, so each needs its own uuid; otherwise stored times from one case
    // would carry over into the next.
    const std::string uuid = "att-d" + std::to_string(n++);
    auto s = make_session(uuid, e);
    clock.advance(15);
    s->engine.go_to(1);
    s->begin_dwell(12);
    c.play(*s);
    s->submit(/*auto_submit=*/true);
    const auto rows = store.list_answers(uuid);
    // Submission saves the question on screen. Question 11 was open for 15 s but was not saved, so
    // it has no row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["question_id"], 12);
    EXPECT_EQ(rows[0]["time_spent_ms"], c.expected_ms);
  }
}

TEST_F(SessionTest, TimeSpentIsSavedAndRestoredAsTheLargestStored) {
  {
    auto s = make_session();
    clock.advance(12);
    s->engine.set_choice({"B"});
    s->save_current_answer();
    EXPECT_EQ(outbox("attempt_answer")[0]["payload"]["time_spent_ms"], 12'000);
  }
  // A new session on the same attempt (a restart) starts from the stored time.
  auto again = make_session();
  clock.advance(3);
  // The stored 12 s are the starting point and the 3 s since the restart are added. Starting from
  // zero would lose the earlier time at the next save.
  EXPECT_EQ(again->time_spent_ms(11), 15'000);
  EXPECT_EQ(again->time_spent_ms(12), 0);
}

TEST_F(SessionTest, PersistWritesTheRowAndOneHeartbeat) {
  auto s = make_session();
  s->engine.set_choice({"B"});
  s->engine.go_to(1);
  s->engine.toggle_mark();
  clock.advance(90);
  s->timer.tick();
  // The extra map is merged into the payload of this one call; the persist further down passes
  // none and must not carry the note along.
  s->persist(Json{{"note", "x"}, {"current_index", 1}});
  clock.advance(30);
  s->timer.tick();
  s->pause_timer("policy");
  s->persist();

  const auto row = store.get_attempt("att-1");
  ASSERT_TRUE(row);
  // The row says in_progress although the timer is paused; the pause is reported by the
  // heartbeat's `status` and `paused`.
  EXPECT_EQ((*row)["status"], "in_progress");
  EXPECT_EQ((*row)["exam_id"], 7);
  EXPECT_EQ((*row)["candidate_id"], 42);
  // 90 s and 30 s of running time make 120,000 ms, which leaves 3,480,000 of the 3,600,000 ms.
  EXPECT_EQ((*row)["elapsed_ms"], 120'000);
  EXPECT_EQ((*row)["remaining_ms"], 3'480'000);
  EXPECT_EQ((*row)["duration_ms"], 3'600'000);
  EXPECT_EQ((*row)["start_wall_utc"], core::iso_utc_from_seconds(W0));
  EXPECT_EQ((*row)["last_heartbeat_wall_utc"], core::iso_utc_from_seconds(W0 + 120));
  const Json payload = attempt_payload("att-1");
  EXPECT_EQ(payload["current_index"], 1);
  EXPECT_EQ(payload["question_order"], Json::array({11, 12, 21, 22}));
  EXPECT_EQ(payload["answers"]["11"]["selected_labels"], Json::array({"B"}));
  EXPECT_EQ(payload["answers"]["12"]["status"], "marked_for_review");
  EXPECT_FALSE(payload.contains("note"));  // the extra map was for the first persist only

  const auto hbs = outbox("attempt_heartbeat");
  // Both persists use the key "att-1:hb", so the newer heartbeat replaces the older and a long
  // time offline does not pile them up.
  ASSERT_EQ(hbs.size(), 1u);
  EXPECT_EQ(hbs[0]["idempotency_key"], "att-1:hb");
  const Json& hb = hbs[0]["payload"];
  // Comparing the dumped text also pins the order of the fields and shows that no others are sent.
  EXPECT_EQ(hb.dump(), Json({{"attempt_uuid", "att-1"},
                             {"elapsed_ms", 120'000},
                             {"remaining_ms", 3'480'000},
                             {"last_heartbeat_wall_utc", core::iso_utc_from_seconds(W0 + 120)},
                             {"current_question_index", 1},
                             {"status", "paused"},
                             {"paused", true}})
                           .dump());
}

TEST_F(SessionTest, BackgroundSavesLandInOrderAndNeverAfterTheFinalState) {
  // A save taken at 90 s is written by the session's own thread.
  auto s = make_session();
  s->engine.set_choice({"B"});
  s->engine.go_to(2);
  clock.advance(90);
  s->timer.tick();
  s->persist_in_background();
  // The write happens on another thread, so the store may be read only after this wait.
  s->wait_for_background_saves();
  EXPECT_EQ((*store.get_attempt("att-1"))["elapsed_ms"], 90'000);
  EXPECT_EQ(attempt_payload("att-1")["current_index"], 2);
  EXPECT_EQ(outbox("attempt_heartbeat").size(), 1u);

  // Saves asked in a row: the newest is the one that stays, also over a
  // synchronous save that came between them.
  clock.advance(5);
  s->timer.tick();
  s->persist_in_background();
  clock.advance(5);
  s->timer.tick();
  s->persist();
  // The background save holds 95 s and the synchronous one 100 s. Whichever thread gets to the
  // store first, the older snapshot must not end up on top, so the value is checked again after
  // the wait.
  EXPECT_EQ((*store.get_attempt("att-1"))["elapsed_ms"], 100'000)
      << "the synchronous save is newer than the background one before it";
  s->wait_for_background_saves();
  EXPECT_EQ((*store.get_attempt("att-1"))["elapsed_ms"], 100'000);

  // A save still waiting when the session ends is written, not lost.
  clock.advance(5);
  s->timer.tick();
  s->persist_in_background();
  // Destroying the session has to finish the waiting save. The row then shows 90 + 5 + 5 + 5 = 105
  // s.
  s.reset();
  EXPECT_EQ((*store.get_attempt("att-1"))["elapsed_ms"], 105'000);

  // Submission right behind a background save: the final state stays.
  s = make_session("att-2");
  // Twenty saves in quick succession make it likely that some are still queued when submit() runs,
  // which is the race this part is about.
  for (int i = 0; i < 20; ++i) {
    clock.advance(5);
    s->timer.tick();
    s->persist_in_background();
  }
  s->submit();
  s->persist_in_background();  // a late tick
  // The reset finishes the background thread's work, so a wrongly accepted late save would be
  // visible in the row read next.
  s.reset();
  const auto row = store.get_attempt("att-2");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["status"], "submitted");
  // Just 100 s of the hour were used, so the zero comes from the submission and not from the timer
  // running out.
  EXPECT_EQ((*row)["remaining_ms"], 0);
}

TEST_F(SessionTest, PersistMergesTheExtraMap) {
  auto s = make_session();
  s->persist(Json{{"note", "before sign-out"}, {"current_index", 3}});
  const Json payload = attempt_payload("att-1");
  EXPECT_EQ(payload["note"], "before sign-out");
  // The engine stands at position 0, so the 3 shows that the extra map wins over the session's own
  // value for the same key.
  EXPECT_EQ(payload["current_index"], 3);
}

TEST_F(SessionTest, SubmitOfflineKeepsEverythingForLater) {
  auto s = make_session();
  s->engine.set_choice({"B"});
  s->save_current_answer();
  s->engine.go_to(1);
  s->engine.set_choice({"A"});  // saved by submit itself
  clock.advance(600.9);
  int pushes = 0;
  // Replacing the push with a counter keeps the outbox as it is and shows that the push is tried
  // once even when the server cannot be reached.
  s->outbox_push = [&](api::ApiClient&, int) { ++pushes; };
  api::ApiClient offline("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()),
                         "tok", 2.0);
  const SubmitOutcome out = s->submit(false, false, &offline);

  // `ok` speaks of delivery to the server, `status` of the attempt itself. A failed connection
  // leaves the attempt submitted locally, with its rows queued for a later sync.
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(pushes, 1);
  EXPECT_EQ(out.status, "submitted");
  EXPECT_EQ(out.ended_at, core::iso_utc_from_seconds(W0 + 600.9));
  EXPECT_EQ(out.report.attempted, 2);
  EXPECT_EQ(out.report.marks, 5.0);  // 4 + 1 partial
  // 600.9 s are cut to whole seconds, not rounded up to 601, while `ended_at` is built from the
  // full value.
  EXPECT_EQ(out.report.time_used_seconds, 600);
  EXPECT_FALSE(out.student_result);
  EXPECT_EQ(out.message, "");

  const auto row = store.get_attempt("att-1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["status"], "submitted");
  EXPECT_EQ((*row)["remaining_ms"], 0);
  EXPECT_EQ((*row)["last_heartbeat_wall_utc"], out.ended_at);
  EXPECT_EQ(attempt_payload("att-1")["result"]["marks"], 5.0);
  const auto status = pending("attempt_status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["idempotency_key"], "att-1:status");
  EXPECT_EQ(status[0]["payload"]["status"], "submitted");
  EXPECT_EQ(status[0]["payload"]["ended_at"], out.ended_at);
  // Question 11 was saved by hand and question 12 by submit(), so both answers wait in the outbox
  // beside the status.
  EXPECT_EQ(pending("attempt_answer").size(), 2u);

  // A late persist (a tick after submission) does not reopen the attempt.
  s->persist();
  EXPECT_EQ((*store.get_attempt("att-1"))["status"], "submitted");
}

TEST_F(SessionTest, SubmitOnlinePostsAnswersAndResultAndMarksTheStatusSynced) {
  LoopbackHttpServer server([](const LoopbackRequest&) {
    LoopbackResponse r;
    r.body = Json({{"attempt", {{"attempt_no", 1}, {"shows_marks", true}}},
                   {"show_result", true},
                   {"result", {{"marks", 8}}},
                   {"submitted_at_local", "15 Dec 2026, 10:31"},
                   {"timezone", "Asia/Kolkata"},
                   {"closed_by_server", true},
                   {"closed_reason", "TIME_UP"},
                   {"message", "Submitted."}})
                 .dump();
    return r;
  });
  api::ApiClient client(server.url(), "tok", 5.0);
  auto s = make_session();
  s->engine.set_choice({"B"});
  s->engine.next();  // question 12 is visited only
  s->engine.next();
  s->engine.set_numerical(9.81);
  s->engine.go_to(3);
  s->engine.toggle_mark();
  bool pushed_before_post = false;
  // The push must come before the post. The server has seen no request at this point, and the flag
  // would stay false if the order were turned round.
  s->outbox_push = [&](api::ApiClient&, int limit) {
    EXPECT_EQ(limit, 500);
    pushed_before_post = server.request_count() == 0;
  };
  const SubmitOutcome out = s->submit(/*auto_submit=*/true, false, &client);

  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(pushed_before_post);
  EXPECT_EQ(out.status, "auto_submitted");
  EXPECT_TRUE(out.show_result);
  ASSERT_TRUE(out.student_result);
  // The student's result is taken from the server's reply; the locally computed report travels the
  // other way, as `result` in the posted body.
  EXPECT_EQ((*out.student_result)["marks"], 8);
  EXPECT_EQ(out.submitted_at_local, "15 Dec 2026, 10:31");
  EXPECT_EQ(out.timezone, "Asia/Kolkata");
  EXPECT_EQ(out.closed_reason, "TIME_UP");
  EXPECT_EQ(out.message, "Submitted.");
  ASSERT_TRUE(out.attempt);
  EXPECT_EQ((*out.attempt)["attempt_no"], 1);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/student/attempts/att-1/submit");
  const Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body["status"], "auto_submitted");
  EXPECT_EQ(body["ended_at"], out.ended_at);
  EXPECT_EQ(body["result"].dump(), out.report.to_dict().dump());
  const Json& answers = body["answers"];
  ASSERT_EQ(answers.size(), 4u);  // 11 answered, 12 visited, 21 answered, 22 marked
  // The posted answer has exactly these fields in this order. A field that does not apply is sent
  // as null, and the key is the one used in the outbox, which lets both routes name the same
  // answer.
  EXPECT_EQ(answers[0].dump(),
            R"({"question_id":11,"selected_labels":["B"],"numerical_value":null,)"
            R"("status":"answered","idempotency_key":"att-1:11"})");
  EXPECT_EQ(answers[1]["status"], "visited");
  EXPECT_EQ(answers[2]["numerical_value"], 9.81);
  EXPECT_EQ(answers[3]["status"], "marked_for_review");
  EXPECT_EQ(answers[3]["idempotency_key"], "att-1:22");

  // A successful post stands in for the sync of the status row: the row stays in the outbox but is
  // marked synced, so it is not sent again.
  EXPECT_TRUE(pending("attempt_status").empty());
  EXPECT_EQ(outbox("attempt_status").size(), 1u);
}

TEST_F(SessionTest, FailedPreSubmitPushStillPostsButIsNotOk) {
  LoopbackHttpServer server([](const LoopbackRequest&) {
    LoopbackResponse r;
    r.body = "{}";
    return r;
  });
  api::ApiClient client(server.url(), "tok", 5.0);
  auto s = make_session();
  // A failing push must not stop the submission. The post still goes out and settles the status,
  // but `ok` turns false because the push did not go through.
  s->outbox_push = [](api::ApiClient&, int) {
    throw api::ApiError("You signed in on another computer.", 401, "SESSION_SUPERSEDED");
  };
  const SubmitOutcome out = s->submit(false, false, &client);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(pending("attempt_status").empty());  // the post itself went through
  // The reply is an empty object, so the optional fields stay unset and the result is not shown.
  EXPECT_EQ(out.closed_reason, std::nullopt);
  EXPECT_FALSE(out.show_result);
}

TEST_F(SessionTest, SubmitWithoutClientIsOk) {
  auto s = make_session();
  const SubmitOutcome out = s->submit(false, /*terminated=*/true);
  // Without a client there is nothing to deliver, so `ok` is true although no server was told.
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.status, "terminated");
  EXPECT_EQ(out.report.unattempted, 4);
  const Json d = out.to_dict();
  // The first key shows that to_dict() keeps its own order and does not sort by name; values that
  // are not set come out as null instead of being left out.
  EXPECT_EQ(d.begin().key(), "report");
  EXPECT_TRUE(d["student_result"].is_null());
  EXPECT_TRUE(d["attempt"].is_null());
}

TEST_F(SessionTest, WhoSeesMarks) {
  struct Case {
    const char* name;
    // Attempt info, when present, outranks the exam's flag: `shows_marks` decides if it is there,
    // otherwise marks are shown from the second attempt on, and a number that is not given counts
    // as 1. In the cases with `terminated` set, the marks stay hidden.
    std::optional<Json> attempt_info;
    bool exam_shows;
    bool terminated;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"no attempt info: the exam's flag", std::nullopt, true, false, true},
      {"no attempt info, flag off", std::nullopt, false, false, false},
      {"no attempt info, terminated", std::nullopt, true, true, false},
      {"retake without shows_marks", Json{{"attempt_no", 2}}, false, false, true},
      {"terminated retake", Json{{"attempt_no", 2}}, false, true, false},
      {"first attempt without shows_marks", Json{{"attempt_no", 1}}, true, false, false},
      {"attempt_no missing counts as 1", Json::object(), true, false, false},
      {"shows_marks false wins over the number", Json{{"attempt_no", 3}, {"shows_marks", false}},
       true, false, false},
      {"shows_marks true on a first attempt", Json{{"attempt_no", 1}, {"shows_marks", true}}, false,
       false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    ExamInfo e = exam_info();
    e.show_result_after_submit = c.exam_shows;
    auto s = make_session("att-w" + std::to_string(n++), e);
    // The info has to be in place before submit(), which works out `show_result` from it.
    s->attempt_info = c.attempt_info;
    EXPECT_EQ(s->submit(false, c.terminated).show_result, c.expected) << c.name;
  }
}

// A server that stores every synced item and accepts submissions.
LoopbackResponse accepting_server(const LoopbackRequest& req) {
  LoopbackResponse r;
  if (req.path == "/api/student/sync") {
    const Json body = Json::parse(req.body);
    Json synced = Json::array();
    for (const auto& item : body["items"]) synced.push_back(item["idempotency_key"]);
    r.body = Json({{"synced", synced}}).dump();
  } else {
    r.body = "{}";
  }
  return r;
}

TEST_F(SessionTest, DefaultPreSubmitPushSendsTheOutboxBeforeThePost) {
  LoopbackHttpServer server(accepting_server);
  api::ApiClient client(server.url(), "tok", 5.0);
  // No push is set on this session, so submit() uses its built-in one.
  auto s = make_session();
  s->engine.set_choice({"B"});
  s->save_current_answer();
  s->persist();
  const SubmitOutcome out = s->submit(false, false, &client);
  EXPECT_TRUE(out.ok);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/student/sync");
  std::vector<std::string> types;
  // The parsed body is kept in a variable because the loop runs over a part of it, which must stay
  // alive until the loop ends.
  const Json sync_body = Json::parse(requests[0].body);
  for (const auto& item : sync_body["items"]) {
    types.push_back(item["entity_type"].get<std::string>());
  }
  // Heartbeat, then the answer, then the status last.
  EXPECT_EQ(types,
            (std::vector<std::string>{"attempt_heartbeat", "attempt_answer", "attempt_status"}));
  EXPECT_EQ(requests[1].path, "/api/student/attempts/att-1/submit");
  // The sync covers the heartbeat, the answer and the status, so nothing is left to send after the
  // post.
  EXPECT_TRUE(store.pending_outbox(100).empty());
}

TEST_F(SessionTest, OfflineSubmissionIsDeliveredByTheNextSync) {
  auto s = make_session();
  s->engine.set_choice({"B"});
  api::ApiClient offline("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()),
                         "tok", 2.0);
  const SubmitOutcome out = s->submit(false, false, &offline);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(store.pending_outbox(100).size(), 2u);  // the answer and the status

  LoopbackHttpServer server(accepting_server);
  api::ApiClient online(server.url(), "tok", 5.0);
  sync::SyncWorker worker(store);
  // The worker returns the number of rows delivered, here the answer and the status. There is no
  // heartbeat because persist() was not called.
  EXPECT_EQ(worker.flush_http(online), 2);
  EXPECT_TRUE(store.pending_outbox(100).empty());
  const Json items = Json::parse(server.requests().at(0).body)["items"];
  EXPECT_EQ(items.back()["payload"]["status"], "submitted");
  EXPECT_EQ(items.back()["payload"]["ended_at"], out.ended_at);
}

// ---- recovery --------------------------------------------------------------

TEST_F(SessionTest, RecoveryRebuildsAnswersOrderIndexAndChargesTimeDown) {
  {
    auto s = make_session();
    s->engine.set_choice({"B"});
    s->save_current_answer();
    s->engine.go_to(2);
    s->engine.set_numerical(1.5);
    s->save_current_answer();
    clock.advance(300);
    s->timer.tick();
    s->persist();
  }
  clock.advance(1200);  // the program was closed for 20 minutes
  // The stored attempt is looked up by candidate 42 and exam 7. The next argument says whether a
  // submitted attempt may be reopened, which the tests further down use.
  const auto rec = recover_local_attempt(store, 42, 7, false, clock.clock());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->record["uuid"], "att-1");
  EXPECT_FALSE(rec->reopened);
  EXPECT_EQ(rec->current_index, 2u);
  EXPECT_EQ(rec->question_order, (std::vector<QuestionId>{11, 12, 21, 22}));
  EXPECT_EQ(rec->answers.at(11).selected_labels, Labels{"B"});
  EXPECT_EQ(rec->answers.at(21).numerical_value, 1.5);
  // Question 22 was not opened, yet it is in the recovered map because the progress holds an entry
  // for it.
  EXPECT_EQ(rec->answers.at(22).status, "unvisited");
  // 300 s of running time and 1,200 s with the program closed are both charged: 1,500 s used and
  // 2,100 s left.
  EXPECT_EQ(rec->timer.elapsed_ms(), 1'500'000);
  EXPECT_EQ(rec->timer.remaining_ms(), 2'100'000);
  EXPECT_TRUE(rec->timer.running());

  // Any exam (no id given) finds it too; another exam does not.
  EXPECT_TRUE(recover_local_attempt(store, 42, std::nullopt, false, clock.clock()));
  EXPECT_FALSE(recover_local_attempt(store, 42, 9, false, clock.clock()));
  EXPECT_FALSE(recover_local_attempt(store, 43, 7, false, clock.clock()));
}

// Every answer is saved at once, the progress only every few seconds: a
// crash in between must bring back the newest saved answer, not the older
// one in the progress. A change that was never saved stays in the progress.
TEST_F(SessionTest, RecoveryLaysAnswerRowsNewerThanTheProgressOverIt) {
  {
    auto s = make_session();
    s->engine.set_choice({"A"});  // 11
    s->save_current_answer();
    // The one-second steps give the rows and the progress different times, without which newer and
    // older could not be told apart.
    clock.advance(1);
    s->engine.go_to(2);
    s->engine.set_numerical(1.0);  // 21
    s->save_current_answer();
    clock.advance(1);
    s->engine.set_numerical(2.0);  // changed on screen, not saved yet
    // The progress is taken at 2 s. The row of question 21 dates from 1 s and loses to it; the
    // rows of questions 11 and 12 are written at 3 s and win.
    s->persist();
    clock.advance(1);
    s->engine.go_to(0);
    s->engine.set_choice({"B"});  // 11 again: saved, no persist
    s->save_current_answer();
    s->engine.go_to(1);
    s->engine.toggle_mark();  // 12 marked: saved, no persist
    s->save_current_answer();
  }  // the program is killed here
  // This takes question 21 out of the queue, as an accepted sync would, so it must not appear in
  // `unsynced` below.
  store.mark_synced("att-1:21");
  clock.advance(60);

  const auto rec = recover_local_attempt(store, 42, 7, false, clock.clock());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->answers.at(11).selected_labels, Labels{"B"});
  EXPECT_EQ(rec->answers.at(11).status, "answered");
  EXPECT_TRUE(rec->answers.at(12).marked);
  EXPECT_EQ(rec->answers.at(12).status, "marked_for_review");
  EXPECT_EQ(rec->answers.at(21).numerical_value, 2.0) << "the progress is newer than the row";
  EXPECT_EQ(rec->answers.at(22).status, "unvisited");
  // The engine had moved on to position 1, but saving an answer does not store the position, so
  // recovery returns to the 2 of the last persist.
  EXPECT_EQ(rec->current_index, 2u) << "the index is the progress's";
  // What the server has not accepted yet: the two rows still queued.
  EXPECT_EQ(rec->unsynced, (std::set<QuestionId>{11, 12}));
}

// A pause moves the timer's start later; the stored row follows it, also
// while the pause lasts, so a crash does not charge the paused time.
TEST_F(SessionTest, RestartChargesRunningAndDownTimeButNotThePause) {
  {
    auto s = make_session();
    clock.advance(600);
    s->timer.tick();
    s->pause_timer("network");
    s->persist();
    clock.advance(1200);  // twenty minutes without the network
    // This second persist during the pause is what moves the stored start on by the 1,200 s. The
    // down time after the kill is then 30 s and not 1,230 s.
    s->persist();
  }  // killed during the pause
  clock.advance(30);
  auto rec = recover_local_attempt(store, 42, 7, false, clock.clock());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->timer.elapsed_ms(), 630'000) << "10 min running + 30 s down";

  // The same after the pause has ended, with extra time granted locally.
  auto s = std::make_unique<RuntimeSession>(store, exam_info(), 42, "att-1", ExamEngine(paper()),
                                            std::move(rec->timer), "sess-1", clock.clock());
  s->pause_timer("network");
  clock.advance(300);
  s->resume_timer("network");
  s->timer.grant_extra_ms(120'000);
  clock.advance(60);
  s->timer.tick();
  s->persist();
  s.reset();
  clock.advance(30);
  rec = recover_local_attempt(store, 42, 7, false, clock.clock());
  ASSERT_TRUE(rec);
  // The 120 s granted lengthen the duration from 3,600 s to 3,720 s and leave the used time alone.
  EXPECT_EQ(rec->timer.duration_ms(), 3'720'000);
  // 630 s before, 60 s running and 30 s down make 720 s. The 300 s pause is left out, so 3,000 s
  // remain.
  EXPECT_EQ(rec->timer.elapsed_ms(), 720'000);
  EXPECT_EQ(rec->timer.remaining_ms(), 3'000'000);
}

TEST_F(SessionTest, RecoveryOfAReopenedSubmittedAttemptDoesNotChargeTheClosedTime) {
  {
    auto s = make_session();
    s->engine.set_choice({"B"});
    clock.advance(900);
    s->submit();
  }
  clock.advance(86'400);  // a day later the invigilator reopens it
  EXPECT_FALSE(recover_local_attempt(store, 42, 7, false, clock.clock()));
  // Permission to reopen is not enough without an exam id: a submitted attempt comes back just
  // when both are given.
  EXPECT_FALSE(recover_local_attempt(store, 42, std::nullopt, true, clock.clock()));

  const auto rec = recover_local_attempt(store, 42, 7, true, clock.clock());
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->reopened);
  EXPECT_EQ(rec->record["status"], "in_progress");
  // Recovery writes the new status to the store at once, so the attempt counts as open even if the
  // program dies before the next persist.
  EXPECT_EQ((*store.get_attempt("att-1"))["status"], "in_progress");
  // The 900 s used before the submission are kept, but the day in between is not charged. The
  // remaining time is worked out again, since the submitted row holds zero.
  EXPECT_EQ(rec->timer.elapsed_ms(), 900'000);
  EXPECT_EQ(rec->timer.remaining_ms(), 2'700'000);
  EXPECT_TRUE(rec->timer.running());
  EXPECT_EQ(rec->answers.at(11).selected_labels, Labels{"B"});
}

// The first recovery of a reopened attempt does not charge the time it stood
// closed; a crash after it must not bring that time back.
TEST_F(SessionTest, AReopenedAttemptSurvivesFurtherCrashes) {
  {
    auto s = make_session();
    clock.advance(900);
    s->submit();
  }
  clock.advance(86'400);
  auto rec = recover_local_attempt(store, 42, 7, true, clock.clock());
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->reopened);
  // Killed right after the reopening, before anything else was saved.
  clock.advance(60);
  rec = recover_local_attempt(store, 42, 7, true, clock.clock());
  ASSERT_TRUE(rec);
  // The first recovery already stored in_progress, so this one is an ordinary restart although
  // reopening is allowed again. Down time is charged from the reopening on, not from the old
  // submission.
  EXPECT_FALSE(rec->reopened);
  EXPECT_EQ(rec->timer.elapsed_ms(), 960'000) << "15 min before, 1 min down";

  // Continued for two minutes, persisted, killed, five minutes down.
  {
    RuntimeSession s(store, exam_info(), 42, "att-1", ExamEngine(paper()), std::move(rec->timer),
                     "sess-1", clock.clock());
    clock.advance(120);
    s.timer.tick();
    s.persist();
  }
  clock.advance(300);
  rec = recover_local_attempt(store, 42, 7, true, clock.clock());
  ASSERT_TRUE(rec);
  // 960 s, 120 s of running and 300 s down make 1,380 s, which leaves 2,220 s of the hour.
  EXPECT_EQ(rec->timer.elapsed_ms(), 1'380'000);
  EXPECT_EQ(rec->timer.remaining_ms(), 2'220'000);
  EXPECT_TRUE(rec->timer.running());
}

TEST_F(SessionTest, RecoveryFindsPausedAttemptsAndSurvivesAnUnreadablePayload) {
  // A hand-written row can hold what a session would not save: answers that are not a map, a
  // negative position and no question order. Recovery must replace these with empty values and
  // position 0, and still take the times from the columns.
  Json record = {{"uuid", "att-p"},
                 {"exam_id", 7},
                 {"candidate_id", 42},
                 {"status", "paused"},
                 {"start_wall_utc", core::iso_utc_from_seconds(W0)},
                 {"last_heartbeat_wall_utc", core::iso_utc_from_seconds(W0 + 60)},
                 {"elapsed_ms", 60'000},
                 {"remaining_ms", 1'740'500},
                 {"duration_ms", 1'800'500},
                 {"last_clock_rollback", 1},
                 {"payload", {{"answers", "not a map"}, {"current_index", -4}}}};
  store.save_attempt(record);
  // Only the wall clock goes back, to 30 s before the heartbeat. The negative down time must count
  // as zero, so the used time stays at 60,000 ms and is not reduced to 30,000.
  clock.wall = W0 + 30;  // before the stored heartbeat: a rollback
  const auto rec = recover_local_attempt(store, 42, 7, false, clock.clock());
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->answers.empty());
  EXPECT_EQ(rec->current_index, 0u);
  EXPECT_TRUE(rec->question_order.empty());
  // The duration keeps its half second; rounding to whole seconds would change the 1,740,500 ms
  // that remain.
  EXPECT_EQ(rec->timer.duration_ms(), 1'800'500);
  EXPECT_EQ(rec->timer.elapsed_ms(), 60'000);
  EXPECT_TRUE(rec->timer.clock_rollback_detected());
}

}  // namespace
}  // namespace ovira::exam
