// Starting and continuing attempts against the real examination server over
// loopback: each test starts the server binary on a free port with a fresh
// database and the demo data, signs the demo student in, and plays one or
// two "computers" (each its own local store) against it. Time is a fake
// clock that starts at the real time (the server compares the client's start
// time with its own) and is moved on by hand.

#include "app/exam/runtime/attempt_start.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/api/api_client.h"
#include "app/api/errors.h"
#include "app/core/time_utils.h"
#include "app/database/local_store.h"
#include "app/exam/json_values.h"
#include "app/exam/runtime/runtime_session.h"
#include "app/exam/shuffle.h"
#include "app/sync/sync_worker.h"
#include "db.h"
#include "http_support.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"

#ifndef OVIRA_EXAM_SERVER
#error "OVIRA_EXAM_SERVER must name the server binary"
#endif

namespace ovira::exam {
namespace {

namespace fs = std::filesystem;
using database::LocalStore;
using testing::ChildProcess;
using testing::LoopbackHttpServer;
using testing::LoopbackResponse;
using testing::TempDir;
using Json = nlohmann::ordered_json;

constexpr const char* DEMO_PASSWORD = "integration-pass-2026";
constexpr long long PRACTICE_EXAM = 1;  // three attempts, 5 questions
constexpr long long MOCK_EXAM = 2;      // once only, 60 minutes, 16 questions
constexpr std::int64_t MINUTE_MS = 60'000;

// Wall and monotonic readings of one computer; every timer built from
// clock() reads them.
struct FakeClock {
  // Whole seconds, so times survive the round trip through ISO texts.
  std::shared_ptr<double> wall = std::make_shared<double>(std::floor(core::wall_seconds()));
  std::shared_ptr<double> mono = std::make_shared<double>(1000.0);
  void advance(double seconds) {
    *wall += seconds;
    *mono += seconds;
  }
  // An independent clock `offset` seconds ahead of this one.
  FakeClock fork(double offset = 0.0) const {
    FakeClock c;
    *c.wall = *wall + offset;
    *c.mono = *mono + offset;
    return c;
  }
  TimerClock clock() const {
    return {[w = wall] { return *w; }, [m = mono] { return *m; }};
  }
};

// One computer: its own local store, and the clock it reads.
struct Computer {
  explicit Computer(const TempDir& dir, const std::string& name, FakeClock c)
      : store(dir / (name + ".db"), std::string("key-") + name), clock(std::move(c)) {}
  LocalStore store;
  FakeClock clock;
};

std::vector<QuestionId> order_of(const RuntimeSession& s) {
  std::vector<QuestionId> ids;
  for (const auto& q : s.questions()) ids.push_back(q.id);
  return ids;
}

std::map<QuestionId, std::vector<std::string>> options_of(const RuntimeSession& s) {
  std::map<QuestionId, std::vector<std::string>> out;
  for (const auto& q : s.questions()) {
    for (const auto& o : q.options) out[q.id].push_back(o.label);
  }
  return out;
}

LoopbackResponse respond(int status, std::string body) {
  LoopbackResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

int answered(const RuntimeSession& s) {
  return s.engine.summary().answered + s.engine.summary().answered_and_marked;
}

// Each case against a server on SQLite and on MariaDB.
class ExamServerTest : public ::testing::TestWithParam<server::testing::Backend> {
 protected:
  void SetUp() override {
    if (const std::string missing = server::testing::backend_missing(GetParam()); !missing.empty())
      GTEST_SKIP() << missing;
    db_ = GetParam() == server::testing::Backend::MARIADB
              ? server::testing::MariaDbServer::instance().new_database()
              : (dir_ / "server.db").string();
    server_ = std::make_unique<ChildProcess>(
        OVIRA_EXAM_SERVER,
        std::vector<std::string>{"--db", db_, "--demo", "--demo-password", DEMO_PASSWORD, "--port",
                                 "0"},
        std::map<std::string, std::string>{{"OVIRA_SIGNING_SECRET", "integration-secret"}},
        dir_ / "server.out", dir_ / "server.err");
    const std::regex listening("\"listening\"\\s*:\\s*\"(http://[^\"]+)\"");
    const bool up = testing::wait_until(
        [&] {
          std::smatch m;
          const std::string out = testing::read_text(dir_ / "server.out");
          if (!std::regex_search(out, m, listening)) return false;
          url_ = m[1];
          return true;
        },
        60.0);
    ASSERT_TRUE(up) << testing::read_text(dir_ / "server.err");
    client_ = std::make_unique<api::ApiClient>(url_, "", 20.0);
    client_->login("demo", DEMO_PASSWORD);
  }

  void TearDown() override {
    if (server_) {
      server_->send_signal(SIGTERM);
      const auto done = server_->wait(20.0);
      EXPECT_TRUE(done.has_value()) << "the server did not stop";
    }
  }

  // The exam and its paper as the server gives them.
  std::pair<ExamInfo, std::vector<LoadedQuestion>> paper(long long exam_id) {
    const Json reply = client_->get_paper(exam_id);
    return {ExamInfo::from_dict(reply.at("exam")), questions_from_payload(reply.at("questions"))};
  }

  std::unique_ptr<RuntimeSession> start(Computer& c, long long exam_id, std::uint64_t seed = 7) {
    auto [exam, questions] = paper(exam_id);
    return start_or_recover(c.store, exam, candidate_id_, questions, std::nullopt, *client_,
                            StartOptions{c.clock.clock(), seed});
  }

  Json admin(const std::vector<std::string>& args) {
    std::vector<std::string> full = args;
    full.insert(full.begin() + 1, {"--db", db_});
    const auto r = testing::run_process(OVIRA_EXAM_SERVER, full, {}, 60.0);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return Json::parse(r.out);
  }

  Json server_attempt(const std::string& uuid) {
    const Json listed = admin({"list-attempts"});
    for (const Json& a : listed.at("attempts")) {
      if (a.at("attempt_uuid") == uuid) return a;
    }
    ADD_FAILURE() << "no attempt " << uuid << " on the server";
    return Json::object();
  }

  int sync(LocalStore& store) { return sync::SyncWorker(store).flush_http(*client_, 500); }

  // Answers the questions at `indexes` (an option by `variant`, or a
  // number) and leaves the session at the last one.
  static void answer(RuntimeSession& s, const std::vector<std::size_t>& indexes, int variant = 0) {
    for (std::size_t i : indexes) {
      const LoadedQuestion& q = s.engine.go_to(i);
      if (q.options.empty()) {
        s.engine.set_numerical(100.0 + variant);
      } else {
        s.engine.set_choice(
            {q.options[static_cast<std::size_t>(variant) % q.options.size()].label});
      }
      s.save_current_answer();
    }
  }

  static std::vector<std::size_t> first(std::size_t n) {
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i;
    return v;
  }

  // Saves the session's progress with its clock brought up to date.
  static void persist(RuntimeSession& s) {
    s.timer.tick();
    s.persist();
  }

  TempDir dir_;
  std::string db_;
  std::string url_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<api::ApiClient> client_;
  long long candidate_id_ = 1;
  FakeClock clock_;
};

// ---- fresh starts -----------------------------------------------------------

TEST_P(ExamServerTest, FreshStartShufflesBySubjectAndTheServerKeepsThatOrder) {
  Computer a(dir_, "a", clock_.fork());
  auto [exam, questions] = paper(MOCK_EXAM);
  ASSERT_TRUE(exam.shuffle_questions);
  ASSERT_TRUE(exam.shuffle_options);
  auto s = start(a, MOCK_EXAM, 11);

  // Subjects stay together in the order of their first question on the paper.
  std::vector<std::string> subject_runs;
  for (const auto& q : s->questions()) {
    if (subject_runs.empty() || subject_runs.back() != q.subject) subject_runs.push_back(q.subject);
  }
  std::vector<std::string> paper_subjects;
  for (const auto& q : questions) {
    if (std::find(paper_subjects.begin(), paper_subjects.end(), q.subject) == paper_subjects.end())
      paper_subjects.push_back(q.subject);
  }
  EXPECT_EQ(subject_runs, paper_subjects);
  std::vector<QuestionId> paper_order;
  for (const auto& q : questions) paper_order.push_back(q.id);
  EXPECT_NE(order_of(*s), paper_order) << "seed 11 should move something";
  auto sorted = order_of(*s);
  std::sort(sorted.begin(), sorted.end());
  auto sorted_paper = paper_order;
  std::sort(sorted_paper.begin(), sorted_paper.end());
  EXPECT_EQ(sorted, sorted_paper);

  // Persisted locally, full time, the server's ids.
  const auto row = a.store.get_attempt(s->attempt_uuid);
  ASSERT_TRUE(row);
  EXPECT_EQ(json_values::read_text(*row, "status"), "in_progress");
  EXPECT_EQ(s->timer.remaining_ms(), exam.duration_seconds * 1000);
  EXPECT_TRUE(s->proctoring_session_uuid.has_value());
  EXPECT_FALSE(s->attempt_info.has_value()) << "a once-only exam has no retake map";
  EXPECT_EQ(server_attempt(s->attempt_uuid).value("status", ""), "in_progress");

  // Another computer continuing the attempt gets the same question and
  // option order from the server, whatever its own shuffle.
  Computer b(dir_, "b", clock_.fork());
  auto sb = start(b, MOCK_EXAM, 99);
  EXPECT_EQ(sb->attempt_uuid, s->attempt_uuid);
  EXPECT_EQ(order_of(*sb), order_of(*s));
  EXPECT_EQ(options_of(*sb), options_of(*s));
}

TEST_P(ExamServerTest, FreshStartFollowsTheServersOrderOverTheLocalShuffle) {
  // A loopback server that answers with its own order (the first attempt's
  // order of a retake), naming a question not on this paper, and 10 minutes.
  auto [exam, questions] = paper(MOCK_EXAM);
  std::vector<const LoadedQuestion*> with_options;
  for (const auto& q : questions)
    if (q.options.size() >= 2) with_options.push_back(&q);
  ASSERT_GE(with_options.size(), 3u);
  const QuestionId q0 = with_options[0]->id, q1 = with_options[1]->id, q3 = with_options[2]->id;
  std::vector<std::string> reversed;
  for (const auto& o : with_options[2]->options) reversed.insert(reversed.begin(), o.label);
  LoopbackHttpServer fake([&](const testing::LoopbackRequest&) {
    Json reply = {{"attempt_uuid", "0b9a3f4e-1111-4a2b-9c3d-222233334444"},
                  {"session_uuid", "0b9a3f4e-5555-4a2b-9c3d-666677778888"},
                  {"recovered", false},
                  {"question_order", Json::array({q3, std::to_string(q1), 999999, q0})},
                  {"option_order", {{std::to_string(q3), reversed}}},
                  {"remaining_ms", 600000},
                  {"fixed_end", true},
                  {"attempt", {{"attempt_no", 2}, {"shows_marks", true}}}};
    return respond(200, reply.dump());
  });
  api::ApiClient fake_client(fake.url());
  Computer a(dir_, "a", clock_.fork());
  auto s = start_or_recover(a.store, exam, candidate_id_, questions, std::nullopt, fake_client,
                            StartOptions{a.clock.clock(), 5});

  const auto order = order_of(*s);
  ASSERT_EQ(order.size(), questions.size());
  EXPECT_EQ((std::vector<QuestionId>{order[0], order[1], order[2]}),
            (std::vector<QuestionId>{q3, q1, q0}));
  EXPECT_EQ(options_of(*s).at(q3), reversed);
  EXPECT_EQ(s->attempt_uuid, "0b9a3f4e-1111-4a2b-9c3d-222233334444");
  EXPECT_EQ(s->proctoring_session_uuid, "0b9a3f4e-5555-4a2b-9c3d-666677778888");
  EXPECT_EQ(s->timer.remaining_ms(), 600000) << "a 60-minute exam with 10 minutes left";
  const auto row = a.store.get_attempt(s->attempt_uuid);
  ASSERT_TRUE(row);
  EXPECT_EQ(json_values::read_int(*row, "remaining_ms", 0), 600000);

  // The request carried the local shuffle and the full time.
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body.at("exam_id"), MOCK_EXAM);
  EXPECT_EQ(body.at("remaining_ms"), exam.duration_seconds * 1000);
  EXPECT_EQ(body.at("elapsed_ms"), 0);
  EXPECT_EQ(body.at("question_order").size(), questions.size());
  EXPECT_EQ(body.at("option_order").size(), questions.size());
  // The questions the server did not list follow in the local shuffled order.
  std::vector<QuestionId> rest;
  for (const Json& id : body.at("question_order")) {
    const auto qid = id.get<QuestionId>();
    if (qid != q0 && qid != q1 && qid != q3) rest.push_back(qid);
  }
  EXPECT_EQ(std::vector<QuestionId>(order.begin() + 3, order.end()), rest);
  // A fixed end for everyone keeps the clock running through pauses.
  EXPECT_TRUE(s->timer.keep_running());
  ASSERT_TRUE(s->attempt_info.has_value());
  EXPECT_EQ(json_values::read_int(*s->attempt_info, "attempt_no", 0), 2);
}

TEST_P(ExamServerTest, FreshStartTakesTheServersOptionOrderAlsoWithoutAQuestionOrder) {
  // A retake of an exam that shuffles its options but not its questions: the
  // server sends the first attempt's option order and no question order.
  auto [exam, questions] = paper(MOCK_EXAM);
  exam.shuffle_questions = false;
  std::map<QuestionId, std::vector<std::string>> first_attempt;
  Json option_order = Json::object();
  for (const auto& q : questions) {
    if (q.options.size() < 2) continue;
    std::vector<std::string> reversed;
    for (const auto& o : q.options) reversed.insert(reversed.begin(), o.label);
    first_attempt[q.id] = reversed;
    option_order[std::to_string(q.id)] = reversed;
  }
  ASSERT_FALSE(first_attempt.empty());
  LoopbackHttpServer fake([&](const testing::LoopbackRequest&) {
    Json reply = {{"attempt_uuid", "0b9a3f4e-1111-4a2b-9c3d-999933334444"},
                  {"recovered", false},
                  {"option_order", option_order},
                  {"attempt", {{"attempt_no", 2}}}};
    return respond(200, reply.dump());
  });
  api::ApiClient fake_client(fake.url());
  Computer a(dir_, "a", clock_.fork());
  auto s = start_or_recover(a.store, exam, candidate_id_, questions, std::nullopt, fake_client,
                            StartOptions{a.clock.clock(), 5});
  std::vector<QuestionId> paper_order;
  for (const auto& q : questions) paper_order.push_back(q.id);
  EXPECT_EQ(order_of(*s), paper_order);
  const auto options = options_of(*s);
  for (const auto& [qid, labels] : first_attempt) EXPECT_EQ(options.at(qid), labels) << qid;
}

// ---- refusals ---------------------------------------------------------------

TEST_P(ExamServerTest, SecondStartOfASubmittedOnceOnlyExamIsRefusedAndWritesNothing) {
  Computer a(dir_, "a", clock_.fork());
  auto s = start(a, MOCK_EXAM);
  answer(*s, first(2));
  ASSERT_TRUE(s->submit(false, false, client_.get()).ok);
  const std::string uuid = s->attempt_uuid;
  s.reset();
  const auto before = a.store.list_outbox();

  try {
    start(a, MOCK_EXAM);
    FAIL() << "a second start was accepted";
  } catch (const api::StudentFacingError& e) {
    EXPECT_EQ(std::string(e.what()), std::string(ALREADY_SUBMITTED_TEXT));
  }
  EXPECT_EQ(json_values::read_text(*a.store.get_attempt(uuid), "status"), "submitted");
  EXPECT_EQ(a.store.list_outbox().size(), before.size());
}

TEST(AttemptStartRefusal, ConflictWithAndWithoutTextOtherFailuresUnchanged) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;
    bool student_facing;
  };
  const std::vector<Case> cases = {
      {"409 with text", 409,
       R"({"error":"Your invigilator has paused this exam.","code":"PAUSED"})",
       "Your invigilator has paused this exam.", true},
      {"409 without text", 409, "", std::string(ALREADY_SUBMITTED_TEXT), true},
      {"409 empty text", 409, R"({"error":""})", std::string(ALREADY_SUBMITTED_TEXT), true},
      {"403 class changed", 403,
       R"({"error":"This exam is no longer assigned to you.","code":"CLASS_CHANGED"})",
       "This exam is no longer assigned to you.", false},
      {"500 without text", 500, "", api::server_error_message(500), false},
  };
  TempDir dir;
  LoadedQuestion q;
  q.id = 1;
  q.subject = "Physics";
  q.options = {{"A", "a", true}, {"B", "b", false}};
  ExamInfo exam;
  exam.id = 4;
  exam.duration_seconds = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer fake(
        [&](const testing::LoopbackRequest&) { return respond(c.status, c.body); });
    api::ApiClient client(fake.url());
    LocalStore store(dir / (std::string("s") + std::to_string(c.status) + ".db"), "k");
    try {
      start_or_recover(store, exam, 1, {q}, std::nullopt, client);
      ADD_FAILURE() << "no error";
    } catch (const api::StudentFacingError& e) {
      EXPECT_TRUE(c.student_facing);
      EXPECT_EQ(std::string(e.what()), c.expected);
    } catch (const api::ApiError& e) {
      EXPECT_FALSE(c.student_facing);
      EXPECT_EQ(std::string(e.what()), c.expected);
      EXPECT_EQ(e.status(), c.status);
    }
    EXPECT_FALSE(store.find_latest_for_exam(1, exam.id).has_value());
    EXPECT_TRUE(store.list_outbox().empty());
  }

  // A duration that is not positive fails before the server is asked.
  LoopbackHttpServer fake([](const testing::LoopbackRequest&) { return LoopbackResponse{}; });
  api::ApiClient client(fake.url());
  LocalStore store(dir / "zero.db", "k");
  exam.duration_seconds = 0;
  EXPECT_THROW(start_or_recover(store, exam, 1, {q}, std::nullopt, client), std::invalid_argument);
  EXPECT_EQ(fake.request_count(), 0u);
}

// ---- reading the server's reply ---------------------------------------------

TEST(ServerAnswerRows, TableOfRows) {
  struct Case {
    const char* name;
    Json row;
    bool kept;
    std::string status;
    bool marked;
    std::vector<std::string> labels;
    std::optional<double> value;
  };
  const std::vector<Case> cases = {
      {"list of labels",
       {{"question_id", 4}, {"status", "answered"}, {"selected_labels", {"B", "C"}}},
       true,
       "answered",
       false,
       {"B", "C"},
       std::nullopt},
      {"labels as JSON text",
       {{"question_id", 4}, {"selected_labels", R"(["A","D"])"}},
       true,
       "visited",
       false,
       {"A", "D"},
       std::nullopt},
      {"unparsable label text",
       {{"question_id", 4}, {"selected_labels", "[A,"}},
       true,
       "visited",
       false,
       {},
       std::nullopt},
      {"labels that are not text",
       {{"question_id", 4}, {"selected_labels", {1, "B"}}},
       true,
       "visited",
       false,
       {"1", "B"},
       std::nullopt},
      {"digit-text id",
       {{"question_id", "12"}, {"numerical_value", 2.5}},
       true,
       "visited",
       false,
       {},
       2.5},
      {"value zero", {{"question_id", 3}, {"numerical_value", 0}}, true, "visited", false, {}, 0.0},
      {"value as text is none",
       {{"question_id", 3}, {"numerical_value", "2.5"}},
       true,
       "visited",
       false,
       {},
       std::nullopt},
      {"marked by status",
       {{"question_id", 5}, {"status", "answered_and_marked"}},
       true,
       "answered_and_marked",
       true,
       {},
       std::nullopt},
      {"marked by flag",
       {{"question_id", 5}, {"status", "answered"}, {"marked", true}},
       true,
       "answered",
       true,
       {},
       std::nullopt},
      {"zero id", {{"question_id", 0}}, false, "", false, {}, std::nullopt},
      {"negative id", {{"question_id", -3}}, false, "", false, {}, std::nullopt},
      {"fractional id", {{"question_id", 2.5}}, false, "", false, {}, std::nullopt},
      {"no id", {{"status", "answered"}}, false, "", false, {}, std::nullopt},
      {"not a map", Json::array({1, 2}), false, "", false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = answer_from_row(c.row);
    ASSERT_EQ(a.has_value(), c.kept);
    if (!a) continue;
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->marked, c.marked);
    EXPECT_EQ(a->selected_labels, c.labels);
    EXPECT_EQ(a->numerical_value, c.value);
  }
}

TEST(ServerTimer, FromTheReplyAndAligningTheLocalTimer) {
  FakeClock fc;
  const double now = *fc.wall;
  ExamInfo exam;
  exam.id = 2;
  exam.duration_seconds = 3600;
  const std::string start = core::iso_utc_from_seconds(now - 600);

  // Extra time the server granted is kept in the duration.
  Json reply = {{"elapsed_ms", 600000}, {"remaining_ms", 3600000}, {"start_wall_utc", start}};
  ExamTimer t = timer_from_server(exam, reply, fc.clock());
  EXPECT_EQ(t.duration_ms(), 4200000);
  EXPECT_EQ(t.remaining_ms(), 3600000);

  // No remaining: duration minus elapsed. The wall clock since the start
  // counts unless the attempt was reopened.
  reply = {{"elapsed_ms", 60000}, {"start_wall_utc", start}};
  EXPECT_EQ(timer_from_server(exam, reply, fc.clock()).remaining_ms(), 3000000);
  reply["reopened"] = true;
  EXPECT_EQ(timer_from_server(exam, reply, fc.clock()).remaining_ms(), 3540000);

  // A time without an offset cannot be compared with the clock.
  reply = {{"elapsed_ms", 0}, {"start_wall_utc", "2026-12-15T04:00:00"}};
  EXPECT_THROW(timer_from_server(exam, reply, fc.clock()), std::invalid_argument);

  struct Case {
    const char* name;
    Json reply;
    std::int64_t duration;
    std::int64_t remaining;
  };
  // A local timer 10 minutes into a 60-minute exam.
  const std::vector<Case> cases = {
      {"nothing to do", {{"remaining_ms", 3000000}}, 3600000, 3000000},
      {"600 s granted while away", {{"extra_time_seconds", 600}}, 4200000, 3600000},
      {"grant, then a cap that does not bite",
       {{"extra_time_seconds", 600}, {"remaining_ms", 3600000}},
       4200000,
       3600000},
      {"server has less: capped with tolerance",
       {{"remaining_ms", 1200000}},
       3600000,
       1200000 + SERVER_TIME_TOLERANCE_MS},
      {"within tolerance: kept", {{"remaining_ms", 2990000}}, 3600000, 3000000},
      {"negative remaining reads as 0", {{"remaining_ms", -5}}, 3600000, SERVER_TIME_TOLERANCE_MS},
      {"fractions of a second are scaled, not cut",
       {{"extra_time_seconds", 90.5}},
       3690500,
       3090500},
      {"extra time as text", {{"extra_time_seconds", "60"}}, 3660000, 3060000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExamTimer local(3600, fc.clock());
    local.start(now - 600, *fc.mono - 600);
    local.tick();
    ASSERT_EQ(local.remaining_ms(), 3000000);
    align_local_timer(local, exam, c.reply);
    EXPECT_EQ(local.duration_ms(), c.duration);
    EXPECT_EQ(local.remaining_ms(), c.remaining);
  }

  // An attempt closed for time (its local clock stopped at 0) and reopened
  // runs on the invigilator's minutes instead of ending again at once.
  ExamTimer stopped(3600, fc.clock());
  stopped.start(now - 600, *fc.mono - 600);
  stopped.cap_remaining(0);
  align_local_timer(stopped, exam, Json{{"reopened", true}, {"remaining_ms", 600000}});
  EXPECT_EQ(stopped.remaining_ms(), 600000);
  EXPECT_TRUE(stopped.running());
  // Without the reopen flag the server's larger figure never raises it.
  ExamTimer closed(3600, fc.clock());
  closed.start(now - 600, *fc.mono - 600);
  closed.cap_remaining(0);
  align_local_timer(closed, exam, Json{{"remaining_ms", 600000}});
  EXPECT_EQ(closed.remaining_ms(), 0);
}

// ---- retakes ----------------------------------------------------------------

TEST_P(ExamServerTest, RetakeKeepsTheFirstAttemptsOrderAndLeavesItClosed) {
  Computer a(dir_, "a", clock_.fork());
  auto [exam, questions] = paper(PRACTICE_EXAM);
  auto s1 = start(a, PRACTICE_EXAM, 1);
  const auto order1 = order_of(*s1);
  const auto options1 = options_of(*s1);
  const std::string uuid1 = s1->attempt_uuid;
  ASSERT_TRUE(s1->attempt_info.has_value());
  EXPECT_EQ(json_values::read_int(*s1->attempt_info, "attempt_no", 0), 1);
  answer(*s1, first(3));
  ASSERT_TRUE(s1->submit(false, false, client_.get()).ok);
  s1.reset();

  // A seed whose local shuffle differs from attempt 1's order.
  std::uint64_t seed = 2;
  for (; seed < 200; ++seed) {
    std::mt19937_64 rng(seed);
    const auto shuffled = shuffle_paper(questions, exam, rng);
    std::vector<QuestionId> ids;
    for (const auto& q : shuffled.questions) ids.push_back(q.id);
    if (ids != order1) break;
  }
  ASSERT_LT(seed, 200u);

  auto s2 = start(a, PRACTICE_EXAM, seed);
  EXPECT_NE(s2->attempt_uuid, uuid1);
  EXPECT_EQ(order_of(*s2), order1);
  EXPECT_EQ(options_of(*s2), options1) << "the first attempt's option order too";
  ASSERT_TRUE(s2->attempt_info.has_value());
  EXPECT_EQ(json_values::read_int(*s2->attempt_info, "attempt_no", 0), 2);
  EXPECT_EQ(json_values::read_text(*a.store.get_attempt(uuid1), "status"), "submitted");
  EXPECT_EQ(answered(*s2), 0) << "a retake starts with no answers";
  EXPECT_EQ(s2->timer.remaining_ms(), exam.duration_seconds * 1000);
}

TEST_P(ExamServerTest, AFreshStartSetsAsideAnEarlierLocalAttemptTheServerReset) {
  Computer a(dir_, "a", clock_.fork());
  auto s1 = start(a, MOCK_EXAM);
  const std::string uuid1 = s1->attempt_uuid;
  answer(*s1, first(2));
  persist(*s1);
  sync(a.store);
  s1.reset();
  admin({"reset", "--attempt", uuid1});

  auto s2 = start(a, MOCK_EXAM);
  EXPECT_NE(s2->attempt_uuid, uuid1);
  EXPECT_EQ(answered(*s2), 0);
  EXPECT_EQ(json_values::read_text(*a.store.get_attempt(uuid1), "status"), "reset");
  // The set-aside attempt is never resumed.
  s2.reset();
  auto s3 = start(a, MOCK_EXAM);
  EXPECT_NE(s3->attempt_uuid, uuid1);
}

// ---- continuing a running attempt -------------------------------------------

// Computer A answers `synced` questions and syncs, then `unsynced` more that
// stay local, and "crashes" (the session goes without a clean end).
struct CrashedAttempt {
  std::string uuid;
  std::vector<QuestionId> order;
};

class ContinueTest : public ExamServerTest {
 protected:
  CrashedAttempt crash_after(Computer& c, std::size_t synced, std::size_t unsynced,
                             std::size_t local_index) {
    auto s = start(c, MOCK_EXAM, 3);
    answer(*s, first(synced));
    persist(*s);
    sync(c.store);
    std::vector<std::size_t> more;
    for (std::size_t i = synced; i < synced + unsynced; ++i) more.push_back(i);
    answer(*s, more, 1);
    s->engine.go_to(local_index);
    persist(*s);
    return {s->attempt_uuid, order_of(*s)};
  }

  // Computer B (another store) continues the attempt 20 minutes in, answers
  // up to `total` questions, stands at `index` and syncs.
  std::unique_ptr<RuntimeSession> other_computer_continues(Computer& b, std::size_t from,
                                                           std::size_t total, std::size_t index) {
    auto s = start(b, MOCK_EXAM, 77);
    std::vector<std::size_t> more;
    for (std::size_t i = from; i < total; ++i) more.push_back(i);
    answer(*s, more, 2);
    s->engine.go_to(index);
    persist(*s);
    sync(b.store);
    return s;
  }
};

TEST_P(ContinueTest, SameComputerWithMoreLocalAnswersKeepsLocalAnswersIndexAndCappedTimer) {
  Computer a(dir_, "a", clock_.fork());
  // 12 answers on A, 2 of which never reached the server.
  const auto crashed = crash_after(a, 10, 2, 11);
  // The student went to computer B at minute 20 (the server's count is now
  // 40 minutes left), answered the last question there, and came back to A,
  // whose clock says minute 5: local 12 answers, server 11.
  Computer b(dir_, "b", clock_.fork(20 * 60));
  QuestionId last = 0;
  {
    auto sb = start(b, MOCK_EXAM, 77);
    const std::size_t last_index = sb->questions().size() - 1;
    ASSERT_GE(last_index, 12u);
    last = sb->questions()[last_index].id;
    answer(*sb, {last_index}, 2);
    sb->engine.go_to(3);
    persist(*sb);
    sync(b.store);
  }
  a.clock.advance(5 * 60);

  auto s = start(a, MOCK_EXAM, 3);
  EXPECT_EQ(s->attempt_uuid, crashed.uuid);
  EXPECT_EQ(order_of(*s), crashed.order);
  // Local answers win; the question A never opened keeps B's answer.
  EXPECT_EQ(answered(*s), 13);
  EXPECT_TRUE(s->engine.answers.at(last).is_answered());
  EXPECT_EQ(s->engine.current_index, 11u) << "the local index";
  // Local: 55 minutes left; server: 40; kept at 40 + 30 s.
  EXPECT_EQ(s->timer.remaining_ms(), 40 * MINUTE_MS + SERVER_TIME_TOLERANCE_MS);
  EXPECT_EQ(s->timer.duration_ms(), 60 * MINUTE_MS) << "the local timer, not the server's";
}

// A tie goes to the server: what another computer changed there wins over
// this computer's copies that the server already has. A change this computer
// saved but never sent is newer than anything the server has from it, so it
// stays (it is still queued and reaches the server with the next sync).
TEST_P(ContinueTest, SameComputerWithAsManyAnswersTakesTheServersAnswersButKeepsItsUnsentChange) {
  Computer a(dir_, "a", clock_.fork());
  auto s0 = start(a, MOCK_EXAM, 3);
  const std::string uuid = s0->attempt_uuid;
  answer(*s0, first(10), 0);
  s0->engine.go_to(2);
  persist(*s0);
  sync(a.store);
  // Meanwhile another computer changes the first five answers.
  {
    Computer b(dir_, "b", clock_.fork());
    auto sb = start(b, MOCK_EXAM, 77);
    answer(*sb, first(5), 2);
    persist(*sb);
    sync(b.store);
  }
  // This computer changes the tenth answer and moves on, without reaching
  // the server, and is killed.
  answer(*s0, {9}, 1);
  s0->engine.go_to(7);
  persist(*s0);
  s0.reset();
  a.clock.advance(5 * 60);

  auto s = start(a, MOCK_EXAM, 3);
  EXPECT_EQ(s->attempt_uuid, uuid);
  EXPECT_EQ(answered(*s), 10);
  const auto expected_answer = [](const LoadedQuestion& q, int variant) {
    AnswerState a;
    if (q.options.empty()) {
      a.numerical_value = 100.0 + variant;
    } else {
      a.selected_labels = {q.options[static_cast<std::size_t>(variant) % q.options.size()].label};
    }
    return a;
  };
  for (std::size_t i = 0; i < 10; ++i) {
    const LoadedQuestion& q = s->questions()[i];
    const int variant = i < 5 ? 2 : (i == 9 ? 1 : 0);
    const AnswerState want = expected_answer(q, variant);
    const AnswerState& got = s->engine.answers.at(q.id);
    EXPECT_EQ(got.selected_labels, want.selected_labels) << "question " << q.id;
    EXPECT_EQ(got.numerical_value, want.numerical_value) << "question " << q.id;
  }
  EXPECT_EQ(s->engine.current_index, 7u) << "the larger of the two indexes";
  EXPECT_EQ(s->timer.remaining_ms(), 55 * MINUTE_MS) << "the local timer";
  // The merged answers are saved locally and queued; the questions nobody
  // opened are not; the unsent change keeps its row as it was saved.
  const auto rows = a.store.list_answers(uuid);
  EXPECT_EQ(rows.size(), 10u);
  for (const Json& row : rows) {
    const QuestionId qid = json_values::read_int(row, "question_id", 0);
    const auto it = std::find_if(s->questions().begin(), s->questions().end(),
                                 [&](const auto& x) { return x.id == qid; });
    ASSERT_NE(it, s->questions().end());
    const auto i = static_cast<std::size_t>(it - s->questions().begin());
    const AnswerState want = expected_answer(*it, i < 5 ? 2 : (i == 9 ? 1 : 0));
    if (it->options.empty()) {
      EXPECT_EQ(row.at("numerical_value"), Json(*want.numerical_value)) << "question " << qid;
    } else {
      EXPECT_EQ(row.at("selected_labels"), Json(want.selected_labels)) << "question " << qid;
    }
  }
  // After the sync the server has all of it.
  sync(a.store);
  s.reset();
  Computer c(dir_, "c", clock_.fork(600));
  auto sc = start(c, MOCK_EXAM, 5);
  for (std::size_t i = 0; i < 10; ++i) {
    const LoadedQuestion& q = sc->questions()[i];
    const AnswerState want = expected_answer(q, i < 5 ? 2 : (i == 9 ? 1 : 0));
    EXPECT_EQ(sc->engine.answers.at(q.id).selected_labels, want.selected_labels) << q.id;
    EXPECT_EQ(sc->engine.answers.at(q.id).numerical_value, want.numerical_value) << q.id;
  }
}

TEST_P(ContinueTest, SameComputerWithFewerAnswersTakesTheServersTimerAndIndex) {
  Computer a(dir_, "a", clock_.fork());
  const auto crashed = crash_after(a, 8, 0, 5);
  Computer b(dir_, "b", clock_.fork(20 * 60));
  other_computer_continues(b, 8, 10, 9);
  a.clock.advance(5 * 60);

  auto s = start(a, MOCK_EXAM, 3);
  EXPECT_EQ(s->attempt_uuid, crashed.uuid);
  EXPECT_EQ(answered(*s), 10);
  EXPECT_EQ(s->engine.current_index, 9u) << "the server's index";
  EXPECT_EQ(s->timer.remaining_ms(), 40 * MINUTE_MS) << "the server's timer";
  // The two answers made on B are now in A's store and outbox.
  EXPECT_EQ(a.store.list_answers(crashed.uuid).size(), 10u);
  for (std::size_t i = 8; i < 10; ++i) {
    const QuestionId qid = s->questions()[i].id;
    const auto items = a.store.list_outbox(database::ENTITY_ATTEMPT_ANSWER);
    EXPECT_TRUE(std::any_of(items.begin(), items.end(),
                            [&](const Json& it) {
                              return json_values::read_text(it, "idempotency_key") ==
                                     answer_key(crashed.uuid, qid);
                            }))
        << "question " << qid;
  }
}

TEST_P(ContinueTest, AnotherComputerRebuildsFromTheServerAlone) {
  Computer a(dir_, "a", clock_.fork());
  auto sa = start(a, MOCK_EXAM, 3);
  answer(*sa, first(8));
  sa->engine.go_to(6);
  a.clock.advance(10 * 60);
  persist(*sa);
  sync(a.store);

  // Minute 12 on B, with its own store and shuffle.
  Computer b(dir_, "b", clock_.fork(12 * 60));
  auto sb = start(b, MOCK_EXAM, 1234);
  EXPECT_EQ(sb->attempt_uuid, sa->attempt_uuid);
  EXPECT_TRUE(sb->proctoring_session_uuid.has_value());
  EXPECT_EQ(order_of(*sb), order_of(*sa));
  EXPECT_EQ(options_of(*sb), options_of(*sa));
  EXPECT_EQ(answered(*sb), 8);
  for (const auto& [qid, ans] : sa->engine.answers) {
    if (!ans.is_answered()) continue;
    EXPECT_EQ(sb->engine.answers.at(qid).selected_labels, ans.selected_labels) << qid;
    EXPECT_EQ(sb->engine.answers.at(qid).numerical_value, ans.numerical_value) << qid;
  }
  EXPECT_EQ(sb->engine.current_index, 6u);
  EXPECT_EQ(sb->timer.remaining_ms(), 48 * MINUTE_MS);
  const auto row = b.store.get_attempt(sb->attempt_uuid);
  ASSERT_TRUE(row);
  EXPECT_EQ(json_values::read_text(*row, "status"), "in_progress");
  EXPECT_EQ(b.store.list_answers(sb->attempt_uuid).size(), 8u);
  EXPECT_EQ(b.store.pending_outbox(100).size(), 9u) << "8 answers and the heartbeat";
  EXPECT_EQ(sync(b.store), 9);
}

TEST_P(ContinueTest, ExtraTimeGrantedWhileAwayIsAdded) {
  Computer a(dir_, "a", clock_.fork());
  const auto crashed = crash_after(a, 4, 0, 2);
  admin({"grant-time", "--attempt", crashed.uuid, "--seconds", "600"});
  a.clock.advance(5 * 60);

  auto s = start(a, MOCK_EXAM, 3);
  EXPECT_EQ(s->attempt_uuid, crashed.uuid);
  EXPECT_EQ(s->timer.duration_ms(), 70 * MINUTE_MS);
  EXPECT_EQ(s->timer.remaining_ms(), 65 * MINUTE_MS);
  // Recovering again does not add it twice.
  s.reset();
  auto again = start(a, MOCK_EXAM, 3);
  EXPECT_EQ(again->timer.duration_ms(), 70 * MINUTE_MS);
}

TEST_P(ContinueTest, AReopenedAttemptContinuesWithoutChargingTheTimeItStoodClosed) {
  Computer a(dir_, "a", clock_.fork());
  auto s = start(a, MOCK_EXAM, 3);
  const std::string uuid = s->attempt_uuid;
  answer(*s, first(3));
  a.clock.advance(20 * 60);
  ASSERT_TRUE(s->submit(false, false, client_.get()).ok);
  s.reset();
  admin({"reopen", "--attempt", uuid, "--seconds", "600"});
  a.clock.advance(60 * 60);  // an hour later: the exam's whole duration

  auto again = start(a, MOCK_EXAM, 3);
  EXPECT_EQ(again->attempt_uuid, uuid);
  EXPECT_EQ(json_values::read_text(*a.store.get_attempt(uuid), "status"), "in_progress");
  EXPECT_EQ(answered(*again), 3);
  // The local clock stood at 40 minutes left; the invigilator gave 10.
  EXPECT_EQ(again->timer.remaining_ms(), 10 * MINUTE_MS + SERVER_TIME_TOLERANCE_MS);
  EXPECT_TRUE(again->timer.running());

  // Crashed again two minutes on and started five minutes later: the
  // attempt goes on; the time it stood closed is still not charged.
  a.clock.advance(2 * 60);
  persist(*again);
  again.reset();
  a.clock.advance(5 * 60);
  auto third = start(a, MOCK_EXAM, 3);
  EXPECT_EQ(third->attempt_uuid, uuid);
  EXPECT_EQ(answered(*third), 3);
  EXPECT_TRUE(third->timer.running());
  EXPECT_GT(third->timer.remaining_ms(), 0);
  EXPECT_LE(third->timer.remaining_ms(), 8 * MINUTE_MS + SERVER_TIME_TOLERANCE_MS);
}

// ---- a killed process --------------------------------------------------------

constexpr const char* CRASH_DIR_VAR = "OVIRA_EXAM_CRASH_DIR";
constexpr const char* CRASH_URL_VAR = "OVIRA_EXAM_CRASH_URL";
constexpr const char* CRASH_TOKEN_VAR = "OVIRA_EXAM_CRASH_TOKEN";

// The child: starts the mock exam against the running server with the
// parent's sign-in, answers two questions, persists and syncs, then changes
// the first answer (saved at once, as every change is) and waits to be
// killed before the next persist.
TEST(CrashChildAgainstServer, DISABLED_ChangeAnAnswerUntilKilled) {
  const char* dir = std::getenv(CRASH_DIR_VAR);
  if (!dir) GTEST_SKIP() << "run by ContinueTest only";
  api::ApiClient client(std::string(std::getenv(CRASH_URL_VAR)),
                        std::string(std::getenv(CRASH_TOKEN_VAR)), 20.0);
  const Json paper_reply = client.get_paper(MOCK_EXAM);
  const ExamInfo exam = ExamInfo::from_dict(paper_reply.at("exam"));
  const auto questions = questions_from_payload(paper_reply.at("questions"));
  LocalStore store(fs::path(dir) / "a.db", std::string("key-a"));
  auto s = start_or_recover(store, exam, 1, questions, std::nullopt, client,
                            StartOptions{TimerClock::system(), 3});
  std::size_t first = 0;
  while (s->questions()[first].options.size() < 2) ++first;
  std::size_t second = first + 1;
  while (s->questions()[second].options.size() < 2) ++second;
  for (std::size_t i : {first, second}) {
    s->engine.go_to(i);
    s->engine.set_choice({s->questions()[i].options[0].label});
    s->save_current_answer();
  }
  s->timer.tick();
  s->persist();
  sync::SyncWorker(store).flush_http(client, 500);
  s->engine.go_to(first);
  const std::string changed = s->questions()[first].options[1].label;
  s->engine.set_choice({changed});
  s->save_current_answer();
  testing::write_text(fs::path(dir) / "ready.part",
                      Json({{"uuid", s->attempt_uuid},
                            {"changed_question", s->questions()[first].id},
                            {"changed_to", changed},
                            {"kept_question", s->questions()[second].id},
                            {"kept", s->questions()[second].options[0].label}})
                          .dump());
  fs::rename(fs::path(dir) / "ready.part", fs::path(dir) / "ready");
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Both sides count two answers, so the server's side is preferred; the
// answer changed just before the kill must still win on screen, in the
// store, in the outbox and, after the next sync, on the server.
TEST_P(ContinueTest, KilledRightAfterAnAnswerChangeKeepsTheChangeEverywhere) {
  ChildProcess child(fs::read_symlink("/proc/self/exe").string(),
                     {"--gtest_filter=CrashChildAgainstServer.DISABLED_ChangeAnAnswerUntilKilled",
                      "--gtest_also_run_disabled_tests"},
                     {{CRASH_DIR_VAR, dir_.path().string()},
                      {CRASH_URL_VAR, url_},
                      {CRASH_TOKEN_VAR, client_->token()}},
                     dir_ / "child.out", dir_ / "child.err");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(dir_ / "ready"); }, 120))
      << testing::read_text(dir_ / "child.out") << testing::read_text(dir_ / "child.err");
  child.send_signal(SIGKILL);
  const auto ended = child.wait(30);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->term_signal, SIGKILL);
  const Json ready = Json::parse(testing::read_text(dir_ / "ready"));
  const std::string uuid = ready.at("uuid");
  const QuestionId changed = ready.at("changed_question");
  const QuestionId kept = ready.at("kept_question");
  const std::vector<std::string> changed_to{ready.at("changed_to").get<std::string>()};
  const std::vector<std::string> kept_labels{ready.at("kept").get<std::string>()};

  Computer a(dir_, "a", clock_.fork(60));
  auto s = start(a, MOCK_EXAM, 3);
  ASSERT_EQ(s->attempt_uuid, uuid);
  EXPECT_EQ(answered(*s), 2);
  EXPECT_EQ(s->engine.answers.at(changed).selected_labels, changed_to);
  EXPECT_EQ(s->engine.answers.at(kept).selected_labels, kept_labels);
  for (const Json& row : a.store.list_answers(uuid)) {
    if (json_values::read_int(row, "question_id", 0) == changed) {
      EXPECT_EQ(row.at("selected_labels"), Json(changed_to));
    }
  }
  bool queued = false;
  for (const Json& item : a.store.pending_outbox(100)) {
    if (json_values::read_text(item, "idempotency_key") == answer_key(uuid, changed)) {
      queued = true;
      EXPECT_EQ(item.at("payload").at("selected_labels"), Json(changed_to));
    }
  }
  EXPECT_TRUE(queued) << "the change is still on its way to the server";

  // Delivered: another computer now rebuilds the change from the server.
  sync(a.store);
  s.reset();
  Computer b(dir_, "b", clock_.fork(120));
  auto sb = start(b, MOCK_EXAM, 77);
  EXPECT_EQ(sb->engine.answers.at(changed).selected_labels, changed_to);
  EXPECT_EQ(sb->engine.answers.at(kept).selected_labels, kept_labels);
}

// ---- submission -------------------------------------------------------------

TEST_P(ExamServerTest, SubmitOnlineClosesTheAttemptOnTheServer) {
  Computer a(dir_, "a", clock_.fork());
  auto s = start(a, MOCK_EXAM);
  answer(*s, first(5));
  a.clock.advance(15 * 60);
  const SubmitOutcome out = s->submit(false, false, client_.get());
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.status, "submitted");
  EXPECT_TRUE(a.store.pending_outbox(100).empty());
  const Json on_server = server_attempt(s->attempt_uuid);
  EXPECT_EQ(on_server.value("status", ""), "submitted");
}

// The paper a student receives has no answer key, so the computer's own
// score counts nothing correct; the marks shown are the server's.
TEST_P(ExamServerTest, SubmitShowsTheServersMarksForAPaperWithoutAnswerKey) {
  // The key as the server's database holds it.
  std::map<long long, std::vector<std::string>> labels;
  std::map<long long, double> values;
  {
    server::Db db(db_);
    server::Stmt st(db,
                    "SELECT q.id, q.numerical_answer, o.label, o.is_correct FROM "
                    "questions q LEFT JOIN question_options o ON o.question_id = q.id");
    while (st.step()) {
      const long long id = st.get_int(0);
      if (!st.is_null(1)) values[id] = st.get_double(1);
      if (st.get_int(3) != 0) labels[id].emplace_back(st.get_text(2));
    }
  }
  Computer a(dir_, "a", clock_.fork());
  auto s = start(a, PRACTICE_EXAM);
  for (const auto& q : s->questions()) {
    for (const auto& o : q.options) EXPECT_FALSE(o.is_correct);
    EXPECT_FALSE(q.numerical_answer.has_value());
  }
  for (std::size_t i = 0; i < s->questions().size(); ++i) {
    const LoadedQuestion& q = s->engine.go_to(i);
    if (q.options.empty()) {
      s->engine.set_numerical(values.at(q.id));
    } else {
      s->engine.set_choice(labels.at(q.id));
    }
    s->save_current_answer();
  }
  a.clock.advance(60);
  const SubmitOutcome out = s->submit(false, false, client_.get());
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.report.correct, 0);
  ASSERT_TRUE(out.show_result);
  ASSERT_TRUE(out.student_result);
  EXPECT_EQ((*out.student_result)["correct"], static_cast<int>(s->questions().size()));
  EXPECT_EQ((*out.student_result)["incorrect"], 0);
  EXPECT_GT((*out.student_result)["final_score"].get<double>(), 0.0);
  EXPECT_EQ(out.to_dict()["student_result"], *out.student_result);
}

TEST_P(ExamServerTest, SubmitOfflineKeepsEverythingForTheNextSync) {
  Computer a(dir_, "a", clock_.fork());
  auto s = start(a, MOCK_EXAM);
  answer(*s, first(6));
  const std::string uuid = s->attempt_uuid;

  api::ApiClient offline("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()));
  const SubmitOutcome out = s->submit(false, false, &offline);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.status, "submitted");
  EXPECT_EQ(json_values::read_text(*a.store.get_attempt(uuid), "status"), "submitted");
  const auto pending = a.store.pending_outbox(100);
  std::set<std::string> keys;
  for (const Json& it : pending) keys.insert(json_values::read_text(it, "idempotency_key"));
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(keys.count(answer_key(uuid, s->questions()[i].id))) << i;
  }
  EXPECT_TRUE(keys.count(status_key(uuid)));
  EXPECT_EQ(server_attempt(uuid).value("status", ""), "in_progress");

  // The next sync delivers all of it.
  EXPECT_GT(sync(a.store), 0);
  EXPECT_TRUE(a.store.pending_outbox(100).empty());
  EXPECT_EQ(server_attempt(uuid).value("status", ""), "submitted");
  // A later start is refused: the exam was given.
  EXPECT_THROW(start(a, MOCK_EXAM), api::StudentFacingError);
}

INSTANTIATE_TEST_SUITE_P(Db, ExamServerTest, server::testing::both_backends(),
                         server::testing::backend_name);
INSTANTIATE_TEST_SUITE_P(Db, ContinueTest, server::testing::both_backends(),
                         server::testing::backend_name);

}  // namespace
}  // namespace ovira::exam
